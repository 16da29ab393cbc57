/*
 * Turns the schedule's allocations into per-tile lifetime events: +size at live_from and, when the
 * end falls inside the horizon, -size at live_until. A two-pass counting sort groups the events by
 * tile, and each tile's slice is then sorted by phase for for_each_run; total_by_phase does not
 * depend on that order.
 */
#include "live_bytes.hpp"

#include <algorithm>

namespace zarc {

LiveBytesProfile::LiveBytesProfile(const zar::Schedule& schedule)
    : horizon_(std::max<std::size_t>(schedule.phases.size(), 1)), tile_begin_(std::size_t{schedule.tile_count} + 1, 0) {
  const std::size_t tiles = schedule.tile_count;
  auto counts = [&](const zar::Allocation& a) {
    return a.tile < tiles && !a.kind.is_alias() && a.live_from < a.live_until && a.live_from < horizon_;
  };
  // Counting sort by tile: one pass to size each tile's slice, one to fill it.
  for (const zar::Allocation& a : schedule.allocations) {
    if (!counts(a)) continue;
    // Slot t + 1 counts tile t's events, one when the lifetime runs past the horizon and two
    // otherwise, so the prefix sum below leaves tile_begin_[t] at tile t's first slot.
    tile_begin_[a.tile + 1] += a.live_until < horizon_ ? 2 : 1;
  }
  for (std::size_t t = 0; t < tiles; ++t) tile_begin_[t + 1] += tile_begin_[t];
  events_.resize(tile_begin_[tiles]);
  std::vector<std::size_t> cursor(tile_begin_.begin(), tile_begin_.end() - 1);
  for (const zar::Allocation& a : schedule.allocations) {
    if (!counts(a)) continue;
    const auto size = static_cast<std::int64_t>(a.size);
    events_[cursor[a.tile]++] = {a.live_from, size};
    if (a.live_until < horizon_) events_[cursor[a.tile]++] = {a.live_until, -size};
  }
  for (std::size_t t = 0; t < tiles; ++t) {
    std::sort(events_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[t]),
              events_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[t + 1]),
              [](const Event& a, const Event& b) { return a.phase < b.phase; });
  }
}

std::vector<std::uint64_t> LiveBytesProfile::total_by_phase() const {
  std::vector<std::int64_t> change(horizon_ + 1, 0);
  for (const Event& e : events_) change[e.phase] += e.delta;
  std::vector<std::uint64_t> totals(horizon_);
  std::int64_t live = 0;
  for (std::size_t p = 0; p < horizon_; ++p) {
    // Each end event comes after its own start, so the running sum never drops below zero before
    // the cast.
    live += change[p];
    totals[p] = static_cast<std::uint64_t>(live);
  }
  return totals;
}

}  // namespace zarc
