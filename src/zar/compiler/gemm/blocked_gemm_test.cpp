/*
 * Exercises plan_blocked_gemm end to end on small configurations: the 128-square F32 example, FP8
 * weights, two tiles and uneven row shards. Every successful plan first passes expect_sound. The
 * tests then pin block placement, the order of exchange and compute phases, operand and evacuation
 * transfers, kernel names, arguments and metadata, the first error each rejected configuration
 * reports, and the addresses the V420 lowering resolves. Expected ids follow the geometry's
 * numbering: left blocks, then right blocks, output blocks, accumulators, widened blocks and
 * evacuation chunks.
 */
#include "zar/compiler/gemm/blocked_gemm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "zar/compiler/gemm/row_block.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/topology.hpp"

namespace zar {
namespace {

// With n = 128 this gives a 2 x 2 grid of 64-row output blocks over 4 inner blocks of 32, so 8
// left, 8 right and 4 output blocks. All four are computed in one wave because 1472 tiles exceed 4
// blocks. Tensor ids run 0-7 left, 8-15 right, 16-19 output and 20-23 accumulators, and evacuation
// chunks start at 28.
BlockedGemmConfig square_f32(std::uint16_t n = 128) {
  return BlockedGemmConfig{
      .rows = n,
      .inner_dimension = n,
      .columns = n,
      .block_dimension = 64,
      .inner_block_dimension = 32,
      .row_block_dimension = 64,
      .tile_count = 1472,
      .data_base = 0xa0000,
      .data_limit = 0xe8000,
      .data_type = GemmDataType::F32{},
      .retain_profile_metadata = true,
  };
}

// Five 64-row shards, one column block and one inner block on four tiles give two waves, the
// second with a single block; FP8 weights with scale -3 add an expansion phase to each wave.
BlockedGemmConfig fp8_320() {
  BlockedGemmConfig c = square_f32();
  c.rows = 320;
  c.inner_dimension = c.columns = c.inner_block_dimension = 64;
  c.tile_count = 4;
  c.data_type = GemmDataType::F16F8Weights{-3};
  return c;
}

// Invariants every plan keeps: verify_schedule passes, each compute phase's op is its own index,
// and no tile runs more than two commands in one compute phase.
void expect_sound(const BlockedGemmPlan& plan) {
  const Schedule& s = plan.schedule;
  auto verified = verify_schedule(s);
  EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
  EXPECT_TRUE(s.layouts.empty());
  EXPECT_TRUE(s.peak_sram.empty());
  // Counts are reset for each compute phase; a copy phase may hold two commands on one tile, one
  // per evacuation chunk of the block stored there.
  std::vector<int> per_tile(s.tile_count);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* compute = s.phases[p].compute();
    if (!compute) continue;
    EXPECT_EQ(compute->op.value, p);
    std::fill(per_tile.begin(), per_tile.end(), 0);
    for (const KernelCommand& command : compute->commands) {
      ASSERT_LT(command.tile, s.tile_count);
      EXPECT_LE(++per_tile[command.tile], 2) << "phase " << p << " tile " << command.tile;
      EXPECT_EQ(command.inputs.size(), 2u);
      EXPECT_EQ(command.specialization.worker_count, 6);
    }
  }
}

// Returns the plan unchanged so a caller can still inspect an error; soundness is only checked on
// success.
Result<BlockedGemmPlan> plan_checked(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  if (plan) expect_sound(*plan);
  return plan;
}

// Linear scan returning the first allocation of the tensor whose kind reports is_home, or nullptr
// when there is none.
const Allocation* home_of(const Schedule& s, TensorId tensor) {
  for (const Allocation& a : s.allocations)
    if (a.tensor == tensor && a.kind.is_home()) return &a;
  return nullptr;
}

TEST(PlanBlockedGemm, F32SquareExample) {
  auto plan = plan_checked(square_f32());
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const Schedule& s = plan->schedule;
  EXPECT_EQ(s.tile_count, 1472);

  // Left block (r, i) gets id 4r + i and is placed on tile id mod 1472, so each id equals its
  // tile; each of these tiles holds one block, which therefore starts at data_base.
  ASSERT_EQ(plan->left.size(), 8u);
  for (std::size_t n = 0; n < 8; ++n) {
    const BlockPlacement& b = plan->left[n];
    EXPECT_EQ(b.tensor.value, n);
    EXPECT_EQ(b.tile, n);
    EXPECT_EQ(b.address, 0xa0000u);
    EXPECT_EQ(b.block_row * 4 + b.block_column, n);  // block (r, i) is 4r + i
  }
  ASSERT_EQ(plan->right.size(), 8u);
  for (std::size_t n = 0; n < 8; ++n) {
    EXPECT_EQ(plan->right[n].tensor.value, 8 + n);
    // Right blocks continue the ids after the 8 left ones and land on tiles 8 to 15, again alone
    // on their tile.
    EXPECT_EQ(plan->right[n].tile, 8 + n);
    EXPECT_EQ(plan->right[n].address, 0xa0000u);
  }
  ASSERT_EQ(plan->output.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    const BlockPlacement& b = plan->output[k];
    EXPECT_EQ(b.tensor.value, 16 + k);
    // Output block k is placed with key k + 1. Tile k + 1 already holds left block k + 1, which is
    // 64 x 32 F32 elements (8192 bytes), so the output starts at 0xa2000.
    EXPECT_EQ(b.tile, 1 + k);
    EXPECT_EQ(b.address, 0xa0000u + 64 * 32 * 4);  // right after the left block on its tile
    EXPECT_EQ(b.rows, 64);
    // Accumulator 20 + k on the computing tile k.
    const Allocation* accumulator = home_of(s, TensorId{20 + k});
    ASSERT_NE(accumulator, nullptr);
    EXPECT_EQ(accumulator->tile, k);
    EXPECT_EQ(accumulator->address, 0x80000u);
    EXPECT_EQ(accumulator->size, 64u * 64 * 4);
  }

  // One wave with 4 inner blocks emits an exchange and a product for each (phases 0 to 7), then
  // the evacuation exchange (8) and the copy (9), so exchanges fall on even indices.
  ASSERT_EQ(s.phases.size(), 10u);
  for (std::size_t p = 0; p < 10; ++p) EXPECT_EQ(s.phases[p].is_exchange(), p % 2 == 0) << p;
  // Both operands are 8192 bytes: a 64 x 32 F32 left block or a 32 x 64 F32 right block. For inner
  // block 0, block (r, c) is computed on tile 2r + c and needs left block 4r and right block 8 +
  // c.
  const std::uint32_t bytes = 8192;
  const std::vector<Transfer> first = {
      {8, 0, TensorId{8}, bytes},                              // tile 0 already holds left block 0
      {0, 1, TensorId{0}, bytes}, {9, 1, TensorId{9}, bytes},  // block (0, 1)
      {4, 2, TensorId{4}, bytes}, {8, 2, TensorId{8}, bytes},  // block (1, 0)
      {4, 3, TensorId{4}, bytes}, {9, 3, TensorId{9}, bytes},  // block (1, 1)
  };
  EXPECT_EQ(s.phases[0].exchange()->transfers, first);
  // No staging for the operand already resident: tile 0 reads left block 0 from its home.
  for (const Allocation& a : s.allocations) EXPECT_FALSE(a.tensor.value == 0 && a.tile == 0 && a.kind.is_staging());

  // Evacuation: one 64-row chunk per block, ids 28, 30, 32, 34, from tile k to tile k + 1.
  const auto& evacuation = s.phases[8].exchange()->transfers;
  ASSERT_EQ(evacuation.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    // Each 64 x 64 F32 accumulator is 16384 bytes and leaves in one chunk, so j is 0 and the chunk
    // id is 28 + 2k.
    EXPECT_EQ(evacuation[k], (Transfer{static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(k + 1),
                                       TensorId{28 + 2 * k}, 16384}));
  }

  for (std::size_t p = 1; p < 8; p += 2) {
    for (const KernelCommand& command : s.phases[p].compute()->commands) {
      EXPECT_TRUE(command.specialization.operation.view().starts_with("gemm_f32_"));
      EXPECT_EQ(command.specialization.role.view(), "blocked-gemm");
      EXPECT_EQ(command.specialization.alignment, 32u);
      EXPECT_TRUE(command.arguments.empty());
      for (const char* key : {"label", "wave", "output_block_row", "output_block_column"})
        EXPECT_TRUE(command.metadata.contains(key)) << key;
    }
  }
  const auto& copies = s.phases[9].compute()->commands;
  ASSERT_EQ(copies.size(), 4u);
  for (const KernelCommand& command : copies) {
    EXPECT_EQ(command.specialization.operation.view(), "copy_u64");
    EXPECT_EQ(command.specialization.alignment, 8u);
    ASSERT_EQ(command.specialization.shape.size(), 1u);
    const auto units = static_cast<std::uint32_t>(command.specialization.shape[0]);
    // The units are 16384 / 8 = 2048, which the arguments split over six workers as 341 each with
    // remainder 2.
    EXPECT_EQ(units, 2048u);
    EXPECT_EQ(command.arguments, (CommandArguments{units, units / 6, units % 6}));
    for (const char* key : {"label", "wave", "output_block_row", "output_block_column"})
      EXPECT_TRUE(command.metadata.contains(key)) << key;
  }
}

TEST(PlanBlockedGemm, CommandDetailsAndMetadata) {
  auto plan = plan_checked(square_f32());
  ASSERT_TRUE(plan.has_value());
  // Phase 3 is the product for inner block 1. Command 3 is block k = 3, (1, 1), on tile 3; it
  // writes accumulator 20 + 3 and reads left block 4 x 1 + 1 = 5 and right block 8 + 2 x 1 + 1 =
  // 11.
  const KernelCommand& product = plan->schedule.phases[3].compute()->commands[3];  // block (1, 1), inner 1
  EXPECT_EQ(product.tile, 3);
  EXPECT_EQ(product.output, TensorId{23});
  EXPECT_EQ(product.inputs, (CommandInputs{TensorId{5}, TensorId{11}}));
  // The kernel is accumulate because the inner block is not the first. It is small_rows because
  // every shard has exactly base_rows = 64 rows, so with equal shards every product picks the
  // small-row kernel.
  EXPECT_EQ(product.specialization.operation.view(), "gemm_f32_accumulate_small_rows");
  EXPECT_EQ(product.specialization.shape, (std::vector<std::size_t>{64, 32, 64}));
  const std::map<std::string, std::string> expected_product = {
      {"block_dimension", "64"},
      {"inner_block", "1"},
      {"inner_block_dimension", "32"},
      {"label", "GEMM block (1, 1) inner block 1"},
      {"output_block_column", "1"},
      {"output_block_row", "1"},
      {"output_bytes", "16384"},
      {"row_start", "64"},
      {"rows", "64"},
      {"wave", "0"},
  };
  std::map<std::string, std::string> actual;
  for (const auto& [key, value] : product.metadata) actual.emplace(key.str(), value);
  EXPECT_EQ(actual, expected_product);

  // Copy command 2 stores chunk 28 + 2 x 2 = 32 of block k = 2, (1, 0), on tile 3. Its row_start
  // is the shard start 64 plus the chunk's row offset 0.
  const KernelCommand& copy = plan->schedule.phases[9].compute()->commands[2];
  EXPECT_EQ(copy.tile, 3);
  EXPECT_EQ(copy.output, TensorId{32});
  EXPECT_EQ(copy.inputs, (CommandInputs{TensorId{32}, TensorId{32}}));
  EXPECT_EQ(copy.specialization.role.view(), "output-wave-0-rows-0..64");
  actual.clear();
  for (const auto& [key, value] : copy.metadata) actual.emplace(key.str(), value);
  EXPECT_EQ(actual, (std::map<std::string, std::string>{{"bytes", "16384"},
                                                        {"label", "store GEMM block (1, 0) rows 0..64"},
                                                        {"output_block_column", "0"},
                                                        {"output_block_row", "1"},
                                                        {"row_start", "64"},
                                                        {"rows", "64"},
                                                        {"wave", "0"}}));

  // Without profile metadata nothing is owned or annotated: names and roles are borrowed literals.
  BlockedGemmConfig bare = square_f32();
  bare.retain_profile_metadata = false;
  auto lean = plan_checked(bare);
  ASSERT_TRUE(lean.has_value());
  for (const Phase& phase : lean->schedule.phases) {
    const auto* compute = phase.compute();
    if (!compute) continue;
    for (const KernelCommand& command : compute->commands) {
      EXPECT_TRUE(command.metadata.empty());
      EXPECT_TRUE(command.specialization.shape.empty());
      EXPECT_TRUE(command.specialization.operation.is_borrowed());
      EXPECT_TRUE(command.specialization.role.is_borrowed());
    }
  }
  EXPECT_EQ(lean->schedule.phases[9].compute()->commands[0].specialization.role.view(), "gemm-output");
  // Dropping metadata must leave every allocation equal, so memory placement cannot depend on
  // profiling.
  EXPECT_EQ(lean->schedule.allocations, plan->schedule.allocations);
}

TEST(PlanBlockedGemm, KernelFlagsFollowInnerBlockAndShardHeight) {
  // 65 rows in shards of 33 and 32: the 33-row blocks use the large-row kernels.
  BlockedGemmConfig c = square_f32();
  c.rows = 65;
  c.data_type = GemmDataType::F16{};
  auto plan = plan_checked(c);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_EQ(plan->output.size(), 4u);
  EXPECT_EQ(plan->output[0].rows, 33);
  EXPECT_EQ(plan->output[2].rows, 32);
  EXPECT_EQ(plan->output[2].row_start, 33);
  const auto& phases = plan->schedule.phases;
  // Products sit at odd phases 2i + 1, and inner block 0 selects init. Command 0 is block (0, 0)
  // with 33 rows; command 3 is block (1, 1) with 32 rows, which equals base_rows and so selects
  // the small-row kernel.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& commands = phases[2 * i + 1].compute()->commands;
    const std::string kind = i == 0 ? "init" : "accumulate";
    EXPECT_EQ(commands[0].specialization.operation.str(), "gemm_f16_" + kind + "_large_rows");
    EXPECT_EQ(commands[3].specialization.operation.str(), "gemm_f16_" + kind + "_small_rows");
  }
}

TEST(PlanBlockedGemm, Fp8WeightsTwoWaves) {
  auto plan = plan_checked(fp8_320());
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const Schedule& s = plan->schedule;
  ASSERT_EQ(plan->output.size(), 5u);
  // Each wave has one inner block, so it has 1 x 3 + 2 = 5 phases: operand exchange, expansion,
  // product, evacuation and copy; two waves give 10.
  ASSERT_EQ(s.phases.size(), 10u);
  const bool exchange_pattern[] = {true, false, false, true, false};
  for (std::size_t p = 0; p < 10; ++p) EXPECT_EQ(s.phases[p].is_exchange(), exchange_pattern[p % 5]) << p;
  for (std::size_t wave_start : {0u, 5u}) {
    const auto& expansions = s.phases[wave_start + 1].compute()->commands;
    ASSERT_EQ(expansions.size(), wave_start == 0 ? 4u : 1u);
    for (const KernelCommand& command : expansions) {
      EXPECT_EQ(command.specialization.operation.view(), "expand_f8_f143_to_f16");
      EXPECT_EQ(command.specialization.role.view(), "weight-expansion");
      EXPECT_EQ(command.specialization.alignment, 4u);
      // With one column block and one inner block every output block reads right block 0, and the
      // stored tensor is passed as both inputs.
      EXPECT_EQ(command.inputs, (CommandInputs{plan->right[0].tensor, plan->right[0].tensor}));
      EXPECT_EQ(command.arguments, (CommandArguments{64 * 64, 253}));  // -3 as a byte
      const Allocation* widened = home_of(s, command.output);
      ASSERT_NE(widened, nullptr);
      EXPECT_EQ(widened->size, 64u * 64 * 2);
      EXPECT_GE(widened->address, 0x80000u);
      EXPECT_LE(widened->address + widened->size, 0x88000u);
      // The 64-row F16 accumulator takes 64 x 64 x 2 = 8192 bytes from 0x80000, so rounding its
      // end up to 32 bytes leaves 0x82000.
      EXPECT_EQ(widened->address, 0x82000u);  // after the 64-row accumulator, 32-byte aligned
    }
    // The product reads the widened block.
    const auto& products = s.phases[wave_start + 2].compute()->commands;
    EXPECT_EQ(products[0].inputs[1], expansions[0].output);
  }
  // The stored FP8 right block keeps one byte per weight, 4096 bytes, half the widened size.
  EXPECT_EQ(home_of(s, plan->right[0].tensor)->size, 64u * 64);
}

// With 64-wide inner blocks the F32 right block is 16384 bytes, and every output block leaves in
// one chunk for both types. The allocation lists therefore match entry by entry, and only the
// sizes differ.
TEST(PlanBlockedGemm, HalfPrecisionPlansAreHalfTheSize) {
  BlockedGemmConfig c = square_f32();
  c.inner_block_dimension = 64;
  auto f32 = plan_checked(c);
  c.data_type = GemmDataType::F16{};
  auto f16 = plan_checked(c);
  ASSERT_TRUE(f32.has_value() && f16.has_value());
  const auto& a = f32->schedule.allocations;
  const auto& b = f16->schedule.allocations;
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].tensor, b[i].tensor);
    EXPECT_EQ(a[i].tile, b[i].tile);
    EXPECT_EQ(a[i].size, 2 * b[i].size);
  }
}

// The cases pin the per-transfer row limit from both sides: 129 F16 rows of 128 bytes fit one
// transfer, while F32 rows of 256 bytes split after 64 rows.
TEST(PlanBlockedGemm, EvacuationChunks) {
  struct Case {
    const char* what;
    GemmDataType type;
    std::uint16_t rows;
    std::vector<std::uint32_t> chunk_bytes;  // of output block 0
  } cases[] = {
      {"F16, 129 rows in one transfer", GemmDataType::F16{}, 129, {129 * 128}},
      {"F32, 100 rows in two", GemmDataType::F32{}, 100, {64 * 256, 36 * 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockedGemmConfig config = square_f32();
    config.rows = config.row_block_dimension = c.rows;
    config.inner_dimension = 32;
    config.data_type = c.type;
    auto plan = plan_checked(config);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    // One row shard, two column blocks: k = 0 and 1. Ids above the evacuation base are 2k + j.
    const std::size_t evacuation_base = 1 + 2 + 2 * 3;  // left, right, then 3 x 2 output-sized ranges
    // With one inner block a wave is exchange, product, evacuation and copy, so the evacuation is
    // second to last. Transfers are listed block by block, with the chunks of a block in order,
    // hence index k x chunks + j.
    const auto& transfers = plan->schedule.phases[plan->schedule.phases.size() - 2].exchange()->transfers;
    ASSERT_EQ(transfers.size(), 2 * c.chunk_bytes.size());
    for (std::size_t j = 0; j < c.chunk_bytes.size(); ++j) {
      for (std::size_t k = 0; k < 2; ++k) {
        const Transfer& t = transfers[k * c.chunk_bytes.size() + j];
        EXPECT_EQ(t.tensor.value, evacuation_base + 2 * k + j);
        EXPECT_EQ(t.bytes, c.chunk_bytes[j]);
        EXPECT_EQ(t.source_tile, k);
        EXPECT_EQ(t.destination_tile, k + 1);
      }
    }
  }
}

TEST(PlanBlockedGemm, RowShardsAreBalancedAndContiguous) {
  struct Case {
    std::uint16_t rows, row_block;
    std::vector<std::uint16_t> shard_rows;  // empty: only the invariants
  } cases[] = {{320, 64, {64, 64, 64, 64, 64}}, {65, 64, {33, 32}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    BlockedGemmConfig config = square_f32();
    config.rows = c.rows;
    config.row_block_dimension = c.row_block;
    auto plan = plan_checked(config);
    ASSERT_TRUE(plan.has_value());
    std::vector<std::uint16_t> rows;
    for (const BlockPlacement& b : plan->output)
      if (b.block_column == 0) rows.push_back(b.rows);
    EXPECT_EQ(rows, c.shard_rows);
  }
  for (std::uint16_t n : std::initializer_list<std::uint16_t>{64, 128, 256, 1024, 1920, 2048, 2304, 4096}) {
    SCOPED_TRACE(n);
    BlockedGemmConfig config = square_f32(n);
    config.retain_profile_metadata = false;
    // The row block comes from choose_gemm_row_block, and the checks below hold for any value it
    // returns. Shards must cover rows 0 to n without gaps and differ by at most one row. Output
    // blocks must stay in the data range and off the accumulator.
    config.row_block_dimension = *choose_gemm_row_block(n, 32, n, 64, 1472);
    auto plan = plan_checked(config);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    std::uint16_t next_row = 0, smallest = UINT16_MAX, largest = 0;
    for (const BlockPlacement& b : plan->output) {
      EXPECT_TRUE(b.address >= 0xa0000 && b.address < 0xe8000 && b.address != 0x80000);
      if (b.block_column != 0) continue;
      EXPECT_EQ(b.row_start, next_row);
      next_row = static_cast<std::uint16_t>(b.row_start + b.rows);
      smallest = std::min(smallest, b.rows);
      largest = std::max(largest, b.rows);
    }
    EXPECT_EQ(next_row, n);
    EXPECT_LE(largest - smallest, 1);
  }
}

// Each case changes one or two fields of the base configuration. A check that runs earlier decides
// the error even when a later check would also fail, as the zero-columns and one-tile cases show.
TEST(PlanBlockedGemm, RejectsConfigurationsInCheckOrder) {
  using C = BlockedGemmConfig;
  const auto shape8 =
      CompileError::graph("blocked GEMM requires a supported column block and inner blocks divisible by 8");
  const auto shape16 =
      CompileError::graph("blocked GEMM requires a supported column block and inner blocks divisible by 16");
  const auto two_tiles = CompileError::graph("blocked GEMM requires at least two tiles");
  // The default footprint ends at 0xa0000 + 8192 + 8192 = 0xa4000, so a limit of 0xa3ff0 fails,
  // and a base of 0x7e000 runs the footprint across 0x80000. A 129-row F16 block of 128 columns
  // needs 33024 bytes, more than the 0x8000 interleaved window.
  const auto fit = CompileError::memory("GEMM operands do not fit their required ZAR21 memory elements");
  struct Case {
    const char* what;
    void (*change)(C&);
    CompileError expected;
  } cases[] = {
      {"zero rows", [](C& c) { c.rows = 0; }, shape8},
      {"zero inner dimension", [](C& c) { c.inner_dimension = 0; }, shape8},
      {"zero columns, even with one tile", [](C& c) { c.columns = 0, c.tile_count = 1; }, shape8},
      {"F32 with 128-wide blocks", [](C& c) { c.block_dimension = 128; }, shape8},
      {"F16 with 24-wide inner blocks", [](C& c) { c.data_type = GemmDataType::F16{}, c.inner_block_dimension = 24; },
       shape16},
      {"zero inner block", [](C& c) { c.inner_block_dimension = 0; }, shape8},
      {"columns not a multiple of the block", [](C& c) { c.columns = 96; }, shape8},
      {"data base equals limit", [](C& c) { c.data_base = c.data_limit; }, shape8},
      {"zero tiles", [](C& c) { c.tile_count = 0; }, shape8},
      {"zero row block", [](C& c) { c.row_block_dimension = 0; }, shape8},
      {"one tile, before the shard check", [](C& c) { c.tile_count = 1, c.rows = 22, c.row_block_dimension = 11; },
       two_tiles},
      {"11-row shards", [](C& c) { c.rows = 22, c.row_block_dimension = 11; },
       CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard")},
      {"F32 right block of 32768 bytes", [](C& c) { c.inner_block_dimension = 128; },
       CompileError::graph("32768-byte GEMM blocks exceed one exchange transfer")},
      {"FP8 128 x 128 blocks pass the transfer check but not the interleaved memory",
       [](C& c) {
         // The 128 x 128 FP8 right block is 16384 bytes and passes the transfer check. With 64
         // rows, though, the F16 accumulator ends at 0x84000, and the 32768-byte widened block
         // would run to 0x8c000, past 0x88000.
         c.data_type = GemmDataType::F16F8Weights{0}, c.inner_block_dimension = c.block_dimension = 128;
         c.rows = 64;
       },
       fit},
      {"data base aligned to 16 only", [](C& c) { c.data_base = 0xa0010; }, fit},
      {"smallest footprint beyond the data limit", [](C& c) { c.data_limit = 0xa3ff0; }, fit},
      {"F16 accumulator beyond the interleaved memory",
       [](C& c) { c.data_type = GemmDataType::F16{}, c.block_dimension = 128, c.rows = c.row_block_dimension = 129; },
       fit},
      {"footprint overlapping the accumulator", [](C& c) { c.data_base = 0x7e000; }, fit},
      {"resident data beyond the limit", [](C& c) { c.data_limit = 0xa4000; },
       CompileError::memory("GEMM resident data exhausts tile 1: 0xa6000 exceeds 0xa4000")},
  };
  // The last case passes every geometry check. Tile 0 holds only left block 0 and ends at 0xa2000,
  // but tile 1 holds left block 1 (8192 bytes) and output block 0 (16384 bytes), which reaches
  // 0xa6000. Tile 1 is therefore the first tile reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    C config = square_f32();
    c.change(config);
    auto plan = plan_blocked_gemm(config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.expected);
  }
}

TEST(PlanBlockedGemm, TwoTilesPlanRuns) {
  BlockedGemmConfig c = square_f32();
  c.tile_count = 2;
  auto plan = plan_checked(c);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // Four output blocks on two tiles take two waves of 10 phases. Each tile also holds four left,
  // four right and two output blocks, so its cursor ends at 0xb8000, inside the limit.
  EXPECT_EQ(plan->schedule.phases.size(), 2u * 10);
}

// End to end: every plan lowers to one program per tile on the V420 topology, and the operands
// resolve to the staging buffers, the widened block and the output block's alias.
TEST(PlanBlockedGemm, LowersToTilePrograms) {
  const exchange::Topology topology = exchange::Topology::v420();
  BlockedGemmConfig two_tiles = square_f32();
  two_tiles.tile_count = 2;
  BlockedGemmConfig f16_rows65 = square_f32();
  f16_rows65.rows = 65;
  f16_rows65.data_type = GemmDataType::F16{};
  // The configurations cover one wave, FP8 widening, two waves on two tiles and uneven F16 shards.
  // Each copy must read from the exchange window and write into the data range, and each product
  // must write the accumulator at 0x80000.
  for (const BlockedGemmConfig& config : {square_f32(), fp8_320(), two_tiles, f16_rows65}) {
    SCOPED_TRACE(debug_string(config));
    auto plan = plan_checked(config);
    ASSERT_TRUE(plan.has_value());
    auto programs = plan->schedule.lower_tile_programs(topology);
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    ASSERT_EQ(programs->size(), config.tile_count);
    for (const LoweredTileProgram& program : *programs) {
      EXPECT_FALSE(program.steps.empty());
      for (const LoweredTileStep& step : program.steps) {
        const auto* compute = step.compute();
        if (!compute) continue;
        const LoweredComputeCommand& command = *compute->command;
        const std::string_view operation = command.specialization.operation.view();
        if (operation == "copy_u64") {
          // From the chunk's staging buffer into the output block.
          EXPECT_GE(command.input_addresses[0], 0x50000u);
          EXPECT_LT(command.input_addresses[0], 0x58000u);
          EXPECT_GE(command.output_address, config.data_base);
          EXPECT_LT(command.output_address, config.data_limit);
        } else if (operation.starts_with("gemm_")) {
          EXPECT_EQ(command.output_address, 0x80000u);
        }
      }
    }
  }
}

// The operands of the F32 example, resolved by the lowering: received blocks come from the exchange
// window, resident ones from their homes, and each copy moves a received chunk into its output block.
TEST(PlanBlockedGemm, LoweredAddressesOfTheF32Example) {
  auto plan = plan_checked(square_f32());
  ASSERT_TRUE(plan.has_value());
  auto programs = plan->schedule.lower_tile_programs(exchange::Topology::v420());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  // Returns the lowered compute command that the tile runs for the given schedule phase, or
  // nullptr when that tile has none there.
  auto command_at = [&](std::uint16_t tile, std::size_t phase) -> const LoweredComputeCommand* {
    for (const LoweredTileStep& step : (*programs)[tile].steps)
      if (const auto* compute = step.compute(); compute && compute->command->phase == phase)
        return compute->command.get();
    return nullptr;
  };
  // Received right blocks resolve to 0x52000 because the right exchange address follows the
  // largest left block: 0x50000 + 8192.
  struct Case {
    std::uint16_t tile;
    std::size_t phase;
    std::uint32_t output;
    std::vector<std::uint32_t> inputs;
  } cases[] = {
      {0, 1, 0x80000, {0xa0000, 0x52000}},  // left block 0 at home, right block 8 received
      {1, 1, 0x80000, {0x50000, 0x52000}},  // both received
      {3, 7, 0x80000, {0x50000, 0x52000}},  // last inner block of block (1, 1)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tile " << c.tile << " phase " << c.phase);
    const LoweredComputeCommand* command = command_at(c.tile, c.phase);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->output_address, c.output);
    EXPECT_EQ(std::vector<std::uint32_t>(command->input_addresses.begin(), command->input_addresses.end()), c.inputs);
  }
  // Output block k lives on tile k + 1 right after that tile's left block; its copy reads the chunk
  // received at the base of the exchange window.
  for (std::uint16_t k = 0; k < 4; ++k) {
    // Copies run in phase 9 on tile k + 1. The output alias resolves to 0xa2000, and both inputs
    // name the same chunk at the window base.
    const LoweredComputeCommand* copy = command_at(static_cast<std::uint16_t>(k + 1), 9);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->output_address, 0xa2000u);
    EXPECT_EQ(std::vector<std::uint32_t>(copy->input_addresses.begin(), copy->input_addresses.end()),
              (std::vector<std::uint32_t>{0x50000, 0x50000}));
  }
  EXPECT_EQ(command_at(0, 9), nullptr);  // tile 0 holds no output block
}

}  // namespace
}  // namespace zar
