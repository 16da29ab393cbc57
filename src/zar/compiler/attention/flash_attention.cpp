/*
 * Builds a flash attention plan in three steps: it derives the block geometry from the config,
 * places the tasks and key/value blocks into a fresh plan, and then appends the phases. It also
 * turns the planning types into debug strings. Geometry comes first because both placement and
 * phase emission take it as input.
 */
#include "zar/compiler/attention/flash_attention.hpp"

#include "zar/compiler/attention/flash_attention_geometry.hpp"
#include "zar/compiler/core/debug.hpp"

namespace zar {

Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
  // If geometry fails, the function returns here, before any plan exists, so callers never receive
  // a partial schedule.
  ZAR_TRY_ASSIGN(const detail::FlashAttentionGeometry geometry, detail::flash_attention_geometry(config));
  FlashAttentionPlan plan;
  // This is set first, so the schedule that placement and phase emission extend already carries
  // the configured tile count.
  plan.schedule.tile_count = config.tile_count;
  // Placement must run before the phases because it adds the Home allocations. These have to come
  // before the staging allocations so that allocation k stays the home of tensor k.
  ZAR_TRY(detail::place_flash_attention(config, geometry, plan));
  // This call returns nothing, so once placement succeeds the plan is always completed.
  detail::append_flash_attention_phases(config, geometry, plan);
  // The geometry's dimensions are copied in as used. The padded head dimension and key block
  // columns are both multiples of 16.
  plan.head_dimension = geometry.head_dimension;
  plan.padded_head_dimension = geometry.padded_head_dimension;
  plan.query_block_rows = geometry.query_block_rows;
  plan.key_block_rows = geometry.key_block_rows;
  plan.key_block_columns = geometry.key_block_columns;
  return plan;
}

// Fields follow the struct's declaration order, so dumps of two configs line up field by field.
std::string debug_string(const FlashAttentionConfig& c) {
  return DebugStruct("FlashAttentionConfig")
      .field("batch_size", c.batch_size)
      .field("query_sequence_length", c.query_sequence_length)
      .field("sequence_length", c.sequence_length)
      .field("hidden_size", c.hidden_size)
      .field("attention_heads", c.attention_heads)
      .field("query_block_rows", c.query_block_rows)
      .field("key_block_rows", c.key_block_rows)
      .field("tile_count", c.tile_count)
      .field("data_base", c.data_base)
      .field("data_limit", c.data_limit)
      .finish();
}

// Tensor ids come before addresses, each group in the same query, accumulator, scores, weights,
// output order.
std::string debug_string(const AttentionTaskPlacement& t) {
  return DebugStruct("AttentionTaskPlacement")
      .field("batch", t.batch)
      .field("head", t.head)
      .field("query_row_start", t.query_row_start)
      .field("query_rows", t.query_rows)
      .field("tile", t.tile)
      .field("query", t.query)
      .field("accumulator", t.accumulator)
      .field("scores", t.scores)
      .field("weights", t.weights)
      .field("output", t.output)
      .field("query_address", t.query_address)
      .field("accumulator_address", t.accumulator_address)
      .field("scores_address", t.scores_address)
      .field("weights_address", t.weights_address)
      .field("output_address", t.output_address)
      .finish();
}

std::string debug_string(const AttentionKeyValuePlacement& b) {
  return DebugStruct("AttentionKeyValuePlacement")
      .field("batch", b.batch)
      .field("head", b.head)
      .field("key_row_start", b.key_row_start)
      .field("key_rows", b.key_rows)
      .field("tile", b.tile)
      .field("key_tensor", b.key_tensor)
      .field("value_tensor", b.value_tensor)
      .field("key_address", b.key_address)
      .field("value_address", b.value_address)
      .field("matrix_size", b.matrix_size)
      .finish();
}

std::string debug_string(const FlashAttentionPlan& p) {
  return DebugStruct("FlashAttentionPlan")
      .field("schedule", p.schedule)
      .field("tasks", p.tasks)
      .field("key_values", p.key_values)
      .field("head_dimension", p.head_dimension)
      .field("padded_head_dimension", p.padded_head_dimension)
      .field("query_block_rows", p.query_block_rows)
      .field("key_block_rows", p.key_block_rows)
      .field("key_block_columns", p.key_block_columns)
      .finish();
}

std::string debug_string(const RowPartition& r) {
  return DebugStruct("RowPartition").field("start", r.start).field("count", r.count).finish();
}

}  // namespace zar
