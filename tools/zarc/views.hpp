#pragma once
// The readable views of a job (`--emit text|trace|svg`) and the flags that shape them.

#include <cstdint>
#include <string>
#include <string_view>

#include "job.hpp"
#include "plan_view.hpp"

namespace zarc {

struct ViewFlags {
  std::string tile_range;  // --tile-range FIRST-LAST (text, trace); empty: every tile
  std::string phase;       // --phase N (svg); empty: the phase with the largest total live bytes
};

// True when `emit` names a view rather than a JSON document.
bool is_view(std::string_view emit);

// Throws InputError when a view flag is given with an --emit it does not apply to.
void check_view_flags(std::string_view emit, const ViewFlags& flags);

// Renders view `emit` of the job. Tensors are named by job.names, or by the job's graph when it has
// one. Throws InputError naming the flag when --tile-range or --phase is out of the plan's range.
std::string render_view(std::string_view emit, const JobResult& job, const ViewFlags& flags);

// Parses "FIRST-LAST" or a single tile "N"; both ends must be below tile_count.
TileRange parse_tile_range(const std::string& text, std::uint16_t tile_count);

}  // namespace zarc
