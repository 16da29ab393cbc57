#pragma once
// The bias add after a blocked GEMM: adds one bias row to every row of the C16 output blocks, in
// place. Each column block's bias is stored once, on the tile of that column's first output block,
// and sent to every other tile holding an output block of the same column.

#include <cstdint>
#include <span>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Appends one exchange phase (each bias sent once to every other tile that needs it) and one
// compute phase (an "add_bias_f16_c16" command per output block) and returns the bias placements,
// one per column block in ascending order, placed lowest first in `arenas` around everything the
// schedule ever holds there. REQUIRES: the output blocks have home allocations in `schedule`.
// After an error past validation the schedule may hold new allocations but no new phase.
Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  std::span<const BlockPlacement> output,
                                                                  std::span<const MemoryArena> arenas);

// The same with the single arena [data_base, data_limit).
Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule, std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base, std::uint32_t data_limit);

}  // namespace zar
