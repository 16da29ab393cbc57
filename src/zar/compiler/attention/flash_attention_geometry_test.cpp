/*
 * Tests for the validation and placement half of flash attention planning: the pure helpers (row
 * partition, byte sizes, key block choice, allocate) are checked directly, while most other cases
 * go through plan_flash_attention and check either the exact error or the resulting geometry and
 * layout. Failure cases compare the whole CompileError, so changing any message or check order in
 * the geometry code breaks them. Each successful plan is also passed to expect_sound from the
 * shared attention test utilities.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "zar/compiler/attention/attention_test_util.hpp"
#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/attention/flash_attention_geometry.hpp"

namespace zar {
namespace {

using attention_test::chip_config;
using attention_test::expect_sound;

// Worked example for 256 rows in 11 parts: base 23 with remainder 3, so parts 0 to 2 get 24 rows.
// Part 3 starts at 3 x 23 + 3 = 72 and part 10 at 230 + 3 = 233.
TEST(FlashAttentionHelpers, BalancedPartition) {
  struct Case {
    std::uint16_t total, parts, index;
    RowPartition expected;
  };
  const Case cases[] = {
      {256, 11, 0, {0, 24}},    {256, 11, 2, {48, 24}},    {256, 11, 3, {72, 23}},   {256, 11, 10, {233, 23}},
      {729, 57, 44, {572, 13}}, {729, 57, 45, {585, 12}},  {729, 57, 56, {717, 12}}, {17, 3, 2, {12, 5}},
      {5, 5, 4, {4, 1}},        {65535, 1, 0, {0, 65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " / " << c.parts << " part " << c.index);
    EXPECT_EQ(balanced_partition(c.total, c.parts, c.index), c.expected);
  }
  // The parts tile [0, total) without gaps, the longer ones first.
  std::uint32_t next = 0;
  // 729 / 57 is 12 with remainder 45, so the first 45 parts hold 13 rows and the remaining 12
  // parts hold 12 rows.
  for (std::uint16_t i = 0; i < 57; ++i) {
    const RowPartition part = balanced_partition(729, 57, i);
    EXPECT_EQ(part.start, next);
    EXPECT_EQ(part.count, i < 45 ? 13 : 12);
    next += part.count;
  }
  EXPECT_EQ(next, 729u);
}

// The expected values are rows x columns x 2 bytes. For example, 128 x 64 x 2 = 16,384, and 13
// rows round up to 16 before multiplying, giving 16 x 80 x 2. Scratch uses the wider of key
// columns and padded head dimension: 12 x max(16, 80) x 2 = 1,920.
TEST(FlashAttentionHelpers, SizesAndKeyBlockChoice) {
  EXPECT_EQ(matrix_storage_bytes(128, 64), 16384u);
  EXPECT_EQ(key_value_block_bytes(96, 80), 15360u);
  EXPECT_EQ(key_value_block_bytes(13, 80), 2560u);  // padded to 16 rows
  EXPECT_EQ(attention_scratch_bytes(12, 16, 80), 1920u);
  EXPECT_EQ(attention_scratch_bytes(12, 128, 64), 3072u);
  // 65,535 rows pad to 65,536, not to 0; sizes past 32 bits saturate.
  EXPECT_EQ(key_value_block_bytes(65535, 1), 131072u);
  // 65,535 x 65,535 x 2 exceeds 32 bits, so saturate_u32 clamps the result to the largest
  // uint32_t.
  EXPECT_EQ(matrix_storage_bytes(65535, 65535), std::numeric_limits<std::uint32_t>::max());

  struct Case {
    std::uint16_t length, maximum, expected;
  };
  // The choice minimises stored rows plus 16 per block, then stored rows, then prefers the taller
  // height. For 128 rows at most 96: heights 49 to 64 all give two blocks of 64 stored rows (key
  // 160), and the tie goes to 64. Height 96 gives 192 + 32 = 224. With a maximum of 0 the loop
  // never runs and 0 comes back.
  const Case cases[] = {
      {1024, 96, 96},  // 11 blocks of 96: 1,056 stored rows + 176
      {128, 96, 64},   // two blocks of 64 beat two of 96 and three of 48
      {256, 128, 128}, {16, 512, 16}, {729, 13, 13}, {100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " rows, at most " << c.maximum);
    EXPECT_EQ(select_key_block_rows(c.length, c.maximum), c.expected);
  }
}

// The cursor is first rounded up to the alignment and then advanced. For example, 0x15 rounds to
// 0x18 and three bytes later stands at 0x1b.
TEST(FlashAttentionHelpers, AllocateRoundsThenAdvances) {
  std::uint32_t cursor = 0x10;
  EXPECT_EQ(detail::allocate(cursor, 5, 8), 0x10u);
  EXPECT_EQ(cursor, 0x15u);
  EXPECT_EQ(detail::allocate(cursor, 3, 8), 0x18u);
  EXPECT_EQ(cursor, 0x1bu);
  cursor = 0xfffffff0;
  EXPECT_EQ(detail::allocate(cursor, 0xf, 8), 0xfffffff0u);  // ends exactly at 2^32 - 1
  EXPECT_EQ(cursor, 0xffffffffu);

  // 0xfffffffd rounds past 2^32 - 1, so the failure comes from the alignment step. 0xffffffe9
  // rounds to 0xfffffff0, and adding 0x20 then overflows in checked_add.
  const auto overflow = std::unexpected(CompileError::memory("attention allocation overflow"));
  // Rounding past 2^32 - 1 fails and leaves the cursor alone.
  cursor = 0xfffffffd;
  EXPECT_EQ(detail::allocate(cursor, 0, 8), overflow);
  EXPECT_EQ(cursor, 0xfffffffdu);
  // An advance past it fails and leaves the cursor at the rounded address.
  cursor = 0xffffffe9;
  EXPECT_EQ(detail::allocate(cursor, 0x20, 8), overflow);
  EXPECT_EQ(cursor, 0xfffffff0u);
}

// Each case breaks one field of an otherwise valid config. The expected error is the single
// combined message from validate, and plan_flash_attention must return that same error.
TEST(FlashAttentionValidation, RejectsEachBrokenField) {
  const FlashAttentionConfig valid = chip_config(1, 0, 64, 128, 2);
  ASSERT_TRUE(validate(valid).has_value());
  struct Case {
    const char* name;
    void (*breaks)(FlashAttentionConfig&);
  };
  // Query lengths 1 and 5 are below the six-row minimum, while 0 still means the key sequence
  // length. The inverted region keeps data_base aligned, so only the base < limit test fails.
  const Case cases[] = {
      {"batch 0", [](FlashAttentionConfig& c) { c.batch_size = 0; }},
      {"sequence 0", [](FlashAttentionConfig& c) { c.sequence_length = 0; }},
      {"query length 1", [](FlashAttentionConfig& c) { c.query_sequence_length = 1; }},
      {"query length 5", [](FlashAttentionConfig& c) { c.query_sequence_length = 5; }},
      {"hidden 0", [](FlashAttentionConfig& c) { c.hidden_size = 0; }},
      {"heads 0", [](FlashAttentionConfig& c) { c.attention_heads = 0; }},
      {"tiles 0", [](FlashAttentionConfig& c) { c.tile_count = 0; }},
      {"heads do not divide hidden", [](FlashAttentionConfig& c) { c.attention_heads = 3; }},
      {"empty data region", [](FlashAttentionConfig& c) { c.data_limit = c.data_base; }},
      {"inverted data region", [](FlashAttentionConfig& c) { c.data_limit = c.data_base - 8; }},
      {"unaligned base", [](FlashAttentionConfig& c) { c.data_base += 4; }},
  };
  const auto expected = std::unexpected(
      CompileError::graph("flash attention requires non-zero dimensions, integral heads, and aligned memory"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashAttentionConfig config = valid;
    c.breaks(config);
    EXPECT_EQ(validate(config), expected);
    EXPECT_EQ(plan_flash_attention(config).error(), expected.error());
  }
}

TEST(FlashAttentionGeometry, FailuresInPlanningOrder) {
  struct Case {
    const char* name;
    FlashAttentionConfig config;
    CompileError expected;
  };
  // With data_base 0xffff0000 the 129-row query (16,512 bytes) and accumulator (129 x 264 =
  // 34,056) still fit below 2^32. A weights allocation of another 34,056 bytes would overflow, so
  // only the earlier scores check can produce this error.
  FlashAttentionConfig scores_before_overflow = chip_config(1, 129, 128, 64, 1, 129);
  scores_before_overflow.data_base = 0xffff0000;
  scores_before_overflow.data_limit = 0xfffffff8;
  // Starting at 0xffffff00 leaves 256 bytes before 2^32, but the 512-byte query allocation needs
  // more. The first allocate therefore overflows before the data limit is ever compared.
  FlashAttentionConfig near_top = chip_config(1, 0, 16, 16, 1);
  near_top.data_base = 0xffffff00;
  near_top.data_limit = 0xfffffff8;
  // This layout ends at 0x88f00, as the single-task test shows, so a limit of 0x88ef8 is eight
  // bytes short.
  FlashAttentionConfig one_tile = chip_config(1, 0, 16, 16, 1);
  one_tile.tile_count = 1;
  one_tile.data_limit = 0x88ef8;
  // Two batches of 16 heads make 32 heads, so 31 / 32 gives zero blocks per head and
  // automatic_query_block_rows fails.
  FlashAttentionConfig too_few_tiles = chip_config(2, 0, 64, 256, 16);
  too_few_tiles.tile_count = 31;
  // In the 530 case, a head dimension of 530 pads to 544, and 16 rows x 544 x 2 bytes no longer
  // fit one transfer. In the 97-row case, hidden 1152 over 16 heads gives 72, padded to 80, whose
  // transfer budget allows at most 96 key rows. The explicit 97 rows are rejected even though they
  // do not exceed the sequence.
  const Case cases[] = {
      {"odd head dimension", chip_config(1, 0, 64, 48, 16),
       CompileError::graph("FP16 attention finalization requires an even head dimension")},
      {"more heads than tiles", too_few_tiles,
       CompileError::graph("attention needs at least 32 tiles, one for each batch/head")},
      {"one-row query blocks", chip_config(1, 1000, 64, 128, 2, 1),
       CompileError::graph(
           "attention needs 2000 query tasks but only 1472 tiles are available; increase query_block_rows")},
      {"head dimension 530", chip_config(1, 0, 16, 530, 1),
       CompileError::graph("one attention key row exceeds the exchange limit")},
      // Padded in 16 bits this would wrap to 0 and accept every key row.
      {"head dimension 65534", chip_config(1, 0, 16, 65534, 1),
       CompileError::graph("one attention key row exceeds the exchange limit")},
      {"key blocks above the transfer limit", chip_config(1, 0, 1024, 1152, 16, 0, 97),
       CompileError::graph("attention key blocks may contain at most 96 rows for head dimension 72")},
      {"scores past the interleaved memory", chip_config(1, 129, 128, 64, 1, 129),
       CompileError::memory("attention score block for tile 0 exceeds interleaved SRAM")},
      // The scores check comes before the weights, whose allocation would overflow here.
      {"scores checked before the weights", scores_before_overflow,
       CompileError::memory("attention score block for tile 0 exceeds interleaved SRAM")},
      {"cursor past 32 bits", near_top, CompileError::memory("attention allocation overflow")},
      {"data past the limit", one_tile,
       CompileError::memory("attention data exhausts tile 0: 0x88f00 exceeds 0x88ef8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_flash_attention(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.expected) << plan.error().to_string();
  }
}

// The expected phase count follows final_phase: five phases per key block plus one finalisation
// phase.
TEST(FlashAttentionGeometry, BlockHeightsAndCuts) {
  struct Case {
    const char* name;
    FlashAttentionConfig config;
    std::uint16_t query_block_rows, tasks_per_head, key_block_rows, key_blocks;
  };
  // In the six-row minimum case, the first config has 64 query rows over 2 heads. Each head may
  // use 1,472 / 2 tiles, so the row bound is 1 and the minimum of 6 wins, giving ceil(64 / 6) = 11
  // tasks per head. The blocks-cut case shows that explicit heights of 200 and 60 are cut to the
  // query and key lengths of 20 and 50.
  const Case cases[] = {
      // The first automatic candidate is 6 rows; it fits when the tiles allow it.
      {"six-row minimum", chip_config(1, 0, 64, 128, 2), 6, 11, 64, 1},
      {"query length 6 accepted", chip_config(1, 6, 64, 128, 2), 6, 1, 64, 1},
      {"short key length, automatic", chip_config(1, 0, 3, 128, 2), 3, 1, 3, 1},
      {"blocks cut to the lengths", chip_config(1, 20, 50, 128, 2, 200, 60), 20, 1, 50, 1},
      {"128 rows, hidden 1152", chip_config(1, 0, 128, 1152, 16, 16), 16, 8, 64, 2},
      // The boundary of the interleaved scores: 128 x 128 x 2 bytes fit exactly.
      {"128-row query block", chip_config(1, 128, 128, 64, 1, 128), 128, 1, 128, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_flash_attention(c.config);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    EXPECT_EQ(plan->query_block_rows, c.query_block_rows);
    EXPECT_EQ(plan->tasks.size(), std::size_t{c.config.batch_size} * c.config.attention_heads * c.tasks_per_head);
    EXPECT_EQ(plan->key_block_rows, c.key_block_rows);
    EXPECT_EQ(plan->key_values.size(), std::size_t{c.config.batch_size} * c.config.attention_heads * c.key_blocks);
    EXPECT_EQ(plan->schedule.phases.size(), 5u * c.key_blocks + 1);
    expect_sound(*plan);
  }
}

// The smallest plan: one task, one key block on the task's own tile, the data region filled to
// its last byte.
//
//   0x88000  query        16 x 16 x 2 = 512
//   0x88200  accumulator  16 x (16 x 4 + 8) = 1152
//   0x88680  weights      16 x (16 x 2 + 8) = 640
//   0x88900  output       16 x 16 x 2 = 512
//   0x88b00  key          512
//   0x88d00  value        512
//   0x88f00  = data_limit
TEST(FlashAttentionGeometry, SingleTaskLayoutFillsTheDataRegion) {
  // Tensor ids are handed out in placement order: five per task, then key and value per block. The
  // scores address lies in the interleaved memory, outside the data region.
  FlashAttentionConfig config = chip_config(1, 0, 16, 16, 1);
  config.tile_count = 1;
  config.data_limit = 0x88f00;
  auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  EXPECT_EQ(plan->tasks, (std::vector<AttentionTaskPlacement>{{
                             .batch = 0,
                             .head = 0,
                             .query_row_start = 0,
                             .query_rows = 16,
                             .tile = 0,
                             .query = TensorId{0},
                             .accumulator = TensorId{1},
                             .scores = TensorId{2},
                             .weights = TensorId{3},
                             .output = TensorId{4},
                             .query_address = 0x88000,
                             .accumulator_address = 0x88200,
                             .scores_address = 0x80000,
                             .weights_address = 0x88680,
                             .output_address = 0x88900,
                         }}));
  EXPECT_EQ(plan->key_values, (std::vector<AttentionKeyValuePlacement>{{
                                  .batch = 0,
                                  .head = 0,
                                  .key_row_start = 0,
                                  .key_rows = 16,
                                  .tile = 0,
                                  .key_tensor = TensorId{5},
                                  .value_tensor = TensorId{6},
                                  .key_address = 0x88b00,
                                  .value_address = 0x88d00,
                                  .matrix_size = 512,
                              }}));
  // final_phase is 1 x 5 + 1 = 6, so every home lives over phases [0, 6) except the output, which
  // only covers the last phase [5, 6).
  const std::vector<Allocation> homes = {
      detail::home(TensorId{0}, 0, 0x88000, 512, 0, 6), detail::home(TensorId{1}, 0, 0x88200, 1152, 0, 6),
      detail::home(TensorId{2}, 0, 0x80000, 512, 0, 6), detail::home(TensorId{3}, 0, 0x88680, 640, 0, 6),
      detail::home(TensorId{4}, 0, 0x88900, 512, 5, 6), detail::home(TensorId{5}, 0, 0x88b00, 512, 0, 6),
      detail::home(TensorId{6}, 0, 0x88d00, 512, 0, 6),
  };
  EXPECT_EQ(plan->schedule.allocations, homes);
  // peak_sram counts only the data region, 0x88f00 - 0x88000 = 0xf00. The interleaved scores
  // buffer is not included.
  EXPECT_EQ(plan->schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 0xf00}}));
  EXPECT_EQ(plan->head_dimension, 16);
  EXPECT_EQ(plan->padded_head_dimension, 16);
  EXPECT_EQ(plan->key_block_columns, 16);
  expect_sound(*plan);
}

// Batch 8 x 16 heads x 256 rows, hidden 1024: 23-row blocks would need 12 blocks per head (1,536
// tasks), so the blocks are 24 rows high, 11 per head, 1,408 tasks on tiles 0 .. 1,407.
TEST(FlashAttentionGeometry, ChipScaleBatchOfEight) {
  auto plan = plan_flash_attention(chip_config(8, 0, 256, 1024, 16));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  EXPECT_EQ(plan->query_block_rows, 24);
  EXPECT_EQ(plan->head_dimension, 64);
  EXPECT_EQ(plan->key_block_rows, 128);
  // 128 heads share 1,472 tiles, which allows 11 blocks per head. ceil(256 / 11) = 24 rows, and
  // ceil(256 / 24) = 11 blocks.
  ASSERT_EQ(plan->tasks.size(), 1408u);
  for (std::size_t i = 0; i < plan->tasks.size(); ++i) {
    const AttentionTaskPlacement& task = plan->tasks[i];
    ASSERT_EQ(task.tile, i);  // one task per tile
    ASSERT_EQ(task.query.value, 5 * i);
    const std::size_t block = i % 11;
    EXPECT_EQ(task.query_rows, block < 3 ? 24 : 23);  // 256 = 3 x 24 + 8 x 23
  }
  // Two key blocks per head, cyclically on the head's own first tiles.
  ASSERT_EQ(plan->key_values.size(), 256u);
  for (std::size_t j = 0; j < plan->key_values.size(); ++j) {
    const AttentionKeyValuePlacement& block = plan->key_values[j];
    // A head with several tasks puts key block b on head_tasks[b mod 11]. Head h's tasks start at
    // tile h x 11, so its two blocks sit on the head's first two tiles.
    EXPECT_EQ(block.tile, (j / 2) * 11 + j % 2);
    // Key and value ids follow all 5 x 1,408 task ids, two per block.
    EXPECT_EQ(block.key_tensor.value, 5 * 1408 + 2 * j);
    EXPECT_EQ(block.matrix_size, 16384u);
  }
  // Tile 0: task 0 (24 rows) and key block 0 of head 0.
  const AttentionTaskPlacement& first = plan->tasks[0];
  // For a 24-row task with head dimension 64, the query is 24 x 64 x 2 = 3,072 bytes. Both the
  // accumulator, 24 x (64 x 4 + 8), and the weights, 24 x (128 x 2 + 8), come to 6,336 bytes.
  EXPECT_EQ(first.accumulator_address, 0x88000u + 3072);
  EXPECT_EQ(first.weights_address, 0x88000u + 3072 + 6336);
  EXPECT_EQ(first.output_address, 0x88000u + 3072 + 2 * 6336);
  EXPECT_EQ(plan->key_values[0].key_address, 0x88000u + 2 * 3072 + 2 * 6336);
  // Only the 1,408 task tiles hold data, because every key block lands on one of them, so unused
  // tiles get no peak_sram entry.
  EXPECT_EQ(plan->schedule.peak_sram.size(), 1408u);
  EXPECT_EQ(plan->schedule.peak_sram.at(0), 2u * 3072 + 2 * 6336 + 2 * 16384);
  // Two key blocks give 2 x 5 + 1 = 11 phases.
  EXPECT_EQ(plan->schedule.phases.size(), 11u);
  expect_sound(*plan);
}

// Hidden 1152 (head dimension 72, padded 80) over 1,024 rows: 12-row query blocks (86 per head),
// 96-row key blocks of 15,360 bytes: one fits a transfer, a key and its value together do not.
TEST(FlashAttentionGeometry, ChipScaleWideHeads) {
  auto plan = plan_flash_attention(chip_config(1, 0, 1024, 1152, 16));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // 16 heads leave 92 tiles each, and ceil(1024 / 92) = 12 rows, giving ceil(1024 / 12) = 86
  // blocks and 16 x 86 = 1,376 tasks.
  EXPECT_EQ(plan->query_block_rows, 12);
  EXPECT_EQ(plan->padded_head_dimension, 80);
  EXPECT_EQ(plan->key_block_rows, 96);
  EXPECT_EQ(plan->key_block_columns, 96);
  EXPECT_EQ(plan->tasks.size(), 1376u);
  ASSERT_EQ(plan->key_values.size(), 16u * 11);
  for (std::size_t j = 0; j < plan->key_values.size(); ++j) {
    const AttentionKeyValuePlacement& block = plan->key_values[j];
    EXPECT_EQ(block.head, j / 11);
    // With 86 tasks and only 11 key blocks per head, block b lands on the head's task tile b and
    // never wraps around.
    EXPECT_EQ(block.tile, block.head * 86 + j % 11);  // the head's first 11 tiles
    EXPECT_EQ(block.matrix_size, 15360u);
  }
  expect_sound(*plan);
}

// A short query against a long key sequence: one task per head, so each head's 57 key blocks are
// striped over the machine by (head x 57 + block) mod 1,472.
TEST(FlashAttentionGeometry, SingleTaskHeadsStripeTheirKeyBlocks) {
  // One 12-row query block per head means each head has a single task, so its key blocks are
  // striped over the machine. 13-row key blocks give ceil(729 / 13) = 57 blocks, each padded to 16
  // x 80 x 2 = 2,560 bytes.
  auto plan = plan_flash_attention(chip_config(1, 12, 729, 1152, 16, 12, 13));
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_EQ(plan->tasks.size(), 16u);
  for (const AttentionTaskPlacement& task : plan->tasks) EXPECT_EQ(task.query_rows, 12);
  ASSERT_EQ(plan->key_values.size(), 16u * 57);
  std::vector<std::uint32_t> rows_per_head(16);
  for (std::size_t j = 0; j < plan->key_values.size(); ++j) {
    const AttentionKeyValuePlacement& block = plan->key_values[j];
    EXPECT_EQ(block.tile, (block.head * 57 + j % 57) % 1472);
    EXPECT_EQ(block.matrix_size, 2560u);
    rows_per_head[block.head] += block.key_rows;
  }
  EXPECT_EQ(rows_per_head, std::vector<std::uint32_t>(16, 729));
  for (const Allocation& a : plan->schedule.allocations) {
    // Every scores buffer shares the interleaved base address, so the address alone picks out the
    // scores allocations.
    if (a.address == 0x80000) {
      EXPECT_EQ(a.size, 1920u);  // max(12 x 16 x 2, 12 x 80 x 2)
    }
  }
  expect_sound(*plan);
}

// These cases sum the rows per (batch, head) to check that the query blocks and key blocks add up
// to the full 128-row sequence for each hidden size.
TEST(FlashAttentionGeometry, RowsCoverEverySequence) {
  for (std::uint16_t batch : std::initializer_list<std::uint16_t>{1, 2, 5}) {
    for (std::uint16_t hidden : std::initializer_list<std::uint16_t>{768, 1024, 1152}) {
      SCOPED_TRACE(::testing::Message() << "batch " << batch << " hidden " << hidden);
      auto plan = plan_flash_attention(chip_config(batch, 0, 128, hidden, 16, 16));
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      EXPECT_EQ(plan->head_dimension, hidden / 16);
      // 16-row query blocks over 128 rows give 8 tasks per head.
      EXPECT_EQ(plan->tasks.size(), batch * 16u * 8);
      std::vector<std::uint32_t> query_rows(batch * 16u), key_rows(batch * 16u);
      for (const AttentionTaskPlacement& t : plan->tasks) query_rows[t.batch * 16u + t.head] += t.query_rows;
      for (const AttentionKeyValuePlacement& b : plan->key_values) {
        key_rows[b.batch * 16u + b.head] += b.key_rows;
        EXPECT_LE(b.matrix_size, 16592u);
      }
      EXPECT_EQ(query_rows, std::vector<std::uint32_t>(batch * 16u, 128));
      EXPECT_EQ(key_rows, std::vector<std::uint32_t>(batch * 16u, 128));
      expect_sound(*plan);
    }
  }
}

}  // namespace
}  // namespace zar
