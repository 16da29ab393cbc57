#pragma once
// Occupancy allocators: place new SRAM allocations around what a schedule already holds.
//
// An occupied list is one tile's set of busy address ranges, a vector of half-open (start, end)
// pairs kept sorted by start. It is "merged" when no two entries touch or overlap. The allocators
// search the gaps between entries; none of them adds an Allocation to a schedule (the caller does,
// with the returned address).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

using OccupiedInterval = std::pair<std::uint32_t, std::uint32_t>;  // [first, second)
using OccupiedList = std::vector<OccupiedInterval>;

enum class MemoryPlacement : std::uint8_t {
  Low = 0,   // the lowest fitting address
  High = 1,  // the highest fitting address
};

// One window [base, limit) and the address alignment (a power of two) a request must honour.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;
  bool operator==(const MemoryConstraint&) const = default;
};

// Returns one merged occupied list per tile 0..tile_count-1: the bytes, clipped to [base, limit),
// of every allocation whose lifetime intersects [live_from, live_until). Pass [0, kLiveForever) for
// everything a schedule will ever hold. Allocations on tiles at or above `tile_count` are ignored.
std::vector<OccupiedList> occupied_intervals_by_tile(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                                     std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                                     std::uint32_t limit);

// Sorts every list and joins touching or overlapping entries, in place.
void merge_occupied_intervals(std::span<OccupiedList> occupied);
// Sorts and merges one list in place.
void merge_occupied_list(OccupiedList& list);
// Joins touching or overlapping neighbours of a list already sorted by start, in place.
void coalesce_sorted_intervals(OccupiedList& list);

// Returns the lowest (Low) or highest (High) aligned address in [constraint.base, constraint.limit)
// where `size` bytes on `tile` meet no allocation live during [live_from, live_until).
// Fails with "invalid allocation constraint" for a malformed request and with the
// "no {}-byte region for tile ..." text when no gap fits.
Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
                                       std::size_t live_from, std::size_t live_until, MemoryConstraint constraint);

// Like find_free_region over `arenas` tried in order; an allocation never spans two arenas.
// Fails with "allocation requires an SRAM arena" when `arenas` is empty, else as
// allocate_from_occupied_arenas.
Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations, std::uint16_t tile,
                                                 std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                                 std::span<const MemoryArena> arenas, std::uint32_t alignment,
                                                 MemoryPlacement placement);

// Places `size` bytes in a gap of `occupied` inside the constraint's window and inserts the new
// interval, keeping the list sorted (it is not re-merged).
// REQUIRES: every entry lies inside [base, limit); sorted by start; no two entries overlap.
// Fails with "no {}-byte region in SRAM arena" and leaves `occupied` unchanged.
Result<std::uint32_t> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size, MemoryConstraint constraint);

// Places `size` bytes in the first of `arenas` (in order) with room, inserts the new interval into
// `occupied` and returns its address. REQUIRES: `occupied` sorted by start, entries disjoint.
// Fails with "invalid SRAM arena allocation", "SRAM arena allocation overflow" or
// "no arena can hold a {}-byte SRAM allocation"; `occupied` is unchanged on failure.
Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas, std::uint32_t alignment,
                                                    MemoryPlacement placement);

std::string debug_string(MemoryPlacement placement);
std::string debug_string(const MemoryConstraint& constraint);

}  // namespace zar
