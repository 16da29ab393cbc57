/*
 * Finds a tensor's home address on a tile through the allocation index and then writes or reads
 * bytes there in tile memory. The size check against the home comes before any memory access.
 */
#include "zar/sim/tensor_homes.hpp"

#include <fmt/format.h>

namespace zar::sim {
namespace {

Result<std::uint32_t> home_of(const AllocationIndex& index, TensorId tensor, std::uint16_t tile, std::size_t bytes) {
  for (const Allocation& a : index.at(tensor, tile)) {
    // Allocations without a home address are skipped; the first one that has one decides, even
    // when a later one would be large enough.
    if (!a.kind.has_home_address()) continue;
    if (a.size < bytes) {
      return program_failure(
          fmt::format("the home of tensor {} on tile {} holds {} bytes, not {}", tensor.value, tile, a.size, bytes));
    }
    return a.address;
  }
  return program_failure(fmt::format("tensor {} has no home on tile {}", tensor.value, tile));
}

}  // namespace

Result<void> store_home(TileMemory& memory, const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                        std::span<const std::byte> bytes) {
  // A home larger than the data is fine: the bytes go to its start and the rest is left untouched.
  ZAR_TRY_ASSIGN(const std::uint32_t address, home_of(index, tensor, tile, bytes.size()));
  return memory.write(tile, address, bytes);
}

Result<void> load_home(const TileMemory& memory, const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                       std::span<std::byte> out) {
  ZAR_TRY_ASSIGN(const std::uint32_t address, home_of(index, tensor, tile, out.size()));
  return memory.read(tile, address, out);
}

}  // namespace zar::sim
