#include "zar/compiler/gemm/appended_gemm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/lifetime.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/topology.hpp"

namespace zar {
namespace {

BlockedGemmConfig f16_gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t row_block,
                           std::uint16_t tiles) {
  return BlockedGemmConfig{
      .rows = rows,
      .inner_dimension = inner,
      .columns = columns,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = row_block,
      .tile_count = tiles,
      .data_base = 0xB0000,
      .data_limit = 0xE8000,
      .data_type = GemmDataType::F16{},
      .retain_profile_metadata = true,
  };
}

BlockPlacement a16_block(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t row_start,
                         std::uint16_t rows, std::uint16_t column_start, std::uint16_t columns = 64) {
  return BlockPlacement{TensorId{tensor}, tile, address, 0, 0, row_start, rows, column_start, columns};
}

// A parent that holds `blocks` resident, as an earlier planner would leave them.
Schedule parent_holding(std::uint16_t tiles, const std::vector<BlockPlacement>& blocks) {
  Schedule s;
  s.tile_count = tiles;
  for (const BlockPlacement& b : blocks) {
    s.allocations.push_back(Allocation{b.tensor, b.tile, b.address, std::uint32_t{b.rows} * b.columns * 2u, 0,
                                       kLiveForever, AllocationKind::Home{}});
  }
  return s;
}

MemoryPolicy policy(std::vector<MemoryArena> resident, std::vector<MemoryArena> transient,
                    ResidentTileAssignment assignment = ResidentTileAssignment::Balanced{}) {
  return MemoryPolicy{assignment, std::move(resident), std::move(transient), AllocationOccupancyCache()};
}

void expect_verified(const Schedule& s) {
  auto verified = verify_schedule(s);
  EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
}

void expect_lowers(const Schedule& s) {
  auto programs = s.lower_tile_programs(exchange::Topology::v420());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  EXPECT_EQ(programs->size(), s.tile_count);
}

std::vector<const Allocation*> homes_of(const Schedule& s, TensorId tensor) {
  std::vector<const Allocation*> homes;
  for (const Allocation& a : s.allocations)
    if (a.tensor == tensor && a.kind.is_home()) homes.push_back(&a);
  return homes;
}

// Two tiles, one 12 x 64 input block on tile 1; the GEMM's only left block is planned on tile 0.
TEST(AppendBlockedGemm, TwoTileExample) {
  Schedule parent = parent_holding(2, {a16_block(0, 1, 0xA0000, 0, 12, 0)});
  const std::vector<BlockPlacement> input = {a16_block(0, 1, 0xA0000, 0, 12, 0)};
  auto appended = append_blocked_gemm_f16_with_a16_blocks(parent, input, f16_gemm(12, 64, 64, 12, 2));
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();

  // The GEMM's ids start above the parent's tensor 0: left 1, weights 2, output 3. The weights go
  // to the top of the arena, left and output blocks to its bottom.
  ASSERT_EQ(appended->output.size(), 1u);
  ASSERT_EQ(appended->right.size(), 1u);
  EXPECT_EQ(appended->right[0], (BlockPlacement{TensorId{2}, 1, 0xE6000, 0, 0, 0, 64, 0, 64}));
  EXPECT_EQ(appended->output[0], (BlockPlacement{TensorId{3}, 1, 0xB0000, 0, 0, 0, 12, 0, 64}));

  ASSERT_EQ(parent.phases.size(), 6u);
  EXPECT_EQ(parent.phases[0], Phase(Phase::Exchange{{Transfer{1, 0, TensorId{0}, 1536}}}));
  ASSERT_TRUE(parent.phases[1].compute());
  EXPECT_EQ(parent.phases[1].compute()->op, OpId{1});
  ASSERT_EQ(parent.phases[1].compute()->commands.size(), 1u);
  KernelCommand copy;
  copy.tile = 0;
  copy.output = TensorId{1};
  copy.inputs = {TensorId{0}, TensorId{0}};
  copy.arguments = {192, 32, 0};
  copy.specialization = SpecializationKey{"copy_u64", {192}, 6, "distributed A16 GEMM input placement", 8};
  copy.metadata.insert_or_assign("column_start", "0");
  copy.metadata.insert_or_assign("label", "place distributed GEMM input");
  copy.metadata.insert_or_assign("row_start", "0");
  EXPECT_EQ(parent.phases[1].compute()->commands[0], copy);
  EXPECT_EQ(parent.allocations[1],
            (Allocation{TensorId{0}, 0, 0x50000, 1536, 0, 1, AllocationKind::ExchangeStaging{0}}));

  // Left block: written by the copy phase, dead when the GEMM's four phases end. Output: from the
  // GEMM's second phase on. Weights: resident.
  const auto left = homes_of(parent, TensorId{1});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left[0], (Allocation{TensorId{1}, 0, 0xB0000, 1536, 1, 6, AllocationKind::Home{}}));
  const auto output = homes_of(parent, TensorId{3});
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0]->live_from, 3u);
  EXPECT_EQ(output[0]->live_until, kLiveForever);
  const auto weights = homes_of(parent, TensorId{2});
  ASSERT_EQ(weights.size(), 1u);
  EXPECT_EQ(weights[0]->live_from, 0u);
  EXPECT_EQ(weights[0]->live_until, kLiveForever);
  expect_verified(parent);
  expect_lowers(parent);
}

// Four left blocks alternate between tiles 0 and 1; every input block sits on tile 1.
TEST(AppendBlockedGemm, StagingOnOneTileAscendsAndLocalBlocksAreOnlyCopied) {
  std::vector<BlockPlacement> input;
  for (std::uint16_t i = 0; i < 4; ++i) {
    input.push_back(a16_block(i, 1, 0xA0000 + 0x600u * i, 12 * (i / 2), 12, 64 * (i % 2)));
  }
  Schedule parent = parent_holding(2, input);
  auto appended = append_blocked_gemm_f16_with_a16_blocks(parent, input, f16_gemm(24, 128, 64, 12, 2));
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();

  const std::vector<Transfer> transfers = {{1, 0, TensorId{0}, 1536}, {1, 0, TensorId{2}, 1536}};
  EXPECT_EQ(parent.phases[0], Phase(Phase::Exchange{transfers}));
  const std::vector<Allocation> staging(parent.allocations.begin() + 4, parent.allocations.begin() + 6);
  EXPECT_EQ(staging, (std::vector<Allocation>{
                         {TensorId{0}, 0, 0x50000, 1536, 0, 1, AllocationKind::ExchangeStaging{0}},
                         {TensorId{2}, 0, 0x50600, 1536, 0, 1, AllocationKind::ExchangeStaging{0}},
                     }));
  std::vector<std::pair<std::uint16_t, std::size_t>> copies;  // (tile, source tensor)
  for (const KernelCommand& c : parent.phases[1].compute()->commands) copies.emplace_back(c.tile, c.inputs[0].value);
  EXPECT_EQ(copies, (std::vector<std::pair<std::uint16_t, std::size_t>>{{0, 0}, {1, 1}, {0, 2}, {1, 3}}));
  expect_verified(parent);
  expect_lowers(parent);
}

struct FailureCase {
  const char* name;
  Schedule parent;
  std::vector<BlockPlacement> input;
  BlockedGemmConfig config;
  MemoryPolicy memory;
  CompileError expected;
};

TEST(AppendBlockedGemm, FailuresLeaveTheParentUnchanged) {
  const MemoryArena data{0xB0000, 0xE8000};
  const BlockedGemmConfig small = f16_gemm(12, 64, 64, 12, 2);
  const std::vector<BlockPlacement> one_input = {a16_block(0, 1, 0xA0000, 0, 12, 0)};
  const Schedule one_parent = parent_holding(2, one_input);
  BlockedGemmConfig f32 = small;
  f32.data_type = GemmDataType::F32{};

  // Ten 8 KiB left blocks on two tiles; the fifth one bound for tile 0 overflows its 32 KiB window.
  std::vector<BlockPlacement> ten_inputs;
  for (std::uint16_t i = 0; i < 10; ++i) {
    ten_inputs.push_back(a16_block(i, 1, 0x60000 + 0x2000u * i, 64 * (i / 2), 64, 64 * (i % 2)));
  }
  std::vector<BlockPlacement> three_of_four;
  for (std::uint16_t i : std::initializer_list<std::uint16_t>{0, 2, 3}) {
    three_of_four.push_back(a16_block(i, 1, 0xA0000, 12 * (i / 2), 12, 64 * (i % 2)));
  }

  const FailureCase cases[] = {
      {"F32", one_parent, one_input, f32, policy({data}, {data}),
       CompileError::graph("A16 block composition requires an FP16 GEMM")},
      {"empty transient list", one_parent, one_input, small, policy({data}, {}),
       CompileError::memory("invalid tile-memory policy")},
      {"resident arena over the receive window", one_parent, one_input, small,
       policy({data, {0x57000, 0x60000}}, {{0x40000, 0x50020}}),
       CompileError::memory("memory policy arena [0x57000, 0x60000) overlaps the exchange receive window")},
      {"transient arena over the receive window", one_parent, one_input, small,
       policy({data, {0x40000, 0x50000}}, {{0x58000, 0x80000}, {0x4ffe0, 0x50020}}),
       CompileError::memory("memory policy arena [0x4ffe0, 0x50020) overlaps the exchange receive window")},
      {"input block on a tile beyond the schedule",
       one_parent,
       {a16_block(0, 2, 0xA0000, 0, 12, 0)},
       small,
       policy({data}, {data}),
       CompileError::graph("GEMM input block tensor 0 is on tile 2, beyond the schedule's 2 tiles")},
      {"different tile counts", parent_holding(4, one_input), one_input, small, policy({data}, {data}),
       CompileError::graph("composed schedules have different tile counts")},
      {"weights do not fit", one_parent, one_input, small, policy({{0xC0000, 0xC1000}}, {data}),
       CompileError::memory("cannot place 8192-byte resident GEMM tensor 1 on tile 1: SRAM allocation failed: no "
                            "arena can hold a 8192-byte SRAM allocation")},
      {"missing input block", parent_holding(2, three_of_four), three_of_four, f16_gemm(24, 128, 64, 12, 2),
       policy({data}, {data}), CompileError::graph("GEMM input block (0, 1) is missing")},
      {"staging exhausts the receive window", parent_holding(2, ten_inputs), ten_inputs, f16_gemm(320, 128, 64, 64, 2),
       policy({data}, {data}),
       CompileError::memory("distributed A16 GEMM input staging exhausts tile 0 exchange window")},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule parent = c.parent;
    auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(parent, c.input, c.config, c.memory);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), c.expected) << appended.error().to_string();
    EXPECT_EQ(parent, c.parent);
  }
  // A policy the appending path would refuse as invalid can still reach the planner directly.
  auto planned = plan_appended_blocked_gemm_with_memory_policy(one_parent, small, policy({}, {}));
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error(), CompileError::memory("appended GEMM requires at least one SRAM arena"));
}

// Tile 1 of a 4-tile parent holds 16 KiB from its first allocation on, tile 2 another 16 KiB from its
// second; the GEMM's one 8 KiB weight block is planned on tile 1.
TEST(PlanAppendedBlockedGemm, ResidentTileAssignmentChoosesTheRotation) {
  Schedule parent;
  parent.tile_count = 4;
  parent.allocations = {{TensorId{0}, 2, 0xC0000, 0x4000, 0, kLiveForever, AllocationKind::Home{}},
                        {TensorId{1}, 1, 0xC0000, 0x4000, 0, kLiveForever, AllocationKind::Home{}}};
  const MemoryArena data{0xB0000, 0xE8000};
  struct Case {
    const char* name;
    ResidentTileAssignment assignment;
    std::uint16_t weight_tile;
  };
  const Case cases[] = {
      {"balanced: tiles 1 and 2 are loaded, 3 is the first free one", ResidentTileAssignment::Balanced{}, 3},
      {"fixed: the planner's own tile", ResidentTileAssignment::Fixed{}, 1},
      {"window from the second allocation: only tile 1 is loaded", ResidentTileAssignment::WindowBalanced{1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, f16_gemm(12, 64, 64, 12, 4),
                                                              policy({data}, {data}, c.assignment));
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    ASSERT_EQ(plan->right.size(), 1u);
    EXPECT_EQ(plan->right[0].tile, c.weight_tile);
    EXPECT_EQ(plan->output[0].tile, c.weight_tile);  // output block 0 shares the weights' tile
  }
}

// On tile 1, X is parent data that died before the parent's end and L is data still live:
//
//   0xA0000    0xA1000         0xA3000                        0xA8000
//   [L         )[output        )                               )         current (live at the end)
//   [X ..................................................................)  all, before the output
//
// The output block reuses X's dead bytes. Added to `all` unmerged, it would leave a false gap
// above it inside X, where a High search in [0xA0000, 0xA8000) would put the weights (0xA6000).
// Merged, the first resident arena is full and the weights go to the second one.
TEST(PlanAppendedBlockedGemm, WeightsAvoidDeadParentStorageThatAnOutputReuses) {
  const BlockPlacement input = a16_block(0, 0, 0xB0000, 0, 64, 0);
  Schedule parent = parent_holding(2, {input});
  parent.phases.push_back(Phase::Compute{OpId{0}, {}});
  parent.allocations.push_back({TensorId{1}, 1, 0xA0000, 0x8000, 0, 1, AllocationKind::Home{}});             // X
  parent.allocations.push_back({TensorId{2}, 1, 0xA0000, 0x1000, 1, kLiveForever, AllocationKind::Home{}});  // L
  BlockedGemmConfig config = f16_gemm(64, 64, 64, 64, 2);  // left, output and weights: 8 KiB each
  config.data_base = 0xD0000;
  const MemoryPolicy memory =
      policy({{0xA0000, 0xA8000}, {0xC0000, 0xC8000}}, {{0xA0000, 0xA8000}}, ResidentTileAssignment::Fixed{});

  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  EXPECT_EQ(plan->left[0].tile, 0);
  EXPECT_EQ(plan->left[0].address, 0xA0000u);
  EXPECT_EQ(plan->output[0].tile, 1);
  EXPECT_EQ(plan->output[0].address, 0xA1000u);
  EXPECT_EQ(plan->right[0].tile, 1);
  EXPECT_EQ(plan->right[0].address, 0xC6000u);

  auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(parent, {&input, 1}, config, memory);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(appended->right[0].address, 0xC6000u);
  for (const Allocation& a : parent.allocations) {
    if (a.tile == 1 && a.tensor.value < 3) {
      EXPECT_FALSE(byte_ranges_intersect(a.address, a.size, appended->right[0].address, 0x2000));
    }
  }
  expect_verified(parent);
  expect_lowers(parent);
}

// The interleaved memory is a transient arena, so the first GEMM leaves its output block on tile 1
// at 0x80000, live to the end. The second GEMM computes its second output block on tile 1, with
// its accumulator at 0x80000, which relocation never moves.
TEST(AppendBlockedGemm, AccumulatorOverLiveParentOutputIsRefused) {
  const BlockPlacement input = a16_block(0, 0, 0x60000, 0, 12, 0);
  Schedule parent = parent_holding(2, {input});
  BlockedGemmConfig first = f16_gemm(12, 64, 64, 12, 2);
  first.data_base = 0xA0000;
  auto memory = MemoryPolicy::zar21(0x58000, 0xE8000, std::vector{Zar21MemoryRegion::OrdinaryHigh},
                                    std::vector{Zar21MemoryRegion::Interleaved, Zar21MemoryRegion::OrdinaryLow});
  ASSERT_TRUE(memory.has_value());
  memory->resident_tile_assignment = ResidentTileAssignment::Fixed{};

  auto one = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(parent, {&input, 1}, first, *memory);
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  ASSERT_EQ(one->output.size(), 1u);
  EXPECT_EQ(one->output[0].tile, 1);
  EXPECT_EQ(one->output[0].address, 0x80000u);
  expect_verified(parent);

  BlockedGemmConfig second = first;
  second.columns = 128;
  const Schedule before = parent;
  auto two = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(parent, one->output, second, *memory);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error(),
            CompileError::memory("appended GEMM scratch [0x80000, 0x80600) on tile 1 overlaps live parent storage"));
  EXPECT_EQ(parent, before);
}

// Chains of appended GEMMs over one parent, each consuming the previous one's output blocks:
// 48 x 128 -> 128 columns -> 64 columns (FP8 weights) -> 128 columns, on 8 tiles.
TEST(AppendBlockedGemm, ChainsOfTwoAndThreeVerifyAndLower) {
  auto memory = MemoryPolicy::zar21(0x58000, 0xE8000, std::vector{Zar21MemoryRegion::OrdinaryHigh},
                                    std::vector{Zar21MemoryRegion::OrdinaryLow, Zar21MemoryRegion::OrdinaryHigh});
  ASSERT_TRUE(memory.has_value());
  BlockedGemmConfig second = f16_gemm(48, 128, 64, 24, 8);
  second.data_type = GemmDataType::F16F8Weights{-2};
  const BlockedGemmConfig chain[] = {f16_gemm(48, 128, 128, 24, 8), second, f16_gemm(48, 64, 128, 24, 8)};

  for (std::size_t length : {2uz, 3uz}) {
    SCOPED_TRACE(length);
    std::vector<BlockPlacement> blocks;
    for (std::uint16_t i = 0; i < 4; ++i) {
      const auto tile = static_cast<std::uint16_t>((3 + 2 * i) % 8);
      blocks.push_back(a16_block(i, tile, 0x60000, 24 * (i / 2), 24, 64 * (i % 2)));
    }
    Schedule parent = parent_holding(8, blocks);
    for (std::size_t step = 0; step < length; ++step) {
      SCOPED_TRACE(step);
      std::size_t largest_before = 0;
      for (const Allocation& a : parent.allocations) largest_before = std::max(largest_before, a.tensor.value);
      const std::size_t phases_before = parent.phases.size();

      auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(parent, blocks, chain[step], *memory);
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
      expect_verified(parent);
      EXPECT_TRUE(parent.phases[phases_before].is_exchange());
      EXPECT_TRUE(parent.phases[phases_before + 1].is_compute());
      for (const BlockPlacement& b : appended->output) EXPECT_GT(b.tensor.value, largest_before);
      for (const BlockPlacement& b : appended->right) EXPECT_GT(b.tensor.value, largest_before);
      blocks = appended->output;
    }
    expect_lowers(parent);
  }
}

// A chip-scale pair: 288 input blocks scattered over 1,472 tiles, then a second GEMM of the same
// shape over the first one's output blocks.
TEST(AppendBlockedGemm, ChipScaleChainVerifies) {
  constexpr std::uint16_t kTiles = 1472;
  BlockedGemmConfig config = f16_gemm(2304, 768, 768, 96, kTiles);
  config.data_base = 0x88000;
  auto shape = plan_blocked_gemm(config);
  ASSERT_TRUE(shape.has_value()) << shape.error().to_string();
  std::vector<BlockPlacement> blocks;
  for (const BlockPlacement& left : shape->left) {
    BlockPlacement b = left;
    b.tensor = TensorId{blocks.size()};
    b.tile = static_cast<std::uint16_t>((left.tile * 7 + 5) % kTiles);
    b.address = 0x60000;
    blocks.push_back(b);
  }
  Schedule parent = parent_holding(kTiles, blocks);
  auto memory = MemoryPolicy::zar21(0x58000, 0xE8000, std::vector{Zar21MemoryRegion::OrdinaryHigh},
                                    std::vector{Zar21MemoryRegion::OrdinaryLow, Zar21MemoryRegion::OrdinaryHigh});
  ASSERT_TRUE(memory.has_value());
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step);
    auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(parent, blocks, config, *memory);
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    expect_verified(parent);
    blocks = appended->output;
  }
}

}  // namespace
}  // namespace zar
