/*
 * Checks one exchange phase's transfers in a single pass, keeping every (destination tile, tensor)
 * pair seen so far in a hash set.
 */
#include "zar/compiler/schedule/transfers.hpp"

#include <absl/container/flat_hash_set.h>

namespace zar {

Result<void> validate_transfers(std::span<const Transfer> transfers) {
  absl::flat_hash_set<std::pair<std::uint16_t, TensorId>> targets;
  targets.reserve(transfers.size());
  for (const Transfer& t : transfers) {
    if (t.source_tile == t.destination_tile || t.bytes == 0) return graph_error("invalid exchange transfer");
    // emplace fails on a pair already seen, for example tensor 3 sent to tile 1 from both tile 0
    // and tile 2.
    if (!targets.emplace(t.destination_tile, t.tensor).second)
      return graph_error("multiple sends target one tensor region in an epoch");
  }
  return {};
}

}  // namespace zar
