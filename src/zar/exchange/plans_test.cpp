/*
 * Checks the exchange plans against the V420 topology: exact words for the point-to-point and
 * multicast builders, the route timing on many sender and receiver pairs, the cycle limits, and
 * the order in which build errors are reported. The address patches, finalize_point_receiver and
 * offset_plan are tested on hand-built rows, including the cases where they must fail and leave
 * the row unchanged. scheduled_multicast and write_scheduled_multicast are checked against the
 * step-by-step call sequence (multicast, offset_plan, then both patches) on fixed and seeded
 * random cases. Issue cycles are measured by summing instruction_advance over a row's words, so
 * the timing checks do not depend on how the rows were built.
 */
#include "zar/exchange/plans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "zar/exchange/program_builder.hpp"
#include "zar/exchange/topology.hpp"
#include "zar/log/capture.hpp"

namespace zar::exchange {
namespace {

constexpr std::uint32_t ENTRY = ENTRY_WORD;
constexpr std::uint32_t RETURN = RETURN_WORD;
// A PIC delay marked as the receive into the window, as multicast rows carry it.
constexpr std::uint32_t pic_receive(std::uint32_t a) { return delay_pic(a, 0, 0) | 0x14000; }
// Dereferences encode_send unchecked, so callers must pass operands in range (count - 1 up to 63,
// direction up to 7).
std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return *encode_send(count_minus_one, direction, base_word);
}

// Logical tiles of the V420 whose physical ids are 1440 and 0: the route with the largest mux time.
constexpr std::uint16_t LOGICAL_OF_PHYSICAL_1440 = 780;

class PlansTest : public testing::Test {
 protected:
  // Each fixture test builds its own V420 topology; tests that need another tile table use plain
  // TEST instead.
  const Topology v420 = Topology::v420();
};

// Logical 0 to 1 has mux time -28, so the sender delay is 111 - (-28) = 139 and the send issues at
// cycle 140 = 112 - mux. Receiver 1 has phase 0, so for count 4 the PIC delay is 51 - 4 + 0 = 47.
// The three counts cover the three receive tails: up to 51, exactly 52, and above 52 (100 gives
// XPIC 100 - 53 = 47 and a send-off of 100 - 65 = 35). No trailing delay appears because 4 - 139 -
// count is negative.
TEST_F(PlansTest, PointToPointRows) {
  struct Case {
    std::uint32_t count;
    Row sender;
    Row receiver;
  } cases[] = {
      {4,
       {ENTRY, delay(139), send(3, 1, 0), RETURN},
       {1, ENTRY, delay_xpic(0x70, 0, 0), delay_xpic(3, 0, 0x640), delay_pic(47, 0, 0), delay(8), RETURN}},
      {100,
       {ENTRY, delay(139), send(63, 1, 0), send_off(35, 1, 0), RETURN},
       {1, ENTRY, delay_xpic(0x70, 0, 0), delay_pic(51, 0, 0), delay_xpic(47, 0, 0x640), delay(56), RETURN}},
      {52,
       {ENTRY, delay(139), send(51, 1, 0), RETURN},
       {1, ENTRY, delay_xpic(0x70, 0, 0), delay_pic(50, 0, 0), delay_xpic(0, 0, 0x640), delay(56), RETURN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Word 0 of the expected receiver template is the patch index 1, pointing at the XPIC delay
    // whose `c` is still 0.
    const Result<Plan> plan = v420.point_to_point(0, 1, c.count);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    EXPECT_EQ(plan->sender, c.sender) << debug_string(*plan);
    EXPECT_EQ(plan->receiver, c.receiver) << debug_string(*plan);
  }
}

// The send starts at cycle 31 because receiver 2's mux time is -31, the smallest of the set.
// Receiver 1 (mux -28) then selects at 31 - 28 = 3 and receiver 2 at 0. Receiver 2 has phase 2, so
// its PIC delay is 49 instead of 47. With two receivers the send goes both ways, which the
// expected send word shows as direction 3.
TEST_F(PlansTest, MulticastRows) {
  const std::vector<std::uint16_t> two = {1, 2};
  const Result<MulticastPlan> pair = v420.multicast(0, two, 4, 0);
  ASSERT_TRUE(pair.has_value()) << pair.error().to_string();
  const MulticastPlan expected_pair{
      {ENTRY, delay(30), send(3, 3, 0), RETURN},
      {
          {ENTRY, delay_xpic(3, 0, 0), delay_xpic(3, 0, 0x640), pic_receive(47), delay(8), RETURN},
          {ENTRY, delay_xpic(0, 0, 0), delay_xpic(3, 0, 0x640), pic_receive(49), delay(8), RETURN},
      }};
  EXPECT_EQ(*pair, expected_pair) << debug_string(*pair);

  const std::vector<std::uint16_t> one = {1};
  // A single receiver keeps the route's own direction 1. The start cycle is 28 = -mux, giving
  // delay(27) and an XPIC select at 28 - 28 = 0. Count 1 uses the single-word form: a PIC delay of
  // 51 + phase followed by delay(5).
  const Result<MulticastPlan> single = v420.multicast(0, one, 1, 0);
  ASSERT_TRUE(single.has_value()) << single.error().to_string();
  const MulticastPlan expected_single{
      {ENTRY, delay(27), send(0, 1, 0), RETURN},
      {{ENTRY, delay_xpic(0, 0, 0), pic_receive(51), delay(5), RETURN}},
  };
  EXPECT_EQ(*single, expected_single) << debug_string(*single);

  // Long sends continue with a send-off word that goes both ways even for one receiver.
  const Result<MulticastPlan> long_single = v420.multicast(0, one, 100, 0);
  ASSERT_TRUE(long_single.has_value());
  const Row expected_long_sender = {ENTRY, delay(27), send(63, 1, 0), send_off(35, 3, 0), RETURN};
  EXPECT_EQ(long_single->sender, expected_long_sender);
}

// Index of the first word matching `pattern` under `mask`, and the cycle at which it issues.
struct TimedWord {
  std::size_t index;
  std::uint32_t issue_cycle;
};
// Returns the index of the first matching word and the sum of the advances of every word before
// it, which is the cycle at which that word issues. With no match, the index is row.size() and the
// cycle is the whole row's advance.
TimedWord find_word(const Row& row, std::uint32_t mask, std::uint32_t pattern) {
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if ((row[i] & mask) == pattern) return {i, cycle};
    cycle += instruction_advance(row[i]);
  }
  return {row.size(), cycle};
}
// Dereferences plan_event_cycles unchecked; only rows that the builders produced are passed to it.
std::uint32_t total_cycles(const Row& row) { return *plan_event_cycles(row); }

// The timing contract of both builders on many routes and every receive form: the receiver's first
// XPIC delay ends exactly mux time after the send issues, the rest of the receive takes
// 57 + receiver_phase + count cycles, and a sender row spans max(send cycle + count, 6) cycles.
TEST_F(PlansTest, RowsMeetTheRouteTiming) {
  // The pairs include same-chip-row and far routes, the route from physical 1440 with the largest
  // mux time, and tiles on the last logical ids. The counts sit on every receive-tail boundary
  // (51/52/53) and the send/send-off boundary (64/65).
  const std::uint16_t senders[] = {0, 1, 45, 90, 731, LOGICAL_OF_PHYSICAL_1440, 1471};
  const std::uint16_t receivers[] = {0, 1, 2, 46, 136, 733, 1100, 1470};
  const std::uint32_t counts[] = {1, 2, 5, 6, 51, 52, 53, 64, 65, 100, MAX_TRANSFER_WORDS};
  for (const std::uint16_t s : senders) {
    for (const std::uint16_t r : receivers) {
      if (s == r) continue;
      const std::uint16_t source = *v420.physical(s);
      const std::uint16_t destination = *v420.physical(r);
      const std::int32_t mux = time_to_mux(source, destination);
      // Same rule as receiver_phase: two cycles per chip row of 64 physical tiles, e.g. physical
      // 130 gives phase 4.
      const std::uint32_t phase = (destination >> 6) * 2u;
      for (const std::uint32_t count : counts) {
        SCOPED_TRACE(testing::Message() << s << " -> " << r << " count " << count);
        const Plan point = *v420.point_to_point(s, r, count);
        // Finalizing is needed before timing the receiver, because word 0 of the template is the
        // patch index and not an instruction.
        const Row receiver = *finalize_point_receiver(point.receiver, source);
        const TimedWord send_word = find_word(point.sender, 0xF8000000, 0x78000000);
        ASSERT_LT(send_word.index, ROW_WORDS);
        // Widened to 64 bits because the mux time can be negative, e.g. -28 for logical 0 to 1.
        EXPECT_EQ(static_cast<std::int64_t>(send_word.issue_cycle) + mux + 1, instruction_advance(receiver[1]));
        EXPECT_EQ(receiver[1], delay_xpic(0x70, 0, source));
        // 170 = 113 cycles for the first XPIC delay plus the 57 fixed cycles of the receive tail.
        EXPECT_EQ(total_cycles(receiver), 170 + phase + count);
        EXPECT_EQ(total_cycles(point.sender), std::max(send_word.issue_cycle + count, 6u));

        const std::uint16_t list[] = {r};
        // A schedule offset of 7 is added on purpose, so the check also covers the offset being
        // added to the natural start.
        const MulticastPlan multi = *v420.multicast(s, list, count, 7);
        const TimedWord multi_send = find_word(multi.sender, 0xF8000000, 0x78000000);
        ASSERT_EQ(multi.receivers.size(), 1u);
        const Row& multi_receiver = multi.receivers[0];
        EXPECT_EQ(multi_send.issue_cycle, static_cast<std::uint32_t>(std::max(-mux, 0) + 7));
        EXPECT_EQ(static_cast<std::int64_t>(multi_send.issue_cycle) + mux + 1, instruction_advance(multi_receiver[1]));
        EXPECT_EQ(total_cycles(multi_receiver), instruction_advance(multi_receiver[1]) + 57 + phase + count);
        EXPECT_EQ(total_cycles(multi.sender), std::max(multi_send.issue_cycle + count, 6u));
        EXPECT_EQ(multi_receiver[1] & 0x1FFF, source);
      }
    }
  }
}

TEST_F(PlansTest, MulticastStartAndReceiveCycleLimits) {
  const std::vector<std::uint16_t> two = {1, 2};
  // Natural start 31 plus offset 4064 puts the send at 4095, the last cycle allowed, so the sender
  // delay is 4094. The latest receive then selects at 4095 - 28 = 4067, still within the limit, so
  // only the start-cycle check can fail one step later.
  const Result<MulticastPlan> latest = v420.multicast(0, two, 4, 4064);
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->sender[1], delay(4094));  // send issues at cycle 4,095
  const Result<MulticastPlan> too_late = v420.multicast(0, two, 4, 4065);
  ASSERT_FALSE(too_late.has_value());
  EXPECT_EQ(too_late.error(), ExchangeError::schedule("multicast start cycle"));
  // The 32-bit sum of start and offset wraps; it must still be refused.
  EXPECT_EQ(v420.multicast(0, two, 4, 0xFFFFFFF0).error(), ExchangeError::schedule("multicast start cycle"));

  // A route with mux time 112 starts at cycle 0, so the receive selects at offset + 112.
  const std::vector<std::uint16_t> to_zero = {0};
  // Mux time 112 is non-negative, so the natural start is 0 and the select cycle is just offset +
  // 112: 3983 + 112 = 4095 fits, while 3984 gives 4096 and fails the receive-cycle check, not the
  // start check.
  const Result<MulticastPlan> last_receive = v420.multicast(LOGICAL_OF_PHYSICAL_1440, to_zero, 4, 3983);
  ASSERT_TRUE(last_receive.has_value()) << last_receive.error().to_string();
  EXPECT_EQ(last_receive->receivers[0][1], delay_xpic(4095, 0, 1440));
  const Result<MulticastPlan> late_receive = v420.multicast(LOGICAL_OF_PHYSICAL_1440, to_zero, 4, 3984);
  ASSERT_FALSE(late_receive.has_value());
  EXPECT_EQ(late_receive.error(), ExchangeError::schedule("multicast receive cycle"));
}

TEST_F(PlansTest, BuilderErrorsInCheckOrder) {
  struct PointCase {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
    const char* text;
  } point_cases[] = {
      {3, 3, 4, ExchangeError::duplicate_tile(), "exchange endpoints must be distinct"},
      {0, 1, 0, ExchangeError::count(0), "exchange count 0 is outside 1..=4148"},
      {0, 1, 4149, ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148"},
      {0, 1472, 4, ExchangeError::tile(1472), "logical tile 1472 is out of range"},
      {1500, 1472, 4, ExchangeError::tile(1500), "logical tile 1500 is out of range"},
      {3, 3, 0, ExchangeError::count(0), "exchange count 0 is outside 1..=4148"},
      {1472, 1472, 4, ExchangeError::duplicate_tile(), "exchange endpoints must be distinct"},
  };
  for (const PointCase& c : point_cases) {
    SCOPED_TRACE(testing::Message() << "point_to_point(" << c.sender << ", " << c.receiver << ", " << c.count << ")");
    const Result<Plan> plan = v420.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
    EXPECT_EQ(plan.error().to_string(), c.text);
  }

  struct MulticastCase {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    ExchangeError error;
  } multicast_cases[] = {
      {"empty receivers", 0, {}, 4, ExchangeError::receiver_set()},
      {"repeated receiver", 0, {1, 2, 1}, 4, ExchangeError::receiver_set()},
      {"sender among receivers", 0, {1, 0}, 4, ExchangeError::receiver_set()},
      {"receiver beyond the table", 0, {1, 1472}, 4, ExchangeError::receiver_set()},
      {"bad count first", 1472, {}, 0, ExchangeError::count(0)},
      {"sender tile before the set", 1472, {}, 4, ExchangeError::tile(1472)},
      {"set before the start cycle", 0, {1, 1}, 4, ExchangeError::receiver_set()},
  };
  for (const MulticastCase& c : multicast_cases) {
    SCOPED_TRACE(c.name);
    const Result<MulticastPlan> plan = v420.multicast(c.sender, c.receivers, c.count, 0);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
  EXPECT_EQ(ExchangeError::receiver_set().to_string(), "invalid multicast receiver set");
}

// Plain TEST because this uses a two-tile topology: logical 0 maps to physical 2016 and logical 1
// to physical 0. With mux 130 the sender delay would be 111 - 130 = -19, below the -1 that still
// means no leading delay.
TEST(Plans, SenderDelayOutOfRangeOnAnUnusualTopology) {
  // Physical 2016 sits nine rows below any V420 tile; its route to 0 has mux time 130, which would
  // need the send to issue before cycle 0.
  const Topology far{{2016, 0}};
  ASSERT_EQ(time_to_mux(2016, 0), 130);
  const Result<Plan> plan = far.point_to_point(0, 1, 4);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), ExchangeError::schedule("sender delay"));
  EXPECT_EQ(plan.error().to_string(), "exchange schedule is not encodable: sender delay");
}

TEST_F(PlansTest, BuildersEmitDebugEvents) {
  // Events are captured only while `scope` lives. The failed point_to_point (equal endpoints)
  // returns before logging, so exactly two events are expected.
  auto capture = std::make_shared<log::CapturingSubscriber>();
  log::ScopedSubscriber scope(capture);
  ASSERT_TRUE(v420.point_to_point(0, 1, 4).has_value());
  const std::vector<std::uint16_t> two = {1, 2};
  ASSERT_TRUE(v420.multicast(0, two, 4, 9).has_value());
  ASSERT_FALSE(v420.point_to_point(0, 0, 4).has_value());

  const std::vector<log::CapturedEvent> events = capture->events();
  ASSERT_EQ(events.size(), 2u) << "failed builds emit nothing";
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "zar_exchange");
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  const std::vector<std::pair<std::string, std::string>> point_fields = {
      {"sender_logical", "0"}, {"receiver_logical", "1"}, {"count", "4"}};
  EXPECT_EQ(events[0].fields, point_fields);

  EXPECT_EQ(events[1].level, log::Level::Debug);
  EXPECT_EQ(events[1].target, "zar_exchange");
  EXPECT_EQ(events[1].message, "assembled multicast exchange");
  const std::vector<std::pair<std::string, std::string>> multicast_fields = {
      {"sender_logical", "0"}, {"receiver_logical", "[1, 2]"}, {"count", "4"}, {"schedule_offset", "9"}};
  EXPECT_EQ(events[1].fields, multicast_fields);
}

TEST(Plans, PatchReceiverAddress) {
  const Row receiver = {ENTRY, delay_xpic(0x70, 0, 2), delay_xpic(3, 0, 0x640), delay_pic(47, 0, 0), delay(8), RETURN};
  struct Case {
    std::uint32_t address;
    std::uint32_t window_word;
  } cases[] = {{0x50000, 0}, {0x50010, 4}, {0x57FFC, 0x1FFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Row row = receiver;
    ASSERT_TRUE(patch_receiver_address(row, c.address).has_value());
    Row expected = receiver;
    // Only the PIC delay at index 3 changes: its low bits take the window word and bits 14 and 16
    // are set. The XPIC delays before it are left alone.
    expected[3] = delay_pic(47, 0, c.window_word) | 0x14000;
    EXPECT_EQ(row, expected);
    // Patching again, as a multicast row that already carries the mark, gives the same word.
    ASSERT_TRUE(patch_receiver_address(row, c.address).has_value());
    EXPECT_EQ(row, expected);
  }
  // 0x4FFFC and 0 lie below the window base, 0x58000 is word 8192 (just past the window), and
  // 0x50002 is unaligned.
  for (const std::uint32_t bad : {0x4FFFCu, 0x58000u, 0x50002u, 0u}) {
    SCOPED_TRACE(bad);
    Row row = receiver;
    const Result<void> patched = patch_receiver_address(row, bad);
    ASSERT_FALSE(patched.has_value());
    EXPECT_EQ(patched.error(), ExchangeError::address(bad));
    EXPECT_EQ(row, receiver);
  }
  Row sender = {ENTRY, delay(139), send(3, 1, 0), RETURN};
  const Row sender_before = sender;
  // A sender row holds no PIC delay, so the patch finds nothing to write and reports the address
  // error.
  EXPECT_EQ(patch_receiver_address(sender, 0x50000).error(), ExchangeError::address(0x50000));
  EXPECT_EQ(sender, sender_before);
  EXPECT_EQ(ExchangeError::address(0x4FFFC).to_string(), "tile address 0x4fffc is not encodable");
}

TEST(Plans, PatchSenderAddress) {
  const Row long_sender = {ENTRY, delay(139), send(63, 1, 0), send_off(35, 1, 0), RETURN};
  Row row = long_sender;
  // 0xFFFFC is word 0x3FFFF, the largest value the 18-bit field holds. Only the send word changes;
  // the send-off word after it keeps base 0.
  ASSERT_TRUE(patch_sender_address(row, 0xFFFFC).has_value());
  const Row expected = {ENTRY, delay(139), send(63, 1, 0x3FFFF), send_off(35, 1, 0), RETURN};
  EXPECT_EQ(row, expected);
  // A second patch replaces the earlier address rather than OR-ing into it: 0x1000 gives word
  // 0x400.
  ASSERT_TRUE(patch_sender_address(row, 0x1000).has_value());
  EXPECT_EQ(row[2], send(63, 1, 0x400));

  // 0x100000 is word 0x40000, one past the 18-bit range; 0x1002 is unaligned; 0xFFFFFFFC is far
  // out of range.
  for (const std::uint32_t bad : {0x100000u, 0x1002u, 0xFFFFFFFCu}) {
    SCOPED_TRACE(bad);
    Row unchanged = long_sender;
    const Result<void> patched = patch_sender_address(unchanged, bad);
    ASSERT_FALSE(patched.has_value());
    EXPECT_EQ(patched.error(), ExchangeError::address(bad));
    EXPECT_EQ(unchanged, long_sender);
  }
  // A receiver row holds no send word, so patching it as a sender fails.
  Row receiver = {ENTRY, delay_xpic(0, 0, 0), pic_receive(51), delay(5), RETURN};
  EXPECT_EQ(patch_sender_address(receiver, 0x1000).error(), ExchangeError::address(0x1000));
}

TEST_F(PlansTest, FinalizePointReceiver) {
  const Row template_row = v420.point_to_point(0, 1, 4)->receiver;
  const Row words = {ENTRY, delay_xpic(0x70, 0, 0), delay_xpic(3, 0, 0x640), delay_pic(47, 0, 0), delay(8), RETURN};
  // Finalizing drops word 0 (the patch index) and moves every other word down by one. With id 0
  // the words are those of the template unchanged.
  EXPECT_EQ(finalize_point_receiver(template_row, 0), words);
  Row named = words;
  named[1] = delay_xpic(0x70, 0, 2);
  EXPECT_EQ(finalize_point_receiver(template_row, 2), named);
  named[1] = delay_xpic(0x70, 0, 0x1FFF);
  EXPECT_EQ(finalize_point_receiver(template_row, 0x1FFF), named);

  Row bad_index = template_row;
  // Index 8 is rejected because the executable row has only words 0..7 left to name from a
  // template whose word 0 is taken by the index.
  bad_index[0] = 8;
  EXPECT_EQ(finalize_point_receiver(bad_index, 2).error(), ExchangeError::schedule("point receiver patch index"));
  // 0x2000 needs 14 bits; the id field holds 13.
  EXPECT_EQ(finalize_point_receiver(template_row, 0x2000).error(),
            ExchangeError::schedule("point receiver patch index"));
  // Index 7 is the last word the template can reach.
  Row last_index = template_row;
  last_index[0] = 7;
  // Word 7 of this executable row is zero, so after patching it holds just the id 5.
  EXPECT_EQ((*finalize_point_receiver(last_index, 5))[7], 5u);
}

TEST_F(PlansTest, PatchesAndFinalisingCommute) {
  // The template's word 0 (the patch index 1) does not look like a PIC delay, so
  // patch_receiver_address finds the same PIC delay before and after finalizing; it has merely
  // moved one word down.
  const Plan plan = *v420.point_to_point(0, 1, 100);
  Row template_first = plan.receiver;
  ASSERT_TRUE(patch_receiver_address(template_first, 0x50040).has_value());
  Row finalised_then_patched = *finalize_point_receiver(plan.receiver, 2);
  ASSERT_TRUE(patch_receiver_address(finalised_then_patched, 0x50040).has_value());
  EXPECT_EQ(*finalize_point_receiver(template_first, 2), finalised_then_patched);
}

// scheduled_multicast is multicast at offset 0 followed by offset_plan and the two patches on
// every row; it must give the same words, the rows' own cycle counts, and the same first error.
TEST_F(PlansTest, ScheduledMulticastMatchesTheCallSequence) {
  // Mirrors the steps scheduled_multicast performs, in the same order, so both must stop at the
  // same first error: timing, shift, sender address, then receiver addresses in list order.
  auto compose = [&](std::uint16_t sender, std::span<const std::uint16_t> receivers, std::uint32_t count,
                     std::uint32_t shift, std::uint32_t from,
                     std::span<const std::uint32_t> to) -> Result<MulticastPlan> {
    Result<MulticastPlan> plan = v420.multicast(sender, receivers, count, 0);
    if (!plan) return plan;
    if (auto r = offset_plan(plan->sender, shift); !r) return std::unexpected(r.error());
    for (Row& row : plan->receivers) {
      if (auto r = offset_plan(row, shift); !r) return std::unexpected(r.error());
    }
    if (auto r = patch_sender_address(plan->sender, from); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < to.size(); ++i) {
      if (auto r = patch_receiver_address(plan->receivers[i], to[i]); !r) return std::unexpected(r.error());
    }
    return plan;
  };
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t shift;
    std::uint32_t from;
    std::vector<std::uint32_t> to;
  };
  const std::uint32_t last_window = RECEIVE_WINDOW_BASE + (RECEIVE_WINDOW_WORDS - 1) * 4;
  const Case cases[] = {
      {0, {1}, 1, 0, 0x100, {0x50000}},
      {0, {1, 2}, 4, 0, 0x100, {0x50010, 0x50020}},
      {5, {900, 3, 1471}, 52, 1, 0x3FFFC, {0x50000, last_window, 0x50100}},
      {LOGICAL_OF_PHYSICAL_1440, {0, 700}, 53, 300, 0x40, {0x50004, 0x50008}},
      {17, {16, 18, 1000, 40}, 100, MAX_DELAY_FIELD + 1, 0x80, {0x50040, 0x50080, 0x500C0, 0x50100}},
      // Errors: shift out of range, sender address, then the first bad receiver address.
      {0, {1, 2}, 4, MAX_DELAY_FIELD + 2, 0x2, {0x4, 0x50000}},
      {0, {1, 2}, 4, 10, 0x2, {0x4, 0x50000}},
      {0, {1, 2}, 4, 10, 0x100, {0x50000, last_window + 4}},
      {0, {1, 2}, 4, 10, 0x100, {0x50002, 0x4}},
      {0, {1, 1}, 4, 10, 0x100, {0x50000, 0x50004}},
  };
  // Random multicasts over the card: every tail form, shifts from none to the longest, receivers
  // on every chip row, window addresses from first to last.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // The fixed seed makes the random cases the same on every run.
  std::mt19937 random(11);
  for (int i = 0; i < 2000; ++i) {
    Case c;
    c.sender = static_cast<std::uint16_t>(random() % V420_TILE_COUNT);
    const std::size_t receivers = 1 + random() % 40;
    while (c.receivers.size() < receivers) {
      const auto r = static_cast<std::uint16_t>(random() % V420_TILE_COUNT);
      if (r != c.sender && std::find(c.receivers.begin(), c.receivers.end(), r) == c.receivers.end()) {
        c.receivers.push_back(r);
      }
    }
    c.count = 1 + static_cast<std::uint32_t>(random() % 120);
    // MAX_DELAY_FIELD + 1 is the largest shift offset_plan accepts; the random shift can be zero,
    // small or large.
    const std::uint32_t shifts[] = {0, 1, static_cast<std::uint32_t>(random() % 5000), MAX_DELAY_FIELD + 1};
    c.shift = shifts[random() % 4];
    // Any aligned byte address whose word fits 18 bits, so every sender address here is valid.
    c.from = 4 * static_cast<std::uint32_t>(random() % 0x40000);
    for (std::size_t r = 0; r < receivers; ++r) {
      c.to.push_back(RECEIVE_WINDOW_BASE + 4 * static_cast<std::uint32_t>(random() % RECEIVE_WINDOW_WORDS));
    }
    all.push_back(std::move(c));
  }
  for (const Case& c : all) {
    SCOPED_TRACE(testing::Message() << c.sender << " count " << c.count << " shift " << c.shift);
    const Result<MulticastPlan> expected = compose(c.sender, c.receivers, c.count, c.shift, c.from, c.to);
    const Result<ScheduledMulticast> got =
        v420.scheduled_multicast(c.sender, c.receivers, c.count, c.shift, c.from, c.to);
    // Error cases skip the later checks because write_scheduled_multicast would fail on them the
    // same way.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(got.error(), expected.error());
      continue;
    }
    EXPECT_EQ(got->sender, expected->sender);
    EXPECT_EQ(got->receivers, expected->receivers);
    ASSERT_EQ(got->receiver_cycles.size(), got->receivers.size());
    for (std::size_t i = 0; i < got->receivers.size(); ++i) {
      // The cycle count write_scheduled_multicast computes from the receive cycle, phase and shift
      // must match counting the row's own words.
      EXPECT_EQ(got->receiver_cycles[i], *plan_event_cycles(got->receivers[i]));
    }
    // Written into lists that held an earlier multicast's rows, with the return word's position.
    Row sender;
    // The output lists start larger (50 rows) and smaller (3 cycles) than needed, with stale
    // contents, to check that they are resized to the receiver count and fully overwritten.
    std::vector<Row> receivers(50, Row{1, 2, 3});
    std::vector<std::uint32_t> cycles(3, 7);
    const Result<std::size_t> end = v420.write_scheduled_multicast(c.sender, c.receivers, c.count, c.shift, c.from,
                                                                   c.to, sender, receivers, cycles);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(receivers, got->receivers);
    EXPECT_EQ(cycles, got->receiver_cycles);
    // All receiver rows share one shape, so the return word sits at the same index in each, and
    // that index is the value returned.
    for (const Row& row : receivers) EXPECT_EQ(std::find(row.begin(), row.end(), RETURN_WORD) - row.begin(), *end);
  }
  const std::uint16_t two[] = {1, 2};
  // A single address for two receivers; compose cannot reproduce this error, because it patches
  // only as many rows as there are addresses.
  const std::uint32_t one_address[] = {0x50000};
  EXPECT_EQ(v420.scheduled_multicast(0, two, 4, 0, 0x100, one_address).error(),
            ExchangeError::schedule("multicast receiver addresses"));
}

TEST(Plans, OffsetPlan) {
  const Row sender = {ENTRY, delay(139), send(3, 1, 0), RETURN};
  Row row = sender;
  ASSERT_TRUE(offset_plan(row, 10).has_value());
  // The inserted delay advances cycles - 1 = 9 words' worth in its field and takes one word, so
  // everything after the entry word issues 10 cycles later.
  const Row shifted = {ENTRY, delay(9), delay(139), send(3, 1, 0), RETURN};
  EXPECT_EQ(row, shifted);

  row = sender;
  ASSERT_TRUE(offset_plan(row, 0x80000).has_value());
  EXPECT_EQ(row[1], delay(0x7FFFF));
  // The original row spans 144 cycles (140 to reach the send plus 4 words sent), and the inserted
  // delay adds exactly 0x80000.
  EXPECT_EQ(*plan_event_cycles(row), 0x80000u + 144u);

  Row garbage = {1, 2, 3};
  // A zero offset returns before the row is looked at, so even a row without entry or return words
  // is accepted unchanged.
  ASSERT_TRUE(offset_plan(garbage, 0).has_value());
  EXPECT_EQ(garbage, (Row{1, 2, 3}));

  // A return word at index 8 leaves no word free after it, so the shift fails the range check. A
  // return word at index 7 moves to index 8 and the shift succeeds.
  const Row return_in_last_word = {ENTRY, delay(1), delay(1), delay(1), delay(1), delay(1), delay(1), delay(1), RETURN};
  const Row return_in_word_7 = {ENTRY, delay(1), delay(1), delay(1), delay(1), delay(1), delay(1), RETURN};
  struct Case {
    const char* name;
    Row row;
    std::uint32_t cycles;
    const char* message;
  } failures[] = {
      {"return in word 8", return_in_last_word, 10, "plan offset range"},
      {"too many cycles", sender, 0x80001, "plan offset range"},
      {"no entry word", {0, delay(139), RETURN}, 10, "plan offset entry"},
      {"no return word", {ENTRY, delay(139), send(3, 1, 0)}, 10, "plan offset return"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    Row changed = c.row;
    const Result<void> offset = offset_plan(changed, c.cycles);
    ASSERT_FALSE(offset.has_value());
    EXPECT_EQ(offset.error(), ExchangeError::schedule(c.message));
    EXPECT_EQ(changed, c.row);
  }
  row = return_in_word_7;
  ASSERT_TRUE(offset_plan(row, 3).has_value());
  EXPECT_EQ(row[8], RETURN);
  // Three cycles are stored as delay(2), the same minus-one form as the 10-cycle case above.
  EXPECT_EQ(row[1], delay(2));
}

}  // namespace
}  // namespace zar::exchange
