/*
 * Joins two separately compiled schedules, so that the child's phases run after the parent's.
 * append_child_schedule first rewrites every phase-valued field of the child in place by the
 * parent's phase count, with overflow checks. Only after that does it move the child's phases and
 * allocations onto the parent and merge per-tile peaks by maximum. Because the rewriting comes
 * first, a failure leaves the parent untouched. next_tensor_id gives callers a tensor id above
 * every allocated one.
 */
#include "zar/compiler/schedule/compose.hpp"

#include <algorithm>
#include <iterator>

#include "zar/compiler/core/checked.hpp"

namespace zar {

Result<void> append_child_schedule(Schedule& parent, Schedule& child) {
  if (parent.tile_count != child.tile_count) return graph_error("composed schedules have different tile counts");
  // The offset is the parent's phase count. For example, if the parent has 1 phase, child phase 0
  // becomes phase 1.
  const std::size_t phase_base = parent.phases.size();

  for (Allocation& allocation : child.allocations) {
    // Only the full span [0, kLiveForever) stays put. A span such as [3, kLiveForever) is shifted
    // to start at 4, and [0, 1) becomes [1, 2).
    const bool resident = allocation.live_from == 0 && allocation.live_until == kLiveForever;
    if (!resident) {
      auto from = checked_add(allocation.live_from, phase_base);
      if (!from) return graph_error("allocation phase overflow");
      allocation.live_from = *from;
    }
    if (allocation.live_until != kLiveForever) {
      auto until = checked_add(allocation.live_until, phase_base);
      if (!until) return graph_error("allocation phase overflow");
      allocation.live_until = *until;
    }
    if (auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value)) {
      auto phase = checked_add(staging->phase, phase_base);
      if (!phase) return graph_error("staging phase overflow");
      staging->phase = *phase;
    }
  }
  for (Phase& phase : child.phases) {
    if (auto* compute = phase.compute()) {
      // Op ids are shifted by the parent's phase count, not its op count, so a child compute for
      // op 1 after one parent phase names op 2.
      auto op = checked_add(compute->op.value, phase_base);
      if (!op) return graph_error("operation ID overflow");
      compute->op = OpId{*op};
    }
  }

  // The move into the parent happens only after every shift has succeeded. The cleared child keeps
  // its layouts and peak_sram.
  parent.allocations.insert(parent.allocations.end(), std::make_move_iterator(child.allocations.begin()),
                            std::make_move_iterator(child.allocations.end()));
  parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                       std::make_move_iterator(child.phases.end()));
  child.allocations.clear();
  child.phases.clear();

  for (const auto& [tile, peak] : child.peak_sram) {
    auto [it, inserted] = parent.peak_sram.try_emplace(tile, peak);
    if (!inserted) it->second = std::max(it->second, peak);
  }
  return {};
}

std::size_t next_tensor_id(const Schedule& schedule) {
  std::size_t largest = 0;
  for (const Allocation& allocation : schedule.allocations) largest = std::max(largest, allocation.tensor.value);
  return largest + 1;
}

}  // namespace zar
