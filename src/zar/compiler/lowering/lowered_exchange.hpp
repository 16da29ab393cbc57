#pragma once
// The result of exchange lowering: per exchange phase one timed epoch of groups (one sender, its
// receivers and their patched rows), the finished exchange program of every tile taking part, and
// the cost of the phase.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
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
  exchange::Row sender{};                  // patched with the source address
  std::vector<exchange::Row> receivers;    // one per destination tile, patched with its staging address
  bool operator==(const LoweredExchangeGroup&) const = default;
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // in encoding order: slot by slot, group order within a slot
  // The finished exchange program of every tile that sends or receives, ascending by tile.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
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
