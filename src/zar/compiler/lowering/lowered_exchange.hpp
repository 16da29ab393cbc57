#pragma once
// The result of exchange lowering: per exchange phase one timed epoch of groups (one sender, its
// receivers and their patched rows), the finished exchange program of every tile taking part, and
// the cost of the phase.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zar/compiler/core/ids.hpp"
#include "zar/exchange/words.hpp"

namespace zar {

// How the addresses in the rows are meant; lowering always writes absolute tile memory addresses.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

// The exchange row of a tile that takes no part in an epoch.
inline constexpr exchange::Row kIdleExchangeRow = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

struct ExchangeCost {
  // 1 for a phase with at least one group, else 0.
  std::uint32_t launches = 0;
  // Length of the phase's timeline: the common horizon every tile program is padded to.
  std::uint64_t estimated_cycles = 0;
  // Sum of the word counts of all groups.
  std::uint64_t payload_words = 0;
  bool operator==(const ExchangeCost&) const = default;
};

// One sender and its receivers within a slot, with the rows that carry them.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending, no repeats
  TensorId tensor;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  exchange::Row sender{};                // patched with the source address
  std::vector<exchange::Row> receivers;  // one per destination tile, patched with its staging address
  bool operator==(const LoweredExchangeGroup&) const = default;
};

// An immutable exchange program shared by everything that holds it: the epoch's tile rows, their
// copies and the tile-program steps that run it (the idle row is one object too). Its words are a
// stretch of a block that the programs of one epoch share, or a block of its own, so copying a row
// copies no words and an epoch's programs cost one heap block together. It reads like a sequence
// of words; equality is by content, and a default-constructed row holds none (and is false).
class SharedExchangeRow {
 public:
  SharedExchangeRow() = default;
  // A row in a block of its own.
  explicit SharedExchangeRow(std::vector<std::uint32_t> words);

  explicit operator bool() const { return first_.use_count() != 0; }
  std::span<const std::uint32_t> words() const { return {first_.get(), size_}; }
  const std::uint32_t* data() const { return words().data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint32_t* begin() const { return data(); }
  const std::uint32_t* end() const { return data() + size_; }
  std::uint32_t operator[](std::size_t i) const { return words()[i]; }
  std::vector<std::uint32_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const SharedExchangeRow& a, const SharedExchangeRow& b) {
    return static_cast<bool>(a) == static_cast<bool>(b) && std::ranges::equal(a.words(), b.words());
  }
  friend bool operator==(const SharedExchangeRow& a, const std::vector<std::uint32_t>& b) {
    return std::ranges::equal(a.words(), b);
  }

 private:
  friend class ExchangeTileRows;
  // A row at `first` inside a block that `owner` owns, unchecked: ExchangeTileRows checks a whole
  // block's rows at once.
  SharedExchangeRow(const std::shared_ptr<const exchange::ProgramWords>& owner, const std::uint32_t* first,
                    std::uint32_t size)
      : first_(owner, first), size_(size) {}

  // Points at the row's first word and owns the row's block; steps hold rows by value, so the
  // row stays three words.
  std::shared_ptr<const std::uint32_t> first_;
  std::uint32_t size_ = 0;
};

// The finished exchange programs of one epoch, ascending by tile, read like an ordered map from
// tile to words (iteration yields (tile, words) pairs with the words as a span; `at`, `find`,
// `size`). It is a sorted vector of shared rows, so copying an epoch or assembling tile programs
// from it copies no words. Equality and the debug text are those of the map it stands for.
class ExchangeTileRows {
 public:
  struct Entry {
    std::uint16_t tile = 0;
    SharedExchangeRow row;
  };
  using key_type = std::uint16_t;
  using mapped_type = std::span<const std::uint32_t>;
  using value_type = std::pair<std::uint16_t, std::span<const std::uint32_t>>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ExchangeTileRows::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    const_iterator() = default;
    value_type operator*() const { return {entry_->tile, entry_->row.words()}; }
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++entry_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++entry_;
      return old;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class ExchangeTileRows;
    explicit const_iterator(const Entry* entry) : entry_(entry) {}
    const Entry* entry_ = nullptr;
  };
  using iterator = const_iterator;

  ExchangeTileRows() = default;
  // Keeps `rows` (row i belongs to tiles[i]) in one shared block. REQUIRES: `tiles` strictly
  // ascending and as long as `rows`.
  static ExchangeTileRows from_sorted(std::span<const std::uint16_t> tiles,
                                      std::span<const std::vector<std::uint32_t>> rows);
  // Keeps `words` as the one block of the rows: row i, of tiles[i], is words[ends[i - 1] ..
  // ends[i]) (from 0 for the first). REQUIRES: `tiles` strictly ascending, `ends` as long and
  // ascending, its last value words.size().
  static ExchangeTileRows from_block(std::span<const std::uint16_t> tiles, std::span<const std::size_t> ends,
                                     exchange::ProgramWords words);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return const_iterator(entries_.data()); }
  const_iterator end() const { return const_iterator(entries_.data() + entries_.size()); }
  const_iterator find(std::uint16_t tile) const;
  bool contains(std::uint16_t tile) const { return find(tile) != end(); }
  // The tile's row; throws std::out_of_range for a tile without one, as a map would.
  const SharedExchangeRow& at(std::uint16_t tile) const;
  // Gives the tile a new row of its own; no copy of the epoch and no step sees the change. Throws
  // std::out_of_range like `at`.
  void replace(std::uint16_t tile, std::vector<std::uint32_t> words);
  // Adds `words` as the row of `tile` unless the tile has one, as a map's emplace would; returns
  // the tile's entry and whether it was added. Rows added in ascending tile order go to the end.
  std::pair<const_iterator, bool> emplace(std::uint16_t tile, std::vector<std::uint32_t> words);

  // The rows with their shared cells, ascending by tile.
  std::span<const Entry> entries() const { return entries_; }

  bool operator==(const ExchangeTileRows& other) const;

 private:
  // The first entry not below `tile`, and whether the entry at a position is that tile's.
  std::size_t position(std::uint16_t tile) const;
  bool holds(std::size_t position, std::uint16_t tile) const;

  std::vector<Entry> entries_;
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // in encoding order: slot by slot, group order within a slot
  // The finished exchange program of every tile that sends or receives, ascending by tile.
  ExchangeTileRows tile_rows;
  ExchangeCost cost;

  // Returns a copy of the tile's program, or the idle row for a tile without one.
  std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

struct LoweredExchangePhase {
  std::size_t phase = 0;                     // index in Schedule::phases
  std::vector<LoweredExchangeEpoch> epochs;  // one, or none for a phase without transfers
  ExchangeCost cost;                         // that of the epoch, zero without one
  bool operator==(const LoweredExchangePhase&) const = default;
};

std::string debug_string(ExchangeAddressing addressing);
std::string debug_string(const ExchangeCost& cost);
std::string debug_string(const LoweredExchangeGroup& group);
std::string debug_string(const LoweredExchangeEpoch& epoch);
std::string debug_string(const LoweredExchangePhase& phase);

}  // namespace zar
