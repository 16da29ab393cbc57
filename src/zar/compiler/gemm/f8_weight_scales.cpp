/*
 * Rewrites the scale carried by FP8 weight-expansion commands in an already planned schedule, one
 * scale per stored weight block. The phase-range function first builds a lookup from each block's
 * tensor id to its scale and checks every input before it changes anything. It then walks the
 * compute phases in the range and rewrites argument 1 of each expansion command whose first input
 * is a listed block. A per-block flag counts blocks reached at least once, so the final check
 * compares distinct blocks. The whole-schedule function passes the full phase range.
 */
#include "zar/compiler/gemm/f8_weight_scales.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "zar/compiler/gemm/gemm_types.hpp"

namespace zar {

Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales) {
  if (blocks.size() != scales.size()) return graph_error("FP8 weight block and scale counts differ");
  struct Patch {
    std::int8_t scale;
    bool applied;
  };
  absl::flat_hash_map<std::size_t, Patch> patches;  // by tensor id number; lookups only
  patches.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // try_emplace leaves the map as it is and reports false when the tensor id is already present,
    // so a repeated block fails here.
    if (!patches.try_emplace(blocks[i].tensor.value, Patch{scales[i], false}).second)
      return graph_error("FP8 weight block tensors are not unique");
  }
  // start == end is accepted and patches nothing; together with empty spans it succeeds.
  if (phases.start > phases.end || phases.end > schedule.phases.size())
    return graph_error("FP8 scale patch phase range is outside the schedule");

  std::size_t applied = 0;
  for (std::size_t p = phases.start; p < phases.end; ++p) {
    Phase::Compute* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      if (command.specialization.operation != std::string_view(kExpandF8WeightsKernel) || command.inputs.empty())
        continue;
      auto it = patches.find(command.inputs[0].value);
      if (it == patches.end()) continue;
      // Commands seen earlier may already be rewritten, so a failure here leaves the schedule
      // partly patched.
      if (command.arguments.size() < 2) return graph_error("FP8 expansion command has no scale argument");
      const std::int8_t scale = it->second.scale;
      // The signed scale is stored as its two's-complement byte: -7 becomes 249, -1 becomes 255.
      command.arguments[1] = static_cast<std::uint8_t>(scale);
      // Commands planned without profile metadata stay without it.
      if (!command.metadata.empty())
        command.metadata.insert_or_assign("f143_scale", fmt::format("{}", static_cast<int>(scale)));
      // A block read by several commands, one per wave, is counted only once.
      if (!it->second.applied) {
        it->second.applied = true;
        ++applied;
      }
    }
  }
  if (applied != patches.size()) return graph_error("some FP8 weight blocks have no expansion command");
  return {};
}

Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales) {
  return set_f8_weight_block_scales_in_phases(schedule, PhaseRange{0, schedule.phases.size()}, blocks, scales);
}

}  // namespace zar
