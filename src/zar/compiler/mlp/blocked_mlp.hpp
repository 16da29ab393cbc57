#pragma once
// plan_blocked_mlp: a stack of square fully connected layers, each a blocked GEMM followed by a GELU,
// planned as one schedule. Every layer is a plan_blocked_gemm plan with its tensor ids shifted into a
// range of its own and its resident blocks above those of the earlier layers; a GELU transition
// reads each output block of one layer and writes the left block of the next layer in place of an
// evacuation (the accumulator is consumed on the tile that computed it). The last layer keeps its
// evacuation and copy, and a final GELU transition writes its result into the MLP's output blocks.

#include <cstdint>
#include <string>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/gemm/gemm_types.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

struct BlockedMlpConfig {
  std::uint16_t batch = 0;  // rows of the activations
  std::uint16_t width = 0;  // features; every layer is width x width
  std::uint16_t layers = 0;
  std::uint16_t block_dimension = 0;        // passed unchanged to every layer's BlockedGemmConfig
  std::uint16_t inner_block_dimension = 0;  // must equal block_dimension when there is more than one layer
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;  // resident range [data_base, data_limit) shared by every layer and the output
  std::uint32_t data_limit = 0;
  GemmDataType data_type;
  bool operator==(const BlockedMlpConfig&) const = default;
};

struct BlockedMlpPlan {
  Schedule schedule;                                 // no layouts, no peak_sram
  std::vector<BlockPlacement> input;                 // the first layer's left blocks
  std::vector<std::vector<BlockPlacement>> weights;  // each layer's right blocks, in layer order
  std::vector<BlockPlacement> output;                // block k on tile k mod tile_count
  bool operator==(const BlockedMlpPlan&) const = default;
};

// Plans every layer with plan_blocked_gemm (with profile metadata; its errors, including those for
// a tile_count or row_block_dimension of 0, are returned unchanged) and composes them. Every layer
// but the last must fit one wave (at most tile_count output blocks), and so must the last for the
// final transition, whose blocks must reach distinct tiles.
// Does not check that a final-transition block fits one exchange transfer: a block above 16,592
// bytes (F32 blocks, or F16 blocks 128 columns wide, of more than 64 rows) is planned, and lowering
// the schedule then fails with the exchange library's transfer-count error.
Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

std::string debug_string(const BlockedMlpConfig& config);
std::string debug_string(const BlockedMlpPlan& plan);

}  // namespace zar
