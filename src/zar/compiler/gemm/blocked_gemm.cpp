/*
 * Plans a blocked matrix product by deriving the geometry from the config, then placing resident
 * blocks, then appending the compute waves into a fresh plan. It also renders the config and the
 * plan as debug strings field by field.
 */
#include "zar/compiler/gemm/blocked_gemm.hpp"

#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/gemm/blocked_gemm_geometry.hpp"

namespace zar {

// Each step returns its error at once, so a partial plan is never returned. The geometry is
// validated before any placement starts.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
  ZAR_TRY_ASSIGN(const detail::BlockedGemmGeometry geometry, detail::blocked_gemm_geometry(config));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  ZAR_TRY(detail::place_resident_blocks(config, geometry, plan));
  ZAR_TRY(detail::append_blocked_gemm_waves(config, geometry, plan));
  return plan;
}

// Lists every config field under its member name, in declaration order.
std::string debug_string(const BlockedGemmConfig& c) {
  return DebugStruct("BlockedGemmConfig")
      .field("rows", c.rows)
      .field("inner_dimension", c.inner_dimension)
      .field("columns", c.columns)
      .field("block_dimension", c.block_dimension)
      .field("inner_block_dimension", c.inner_block_dimension)
      .field("row_block_dimension", c.row_block_dimension)
      .field("tile_count", c.tile_count)
      .field("data_base", c.data_base)
      .field("data_limit", c.data_limit)
      .field("data_type", c.data_type)
      .field("retain_profile_metadata", c.retain_profile_metadata)
      .finish();
}

std::string debug_string(const BlockedGemmPlan& p) {
  return DebugStruct("BlockedGemmPlan")
      .field("schedule", p.schedule)
      .field("left", p.left)
      .field("right", p.right)
      .field("output", p.output)
      .finish();
}

}  // namespace zar
