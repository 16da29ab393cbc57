/*
 * Tests the row-block candidates and choice on worked square shapes, checks the taller blocks that
 * half precision allows, and checks the inputs that must give no candidate at all.
 */
#include "zar/compiler/gemm/row_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zar {
namespace {

using Candidates = std::vector<std::uint16_t>;

TEST(GemmRowBlock, CandidatesAndChoicesForSquareF32Shapes) {
  struct Case {
    std::uint16_t rows;
    Candidates candidates;  // empty: only the invariants are checked
    std::optional<std::uint16_t> choice;
  } cases[] = {
      {128, {13, 15, 16, 19, 22, 26, 32, 43, 64, 128}, 13},  // ten shards of 12 or 13 rows, one wave
      {64, {13, 16, 22, 32, 64}, {}},                        // 12 would leave 10-row shards
      {2304, {}, 19},                                        // 122 shards, 4392 blocks in 3 waves
      {4096, {}, 90},                                        // 46 shards, 2944 blocks in exactly 2 waves
      {256, {}, {}},
      {1024, {}, {}},
      {1920, {}, {}},
      {2048, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    // All square cases share one configuration: columns equal rows, 32-wide inner blocks, 64-wide
    // blocks and 1472 tiles.
    const Candidates candidates = gemm_row_block_candidates(c.rows, 32, c.rows, 64, 1472);
    const std::optional<std::uint16_t> choice = choose_gemm_row_block(c.rows, 32, c.rows, 64, 1472);
    if (!c.candidates.empty()) {
      EXPECT_EQ(candidates, c.candidates);
    }
    if (c.choice) {
      EXPECT_EQ(choice, c.choice);
    }
    // Whatever the expected values, every listed shape must have candidates and a choice among
    // them.
    ASSERT_FALSE(candidates.empty());
    // Finding no neighbouring pair whose first element is at least the second means the list is
    // strictly ascending.
    EXPECT_TRUE(std::adjacent_find(candidates.begin(), candidates.end(), std::greater_equal<>()) == candidates.end());
    ASSERT_TRUE(choice.has_value());
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), *choice), candidates.end());
    std::uint32_t previous_shards = 0;
    for (std::uint16_t t : candidates) {
      // This is the same rounded-up shard count the implementation computes.
      const std::uint32_t shards = (c.rows + t - 1u) / t;
      EXPECT_GE(c.rows / shards, 12u) << t;  // every balanced shard has at least 12 rows
      // Shard counts fall as targets rise, so differing from the previous count means each count
      // appears only once.
      EXPECT_NE(shards, previous_shards) << t;
      previous_shards = shards;
    }
  }
}

TEST(GemmRowBlock, HalfPrecisionAllowsTallerBlocks) {
  // F16 with 64-wide blocks: the left block bounds the height at 16592 / (64 * 2) = 129 rows.
  const Candidates f16 = gemm_row_block_candidates_for(4096, 64, 4096, 64, 1472, GemmDataType::F16{});
  ASSERT_FALSE(f16.empty());
  EXPECT_LE(f16.back(), 129);
  EXPECT_GT(f16.back(), 64);  // F32 stops at 16592 / 256 = 64
  // F16F8Weights sizes blocks by its 2-byte activations, so it must match plain F16 exactly.
  EXPECT_EQ(gemm_row_block_candidates_for(4096, 64, 4096, 64, 1472, GemmDataType::F16F8Weights{3}), f16);
}

TEST(GemmRowBlock, NoCandidatesForUnusableShapes) {
  struct Case {
    const char* what;
    std::uint16_t rows, inner_block, columns, block, tiles;
  } cases[] = {
      {"columns not a multiple of the block", 65, 32, 65, 64, 1472},
      {"zero rows", 0, 32, 64, 64, 1472},
      {"zero inner block", 64, 0, 64, 64, 1472},
      {"zero columns", 64, 32, 0, 64, 1472},
      {"zero block", 64, 32, 64, 0, 1472},
      {"zero tiles", 64, 32, 64, 64, 0},
      {"fewer than 12 rows", 11, 32, 64, 64, 1472},
  };
  // Eleven rows fail because every target gives a single shard shorter than 12 rows. Every other
  // case fails the argument checks before the search starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(gemm_row_block_candidates(c.rows, c.inner_block, c.columns, c.block, c.tiles).empty());
    EXPECT_EQ(choose_gemm_row_block(c.rows, c.inner_block, c.columns, c.block, c.tiles), std::nullopt);
  }
}

}  // namespace
}  // namespace zar
