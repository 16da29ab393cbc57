/*
 * Tests the mapping from ZAR21 regions to arenas, the region uniqueness check, zar21 construction
 * and the inputs it rejects, and validate. Most of the file tests occupied_all: merging, clipping
 * and skipping never-live allocations, folding incrementally through a cache that copies share,
 * starting over when the key changes, and agreeing under concurrent calls. Results are compared
 * against a fresh policy and against occupied_intervals_by_tile.
 */
#include "zar/compiler/memory/memory_policy.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zar {
namespace {

using R = Zar21MemoryRegion;

// By default an allocation is a tensor-0 home that is live from phase 0 forever.
Allocation home(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from = 0,
                std::size_t until = kLiveForever, std::size_t tensor = 0) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::Home{}};
}

TEST(Zar21MemoryRegion, ArenasAndUniqueness) {
  // The interleaved arena ignores both bounds. OrdinaryLow starts at the low base, and
  // OrdinaryHigh ends at the data limit.
  EXPECT_EQ(arena(R::OrdinaryLow, 0x58000, 0xE0000), (MemoryArena{0x58000, 0x80000}));
  EXPECT_EQ(arena(R::Interleaved, 0x58000, 0xE0000), (MemoryArena{0x80000, 0x88000}));
  EXPECT_EQ(arena(R::OrdinaryHigh, 0x58000, 0xE0000), (MemoryArena{0x88000, 0xE0000}));

  const R none[] = {R::OrdinaryLow};
  // An empty order counts as not unique, which is how zar21 rejects empty orders.
  EXPECT_FALSE(unique_zar21_regions(std::span<const R>(none, 0)));
  EXPECT_TRUE(unique_zar21_regions(none));
  EXPECT_TRUE(unique_zar21_regions(std::vector<R>{R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved}));
  EXPECT_FALSE(unique_zar21_regions(std::vector<R>{R::Interleaved, R::OrdinaryLow, R::Interleaved}));
}

TEST(MemoryPolicy, Zar21BuildsArenasInOrder) {
  const std::vector<R> order = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  // With low base 0x68000 and limit 0xE8000, the order yields [0x88000, 0xE8000), [0x68000,
  // 0x80000) and [0x80000, 0x88000).
  auto policy = MemoryPolicy::zar21(0x68000, 0xE8000, order, order);
  ASSERT_TRUE(policy.has_value()) << policy.error().to_string();
  const std::vector<MemoryArena> expected = {{0x88000, 0xE8000}, {0x68000, 0x80000}, {0x80000, 0x88000}};
  EXPECT_EQ(policy->resident, expected);
  EXPECT_EQ(policy->transient, expected);
  EXPECT_EQ(policy->resident_tile_assignment, ResidentTileAssignment(ResidentTileAssignment::Balanced{}));
  // Checks that every arena is non-empty and that the arenas are pairwise disjoint.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_LT(expected[i].base, expected[i].limit);
    for (std::size_t j = i + 1; j < expected.size(); ++j)
      EXPECT_TRUE(expected[i].limit <= expected[j].base || expected[j].limit <= expected[i].base);
  }
  EXPECT_TRUE(policy->validate().has_value());
}

TEST(MemoryPolicy, Zar21RejectsBadBoundsAndOrders) {
  const std::vector<R> good = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  struct Case {
    const char* what;
    std::uint32_t low;
    std::uint32_t limit;
    std::vector<R> resident;
    std::vector<R> transient;
  } cases[] = {
      {"repeated region", 0x68000, 0xE8000, {R::OrdinaryHigh, R::OrdinaryHigh}, good},
      {"empty resident order", 0x68000, 0xE8000, {}, good},
      {"empty transient order", 0x68000, 0xE8000, good, {}},
      {"low base at the interleaved memory", 0x80000, 0xE8000, good, good},
      {"data limit at the interleaved limit", 0x68000, 0x88000, good, good},
      {"data limit above the map", 0x68000, 0xE8001, good, good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto policy = MemoryPolicy::zar21(c.low, c.limit, c.resident, c.transient);
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error(), CompileError::memory("invalid allocatable ZAR21 SRAM bounds"));
  }
}

TEST(MemoryPolicy, ValidateRejectsEmptyOrUnusableArenas) {
  const MemoryArena ok{0x58000, 0x80000};
  struct Case {
    const char* what;
    std::vector<MemoryArena> resident;
    std::vector<MemoryArena> transient;
  } cases[] = {
      {"empty transient", {ok}, {}},
      {"empty resident", {}, {ok}},
      {"empty transient arena", {ok}, {ok, {0x90000, 0x90000}}},
      {"inverted resident arena", {{0x90000, 0x80000}}, {ok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A default policy with only its arenas set, so validate sees just these lists.
    MemoryPolicy policy;
    policy.resident = c.resident;
    policy.transient = c.transient;
    auto result = policy.validate();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::memory("invalid tile-memory policy"));
  }
}

// A 3-tile schedule with touching, overlapping, clipped and never-live allocations.
Schedule occupancy_schedule() {
  Schedule s;
  s.tile_count = 3;
  // Expected results: on tile 0, [0x1000, 0x1100) and [0x1100, 0x1180) touch and merge into one
  // run. Tile 1's [0x0F00, 0x1100) clips to [0x1000, 0x1100). On tile 2, only [0x2000, 0x2040)
  // survives.
  s.allocations = {
      home(0, 0x1000, 0x100),
      home(0, 0x1100, 0x80, 2, 3),                         // touches the first
      home(1, 0x0F00, 0x200),                              // clipped at the base
      home(2, 0x3000, 0x100, 0, 0),                        // never live: live_until 0
      home(2, 0x3000, 0x100, kLiveForever, kLiveForever),  // never live: live_from at the end
      home(2, 0x2000, 0x40, 5, 5),                         // empty lifetime, but still counted
  };
  return s;
}

TEST(MemoryPolicy, OccupiedAllMergesClipsAndSkipsNeverLive) {
  MemoryPolicy policy;
  const Schedule s = occupancy_schedule();
  const auto occupied = policy.occupied_all(s, 0x1000, 0x4000);
  const std::vector<OccupiedList> expected = {
      {{0x1000, 0x1180}},
      {{0x1000, 0x1100}},
      {{0x2000, 0x2040}},
  };
  EXPECT_EQ(occupied, expected);
}

TEST(MemoryPolicy, OccupiedAllIsIncrementalAndSharedByCopies) {
  MemoryPolicy policy;
  const MemoryPolicy copy = policy;
  EXPECT_TRUE(copy.allocation_occupancy.shares_state_with(policy.allocation_occupancy));

  Schedule s = occupancy_schedule();
  // This first call fills the cache with the six allocations.
  policy.occupied_all(s, 0x1000, 0x4000);
  // Grow the schedule: a new interval inside a merged run, one bridging two runs, one on a new tile.
  s.allocations.push_back(home(0, 0x1200, 0x40));
  s.allocations.push_back(home(0, 0x1180, 0x80, 1, 2));
  s.allocations.push_back(home(0, 0x1040, 0x10));
  s.allocations.push_back(home(2, 0x3F00, 0x400));
  const auto incremental = copy.occupied_all(s, 0x1000, 0x4000);  // through the copy: same cache

  const auto cached = policy.allocation_occupancy.snapshot();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->allocation_count, s.allocations.size());
  // The cache is keyed by the schedule object's address.
  EXPECT_EQ(cached->schedule, reinterpret_cast<std::uintptr_t>(&s));

  MemoryPolicy fresh;
  // A fresh policy and the direct computation over the whole lifetime range must both match the
  // incremental result.
  EXPECT_EQ(incremental, fresh.occupied_all(s, 0x1000, 0x4000));
  EXPECT_EQ(incremental, occupied_intervals_by_tile(s.allocations, 3, 0, kLiveForever, 0x1000, 0x4000));
  EXPECT_EQ(incremental[0], (OccupiedList{{0x1000, 0x1240}}));
  EXPECT_EQ(incremental[2], (OccupiedList{{0x2000, 0x2040}, {0x3F00, 0x4000}}));
}

TEST(MemoryPolicy, OccupiedAllRebuildsOnAnotherKey) {
  struct Case {
    const char* what;
    void (*change)(Schedule& same, std::uint32_t& base);
  } cases[] = {
      {"another base", [](Schedule&, std::uint32_t& base) { base = 0x1100; }},
      {"fewer allocations", [](Schedule& s, std::uint32_t&) { s.allocations.erase(s.allocations.begin()); }},
      {"another tile count", [](Schedule& s, std::uint32_t&) { s.tile_count = 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryPolicy policy;
    Schedule s = occupancy_schedule();
    std::uint32_t base = 0x1000;
    policy.occupied_all(s, base, 0x4000);
    c.change(s, base);
    const auto result = policy.occupied_all(s, base, 0x4000);
    EXPECT_EQ(result, occupied_intervals_by_tile(s.allocations, s.tile_count, 0, kLiveForever, base, 0x4000));
    EXPECT_EQ(policy.allocation_occupancy.snapshot()->base, base);
  }
  // Another schedule object with the same contents and more allocations starts from scratch too.
  MemoryPolicy policy;
  Schedule first = occupancy_schedule();
  Schedule second = occupancy_schedule();
  // The second schedule has seven allocations, more than the first's six, but its address differs.
  // A fold that only appended from index 6 would miss its changed early entries.
  second.allocations.erase(second.allocations.begin());
  second.allocations.push_back(home(1, 0x1300, 0x10));
  second.allocations.push_back(home(1, 0x1400, 0x10));
  policy.occupied_all(first, 0x1000, 0x4000);
  EXPECT_EQ(policy.occupied_all(second, 0x1000, 0x4000),
            occupied_intervals_by_tile(second.allocations, 3, 0, kLiveForever, 0x1000, 0x4000));
}

TEST(MemoryPolicy, ConcurrentCallsThroughCopiesAgree) {
  MemoryPolicy policy;
  Schedule s;
  s.tile_count = 16;
  // 4000 allocations spread round-robin over 16 tiles, with addresses wrapping within 0x8000 so
  // many of the intervals overlap.
  for (std::uint32_t i = 0; i < 4000; ++i) s.allocations.push_back(home(i % 16, 0x1000 + (i * 0x40) % 0x8000, 0x30));
  const auto expected = occupied_intervals_by_tile(s.allocations, 16, 0, kLiveForever, 0, 0x10000);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (std::size_t t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the policy, and all the copies share one cache. Counts
    // are kept per thread, so no counter is shared across threads.
    threads.emplace_back([&, t, copy = policy] {
      for (int i = 0; i < 20; ++i) mismatches[t] += copy.occupied_all(s, 0, 0x10000) != expected;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zar
