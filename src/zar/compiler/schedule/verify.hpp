#pragma once
// verify_schedule: checks the invariants every producer of a schedule promises and every consumer
// relies on, and reports the first violation with the tile, tensors, addresses and phases involved.

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Checks, in this order, and returns the first violation as a CompileError:
//  - every tile named by a layout, allocation, transfer or command is below `tile_count`;
//  - every ExchangeStaging allocation names an exchange phase of the schedule;
//  - every allocation ends at or below 2^32, and every ExchangeStaging allocation lies inside the
//    exchange receive window [0x50000, 0x58000);
//  - no two allocations conflict (same tile, non-empty intersecting lifetimes, intersecting bytes),
//    except a HomeAlias against its source tensor or against another alias of the same source;
//  - every transfer of exchange phase p has an ExchangeStaging { p } allocation of its tensor on its
//    destination tile, and an allocation to read on its source tile (chosen as the lowering chooses
//    it: an earlier staging copy, the home or alias, or the staging a relay fills in p), and its
//    bytes fit both;
//  - every compute command's output has a home (Home or HomeAlias) on its tile, and every input
//    resolves there: staging with live_from < c <= live_until, else a home allocation.
// Violations are Graph errors, except conflicts, address ranges and transfer sizes, which are
// Memory errors.
Result<void> verify_schedule(const Schedule& schedule);

}  // namespace zar
