#pragma once
// A blocked GEMM appended to a parent schedule whose half-precision activation blocks are already
// distributed over the tiles. The GEMM is planned on its own, rotated so its resident weights
// balance against the parent's bytes, relocated into free SRAM around the parent, renumbered above
// the parent's tensors, and composed after a two-phase prelude that copies every distributed input
// block into the GEMM's left block (an exchange where the tiles differ, then "copy_u64").

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/memory/memory_policy.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Where the appended GEMM's blocks finally live (tile, address and tensor after rotation,
// relocation and renumbering), in the blocked planner's order.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right;   // weights, inner-block-major
  std::vector<BlockPlacement> output;  // row-shard-major
  bool operator==(const AppendedBlockedGemm&) const = default;
};

// Appends the GEMM with one arena [config.data_base, config.data_limit) for resident and transient
// data alike. See the memory-policy form for the steps and failures.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                    std::span<const BlockPlacement> input,
                                                                    const BlockedGemmConfig& config);

// Appends the GEMM with `arenas` for resident data and [config.data_base, config.data_limit) for
// transient data.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(Schedule& schedule,
                                                                              std::span<const BlockPlacement> input,
                                                                              const BlockedGemmConfig& config,
                                                                              std::span<const MemoryArena> arenas);

// Appends output = input x weights to `schedule`. Each left block of the GEMM is copied from the
// first input block with the same row_start, rows, column_start and columns, which must stay live
// in the parent at least until the prelude's copy phase. Refuses F32, an invalid policy, a policy
// arena that intersects the exchange receive window [0x50000, 0x58000) and input blocks on tiles
// outside the schedule before planning. On any failure the parent is left as it was.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

// Plans the GEMM, rotates its tiles by the policy's resident tile assignment and relocates every
// block into free SRAM of the policy's arenas around `parent`: weights at the top of the resident
// arenas, clear of anything the parent ever held; left and output blocks at the bottom of the
// transient arenas, clear of parent storage still live at its end. Tensor ids stay the planner's
// own. Fails, leaving the parent untouched, when the plan's own scratch that stays in place (for
// example accumulators in the interleaved memory) overlaps parent storage live at the parent's end.
Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory);

// Shapes a plan's lifetimes for composition: left block homes die when the plan's phases end, and
// output block homes that start at phase 0 start at phase 1 (so composition shifts them instead of
// keeping them resident). Weight blocks stay resident.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Sets live_from = `live_from` on every Home allocation in `allocations` whose tensor is in
// `left_tensors`: the prelude's copy phase writes the left blocks.
void set_appended_gemm_left_start(std::span<Allocation> allocations, const absl::flat_hash_set<TensorId>& left_tensors,
                                  std::size_t live_from);

std::string debug_string(const AppendedBlockedGemm& appended);

}  // namespace zar
