#pragma once
// Checks the transfers of one exchange phase before they are scheduled or lowered.

#include <span>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Walks the transfers in order and fails at the first one that sends to its own tile or moves no
// bytes ("invalid exchange transfer"), or that repeats an earlier (destination tile, tensor) pair
// ("multiple sends target one tensor region in an epoch").
Result<void> validate_transfers(std::span<const Transfer> transfers);

}  // namespace zar
