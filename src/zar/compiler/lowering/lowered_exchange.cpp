/*
 * Holds the exchange rows of an epoch as shared, immutable word blocks and gives them the lookups
 * of an ordered map from tile to row, plus debug texts for the lowered records. from_sorted joins
 * the rows into one vector and passes it to from_block, which checks the order and cuts the block
 * into rows that share its ownership. Lookups binary-search the sorted entries through position
 * and holds. emplace and replace give a row a block of its own, so copies of the table that hold
 * the old row keep its words. row_for falls back to the idle row for a tile without an entry.
 */
#include "zar/compiler/lowering/lowered_exchange.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/core/debug.hpp"

namespace zar {

SharedExchangeRow::SharedExchangeRow(std::vector<std::uint32_t> words) {
  // The check guards the narrowing cast on the next line, so a size of up to 2^32 - 1 words is
  // kept exactly.
  ZAR_CHECK(words.size() <= std::numeric_limits<std::uint32_t>::max(), "an exchange row fits 2^32 words");
  size_ = static_cast<std::uint32_t>(words.size());
  // The aliasing constructor makes first_ point at the first word while owning the whole vector;
  // even for an empty vector first_ owns a block, so the row converts to true and differs from a
  // default-constructed row.
  const auto block = std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
  first_ = std::shared_ptr<const std::uint32_t>(block, block->data());
}

ExchangeTileRows ExchangeTileRows::from_sorted(std::span<const std::uint16_t> tiles,
                                               std::span<const std::vector<std::uint32_t>> rows) {
  ZAR_CHECK(tiles.size() == rows.size(), "every tile row needs its tile");
  std::vector<std::size_t> ends;
  ends.reserve(rows.size());
  std::size_t total = 0;
  // ends holds running totals: rows of 2, 1 and 3 words give ends 2, 3, 6 and a total of 6.
  for (const std::vector<std::uint32_t>& row : rows) ends.push_back(total += row.size());
  exchange::ProgramWords words;
  words.reserve(total);
  // The rows are appended in the same order as the totals, so row i lies in words[ends[i - 1],
  // ends[i]).
  for (const std::vector<std::uint32_t>& row : rows) words.insert(words.end(), row.begin(), row.end());
  return from_block(tiles, ends, std::move(words));
}

ExchangeTileRows ExchangeTileRows::from_block(std::span<const std::uint16_t> tiles, std::span<const std::size_t> ends,
                                              exchange::ProgramWords words) {
  ZAR_CHECK(tiles.size() == ends.size(), "every tile row needs its tile");
  ZAR_CHECK(ends.empty() || ends.back() == words.size(), "the rows end with their block");
  // One block holds the rows; each entry points into it and shares its ownership, so the rows of
  // an epoch cost one heap block and one control block together.
  const auto block = std::make_shared<const exchange::ProgramWords>(std::move(words));
  ExchangeTileRows out;
  out.entries_.reserve(tiles.size());
  std::size_t begin = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // Strict ascent rejects a repeated tile, which position and holds rely on to find at most one
    // entry per tile.
    ZAR_CHECK(i == 0 || tiles[i - 1] < tiles[i], "tile rows come in ascending tile order");
    // begin <= ends[i] makes the ends ascend; with ends 2, 3, 6 the rows start at offsets 0, 2 and
    // 3.
    ZAR_CHECK(begin <= ends[i] && ends[i] - begin <= std::numeric_limits<std::uint32_t>::max(),
              "tile rows come in block order and fit 2^32 words");
    out.entries_.push_back(
        {tiles[i], SharedExchangeRow(block, block->data() + begin, static_cast<std::uint32_t>(ends[i] - begin))});
    begin = ends[i];
  }
  return out;
}

std::size_t ExchangeTileRows::position(std::uint16_t tile) const {
  // Binary search for the first entry whose tile is not below `tile`; with tiles 0, 3, 7, a search
  // for 5 gives 2 and a search for 9 gives 3, the end.
  return static_cast<std::size_t>(std::lower_bound(entries_.begin(), entries_.end(), tile,
                                                   [](const Entry& e, std::uint16_t t) { return e.tile < t; }) -
                                  entries_.begin());
}

bool ExchangeTileRows::holds(std::size_t position, std::uint16_t tile) const {
  // Rejects both the past-the-end position and a position held by a larger tile, the two ways
  // lower_bound signals a missing tile.
  return position < entries_.size() && entries_[position].tile == tile;
}

ExchangeTileRows::const_iterator ExchangeTileRows::find(std::uint16_t tile) const {
  const std::size_t i = position(tile);
  return holds(i, tile) ? const_iterator(&entries_[i]) : end();
}

std::pair<ExchangeTileRows::const_iterator, bool> ExchangeTileRows::emplace(std::uint16_t tile,
                                                                            std::vector<std::uint32_t> words) {
  const std::size_t i = position(tile);
  // A duplicate leaves the existing row in place and drops `words`, returning false as a map's
  // emplace does.
  if (holds(i, tile)) return {const_iterator(&entries_[i]), false};
  // Inserting at the lower-bound position keeps the tiles ascending; the insert can reallocate, so
  // iterators obtained earlier from this table must not be used after it.
  const auto it = entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i),
                                  Entry{tile, SharedExchangeRow(std::move(words))});
  return {const_iterator(&*it), true};
}

const SharedExchangeRow& ExchangeTileRows::at(std::uint16_t tile) const {
  const std::size_t i = position(tile);
  // Matches the throwing behaviour of std::map::at so callers can treat the table as a map.
  if (!holds(i, tile)) throw std::out_of_range("ExchangeTileRows::at: tile without a row");
  return entries_[i].row;
}

void ExchangeTileRows::replace(std::uint16_t tile, std::vector<std::uint32_t> words) {
  const std::size_t i = position(tile);
  if (!holds(i, tile)) throw std::out_of_range("ExchangeTileRows::replace: tile without a row");
  // Only this table's entry gets the new block; other tables holding the old row keep sharing the
  // old block.
  entries_[i].row = SharedExchangeRow(std::move(words));
}

bool ExchangeTileRows::operator==(const ExchangeTileRows& other) const {
  // The four-iterator form also compares lengths, so tables with different tile counts are
  // unequal; rows compare by words, not by which block holds them.
  return std::equal(entries_.begin(), entries_.end(), other.entries_.begin(), other.entries_.end(),
                    [](const Entry& a, const Entry& b) { return a.tile == b.tile && a.row == b.row; });
}

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  // Copies the words out of the shared block, so the caller may change the result freely.
  if (auto it = tile_rows.find(tile); it != tile_rows.end()) return {it->second.begin(), it->second.end()};
  return {kIdleExchangeRow.begin(), kIdleExchangeRow.end()};
}

std::string debug_string(ExchangeAddressing addressing) {
  // Every value other than Relative prints as "Absolute".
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
