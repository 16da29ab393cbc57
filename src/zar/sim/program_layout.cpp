/*
 * Splits lowered tile programs into units: each exchange step is one unit, each idle-compute step
 * is one unit, and a run of consecutive compute steps of one phase is one unit. The first program
 * fixes the unit sequence, and every other program must split into exactly the same units. Each
 * unit's start step in each program goes into a flat table with an extra end row, so steps() can
 * slice any unit and exchange_rows() can gather one epoch's rows without rescanning.
 */
#include "zar/sim/program_layout.hpp"

#include <fmt/format.h>

namespace zar::sim {
namespace {

// The unit that starts at step `at` of `steps`, and the step after it.
std::pair<ProgramUnit, std::size_t> unit_at(std::span<const LoweredTileStep> steps, std::size_t at) {
  const LoweredTileStep& step = steps[at];
  if (const auto* e = step.exchange()) return {{true, e->phase, e->epoch}, at + 1};
  if (const auto* idle = step.idle_compute()) return {{false, idle->phase, 0}, at + 1};
  // Consecutive compute steps of the same phase merge: for steps with phases [5, 5, 6] starting at
  // 0 this returns (compute phase 5, 2), and the next call starts at step 2.
  const std::size_t phase = step.compute()->command->phase;
  std::size_t end = at + 1;
  while (end < steps.size() && steps[end].compute() && steps[end].compute()->command->phase == phase) ++end;
  return {{false, phase, 0}, end};
}

}  // namespace

std::string describe(const ProgramUnit& unit) {
  return unit.exchange ? fmt::format("exchange phase {} epoch {}", unit.phase, unit.epoch)
                       : fmt::format("compute phase {}", unit.phase);
}

Result<ProgramLayout> ProgramLayout::of(std::span<const LoweredTileProgram> programs) {
  ProgramLayout layout;
  layout.programs_ = programs;
  // An empty span gives a layout with no units and an empty table.
  if (programs.empty()) return layout;
  for (std::size_t p = 1; p < programs.size(); ++p) {
    if (programs[p].tile <= programs[p - 1].tile) {
      return program_failure(fmt::format("tile programs are not in ascending tile order: tile {} follows tile {}",
                                         programs[p].tile, programs[p - 1].tile));
    }
  }
  const std::span<const LoweredTileStep> first = programs[0].steps;
  for (std::size_t at = 0; at < first.size();) {
    auto [unit, next] = unit_at(first, at);
    layout.units_.push_back(unit);
    at = next;
  }
  const std::size_t n = programs.size();
  // The table has units + 1 rows of n entries: 3 units over 2 programs need 8 entries, and entry u
  // * n + p is where unit u of program p begins.
  layout.step_begin_.assign((layout.units_.size() + 1) * n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    const std::span<const LoweredTileStep> steps = programs[p].steps;
    std::size_t at = 0;
    for (std::size_t u = 0; u < layout.units_.size(); ++u) {
      layout.step_begin_[u * n + p] = at;
      // A program that runs out of steps before the first program's units are done is reported at
      // the unit it lacks.
      if (at == steps.size()) {
        return program_failure(fmt::format("the program of tile {} ends where tile {} runs {}", programs[p].tile,
                                           programs[0].tile, describe(layout.units_[u])));
      }
      auto [unit, next] = unit_at(steps, at);
      if (unit != layout.units_[u]) {
        return program_failure(fmt::format("tile {} runs {} at step {} where tile {} runs {}", programs[p].tile,
                                           describe(unit), at, programs[0].tile, describe(layout.units_[u])));
      }
      at = next;
    }
    // Leftover steps mean this program runs more units than the first one.
    if (at != steps.size()) {
      return program_failure(fmt::format("the program of tile {} runs on past step {}, after tile {} has ended",
                                         programs[p].tile, at, programs[0].tile));
    }
    // The end row holds each program's step count, so the last unit's slice ends there.
    layout.step_begin_[layout.units_.size() * n + p] = at;
  }
  return layout;
}

std::span<const LoweredTileStep> ProgramLayout::steps(std::size_t unit, std::size_t program) const {
  const std::size_t n = programs_.size();
  // A unit ends where the same program's next unit begins, one row of n further on.
  const std::size_t begin = step_begin_[unit * n + program];
  const std::size_t end = step_begin_[(unit + 1) * n + program];
  return std::span<const LoweredTileStep>(programs_[program].steps).subspan(begin, end - begin);
}

Result<void> ProgramLayout::exchange_rows(std::size_t unit, std::vector<TileRow>& rows) const {
  rows.clear();
  for (std::size_t p = 0; p < programs_.size(); ++p) {
    // The caller passes an exchange unit; such a unit is one step in every program, so index 0 of
    // the slice is its exchange step.
    const SharedExchangeRow& row = steps(unit, p)[0].exchange()->row;
    if (!row)
      return program_failure(fmt::format("tile {} has no row for {}", programs_[p].tile, describe(units_[unit])));
    rows.push_back(TileRow{programs_[p].tile, row.words()});
  }
  return {};
}

}  // namespace zar::sim
