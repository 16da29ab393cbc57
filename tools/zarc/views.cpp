/*
 * Dispatches the readable views. render_view first rejects flags that do not fit the chosen
 * --emit. It then builds a PlanView whose tensor names come from the job or, failing that, its
 * graph, and parses --tile-range or --phase against the plan's size. Finally it hands off to the
 * text, trace or SVG renderer.
 */
#include "views.hpp"

#include <fmt/format.h>

#include "commands.hpp"
#include "json_reader.hpp"
#include "svg_view.hpp"
#include "text_view.hpp"
#include "trace_view.hpp"

namespace zarc {

bool is_view(std::string_view emit) { return emit == "text" || emit == "trace" || emit == "svg"; }

void check_view_flags(std::string_view emit, const ViewFlags& flags) {
  // --tile-range is valid only for the text and trace views; --phase is valid only for svg.
  if (!flags.tile_range.empty() && emit != "text" && emit != "trace")
    throw InputError("--tile-range", "applies only to --emit text and --emit trace");
  if (!flags.phase.empty() && emit != "svg") throw InputError("--phase", "applies only to --emit svg");
}

TileRange parse_tile_range(const std::string& text, std::uint16_t tile_count) {
  const std::size_t dash = text.find('-');
  TileRange range;
  // With no dash, the whole text is a single tile and last equals first. Each number is capped at
  // 0xFFFF by parse_number, which reports an invalid number under the flag's name.
  range.first = static_cast<std::uint16_t>(parse_number(text.substr(0, dash), "--tile-range", 0xFFFF));
  range.last = dash == std::string::npos
                   ? range.first
                   : static_cast<std::uint16_t>(parse_number(text.substr(dash + 1), "--tile-range", 0xFFFF));
  if (range.first > range.last)
    throw InputError("--tile-range", fmt::format("\"{}\" does not name FIRST-LAST with FIRST <= LAST", text));
  // Only last is checked against the plan, since first <= last has already been enforced.
  if (range.last >= tile_count)
    throw InputError("--tile-range",
                     fmt::format("tile {} is out of range (the plan has {} tiles)", range.last, tile_count));
  return range;
}

std::string render_view(std::string_view emit, const JobResult& job, const ViewFlags& flags) {
  check_view_flags(emit, flags);
  TensorNames graph_names;
  // Graph names are computed only when the job carries no names of its own.
  if (job.names.empty() && job.graph) graph_names = graph_tensor_names(*job.graph);
  const PlanView view{job.title, job.schedule, job.names.empty() ? graph_names : job.names, job.exchanges};
  std::optional<TileRange> tiles;
  if (!flags.tile_range.empty()) tiles = parse_tile_range(flags.tile_range, job.schedule.tile_count);
  if (emit == "text") return render_text(view, tiles);
  if (emit == "trace") return render_trace(view, tiles);
  // Any emit other than text or trace falls through to the SVG view.
  std::optional<std::size_t> phase;
  if (!flags.phase.empty()) {
    const std::size_t phases = job.schedule.phases.size();
    phase = parse_number(flags.phase, "--phase", SIZE_MAX);
    // The max with 1 lets phase 0 pass on a schedule with no phases.
    if (*phase >= std::max<std::size_t>(phases, 1))
      throw InputError("--phase", fmt::format("phase {} is out of range (the plan has {} phases)", *phase, phases));
  }
  return render_svg(view, phase);
}

}  // namespace zarc
