/*
 * Exercises the FP16 affine layer norm planner and its append entry points: the full planner on an
 * encoder-sized matrix, appends onto small hand-built schedules, and the error paths. Most tests
 * build resident input shards, run a planner, and check the placements, exchange transfers,
 * staging allocations and kernel commands it produced, often passing the schedule through
 * verify_and_lower to read lowered addresses. Refused cases compare the schedule with a copy taken
 * before the call, so a failing append must leave it unchanged.
 */
#include "zar/compiler/rowwise/affine_layer_norm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "zar/compiler/rowwise/lifetime_adjusters.hpp"
#include "zar/compiler/rowwise/rowwise_test_util.hpp"

namespace zar {
namespace {

using rowwise_test::f32_bits;
using rowwise_test::lowered_command;
using rowwise_test::resident_home;
using rowwise_test::verify_and_lower;

// Every accepted case below turns this into the Q30 argument 1074: 1e-6 × 2^30 ≈ 1073.74, rounded.
const std::uint32_t kEpsilon = f32_bits(1e-6f);

// 729 rows in 12-row blocks give 61 shards, 60 of 12 rows (27,648 bytes each at 1152 FP16 columns)
// and a last one of 9, far fewer than the 1472 tiles.
AffineLayerNormConfig encoder_sized() {
  return AffineLayerNormConfig{
      .rows = 729,
      .columns = 1152,
      .row_block_dimension = 12,
      .tile_count = 1472,
      .data_base = 0xa0000,
      .data_limit = 0xe8000,
      .epsilon_bits = kEpsilon,
  };
}

// Shards `columns` wide (32-byte rows by default), each resident at `address` on its tile, tensor =
// position, rows numbered on from the previous shard.
struct ShardAt {
  std::uint16_t tile;
  std::uint16_t rows;
  std::uint32_t address;
};
// Appends to `shards` rather than replacing it, so callers start from an empty vector to make each
// tensor id match the home allocation the schedule gets; each home is sized by row_shard_bytes of
// the placement just pushed.
Schedule schedule_with_shards(std::uint16_t tile_count, std::initializer_list<ShardAt> layout,
                              std::vector<RowShardPlacement>& shards, std::uint16_t columns = 16) {
  Schedule s;
  s.tile_count = tile_count;
  std::uint16_t row = 0;
  for (const ShardAt& at : layout) {
    // row_start is the running total of earlier entries' rows, so rows of 4, 4, 4 start at 0, 4
    // and 8.
    shards.push_back(RowShardPlacement{at.tile, row, at.rows, columns, TensorId{shards.size()}, at.address});
    s.allocations.push_back(resident_home(shards.size() - 1, at.tile, at.address,
                                          static_cast<std::uint32_t>(row_shard_bytes(shards.back()))));
    row += at.rows;
  }
  return s;
}

TEST(PlanAffineLayerNorm, EncoderSizedRowShards) {
  auto plan = plan_affine_layer_norm_f16(encoder_sized());
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const Schedule& s = plan->schedule;
  EXPECT_EQ(s.tile_count, 1472);
  EXPECT_TRUE(s.layouts.empty());
  EXPECT_TRUE(s.peak_sram.empty());

  // ceil(729 / 12) = 61 shards, whose rows must add back up to 729.
  ASSERT_EQ(plan->input.size(), 61u);
  EXPECT_EQ(std::accumulate(plan->input.begin(), plan->input.end(), 0,
                            [](int sum, const RowShardPlacement& shard) { return sum + shard.rows; }),
            729);
  // The last shard starts at 60 × 12 = 720 and keeps the 9 leftover rows, on tile 60 like every
  // shard k on tile k.
  EXPECT_EQ(plan->input[60], (RowShardPlacement{60, 720, 9, 1152, TensorId{60}, 0xa0000}));
  // 9 × 1152 × 2 = 20,736 bytes, against 27,648 for each 12-row shard.
  EXPECT_EQ(s.allocations[60], resident_home(60, 60, 0xa0000, 9 * 1152 * 2));

  // The 9-row shard's tile carries the fewest resident bytes, so it owns the affine rows, at the top
  // of the data region.
  ASSERT_EQ(plan->affine.size(), 2u);
  // One 1152-column FP16 row is 2304 bytes; gamma and beta are stacked down from data_limit with
  // beta highest, and take ids 61 and 62, right after the 61 inputs.
  EXPECT_EQ(plan->affine[0], (RowShardPlacement{60, 0, 1, 1152, TensorId{61}, 0xe8000 - 4608}));
  EXPECT_EQ(plan->affine[1], (RowShardPlacement{60, 1, 1, 1152, TensorId{62}, 0xe8000 - 2304}));

  ASSERT_EQ(s.phases.size(), 2u);
  const auto& transfers = s.phases[0].exchange()->transfers;
  // Each of the 60 non-owner tiles receives gamma and beta once: 60 × 2 = 120 transfers.
  ASSERT_EQ(transfers.size(), 120u);
  EXPECT_EQ(transfers[0], (Transfer{60, 0, TensorId{61}, 2304}));
  EXPECT_EQ(transfers[1], (Transfer{60, 0, TensorId{62}, 2304}));
  for (const Transfer& t : transfers) EXPECT_EQ(t.bytes, 2304u);

  ASSERT_EQ(plan->output.size(), 61u);
  for (std::size_t i = 0; i < plan->output.size(); ++i) {
    SCOPED_TRACE(i);
    const RowShardPlacement& out = plan->output[i];
    EXPECT_EQ(out.address % 8, 0u);
    // Outputs take the ids after the affine rows, 63 to 123, in input order.
    EXPECT_EQ(out.tensor, TensorId{63 + i});
    EXPECT_EQ((std::tuple(out.tile, out.row_start, out.rows, out.columns)),
              (std::tuple(plan->input[i].tile, plan->input[i].row_start, plan->input[i].rows, plan->input[i].columns)));
  }
  EXPECT_EQ(plan->output[0].address, 0xa0000u + 12 * 1152 * 2);  // right above the resident input

  const auto* compute = s.phases[1].compute();
  ASSERT_NE(compute, nullptr);
  // The exchange is phase 0, so the compute phase and its op are both 1.
  EXPECT_EQ(compute->op, OpId{1});
  ASSERT_EQ(compute->commands.size(), 61u);
  const KernelCommand& last = compute->commands[60];
  EXPECT_EQ(last.tile, 60);
  EXPECT_EQ(last.output, TensorId{123});
  EXPECT_EQ(last.inputs, (CommandInputs{TensorId{60}, TensorId{61}}));
  // The shard's rows, the columns, and epsilon in Q30, 1074 for kEpsilon.
  EXPECT_EQ(last.arguments, (CommandArguments{9, 1152, 1074}));
  // Keyed by the shard shape {9, 1152}, so the last shard's key differs from the 12-row shards'.
  EXPECT_EQ(last.specialization, (SpecializationKey{"layer_norm_affine_f16", {9, 1152}, 6, "normalize", 8}));
  Metadata metadata;
  metadata.insert_or_assign("row_start", "720");
  metadata.insert_or_assign("rows", "9");
  metadata.insert_or_assign("columns", "1152");
  EXPECT_EQ(last.metadata, metadata);

  const auto programs = verify_and_lower(s);
  // Tile 0 reads gamma from its staged copy at the bottom of the receive window; the owner from home.
  const auto* on_tile_0 = lowered_command(programs, 0, 1, TensorId{63});
  ASSERT_NE(on_tile_0, nullptr);
  EXPECT_EQ(on_tile_0->input_addresses[1], 0x50000u);
  const auto* on_owner = lowered_command(programs, 60, 1, TensorId{123});
  ASSERT_NE(on_owner, nullptr);
  // The owner reads the home address chosen above, 0xe8000 - 4608.
  EXPECT_EQ(on_owner->input_addresses[1], 0xe8000u - 4608);
}

// The layer norm appended after the input's neighbour was declared dead: the output takes the
// freed bytes, and the affine rows the only bytes free for the whole program, 128 bytes above.
TEST(AppendAffineLayerNorm, OutputReusesStorageEndedBeforeIt) {
  // One tile, an earlier empty compute phase, and two 128-byte homes: tensor 0 at 0xa0000, to be
  // ended, and tensor 1 at 0xb0000, the input.
  Schedule s;
  s.tile_count = 1;
  s.phases.push_back(Phase::Compute{OpId{0}, {}});
  s.allocations = {resident_home(0, 0, 0xa0000, 128), resident_home(1, 0, 0xb0000, 128)};
  const std::vector<RowShardPlacement> input = {{0, 0, 4, 16, TensorId{1}, 0xb0000}};
  // This frees [0xa0000, 0xa0080) only for phases after 0, enough for the output but not for the
  // affine rows, which need bytes free in every phase.
  ASSERT_TRUE(end_tensor_lifetimes(s, {TensorId{0}}).has_value());

  // The range is 0xc0 = 192 bytes: the 128-byte output plus two 32-byte affine rows fill it
  // exactly.
  auto appended = append_affine_layer_norm_f16(s, input, {0xa0000, 0xa00c0, kEpsilon});
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  // 4 × 16 × 2 = 128 bytes at the freed base; the affine rows took ids 2 and 3 first, so the
  // output is tensor 4.
  EXPECT_EQ(appended->output, (std::vector<RowShardPlacement>{{0, 0, 4, 16, TensorId{4}, 0xa0000}}));
  EXPECT_EQ(appended->affine,
            (std::vector<RowShardPlacement>{{0, 0, 1, 16, TensorId{2}, 0xa0080}, {0, 1, 1, 16, TensorId{3}, 0xa00a0}}));
  // Every shard is on the owner's tile: the exchange phase is present but empty, nothing is staged.
  ASSERT_EQ(s.phases.size(), 3u);
  EXPECT_TRUE(s.phases[1].exchange()->transfers.empty());
  for (const Allocation& a : s.allocations) EXPECT_FALSE(a.kind.is_staging());
  // The output's lifetime opens at phase 2, the new compute phase, and never closes.
  EXPECT_EQ(s.allocations.back(), (Allocation{TensorId{4}, 0, 0xa0000, 128, 2, kLiveForever, AllocationKind::Home{}}));
  verify_and_lower(s);
}

// Two shards on one tile receive the affine rows once and both read that one copy; a copy per
// shard would send each affine row twice to the tile in one phase, which no exchange can lower.
TEST(AppendAffineLayerNorm, ShardsOnOneTileShareOneStagedCopy) {
  std::vector<RowShardPlacement> input;
  // Tile 0 holds one 128-byte shard and tile 1 two, at 0xa0000 and 0xa0080; tile 2 holds none and
  // gets no transfers.
  Schedule s = schedule_with_shards(3, {{0, 4, 0xa0000}, {1, 4, 0xa0000}, {1, 4, 0xa0080}}, input);
  auto appended = append_affine_layer_norm_f16(s, input, {0xa0000, 0xe8000, kEpsilon});
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  const TensorId gamma = appended->affine[0].tensor;
  const TensorId beta = appended->affine[1].tensor;
  // Tile 0 carries the fewest resident bytes, 128 against 256, so it owns the affine rows.
  EXPECT_EQ(appended->affine[0].tile, 0);

  // Each row is 16 × 2 = 32 bytes and goes to tile 1 once, though it holds two shards.
  EXPECT_EQ(s.phases[0].exchange()->transfers, (std::vector<Transfer>{{0, 1, gamma, 32}, {0, 1, beta, 32}}));
  std::vector<Allocation> staging;
  for (const Allocation& a : s.allocations)
    if (a.kind.is_staging()) staging.push_back(a);
  // The staged copies sit side by side from the window base, at 0x50000 and 0x50020, spanning
  // phases 0 to 1.
  EXPECT_EQ(staging, (std::vector<Allocation>{{gamma, 1, 0x50000, 32, 0, 1, AllocationKind::ExchangeStaging{0}},
                                              {beta, 1, 0x50020, 32, 0, 1, AllocationKind::ExchangeStaging{0}}}));
  // The two outputs on tile 1 lie apart, above both inputs.
  EXPECT_EQ(appended->output[1].address, 0xa0100u);
  // 0xa0100 + 128 bytes = 0xa0180.
  EXPECT_EQ(appended->output[2].address, 0xa0180u);

  const auto programs = verify_and_lower(s);
  for (std::size_t shard : {1uz, 2uz}) {
    SCOPED_TRACE(shard);
    const auto* command = lowered_command(programs, 1, 1, appended->output[shard].tensor);
    ASSERT_NE(command, nullptr);
    // Both commands on tile 1 read gamma from the one staged copy.
    EXPECT_EQ(command->input_addresses[1], 0x50000u);
  }
}

// Policy arenas may end or begin at the edges of the receive window [0x50000, 0x58000) but not
// overlap it, even by the 8 bytes of the second and third cases.
TEST(AppendAffineLayerNorm, PolicyArenaInTheExchangeWindowIsRefused) {
  struct Case {
    std::vector<MemoryArena> resident;
    std::vector<MemoryArena> transient;
    std::optional<CompileError> expected;
  } cases[] = {
      {{{0x48000, 0x50000}}, {{0x58000, 0x60000}}, std::nullopt},  // touching the window is fine
      {{{0xa0000, 0xa1000}, {0x4f000, 0x50008}},
       {{0xa1000, 0xa4000}},
       CompileError::memory("memory policy arena [0x4f000, 0x50008) overlaps the exchange receive window")},
      {{{0xa0000, 0xa1000}},
       {{0x57ff8, 0x60000}},
       CompileError::memory("memory policy arena [0x57ff8, 0x60000) overlaps the exchange receive window")},
      {{{0x50000, 0x58000}},
       {{0x40000, 0xe0000}},  // resident arenas are reported first
       CompileError::memory("memory policy arena [0x50000, 0x58000) overlaps the exchange receive window")},
      {{{0x50000, 0x58000}}, {}, CompileError::memory("invalid tile-memory policy")},  // validation comes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected ? c.expected->to_string() : "accepted");
    std::vector<RowShardPlacement> input;
    // The shards at 0x60000 lie outside every arena of the accepted case.
    Schedule s = schedule_with_shards(2, {{0, 4, 0x60000}, {1, 4, 0x60000}}, input);
    const Schedule before = s;
    MemoryPolicy policy{ResidentTileAssignment::Balanced{}, c.resident, c.transient, {}};
    auto appended = append_affine_layer_norm_f16_with_memory_policy(s, input, {0xa0000, 0xe8000, kEpsilon}, policy);
    if (!c.expected) {
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
      // Two 32-byte rows stacked down from the top of the resident arena [0x48000, 0x50000) start
      // at 0x50000 - 64; the output takes the bottom of the transient arena.
      EXPECT_EQ(appended->affine[0].address, 0x50000u - 64);
      EXPECT_EQ(appended->output[0].address, 0x58000u);
      verify_and_lower(s);
      continue;
    }
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), *c.expected);
    EXPECT_EQ(s, before);
  }
}

// Staged side by side, the affine rows must fit the 32 KiB receive window: 8,192 columns fill it,
// 8,208 would run past it, and are refused even when no shard needs them staged.
TEST(AppendAffineLayerNorm, AffineRowsAreBoundedByTheExchangeWindow) {
  std::vector<RowShardPlacement> widest;
  // 8192 columns make each affine row 16,384 bytes, and the pair exactly fills the 32,768-byte
  // window.
  Schedule two_tiles = schedule_with_shards(2, {{0, 1, 0xa0000}, {1, 1, 0xa0000}}, widest, 8192);
  auto appended = append_affine_layer_norm_f16(two_tiles, widest, {0xa0000, 0xe8000, kEpsilon});
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(two_tiles.phases[0].exchange()->transfers.size(), 2u);
  verify_and_lower(two_tiles);

  std::vector<RowShardPlacement> too_wide;
  // 8208 × 2 × 2 = 32,832 bytes, 64 over the window, on a single tile where nothing would be
  // staged.
  Schedule one_tile = schedule_with_shards(1, {{0, 1, 0xa0000}}, too_wide, 8208);
  const Schedule before = one_tile;
  auto refused = append_affine_layer_norm_f16(one_tile, too_wide, {0xa0000, 0xe8000, kEpsilon});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CompileError::graph("layer norm affine rows of 32832 bytes exceed the exchange window"));
  EXPECT_EQ(one_tile, before);
}

// Epsilon becomes round(epsilon × 2^30) with halves away from zero; the cases bound the accepted
// value between 1 and 0xfffff, and every other value, including zero, negative, infinite and NaN
// ones, gets the generic incompatibility error.
TEST(AppendAffineLayerNorm, EpsilonBecomesQ30Argument) {
  struct Case {
    float epsilon;
    std::optional<std::uint32_t> q30;  // nullopt: refused
  } cases[] = {
      {1e-6f, 1074},
      {std::ldexp(1.0f, -31), 1},  // 0.5 rounds away from zero
      {std::ldexp(1.0f, -32), std::nullopt},
      {std::ldexp(1048575.0f, -30), 0xfffff},
      {std::nextafter(std::ldexp(1.0f, -10), 0.0f), std::nullopt},  // rounds up to 2^20
      {std::ldexp(1.0f, -10), std::nullopt},
      {0.001f, std::nullopt},
      {0.0f, std::nullopt},
      {-1e-6f, std::nullopt},
      {std::numeric_limits<float>::infinity(), std::nullopt},
      {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epsilon);
    std::vector<RowShardPlacement> input;
    Schedule s = schedule_with_shards(1, {{0, 4, 0xa0000}}, input);
    auto appended = append_affine_layer_norm_f16(s, input, {0xa0000, 0xe8000, f32_bits(c.epsilon)});
    if (!c.q30) {
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error(),
                CompileError::graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon"));
      continue;
    }
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    // arguments[2] holds the Q30 value: 2^-31 × 2^30 = 0.5 becomes 1, while 2^-32 gives 0.25,
    // which rounds to 0 and is refused.
    EXPECT_EQ(s.phases[1].compute()->commands[0].arguments[2], *c.q30);
  }
}

// Each case is refused with the same graph error: 1000 columns is not a multiple of 16, tile 2
// lies outside the schedule's two tiles, and 0xa0004 is off the 8-byte alignment, whether in a
// shard or in the data base.
TEST(AppendAffineLayerNorm, UnusableShardsOrSramAreRefusedUnchanged) {
  const CompileError incompatible =
      CompileError::graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
  const RowShardPlacement good{0, 0, 4, 16, TensorId{0}, 0xa0000};
  const AppendAffineLayerNormConfig sram{0xa0000, 0xe8000, kEpsilon};
  const MemoryPolicy policy{ResidentTileAssignment::Balanced{}, {{0xa0000, 0xe8000}}, {{0xa0000, 0xe8000}}, {}};
  auto with = [&](auto change) {
    RowShardPlacement shard = good;
    change(shard);
    return shard;
  };
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> input;
    AppendAffineLayerNormConfig config;
  } cases[] = {
      {"no shards", {}, sram},
      {"zero columns", {with([](auto& s) { s.columns = 0; })}, sram},
      {"columns 1000", {with([](auto& s) { s.columns = 1000; })}, sram},
      {"mixed columns", {good, with([](auto& s) { s.columns = 32; })}, sram},
      {"tile beyond the schedule", {good, with([](auto& s) { s.tile = 2; })}, sram},
      {"unaligned shard", {with([](auto& s) { s.address = 0xa0004; })}, sram},
      {"unaligned data base", {good}, {0xa0004, 0xe8000, kEpsilon}},
      {"empty data range", {good}, {0xa0000, 0xa0000, kEpsilon}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s;
    s.tile_count = 2;
    s.allocations = {resident_home(0, 0, 0xa0000, 128), resident_home(0, 1, 0xa0000, 128)};
    const Schedule before = s;
    // A policy of its own, so that the configuration's SRAM range is checked by itself.
    auto appended = append_affine_layer_norm_f16_with_memory_policy(s, c.input, c.config, policy);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), incompatible);
    EXPECT_EQ(s, before);
  }
}

// The full planner gives one message for a bad shape or SRAM range, its own messages for too few
// tiles and a shard that does not fit, and passes on the append's epsilon error.
TEST(PlanAffineLayerNorm, ConfigurationErrors) {
  const std::string invalid =
      "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM";
  auto with = [](auto change) {
    AffineLayerNormConfig config = encoder_sized();
    change(config);
    return config;
  };
  struct Case {
    AffineLayerNormConfig config;
    CompileError expected;
  } cases[] = {
      {with([](auto& c) { c.rows = 0; }), CompileError::graph(invalid)},
      {with([](auto& c) { c.columns = 1000; }), CompileError::graph(invalid)},
      {with([](auto& c) { c.row_block_dimension = 0; }), CompileError::graph(invalid)},
      {with([](auto& c) { c.tile_count = 0; }), CompileError::graph(invalid)},
      {with([](auto& c) { c.data_base = 0xe8000; }), CompileError::graph(invalid)},
      {with([](auto& c) { c.data_base = 0xa0004; }), CompileError::graph(invalid)},
      {with([](auto& c) { c.tile_count = 60; }),
       CompileError::graph("FP16 affine layer norm needs 61 tiles for its row shards but only 60 are available")},
      {with([](auto& c) { c.data_limit = 0xa0000 + 12 * 1152 * 2 - 8; }),
       CompileError::memory("FP16 affine layer norm shard 0 exceeds 0xa6bf8")},
      {with([](auto& c) { c.epsilon_bits = f32_bits(0.001f); }),
       CompileError::graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon")},
  };
  // 60 tiles are one fewer than the 61 shards, and 0xa0000 + 27,648 - 8 = 0xa6bf8 leaves shard 0
  // eight bytes short.
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.config));
    auto plan = plan_affine_layer_norm_f16(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.expected);
  }
}

// 655360 is 0xa0000: the debug text prints addresses in decimal.
TEST(RowShardPlacement, DebugTextNamesEveryField) {
  EXPECT_EQ(debug_string(RowShardPlacement{1, 4, 4, 16, TensorId{3}, 0xa0000}),
            "RowShardPlacement { tile: 1, row_start: 4, rows: 4, columns: 16, tensor: TensorId(3), address: 655360 }");
}

}  // namespace
}  // namespace zar
