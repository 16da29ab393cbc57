// Occupancy allocators.
//
// Design note. A request asks for `size` bytes on one tile during a lifetime [from, until). Only
// the allocations whose lifetime intersects the request (a.from < until && from < a.until) occupy
// anything; their byte ranges, clipped to the search window, form the tile's occupied list. The
// free room is the set of gaps between the list's entries, and a placement is one linear walk
// over them: upward from the window base for Low, downward from the limit for High.
//
// Worked example, window [0x1000, 0x1100), one allocation [0x1000, 0x1040) live during [0, 1):
//
//   request 64 B, life [1, 2)    -> the allocation is dead, the list is empty   -> 0x1000
//   request 64 B, life [0, inf)  -> list {[0x1000, 0x1040)}, gap [0x1040, ...)  -> 0x1040
//
//   0x1000      0x1040                                     0x1100
//   |  busy     |  free                                      |
//
// High placement rounds (gap end - size) down to the alignment: window [0x1000, 0x2000), 0x30
// bytes aligned to 0x20 -> 0x1FD0 rounded down -> 0x1FC0.
//
// With several arenas the list is searched once per arena, clipped to that arena, in preference
// order; an allocation never straddles two arenas even when they touch. The appending planners keep
// one occupied list per tile for a whole plan and call the `allocate_from_occupied` family once per
// block: the list stays sorted, so each call is one walk plus one insertion found by bisection. The
// walk clips entries on the fly instead of copying the list per arena, which leaves the caller's
// list untouched on failure for free.
//
// Arithmetic is done in 64 bits: an aligned cursor plus a size can then never wrap, and comparing
// against a 32-bit bound is the overflow check.

#include "zar/compiler/memory/occupancy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/schedule/lifetime.hpp"

namespace zar {
namespace {

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::uint64_t align_up(std::uint64_t value, std::uint32_t alignment) {
  return (value + alignment - 1) & ~static_cast<std::uint64_t>(alignment - 1);
}

std::uint64_t align_down(std::uint64_t value, std::uint32_t alignment) {
  return value & ~static_cast<std::uint64_t>(alignment - 1);
}

// The allocation's bytes clipped to [base, limit), or nullopt when nothing of it is left.
std::optional<OccupiedInterval> clip(const Allocation& a, std::uint32_t base, std::uint32_t limit) {
  const std::uint32_t start = std::max(a.address, base);
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{a.address} + a.size, limit);
  if (start >= end) return std::nullopt;
  return OccupiedInterval{start, static_cast<std::uint32_t>(end)};
}

// One gap walk over `occupied` (sorted by start, disjoint), each entry clipped to the window.
// REQUIRES: the alignment is a power of two.
std::optional<std::uint32_t> search_gaps(std::span<const OccupiedInterval> occupied, std::uint32_t size,
                                         const MemoryConstraint& c) {
  const std::uint64_t base = c.base;
  const std::uint64_t limit = c.limit;
  auto clipped = [&](const OccupiedInterval& iv) {
    return std::pair<std::uint64_t, std::uint64_t>{std::max<std::uint64_t>(iv.first, base),
                                                   std::min<std::uint64_t>(iv.second, limit)};
  };
  if (c.placement == MemoryPlacement::Low) {
    std::uint64_t cursor = base;
    for (const OccupiedInterval& iv : occupied) {
      auto [start, end] = clipped(iv);
      if (start >= end) continue;
      if (cursor < start) {
        const std::uint64_t aligned = align_up(cursor, c.alignment);
        if (aligned + size <= start) return static_cast<std::uint32_t>(aligned);
      }
      cursor = std::max(cursor, end);
    }
    const std::uint64_t aligned = align_up(cursor, c.alignment);
    if (aligned + size <= limit) return static_cast<std::uint32_t>(aligned);
    return std::nullopt;
  }
  std::uint64_t cursor = limit;
  for (auto it = occupied.rbegin(); it != occupied.rend(); ++it) {
    auto [start, end] = clipped(*it);
    if (start >= end) continue;
    if (end < cursor && cursor >= size) {
      const std::uint64_t candidate = align_down(cursor - size, c.alignment);
      if (candidate >= end) return static_cast<std::uint32_t>(candidate);
    }
    cursor = std::min(cursor, start);
  }
  if (cursor >= size) {
    const std::uint64_t candidate = align_down(cursor - size, c.alignment);
    if (candidate >= base) return static_cast<std::uint32_t>(candidate);
  }
  return std::nullopt;
}

// The merged occupied list of one tile for a lifetime, clipped to [base, limit).
OccupiedList occupied_on_tile(std::span<const Allocation> allocations, std::uint16_t tile, std::size_t live_from,
                              std::size_t live_until, std::uint32_t base, std::uint32_t limit) {
  OccupiedList list;
  for (const Allocation& a : allocations) {
    if (a.tile != tile || !lifetimes_overlap(live_from, live_until, a.live_from, a.live_until)) continue;
    if (auto iv = clip(a, base, limit)) list.push_back(*iv);
  }
  merge_occupied_list(list);
  return list;
}

void insert_sorted(OccupiedList& occupied, OccupiedInterval interval) {
  auto at = std::lower_bound(occupied.begin(), occupied.end(), interval.first,
                             [](const OccupiedInterval& iv, std::uint32_t address) { return iv.first < address; });
  occupied.insert(at, interval);
}

}  // namespace

void merge_occupied_list(OccupiedList& list) {
  std::sort(list.begin(), list.end());
  coalesce_sorted_intervals(list);
}

void coalesce_sorted_intervals(OccupiedList& list) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (kept > 0 && list[i].first <= list[kept - 1].second) {
      list[kept - 1].second = std::max(list[kept - 1].second, list[i].second);
    } else {
      list[kept++] = list[i];
    }
  }
  list.resize(kept);
}

void merge_occupied_intervals(std::span<OccupiedList> occupied) {
  for (OccupiedList& list : occupied) merge_occupied_list(list);
}

std::vector<OccupiedList> occupied_intervals_by_tile(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                                     std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                                     std::uint32_t limit) {
  auto counts = [&](const Allocation& a) {
    return a.tile < tile_count && lifetimes_overlap(live_from, live_until, a.live_from, a.live_until);
  };
  // Two passes: size every list exactly before filling it, so large schedules cause no regrowth.
  std::vector<std::size_t> per_tile(tile_count, 0);
  for (const Allocation& a : allocations)
    if (counts(a)) ++per_tile[a.tile];
  std::vector<OccupiedList> occupied(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) occupied[tile].reserve(per_tile[tile]);
  for (const Allocation& a : allocations) {
    if (!counts(a)) continue;
    if (auto iv = clip(a, base, limit)) occupied[a.tile].push_back(*iv);
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
                                       std::size_t live_from, std::size_t live_until, MemoryConstraint constraint) {
  if (size == 0 || live_from >= live_until || !is_power_of_two(constraint.alignment) ||
      constraint.base >= constraint.limit || constraint.limit - constraint.base < size) {
    return memory_error("invalid allocation constraint");
  }
  const OccupiedList occupied =
      occupied_on_tile(allocations, tile, live_from, live_until, constraint.base, constraint.limit);
  if (auto address = search_gaps(occupied, size, constraint)) return *address;

  std::uint64_t free_bytes = 0;
  std::uint64_t largest_gap = 0;
  std::uint64_t cursor = constraint.base;
  auto gap = [&](std::uint64_t from, std::uint64_t to) {
    free_bytes += to - from;
    largest_gap = std::max(largest_gap, to - from);
  };
  for (const OccupiedInterval& iv : occupied) {
    if (iv.first > cursor) gap(cursor, iv.first);
    cursor = std::max<std::uint64_t>(cursor, iv.second);
  }
  if (cursor < constraint.limit) gap(cursor, constraint.limit);
  const std::uint64_t window = constraint.limit - constraint.base;
  const std::uint64_t live_bytes = window > free_bytes ? window - free_bytes : 0;
  return memory_error(fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap",
                                  size, tile, constraint.base, constraint.limit, live_bytes, largest_gap));
}

Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations, std::uint16_t tile,
                                                 std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                                 std::span<const MemoryArena> arenas, std::uint32_t alignment,
                                                 MemoryPlacement placement) {
  if (arenas.empty()) return memory_error("allocation requires an SRAM arena");
  std::uint32_t base = arenas.front().base;
  std::uint32_t limit = arenas.front().limit;
  for (const MemoryArena& a : arenas) {
    base = std::min(base, a.base);
    limit = std::max(limit, a.limit);
  }
  OccupiedList occupied = occupied_on_tile(allocations, tile, live_from, live_until, base, limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

Result<std::uint32_t> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size, MemoryConstraint constraint) {
  // Rounding to an alignment that is no power of two has no meaning; refuse it rather than guess.
  if (!is_power_of_two(constraint.alignment)) return memory_error("invalid allocation constraint");
  auto address = search_gaps(occupied, size, constraint);
  if (!address) return memory_error(fmt::format("no {}-byte region in SRAM arena", size));
  insert_sorted(occupied, {*address, *address + size});
  return *address;
}

Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas, std::uint32_t alignment,
                                                    MemoryPlacement placement) {
  const bool arenas_usable =
      std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& a) { return a.base < a.limit; });
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) || !arenas_usable) {
    return memory_error("invalid SRAM arena allocation");
  }
  for (const MemoryArena& a : arenas) {
    auto address = search_gaps(occupied, size, MemoryConstraint{a.base, a.limit, alignment, placement});
    if (!address) continue;
    const std::optional<std::uint32_t> end = checked_add(*address, size);
    if (!end) return memory_error("SRAM arena allocation overflow");
    insert_sorted(occupied, {*address, *end});
    return *address;
  }
  return memory_error(fmt::format("no arena can hold a {}-byte SRAM allocation", size));
}

std::string debug_string(MemoryPlacement placement) { return placement == MemoryPlacement::Low ? "Low" : "High"; }

std::string debug_string(const MemoryConstraint& c) {
  return DebugStruct("MemoryConstraint")
      .field("base", c.base)
      .field("limit", c.limit)
      .field("alignment", c.alignment)
      .field("placement", c.placement)
      .finish();
}

}  // namespace zar
