#pragma once
// Which staging buffers hold data that an exchange phase may forward. A staging allocation written
// by exchange phase p is available during phases max(live_from, p + 1) up to, not including,
// live_until; a location stays available while at least one of its staging allocations says so.

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

class StagingAvailability {
 public:
  // Collects, per phase index, the locations whose staging becomes available and those whose
  // staging ends there, walking the schedule's allocations once.
  explicit StagingAvailability(const Schedule& schedule);

  // Applies the events of `phase_index`: first the removals, then the additions. Call it for every
  // phase index in order from 0. Fails with "staging lifetime removal underflow" when a removal
  // finds no count.
  Result<void> enter_phase(std::size_t phase_index);

  // True when some staging allocation of `location` is available in the current phase.
  bool contains(Location location) const { return counts_.contains(location); }

 private:
  // Locations per phase index in compressed rows: the events of phase p are
  // locations[begin[p] .. begin[p + 1]).
  struct Events {
    std::vector<std::size_t> begin;
    std::vector<Location> locations;
  };
  Events additions_;
  Events removals_;
  absl::flat_hash_map<Location, std::uint32_t> counts_;
};

// A location is present for a set of available staging locations when the set holds it or the
// location has a Home or HomeAlias allocation.
inline bool location_present(const StagingAvailability& available, const AllocationIndex& index, Location location) {
  return available.contains(location) || index.has_home(location);
}

}  // namespace zar
