#pragma once
// Reading back what the exchange timing check needs from a lowered program document
// ("zar21-lowered", or the "lowered" member of a "zar21-all" document; see docs/formats.md).

#include <string>
#include <vector>

#include "json_reader.hpp"
#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"

namespace zarc {

struct LoweredExchangeSteps {
  std::vector<zar::LoweredExchangePhase> exchanges;
  // The tile programs with their exchange steps whole. The check needs only where a tile's
  // compute steps fall, so each run of compute steps of one phase is read as one IdleCompute.
  std::vector<zar::LoweredTileProgram> programs;
};

// Reads the exchange phases and the programs' exchange steps; throws InputError naming the JSON
// path of the first bad element.
LoweredExchangeSteps read_lowered_exchange_steps(const JsonNode& root);

}  // namespace zarc
