#include "address_axis.hpp"

#include <algorithm>

#include "memory_summary.hpp"

namespace zarc {

namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

// Joins sorted ranges whose gap is at most `gap`.
std::vector<Range> join(std::span<const Range> sorted, std::uint64_t gap) {
  std::vector<Range> out;
  for (const Range& r : sorted) {
    if (!out.empty() && r.first <= out.back().second + gap) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

AddressAxis::AddressAxis(const zar::Schedule& schedule, double height) {
  std::vector<Range> used;
  used.reserve(schedule.allocations.size());
  for (const zar::Allocation& a : schedule.allocations) {
    if (a.tile >= schedule.tile_count || a.live_from >= a.live_until || a.size == 0) continue;
    const std::uint64_t end = std::uint64_t{a.address} + a.size;
    used.emplace_back(a.address / kGranule * kGranule, (end + kGranule - 1) / kGranule * kGranule);
  }
  std::sort(used.begin(), used.end());
  used = join(used, 0);
  std::vector<Range> kept = join(used, kMergeGap);
  // Too many segments would leave no room for any of them: keep coarser ones.
  for (std::uint64_t gap = kMergeGap * 4; kept.size() > kMaxSegments; gap *= 4) kept = join(used, gap);
  if (kept.empty()) kept.emplace_back(0x50000, kTileSramBytes);

  // Heights proportional to the bytes, but never below kMinSegmentHeight: segments that would be
  // smaller get the minimum and the rest share what remains.
  const double available = height - kBreakHeight * static_cast<double>(kept.size() - 1);
  std::vector<double> heights(kept.size(), 0);
  std::vector<bool> fixed(kept.size(), false);
  for (bool changed = true; changed;) {
    changed = false;
    double free_height = available, free_bytes = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (fixed[i]) {
        free_height -= kMinSegmentHeight;
      } else {
        free_bytes += static_cast<double>(kept[i].second - kept[i].first);
      }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (fixed[i]) {
        heights[i] = kMinSegmentHeight;
        continue;
      }
      heights[i] = free_height * static_cast<double>(kept[i].second - kept[i].first) / free_bytes;
      if (heights[i] < kMinSegmentHeight) fixed[i] = changed = true;
    }
  }
  // The highest segment is drawn at the top.
  double top = 0;
  segments_.resize(kept.size());
  for (std::size_t i = kept.size(); i-- > 0;) {
    segments_[i] = {kept[i].first, kept[i].second, top, heights[i]};
    top += heights[i] + kBreakHeight;
  }
}

double AddressAxis::row(std::uint64_t address) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), address,
                             [](std::uint64_t a, const Segment& s) { return a < s.base; });
  const Segment& s = it == segments_.begin() ? segments_.front() : *(it - 1);
  const std::uint64_t clamped = std::clamp(address, s.base, s.limit);
  return s.top + static_cast<double>(s.limit - clamped) * s.height / static_cast<double>(s.limit - s.base);
}

}  // namespace zarc
