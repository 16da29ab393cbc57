#include "zar/compiler/lowering/allocation_index.hpp"

#include <fmt/format.h>

#include "zar/compiler/core/debug.hpp"

namespace zar {

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), kNoAllocation) {
  by_location_.reserve(allocations.size());
  // Walking backwards leaves each pair's lowest index in the map, and every allocation linked to
  // the later one that held the map entry before it.
  for (std::size_t index = allocations.size(); index-- > 0;) {
    const Allocation& a = allocations[index];
    auto [it, inserted] = by_location_.try_emplace(Location{a.tensor, a.tile}, index);
    if (!inserted) {
      next_[index] = it->second;
      it->second = index;
    }
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  auto it = by_location_.find(Location{tensor, tile});
  return {allocations_, next_, it == by_location_.end() ? kNoAllocation : it->second};
}

bool AllocationIndex::has_home(Location location) const {
  for (const Allocation& a : at(location)) {
    if (a.kind.has_home_address()) return true;
  }
  return false;
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& a : at(tensor, tile)) {
    if (a.kind.has_home_address()) return a.address;
  }
  return memory_error(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
  // A staging buffer is written during its first live phase, so it becomes readable one phase
  // later, and it is still readable in the phase named by live_until.
  for (const Allocation& a : at(tensor, tile)) {
    if (a.kind.is_staging() && a.live_from < compute_phase && compute_phase <= a.live_until) return a.address;
  }
  return home_address(tensor, tile);
}

std::string debug_string(const Location& location) {
  return DebugStruct("Location").field("tensor", location.tensor).field("tile", location.tile).finish();
}

}  // namespace zar
