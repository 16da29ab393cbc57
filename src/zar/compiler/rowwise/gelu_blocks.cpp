/*
 * Appends one compute phase that runs GeLU over each 64-column C16 block on the block's own tile,
 * writing a new FP16 block there. Every check runs before the schedule is touched; then each block
 * gets the lowest 8-byte-aligned free region of its tile's data range, where bytes whose lifetime
 * ended before the new phase count as free, plus a home allocation and a kernel command. The phase
 * is pushed only after every block is placed, so an allocation failure leaves earlier output
 * allocations but no phase.
 */
#include "zar/compiler/rowwise/gelu_blocks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zar/compiler/memory/occupancy.hpp"
#include "zar/compiler/rowwise/append_support.hpp"

namespace zar {
namespace {

constexpr std::uint16_t kBlockColumns = 64;
constexpr std::uint32_t kAddressAlignment = 8;

// Arguments are the row count and its quotient and remainder by 6, the specialization's worker
// count, so 13 rows give {13, 2, 1}.
KernelCommand gelu_command(const BlockPlacement& source, TensorId output) {
  KernelCommand command;
  command.tile = source.tile;
  command.output = output;
  // The kernel takes two operands; both name the source block.
  command.inputs = {source.tensor, source.tensor};
  command.arguments = {source.rows, source.rows / 6u, source.rows % 6u};
  command.specialization = SpecializationKey{
      .operation = "gelu_f16_c16_to_a16",
      .shape = {source.rows, source.columns},
      .worker_count = 6,
      .role = "blocked-gelu",
      .alignment = kAddressAlignment,
  };
  command.metadata.reserve(3);
  command.metadata.insert_or_assign("column_start", fmt::to_string(source.column_start));
  command.metadata.insert_or_assign("label", "blocked GeLU");
  command.metadata.insert_or_assign("row_start", fmt::to_string(source.row_start));
  return command;
}

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> source,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit) {
  const bool usable = !source.empty() && data_base % kAddressAlignment == 0 && data_base < data_limit &&
                      std::all_of(source.begin(), source.end(),
                                  [](const BlockPlacement& block) { return block.columns == kBlockColumns; });
  if (!usable) return graph_error("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM");
  // Tiles are checked before any allocation and before occupied is indexed by tile, so an
  // out-of-range tile fails with the schedule unchanged.
  for (const BlockPlacement& block : source) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("blocked C16-to-A16 GeLU block on tile {} is outside the schedule's {} tiles",
                                     block.tile, schedule.tile_count));
    }
  }

  // The new phase's index, which is also its op id and the start phase of every output allocation.
  const std::size_t phase = schedule.phases.size();
  std::size_t next_tensor = next_tensor_id(schedule);
  // Per-tile intervals of allocations live at or after the new phase within the data range; bytes
  // of tensors ended earlier are left free for reuse.
  std::vector<OccupiedList> occupied =
      occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, phase, kLiveForever, data_base, data_limit);
  const MemoryConstraint constraint{data_base, data_limit, kAddressAlignment, MemoryPlacement::Low};
  std::vector<BlockPlacement> output;
  output.reserve(source.size());
  std::vector<KernelCommand> commands;
  commands.reserve(source.size());
  for (const BlockPlacement& block : source) {
    // FP16 bytes, 13 × 64 × 2 = 1664 for the tests' blocks, computed in 32-bit unsigned
    // arithmetic.
    const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
    // The bytes taken are marked in occupied, so later blocks on the same tile land above; on
    // failure the macro returns at once, keeping earlier outputs' allocations.
    ZAR_TRY_ASSIGN(const std::uint32_t address, allocate_from_occupied(occupied[block.tile], bytes, constraint));
    const TensorId tensor{next_tensor++};
    BlockPlacement placed = block;
    placed.tensor = tensor;
    placed.address = address;
    output.push_back(placed);
    schedule.allocations.push_back(
        Allocation{tensor, block.tile, address, bytes, phase, kLiveForever, AllocationKind::Home{}});
    commands.push_back(gelu_command(block, tensor));
  }
  schedule.phases.push_back(Phase::Compute{OpId{phase}, std::move(commands)});
  return output;
}

}  // namespace zar
