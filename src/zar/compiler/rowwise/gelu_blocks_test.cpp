/*
 * Tests the blocked GeLU append: one command per block on its own tile with outputs right above
 * live sources, reuse of a source's bytes once its lifetime has ended, and refusals that leave the
 * schedule as it was. Accepted schedules also pass through verify_and_lower, and one lowered
 * command is read back for its in-place addresses.
 */
#include "zar/compiler/rowwise/gelu_blocks.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/rowwise/lifetime_adjusters.hpp"
#include "zar/compiler/rowwise/rowwise_test_util.hpp"

namespace zar {
namespace {

using rowwise_test::lowered_command;
using rowwise_test::resident_home;
using rowwise_test::verify_and_lower;

// Two 13 x 64 C16 blocks on tiles 0 and 1, resident at 0xa0000 (1,664 bytes each).
struct TwoBlocks {
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
};
// Tile t holds block t as tensor t, so the outputs start at tensor 2.
TwoBlocks two_blocks() {
  TwoBlocks t;
  t.schedule.tile_count = 2;
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    t.blocks.push_back(
        BlockPlacement{TensorId{tile}, tile, 0xa0000, tile, 1, static_cast<std::uint16_t>(13 * tile), 13, 64, 64});
    t.schedule.allocations.push_back(resident_home(tile, tile, 0xa0000, 1664));
  }
  return t;
}

TEST(AppendC16ToA16BlocksGelu, OneCommandPerBlockOnItsTile) {
  TwoBlocks t = two_blocks();
  auto output = append_c16_to_a16_blocks_gelu_f16(t.schedule, t.blocks, 0xa0000, 0xe8000);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  ASSERT_EQ(output->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    BlockPlacement expected = t.blocks[i];
    expected.tensor = TensorId{2 + i};
    expected.address = 0xa0680;  // right above the source block
    EXPECT_EQ((*output)[i], expected);
  }
  ASSERT_EQ(t.schedule.phases.size(), 1u);
  const auto* compute = t.schedule.phases[0].compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{0});
  ASSERT_EQ(compute->commands.size(), 2u);
  // For block 1 both inputs name source tensor 1, and 13 rows split as 13 / 6 = 2 and 13 % 6 = 1.
  KernelCommand expected{
      .tile = 1,
      .output = TensorId{3},
      .inputs = {TensorId{1}, TensorId{1}},
      .arguments = {13, 2, 1},
      .specialization = {"gelu_f16_c16_to_a16", {13, 64}, 6, "blocked-gelu", 8},
      .metadata = {},
  };
  expected.metadata.insert_or_assign("label", "blocked GeLU");
  expected.metadata.insert_or_assign("row_start", "13");
  expected.metadata.insert_or_assign("column_start", "64");
  EXPECT_EQ(compute->commands[1], expected);
  // 1664 bytes is 0x680, which puts the output at 0xa0680, live from phase 0, the appended phase,
  // onward.
  EXPECT_EQ(t.schedule.allocations.back(),
            (Allocation{TensorId{3}, 1, 0xa0680, 1664, 0, kLiveForever, AllocationKind::Home{}}));
  verify_and_lower(t.schedule);
}

// Blocks on one tile get disjoint storage; a source ended before the phase gives its bytes to the
// output, and the phase's op is its index.
TEST(AppendC16ToA16BlocksGelu, PlacesByLifetime) {
  // Adds an empty phase 0 and a third block right above block 1 on tile 1, so the GeLU becomes
  // phase 1.
  TwoBlocks t = two_blocks();
  t.schedule.phases.push_back(Phase::Compute{OpId{0}, {}});
  t.blocks.push_back(BlockPlacement{TensorId{2}, 1, 0xa0680, 1, 1, 26, 13, 64, 64});
  t.schedule.allocations.push_back(resident_home(2, 1, 0xa0680, 1664));
  // Tensor 0's bytes on tile 0 become free from phase 1, where the output is placed.
  ASSERT_TRUE(end_tensor_lifetimes(t.schedule, {TensorId{0}}).has_value());

  auto output = append_c16_to_a16_blocks_gelu_f16(t.schedule, t.blocks, 0xa0000, 0xe8000);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ((*output)[0].address, 0xa0000u);  // tile 0: the ended source's own bytes
  // Tile 1's two live sources fill [0xa0000, 0xa0d00), 0x680 bytes each.
  EXPECT_EQ((*output)[1].address, 0xa0d00u);  // tile 1: above both live sources
  // 0xa0d00 + 0x680 = 0xa1380.
  EXPECT_EQ((*output)[2].address, 0xa1380u);  // and above its neighbour's output
  EXPECT_EQ(t.schedule.phases[1].compute()->op, OpId{1});
  const auto programs = verify_and_lower(t.schedule);
  // The in-place command on tile 0 reads and writes the same address, 0xa0000.
  const auto* in_place = lowered_command(programs, 0, 1, (*output)[0].tensor);
  ASSERT_NE(in_place, nullptr);
  EXPECT_EQ(in_place->input_addresses[0], 0xa0000u);
  EXPECT_EQ(in_place->output_address, 0xa0000u);
}

// Each case fails before any change; for "no room", the 2048-byte range [0xa0000, 0xa0800) already
// holds tile 0's 1664-byte home, leaving 384 bytes for a 1664-byte output.
TEST(AppendC16ToA16BlocksGelu, ErrorsLeaveTheSchedule) {
  const std::string invalid = "blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM";
  const BlockPlacement block{TensorId{0}, 0, 0xa0000, 0, 0, 0, 13, 0, 64};
  BlockPlacement wide = block;
  wide.columns = 128;
  BlockPlacement far = block;
  far.tile = 2;
  struct Case {
    const char* name;
    std::vector<BlockPlacement> source;
    std::uint32_t data_base;
    std::uint32_t data_limit;
    CompileError expected;
  } cases[] = {
      {"no blocks", {}, 0xa0000, 0xe8000, CompileError::graph(invalid)},
      {"unaligned base", {block}, 0xa0004, 0xe8000, CompileError::graph(invalid)},
      {"empty range", {block}, 0xa0000, 0xa0000, CompileError::graph(invalid)},
      {"128 columns", {block, wide}, 0xa0000, 0xe8000, CompileError::graph(invalid)},
      {"tile beyond the schedule",
       {block, far},
       0xa0000,
       0xe8000,
       CompileError::graph("blocked C16-to-A16 GeLU block on tile 2 is outside the schedule's 2 tiles")},
      {"no room", {block}, 0xa0000, 0xa0800, CompileError::memory("no 1664-byte region in SRAM arena")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s;
    s.tile_count = 2;
    s.allocations = {resident_home(0, 0, 0xa0000, 1664)};
    const Schedule before = s;
    auto output = append_c16_to_a16_blocks_gelu_f16(s, c.source, c.data_base, c.data_limit);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), c.expected);
    EXPECT_EQ(s, before);
  }
}

}  // namespace
}  // namespace zar
