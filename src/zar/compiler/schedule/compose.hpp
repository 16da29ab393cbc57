#pragma once
// append_child_schedule: joins a separately planned child schedule after the phases of a parent.

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Moves the child's phases and allocations to the end of the parent's, shifting every phase-valued
// field of the child (lifetime bounds, staging phases, compute op ids) by the parent's phase count,
// and folds the child's peak_sram into the parent's by maximum. Resident lifetimes [0, kLiveForever)
// and the kLiveForever end are never shifted. The child keeps its layouts; the parent's layouts and
// tile_count stay as they are. Does not renumber tensors or check parent and child for conflicts.
// On a tile-count mismatch nothing changes; on an overflow the child is left partly shifted, the
// parent untouched, and the caller abandons both.
Result<void> append_child_schedule(Schedule& parent, Schedule& child);

// Returns the first tensor id above every tensor the schedule allocates (1 when it has none), the
// base from which an appending planner numbers its own tensors so they never collide with the
// parent's.
std::size_t next_tensor_id(const Schedule& schedule);

}  // namespace zar
