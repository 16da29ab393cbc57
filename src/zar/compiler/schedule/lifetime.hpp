#pragma once
// The lifetime rule of allocations, written once for every allocator, checker and lowering stage.

#include <cstddef>

#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// True exactly when the half-open spans [a_start, a_end) and [b_start, b_end) intersect by the
// bare formula a_start < b_end && b_start < a_end (an empty span inside another counts).
constexpr bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start, std::size_t b_end) {
  return a_start < b_end && b_start < a_end;
}

// True when the byte ranges [a, a + a_size) and [b, b + b_size) intersect.
constexpr bool byte_ranges_intersect(std::uint64_t a, std::uint64_t a_size, std::uint64_t b, std::uint64_t b_size) {
  return a < b + b_size && b < a + a_size;
}

// Two allocations conflict when they share a tile, both lifetimes are non-empty and intersect, and
// their bytes intersect. An empty lifetime (live_until <= live_from) names bytes without claiming them.
constexpr bool allocations_conflict(const Allocation& a, const Allocation& b) {
  return a.tile == b.tile && a.live_from < a.live_until && b.live_from < b.live_until &&
         lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
         byte_ranges_intersect(a.address, a.size, b.address, b.size);
}

}  // namespace zar
