// Appending a blocked GEMM to a parent schedule: the entry points, the prelude that gathers the
// distributed input blocks into the GEMM's left blocks, and the lifetime shaping for composition.
// Planning and relocation live in appended_gemm_relocation.cpp.
//
// Phases after appending to a parent of P phases:
//
//   P       exchange  input blocks that sit on another tile travel to the left block's tile,
//                     into per-tile staging packed upward from 0x50000
//   P + 1   compute   "copy_u64" of every input block (staged or local) into its left block
//   P + 2.. the GEMM's own phases; left blocks live [P + 1, end of the GEMM), outputs from P + 3

#include "zar/compiler/gemm/appended_gemm.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/gemm/gemm_types.hpp"
#include "zar/compiler/gemm/tile_rotation.hpp"
#include "zar/compiler/schedule/compose.hpp"

namespace zar {
namespace {

constexpr std::uint32_t kStagingAlignment = 32;
constexpr std::uint8_t kWorkerCount = 6;

std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

Result<void> check_input_tiles(std::span<const BlockPlacement> input, std::uint16_t tile_count) {
  for (const BlockPlacement& block : input) {
    if (block.tile >= tile_count) {
      return graph_error(fmt::format("GEMM input block tensor {} is on tile {}, beyond the schedule's {} tiles",
                                     block.tensor.value, block.tile, tile_count));
    }
  }
  return {};
}

Result<std::size_t> tensor_base_above(const Schedule& parent) {
  const std::size_t base = next_tensor_id(parent);
  if (base == 0) return graph_error("GEMM tensor ID overflow");  // the largest id was the largest word
  return base;
}

// The two prelude phases and the staging allocations their exchange writes.
struct Prelude {
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  std::vector<Allocation> staging;
};

std::uint64_t shard_key(const BlockPlacement& b) {
  return std::uint64_t{b.row_start} << 48 | std::uint64_t{b.rows} << 32 | std::uint64_t{b.column_start} << 16 |
         b.columns;
}

// The copy of one input block into its left block, in 8-byte units split over the workers.
KernelCommand input_copy(const BlockPlacement& left, TensorId source, std::uint32_t units, std::size_t shape_units) {
  KernelCommand command;
  command.tile = left.tile;
  command.output = left.tensor;
  command.inputs = {source, source};
  command.arguments = {units, units / kWorkerCount, units % kWorkerCount};
  command.specialization.operation = kCopyU64Kernel;
  command.specialization.shape = {shape_units};
  command.specialization.worker_count = kWorkerCount;
  command.specialization.role = "distributed A16 GEMM input placement";
  command.specialization.alignment = 8;
  command.metadata.reserve(3);
  command.metadata.insert_or_assign("column_start", decimal(left.column_start));
  command.metadata.insert_or_assign("label", "place distributed GEMM input");
  command.metadata.insert_or_assign("row_start", decimal(left.row_start));
  return command;
}

// Pairs every left block with the first input block of the same shard and plans its move: a
// transfer into the left block's tile's staging cursor when the tiles differ, then a copy.
Result<Prelude> build_prelude(const BlockedGemmPlan& plan, std::span<const BlockPlacement> input,
                              std::uint16_t tile_count, std::size_t exchange_phase) {
  absl::flat_hash_map<std::uint64_t, std::size_t> first_input;
  first_input.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) first_input.try_emplace(shard_key(input[i]), i);

  Prelude prelude;
  prelude.commands.reserve(plan.left.size());
  std::vector<std::uint32_t> cursor(tile_count, kExchangeWindowBase);
  for (const BlockPlacement& left : plan.left) {
    auto found = first_input.find(shard_key(left));
    if (found == first_input.end()) {
      return graph_error(fmt::format("GEMM input block ({}, {}) is missing", left.block_row, left.block_column));
    }
    const BlockPlacement& source = input[found->second];
    const std::uint32_t bytes = std::uint32_t{left.rows} * left.columns * 2;
    if (source.tile != left.tile) {
      const std::uint32_t staging_address = cursor[left.tile];
      std::optional<std::uint32_t> next = checked_add(staging_address, bytes);
      if (next) next = checked_add(*next, kStagingAlignment - 1);
      if (!next) return memory_error("A16 staging address overflow");
      cursor[left.tile] = *next & ~(kStagingAlignment - 1);
      if (cursor[left.tile] > kExchangeWindowLimit) {
        return memory_error(
            fmt::format("distributed A16 GEMM input staging exhausts tile {} exchange window", left.tile));
      }
      prelude.transfers.push_back(Transfer{source.tile, left.tile, source.tensor, bytes});
      prelude.staging.push_back(Allocation{source.tensor, left.tile, staging_address, bytes, exchange_phase,
                                           exchange_phase + 1, AllocationKind::ExchangeStaging{exchange_phase}});
    }
    const std::uint32_t units = bytes / 8;
    const std::optional<std::size_t> shape_units = checked_narrow<std::size_t>(units);
    if (!shape_units) return graph_error("A16 copy size overflow");
    prelude.commands.push_back(input_copy(left, source.tensor, units, *shape_units));
  }
  return prelude;
}

}  // namespace

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                    std::span<const BlockPlacement> input,
                                                                    const BlockedGemmConfig& config) {
  const MemoryArena data{config.data_base, config.data_limit};
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config, std::span(&data, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(Schedule& schedule,
                                                                              std::span<const BlockPlacement> input,
                                                                              const BlockedGemmConfig& config,
                                                                              std::span<const MemoryArena> arenas) {
  const MemoryPolicy memory{
      .resident_tile_assignment = ResidentTileAssignment::Balanced{},
      .resident = {arenas.begin(), arenas.end()},
      .transient = {MemoryArena{config.data_base, config.data_limit}},
      .allocation_occupancy = AllocationOccupancyCache(),
  };
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  if (std::holds_alternative<GemmDataType::F32>(config.data_type.value)) {
    return graph_error("A16 block composition requires an FP16 GEMM");
  }
  ZAR_TRY(memory.validate());
  ZAR_TRY(memory.check_clear_of_exchange_window());
  ZAR_TRY(check_input_tiles(input, schedule.tile_count));
  ZAR_TRY_ASSIGN(BlockedGemmPlan plan, plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory));
  ZAR_TRY_ASSIGN(const std::size_t tensor_base, tensor_base_above(schedule));
  ZAR_TRY(remap_gemm_tensors(plan, tensor_base));

  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  ZAR_TRY_ASSIGN(Prelude prelude, build_prelude(plan, input, config.tile_count, exchange_phase));

  // Nothing of the parent has changed so far; from here a failure of composition is undone.
  const std::size_t parent_allocations = schedule.allocations.size();
  schedule.allocations.insert(schedule.allocations.end(), prelude.staging.begin(), prelude.staging.end());
  Phase::Exchange gather{std::move(prelude.transfers)};
  Phase::Compute copies{OpId{compute_phase}, {}};
  copies.commands = std::move(prelude.commands);
  schedule.phases.emplace_back(std::move(gather));
  schedule.phases.emplace_back(std::move(copies));

  prepare_appended_gemm_lifetimes(plan);
  absl::flat_hash_set<TensorId> left_tensors;
  left_tensors.reserve(plan.left.size());
  for (const BlockPlacement& block : plan.left) left_tensors.insert(block.tensor);
  const std::size_t allocation_base = schedule.allocations.size();
  if (auto composed = append_child_schedule(schedule, plan.schedule); !composed) {
    schedule.phases.pop_back();
    schedule.phases.pop_back();
    schedule.allocations.resize(parent_allocations);
    return std::unexpected(std::move(composed).error());
  }
  set_appended_gemm_left_start(std::span(schedule.allocations).subspan(allocation_base), left_tensors, compute_phase);
  return AppendedBlockedGemm{.right = std::move(plan.right), .output = std::move(plan.output)};
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::size_t completion = plan.schedule.phases.size();
  absl::flat_hash_set<TensorId> left;
  absl::flat_hash_set<TensorId> output;
  for (const BlockPlacement& block : plan.left) left.insert(block.tensor);
  for (const BlockPlacement& block : plan.output) output.insert(block.tensor);
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home()) continue;
    if (left.contains(a.tensor)) a.live_until = completion;
    if (output.contains(a.tensor) && a.live_from == 0) a.live_from = 1;
  }
}

void set_appended_gemm_left_start(std::span<Allocation> allocations, const absl::flat_hash_set<TensorId>& left_tensors,
                                  std::size_t live_from) {
  for (Allocation& a : allocations) {
    if (a.kind.is_home() && left_tensors.contains(a.tensor)) a.live_from = live_from;
  }
}

std::string debug_string(const AppendedBlockedGemm& appended) {
  return DebugStruct("AppendedBlockedGemm").field("right", appended.right).field("output", appended.output).finish();
}

}  // namespace zar
