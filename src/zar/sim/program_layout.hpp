#pragma once
// The tile programs seen as one sequence of units that every tile runs together: an exchange epoch
// (one step per tile) or a compute phase (a tile's commands of that phase, or its idle step).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/sim/exchange_events.hpp"
#include "zar/sim/sim_error.hpp"

namespace zar::sim {

struct ProgramUnit {
  bool exchange = false;
  std::size_t phase = 0;
  std::size_t epoch = 0;  // exchange units only
  bool operator==(const ProgramUnit&) const = default;
};

class ProgramLayout {
 public:
  // Splits every program into units and checks that all programs run the same units in the same
  // order. Fails with a Program error naming the first tile and step that differ, or when the
  // programs are not in strictly ascending tile order.
  static Result<ProgramLayout> of(std::span<const LoweredTileProgram> programs);

  const std::vector<ProgramUnit>& units() const { return units_; }
  // The steps of program `program` (its position in the span) that make up unit `unit`.
  std::span<const LoweredTileStep> steps(std::size_t unit, std::size_t program) const;
  // Replaces `rows` with the row every tile runs in exchange unit `unit`, in tile order.
  Result<void> exchange_rows(std::size_t unit, std::vector<TileRow>& rows) const;

 private:
  std::span<const LoweredTileProgram> programs_;
  std::vector<ProgramUnit> units_;
  // Unit u of program p starts at step step_begin_[u * programs + p]; one extra row of ends.
  std::vector<std::size_t> step_begin_;
};

// Returns a readable name of a unit, e.g. "exchange phase 4 epoch 0" or "compute phase 5".
std::string describe(const ProgramUnit& unit);

}  // namespace zar::sim
