#include "zar/compiler/lowering/lowered_exchange.hpp"

#include <algorithm>
#include <stdexcept>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/core/debug.hpp"

namespace zar {

ExchangeTileRows ExchangeTileRows::from_sorted(std::span<const std::uint16_t> tiles,
                                               std::vector<std::vector<std::uint32_t>> rows) {
  ZAR_CHECK(tiles.size() == rows.size(), "every tile row needs its tile");
  // One block holds the rows; each entry points into it and shares its ownership, so the rows of
  // an epoch cost one control block together.
  const auto block = std::make_shared<std::vector<std::vector<std::uint32_t>>>(std::move(rows));
  ExchangeTileRows out;
  out.entries_.reserve(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    ZAR_CHECK(i == 0 || tiles[i - 1] < tiles[i], "tile rows come in ascending tile order");
    out.entries_.push_back({tiles[i], SharedExchangeRow(block, &(*block)[i])});
  }
  return out;
}

ExchangeTileRows::const_iterator ExchangeTileRows::find(std::uint16_t tile) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), tile,
                             [](const Entry& e, std::uint16_t t) { return e.tile < t; });
  if (it == entries_.end() || it->tile != tile) return end();
  return const_iterator(&*it);
}

std::pair<ExchangeTileRows::const_iterator, bool> ExchangeTileRows::emplace(std::uint16_t tile,
                                                                            std::vector<std::uint32_t> words) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), tile,
                             [](const Entry& e, std::uint16_t t) { return e.tile < t; });
  if (it != entries_.end() && it->tile == tile) return {const_iterator(&*it), false};
  it = entries_.insert(it, Entry{tile, std::make_shared<std::vector<std::uint32_t>>(std::move(words))});
  return {const_iterator(&*it), true};
}

const std::vector<std::uint32_t>& ExchangeTileRows::at(std::uint16_t tile) const {
  auto it = find(tile);
  if (it == end()) throw std::out_of_range("ExchangeTileRows::at: tile without a row");
  return (*it).second;
}

std::vector<std::uint32_t>& ExchangeTileRows::at(std::uint16_t tile) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), tile,
                             [](const Entry& e, std::uint16_t t) { return e.tile < t; });
  if (it == entries_.end() || it->tile != tile) throw std::out_of_range("ExchangeTileRows::at: tile without a row");
  if (it->row.use_count() != 1) it->row = std::make_shared<std::vector<std::uint32_t>>(*it->row);
  // Every row is made as a mutable vector and only held as const; once this entry is its only
  // holder, writing it is safe and seen by no one else.
  return const_cast<std::vector<std::uint32_t>&>(*it->row);
}

bool ExchangeTileRows::operator==(const ExchangeTileRows& other) const {
  return std::equal(
      entries_.begin(), entries_.end(), other.entries_.begin(), other.entries_.end(),
      [](const Entry& a, const Entry& b) { return a.tile == b.tile && (a.row == b.row || *a.row == *b.row); });
}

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
  return DebugStruct("LoweredExchangePhase")
      .field("phase", p.phase)
      .field("epochs", p.epochs)
      .field("cost", p.cost)
      .finish();
}

}  // namespace zar
