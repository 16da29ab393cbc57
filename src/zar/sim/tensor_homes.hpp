#pragma once
// Moving a tensor's bytes between the host and its Home allocation on a tile: how inputs are
// loaded before a run and results read after it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"
#include "zar/sim/sim_error.hpp"
#include "zar/sim/tile_memory.hpp"

namespace zar::sim {

// Stores `bytes` at the start of the first Home or HomeAlias allocation of (tensor, tile), the
// one the lowering resolves. Fails with a Program error when there is none or it is smaller.
Result<void> store_home(TileMemory& memory, const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                        std::span<const std::byte> bytes);

// Reads `out.size()` bytes from the start of that allocation; fails as store_home does, or with a
// Memory error when bytes were never written.
Result<void> load_home(const TileMemory& memory, const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                       std::span<std::byte> out);

}  // namespace zar::sim
