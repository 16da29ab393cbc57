#pragma once
// Small pieces shared by the row-wise planners that append to a parent schedule.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/schedule/compose.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar::detail {

// The exchange receive window every tile's incoming transfers land in: [0x50000, 0x58000).
inline constexpr MemoryArena kExchangeReceiveWindow{kExchangeWindowBase, kExchangeWindowLimit};

}  // namespace zar::detail
