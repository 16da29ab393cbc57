#include "zar/compiler/schedule/plan_memory.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/schedule/verify.hpp"

namespace zar {
namespace {

using Shape = std::vector<std::size_t>;

TEST(AlignU32, RoundsUpAndReportsOverflow) {
  struct Case {
    std::uint32_t value;
    std::uint32_t alignment;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {0x58001, 16, 0x58010},       {0x58000, 16, 0x58000},         {0, 16, 0},           {7, 1, 7},
      {0xFFFFFFF0, 16, 0xFFFFFFF0}, {0xFFFFFFF1, 16, std::nullopt}, {5, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:#x} to {}", c.value, c.alignment));
    EXPECT_EQ(checked_align_u32(c.value, c.alignment), c.expected);
    if (c.expected) {
      EXPECT_EQ(align_u32(c.value, c.alignment), *c.expected);
    }
  }
}

// A small builder for region searches on one tile.
struct Placer {
  std::vector<Allocation> allocations;
  TileAllocations by_tile;

  Result<std::uint32_t> place(std::uint32_t size, std::size_t from, std::size_t until,
                              std::span<const MemoryArena> arenas, std::uint32_t alignment = 16,
                              std::uint16_t tile = 3) {
    ZAR_TRY(allocate_region(allocations, by_tile, TensorId{allocations.size()}, tile, size, from, until, alignment,
                            AllocationKind::Home{}, arenas, "t"));
    return allocations.back().address;
  }
};

TEST(AllocateRegion, FindsLowestAlignedGapFreeOfLiveAllocations) {
  const MemoryArena arena[] = {{0x1000, 0x2000}};
  Placer p;
  // Lifetimes [0, 2) and [2, 4) never meet: the second reuses the first's bytes.
  EXPECT_EQ(p.place(0x100, 0, 2, arena), 0x1000u);
  EXPECT_EQ(p.place(0x100, 2, 4, arena), 0x1000u);
  //   0x1000 +---------------+  a [0,2)  b [2,4)
  //   0x1100 +---------------+  c [1,3) overlaps both, goes above
  //   0x1120 +---------------+
  EXPECT_EQ(p.place(0x20, 1, 3, arena), 0x1100u);
  // Live during phase 2 are b and c; an unaligned size pushes the next candidate to a multiple of 16.
  EXPECT_EQ(p.place(0x11, 2, 3, arena), 0x1120u);
  EXPECT_EQ(p.place(0x10, 2, 3, arena), 0x1140u);
  // During phase 0 only a is live, so c's bytes are free again.
  EXPECT_EQ(p.place(0x20, 0, 1, arena), 0x1100u);
  // The tile's list keeps copies in placement order, and other tiles stay untouched.
  ASSERT_EQ(p.by_tile.size(), 4u);
  EXPECT_EQ(p.by_tile[3].placed(), p.allocations);
  EXPECT_TRUE(p.by_tile[0].placed().empty());
}

// The plain first-fit walk the indexed search must agree with: from the aligned arena base, jump
// to the aligned end of the first allocation in list order that meets the candidate.
std::optional<std::uint32_t> plain_first_fit(std::span<const Allocation> existing, std::uint32_t size, std::size_t from,
                                             std::size_t until, std::span<const MemoryArena> arenas,
                                             std::uint32_t alignment) {
  for (const MemoryArena& arena : arenas) {
    std::uint64_t candidate = (std::uint64_t{arena.base} + alignment - 1) / alignment * alignment;
    while (candidate < arena.limit && candidate + size <= arena.limit) {
      const Allocation* blocker = nullptr;
      for (const Allocation& a : existing) {
        if (lifetimes_overlap(from, until, a.live_from, a.live_until) &&
            byte_ranges_intersect(candidate, size, a.address, a.size)) {
          blocker = &a;
          break;
        }
      }
      if (blocker == nullptr) return static_cast<std::uint32_t>(candidate);
      candidate = (std::uint64_t{blocker->address} + blocker->size + alignment - 1) / alignment * alignment;
    }
  }
  return std::nullopt;
}

TEST(AllocateRegion, PlacesExactlyWhereThePlainWalkDoes) {
  // Random placements on two tiles: stacks of tensors live together, reuse after death, empty
  // lifetimes and sizes, live-forever storage, unaligned arenas and several alignments. Each tile
  // passes the scan limit part way, so both searches and the switch between them are checked.
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&](std::uint64_t n) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state % n;
  };
  std::size_t placements = 0, refusals = 0, indexed_tiles = 0;
  for (int scenario = 0; scenario < 150; ++scenario) {
    SCOPED_TRACE(scenario);
    std::vector<MemoryArena> arenas;
    std::uint32_t base = 0x1000 + static_cast<std::uint32_t>(next(64));
    for (std::uint64_t i = 0, n = 1 + next(3); i < n; ++i) {
      const std::uint32_t limit = base + 0x100 + static_cast<std::uint32_t>(next(0x1000));
      arenas.push_back({base, limit});
      base = limit + static_cast<std::uint32_t>(next(0x100));
    }
    Placer p;
    std::vector<std::vector<Allocation>> plain(2);
    const std::size_t phases = 1 + next(40);
    for (std::size_t step = 0; step < 6 * TileOccupancy::kScanLimit; ++step) {
      const auto tile = static_cast<std::uint16_t>(next(2));
      const auto size = static_cast<std::uint32_t>(next(20) == 0 ? 0 : 1 + next(0x180));
      const std::uint32_t alignment = std::uint32_t{1} << (2 * next(4));
      std::size_t from = next(phases), until = from + 1 + next(phases);
      if (next(15) == 0) until = kLiveForever;
      if (next(25) == 0) std::swap(from, until);  // an empty lifetime
      const auto expected = plain_first_fit(plain[tile], size, from, until, arenas, alignment);
      const auto placed = p.place(size, from, until, arenas, alignment, tile);
      ASSERT_EQ(placed.has_value(), expected.has_value()) << step;
      ++(placed ? placements : refusals);
      if (!placed) continue;
      ASSERT_EQ(*placed, *expected) << step;
      plain[tile].push_back(p.allocations.back());
    }
    for (const TileOccupancy& tile : p.by_tile) indexed_tiles += tile.placed().size() > TileOccupancy::kScanLimit;
  }
  // Both outcomes are well exercised.
  EXPECT_GT(placements, 6000u);
  EXPECT_GT(refusals, 3000u);
  EXPECT_GT(indexed_tiles, 200u);
}

TEST(AllocateRegion, TriesArenasInOrderWithoutCombiningThem) {
  const MemoryArena arenas[] = {{0x1001, 0x1100}, {0x2000, 0x2400}};
  Placer p;
  // The first arena's base is aligned up; an allocation may end exactly at its limit.
  EXPECT_EQ(p.place(0xF0, 0, 5, arenas), 0x1010u);
  EXPECT_EQ(p.place(0x80, 0, 5, arenas), 0x2000u);
  // 0x500 bytes fit neither arena alone, although the two together have room.
  auto r = p.place(0x500, 0, 5, arenas);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CompileError::memory("tile 3 has no arena for 1280 bytes allocating t"));
  EXPECT_EQ(p.allocations.size(), 2u);
}

TEST(AllocateRegion, ReportsAddressOverflowAndZeroAlignment) {
  const MemoryArena top[] = {{0xFFFFFF00, 0xFFFFFFFF}};
  Placer p;
  EXPECT_EQ(p.place(0x200, 0, 1, top).error(), CompileError::memory("address overflow"));
  // A live allocation ending at the top leaves the next candidate unrepresentable once aligned.
  const MemoryArena high[] = {{0xFFFFFFE0, 0xFFFFFFFF}};
  ASSERT_EQ(p.place(0x1F, 0, 1, high, 1), 0xFFFFFFE0u);
  EXPECT_EQ(p.place(0x1, 0, 1, high, 32).error(), CompileError::memory("address overflow"));
  EXPECT_FALSE(p.place(0x10, 0, 1, high, 0).has_value());
}

// x feeds two GELUs; y is never read and not an output.
Graph graph_with_unread_result() {
  Graph g;
  TensorId x = g.input("x", Shape{256}).value();
  TensorId unread = g.input("unread_input", Shape{256}).value();
  (void)unread;
  g.gelu("y", x).value();
  TensorId z = g.gelu("z", x).value();
  g.mark_output(z);
  return g;
}

TEST(PlanMemory, UnreadTensorsHoldStorageDuringTheirFirstPhase) {
  const Graph g = graph_with_unread_result();
  const CompilerOptions options;
  auto schedule = compile(g, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
  ASSERT_EQ(schedule->phases.size(), 2u);
  struct Expected {
    const char* name;
    std::size_t from, until;
    std::uint32_t address;
  } expected[] = {
      {"x", 0, 2, 0x58000},
      {"unread_input", 0, 1, 0x58400},  // loaded with x, so not on x's bytes
      {"y", 0, 1, 0x58800},             // written while x and unread_input are live
      {"z", 1, 2, 0x58400},             // the unread tensors are dead from phase 1
  };
  ASSERT_EQ(schedule->allocations.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    const Allocation& a = schedule->allocations[i];
    EXPECT_EQ(g.tensors[a.tensor.value].name, expected[i].name);
    EXPECT_EQ(a.live_from, expected[i].from);
    EXPECT_EQ(a.live_until, expected[i].until);
    EXPECT_EQ(a.address, expected[i].address);
  }
  EXPECT_TRUE(verify_schedule(*schedule).has_value());
}

TEST(PlanMemory, RepeatedTransferSharesItsReceiveBuffer) {
  // A hand-built exchange phase that sends x to tile 1 twice: one staging buffer serves both.
  Graph g;
  TensorId x = g.input("x", Shape{256}).value();
  g.mark_output(g.gelu("y", x).value());
  const CompilerOptions options;
  std::vector<Layout> layouts = {choose_layout(g.tensors[0], 2), choose_layout(g.tensors[1], 2)};
  layouts[1].tiles = {1};
  std::vector<Phase> phases;
  phases.emplace_back(Phase::Exchange{{{0, 1, x, 1024}, {0, 1, x, 1024}}});
  phases.emplace_back(Phase::Compute{OpId{0}, {}});
  auto allocations = plan_memory(g, layouts, phases, options);
  ASSERT_TRUE(allocations.has_value()) << allocations.error().to_string();
  ASSERT_EQ(allocations->size(), 3u);
  EXPECT_EQ(allocations->back(), (Allocation{x, 1, 0x50000, 1024, 0, 1, AllocationKind::ExchangeStaging{0}}));

  // Phases or layouts that do not describe the graph are refused instead of indexed.
  phases.emplace_back(Phase::Compute{OpId{7}, {}});
  EXPECT_EQ(plan_memory(g, layouts, phases, options).error(),
            CompileError::graph("phase 2 runs operation 7, which the graph does not have"));
  layouts.pop_back();
  EXPECT_EQ(plan_memory(g, layouts, phases, options).error(),
            CompileError::graph("1 layouts given for a graph of 2 tensors"));
}

}  // namespace
}  // namespace zar
