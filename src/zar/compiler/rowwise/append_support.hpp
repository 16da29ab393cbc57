#pragma once
// Small pieces shared by the row-wise planners that append to a parent schedule.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zar/compiler/schedule/schedule.hpp"
#include "zar/exchange/plans.hpp"

namespace zar::detail {

// The exchange receive window every tile's incoming transfers land in: [0x50000, 0x58000).
inline constexpr MemoryArena kExchangeReceiveWindow{
    exchange::RECEIVE_WINDOW_BASE, exchange::RECEIVE_WINDOW_BASE + exchange::RECEIVE_WINDOW_WORDS * 4};

// Returns the first tensor id above every tensor the schedule allocates (1 when it has none), so
// appended tensors never collide with the parent's.
inline std::size_t next_tensor_id(const Schedule& schedule) {
  std::size_t largest = 0;
  for (const Allocation& allocation : schedule.allocations) largest = std::max(largest, allocation.tensor.value);
  return largest + 1;
}

}  // namespace zar::detail
