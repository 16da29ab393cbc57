#pragma once
// Exchange lowering: Schedule::lower_exchanges and Schedule::lower_exchanges_with_index (declared
// in schedule.hpp) turn every exchange phase of a schedule into one timed epoch of per-tile
// exchange programs. Per phase, in order: transfer validation, grouping, colouring into
// conflict-free slots, slot ordering (relays after their deliveries) and the slot timeline.
// Failures stop the whole lowering; no partial result is returned. Emits the info event
// "lowered exchange schedule" with `phases` and `launches`.

#include "zar/compiler/lowering/allocation_index.hpp"
#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/schedule/schedule.hpp"
#include "zar/exchange/topology.hpp"
