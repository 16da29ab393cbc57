#pragma once
// The SVG view (`--emit svg`): two pictures of a plan's SRAM in one document. The first shows the
// occupancy of one phase, tiles across and addresses up, coloured by allocation kind; the second is
// a heat map of each tile's live bytes over all phases. When a plan has more tiles than the picture
// has columns, neighbouring tiles share a column (a band): the occupancy column shows the union of
// its tiles' allocations, the heat map cell their largest live bytes.

#include <cstddef>
#include <optional>
#include <string>

#include "live_bytes.hpp"
#include "plan_view.hpp"

namespace zarc {

// Renders the document. `phase` picks the occupancy picture's phase, by default busiest_phase.
// REQUIRES: phase < max(number of phases, 1).
std::string render_svg(const PlanView& view, std::optional<std::size_t> phase = std::nullopt);

// Returns the first phase with the largest live bytes summed over all tiles.
std::size_t busiest_phase(const LiveBytesProfile& profile);

}  // namespace zarc
