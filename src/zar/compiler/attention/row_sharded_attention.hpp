#pragma once
// Flash attention appended to a schedule whose query, key and value activations already sit on the
// tiles as FP16 row shards. The attention is planned on its own with one query block per query
// shard and one key block per key shard, its buffers are moved to bytes the parent leaves free,
// its tensors are renumbered above the parent's, and three pack steps cut every head's columns out
// of the shards into the plan's buffers before the plan's own phases run. Heads are read through
// whole 16-column panels, so shards of a width that is not a multiple of 16 need storage covering
// their last, partial panel in full.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zar/compiler/attention/attention_pack.hpp"
#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/core/error.hpp"
#include "zar/compiler/rowwise/row_shard.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Appends the query, key and value pack steps (an exchange and a compute phase each) and then the
// attention planned from `config` (one batch; block heights taken from the largest shards) to
// `schedule`. The shards must follow the planner's balanced row split in order, e.g. 6, 6, 5 rows
// for 17. The plan's buffers go to [config.data_base, config.data_limit), which must lie at or
// above 0x80000 (only parent bytes from there up are seen); score buffers prefer the interleaved
// memory. Returns the plan with final ids and addresses and an emptied schedule. Shard layout and
// tile errors leave `schedule` unchanged; later errors may leave part of the new phases in it.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                               std::span<const RowShardPlacement> query,
                                                               std::span<const RowShardPlacement> key,
                                                               std::span<const RowShardPlacement> value,
                                                               const FlashAttentionConfig& config);

// Moves every buffer of `plan` to bytes that `parent` leaves free from its current phase count on:
// score buffers first, into the interleaved memory and else [data_base, data_limit); then the
// other buffers, largest first (equal sizes in plan order), into [data_base, data_limit). The
// buffers never share bytes with one another. Staging addresses stay; peak_sram is cleared. On an
// allocator error the plan is unchanged.
Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan, std::uint32_t data_base,
                                         std::uint32_t data_limit);

// Adds `base` to every tensor id the plan holds: its placements, allocations (and alias sources),
// transfers and command operands. Fails with "attention tensor ID overflow", leaving the plan
// unchanged, when an id would pass the largest machine word.
Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base);

}  // namespace zar
