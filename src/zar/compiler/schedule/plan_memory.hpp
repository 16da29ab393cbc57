#pragma once
// The lifetime SRAM planner of the graph compiler: derives every tensor's lifetime from the phases
// that produce and read it, then places homes and exchange receive buffers first-fit per tile so
// that storage of dead tensors is reused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/error.hpp"
#include "zar/compiler/graph/graph.hpp"
#include "zar/compiler/schedule/compile.hpp"
#include "zar/compiler/schedule/lifetime.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// The allocations already placed, per tile, in placement order: entry `tile` lists copies of that
// tile's allocations. Tiles without allocations may be missing past the end.
using TileAllocations = std::vector<std::vector<Allocation>>;

// Places `size` bytes for `tensor` on `tile` at the lowest `alignment`-aligned address of the first
// arena (in the order given) where they meet no allocation of `by_tile[tile]` whose lifetime overlaps
// [live_from, live_until); an allocation may end exactly at an arena's limit, never span two arenas.
// On success appends the allocation to `allocations` and a copy to `by_tile[tile]`. Fails with
// "tile {} has no arena for {} bytes allocating {label}" or "address overflow" (Memory errors).
Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile, TensorId tensor,
                             std::uint16_t tile, std::uint32_t size, std::size_t live_from, std::size_t live_until,
                             std::uint32_t alignment, AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label);

// Places every tensor share of `layouts` (homes, in the data arenas) and every receive buffer of the
// exchange phases (staging, in the exchange window) of `phases`. A tensor lives from the phase that
// produces it (0 for inputs and weights) until after its last reader; outputs live to the schedule's
// end. Returns all homes (tensor order, then tile order) followed by all staging buffers (phase order,
// then transfer order). REQUIRES: `options` are valid; `layouts[i]` is the layout of tensor i.
Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases, const CompilerOptions& options);

}  // namespace zar
