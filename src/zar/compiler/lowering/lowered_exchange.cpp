#include "zar/compiler/lowering/lowered_exchange.hpp"

#include "zar/compiler/core/debug.hpp"

namespace zar {

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  if (auto it = tile_rows.find(tile); it != tile_rows.end()) return it->second;
  return {kIdleExchangeRow.begin(), kIdleExchangeRow.end()};
}

std::string debug_string(ExchangeAddressing addressing) {
  return addressing == ExchangeAddressing::Relative ? "Relative" : "Absolute";
}

std::string debug_string(const ExchangeCost& c) {
  return DebugStruct("ExchangeCost")
      .field("launches", c.launches)
      .field("estimated_cycles", c.estimated_cycles)
      .field("payload_words", c.payload_words)
      .finish();
}

std::string debug_string(const LoweredExchangeGroup& g) {
  return DebugStruct("LoweredExchangeGroup")
      .field("source_tile", g.source_tile)
      .field("destination_tiles", g.destination_tiles)
      .field("tensor", g.tensor)
      .field("bytes", g.bytes)
      .field("addressing", g.addressing)
      .field("sender", g.sender)
      .field("receivers", g.receivers)
      .finish();
}

std::string debug_string(const LoweredExchangeEpoch& e) {
  return DebugStruct("LoweredExchangeEpoch")
      .field("groups", e.groups)
      .field("tile_rows", e.tile_rows)
      .field("cost", e.cost)
      .finish();
}

std::string debug_string(const LoweredExchangePhase& p) {
  return DebugStruct("LoweredExchangePhase").field("phase", p.phase).field("epochs", p.epochs).field("cost", p.cost).finish();
}

}  // namespace zar
