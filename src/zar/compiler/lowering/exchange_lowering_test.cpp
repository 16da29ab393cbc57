/*
 * Tests of exchange lowering through Schedule::lower_exchanges on the V420 topology. Each test
 * builds a small schedule of allocations and phases, lowers it, and compares the resulting
 * per-tile rows, groups, costs, errors or log events with exact expected values. The expected
 * words are built from the exchange word encoders, so a change in timing or addressing shows up as
 * a mismatch in one particular word. lower_single and lowering_error cover the success and failure
 * paths, and a_and_b builds the two-tile fixture used by the timeline tests.
 */
#include "zar/compiler/lowering/exchange_lowering.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "zar/compiler/lowering/lowering_test_util.hpp"
#include "zar/exchange/topology.hpp"
#include "zar/exchange/words.hpp"
#include "zar/log/capture.hpp"

namespace zar {
namespace {

using exchange::delay;
using exchange::delay_pic;
using exchange::delay_xpic;
using exchange::ENTRY_WORD;
using exchange::RETURN_WORD;
using exchange::Row;
using Words = std::vector<std::uint32_t>;
using lowering_test::expect_rows_consistent;

// A function-local static, so the topology is built once and every test shares the same instance
// by reference.
const exchange::Topology& v420() {
  static const exchange::Topology topology = exchange::Topology::v420();
  return topology;
}

// Dereferences the encoder's result directly, so every expected send word assumes its arguments
// encode.
std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return *exchange::encode_send(count_minus_one, direction, base_word);
}

// The byte address the send word of a sender row reads from.
std::uint32_t sent_from(const Row& row) {
  // The word is recognised by its top five bits, and bits 3..20 are read as a word address and
  // scaled to bytes; a base word of 0x400 reads back as byte address 0x1000.
  for (std::uint32_t word : row) {
    if ((word & 0xF8000000u) == 0x78000000u) return ((word >> 3) & 0x3FFFFu) * 4;
  }
  // Records a non-fatal failure and returns 0, so the caller's comparison also fails instead of
  // the test stopping here.
  ADD_FAILURE() << "row without a send word";
  return 0;
}

// Lowers a schedule whose only exchange phase is phase 0, checking the row invariants.
LoweredExchangePhase lower_single(const Schedule& schedule) {
  auto lowered = schedule.lower_exchanges(v420());
  EXPECT_TRUE(lowered.has_value()) << lowered.error().to_string();
  // EXPECT rather than ASSERT, because the helper returns a value; the early returns hand back an
  // empty phase so that later checks fail without touching the error or an empty vector.
  if (!lowered) return {};
  EXPECT_EQ(lowered->size(), 1u);
  if (lowered->empty()) return {};
  // Checks the row invariants before the phase is moved out of the result.
  expect_rows_consistent(lowered->front());
  return std::move(lowered->front());
}

CompileError lowering_error(const Schedule& schedule) {
  auto lowered = schedule.lower_exchanges(v420());
  EXPECT_FALSE(lowered.has_value());
  // If lowering unexpectedly succeeds, a placeholder error is returned so that the caller's
  // comparison fails with a readable message.
  return lowered ? CompileError::graph("(lowered)") : lowered.error();
}

// A (tensor 0) lives at home on tile 0 at 0x1000 and is staged on tile 1 at 0x50000; B (tensor 1)
// lives on tile 1 at 0x2000 and is staged on tile 0 at 0x50010.
constexpr TensorId A{0};
constexpr TensorId B{1};
Schedule a_and_b(std::vector<Transfer> transfers) {
  Schedule s;
  // Only tiles 0 and 1 appear in the transfers; the topology has more tiles, and row_for covers
  // the rest.
  s.tile_count = 2;
  s.allocations = {
      {A, 0, 0x1000, 16, 0, kLiveForever, AllocationKind::Home{}},
      {A, 1, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}},
      {B, 1, 0x2000, 16, 0, kLiveForever, AllocationKind::Home{}},
      {B, 0, 0x50010, 16, 0, 1, AllocationKind::ExchangeStaging{0}},
  };
  // The only phase is index 0, which is the phase named by both ExchangeStaging{0} entries.
  s.phases.push_back(Phase::Exchange{std::move(transfers)});
  return s;
}

// The receive of 4 words from physical tile `source` at the start of the phase into window word
// `window`, as a point-to-point plan times it.
Words point_receive(std::uint32_t source, std::uint32_t window) {
  // Only the source's physical tile and the window word vary between receivers; the timing words
  // are the fixed ones of a point-to-point receive.
  return {
      ENTRY_WORD, delay_xpic(0x70, 0, source), delay_xpic(3, 0, 0x640), delay_pic(47, 0, window) | 0x14000, delay(8),
      RETURN_WORD};
}

// A single group with one destination in the first slot takes the point-to-point path: one launch,
// a 174-cycle horizon and 16 / 4 = 4 payload words.
TEST(ExchangeTimeline, LoneTransferIsPointToPoint) {
  const LoweredExchangePhase phase = lower_single(a_and_b({{0, 1, A, 16}}));
  EXPECT_EQ(phase.phase, 0u);
  EXPECT_EQ(phase.cost, (ExchangeCost{1, 174, 4}));
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  // The trailing delay(29) pads tile 0 to the common horizon; the group's own sender row at 295
  // has no such padding.
  EXPECT_EQ(epoch.tile_rows.at(0), (Words{ENTRY_WORD, delay(139), send(3, 1, 0x400), delay(29), RETURN_WORD}));
  EXPECT_EQ(epoch.tile_rows.at(1), point_receive(0, 0));
  EXPECT_EQ(epoch.tile_rows.size(), 2u);

  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& group = epoch.groups[0];
  EXPECT_EQ(group.source_tile, 0);
  EXPECT_EQ(group.destination_tiles, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(group.tensor, A);
  EXPECT_EQ(group.bytes, 16u);
  EXPECT_EQ(group.addressing, ExchangeAddressing::Absolute);
  EXPECT_EQ(group.sender, (Row{ENTRY_WORD, delay(139), send(3, 1, 0x400), RETURN_WORD}));
  const Words receive = point_receive(0, 0);
  ASSERT_EQ(group.receivers.size(), 1u);
  // This is a prefix comparison: only the first receive.size() words of the stored receiver row
  // are checked.
  EXPECT_TRUE(std::equal(receive.begin(), receive.end(), group.receivers[0].begin()));
}

// Both groups use tiles 0 and 1, so colouring gives them separate slots. The second slot starts at
// 174 + 1 = 175, and the phase ends at 237 with 4 + 4 = 8 payload words.
TEST(ExchangeTimeline, ConflictingGroupsRunInConsecutiveSlotsOfOneTimeline) {
  const LoweredExchangePhase phase = lower_single(a_and_b({{0, 1, A, 16}, {1, 0, B, 16}}));
  EXPECT_EQ(phase.cost, (ExchangeCost{1, 237, 8}));
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  EXPECT_EQ(epoch.tile_rows.at(0),
            (Words{ENTRY_WORD, delay(139), send(3, 1, 0x400), delay(30), delay_xpic(0, 0, 2), delay_xpic(3, 0, 0x640),
                   delay_pic(47, 0, 4) | 0x14000, delay(8), RETURN_WORD}));
  // Tile 1's second row was planned as delay(174), delay(28) (see 314); its receive had already
  // used 174 cycles, so the first delay is shortened to delay(0).
  EXPECT_EQ(epoch.tile_rows.at(1),
            (Words{ENTRY_WORD, delay_xpic(0x70, 0, 0), delay_xpic(3, 0, 0x640), delay_pic(47, 0, 0) | 0x14000, delay(8),
                   delay(0), delay(28), send(3, 1, 0x800), delay(28), RETURN_WORD}));
  // The second slot starts at 175: its lone receiver gets a multicast plan shifted by 175 cycles.
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[1].sender, (Row{ENTRY_WORD, delay(174), delay(28), send(3, 1, 0x800), RETURN_WORD}));
  EXPECT_EQ(epoch.groups[1].receivers,
            (std::vector<Row>{{ENTRY_WORD, delay(174), delay_xpic(0, 0, 2), delay_xpic(3, 0, 0x640),
                               delay_pic(47, 0, 4) | 0x14000, delay(8), RETURN_WORD}}));
  // For a tile that takes part in the epoch, row_for returns the same row as tile_rows.
  EXPECT_EQ(epoch.row_for(0), epoch.tile_rows.at(0));
}

// Two transfers of one tensor from one source become one group, and its destinations come out as
// {1, 2} even though the transfers name tile 2 first.
TEST(ExchangeTimeline, OneSenderManyReceiversIsOneMulticastGroup) {
  Schedule s = a_and_b({{0, 2, A, 16}, {0, 1, A, 16}});
  s.tile_count = 3;
  // Tile 2 needs its own staging allocation for this phase; without it lowering fails as in the
  // "missing staging" case.
  s.allocations.push_back({A, 2, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}});
  const LoweredExchangePhase phase = lower_single(s);
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  ASSERT_EQ(epoch.groups.size(), 1u);
  EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(epoch.groups[0].addressing, ExchangeAddressing::Absolute);
  EXPECT_EQ(epoch.groups[0].sender, (Row{ENTRY_WORD, delay(30), send(3, 3, 0x400), RETURN_WORD}));
  EXPECT_EQ(epoch.groups[0].receivers, (std::vector<Row>{
                                           {ENTRY_WORD, delay_xpic(3, 0, 0), delay_xpic(3, 0, 0x640),
                                            delay_pic(47, 0, 0) | 0x14000, delay(8), RETURN_WORD},
                                           {ENTRY_WORD, delay_xpic(0, 0, 0), delay_xpic(3, 0, 0x640),
                                            delay_pic(49, 0, 0) | 0x14000, delay(8), RETURN_WORD},
                                       }));
  // Payload is counted once per group, so two destinations still give 4 words.
  EXPECT_EQ(phase.cost.launches, 1u);
  EXPECT_EQ(phase.cost.payload_words, 4u);
}

TEST(ExchangeTimeline, IdleRowForTilesOutsideTheEpoch) {
  const LoweredExchangePhase phase = lower_single(a_and_b({{0, 1, A, 16}}));
  ASSERT_EQ(phase.epochs.size(), 1u);
  // Tile 7 has no transfer in the phase, and row_for still returns a fixed idle row for it.
  EXPECT_EQ(phase.epochs[0].row_for(7), (Words{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
}

// Tile 0 sends T to tile 1, which forwards it to tile 2; tile 1 holds T only in this phase's staging.
TEST(ExchangeLowering, RelayForwardsAfterItsDelivery) {
  const TensorId t{4};
  // The relay transfer is listed first, yet the groups come out with source 0 before source 1, so
  // ordering puts the relay after its delivery.
  Schedule s = lowering_test::exchange_schedule(3, {{1, 2, t, 16}, {0, 1, t, 16}}, {1});
  const LoweredExchangePhase phase = lower_single(s);
  ASSERT_EQ(phase.epochs.size(), 1u);
  const auto& groups = phase.epochs[0].groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].source_tile, 0);
  EXPECT_EQ(groups[1].source_tile, 1);
  // The relay sends from the staging buffer it has just received into.
  EXPECT_EQ(sent_from(groups[1].sender), lowering_test::staging_of(t));

  // Without the 0 -> 1 delivery, tile 1 has neither an earlier copy nor a filler of its staging in
  // this phase, so the dependency check reports it.
  Schedule alone = lowering_test::exchange_schedule(3, {{1, 2, t, 16}}, {1});
  EXPECT_EQ(lowering_error(alone),
            CompileError::graph(
                "exchange phase 0 staging dependencies contain a cycle or missing source: tensor 4 on tile 1"));
}

// Colouring puts 1->2 alone and 0->1 with 2->3; the chain still lowers hop by hop.
TEST(ExchangeLowering, ChainOfRelaysLowersHopByHop) {
  const TensorId t{2};
  // Each hop relays what it received in the same phase, so the groups must come out in hop order
  // even when colouring shares slots between non-adjacent hops.
  Schedule s = lowering_test::exchange_schedule(4, {{0, 1, t, 16}, {1, 2, t, 16}, {2, 3, t, 16}}, {1, 2});
  const LoweredExchangePhase phase = lower_single(s);
  ASSERT_EQ(phase.epochs.size(), 1u);
  std::vector<std::uint16_t> sources;
  for (const LoweredExchangeGroup& g : phase.epochs[0].groups) sources.push_back(g.source_tile);
  EXPECT_EQ(sources, (std::vector<std::uint16_t>{0, 1, 2}));

  // A true cycle has no present source and still fails, naming every blocked group.
  Schedule cycle = lowering_test::exchange_schedule(2, {{0, 1, t, 16}, {1, 0, t, 16}}, {0, 1});
  EXPECT_EQ(lowering_error(cycle),
            CompileError::graph("exchange phase 0 staging dependencies contain a cycle or missing source: "
                                "tensor 2 on tile 0, tensor 2 on tile 1"));
}

// Phases: 0 exchange (tile 0 -> 1), 1 compute, 2 exchange (tile 1 -> 2).
TEST(ExchangeLowering, SourceAddressPrefersDataHeldBeforeThePhase) {
  const TensorId t{3};
  struct Case {
    const char* what;
    // The end value 3 keeps phase 0's staging on tile 1 live into phase 2; the end value 1 does
    // not.
    bool earlier_staging;  // tile 1's staging of phase 0 stays live through phase 2
    bool home;             // tile 1 has a home of t
    std::uint32_t expected;
  } cases[] = {
      {"earlier staging beats home", true, true, 0x50100},
      {"home without live staging", false, true, 0x7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s;
    s.tile_count = 3;
    s.phases.push_back(Phase::Exchange{{{0, 1, t, 16}}});
    s.phases.push_back(Phase::Compute{OpId{1}, {}});
    s.phases.push_back(Phase::Exchange{{{1, 2, t, 16}}});
    // Tile 1 receives t in phase 0 and sends it on in phase 2. With the earlier staging live it
    // sends from 0x50100; otherwise it falls back to its home at 0x7000.
    s.allocations = {
        {t, 0, 0x6000, 16, 0, kLiveForever, AllocationKind::Home{}},
        {t, 1, 0x50100, 16, 0, c.earlier_staging ? std::size_t{3} : std::size_t{1}, AllocationKind::ExchangeStaging{0}},
        {t, 2, 0x50200, 16, 2, 3, AllocationKind::ExchangeStaging{2}},
    };
    if (c.home) s.allocations.push_back({t, 1, 0x7000, 16, 0, kLiveForever, AllocationKind::Home{}});
    auto lowered = s.lower_exchanges(v420());
    ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
    ASSERT_EQ(lowered->size(), 2u);
    for (const LoweredExchangePhase& phase : *lowered) expect_rows_consistent(phase);
    // The compute phase produces no entry, so index 1 holds phase 2.
    EXPECT_EQ((*lowered)[1].phase, 2u);
    ASSERT_EQ((*lowered)[1].epochs.size(), 1u);
    EXPECT_EQ(sent_from((*lowered)[1].epochs[0].groups[0].sender), c.expected);
  }
}

TEST(ExchangeLowering, ReportsErrors) {
  const TensorId t{6};
  struct Case {
    const char* what;
    Schedule schedule;
    CompileError expected;
  } cases[] = {
      {"size not whole words", lowering_test::exchange_schedule(2, {{0, 1, t, 6}}),
       CompileError::graph("tensor 6 exchange size is not whole words")},
      {"missing staging",
       [&] {
         Schedule s = lowering_test::exchange_schedule(3, {{0, 1, t, 16}});
         s.phases[0].exchange()->transfers.push_back({0, 2, t, 16});
         return s;
       }(),
       CompileError::memory("missing staging allocation for tensor 6 on tile 2")},
      {"topology too small", lowering_test::exchange_schedule(1473, {{0, 1, t, 16}}),
       CompileError::graph("exchange topology has too few tiles")},
      {"transfer beyond the topology", lowering_test::exchange_schedule(2, {{0, 1, t, 16}, {0, 1500, TensorId{7}, 16}}),
       CompileError::graph("exchange phase 0 transfer of tensor 7 from tile 0 to tile 1500 is outside the "
                           "schedule's 2 tiles")},
      // No program would run tile 5's rows: they would be dropped.
      {"transfer beyond the tile count", lowering_test::exchange_schedule(2, {{0, 1, t, 16}, {0, 5, TensorId{7}, 16}}),
       CompileError::graph("exchange phase 0 transfer of tensor 7 from tile 0 to tile 5 is outside the "
                           "schedule's 2 tiles")},
      {"larger than its staging",
       [&] {
         Schedule s = lowering_test::exchange_schedule(2, {{0, 1, t, 16}});
         s.allocations[1].size = 8;
         return s;
       }(),
       CompileError::memory("tensor 6 exchange of 16 bytes overruns its 8-byte staging allocation on tile 1")},
      {"larger than its source",
       [&] {
         Schedule s = lowering_test::exchange_schedule(2, {{0, 1, t, 16}});
         s.allocations[0].size = 12;
         return s;
       }(),
       CompileError::memory("tensor 6 exchange of 16 bytes overruns its 12-byte source allocation on tile 0")},
      {"invalid transfer", lowering_test::exchange_schedule(2, {{1, 1, t, 16}}),
       CompileError::graph("invalid exchange transfer")},
      {"too large", lowering_test::exchange_schedule(2, {{0, 1, t, 4149 * 4}}),
       CompileError(exchange::ExchangeError::count(4149))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lowering_error(c.schedule), c.expected);
  }
}

TEST(ExchangeLowering, EmptyPhaseHasNoEpochAndComputePhasesNothing) {
  Schedule s;
  s.tile_count = 4;
  s.phases.push_back(Phase::Compute{OpId{0}, {}});
  s.phases.push_back(Phase::Exchange{{}});
  auto lowered = s.lower_exchanges(v420());
  ASSERT_TRUE(lowered.has_value());
  // The compute phase is skipped. The empty exchange phase still yields an entry, with no epoch
  // (no groups were encoded) and zero cost (no slots, so no launch).
  EXPECT_EQ(*lowered, (std::vector<LoweredExchangePhase>{{1, {}, ExchangeCost{}}}));
}

// With 1472 tiles, "pairs" forms 1472 / 2 = 736 groups. The destination count equals the transfer
// count, so no transfer is lost or duplicated by grouping.
TEST(ExchangeLowering, WholeChipPatternsGiveOneEpoch) {
  const std::uint16_t n = exchange::V420_TILE_COUNT;
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    std::size_t groups;
  } cases[] = {
      {"pairs", lowering_test::pairs_pattern(n), 736},
      {"ring", lowering_test::ring_pattern(n), 1472},
      {"fan-out", lowering_test::fan_out_pattern(n), 1472},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Schedule s = lowering_test::exchange_schedule(n, c.transfers);
    const LoweredExchangePhase phase = lower_single(s);
    ASSERT_EQ(phase.epochs.size(), 1u);
    EXPECT_EQ(phase.epochs[0].groups.size(), c.groups);
    std::size_t destinations = 0;
    for (const LoweredExchangeGroup& g : phase.epochs[0].groups) destinations += g.destination_tiles.size();
    EXPECT_EQ(destinations, c.transfers.size());
    // 4 words per group means each pattern moves 16 bytes per group.
    EXPECT_EQ(phase.cost.payload_words, 4 * c.groups);  // per group, not per receiver
    EXPECT_EQ(phase.cost.launches, 1u);
    EXPECT_EQ(phase.epochs[0].tile_rows.size(), n);
    // Lowering is deterministic.
    EXPECT_EQ(s.lower_exchanges(v420()), s.lower_exchanges(v420()));
  }
}

TEST(ExchangeLowering, EmitsEvents) {
  auto capture = std::make_shared<log::CapturingSubscriber>();
  log::ScopedSubscriber guard(capture);
  // The same two-slot schedule as the conflicting-groups test, so the composed horizon below is
  // 237.
  ASSERT_TRUE(a_and_b({{0, 1, A, 16}, {1, 0, B, 16}}).lower_exchanges(v420()).has_value());

  const auto summary = capture->with_message("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].level, log::Level::Info);
  EXPECT_EQ(summary[0].target, "zar_compiler");
  EXPECT_EQ(summary[0].field("phases"), "1");
  EXPECT_EQ(summary[0].field("launches"), "1");

  const auto rows = capture->with_message("lowered multicast rows");
  // One "lowered multicast rows" event is emitted per group, including the point-to-point one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].level, log::Level::Debug);
  EXPECT_EQ(rows[1].field("source"), "1");
  EXPECT_EQ(rows[1].field("destinations"), "[0]");
  // 327696 is 0x50010, B's staging address on tile 0.
  EXPECT_EQ(rows[1].field("destination_addresses"), "[327696]");

  const auto composed = capture->with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0].field("horizon"), "237");
  // Only checks that the debug text of the rows starts with tile 0's entry.
  EXPECT_EQ(composed[0].field("tile_rows").rfind("{0: [", 0), 0u);
}

}  // namespace
}  // namespace zar
