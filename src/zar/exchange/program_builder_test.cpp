#include "zar/exchange/program_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <vector>

#include "zar/exchange/plans.hpp"
#include "zar/exchange/topology.hpp"

namespace zar::exchange {
namespace {

using Words = std::vector<std::uint32_t>;
constexpr std::uint32_t ENTRY = ENTRY_WORD;
constexpr std::uint32_t RETURN = RETURN_WORD;
std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return *encode_send(count_minus_one, direction, base_word);
}
const Row SENDER_ROW = {ENTRY, delay(139), send(3, 1, 0), RETURN};

TEST(PlanProgramBuilder, NewBuilderFinishes) {
  EXPECT_EQ(PlanProgramBuilder().words(), (Words{ENTRY}));
  EXPECT_EQ(PlanProgramBuilder().event_cycles(), 0u);
  EXPECT_EQ(PlanProgramBuilder().finish(0), (Words{0x41800003, 0x43A00000}));
  EXPECT_EQ(PlanProgramBuilder().finish(1), (Words{0x41800003, 0x40A00000, 0x43A00000}));
}

TEST(PlanProgramBuilder, AppendsAndPadsToTheHorizon) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(SENDER_ROW).has_value());
  EXPECT_EQ(builder.words(), (Words{ENTRY, delay(139), send(3, 1, 0)}));
  EXPECT_EQ(builder.event_cycles(), 144u);

  EXPECT_EQ(PlanProgramBuilder(builder).finish(200), (Words{ENTRY, delay(139), send(3, 1, 0), delay(55), RETURN}));
  EXPECT_EQ(PlanProgramBuilder(builder).finish(144), (Words{ENTRY, delay(139), send(3, 1, 0), RETURN}));
  const Result<Words> early = PlanProgramBuilder(builder).finish(143);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), ExchangeError::schedule("plan horizon precedes tile events"));

  // A second role keeps its planned cycles: its first delay absorbs the 144 cycles already used.
  ASSERT_TRUE(builder.append_scheduled_row({ENTRY, delay(199), send(3, 1, 0), RETURN}).has_value());
  EXPECT_EQ(builder.words(), (Words{ENTRY, delay(139), send(3, 1, 0), delay(55), send(3, 1, 0)}));
  EXPECT_EQ(builder.event_cycles(), 204u);
}

TEST(PlanProgramBuilder, AppendRewritesTheFirstTimedWordOfAnyDelayKind) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(SENDER_ROW).has_value());
  // Untimed words before the first timed one are kept as they are.
  const Row receiver = {
      ENTRY, 0, delay_xpic(300, 0, 2), delay_xpic(3, 0, 0x640), delay_pic(47, 0, 0x14004), delay(8), RETURN, delay(99)};
  ASSERT_TRUE(builder.append_scheduled_row(receiver).has_value());
  EXPECT_EQ(builder.words(), (Words{ENTRY, delay(139), send(3, 1, 0), 0, delay_xpic(156, 0, 2), delay_xpic(3, 0, 0x640),
                                    delay_pic(47, 0, 0x14004), delay(8)}));
  EXPECT_EQ(builder.event_cycles(), 301u + 4 + 48 + 9);
}

// Given the row's own cycle count, appending gives the same program, the same errors and the same
// unchanged builder on rejection as summing the row.
TEST(PlanProgramBuilder, AppendWithKnownCyclesMatchesSumming) {
  const Row rows[] = {
      SENDER_ROW,
      {ENTRY, delay(199), send(3, 1, 0), RETURN},
      {ENTRY, 0, delay_xpic(300, 0, 2), delay_xpic(3, 0, 0x640), delay_pic(47, 0, 0x14004), delay(8), RETURN},
      {ENTRY, delay(100), send(3, 1, 0), RETURN},  // overlaps the roles before it
      {ENTRY, 0, 0, RETURN},                       // no timed event
      {0, delay(9), RETURN},                       // no entry word
      {ENTRY, delay(9), delay(9), delay(9), delay(9), delay(9), delay(9), delay(9), delay(9)},  // no return word
      {ENTRY, delay(999), RETURN},
  };
  PlanProgramBuilder summing;
  PlanProgramBuilder counted;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "row starting " << row[1]);
    const Result<void> by_sum = summing.append_scheduled_row(row);
    const Result<void> by_count = counted.append_scheduled_row(row, *plan_event_cycles(row));
    ASSERT_EQ(by_count.has_value(), by_sum.has_value());
    if (!by_sum) {
      EXPECT_EQ(by_count.error(), by_sum.error());
    }
    EXPECT_EQ(counted, summing);
  }
  EXPECT_EQ(summing.event_cycles(), 1000u);
}

TEST(PlanProgramBuilder, RejectedRowsLeaveTheBuilderUnchanged) {
  PlanProgramBuilder with_events;
  ASSERT_TRUE(with_events.append_scheduled_row(SENDER_ROW).has_value());
  struct Case {
    const char* name;
    Row row;
    const char* message;
  } cases[] = {
      {"no entry word", {0, delay(199), send(3, 1, 0), RETURN}, "exchange row entry"},
      {"no return word", {ENTRY, delay(199), send(3, 1, 0)}, "exchange row return"},
      {"nothing timed", {ENTRY, 0, ENTRY, RETURN, delay(500)}, "exchange row has no timed event"},
      {"same row again", SENDER_ROW, "overlapping tile exchange roles"},
      {"first event ends with the tile's last",
       {ENTRY, delay(143), send(3, 1, 0), RETURN},
       "overlapping tile exchange roles"},
      {"send word that cannot wait", {ENTRY, send(63, 1, 0), RETURN}, "overlapping tile exchange roles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanProgramBuilder builder = with_events;
    const Result<void> appended = builder.append_scheduled_row(c.row);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), ExchangeError::schedule(c.message));
    EXPECT_EQ(builder, with_events);
  }

  // A send word is not a delay and cannot be shortened. A fresh builder takes it as it is.
  PlanProgramBuilder early;
  ASSERT_TRUE(early.append_scheduled_row({ENTRY, delay(0), RETURN}).has_value());
  const Result<void> send_first = early.append_scheduled_row({ENTRY, send(3, 1, 0), RETURN});
  ASSERT_FALSE(send_first.has_value());
  EXPECT_EQ(send_first.error(), ExchangeError::schedule("first scheduled event is not a delay"));
  EXPECT_EQ(early.words(), (Words{ENTRY, delay(0)}));
  PlanProgramBuilder fresh;
  ASSERT_TRUE(fresh.append_scheduled_row({ENTRY, send(3, 1, 0), RETURN}).has_value());
  EXPECT_EQ(fresh.event_cycles(), 4u);
}

TEST(PlanProgramBuilder, PaddingBeyondOneDelayWord) {
  struct Case {
    std::uint32_t padding;
    Words tail;  // padding words before the return word
  } cases[] = {
      {524'288, {delay(0x7FFFF)}},
      {524'289, {delay(0x7FFFF), delay(0)}},
      {2 * 524'288 + 5, {delay(0x7FFFF), delay(0x7FFFF), delay(4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding);
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(SENDER_ROW).has_value());
    const Result<Words> program = std::move(builder).finish(144 + c.padding);
    ASSERT_TRUE(program.has_value());
    Words expected = {ENTRY, delay(139), send(3, 1, 0)};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.push_back(RETURN);
    EXPECT_EQ(*program, expected);
    EXPECT_EQ(plan_event_cycles(*program), 144 + c.padding);
  }

  // The largest horizon: 8,191 full delays and a remainder of 524,287 cycles.
  const Result<Words> longest = PlanProgramBuilder().finish(0xFFFFFFFF);
  ASSERT_TRUE(longest.has_value());
  ASSERT_EQ(longest->size(), 1u + 8'191u + 1u + 1u);
  EXPECT_EQ(std::count(longest->begin(), longest->end(), delay(0x7FFFF)), 8'191);
  EXPECT_EQ((*longest)[8'192], delay(524'286));
  EXPECT_EQ(longest->back(), RETURN);
  EXPECT_EQ(plan_event_cycles(*longest), 0xFFFFFFFFu);
}

// One tile sending tensor after tensor in a single epoch pushes the horizon past what one delay
// covers, while a tile that only took part at the start must wait out the rest. The slots are laid
// out as the exchange lowering does: each starts one cycle after the previous one has finished,
// with a multicast plan shifted by offset_plan.
TEST(PlanProgramBuilder, LongEpochPadsAnEarlyTileExactly) {
  const Topology v420 = Topology::v420();
  PlanProgramBuilder sender;
  PlanProgramBuilder early_receiver;
  PlanProgramBuilder busy_receiver;

  const Plan first = *v420.point_to_point(0, 1, 4);
  ASSERT_TRUE(sender.append_scheduled_row(first.sender).has_value());
  ASSERT_TRUE(early_receiver.append_scheduled_row(*finalize_point_receiver(first.receiver, 0)).has_value());
  std::uint32_t horizon = std::max(*plan_event_cycles(first.sender), early_receiver.event_cycles());

  const std::uint16_t to_busy[] = {2};
  int slots = 1;
  while (horizon + 1 <= 0x80000) {  // the largest shift offset_plan accepts
    const std::uint32_t offset = horizon + 1;
    MulticastPlan plan = *v420.multicast(0, to_busy, MAX_TRANSFER_WORDS, 0);
    ASSERT_TRUE(offset_plan(plan.sender, offset).has_value());
    ASSERT_TRUE(offset_plan(plan.receivers[0], offset).has_value());
    ASSERT_TRUE(sender.append_scheduled_row(plan.sender).has_value());
    ASSERT_TRUE(busy_receiver.append_scheduled_row(plan.receivers[0]).has_value());
    horizon = std::max({horizon, *plan_event_cycles(plan.sender), *plan_event_cycles(plan.receivers[0])});
    ++slots;
  }
  EXPECT_EQ(slots, 126);
  ASSERT_GT(horizon - early_receiver.event_cycles(), 524'288u);

  for (PlanProgramBuilder* builder : {&sender, &early_receiver, &busy_receiver}) {
    const Result<Words> program = std::move(*builder).finish(horizon);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(plan_event_cycles(*program), horizon);
    EXPECT_EQ(std::count(program->begin(), program->end(), RETURN), 1);
  }
}

TEST(PlanEventCycles, SumsAdvances) {
  EXPECT_EQ(plan_event_cycles({}), 0u);
  EXPECT_EQ(plan_event_cycles(SENDER_ROW), 144u);

  Words delays(8'191, delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(delays), 8'191u * 524'288u);
  delays.push_back(delay(0));
  EXPECT_EQ(plan_event_cycles(delays), 8'191u * 524'288u + 1u);
  delays.back() = delay(0x7FFFF);
  const Result<std::uint32_t> overflow = plan_event_cycles(delays);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), ExchangeError::schedule("plan event horizon overflow"));
}

}  // namespace
}  // namespace zar::exchange

namespace zar::exchange {
namespace {

// The assembler builds what one builder per tile would, word for word and error for error: rows
// (good ones and each kind of bad one) appended to random tiles in random order, epoch after epoch
// on one assembler, finished at a horizon that is sometimes too short.
TEST(EpochProgramAssembler, MatchesOneBuilderPerTile) {
  const Row bad_rows[] = {
      {0, delay(199), send(3, 1, 0), RETURN},          // no entry word
      {ENTRY, delay(199), send(3, 1, 0)},              // no return word
      {ENTRY, 0, ENTRY, RETURN, delay(500)},           // nothing timed
      {ENTRY, send(3, 1, 0), RETURN},                  // a send first, which cannot wait
      {ENTRY, delay(0x7FFFF), delay(0x7FFFF), RETURN}  // long rows
  };
  constexpr std::uint16_t kTiles = 12;
  std::mt19937 random(7);
  EpochProgramAssembler assembler(kTiles);
  for (int epoch = 0; epoch < 400; ++epoch) {
    std::vector<PlanProgramBuilder> builders(kTiles);
    std::vector<bool> used(kTiles, false);
    std::uint32_t cycle = 0;
    const int rows = static_cast<int>(random() % 10);
    for (int r = 0; r < rows; ++r) {
      const auto tile = static_cast<std::uint16_t>(random() % kTiles);
      // A sender row starting some cycles after `cycle`, or now and then a bad row.
      Row row;
      if (random() % 8 == 0) {
        row = bad_rows[random() % std::size(bad_rows)];
      } else {
        cycle += static_cast<std::uint32_t>(random() % 300);
        const std::uint32_t count = 1 + static_cast<std::uint32_t>(random() % 4);
        row = {ENTRY, delay(cycle), send(count - 1, 1, 0), delay(2), RETURN};
      }
      const bool with_cycles = random() % 2 == 0;
      const Result<std::uint32_t> cycles = plan_event_cycles(std::span(row).subspan(1));
      Result<void> expected = with_cycles && cycles ? builders[tile].append_scheduled_row(row, *cycles)
                                                    : builders[tile].append_scheduled_row(row);
      // Rows with known cycles go in one by one or as a batch of one, a well-formed one sometimes
      // with the position of its return word.
      const auto end = static_cast<std::size_t>(std::find(row.begin() + 1, row.end(), RETURN) - row.begin());
      const bool well_formed = row[0] == ENTRY && end < ROW_WORDS;
      const auto batch = random() % 3;
      Result<void> got =
          !(with_cycles && cycles) ? assembler.append_scheduled_row(tile, row)
          : batch == 0             ? assembler.append_scheduled_row(tile, row, *cycles)
          : batch == 1 || !well_formed
              ? assembler.append_scheduled_rows(std::span(&tile, 1), std::span(&row, 1), std::span(&*cycles, 1))
              : assembler.append_scheduled_rows(std::span(&tile, 1), std::span(&row, 1), std::span(&*cycles, 1), end);
      ASSERT_EQ(got, expected) << "epoch " << epoch << " row " << r;
      if (expected) used[tile] = true;
      EXPECT_EQ(assembler.event_cycles(tile), builders[tile].event_cycles());
    }
    std::uint32_t horizon = cycle + static_cast<std::uint32_t>(random() % 20);
    if (random() % 10 == 0) horizon = 0x7FFFF * 3;

    std::vector<std::uint16_t> tiles;
    std::vector<std::size_t> ends;
    ProgramWords words;
    const Result<void> finished = assembler.finish(horizon, tiles, ends, words);
    std::vector<std::uint16_t> expected_tiles;
    std::vector<std::size_t> expected_ends;
    Words expected_words;
    Result<void> expected_finish;
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      if (!used[t]) continue;
      const Result<Words> program = PlanProgramBuilder(builders[t]).finish(horizon);
      if (!program) {
        expected_finish = std::unexpected(program.error());
        break;
      }
      expected_tiles.push_back(t);
      expected_words.insert(expected_words.end(), program->begin(), program->end());
      expected_ends.push_back(expected_words.size());
    }
    EXPECT_EQ(finished, expected_finish) << "epoch " << epoch;
    EXPECT_EQ(tiles, expected_tiles) << "epoch " << epoch;
    EXPECT_EQ(ends, expected_ends) << "epoch " << epoch;
    EXPECT_EQ(Words(words.begin(), words.end()), expected_words) << "epoch " << epoch;
    for (std::uint16_t t = 0; t < kTiles; ++t) EXPECT_EQ(assembler.event_cycles(t), 0u);
  }
}

}  // namespace
}  // namespace zar::exchange
