// C16 bias add.
//
// Receiving tiles keep one staging cursor each, from the bottom of the exchange receive window
// upward in 32-byte steps. A tile holding several output blocks of one column receives that
// column's bias once and every one of those blocks reads the same copy: a second copy would mean a
// second transfer of one tensor to one tile in one phase, which the exchange lowering refuses.
//
//   column blocks 0, 1 owned by tiles 0, 1; tile 2 holds blocks (1, 0), (2, 0) and (1, 1):
//   tile 2  0x50000 [bias 0] 0x50080 [bias 1] 0x50100     blocks (1, 0), (2, 0) read bias 0

#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/schedule/compose.hpp"
#include "zar/compiler/gemm/bias_add.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/memory/occupancy.hpp"
#include "zar/compiler/schedule/plan_memory.hpp"
#include "zar/exchange/plans.hpp"

namespace zar {
namespace {

// Every output block must be exactly this wide. Each bias is therefore 64 f16 values, which is 128
// bytes.
constexpr std::uint16_t kBlockColumns = 64;
// Alignment for data_base and for each bias home allocation. It is also passed as the kernel
// specialization's alignment.
constexpr std::uint32_t kAddressAlignment = 8;
// After each received bias the staging cursor is rounded up to this. A 128-byte bias is already a
// multiple, so received biases pack at 0x80 steps.
constexpr std::uint32_t kStagingAlignment = 32;

// Runs before the schedule is touched, so any error here leaves it unchanged. With no arenas, base
// and limit are both 0, and `data_base < data_limit` fails.
Result<void> check_inputs(const Schedule& schedule, std::span<const BlockPlacement> output, std::uint32_t data_base,
                          std::uint32_t data_limit) {
  const bool usable = !output.empty() && data_base % kAddressAlignment == 0 && data_base < data_limit &&
                      std::all_of(output.begin(), output.end(),
                                  [](const BlockPlacement& block) { return block.columns == kBlockColumns; });
  if (!usable) return graph_error("C16 bias add requires 64-column output blocks and aligned SRAM");
  for (const BlockPlacement& block : output) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("C16 bias add output block on tile {} is outside the schedule's {} tiles",
                                     block.tile, schedule.tile_count));
    }
  }
  return {};
}

// The first output block of every column block 0 .. the largest, or nullptr where none has it.
std::vector<const BlockPlacement*> column_owners(std::span<const BlockPlacement> output) {
  // The owner table has one slot per column from 0 to the largest block_column. A gap in the
  // numbering leaves a nullptr slot, which the caller rejects.
  std::uint16_t last_column = 0;
  for (const BlockPlacement& block : output) last_column = std::max(last_column, block.block_column);
  std::vector<const BlockPlacement*> owners(std::size_t{last_column} + 1, nullptr);
  for (const BlockPlacement& block : output) {
    // The first block in `output` order wins, so which tile owns a column depends on the order of
    // the span.
    if (owners[block.block_column] == nullptr) owners[block.block_column] = &block;
  }
  return owners;
}

// The command adds in place: the block tensor is both the output and the first input, and the bias
// is input 1.
KernelCommand bias_command(const BlockPlacement& block, TensorId bias) {
  KernelCommand command;
  command.tile = block.tile;
  command.output = block.tensor;
  command.inputs = {block.tensor, bias};
  // The rows are split over 6 workers as rows, rows / 6, rows % 6. For example, 12 rows gives {12,
  // 2, 0}.
  command.arguments = {block.rows, block.rows / 6u, block.rows % 6u};
  command.specialization = SpecializationKey{
      .operation = "add_bias_f16_c16",
      .shape = {block.rows, block.columns},
      .worker_count = 6,
      .role = "blocked-bias",
      .alignment = kAddressAlignment,
  };
  command.metadata.reserve(3);
  command.metadata.insert_or_assign("column_start", fmt::to_string(block.column_start));
  command.metadata.insert_or_assign("label", "blocked bias add");
  command.metadata.insert_or_assign("row_start", fmt::to_string(block.row_start));
  return command;
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  std::span<const BlockPlacement> output,
                                                                  std::span<const MemoryArena> arenas) {
  // Validation sees only the span from the lowest arena base to the highest arena limit, not each
  // arena on its own.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  if (!arenas.empty()) {
    data_base = std::min_element(arenas.begin(), arenas.end(), [](auto& a, auto& b) { return a.base < b.base; })->base;
    data_limit =
        std::max_element(arenas.begin(), arenas.end(), [](auto& a, auto& b) { return a.limit < b.limit; })->limit;
  }
  ZAR_TRY(check_inputs(schedule, output, data_base, data_limit));

  // The two new phases go at the end of the schedule. Staging allocations live from the exchange
  // phase to the compute phase.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  // New bias ids run on from the schedule's next id, one per column in order. With four output
  // blocks, the biases become 4 and 5.
  std::size_t next_tensor = next_tensor_id(schedule);
  // Intervals cover the whole lifetime 0 .. kLiveForever, so a bias home avoids everything the
  // tile ever holds in the data range.
  std::vector<OccupiedList> occupied =
      occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0, kLiveForever, data_base, data_limit);

  // Bias storage, one per column block on its owner's tile, resident for the whole program.
  const std::vector<const BlockPlacement*> owners = column_owners(output);
  std::vector<BlockPlacement> biases;
  biases.reserve(owners.size());
  for (const BlockPlacement* owner : owners) {
    // Earlier columns' home allocations are already pushed by this point, so this error leaves
    // them in the schedule.
    if (owner == nullptr) return graph_error("C16 output has a missing column block");
    const std::uint32_t bytes = std::uint32_t{owner->columns} * 2;
    // The lowest free fit is chosen. If a home block occupies 0xa0000..0xa0600, the bias lands at
    // 0xa0600.
    ZAR_TRY_ASSIGN(const std::uint32_t address, allocate_from_occupied_arenas(occupied[owner->tile], bytes, arenas,
                                                                              kAddressAlignment, MemoryPlacement::Low));
    const TensorId bias{next_tensor++};
    schedule.allocations.push_back(
        Allocation{bias, owner->tile, address, bytes, 0, kLiveForever, AllocationKind::Home{}});
    biases.push_back(BlockPlacement{bias, owner->tile, address, owner->block_row, owner->block_column, 0, 1,
                                    owner->column_start, owner->columns});
  }

  std::vector<std::uint32_t> staging_cursor(schedule.tile_count, kExchangeWindowBase);
  absl::flat_hash_set<std::pair<std::uint16_t, std::uint16_t>> staged;  // (tile, column block) received
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(output.size());
  for (const BlockPlacement& block : output) {
    // Indexing by block_column is valid because biases holds one entry per column, from 0 to the
    // largest.
    const BlockPlacement& bias = biases[block.block_column];
    // The owner tile reads its home copy directly. On any other tile, only the first block of a
    // column stages a copy; later blocks of that column reuse it.
    if (bias.tile != block.tile && staged.insert(std::pair(block.tile, block.block_column)).second) {
      const std::uint32_t bytes = std::uint32_t{block.columns} * 2;
      std::uint32_t& cursor = staging_cursor[block.tile];
      // The address is taken before the cursor advances. For example, 0x50000 + 128 = 0x50080,
      // which is already 32-aligned.
      const std::uint32_t address = cursor;
      const auto end = checked_add(cursor, bytes);
      if (!end) return memory_error("C16 bias staging address overflow");
      const auto aligned = checked_align_u32(*end, kStagingAlignment);
      if (!aligned) return memory_error("C16 bias staging address overflow");
      cursor = *aligned;
      // The check runs after advancing, so a bias may end exactly at the limit. Returning here
      // leaves allocations behind but no phase.
      if (cursor > kExchangeWindowLimit) {
        return memory_error(fmt::format("C16 bias staging exhausts tile {} exchange window", block.tile));
      }
      transfers.push_back(Transfer{bias.tile, block.tile, bias.tensor, bytes});
      schedule.allocations.push_back(Allocation{bias.tensor, block.tile, address, bytes, exchange_phase, compute_phase,
                                                AllocationKind::ExchangeStaging{exchange_phase}});
    }
    commands.push_back(bias_command(block, bias.tensor));
  }

  // Phases are appended only after every step has succeeded. An exchange phase is added even when
  // it has no transfers.
  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return biases;
}

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule, std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base, std::uint32_t data_limit) {
  // Wraps the range as a single arena.
  const MemoryArena arena{data_base, data_limit};
  return append_bias_f16_c16_in_arenas(schedule, output, std::span(&arena, 1));
}

}  // namespace zar
