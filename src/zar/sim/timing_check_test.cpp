/*
 * Tests that the exchange timing check accepts every epoch the lowering produces, and that it
 * names the first violation exactly when single words of a lowered row are altered. Each case
 * builds a Schedule with one of the helpers and lowers it with `lower` into exchange phases and
 * tile programs. It is then checked from the lowered epochs with check_exchange_timing, or from
 * the tile programs with check_tile_program_timing, both with and without the groups. Altered rows
 * are taken from a copy of the lowering, so each case starts from the unchanged rows.
 */
#include "zar/sim/timing_check.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/graph/encoder.hpp"
#include "zar/compiler/lowering/exchange_lowering.hpp"
#include "zar/compiler/lowering/lowering_test_util.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/compile.hpp"
#include "zar/exchange/topology.hpp"
#include "zar/exchange/words.hpp"

namespace zar::sim {
namespace {

using exchange::delay;
using exchange::delay_pic;
using exchange::delay_xpic;
using lowering_test::exchange_schedule;

// One V420 topology shared by every test; the function-local static builds it on first use.
const exchange::Topology& v420() {
  static const exchange::Topology topology = exchange::Topology::v420();
  return topology;
}

// Builds a raw send word for altering rows, taking the value out of encode_send's result directly.
std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return *exchange::encode_send(count_minus_one, direction, base_word);
}

struct Lowered {
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
};

// Runs both lowerings on the same schedule and reports each failure with EXPECT, so the test goes
// on. A part that failed to lower stays empty, and the caller's later assertions (such as epochs >
// 0) then fail on it.
Lowered lower(const Schedule& schedule) {
  Lowered out;
  auto exchanges = schedule.lower_exchanges(v420());
  EXPECT_TRUE(exchanges.has_value()) << exchanges.error().to_string();
  auto programs = schedule.lower_tile_programs(v420());
  EXPECT_TRUE(programs.has_value()) << programs.error().to_string();
  if (exchanges) out.exchanges = std::move(*exchanges);
  if (programs) out.programs = std::move(*programs);
  return out;
}

// A (tensor 0) lives on tile 0 at 0x1000 and is staged on tile 1 at 0x50000; B (tensor 1) lives
// on tile 1 at 0x2000 and is staged on tile 0 at 0x50010.
Schedule a_and_b(std::vector<Transfer> transfers) {
  // Each tensor is 16 bytes, i.e. 4 words, matching the "4 words into 0x50000" of the expected
  // messages below.
  Schedule s;
  s.tile_count = 2;
  s.allocations = {
      {TensorId{0}, 0, 0x1000, 16, 0, kLiveForever, AllocationKind::Home{}},
      {TensorId{0}, 1, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}},
      {TensorId{1}, 1, 0x2000, 16, 0, kLiveForever, AllocationKind::Home{}},
      {TensorId{1}, 0, 0x50010, 16, 0, 1, AllocationKind::ExchangeStaging{0}},
  };
  s.phases.push_back(Phase::Exchange{std::move(transfers)});
  return s;
}

// Tile 0 sends `words` words of tensor 0 to each of `destinations`.
Schedule one_send(std::uint32_t words, std::vector<std::uint16_t> destinations) {
  std::vector<Transfer> transfers;
  // Each transfer carries 4 * words bytes: 52 words gives 208 bytes per destination of the 8-tile
  // schedule.
  for (std::uint16_t d : destinations) transfers.push_back({0, d, TensorId{0}, 4 * words});
  return exchange_schedule(8, std::move(transfers));
}

// Four tiles hold a 96x128 by 128x128 blocked GEMM with data placed between 0x88000 and 0xE8000. A
// failed plan yields an empty Schedule, so the caller's assertions fail rather than crash.
Schedule gemm_schedule(GemmDataType type) {
  const BlockedGemmConfig config{.rows = 96,
                                 .inner_dimension = 128,
                                 .columns = 128,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 32,
                                 .tile_count = 4,
                                 .data_base = 0x88000,
                                 .data_limit = 0xE8000,
                                 .data_type = type};
  auto plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
  return plan ? std::move(plan->schedule) : Schedule{};
}

Schedule encoder_schedule() {
  auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value()) << schedule.error().to_string();
  return schedule ? std::move(*schedule) : Schedule{};
}

TEST(ExchangeTiming, HoldsOnLoweredPlans) {
  const std::uint16_t chip = exchange::V420_TILE_COUNT;
  const TensorId t{4};
  // The cases cover single and multicast sends of various lengths, relays that forward what they
  // received in the same phase, whole-chip patterns over V420_TILE_COUNT tiles, and real encoder
  // and GEMM schedules.
  struct Case {
    const char* name;
    std::function<Schedule()> schedule;
  } cases[] = {
      {"point-to-point",
       [] {
         return a_and_b({{0, 1, TensorId{0}, 16}});
       }},
      {"two slots on one timeline",
       [] {
         return a_and_b({{0, 1, TensorId{0}, 16}, {1, 0, TensorId{1}, 16}});
       }},
      {"multicast",
       [] {
         return one_send(4, {1, 2, 7});
       }},
      {"52 words", [] { return one_send(52, {1}); }},
      {"53 words to two tiles",
       [] {
         return one_send(53, {3, 5});
       }},
      {"64 words", [] { return one_send(64, {2}); }},
      {"4148 words with a send-off",
       [] {
         return one_send(4148, {1, 6});
       }},
      {"relay",
       [t] {
         return exchange_schedule(3, {{1, 2, t, 16}, {0, 1, t, 16}}, {1});
       }},
      {"chain of relays",
       [t] {
         return exchange_schedule(4, {{0, 1, t, 16}, {1, 2, t, 16}, {2, 3, t, 16}}, {1, 2});
       }},
      {"whole-chip pairs", [chip] { return exchange_schedule(chip, lowering_test::pairs_pattern(chip)); }},
      {"whole-chip ring", [chip] { return exchange_schedule(chip, lowering_test::ring_pattern(chip)); }},
      {"whole-chip fan-out", [chip] { return exchange_schedule(chip, lowering_test::fan_out_pattern(chip)); }},
      {"encoder layer", encoder_schedule},
      {"GEMM F16", [] { return gemm_schedule(GemmDataType::F16{}); }},
      {"GEMM F32", [] { return gemm_schedule(GemmDataType::F32{}); }},
      {"GEMM F16 with FP8 weights", [] { return gemm_schedule(GemmDataType::F16F8Weights{-3}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lowered lowered = lower(c.schedule());
    // Tallies what the lowering planned. One send is expected per group and one receive per
    // destination tile of each group.
    std::size_t epochs = 0, groups = 0, destinations = 0;
    for (const LoweredExchangePhase& phase : lowered.exchanges) {
      epochs += phase.epochs.size();
      for (const LoweredExchangeEpoch& epoch : phase.epochs) {
        groups += epoch.groups.size();
        for (const LoweredExchangeGroup& g : epoch.groups) destinations += g.destination_tiles.size();
      }
    }
    ASSERT_GT(epochs, 0u);

    // Checked from the lowered epochs, the counts must equal the plan exactly. A 3-destination
    // multicast, for example, adds 1 send and 3 receives.
    auto from_epochs = check_exchange_timing(lowered.exchanges, v420());
    ASSERT_TRUE(from_epochs.has_value()) << from_epochs.error().to_string();
    EXPECT_EQ(from_epochs->epochs, epochs);
    EXPECT_EQ(from_epochs->sends, groups);
    EXPECT_EQ(from_epochs->receives, destinations);

    // The tile programs must walk through the same epochs and produce the same receives as the
    // lowered groups.
    auto from_programs = check_tile_program_timing(lowered.programs, lowered.exchanges, v420());
    ASSERT_TRUE(from_programs.has_value()) << from_programs.error().to_string();
    EXPECT_EQ(from_programs->epochs, epochs);
    EXPECT_EQ(from_programs->receives, destinations);
    // An empty span checks the rows only against each other. A correct lowering must pass that way
    // too.
    auto rows_alone = check_tile_program_timing(lowered.programs, {}, v420());
    ASSERT_TRUE(rows_alone.has_value()) << rows_alone.error().to_string();
  }
}

// The two-slot example: tile 0 sends A at cycle 140 (tile 1 selects it at 112, mux time -28) and
// tile 1 sends B at cycle 204 (tile 0 selects it at 175, mux time -29); horizon 237.
//   tile 0: entry, delay(139), send(3, 1, 0x400), delay(30), xpic(0, 0, 2), xpic(3, 0, 0x640),
//           pic(47, 0, 4) | 0x14000, delay(8), return
//   tile 1: entry, xpic(0x70, 0, 0), xpic(3, 0, 0x640), pic(47, 0, 0) | 0x14000, delay(8),
//           delay(0), delay(28), send(3, 1, 0x800), delay(28), return
TEST(ExchangeTiming, ReportsTheFirstViolationOfAlteredRows) {
  // The two-slot example from the comment above: one phase, one epoch, two tiles.
  const Lowered lowered = lower(a_and_b({{0, 1, TensorId{0}, 16}, {1, 0, TensorId{1}, 16}}));
  ASSERT_EQ(lowered.exchanges.size(), 1u);
  ASSERT_EQ(lowered.exchanges[0].epochs.size(), 1u);
  // The expected part that every case breaking tile 1's receive of A ends with.
  const std::string receive_a =
      "the receive of group 0 (tensor 0): 4 words into 0x50000, selecting tile 0 at cycle 112";
  // Each case alters the row of `tile`, indexing words as laid out in the listing above. For
  // example, "send one cycle late" sets word 1 to delay(140), which moves tile 0's send from cycle
  // 140 to 141. Tile 1 still selects at 112, and 112 minus the mux time of -28 requires a send at
  // 140. The earliest violation is therefore tile 1's receive at cycle 112, not the send at 141.
  struct Case {
    const char* name;
    std::uint16_t tile;
    std::function<void(std::vector<std::uint32_t>&)> alter;
    std::string expected;
  } cases[] = {
      {"send one cycle late", 0, [](auto& w) { w[1] = delay(140); },
       "exchange phase 0 epoch 0, tile 1, word 1, cycle 112: selects tile 0 (physical 0), but no data of tile 0 "
       "arrives in this cycle; expected a send of tile 0 issued at cycle 140 (mux time -28); tile 0 issues sends at "
       "cycles 141"},
      {"select one cycle early", 0, [](auto& w) { w[3] = delay(29); },
       "exchange phase 0 epoch 0, tile 0, word 4, cycle 174: selects tile 1 (physical 2), but no data of tile 1 "
       "arrives in this cycle; expected a send of tile 1 issued at cycle 203 (mux time -29); tile 1 issues sends at "
       "cycles 204"},
      {"one word fewer sent", 0, [](auto& w) { w[2] = send(2, 1, 0x400); },
       "exchange phase 0 epoch 0, tile 1, word 1, cycle 112: receives 4 words from tile 0; expected 3 words, as the "
       "send of tile 0 at word 2 carries"},
      {"receive one word higher", 1, [](auto& w) { w[3] = delay_pic(47, 0, 1) | 0x14000; },
       "exchange phase 0 epoch 0, tile 1, word 3, cycle 117: receives into 0x50004; expected " + receive_a},
      {"send one word higher", 1, [](auto& w) { w[7] = send(3, 1, 0x801); },
       "exchange phase 0 epoch 0, tile 1, word 7, cycle 204: sends 4 words from 0x2004; expected the send of group 1 "
       "(tensor 1): 4 words from 0x2000 at cycle 204"},
      {"send the wrong way", 0, [](auto& w) { w[2] = send(3, 2, 0x400); },
       "exchange phase 0 epoch 0, tile 0, word 2, cycle 140: sends in direction 2 to tile 1, whose route runs in "
       "direction 1; expected direction 1 or 3"},
      {"a word inserted", 1, [](auto& w) { w.insert(w.begin() + 1, delay(0)); },
       "exchange phase 0 epoch 0, tile 1, word 2, cycle 112: does not select tile 0 at cycle 112; expected " +
           receive_a},
      {"the receiver left idle", 1, [](auto& w) { w.assign(kIdleExchangeRow.begin(), kIdleExchangeRow.end()); },
       "exchange phase 0 epoch 0, tile 1, word 0, cycle 112: runs the idle row; expected " + receive_a},
      {"trailing delay one cycle short", 1, [](auto& w) { w[8] = delay(27); },
       "exchange phase 0 epoch 0, tile 1, word 9, cycle 236: the program advances 236 cycles; expected the epoch's "
       "horizon of 237 cycles"},
      {"count marker dropped", 0, [](auto& w) { w[5] = 0; },
       "exchange phase 0 epoch 0, tile 0, word 5, cycle 176: the select of physical tile 2 is followed by zero "
       "0x00000000; expected a receive count marker (an XPIC delay with c=0x640) or the receive's PIC delay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Alters a copy, so later cases see the original rows of `lowered`.
    std::vector<LoweredExchangePhase> altered = lowered.exchanges;
    // The row is copied out into a plain word vector, edited, and installed again with replace.
    std::vector<std::uint32_t> words = altered[0].epochs[0].tile_rows.at(c.tile).to_vector();
    c.alter(words);
    altered[0].epochs[0].tile_rows.replace(c.tile, std::move(words));
    auto checked = check_exchange_timing(altered, v420());
    // The failure must be of kind Timing. Its message and the attached violation's to_string must
    // both equal the expected text.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), SimError::Kind::Timing);
    EXPECT_EQ(checked.error().message(), c.expected);
    ASSERT_NE(checked.error().timing_violation(), nullptr);
    EXPECT_EQ(checked.error().timing_violation()->to_string(), c.expected);
  }
}

// The tile programs are what the tiles run; altering a row there is caught as well, and without
// the lowered groups the rows are still checked against each other.
TEST(ExchangeTiming, ChecksTheRowsOfTilePrograms) {
  const Lowered lowered = lower(a_and_b({{0, 1, TensorId{0}, 16}, {1, 0, TensorId{1}, 16}}));
  // Copied so the later refusal check can start again from the unaltered programs.
  std::vector<LoweredTileProgram> programs = lowered.programs;
  ASSERT_EQ(programs.size(), 2u);
  std::vector<std::uint32_t> row = programs[0].steps[0].exchange()->row.to_vector();
  // Word 4 of tile 0's row is its select of tile 1 (physical 2) at cycle 175.
  row[4] = delay_xpic(0, 0, 64);  // tile 0 selects physical 64 (tile 2) instead of tile 1
  std::get<LoweredTileStep::Exchange>(programs[0].steps[0].value).row = SharedExchangeRow(std::move(row));
  // The expected send cycle is the select cycle minus the mux time, so the message is formatted
  // from the topology's own value.
  const std::int32_t mux = exchange::time_to_mux(64, 0);
  const std::string expected = fmt::format(
      "exchange phase 0 epoch 0, tile 0, word 4, cycle 175: selects tile 2 (physical 64), but no data of tile 2 "
      "arrives in this cycle; expected a send of tile 2 issued at cycle {} (mux time {}); tile 2 sends nothing in "
      "this epoch",
      175 - mux, mux);
  // Tile 2 is outside this two-tile schedule, so the same first violation must be reported whether
  // or not the groups are given.
  for (const bool with_groups : {true, false}) {
    SCOPED_TRACE(with_groups ? "against the groups" : "rows alone");
    auto checked = check_tile_program_timing(programs,
                                             with_groups ? std::span<const LoweredExchangePhase>(lowered.exchanges)
                                                         : std::span<const LoweredExchangePhase>(),
                                             v420());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), expected);
  }

  // Programs that do not walk through the same phases are refused before any timing is checked.
  std::vector<LoweredTileProgram> short_programs = lowered.programs;
  // With no steps, tile 1's program ends where tile 0 runs phase 0 epoch 0. That is a Program
  // error, not a timing one.
  short_programs[1].steps.clear();
  auto refused = check_tile_program_timing(short_programs, lowered.exchanges, v420());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "programs not executable: the program of tile 1 ends where tile 0 runs exchange phase 0 epoch 0");
}

// Two tensors staged at the same address of one tile in one phase: the lowering encodes them, the
// check sees the second receive overwrite the first.
TEST(ExchangeTiming, CatchesReceivesIntoTheSameBytes) {
  // Tiles 0 and 1 each send 16 bytes to tile 2. Forcing every staging allocation to 0x50000 makes
  // both receives write the same bytes.
  Schedule s = exchange_schedule(3, {{0, 2, TensorId{0}, 16}, {1, 2, TensorId{1}, 16}});
  for (Allocation& a : s.allocations) {
    if (a.kind.is_staging()) a.address = 0x50000;
  }
  const Lowered lowered = lower(s);
  auto checked = check_exchange_timing(lowered.exchanges, v420());
  ASSERT_FALSE(checked.has_value());
  const TimingViolation* v = checked.error().timing_violation();
  ASSERT_NE(v, nullptr);
  // The violation is reported on the receiving tile 2. The range 0x50000..0x50010 is the 16 bytes
  // of one tensor, overlapping the receive at word 1.
  EXPECT_EQ(v->tile, 2);
  EXPECT_EQ(v->problem, "receives into 0x50000..0x50010, bytes its receive at word 1 also writes in this epoch");
}

}  // namespace
}  // namespace zar::sim
