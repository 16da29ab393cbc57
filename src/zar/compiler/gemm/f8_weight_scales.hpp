#pragma once
// Per-block scales for FP8 weights: rewrites the scale argument of every widening command that
// reads a given stored weight block, after a blocked GEMM was planned with one uniform scale.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// A half-open range [start, end) of phase indices.
struct PhaseRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const PhaseRange&) const = default;
};

// Gives block `blocks[i]` the scale `scales[i]` in every "expand_f8_f143_to_f16" command of the
// compute phases in `phases` whose first input is that block: argument 1 becomes the scale's byte,
// and a command that carries metadata gets "f143_scale" set to the signed decimal scale.
// Fails (Graph) on differing counts, a repeated block, a range outside the schedule (all before any
// change) and on a block no command reads or a command without a scale argument (the schedule is
// then partly patched and should be dropped).
Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales);

// set_f8_weight_block_scales_in_phases over every phase of `schedule`.
Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales);

}  // namespace zar
