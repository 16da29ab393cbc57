#pragma once
// GELU between two GEMMs: turns the first GEMM's C16 output blocks into the A16 blocks the next
// GEMM takes as its distributed left operand, each block on the tile where it already lies.

#include <cstdint>
#include <span>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Appends one compute phase with a "gelu_f16_c16_to_a16" command per source block and returns the
// output blocks, in source order: the source placements with a new tensor placed in
// [data_base, data_limit) of the same tile, reusing bytes no longer live at the new phase. The
// source allocations are not changed. After an allocation error the schedule may hold output
// allocations of earlier blocks but no new phase.
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> source,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit);

}  // namespace zar
