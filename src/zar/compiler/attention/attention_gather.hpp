#pragma once
// Gathering the per-head attention outputs back into row shards: for every query block, one shard
// of all heads' columns on its own destination tile (tiles 0, 1, 2, ... in query block order), into
// which one "attention_unpack_head_f16" command per head writes that head's piece.

#include <cstdint>
#include <vector>

#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/core/error.hpp"
#include "zar/compiler/rowwise/row_shard.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Appends one exchange phase (each head's piece that lives elsewhere goes to its destination
// tile's receive window, heads side by side) and one compute phase, and returns one row shard per
// query block in row order. Reads only the plan's tasks and head dimension. Each shard goes to the
// lowest free bytes of [data_base, data_limit) on its tile from the compute phase on; the task
// outputs are first kept alive through that phase so that no shard lands on a piece still being
// read. Requires one batch and every head in every query block; on error the schedule may hold
// some of the new allocations and raised output lifetimes, but no new phase.
Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(Schedule& schedule,
                                                                                const FlashAttentionPlan& plan,
                                                                                std::uint32_t data_base,
                                                                                std::uint32_t data_limit);

}  // namespace zar
