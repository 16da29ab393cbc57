#pragma once
// The derived quantities of a blocked GEMM, computed once per plan from a validated configuration,
// and the two halves of plan_blocked_gemm that use them. Shared by the planners that build on
// blocked GEMM plans and rely on its block numbering and per-tile layout.

#include <cstddef>
#include <cstdint>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"

namespace zar::detail {

struct BlockedGemmGeometry {
  std::uint16_t inner_micro_dimension = 0;  // 16 for half-precision elements, 8 for F32
  std::uint16_t column_grid = 0;            // column blocks
  std::uint16_t inner_grid = 0;             // inner blocks
  std::uint16_t row_grid = 0;               // row shards
  std::uint16_t base_rows = 0;              // rows of the smaller shards
  std::uint16_t larger_row_shards = 0;      // the first shards carry base_rows + 1 rows
  std::uint16_t maximum_rows = 0;
  std::size_t output_block_count = 0;
  std::uint32_t element_bytes = 0;
  std::uint32_t right_block_bytes = 0;           // stored right block
  std::uint32_t expanded_right_block_bytes = 0;  // right block widened to element_bytes
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t tile_data_end = 0;  // data_base + the smallest resident footprint of a tile
  std::uint32_t output_address = 0;
  std::uint32_t output_end = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t left_exchange_address = 0;
  std::uint32_t right_exchange_address = 0;
  std::size_t left_count = 0;
  std::size_t right_count = 0;
  std::size_t output_tensor_base = 0;
  std::size_t scratch_tensor_base = 0;
  std::size_t expanded_right_tensor_base = 0;
  std::size_t evacuation_tensor_base = 0;

  // Rows of row shard r; the balanced split puts the taller shards first.
  std::uint16_t shard_rows(std::uint16_t r) const {
    return static_cast<std::uint16_t>(base_rows + (r < larger_row_shards ? 1 : 0));
  }
  // First row of row shard r.
  std::uint16_t shard_row_start(std::uint16_t r) const {
    return static_cast<std::uint16_t>(r * base_rows + (r < larger_row_shards ? r : larger_row_shards));
  }
};

// Validates `config` in order (the first failing check decides the error) and derives the geometry.
Result<BlockedGemmGeometry> blocked_gemm_geometry(const BlockedGemmConfig& config);

// Places the resident left, right and output blocks, packed upward from data_base on their tiles,
// filling plan.left, plan.right, plan.output and their Home allocations.
Result<void> place_resident_blocks(const BlockedGemmConfig& config, const BlockedGemmGeometry& geometry,
                                   BlockedGemmPlan& plan);

// Emits every wave's phases with their staging, scratch and evacuation allocations.
// REQUIRES: place_resident_blocks succeeded on `plan`.
Result<void> append_blocked_gemm_waves(const BlockedGemmConfig& config, const BlockedGemmGeometry& geometry,
                                       BlockedGemmPlan& plan);

}  // namespace zar::detail
