/*
 * Picks the row-block height of a blocked GEMM in two stages. The candidate search walks targets
 * upward from the 12-row minimum and keeps one target per distinct row-shard count. The chooser
 * then costs each candidate by its tallest shard, its tile waves and its idle tiles. The two F32
 * entry points only forward to these with F32 elements.
 */
#include "zar/compiler/gemm/row_block.hpp"

#include <algorithm>
#include <tuple>

#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/memory/memory_region.hpp"

namespace zar {
namespace {

// Fewer rows per shard than this leave the product kernels without enough rows per worker.
constexpr std::uint32_t kTransferBytes = kMaxTransferBytes;
// The span of interleaved memory that one block's accumulator has to fit in.
constexpr std::uint32_t kInterleavedBytes = ZAR21_INTERLEAVED_MEMORY_LIMIT - ZAR21_INTERLEAVED_MEMORY_BASE;

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0) {
    return candidates;
  }
  // Only the activation and accumulator element size counts here, so F16 and F16F8Weights give the
  // same candidates.
  const std::uint32_t e = data_type.element_bytes();
  // The target is capped twice: a left block of target x inner elements must fit one transfer, and
  // target x block_dimension accumulator elements must fit the interleaved memory. Columns and
  // tile_count only gate the early return.
  const std::uint32_t maximum_rows =
      std::min(kTransferBytes / (inner_block_dimension * e), kInterleavedBytes / (block_dimension * e));
  // The shard count falls as the target grows, so a repeated count is always the last one kept.
  std::uint32_t last_shards = 0;
  for (std::uint32_t target = kMinimumShardRows; target <= maximum_rows; ++target) {
    const std::uint32_t row_shards = ceil_div(rows, target);
    // rows / row_shards is the shortest shard of a balanced split. For 64 rows, target 12 gives 6
    // shards as short as 10 rows and is skipped, 13 gives 5 shards and is kept, 14 and 15 repeat 5
    // shards and are skipped, and 16 gives 4. The list ends up as 13, 16, 22, 32, 64.
    if (rows / row_shards < kMinimumShardRows || row_shards == last_shards) continue;
    candidates.push_back(static_cast<std::uint16_t>(target));
    last_shards = row_shards;
    if (row_shards == 1) break;  // every larger target gives the same single shard
  }
  return candidates;
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type) {
  const std::vector<std::uint16_t> candidates =
      gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
  if (block_dimension == 0 || candidates.empty()) return std::nullopt;
  const std::uint64_t column_blocks = columns / block_dimension;
  std::optional<std::uint16_t> best;
  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> best_cost;
  for (std::uint16_t target : candidates) {
    const std::uint64_t row_shards = ceil_div(rows, target);
    const std::uint64_t maximum_rows = (rows + row_shards - 1) / row_shards;
    const std::uint64_t output_blocks = column_blocks * row_shards;
    const std::uint64_t waves = (output_blocks + tile_count - 1) / tile_count;
    const std::uint64_t unused_tiles = waves * tile_count - output_blocks;
    // Costs compare lexicographically. For 128 rows and columns, 64-wide blocks and 1472 tiles,
    // target 13 makes 10 shards of at most 13 rows and 20 output blocks in one wave, costing (13,
    // 1, 1452). Target 15 makes 9 shards of up to 15 rows and costs (15, 1, ...), so 13 wins.
    const auto cost = std::make_tuple(maximum_rows * waves, waves, unused_tiles);
    // A strict less-than keeps the earlier target on a tie, and since candidates ascend that is
    // the smaller one.
    if (!best || cost < best_cost) {
      best = target;
      best_cost = cost;
    }
  }
  return best;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                       GemmDataType::F32{});
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::F32{});
}

}  // namespace zar
