/*
 * Tests append_child_schedule on small hand-built schedules. The tests check the phase offset on
 * each kind of phase-valued field, the exemptions for resident spans, the merge of peaks by
 * maximum and what each error leaves unchanged. All allocations sit on tile 0 at the same address,
 * because only phase fields and tensor ids matter here. A layout is added to both parent and child
 * to show that layouts are never merged.
 */
#include "zar/compiler/schedule/compose.hpp"

#include <gtest/gtest.h>

namespace zar {
namespace {

Allocation allocation(std::size_t tensor, std::size_t from, std::size_t until,
                      AllocationKind kind = AllocationKind::Home{}) {
  // Every test allocation uses tile 0, address 0x80000 and 64 bytes, so only the tensor id, the
  // lifetime and the kind vary.
  return Allocation{TensorId{tensor}, 0, 0x80000, 64, from, until, kind};
}

Phase compute(std::size_t op) { return Phase::Compute{OpId{op}, {}}; }
Phase exchange() { return Phase::Exchange{{Transfer{0, 1, TensorId{7}, 64}}}; }

Schedule schedule_with(std::uint16_t tile_count, std::vector<Phase> phases, std::vector<Allocation> allocations,
                       std::map<std::uint16_t, std::uint32_t> peaks = {}) {
  Schedule s;
  s.tile_count = tile_count;
  s.phases = std::move(phases);
  s.allocations = std::move(allocations);
  s.peak_sram = std::move(peaks);
  return s;
}

TEST(AppendChildSchedule, ShiftsEveryPhaseValuedFieldButResidentBounds) {
  // The parent has one phase, so the child's shift is 1. Tile 1's peak exists on both sides, and
  // tile 2's exists only in the child.
  Schedule parent = schedule_with(4, {compute(0)}, {allocation(1, 0, 1)}, {{0, 100}, {1, 300}});
  parent.layouts.push_back(Layout{TensorId{1}, {0}, Sharding::Replicated, 32});
  Schedule child =
      schedule_with(4, {exchange(), compute(1)},
                    {allocation(2, 0, kLiveForever), allocation(3, 0, 1),
                     allocation(4, 0, 1, AllocationKind::ExchangeStaging{0}), allocation(5, 3, kLiveForever)},
                    {{1, 200}, {2, 50}});
  child.layouts.push_back(Layout{TensorId{9}, {1}, Sharding::Rows, 64});

  ASSERT_TRUE(append_child_schedule(parent, child).has_value());

  // Allocation 2 is resident and unchanged. Allocation 3's [0, 1) becomes [1, 2), staging phase 0
  // becomes 1, and 5's start moves from 3 to 4 while its kLiveForever end stays.
  const std::vector<Allocation> expected = {
      allocation(1, 0, 1),
      allocation(2, 0, kLiveForever),
      allocation(3, 1, 2),
      allocation(4, 1, 2, AllocationKind::ExchangeStaging{1}),
      allocation(5, 4, kLiveForever),
  };
  EXPECT_EQ(parent.allocations, expected);
  ASSERT_EQ(parent.phases.size(), 3u);
  EXPECT_EQ(parent.phases[0], compute(0));
  EXPECT_EQ(parent.phases[1], exchange());
  EXPECT_EQ(parent.phases[2], compute(2));
  // Tile 1 keeps the parent's 300 over the child's 200, and tile 2's 50 is added from the child.
  EXPECT_EQ(parent.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 100}, {1, 300}, {2, 50}}));
  EXPECT_EQ(parent.layouts.size(), 1u);
  EXPECT_EQ(parent.tile_count, 4);
  EXPECT_TRUE(child.phases.empty());
  EXPECT_TRUE(child.allocations.empty());
  EXPECT_EQ(child.layouts.size(), 1u);
  EXPECT_EQ(child.peak_sram.size(), 2u);
}

TEST(AppendChildSchedule, LargerChildPeakWins) {
  Schedule parent = schedule_with(2, {}, {}, {{0, 10}});
  Schedule child = schedule_with(2, {}, {}, {{0, 20}});
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  EXPECT_EQ(parent.peak_sram.at(0), 20u);
}

TEST(AppendChildSchedule, DifferentTileCountsChangeNothing) {
  const Schedule parent_before = schedule_with(64, {compute(0)}, {allocation(1, 0, 1)}, {{0, 1}});
  const Schedule child_before = schedule_with(32, {compute(0)}, {allocation(2, 0, 1)});
  Schedule parent = parent_before;
  Schedule child = child_before;
  auto result = append_child_schedule(parent, child);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("composed schedules have different tile counts"));
  EXPECT_EQ(parent, parent_before);
  EXPECT_EQ(child, child_before);
}

TEST(AppendChildSchedule, OverflowTexts) {
  // With two parent phases, adding 2 to kLiveForever - 1 makes checked_add fail. Each case puts
  // that value in a different field to reach each error text.
  const std::size_t near_end = kLiveForever - 1;
  struct Case {
    const char* what;
    Schedule child;
    const char* text;
  } cases[] = {
      {"live_from", schedule_with(1, {}, {allocation(1, near_end, kLiveForever)}), "allocation phase overflow"},
      {"live_until", schedule_with(1, {}, {allocation(1, 0, near_end)}), "allocation phase overflow"},
      {"staging phase", schedule_with(1, {}, {allocation(1, 0, 1, AllocationKind::ExchangeStaging{near_end})}),
       "staging phase overflow"},
      {"op id", schedule_with(1, {compute(near_end)}, {}), "operation ID overflow"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The parent must compare equal afterward, even though the child may have been partly shifted
    // before the failure.
    Schedule parent = schedule_with(1, {compute(0), compute(1)}, {});
    const Schedule parent_before = parent;
    auto result = append_child_schedule(parent, c.child);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.text));
    EXPECT_EQ(parent, parent_before);
  }
}

}  // namespace
}  // namespace zar
