/*
 * Tests the occupancy allocators: merging occupied lists, collecting them per tile by lifetime and
 * window, the schedule-based free-region search with its error texts, and the list-based
 * allocators that insert into the caller's list. Helpers build home allocations that are permanent
 * by default, and Low or High constraints. A seeded random walk checks that both allocator
 * families agree and give aligned, in-window and conflict-free regions.
 */
#include "zar/compiler/memory/occupancy.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/schedule/lifetime.hpp"

namespace zar {
namespace {

// Builds a Home allocation of tensor 0. By default it is live during [0, kLiveForever), so it
// occupies its tile for every request lifetime used here.
Allocation home(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from = 0,
                std::size_t until = kLiveForever) {
  return Allocation{TensorId{0}, tile, address, size, from, until, AllocationKind::Home{}};
}

// Alignment defaults to 1, so only the window and the placement direction decide the address.
constexpr MemoryConstraint low(std::uint32_t base, std::uint32_t limit, std::uint32_t alignment = 1) {
  return {base, limit, alignment, MemoryPlacement::Low};
}
constexpr MemoryConstraint high(std::uint32_t base, std::uint32_t limit, std::uint32_t alignment = 1) {
  return {base, limit, alignment, MemoryPlacement::High};
}

TEST(MergeOccupiedIntervals, JoinsTouchingAndOverlappingOnly) {
  struct Case {
    const char* what;
    OccupiedList input;
    OccupiedList expected;
  } cases[] = {
      {"touching", {{0x100, 0x200}, {0x200, 0x280}}, {{0x100, 0x280}}},
      {"disjoint", {{0x100, 0x200}, {0x201, 0x280}}, {{0x100, 0x200}, {0x201, 0x280}}},
      {"unsorted overlapping", {{0x300, 0x400}, {0x100, 0x200}, {0x180, 0x320}}, {{0x100, 0x400}}},
      {"nested", {{0x100, 0x400}, {0x200, 0x300}, {0x500, 0x600}}, {{0x100, 0x400}, {0x500, 0x600}}},
      {"empty", {}, {}},
  };
  std::vector<OccupiedList> lists;
  for (const Case& c : cases) lists.push_back(c.input);
  // All cases are merged in one call over a span of lists, which also checks that each list is
  // merged on its own and that an empty list stays empty.
  merge_occupied_intervals(lists);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(lists[i], cases[i].expected);
  }
}

TEST(OccupiedIntervalsByTile, FiltersByLifetimeClipsAndIgnoresForeignTiles) {
  const std::vector<Allocation> allocations = {
      home(0, 0x0800, 0x1000),       // clipped to [0x1000, 0x1800)
      home(0, 0x1800, 0x100, 0, 2),  // live [0, 2): counts for [1, 3), touches the first
      home(0, 0x2000, 0x100, 3, 4),  // starts at the request's end: does not count
      home(1, 0x1F00, 0x200, 2, 3),  // clipped to the limit
      home(1, 0xFFFFFF00, 0x200),    // its end saturates; outside the window
      home(5, 0x1000, 0x100),        // tile beyond the count
  };
  // Request for tiles 0..1, lifetime [1, 3), window [0x1000, 0x2000). Tile 0 joins the clipped
  // [0x1000, 0x1800) with the touching [0x1800, 0x1900) into one entry. Tile 1 keeps only [0x1F00,
  // 0x2000).
  const auto occupied = occupied_intervals_by_tile(allocations, 2, 1, 3, 0x1000, 0x2000);
  EXPECT_EQ(occupied, (std::vector<OccupiedList>{{{0x1000, 0x1900}}, {{0x1F00, 0x2000}}}));
}

TEST(FindFreeRegion, RejectsInvalidConstraints) {
  struct Case {
    const char* what;
    std::uint32_t size;
    std::size_t from;
    std::size_t until;
    MemoryConstraint constraint;
  } cases[] = {
      {"size 0", 0, 0, 1, low(0x1000, 0x2000)},
      {"empty lifetime", 64, 3, 3, low(0x1000, 0x2000)},
      {"alignment 24", 64, 0, 1, low(0x1000, 0x2000, 24)},
      {"alignment 0", 64, 0, 1, low(0x1000, 0x2000, 0)},
      {"base equals limit", 64, 0, 1, low(0x1000, 0x1000)},
      {"window smaller than size", 0x1001, 0, 1, high(0x1000, 0x2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With no allocations, each failure can only come from the guard in find_free_region.
    auto result = find_free_region({}, 0, c.size, c.from, c.until, c.constraint);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::memory("invalid allocation constraint"));
  }
}

TEST(FindFreeRegion, LiveStorageBlocksAndDeadStorageIsReused) {
  const std::vector<Allocation> covering = {home(0, 0x1000, 0x100, 3, 5), home(1, 0x1000, 0x100)};
  // Tile 0's block lives during [3, 5), which overlaps [4, 6), and it fills the whole 0x100-byte
  // window, giving 256 live bytes and a 0-byte largest gap. Tile 1's block lies on another tile
  // and is not counted.
  auto blocked = find_free_region(covering, 0, 64, 4, 6, low(0x1000, 0x1100, 16));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(),
            CompileError::memory("no 64-byte region for tile 0 in 0x1000..0x1100: 256 live bytes, 0-byte largest gap"));
  // With lifetime [5, 6) the block ends where the request starts, so the lifetimes do not overlap
  // and the window base is returned.
  EXPECT_EQ(find_free_region(covering, 0, 64, 5, 6, low(0x1000, 0x1100, 16)), 0x1000u);

  // One allocation [0x1000, 0x1040) live during [0, 1): dead later, in the way while it lives.
  const std::vector<Allocation> one = {home(0, 0x1000, 0x40, 0, 1)};
  const MemoryArena arena{0x1000, 0x1100};
  EXPECT_EQ(find_free_region(one, 0, 64, 1, 2, low(0x1000, 0x1100)), 0x1000u);
  EXPECT_EQ(find_free_region(one, 0, 64, 0, kLiveForever, low(0x1000, 0x1100)), 0x1040u);
  // The arena entry point must return the same addresses as find_free_region over the same window.
  EXPECT_EQ(find_free_region_in_arenas(one, 0, 64, 1, 2, {&arena, 1}, 1, MemoryPlacement::Low), 0x1000u);
  EXPECT_EQ(find_free_region_in_arenas(one, 0, 64, 0, kLiveForever, {&arena, 1}, 1, MemoryPlacement::Low), 0x1040u);
}

TEST(FindFreeRegion, ReportsLiveBytesAndLargestGap) {
  // Window [0x1000, 0x1200): busy [0x1000, 0x1040) and [0x1100, 0x1180); gaps of 0xC0 and 0x80.
  const std::vector<Allocation> allocations = {home(2, 0x1000, 0x40), home(2, 0x1100, 0x80)};
  // The gaps are [0x1040, 0x1100) of 0xC0 and [0x1180, 0x1200) of 0x80, so 320 of 512 bytes are
  // free and 192 are live. Neither gap holds 0x100 bytes.
  auto result = find_free_region(allocations, 2, 0x100, 0, 1, low(0x1000, 0x1200));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error(),
      CompileError::memory("no 256-byte region for tile 2 in 0x1000..0x1200: 192 live bytes, 192-byte largest gap"));
}

TEST(FindFreeRegion, HighPlacementRoundsDown) {
  // 0x2000 - 0x30 = 0x1FD0, rounded down to a multiple of 0x20, gives 0x1FC0.
  EXPECT_EQ(find_free_region({}, 0, 0x30, 0, 1, high(0x1000, 0x2000, 0x20)), 0x1FC0u);
  OccupiedList empty;
  EXPECT_EQ(allocate_from_occupied(empty, 0x30, high(0x1000, 0x2000, 0x20)), 0x1FC0u);
  // The list-based path records the placed bytes [0x1FC0, 0x1FF0) in the caller's list.
  EXPECT_EQ(empty, (OccupiedList{{0x1FC0, 0x1FF0}}));

  // The top gap [0x1FE0, 0x2000) is too small once aligned; the next gap down takes it.
  const std::vector<Allocation> allocations = {home(0, 0x1F00, 0xE0)};
  // The walk first tries 0x1FD0, which rounds down to 0x1FC0. That lies below the busy end 0x1FE0,
  // so the cursor drops to 0x1F00, and 0x1ED0 rounds down to 0x1EC0.
  EXPECT_EQ(find_free_region(allocations, 0, 0x30, 0, 1, high(0x1000, 0x2000, 0x20)), 0x1EC0u);
}

// Differential walk: many requests on one tile, each added to the schedule once placed. The two
// allocator families must agree, and the results must be aligned, inside the window and free of
// conflicts with everything placed before.
TEST(FindFreeRegion, SuccessiveRequestsGetDisjointAlignedRegions) {
  for (MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
    SCOPED_TRACE(debug_string(placement));
    const MemoryConstraint window{0x4000, 0x6000, 1, placement};
    std::vector<Allocation> placed;
    std::uint32_t seed = 12345;
    // A fixed seed makes the requests the same on every run, and each call yields a value in [0,
    // 0x7FFF].
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    int successes = 0;
    for (int request = 0; request < 200; ++request) {
      // Sizes lie in 1..0x180, alignments are powers of two from 1 to 64, and lifetimes start in
      // 0..7 and last 1 to 6 steps.
      const std::uint32_t size = 1 + next() % 0x180;
      const std::uint32_t alignment = 1u << (next() % 7);
      const std::size_t from = next() % 8;
      const std::size_t until = from + 1 + next() % 6;
      MemoryConstraint c = window;
      c.alignment = alignment;
      auto found = find_free_region(placed, 0, size, from, until, c);
      // tile_count 1 collects tile 0 only, with the same lifetime and window as the schedule
      // search. The copy lets a failed call be checked for leaving the list unchanged.
      OccupiedList list = occupied_intervals_by_tile(placed, 1, from, until, c.base, c.limit)[0];
      const OccupiedList before = list;
      auto allocated = allocate_from_occupied(list, size, c);
      ASSERT_EQ(found.has_value(), allocated.has_value());
      if (!found) {
        EXPECT_EQ(list, before);
        continue;
      }
      ++successes;
      ASSERT_EQ(*found, *allocated);
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      EXPECT_EQ(*found % alignment, 0u);
      EXPECT_GE(*found, c.base);
      // This checks that the region ends at or below the limit, not only that it starts inside the
      // window.
      EXPECT_LE(*found, c.limit - size);
      const Allocation a = home(0, *found, size, from, until);
      for (const Allocation& b : placed) ASSERT_FALSE(allocations_conflict(a, b)) << debug_string(b);
      placed.push_back(a);
    }
    // Requiring more than 50 successes out of 200 keeps the walk from passing only through failed
    // requests.
    EXPECT_GT(successes, 50);
  }
}

TEST(AllocateFromOccupied, FailureLeavesListUnchanged) {
  OccupiedList list = {{0x1000, 0x1080}, {0x10C0, 0x1100}};
  // The only gap is [0x1080, 0x10C0) of 0x40 bytes, one byte short of the request.
  auto result = allocate_from_occupied(list, 0x41, low(0x1000, 0x1100));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::memory("no 65-byte region in SRAM arena"));
  EXPECT_EQ(list, (OccupiedList{{0x1000, 0x1080}, {0x10C0, 0x1100}}));
  EXPECT_EQ(allocate_from_occupied(list, 0x40, low(0x1000, 0x1100)), 0x1080u);
  // The new entry touches both neighbours but stays separate, because allocate_from_occupied
  // inserts without merging.
  EXPECT_EQ(list, (OccupiedList{{0x1000, 0x1080}, {0x1080, 0x10C0}, {0x10C0, 0x1100}}));
}

TEST(AllocateFromOccupiedArenas, SpillsInOrderAndNeverSpansArenas) {
  // Two adjacent arenas:   [0x1000 ....... 0x1100) [0x1100 ....... 0x1200)
  //                         busy to 0x10C0           busy to 0x1140
  const std::vector<MemoryArena> arenas = {{0x1000, 0x1100}, {0x1100, 0x1200}};
  OccupiedList list = {{0x1000, 0x10C0}, {0x1100, 0x1140}};
  // 0x80 bytes would fit across the boundary at 0x10C0, but an allocation stays in one arena.
  EXPECT_EQ(allocate_from_occupied_arenas(list, 0x80, arenas, 0x40, MemoryPlacement::Low), 0x1140u);
  // The first arena still takes what fits, even though the second would give a higher address.
  EXPECT_EQ(allocate_from_occupied_arenas(list, 0x40, arenas, 0x40, MemoryPlacement::High), 0x10C0u);
  // The first arena is now full, so the search moves on. In the second arena the cursor passes
  // [0x1140, 0x11C0), and 0x40 bytes from 0x11C0 end exactly at the limit 0x1200.
  EXPECT_EQ(allocate_from_occupied_arenas(list, 0x40, arenas, 0x40, MemoryPlacement::Low), 0x11C0u);
  EXPECT_EQ(list,
            (OccupiedList{{0x1000, 0x10C0}, {0x10C0, 0x1100}, {0x1100, 0x1140}, {0x1140, 0x11C0}, {0x11C0, 0x1200}}));
  // Entries may touch but must never overlap.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].second, list[i].first);

  OccupiedList empty;
  // 0x180 bytes exceed each 0x100-byte arena, although the two adjacent arenas together span
  // 0x200.
  auto too_big = allocate_from_occupied_arenas(empty, 0x180, arenas, 1, MemoryPlacement::Low);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), CompileError::memory("no arena can hold a 384-byte SRAM allocation"));
  EXPECT_TRUE(empty.empty());

  // A preferred arena at a higher address wins over a lower one.
  const std::vector<MemoryArena> high_first = {{0x88000, 0xE8000}, {0x58000, 0x80000}};
  EXPECT_EQ(allocate_from_occupied_arenas(empty, 0x100, high_first, 32, MemoryPlacement::Low), 0x88000u);
}

TEST(AllocateFromOccupiedArenas, RejectsInvalidRequests) {
  const MemoryArena ok{0x1000, 0x2000};
  struct Case {
    const char* what;
    std::uint32_t size;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
  } cases[] = {
      {"size 0", 0, {ok}, 16},
      {"no arena", 16, {}, 16},
      {"alignment 3", 16, {ok}, 3},
      {"unusable arena", 16, {ok, {0x3000, 0x3000}}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OccupiedList list;
    auto result = allocate_from_occupied_arenas(list, c.size, c.arenas, c.alignment, MemoryPlacement::Low);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::memory("invalid SRAM arena allocation"));
  }
  // With no arenas, find_free_region_in_arenas fails before it collects any occupied list.
  auto none = find_free_region_in_arenas({}, 0, 16, 0, 1, {}, 16, MemoryPlacement::Low);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), CompileError::memory("allocation requires an SRAM arena"));
}

TEST(FindFreeRegionInArenas, SearchesTheTileOverAllArenas) {
  const std::vector<MemoryArena> arenas = {{0x88000, 0x88100}, {0x58000, 0x58100}};
  const std::vector<Allocation> allocations = {home(3, 0x88000, 0x100), home(3, 0x58000, 0x20),
                                               home(4, 0x58000, 0x100)};
  // Tile 3's first arena is fully busy, and tile 4's block is ignored. In the second arena Low
  // aligns 0x58020 up to 0x58040, while High takes 0x58100 - 0x40 = 0x580C0.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 3, 0x40, 0, 1, arenas, 0x40, MemoryPlacement::Low), 0x58040u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 3, 0x40, 0, 1, arenas, 0x40, MemoryPlacement::High), 0x580C0u);
}

}  // namespace
}  // namespace zar
