#pragma once
// The trace view (`--emit trace`): the schedule as a Chrome trace-event JSON document that Perfetto
// and chrome://tracing load. One track per tile, one slice per phase in which the tile works.
// Format in docs/formats.md.

#include <cstdint>
#include <optional>
#include <string>

#include "plan_view.hpp"

namespace zarc {

// Compute is not modelled: a command gets a nominal cost of kCommandLaunchCycles plus one cycle per
// kCommandBytesPerCycle bytes of its output and inputs, so compute slices show where work happens
// and roughly how much data it touches, not how long the kernel runs.
inline constexpr std::uint64_t kCommandLaunchCycles = 64;
inline constexpr std::uint64_t kCommandBytesPerCycle = 16;
// An exchange phase the job did not lower lasts kNominalRouteCycles plus one cycle per word moved
// by its busiest tile; a lowered one lasts its epoch's estimated cycles.
inline constexpr std::uint64_t kNominalRouteCycles = 128;

// Renders the trace; one trace microsecond stands for one cycle. Phases follow each other: a phase
// starts when the longest slice of the previous phase ends. `tiles` limits the tile tracks.
std::string render_trace(const PlanView& view, std::optional<TileRange> tiles = std::nullopt);

}  // namespace zarc
