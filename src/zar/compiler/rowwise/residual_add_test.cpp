/*
 * Exercises append_add_f16_row_shards_in_place on schedules that hold every destination and source
 * shard resident, then checks the appended exchange transfers, the staging allocations, the
 * compute commands and, through verify_and_lower, the input addresses the lowered commands read.
 * The cases cover sources read in place versus staged, matching by row range rather than position,
 * stacking of staged copies at 32-byte boundaries, one send per source and tile, filling and
 * overflowing the receive window, sources as large as the window, and rejected inputs. Error cases
 * compare the schedule with a copy taken before the call.
 */
#include "zar/compiler/rowwise/residual_add.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/rowwise/rowwise_test_util.hpp"
#include "zar/exchange/error.hpp"

namespace zar {
namespace {

using rowwise_test::lowered_command;
using rowwise_test::resident_home;
using rowwise_test::verify_and_lower;

// A schedule holding every given shard resident at its address.
Schedule schedule_holding(std::uint16_t tile_count, std::initializer_list<std::span<const RowShardPlacement>> lists) {
  Schedule s;
  s.tile_count = tile_count;
  // Each shard, destination or source, gets a Home allocation live [0, kLiveForever) sized by
  // row_shard_bytes, so the verifier finds storage for every tensor the add reads or writes.
  for (auto list : lists)
    for (const RowShardPlacement& shard : list)
      s.allocations.push_back(resident_home(shard.tensor.value, shard.tile, shard.address,
                                            static_cast<std::uint32_t>(row_shard_bytes(shard))));
  return s;
}

// Staging allocations in the order the add appended them, which follows the order of the
// destination shards.
std::vector<Allocation> staging_of(const Schedule& s) {
  std::vector<Allocation> staging;
  for (const Allocation& a : s.allocations)
    if (a.kind.is_staging()) staging.push_back(a);
  return staging;
}

TEST(AppendAddF16RowShardsInPlace, OnlyRemoteSourcesMove) {
  // Destination 0 and its source (tensor 2) share tile 0, so it is read in place; destination 1 on
  // tile 1 takes tensor 3 from tile 2, one transfer of 4 x 16 x 2 = 128 bytes staged at the bottom
  // of tile 1's window, live from exchange phase 0 to compute phase 1.
  const std::vector<RowShardPlacement> destination = {{0, 0, 4, 16, TensorId{0}, 0xa0000},
                                                      {1, 4, 4, 16, TensorId{1}, 0xa0000}};
  const std::vector<RowShardPlacement> source = {{0, 0, 4, 16, TensorId{2}, 0xa0080},
                                                 {2, 4, 4, 16, TensorId{3}, 0xa0000}};
  Schedule s = schedule_holding(3, {destination, source});
  auto result = append_add_f16_row_shards_in_place(s, destination, source);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, destination);

  ASSERT_EQ(s.phases.size(), 2u);
  EXPECT_EQ(s.phases[0].exchange()->transfers, (std::vector<Transfer>{{2, 1, TensorId{3}, 128}}));
  EXPECT_EQ(staging_of(s),
            (std::vector<Allocation>{{TensorId{3}, 1, 0x50000, 128, 0, 1, AllocationKind::ExchangeStaging{0}}}));
  const auto* compute = s.phases[1].compute();
  EXPECT_EQ(compute->op, OpId{1});
  ASSERT_EQ(compute->commands.size(), 2u);
  // Arguments are the 32-bit unit count 128 / 4 = 32, then 32 / 6 = 5 and 32 % 6 = 2 for the six
  // workers.
  KernelCommand expected{
      .tile = 1,
      .output = TensorId{1},
      .inputs = {TensorId{1}, TensorId{3}},
      .arguments = {32, 5, 2},
      .specialization = {"add_f16", {4, 16}, 6, "row-sharded-residual", 4},
      .metadata = {},
  };
  expected.metadata.insert_or_assign("label", "row-sharded residual add");
  expected.metadata.insert_or_assign("row_start", "4");
  expected.metadata.insert_or_assign("rows", "4");
  expected.metadata.insert_or_assign("columns", "16");
  EXPECT_EQ(compute->commands[1], expected);
  EXPECT_EQ(compute->commands[0].inputs, (CommandInputs{TensorId{0}, TensorId{2}}));

  const auto programs = verify_and_lower(s);
  const auto* local = lowered_command(programs, 0, 1, TensorId{0});
  ASSERT_NE(local, nullptr);
  // The local source is read from its Home address, not from the window.
  EXPECT_EQ(local->input_addresses[1], 0xa0080u);  // read in place

  // Sources are matched by row range, not position.
  Schedule reordered = schedule_holding(3, {destination, source});
  // Reversing the sources still pairs each destination with the same row range, so the resulting
  // schedule is identical.
  const std::vector<RowShardPlacement> reversed = {source[1], source[0]};
  ASSERT_TRUE(append_add_f16_row_shards_in_place(reordered, destination, reversed).has_value());
  EXPECT_EQ(reordered, s);
}

// Two destination shards on one tile, each with a remote source: the staged copies are stacked at
// 32-byte boundaries instead of both landing at the bottom of the window.
TEST(AppendAddF16RowShardsInPlace, RemoteSourcesIntoOneTileGetDisjointStaging) {
  // Each source is 4 x 18 x 2 = 144 bytes; the cursor moves to 0x50000 + 144 rounded up to 32,
  // which is 0x500a0.
  const std::vector<RowShardPlacement> destination = {{1, 0, 4, 18, TensorId{0}, 0xa0000},
                                                      {1, 4, 4, 18, TensorId{1}, 0xa0100}};
  const std::vector<RowShardPlacement> source = {{0, 0, 4, 18, TensorId{2}, 0xa0000},
                                                 {2, 4, 4, 18, TensorId{3}, 0xa0000}};
  Schedule s = schedule_holding(3, {destination, source});
  auto result = append_add_f16_row_shards_in_place(s, destination, source);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(staging_of(s),
            (std::vector<Allocation>{{TensorId{2}, 1, 0x50000, 144, 0, 1, AllocationKind::ExchangeStaging{0}},
                                     {TensorId{3}, 1, 0x500a0, 144, 0, 1, AllocationKind::ExchangeStaging{0}}}));

  const auto programs = verify_and_lower(s);
  const auto* first = lowered_command(programs, 1, 1, TensorId{0});
  const auto* second = lowered_command(programs, 1, 1, TensorId{1});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->input_addresses[1], 0x50000u);
  EXPECT_EQ(second->input_addresses[1], 0x500a0u);
}

// One source added into two destinations on one tile is sent there once and read twice.
TEST(AppendAddF16RowShardsInPlace, OneSourceIsStagedOncePerTile) {
  // Both destinations cover rows 0..3, so both look up tensor 2 and tensor 3 is never read; the
  // second lookup finds (tile 1, tensor 2) already staged and adds neither a transfer nor an
  // allocation.
  const std::vector<RowShardPlacement> destination = {{1, 0, 4, 16, TensorId{0}, 0xa0000},
                                                      {1, 0, 4, 16, TensorId{1}, 0xa0080}};
  const std::vector<RowShardPlacement> source = {{0, 0, 4, 16, TensorId{2}, 0xa0000},
                                                 {0, 4, 4, 16, TensorId{3}, 0xa0080}};
  Schedule s = schedule_holding(2, {destination, source});
  ASSERT_TRUE(append_add_f16_row_shards_in_place(s, destination, source).has_value());
  EXPECT_EQ(s.phases[0].exchange()->transfers, (std::vector<Transfer>{{0, 1, TensorId{2}, 128}}));
  EXPECT_EQ(staging_of(s).size(), 1u);
  verify_and_lower(s);
}

// Four 8 KiB remote sources fill a tile's 32 KiB window exactly; a fifth does not fit.
TEST(AppendAddF16RowShardsInPlace, StagingExhaustsTheWindow) {
  // Each shard is 4 x 1024 x 2 = 8192 bytes (0x2000); four copies advance the cursor from 0x50000
  // to 0x58000, the fourth at 0x56000, while a fifth would end at 0x5a000, past the window.
  for (std::uint16_t count : std::initializer_list<std::uint16_t>{4, 5}) {
    SCOPED_TRACE(count);
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    for (std::uint16_t i = 0; i < count; ++i) {
      const auto row = static_cast<std::uint16_t>(4 * i);
      destination.push_back({1, row, 4, 1024, TensorId{i}, 0xa0000 + 0x2000u * i});
      // Source ids start at count so they never collide with destination ids.
      source.push_back({0, row, 4, 1024, TensorId{std::size_t{count} + i}, 0xa0000 + 0x2000u * i});
    }
    Schedule s = schedule_holding(2, {destination, source});
    const std::size_t allocations_before = s.allocations.size();
    auto result = append_add_f16_row_shards_in_place(s, destination, source);
    if (count == 4) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(staging_of(s).back().address, 0x56000u);
      verify_and_lower(s);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::memory("residual staging exhausts tile 1 exchange window"));
      EXPECT_TRUE(s.phases.empty());
      EXPECT_EQ(s.allocations.size(), allocations_before + 4);  // the earlier shards' staging stays
    }
  }
}

// The window bounds one remote source; a local one is read in place whatever its size.
TEST(AppendAddF16RowShardsInPlace, WindowSizedSources) {
  // 32,768 bytes pass here; the exchange lowering then refuses a transfer that large.
  const std::vector<RowShardPlacement> destination = {{1, 0, 1, 16384, TensorId{0}, 0xa0000}};
  // 32,768 bytes equal the window size, so the size check (strictly greater) passes and the single
  // copy fills the window exactly.
  const std::vector<RowShardPlacement> source = {{0, 0, 1, 16384, TensorId{1}, 0xa0000}};
  Schedule remote = schedule_holding(2, {destination, source});
  ASSERT_TRUE(append_add_f16_row_shards_in_place(remote, destination, source).has_value());
  ASSERT_TRUE(verify_schedule(remote).has_value());
  auto lowered = remote.lower_tile_programs(rowwise_test::v420());
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), CompileError(exchange::ExchangeError::count(32768 / 4)));
  EXPECT_GT(32768u / 4, exchange::MAX_TRANSFER_WORDS);

  // Here both shards sit on tile 0: 1 x 16386 x 2 = 32,772 bytes exceed the window but no size
  // check applies; units are 8193, giving 1365 and 3.
  const std::vector<RowShardPlacement> wide_destination = {{0, 0, 1, 16386, TensorId{0}, 0xa0000}};
  const std::vector<RowShardPlacement> wide_source = {{0, 0, 1, 16386, TensorId{1}, 0xb0000}};
  Schedule local = schedule_holding(1, {wide_destination, wide_source});
  ASSERT_TRUE(append_add_f16_row_shards_in_place(local, wide_destination, wide_source).has_value());
  EXPECT_TRUE(local.phases[0].exchange()->transfers.empty());
  EXPECT_TRUE(staging_of(local).empty());
  EXPECT_EQ(local.phases[1].compute()->commands[0].arguments, (CommandArguments{8193, 1365, 3}));
  verify_and_lower(local);
}

// Each case fails before any staging allocation is pushed, so the schedule must equal its copy.
TEST(AppendAddF16RowShardsInPlace, ErrorsLeaveTheSchedule) {
  const RowShardPlacement a{0, 0, 4, 16, TensorId{0}, 0xa0000};
  const RowShardPlacement b{1, 0, 4, 16, TensorId{1}, 0xa0000};
  // Takes the shard by value, applies the change and returns the copy, leaving a and b as
  // declared.
  auto with = [](RowShardPlacement shard, auto change) {
    change(shard);
    return shard;
  };
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    CompileError expected;
  } cases[] = {
      {"empty", {}, {}, CompileError::graph("row-sharded add requires matching non-empty inputs")},
      {"lengths differ", {a}, {b, b}, CompileError::graph("row-sharded add requires matching non-empty inputs")},
      {"rows differ",
       {a},
       {with(b, [](auto& s) { s.rows = 3; })},
       CompileError::graph("row-sharded add source is missing")},
      {"columns differ",
       {a},
       {with(b, [](auto& s) { s.columns = 32; })},
       CompileError::graph("row-sharded add inputs have incompatible columns")},
      {"odd columns",
       {with(a, [](auto& s) { s.columns = 15; })},
       {with(b, [](auto& s) { s.columns = 15; })},
       CompileError::graph("row-sharded add inputs have incompatible columns")},
      {"remote source beyond the window",
       {with(a,
             [](auto& s) {
               // One row of 16386 columns is 32,772 bytes, over the 32 KiB window, and tile 0
               // versus tile 1 makes the source remote.
               s.rows = 1;
               s.columns = 16386;
             })},
       {with(b,
             [](auto& s) {
               s.rows = 1;
               s.columns = 16386;
             })},
       CompileError::graph("row-sharded add source exceeds the exchange window")},
      {"destination beyond the tiles",
       {a, with(a, [](auto& s) { s.tile = 2; })},
       {b, b},
       CompileError::graph("row-sharded add shard on tile 2 is outside the schedule's 2 tiles")},
      {"source beyond the tiles",
       {a},
       {with(b, [](auto& s) { s.tile = 7; })},
       CompileError::graph("row-sharded add shard on tile 7 is outside the schedule's 2 tiles")},
  };
  // Tile checks run on the destinations before the sources, and both before any matching, so the
  // destination-tile case reports tile 2 although its sources are valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s;
    s.tile_count = 2;
    s.allocations = {resident_home(0, 0, 0xa0000, 128), resident_home(1, 1, 0xa0000, 128)};
    const Schedule before = s;
    auto result = append_add_f16_row_shards_in_place(s, c.destination, c.source);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(s, before);
  }
}

}  // namespace
}  // namespace zar
