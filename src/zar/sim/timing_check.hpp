#pragma once
// The exchange timing check: runs every tile's exchange program of an epoch on one cycle timeline
// and checks that the fabric would carry out what the lowering meant.
//
// For every receive, the tile it selects must have issued a send exactly the route's mux time
// earlier (time_to_mux of the two physical ids), so that the receiver selects the sender in the
// cycle the data arrives; the send's direction must lead to the receiver (or be 3, both ways), the
// word counts must agree, and every send must be taken by some receiver. A tile that forwards
// bytes it receives in the same epoch must send them only once they have landed, and no two
// receives of a tile may write the same bytes. Every program of the epoch must advance exactly the
// epoch's horizon. When the lowered epoch is known, its groups say what must happen: each group's
// send issues on its source at the planned cycle, from the planned address, and each destination
// receives it at the planned cycle into the planned staging address, and nothing else is received.
//
// The first violation (the earliest cycle, then the lowest tile and word) stops the check and is
// returned as a SimError of kind Timing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/exchange/topology.hpp"
#include "zar/sim/exchange_events.hpp"
#include "zar/sim/program_layout.hpp"
#include "zar/sim/sim_error.hpp"

namespace zar::sim {

// What the programs of one epoch do, once their timing holds: every send, and every receive with
// the send it takes (ExchangeReceive::send) and the cycle its bytes land.
struct EpochTraffic {
  std::vector<ExchangeSend> sends;
  std::vector<ExchangeReceive> receives;
  std::uint64_t horizon = 0;  // the common length of the epoch's programs
  std::uint64_t words = 0;    // exchange words read, idle rows included
};

// Totals over the epochs checked.
struct TimingSummary {
  std::size_t epochs = 0;
  std::uint64_t words = 0;  // exchange words read
  std::uint64_t sends = 0;
  std::uint64_t receives = 0;
  std::uint64_t cycles = 0;  // sum of the epochs' horizons
  void add(const EpochTraffic& traffic);
};

// Checks epochs one at a time, reusing its buffers.
class ExchangeTimingChecker {
 public:
  explicit ExchangeTimingChecker(const exchange::Topology& topology);

  // Checks the epoch whose tiles run `rows` (ascending by tile, each tile at most once; tiles not
  // listed stay idle). `intent` is the lowered epoch the rows should carry out, or nullptr to
  // check only the rows against each other (the horizon is then the first busy row's length).
  // The returned traffic stays valid until the next call.
  Result<const EpochTraffic*> check_epoch(std::size_t phase, std::size_t epoch, std::span<const TileRow> rows,
                                          const LoweredExchangeEpoch* intent);

 private:
  struct Finding;
  class EpochCheck;

  const exchange::Topology& topology_;
  std::vector<std::int32_t> logical_of_physical_;  // -1 where no logical tile has the physical id
  EpochTraffic traffic_;
  std::vector<std::int32_t> row_of_tile_;  // row index per logical tile, -1 when idle
  std::vector<std::size_t> send_begin_;    // per row: first send; one extra entry at the end
  std::vector<std::size_t> receive_begin_;
  std::vector<ExchangeSend> scratch_sends_;
  std::vector<ExchangeReceive> scratch_receives_;
};

// The lowered exchange epochs by phase index: what the exchange units of tile programs should do.
class LoweredEpochLookup {
 public:
  explicit LoweredEpochLookup(std::span<const LoweredExchangePhase> exchanges);
  // The lowered epoch that `unit` runs; nullptr when the lookup was built without exchanges.
  // Fails with a Program error when the exchanges lack it.
  Result<const LoweredExchangeEpoch*> find(const ProgramUnit& unit) const;
  // Number of epochs over all lowered phases.
  std::size_t epochs() const { return epochs_; }

 private:
  bool empty_ = true;
  std::vector<const LoweredExchangePhase*> by_phase_;
  std::size_t epochs_ = 0;
};

// Checks every epoch of `exchanges` with each tile running its `tile_rows` entry, against the
// epoch's groups and horizon.
Result<TimingSummary> check_exchange_timing(std::span<const LoweredExchangePhase> exchanges,
                                            const exchange::Topology& topology);

// Checks the exchange steps of `programs` as the tiles run them, epoch by epoch. With `exchanges`
// (the lowered exchange phases the programs were built from) each epoch is also checked against
// its groups; pass an empty span to check the rows against each other only. Fails with a Program
// error when the programs do not walk through the same phases and epochs.
Result<TimingSummary> check_tile_program_timing(std::span<const LoweredTileProgram> programs,
                                                std::span<const LoweredExchangePhase> exchanges,
                                                const exchange::Topology& topology);

}  // namespace zar::sim
