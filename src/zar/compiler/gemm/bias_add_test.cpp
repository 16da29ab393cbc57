/*
 * Tests the C16 bias add by building output blocks with home allocations, running the append, and
 * checking the returned bias placements, transfers, commands and allocations. Most tests then
 * verify the schedule and lower it for the V420 topology. They then read back which address each
 * lowered bias add takes its bias from, covering shared staging, owner-local columns, arena
 * preference, window exhaustion and error cases.
 */
#include "zar/compiler/gemm/bias_add.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/topology.hpp"

namespace zar {
namespace {

const exchange::Topology& v420() {
  // The topology is built once on first use and reused by every test.
  static const exchange::Topology topology = exchange::Topology::v420();
  return topology;
}

// Verifies the schedule and lowers it for the V420 topology; returns the tile programs.
std::vector<LoweredTileProgram> verify_and_lower(const Schedule& s) {
  auto verified = verify_schedule(s);
  // EXPECT rather than ASSERT lets the test continue. On failure an empty program list is
  // returned, and bias_address then yields nullopt.
  EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
  auto programs = s.lower_tile_programs(v420());
  EXPECT_TRUE(programs.has_value()) << programs.error().to_string();
  return programs ? std::move(*programs) : std::vector<LoweredTileProgram>{};
}

// The address the lowered bias add on `tile` producing `block` reads its bias from.
std::optional<std::uint32_t> bias_address(const std::vector<LoweredTileProgram>& programs, std::uint16_t tile,
                                          TensorId block) {
  if (tile >= programs.size()) return std::nullopt;
  // Input 1 is the bias, because bias commands list inputs as {block, bias}.
  for (const LoweredTileStep& step : programs[tile].steps)
    if (const auto* compute = step.compute(); compute && compute->command->output == block)
      return compute->command->input_addresses[1];
  return std::nullopt;
}

// 12 x 64 output blocks, each resident at 0xa0000 + 0x600 x (its position among its tile's blocks).
struct Output {
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
};
// Position of one output block: its tile and its block coordinates.
struct BlockAt {
  std::uint16_t tile;
  std::uint16_t block_row;
  std::uint16_t block_column;
};
// Tensor ids follow layout order. Each block has 12 rows and 64 columns, taking 0x600 = 12 x 64 x
// 2 bytes, with row_start 12 x row and column_start 64 x column.
Output output_blocks(std::uint16_t tile_count, std::initializer_list<BlockAt> layout) {
  Output o;
  o.schedule.tile_count = tile_count;
  std::vector<std::uint32_t> next_address(tile_count, 0xa0000);
  for (const BlockAt& at : layout) {
    const TensorId tensor{o.blocks.size()};
    const std::uint32_t address = next_address[at.tile];
    next_address[at.tile] += 0x600;
    o.blocks.push_back(BlockPlacement{tensor, at.tile, address, at.block_row, at.block_column,
                                      static_cast<std::uint16_t>(12 * at.block_row), 12,
                                      static_cast<std::uint16_t>(64 * at.block_column), 64});
    o.schedule.allocations.push_back(
        Allocation{tensor, at.tile, address, 0x600, 0, kLiveForever, AllocationKind::Home{}});
  }
  return o;
}

TEST(AppendBiasF16C16, TwoByTwoGrid) {
  // With one block per tile, tiles 0 and 1 own columns 0 and 1, and tiles 2 and 3 receive those
  // biases.
  Output o = output_blocks(4, {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 1}});
  auto biases = append_bias_f16_c16(o.schedule, o.blocks, 0xa0000, 0xe8000);
  ASSERT_TRUE(biases.has_value()) << biases.error().to_string();
  // Each bias sits at 0xa0600, just past its owner's home block at 0xa0000..0xa0600.
  EXPECT_EQ(*biases, (std::vector<BlockPlacement>{{TensorId{4}, 0, 0xa0600, 0, 0, 0, 1, 0, 64},
                                                  {TensorId{5}, 1, 0xa0600, 0, 1, 0, 1, 64, 64}}));
  const Schedule& s = o.schedule;
  ASSERT_EQ(s.phases.size(), 2u);
  EXPECT_EQ(s.phases[0].exchange()->transfers,
            (std::vector<Transfer>{{0, 2, TensorId{4}, 128}, {1, 3, TensorId{5}, 128}}));
  const auto* compute = s.phases[1].compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{1});
  ASSERT_EQ(compute->commands.size(), 4u);
  KernelCommand expected{
      .tile = 3,
      .output = TensorId{3},
      .inputs = {TensorId{3}, TensorId{5}},
      .arguments = {12, 2, 0},
      .specialization = {"add_bias_f16_c16", {12, 64}, 6, "blocked-bias", 8},
      .metadata = {},
  };
  expected.metadata.insert_or_assign("label", "blocked bias add");
  expected.metadata.insert_or_assign("row_start", "12");
  expected.metadata.insert_or_assign("column_start", "64");
  EXPECT_EQ(compute->commands[3], expected);
  // Index 4 is the first new allocation, after the four home blocks.
  EXPECT_EQ(s.allocations[4], (Allocation{TensorId{4}, 0, 0xa0600, 128, 0, kLiveForever, AllocationKind::Home{}}));
  // The last allocation is tile 3's staged copy, live from phase 0 to phase 1.
  EXPECT_EQ(s.allocations.back(), (Allocation{TensorId{5}, 3, 0x50000, 128, 0, 1, AllocationKind::ExchangeStaging{0}}));

  const auto programs = verify_and_lower(s);
  EXPECT_EQ(bias_address(programs, 0, TensorId{0}), 0xa0600u);  // the owner reads its home
  EXPECT_EQ(bias_address(programs, 3, TensorId{3}), 0x50000u);
}

// Two output blocks of one column on one tile: the bias arrives there once and both read it.
TEST(AppendBiasF16C16, BlocksOfOneColumnOnOneTileShareTheStagedBias) {
  // Tile 1 holds tensors 2 and 3 of column 0 and tensor 4 of column 1. Column 0 is staged first at
  // 0x50000, then column 1 at 0x50080.
  Output o = output_blocks(3, {{0, 0, 0}, {2, 0, 1}, {1, 1, 0}, {1, 2, 0}, {1, 1, 1}});
  auto biases = append_bias_f16_c16(o.schedule, o.blocks, 0xa0000, 0xe8000);
  ASSERT_TRUE(biases.has_value()) << biases.error().to_string();
  const TensorId bias0 = (*biases)[0].tensor;
  const TensorId bias1 = (*biases)[1].tensor;
  EXPECT_EQ(o.schedule.phases[0].exchange()->transfers,
            (std::vector<Transfer>{{0, 1, bias0, 128}, {2, 1, bias1, 128}}));

  const auto programs = verify_and_lower(o.schedule);
  EXPECT_EQ(bias_address(programs, 1, TensorId{2}), 0x50000u);
  EXPECT_EQ(bias_address(programs, 1, TensorId{3}), 0x50000u);
  EXPECT_EQ(bias_address(programs, 1, TensorId{4}), 0x50080u);
}

TEST(AppendBiasF16C16, ColumnsOnTheirOwnersTileNeedNoExchange) {
  // Tile 0 owns column 0 and holds both of its blocks, while tile 1 owns column 1, so nothing
  // needs to be sent.
  Output o = output_blocks(2, {{0, 0, 0}, {0, 1, 0}, {1, 0, 1}});
  ASSERT_TRUE(append_bias_f16_c16(o.schedule, o.blocks, 0xa0000, 0xe8000).has_value());
  ASSERT_EQ(o.schedule.phases.size(), 2u);
  EXPECT_TRUE(o.schedule.phases[0].exchange()->transfers.empty());
  verify_and_lower(o.schedule);
}

// Arenas are tried in order: the first is full, so the bias goes to the second.
TEST(AppendBiasF16C16, ArenasInPreferenceOrder) {
  // The home block fills the first arena 0xa0000..0xa0600 exactly.
  Output o = output_blocks(1, {{0, 0, 0}});
  const MemoryArena arenas[] = {{0xa0000, 0xa0600}, {0xb0000, 0xb1000}};
  auto biases = append_bias_f16_c16_in_arenas(o.schedule, o.blocks, arenas);
  ASSERT_TRUE(biases.has_value()) << biases.error().to_string();
  EXPECT_EQ((*biases)[0].address, 0xb0000u);
  verify_and_lower(o.schedule);
}

// One tile receiving 256 biases of 128 bytes fills its window; a 257th does not fit.
TEST(AppendBiasF16C16, StagingExhaustsTheWindow) {
  for (std::uint16_t columns : std::initializer_list<std::uint16_t>{256, 257}) {
    SCOPED_TRACE(columns);
    Output o;
    o.schedule.tile_count = 2;
    for (std::uint16_t c = 0; c < columns; ++c) {
      for (std::uint16_t tile = 0; tile < 2; ++tile) {
        const TensorId tensor{o.blocks.size()};
        // Tile 0's block is pushed first for each column, so tile 0 owns every column and tile 1
        // receives every bias.
        const std::uint32_t address = 0xa0000 + 0x80u * c;
        o.blocks.push_back(
            BlockPlacement{tensor, tile, address, tile, c, tile, 1, static_cast<std::uint16_t>(64 * c), 64});
        o.schedule.allocations.push_back(
            Allocation{tensor, tile, address, 0x80, 0, kLiveForever, AllocationKind::Home{}});
      }
    }
    auto biases = append_bias_f16_c16(o.schedule, o.blocks, 0xa0000, 0xe8000);
    if (columns == 256) {
      ASSERT_TRUE(biases.has_value()) << biases.error().to_string();
      // The 256th bias is staged at 0x50000 + 255 x 0x80 = 0x57f80.
      EXPECT_EQ(o.schedule.allocations.back().address, 0x57f80u);
      ASSERT_TRUE(verify_schedule(o.schedule).has_value());
    } else {
      ASSERT_FALSE(biases.has_value());
      EXPECT_EQ(biases.error(), CompileError::memory("C16 bias staging exhausts tile 1 exchange window"));
      EXPECT_TRUE(o.schedule.phases.empty());
    }
  }
}

TEST(AppendBiasF16C16, ErrorsLeaveTheScheduleUntilPlacement) {
  const std::string invalid = "C16 bias add requires 64-column output blocks and aligned SRAM";
  const BlockPlacement block{TensorId{0}, 0, 0xa0000, 0, 0, 0, 12, 0, 64};
  BlockPlacement wide = block;
  wide.columns = 128;
  BlockPlacement far = block;
  far.tile = 2;
  BlockPlacement third_column = block;
  third_column.block_column = 2;
  const MemoryArena sram[] = {{0xa0000, 0xe8000}};
  // A base of 0xa0004 leaves a remainder of 4 modulo 8.
  const MemoryArena unaligned[] = {{0xa0004, 0xe8000}};
  struct Case {
    const char* name;
    std::vector<BlockPlacement> output;
    std::span<const MemoryArena> arenas;
    CompileError expected;
    bool unchanged;
  } cases[] = {
      {"no blocks", {}, sram, CompileError::graph(invalid), true},
      {"128 columns", {block, wide}, sram, CompileError::graph(invalid), true},
      {"unaligned base", {block}, unaligned, CompileError::graph(invalid), true},
      {"no arena", {block}, {}, CompileError::graph(invalid), true},
      {"tile beyond the schedule",
       {block, far},
       sram,
       CompileError::graph("C16 bias add output block on tile 2 is outside the schedule's 2 tiles"),
       true},
      // Column 0's bias is already placed when column 1 turns out to be missing.
      {"missing column",
       {block, third_column},
       sram,
       CompileError::graph("C16 output has a missing column block"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s;
    s.tile_count = 2;
    // Every case starts from one home block on tile 0, and `before` captures this state for the
    // unchanged cases.
    s.allocations = {Allocation{TensorId{0}, 0, 0xa0000, 1536, 0, kLiveForever, AllocationKind::Home{}}};
    const Schedule before = s;
    auto biases = append_bias_f16_c16_in_arenas(s, c.output, c.arenas);
    ASSERT_FALSE(biases.has_value());
    EXPECT_EQ(biases.error(), c.expected);
    // No case appends a phase, including the missing-column case, which does leave an allocation
    // behind.
    EXPECT_TRUE(s.phases.empty());
    if (c.unchanged) {
      EXPECT_EQ(s, before);
    }
  }
}

}  // namespace
}  // namespace zar
