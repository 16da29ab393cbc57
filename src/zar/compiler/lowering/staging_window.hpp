#pragma once
// StagingWindow: the staging allocations that can matter in one phase, for a walk over the phases
// in order. At chip scale a schedule holds millions of staging allocations but only a few
// thousand matter in any one phase; the window keeps those few, per tile, so that the lookups of
// a phase stay in cache instead of probing a table over the whole allocation list.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"

namespace zar {

// An ExchangeStaging allocation as the window holds it.
struct StagingEntry {
  TensorId tensor;
  std::size_t index = 0;  // position in the schedule's allocation list
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t written_by = 0;  // the exchange phase named by its kind
  std::size_t live_from = 0;
  std::size_t live_until = 0;

  // The entry of staging allocation `a` at position `index`. REQUIRES: `a` is an ExchangeStaging
  // allocation.
  static StagingEntry of(const Allocation& a, std::size_t index) {
    return StagingEntry{
        a.tensor,    index,       a.address, a.size, std::get<AllocationKind::ExchangeStaging>(a.kind.value).phase,
        a.live_from, a.live_until};
  }
  // The last phase in which a lookup can accept the entry.
  std::size_t last_phase() const { return std::max(written_by, live_until); }
};

class StagingWindow {
 public:
  // Starts an empty window before the first phase. REQUIRES: `index` outlives the window.
  explicit StagingWindow(const AllocationIndex& index);

  // Moves the window to `phase`. REQUIRES: `phase` is not below the phase of the previous call.
  void enter_phase(std::size_t phase);

  // Returns the first staging allocation of `location`, in schedule order, that satisfies
  // `accept`, or nullptr. Among the allocations `accept` sees are all those written by the current
  // phase or with live_from <= phase <= live_until; a predicate that only accepts such ones gets
  // the answer a scan of every allocation of `location` would give.
  template <typename Accept>
  const StagingEntry* find(Location location, Accept&& accept) const;

  // The staging allocation of `location` that holds the tensor before the current phase starts:
  // written by an earlier phase and live in this one, first in schedule order. A tile may
  // forward what such a buffer holds.
  const StagingEntry* earlier_staging(Location location) const {
    const std::size_t phase = phase_;
    return find(location, [phase](const StagingEntry& e) {
      return e.written_by < phase && e.live_from <= phase && phase < e.live_until;
    });
  }

  // As AllocationIndex::compute_input_address for the current phase.
  Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile) const;

 private:
  // A tile's entries in arrival order, or sorted by (tensor, index) once there are more than
  // kUnsortedEntries of them; a scan of a few entries costs less than keeping them sorted.
  static constexpr std::size_t kUnsortedEntries = 16;
  static constexpr std::size_t kNoEnd = static_cast<std::size_t>(-1);
  struct Tile {
    std::vector<StagingEntry> entries;
    bool sorted = true;
    // The smallest and the largest last phase of its entries: finished entries leave when a new
    // one arrives, and only when there are some.
    std::size_t earliest_end = kNoEnd;
    std::size_t latest_end = 0;
  };

  // Drops the entries of `tile` whose last phase is before `phase`, some of which are not.
  static void drop_finished(Tile& tile, std::size_t phase);

  const AllocationIndex& index_;
  std::size_t phase_ = 0;
  // The next of index_.staging_by_first_phase() to arrive.
  std::size_t next_arrival_ = 0;
  // The entries in the window; a tile may keep finished ones until its next arrival.
  std::vector<Tile> tiles_;
  // Tiles whose entries are not sorted, of which those grown past kUnsortedEntries get sorted.
  std::vector<std::uint16_t> unsorted_tiles_;
};

// A location is present before the window's phase when an earlier staging buffer holds it or it
// has a Home or HomeAlias allocation.
inline bool location_present(const StagingWindow& window, const AllocationIndex& index, Location location) {
  return window.earlier_staging(location) != nullptr || index.has_home(location);
}

template <typename Accept>
const StagingEntry* StagingWindow::find(Location location, Accept&& accept) const {
  if (location.tile >= tiles_.size()) return nullptr;
  const Tile& tile = tiles_[location.tile];
  if (!tile.sorted) {
    // Few entries in arrival order: the accepted one with the lowest index.
    const StagingEntry* first = nullptr;
    for (const StagingEntry& e : tile.entries) {
      if (e.tensor == location.tensor && (first == nullptr || e.index < first->index) && accept(e)) first = &e;
    }
    return first;
  }
  auto it = std::lower_bound(tile.entries.begin(), tile.entries.end(), location.tensor,
                             [](const StagingEntry& e, TensorId t) { return e.tensor < t; });
  for (; it != tile.entries.end() && it->tensor == location.tensor; ++it) {
    if (accept(*it)) return &*it;
  }
  return nullptr;
}

}  // namespace zar
