#pragma once
// The text view (`--emit text`): a readable listing of a schedule. Format in docs/formats.md.

#include <optional>
#include <string>

#include "plan_view.hpp"

namespace zarc {

// Lists the phases in order (each exchange phase with its transfers, each compute phase with its
// commands and their operand addresses, resolved as the lowering resolves them), then the memory
// map of every tile. `tiles` limits the transfers, commands and memory map to tiles in the range;
// a transfer is listed when its source or destination is in it.
std::string render_text(const PlanView& view, std::optional<TileRange> tiles = std::nullopt);

}  // namespace zarc
