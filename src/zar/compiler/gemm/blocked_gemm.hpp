#pragma once
// plan_blocked_gemm: one matrix product output = left x right over many tiles, planned from
// nothing. Every block of the three matrices is resident on one tile; output blocks are computed in
// waves (one block per tile and wave) by streaming left and right blocks to the computing tile,
// multiplying one inner block at a time into an accumulator in the tile's interleaved memory, and
// moving the finished accumulator to the output block's resident home.

#include <cstdint>
#include <string>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/gemm/gemm_types.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

struct BlockedGemmConfig {
  std::uint16_t rows = 0;                   // rows of the left operand and of the output
  std::uint16_t inner_dimension = 0;        // columns of left, rows of right
  std::uint16_t columns = 0;                // columns of right and of the output
  std::uint16_t block_dimension = 0;        // width of a right block and of an output block
  std::uint16_t inner_block_dimension = 0;  // width of a left block, height of a right block
  std::uint16_t row_block_dimension = 0;    // target height of a row shard (see choose_gemm_row_block_for)
  std::uint16_t tile_count = 0;             // tiles 0 .. tile_count - 1
  std::uint32_t data_base = 0;              // resident data range [data_base, data_limit) on every tile
  std::uint32_t data_limit = 0;
  GemmDataType data_type;
  bool retain_profile_metadata = false;  // commands carry shapes and descriptive metadata
  bool operator==(const BlockedGemmConfig&) const = default;
};

struct BlockedGemmPlan {
  Schedule schedule;                   // no layouts, no peak_sram
  std::vector<BlockPlacement> left;    // row-shard-major
  std::vector<BlockPlacement> right;   // inner-block-major
  std::vector<BlockPlacement> output;  // row-shard-major; position k is output index k
  bool operator==(const BlockedGemmPlan&) const = default;
};

// Validates `config`, places the resident blocks and emits the waves of exchange, [FP8 widening,]
// product, evacuation and copy phases. Tensor ids are fixed by role: left blocks, right blocks,
// output blocks, accumulators, widened right blocks, then two evacuation chunks per output block.
// Needs at least two tiles. Does not check that [data_base, data_limit) stays clear of the exchange
// window from 0x50000, beyond rejecting an overlap of the smallest resident footprint with the
// accumulator range.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

std::string debug_string(const BlockedGemmConfig& config);
std::string debug_string(const BlockedGemmPlan& plan);

}  // namespace zar
