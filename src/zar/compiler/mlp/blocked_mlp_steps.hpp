#pragma once
// The steps plan_blocked_mlp composes its layers with, in the order it calls them. They rely on the
// block numbering and phase layout of plan_blocked_gemm; exposed for tests only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/gemm/gemm_types.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar::detail {

// Returns the highest end address of the plan's left, right and output blocks, sizing every block
// at `element_bytes` per element (so stored FP8 weights count twice their bytes). Fails with "MLP
// resident range overflow" past 32 bits and "empty GEMM plan in MLP" when there is no block.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes);

// Adds `base` to every tensor id of the plan: placements, allocations, alias sources, command
// outputs and inputs, transfers. REQUIRES: no id overflows.
void remap_tensors(BlockedGemmPlan& plan, std::size_t base);

// Returns the largest tensor id among the plan's allocations, 0 when there is none.
std::size_t maximum_tensor(const BlockedGemmPlan& plan);

// Sets metadata "layer" on every compute command of the schedule and prefixes each "label" with
// "MLP layer {layer}: ".
void annotate_layer(Schedule& schedule, std::size_t layer);

// Drops a single-wave plan's evacuation exchange and copy phase, with their allocations and the
// output blocks' homes, and returns where each output block's accumulator stays instead (in output
// order). The accumulators keep their recorded lifetime, which ends with the dropped evacuation.
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan);

// Appends an exchange phase that moves each source block not already on its destination's tile
// (staged at 0x50000) and a compute phase whose GELU writes destination[i] from source[i].
Result<void> append_activation_transition(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                          std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination, std::size_t layer,
                                          GemmDataType data_type);

// Moves the schedule's allocations and phases to the end of the composed lists, shifting every
// phase-valued field by the composed phase count; leaves the schedule's lists empty. Fails with
// "MLP allocation phase overflow", "MLP staging phase overflow" or "MLP operation ID overflow", and
// then the lists are left partly shifted.
Result<void> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule& schedule);

}  // namespace zar::detail
