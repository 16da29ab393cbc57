/*
 * Checks the grouping and colouring of exchange phases in three ways: against hand-written
 * expectations, against plain reference versions on random phases, and across a reused workspace.
 * reference_grouping and reference_coloring restate the rules with linear scans and sets, so that
 * any speed-up in the real code must give the same output. expect_valid_slots checks the
 * colouring's invariants on its own, apart from the exact slot layout. Random tests use fixed
 * seeds, so a failing round can be replayed from its traced number.
 */
#include "zar/compiler/lowering/exchange_grouping.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "zar/compiler/lowering/lowering_test_util.hpp"
#include "zar/exchange/topology.hpp"

namespace zar {
namespace {

TEST(GroupTransfers, MergesBySourceTensorAndSizeInFirstTransferOrder) {
  const TensorId t{1};
  const std::vector<Transfer> transfers = {
      {0, 3, t, 16}, {2, 1, t, 16}, {0, 1, t, 16}, {0, 2, t, 8}, {0, 3, t, 16}, {0, 4, TensorId{2}, 16},
  };
  // Traced: source 0, tensor t, 16 bytes gets destinations 3, 1 and 3, which become {1, 3}. Source
  // 2 with t and 16 bytes comes next, then 0 with t and 8 bytes, then tensor 2. So groups follow
  // each key's first transfer, not the source tile.
  EXPECT_EQ(group_transfers(transfers), (std::vector<PendingGroup>{
                                            {0, t, 16, {1, 3}},
                                            {2, t, 16, {1}},
                                            {0, t, 8, {2}},
                                            {0, TensorId{2}, 16, {4}},
                                        }));
  // An empty span takes the early return before any workspace buffer is touched.
  EXPECT_TRUE(group_transfers({}).empty());
}

// Every group sits in exactly one slot, and no tile takes part in two groups of one slot.
void expect_valid_slots(std::span<const PendingGroup> groups, const ExchangeSlots& slots) {
  std::vector<int> seen(groups.size(), 0);
  for (const auto& slot : slots) {
    EXPECT_FALSE(slot.empty());
    // Slots hold group positions in ascending order, as ExchangeSlots requires.
    EXPECT_TRUE(std::is_sorted(slot.begin(), slot.end()));
    std::set<std::uint16_t> tiles;
    for (std::uint32_t g : slot) {
      ++seen[g];
      // The source goes into the same set as the destinations, so a tile used twice fails here, in
      // any role.
      EXPECT_TRUE(tiles.insert(groups[g].source).second) << "tile " << groups[g].source;
      for (std::uint16_t d : groups[g].destinations) EXPECT_TRUE(tiles.insert(d).second) << "tile " << d;
    }
  }
  // The count of ones can only equal the group total when every entry is exactly 1, so no group is
  // missing or repeated.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(groups.size()));
}

TEST(ColorExchangeGroups, TieBreaksDecideTheSlots) {
  const TensorId t{3};
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    ExchangeSlots expected;
  } cases[] = {
      {"no groups", {}, {}},
      // Equal keys: the later group is coloured first.
      {"later group on full tie", {{0, 1, t, 4}, {0, 2, t, 8}}, {{1}, {0}}},
      {"smaller tensor first", {{0, 1, t, 4}, {0, 2, TensorId{9}, 4}}, {{0}, {1}}},
      // A path g0 - g1 - g2 - g3: of the two groups with two neighbours, g2 has the smaller source.
      {"smaller source first",
       {{7, 8, TensorId{0}, 4}, {8, 9, TensorId{1}, 4}, {1, 9, TensorId{2}, 4}, {2, 1, TensorId{3}, 4}},
       {{0, 2}, {1, 3}}},
      // The middle hop of a chain has two neighbours and is coloured first.
      {"chain", {{0, 1, t, 16}, {1, 2, t, 16}, {2, 3, t, 16}}, {{1}, {0, 2}}},
      {"disjoint pairs", lowering_test::pairs_pattern(exchange::V420_TILE_COUNT), {[] {
         // The expected single slot lists positions 0 to 735, so every group of this pattern must
         // fit one colour.
         std::vector<std::uint32_t> all(736);
         std::iota(all.begin(), all.end(), 0u);
         return all;
       }()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PendingGroup> groups = group_transfers(c.transfers);
    // The whole-chip tile count keeps every tile of these small cases below tile_count, as
    // colouring requires.
    auto slots = color_exchange_groups(groups, exchange::V420_TILE_COUNT);
    ASSERT_TRUE(slots.has_value());
    EXPECT_EQ(*slots, c.expected);
  }
}

TEST(ColorExchangeGroups, WholeChipRingNeedsTwoSlots) {
  for (auto pattern : {lowering_test::ring_pattern, lowering_test::fan_out_pattern}) {
    const std::vector<PendingGroup> groups = group_transfers(pattern(exchange::V420_TILE_COUNT));
    auto slots = color_exchange_groups(groups, exchange::V420_TILE_COUNT);
    ASSERT_TRUE(slots.has_value());
    expect_valid_slots(groups, *slots);
    // Both patterns must give valid slots, but only the ring's slot count is pinned.
    if (pattern == lowering_test::ring_pattern) {
      EXPECT_EQ(slots->size(), 2u);
    }
  }
}

// The colouring rule written as plainly as possible: scan every uncoloured group for the largest
// (saturation, neighbours, smaller source, smaller tensor) key, the later group winning ties.
ExchangeSlots reference_coloring(std::span<const PendingGroup> groups) {
  const std::size_t n = groups.size();
  auto tiles_of = [&](std::size_t g) {
    std::set<std::uint16_t> tiles(groups[g].destinations.begin(), groups[g].destinations.end());
    tiles.insert(groups[g].source);
    return tiles;
  };
  std::vector<std::set<std::uint16_t>> tiles(n);
  for (std::size_t g = 0; g < n; ++g) tiles[g] = tiles_of(g);
  std::vector<std::set<std::size_t>> neighbours(n);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      const auto& ta = tiles[a];
      const auto& tb = tiles[b];
      // Two groups conflict when their tile sets share any tile; the source counts as a tile like
      // any destination.
      if (std::any_of(ta.begin(), ta.end(), [&](std::uint16_t t) { return tb.contains(t); })) {
        neighbours[a].insert(b);
        neighbours[b].insert(a);
      }
    }
  }
  std::vector<std::set<std::size_t>> saturation(n);
  std::vector<long> color(n, -1);
  for (std::size_t step = 0; step < n; ++step) {
    std::size_t best = n;
    // Sources and tensors are negated so that the smaller one ranks higher; saturation and
    // neighbour count decide first.
    auto key = [&](std::size_t g) {
      return std::tuple(saturation[g].size(), neighbours[g].size(), -static_cast<long>(groups[g].source),
                        -static_cast<long>(groups[g].tensor.value));
    };
    for (std::size_t g = 0; g < n; ++g) {
      // With >= a later group takes over an equal key, so the last of the tied groups wins.
      if (color[g] < 0 && (best == n || key(g) >= key(best))) best = g;
    }
    std::size_t c = 0;
    while (saturation[best].contains(c)) ++c;
    color[best] = static_cast<long>(c);
    // Only uncoloured neighbours gain saturation, because coloured groups are never chosen again.
    for (std::size_t h : neighbours[best]) {
      if (color[h] < 0) saturation[h].insert(c);
    }
  }
  ExchangeSlots slots;
  for (std::size_t g = 0; g < n; ++g) {
    const auto slot = static_cast<std::size_t>(color[g]);  // every group is coloured by now
    // A colour c is chosen only when 0 to c-1 are all in the group's saturation, so the colours
    // used stay contiguous and resize leaves no empty slot.
    if (slot >= slots.size()) slots.resize(slot + 1);
    slots[slot].push_back(static_cast<std::uint32_t>(g));
  }
  return slots;
}

TEST(ColorExchangeGroups, MatchesThePlainRuleOnRandomPhases) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    const std::uint16_t tiles = std::uniform_int_distribution<std::uint16_t>(3, 40)(random);
    const int transfer_count = std::uniform_int_distribution<int>(1, 60)(random);
    std::vector<Transfer> transfers;
    for (int i = 0; i < transfer_count; ++i) {
      const auto source = std::uniform_int_distribution<std::uint16_t>(0, tiles - 1)(random);
      // The draw covers one tile fewer and steps past the source, so a transfer never sends to its
      // own tile.
      auto destination = std::uniform_int_distribution<std::uint16_t>(0, tiles - 2)(random);
      if (destination >= source) ++destination;
      // Five tensors and two sizes keep keys few enough that many transfers merge into one group.
      transfers.push_back({source, destination, TensorId{std::uniform_int_distribution<std::size_t>(0, 4)(random)},
                           std::uniform_int_distribution<std::uint32_t>(1, 2)(random) * 4});
    }
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const std::vector<PendingGroup> groups = group_transfers(transfers);
    auto slots = color_exchange_groups(groups, tiles);
    ASSERT_TRUE(slots.has_value());
    expect_valid_slots(groups, *slots);
    ASSERT_EQ(*slots, reference_coloring(groups));
  }
}

// Phases of more than 256 groups keep their conflict graph as neighbour lists instead of bitsets;
// both must follow the same rule, on sparse phases and on phases where groups share many tiles.
TEST(ColorExchangeGroups, LargePhasesMatchThePlainRule) {
  std::mt19937 random(7);
  for (int round = 0; round < 4; ++round) {
    // Even rounds spread groups over 600 tiles, so conflicts are sparse; odd rounds squeeze them
    // into 12 tiles, so they are dense.
    const std::uint16_t tiles = round % 2 == 0 ? 600 : 12;
    // 250 to 300 groups lie on both sides of the 256-group boundary named above.
    const int group_count = std::uniform_int_distribution<int>(250, 300)(random);
    std::vector<Transfer> transfers;
    for (int g = 0; g < group_count; ++g) {
      const auto source = std::uniform_int_distribution<std::uint16_t>(0, tiles - 1)(random);
      const int fan_out = std::uniform_int_distribution<int>(1, round % 2 == 0 ? 3 : 8)(random);
      for (int i = 0; i < fan_out; ++i) {
        auto destination = std::uniform_int_distribution<std::uint16_t>(0, tiles - 2)(random);
        if (destination >= source) ++destination;
        // The tensor id is unique to g, so each g gives exactly one group even when its
        // destinations repeat.
        transfers.push_back({source, destination, TensorId{static_cast<std::size_t>(g)}, 16});
      }
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << group_count << " groups");
    const std::vector<PendingGroup> groups = group_transfers(transfers);
    auto slots = color_exchange_groups(groups, tiles);
    ASSERT_TRUE(slots.has_value());
    expect_valid_slots(groups, *slots);
    ASSERT_EQ(*slots, reference_coloring(groups));
  }
}

// Grouping written plainly: a linear search for each transfer's key, then sorted destinations.
std::vector<PendingGroup> reference_grouping(std::span<const Transfer> transfers) {
  std::vector<PendingGroup> groups;
  for (const Transfer& t : transfers) {
    // New keys go at the end of the list, which keeps groups in the order of each key's first
    // transfer.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const PendingGroup& g) {
      return g.source == t.source_tile && g.tensor == t.tensor && g.bytes == t.bytes;
    });
    if (it == groups.end()) it = groups.insert(groups.end(), PendingGroup{t.source_tile, t.tensor, t.bytes, {}});
    it->destinations.push_back(t.destination_tile);
  }
  for (PendingGroup& g : groups) {
    std::sort(g.destinations.begin(), g.destinations.end());
    g.destinations.erase(std::unique(g.destinations.begin(), g.destinations.end()), g.destinations.end());
  }
  return groups;
}

// Interleaved sources, repeated and unordered destinations, and sources with more tensors than a
// chain walk takes before the grouping switches to a table.
TEST(GroupTransfers, MatchesThePlainRuleOnRandomPhases) {
  std::mt19937 random(99);
  for (int round = 0; round < 200; ++round) {
    // Tile counts go up to 1472.
    const std::uint16_t tiles = std::uniform_int_distribution<std::uint16_t>(2, 1472)(random);
    const std::uint16_t sources = std::uniform_int_distribution<std::uint16_t>(1, 4)(random);
    // In every fourth round a source can hold up to 80 keys (40 tensors times 2 sizes), enough to
    // make a source's chain too long to walk.
    const std::size_t tensors = round % 4 == 0 ? 40 : 3;
    // The size can be zero, so empty phases are tested too.
    std::vector<Transfer> transfers(std::uniform_int_distribution<std::size_t>(0, 300)(random));
    for (Transfer& t : transfers) {
      // Sources are multiples of tiles / sources; with 2 tiles and 3 sources the step is 0, so
      // every source is tile 0.
      t.source_tile =
          static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, sources - 1)(random) * (tiles / sources));
      t.destination_tile = std::uniform_int_distribution<std::uint16_t>(0, tiles - 1)(random);
      t.tensor = TensorId{std::uniform_int_distribution<std::size_t>(0, tensors - 1)(random)};
      t.bytes = std::uniform_int_distribution<std::uint32_t>(1, 2)(random) * 16;
    }
    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_EQ(group_transfers(transfers), reference_grouping(transfers));
  }
}

// A workspace carried from phase to phase, through phases of every size, gives what fresh calls
// give.
TEST(ExchangeGroupingWorkspace, ReuseAcrossPhasesChangesNothing) {
  ExchangeGroupingWorkspace workspace;
  // The empty phase and the small phases come after whole-chip ones, so buffers left over from a
  // larger phase would change the result if the code relied on them.
  const std::vector<std::vector<Transfer>> phases = {
      lowering_test::fan_out_pattern(exchange::V420_TILE_COUNT),
      {{0, 3, TensorId{1}, 16}, {2, 1, TensorId{1}, 16}},
      lowering_test::pairs_pattern(exchange::V420_TILE_COUNT),
      {},
      lowering_test::ring_pattern(exchange::V420_TILE_COUNT),
      {{5, 6, TensorId{2}, 8}, {5, 7, TensorId{2}, 8}, {6, 7, TensorId{3}, 8}},
  };
  for (std::size_t p = 0; p < phases.size(); ++p) {
    SCOPED_TRACE(p);
    // Each phase also gets a fresh workspace, which serves as the baseline that the reused one
    // must match.
    ExchangeGroupingWorkspace fresh;
    const std::vector<PendingGroup> groups = group_transfers(phases[p], workspace);
    EXPECT_EQ(groups, group_transfers(phases[p], fresh));
    const auto slots = color_exchange_groups(groups, exchange::V420_TILE_COUNT, workspace);
    const auto fresh_slots = color_exchange_groups(groups, exchange::V420_TILE_COUNT, fresh);
    ASSERT_TRUE(slots.has_value());
    ASSERT_TRUE(fresh_slots.has_value());
    EXPECT_EQ(*slots, *fresh_slots);
  }
}

}  // namespace
}  // namespace zar
