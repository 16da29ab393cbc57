#pragma once
// The second half of lowering one exchange phase: the ordered slots are placed one after another
// on one timeline, every group becomes a point-to-point or multicast plan patched with real
// addresses, and each tile's rows are merged into one program padded to the phase's horizon.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"
#include "zar/compiler/lowering/exchange_grouping.hpp"
#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/lowering/staging_window.hpp"
#include "zar/exchange/program_builder.hpp"
#include "zar/exchange/topology.hpp"

namespace zar {

struct EncodedExchangePhase {
  std::vector<LoweredExchangeEpoch> epochs;  // one, or none without groups
  ExchangeCost cost;
};

// Encodes exchange phases one after another, keeping its working memory (the tile programs under
// construction, address lists) from phase to phase. REQUIRES: `allocation_index`, `window` and
// `topology` outlive the encoder.
class ExchangePhaseEncoder {
 public:
  ExchangePhaseEncoder(const AllocationIndex& allocation_index, const StagingWindow& window,
                       const exchange::Topology& topology);

  // Encodes the groups of exchange phase `phase_index` slot by slot, in the order `slots` lists
  // them (positions in `groups`; the destinations of those groups move into the result). A source
  // reads from an earlier live staging buffer, its home, or the staging this phase fills (in that
  // order when it held the tensor before the phase, same-phase staging first otherwise); a receiver
  // writes the staging buffer of this phase. REQUIRES: no tile takes part in two groups of one
  // slot, every tile is below the topology's tile count, and the window stands at `phase_index`.
  // Fails with the first address or exchange encoding error.
  Result<EncodedExchangePhase> encode(std::span<PendingGroup> groups, const ExchangeSlots& slots,
                                      std::size_t phase_index);

 private:
  Result<void> encode_group(PendingGroup& group);

  const AllocationIndex& allocation_index_;
  const StagingWindow& window_;
  const exchange::Topology& topology_;
  exchange::EpochProgramAssembler programs_;

  // The state of the phase being encoded.
  std::size_t phase_index_ = 0;
  std::vector<LoweredExchangeGroup> groups_;
  std::vector<std::uint32_t> destination_addresses_;
  std::vector<std::uint32_t> receiver_cycles_;
  std::size_t receiver_row_end_ = 0;
  std::uint64_t payload_words_ = 0;
  std::uint32_t schedule_offset_ = 0;
  std::uint32_t slot_horizon_ = 0;
};

}  // namespace zar
