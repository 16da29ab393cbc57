#pragma once
// The residual connection over row shards: destination += source, in place, shard by shard.

#include <span>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/rowwise/row_shard.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Appends one exchange phase and one compute phase with an "add_f16" command per destination
// shard, adding the source shard of the same row range into the destination's storage. A source
// on another tile is staged in the destination tile's receive window; sources on one tile are
// stacked there one after another. Returns a copy of `destination`. The destination's allocations
// are not changed; after an error the schedule may hold staging allocations but no new phase.
Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source);

}  // namespace zar
