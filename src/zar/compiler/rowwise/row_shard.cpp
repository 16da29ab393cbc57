/*
 * Renders a RowShardPlacement as a debug string naming each of its six fields.
 */
#include "zar/compiler/rowwise/row_shard.hpp"

#include "zar/compiler/core/debug.hpp"

namespace zar {

// Fields appear in the struct's declaration order.
std::string debug_string(const RowShardPlacement& s) {
  return DebugStruct("RowShardPlacement")
      .field("tile", s.tile)
      .field("row_start", s.row_start)
      .field("rows", s.rows)
      .field("columns", s.columns)
      .field("tensor", s.tensor)
      .field("address", s.address)
      .finish();
}

}  // namespace zar
