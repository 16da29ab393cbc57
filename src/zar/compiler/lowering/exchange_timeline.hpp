#pragma once
// The second half of lowering one exchange phase: the ordered slots are placed one after another
// on one timeline, every group becomes a point-to-point or multicast plan patched with real
// addresses, and each tile's rows are merged into one program padded to the phase's horizon.

#include <cstddef>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"
#include "zar/compiler/lowering/exchange_grouping.hpp"
#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/lowering/staging_window.hpp"
#include "zar/exchange/topology.hpp"

namespace zar {

struct EncodedExchangePhase {
  std::vector<LoweredExchangeEpoch> epochs;  // one, or none without groups
  ExchangeCost cost;
};

// Encodes the ordered slots of exchange phase `phase_index`. A source reads from an earlier live
// staging buffer, its home, or the staging this phase fills (in that order when it held the tensor
// before the phase, same-phase staging first otherwise); a receiver writes the staging buffer of
// this phase. REQUIRES: no tile takes part in two groups of one slot, every tile is below the
// topology's tile count, and `window` stands at `phase_index`. Fails with the first address or
// exchange encoding error.
Result<EncodedExchangePhase> encode_exchange_slots(std::vector<std::vector<PendingGroup>> slots,
                                                   std::size_t phase_index, const AllocationIndex& allocation_index,
                                                   const StagingWindow& window, const exchange::Topology& topology);

}  // namespace zar
