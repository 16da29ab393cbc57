#pragma once
// Resident tile rotation and tensor renumbering for blocked GEMM plans appended to a parent
// schedule. The blocked planner always starts its cyclic tile assignment at tile 0; rotating a
// plan by r moves everything on tile t to tile (t + r) mod tile_count, so that several appended
// GEMMs spread their resident weights instead of piling them onto the same low tiles.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Returns the rotation r in [0, n) (n = the parent's tile count; 0 when n is 0) that minimises,
// in this order, the largest per-tile load, the sum of squared loads and r itself, where a tile's
// load is the parent's bytes inside `arenas` (allocations from `allocation_start` on, whatever
// their lifetime, except those with live_until 0) plus rows x columns x `element_bytes` of the
// child blocks moved onto it. Child blocks on tiles at or above n are ignored.
std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, std::span<const MemoryArena> arenas,
                                                      std::size_t allocation_start);

// Moves every tile number t of the plan (placements, allocations, transfers, commands and the
// peak_sram keys) to (t + rotation) mod tile_count; layouts are left alone. Rotation 0, or a plan
// without tiles, changes nothing. Fails with "GEMM tile rotation produced duplicate peak SRAM
// entries", changing nothing, when two peak_sram keys land on one tile.
Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// Adds `base` to every tensor id of the plan: placements, allocations and HomeAlias sources,
// transfers, command outputs and inputs. Phases, op ids and staging phases are untouched. Fails
// with "GEMM tensor ID overflow", changing nothing, when an id would exceed the machine word.
Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

}  // namespace zar
