#pragma once
// The live bytes of every tile as a step function of the phase, built by one sweep over the
// allocations' lifetime events instead of a phases x allocations scan.
//
// A tile's live bytes in phase p are the sizes of its allocations with live_from <= p < live_until
// (the schedule's own lifetime rule). HomeAlias allocations are left out: an alias names bytes of
// its source, which are already counted. Empty lifetimes claim nothing and count for nothing.
//
//   tile 0:  A [0, 3) 100 bytes,  B [1, 2) 50 bytes,  C alias of A [1, 3)
//   runs:    [0, 1) 100   [1, 2) 150   [2, 3) 100

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zar/compiler/schedule/schedule.hpp"

namespace zarc {

class LiveBytesProfile {
 public:
  // Sweeps the schedule's allocations; allocations on tiles at or above tile_count are ignored.
  explicit LiveBytesProfile(const zar::Schedule& schedule);

  // Number of phases measured: the schedule's phase count, at least 1, so that a schedule of
  // resident data without phases still shows its bytes in "phase 0".
  std::size_t horizon() const { return horizon_; }
  std::uint16_t tile_count() const { return static_cast<std::uint16_t>(tile_begin_.size() - 1); }

  // Calls visit(from, until, bytes) for consecutive runs [from, until) of phases over which the
  // tile's live bytes stay `bytes`; the runs cover [0, horizon()) in order.
  template <typename Visit>
  void for_each_run(std::uint16_t tile, Visit&& visit) const {
    std::uint64_t live = 0;
    std::size_t at = 0;
    for (std::size_t i = tile_begin_[tile]; i < tile_begin_[tile + 1]; ++i) {
      const Event& e = events_[i];
      if (e.phase > at) {
        visit(at, e.phase, live);
        at = e.phase;
      }
      live += static_cast<std::uint64_t>(e.delta);  // wraps back for the negative deltas
    }
    if (at < horizon_) visit(at, horizon_, live);
  }

  // Live bytes summed over all tiles, per phase.
  std::vector<std::uint64_t> total_by_phase() const;

 private:
  struct Event {
    std::size_t phase;
    std::int64_t delta;
  };
  std::size_t horizon_ = 1;
  std::vector<Event> events_;            // grouped by tile, ascending phase within a tile
  std::vector<std::size_t> tile_begin_;  // tile t owns events_[tile_begin_[t], tile_begin_[t + 1])
};

}  // namespace zarc
