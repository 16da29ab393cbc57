#pragma once
// Helpers shared by the lowering tests: small exchange schedules and the row invariants every
// lowered epoch must satisfy.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/schedule/schedule.hpp"
#include "zar/exchange/program_builder.hpp"

namespace zar::lowering_test {

// Tensor t's home on a sender sits at 0x60000 + 16 t; its staging of phase p at 0x50000 + 16 t.
inline std::uint32_t home_of(TensorId t) { return 0x60000 + 16 * static_cast<std::uint32_t>(t.value); }
inline std::uint32_t staging_of(TensorId t) { return 0x50000 + 16 * static_cast<std::uint32_t>(t.value); }

// A schedule whose exchange phase 0 holds `transfers`, with a Home of each sent tensor on its
// source tile (skipped for sources listed in `relays`, which only receive the tensor) and an
// ExchangeStaging { 0 } on each destination, live [0, 1).
inline Schedule exchange_schedule(std::uint16_t tile_count, std::vector<Transfer> transfers,
                                  std::vector<std::uint16_t> relays = {}) {
  Schedule s;
  s.tile_count = tile_count;
  std::set<std::pair<TensorId, std::uint16_t>> homes;
  for (const Transfer& t : transfers) {
    const bool relay = std::find(relays.begin(), relays.end(), t.source_tile) != relays.end();
    if (!relay && homes.emplace(t.tensor, t.source_tile).second) {
      s.allocations.push_back(
          {t.tensor, t.source_tile, home_of(t.tensor), t.bytes, 0, kLiveForever, AllocationKind::Home{}});
    }
    s.allocations.push_back(
        {t.tensor, t.destination_tile, staging_of(t.tensor), t.bytes, 0, 1, AllocationKind::ExchangeStaging{0}});
  }
  s.phases.push_back(Phase::Exchange{std::move(transfers)});
  return s;
}

// Every tile program of the phase starts with the entry word, ends with the return word, holds
// each exactly once, and advances exactly the phase's estimated cycles.
inline void expect_rows_consistent(const LoweredExchangePhase& phase) {
  ASSERT_LE(phase.epochs.size(), 1u);
  for (const LoweredExchangeEpoch& epoch : phase.epochs) {
    EXPECT_EQ(epoch.cost, phase.cost);
    for (const auto& [tile, words] : epoch.tile_rows) {
      SCOPED_TRACE(::testing::Message() << "tile " << tile);
      ASSERT_GE(words.size(), 2u);
      EXPECT_EQ(words.front(), exchange::ENTRY_WORD);
      EXPECT_EQ(words.back(), exchange::RETURN_WORD);
      EXPECT_EQ(std::count(words.begin(), words.end(), exchange::ENTRY_WORD), 1);
      EXPECT_EQ(std::count(words.begin(), words.end(), exchange::RETURN_WORD), 1);
      EXPECT_EQ(exchange::plan_event_cycles(words), phase.cost.estimated_cycles);
    }
  }
}

}  // namespace zar::lowering_test

namespace zar::lowering_test {

// Whole-chip transfer patterns, 16 bytes each, tensor = source tile.
// Pairs: tile 2k sends to 2k + 1. Ring: tile t sends to t + 1 mod n.
// Fan-out: tile t sends to t + 1, t + 2 and t + 3 mod n.
inline std::vector<Transfer> pairs_pattern(std::uint16_t n) {
  std::vector<Transfer> out;
  for (std::uint16_t t = 0; t + 1 < n; t += 2) out.push_back({t, static_cast<std::uint16_t>(t + 1), TensorId{t}, 16});
  return out;
}
inline std::vector<Transfer> ring_pattern(std::uint16_t n) {
  std::vector<Transfer> out;
  for (std::uint16_t t = 0; t < n; ++t) out.push_back({t, static_cast<std::uint16_t>((t + 1) % n), TensorId{t}, 16});
  return out;
}
inline std::vector<Transfer> fan_out_pattern(std::uint16_t n) {
  std::vector<Transfer> out;
  for (std::uint16_t t = 0; t < n; ++t) {
    for (std::uint16_t k = 1; k <= 3; ++k) out.push_back({t, static_cast<std::uint16_t>((t + k) % n), TensorId{t}, 16});
  }
  return out;
}

}  // namespace zar::lowering_test
