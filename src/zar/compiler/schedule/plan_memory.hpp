#pragma once
// The lifetime SRAM planner of the graph compiler: derives every tensor's lifetime from the phases
// that produce and read it, then places homes and exchange receive buffers first-fit per tile so
// that storage of dead tensors is reused.

#include <cstddef>
#include <cstdint>
#include <map>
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

// The allocations already placed on one tile. Past kScanLimit of them they are indexed so that the
// first-fit search does not rescan all of them for every candidate address (see the design note in
// plan_memory.cpp).
class TileOccupancy {
 public:
  // Up to this many allocations the search scans the tile's list; the next one builds the index.
  static constexpr std::size_t kScanLimit = 64;

  // Records `allocation`, which belongs to this tile.
  void add(const Allocation& allocation);
  // The recorded allocations, in the order they were added.
  const std::vector<Allocation>& placed() const { return placed_; }

  // Returns the lowest multiple of `alignment` at or above `start` where `size` bytes meet no
  // recorded allocation whose lifetime overlaps [live_from, live_until) (by lifetimes_overlap and
  // byte_ranges_intersect), or the first candidate reached whose end passes `limit`.
  // REQUIRES: `start` is a multiple of `alignment` and alignment != 0.
  std::uint64_t first_fit(std::uint64_t start, std::uint32_t size, std::uint32_t alignment, std::size_t live_from,
                          std::size_t live_until, std::uint64_t limit) const;

 private:
  // Disjoint, non-touching byte ranges [first, second), keyed by their start.
  using RangeSet = std::map<std::uint64_t, std::uint64_t>;
  struct Node {
    std::uint32_t child[2] = {kNoNode, kNoNode};
    RangeSet own;    // ranges of allocations whose lifetime covers this node's phases
    RangeSet below;  // ranges of every allocation stored here or in the subtree
  };
  static constexpr std::uint32_t kNoNode = UINT32_MAX;

  // Adds placed_[position] to the segment tree, or to unusual_.
  void index_allocation(std::uint32_t position);
  void insert(std::uint32_t node, std::size_t low, int level, std::size_t first, std::size_t last, std::uint64_t begin,
              std::uint64_t end);
  void collect(std::uint32_t node, std::size_t low, int level, std::size_t first, std::size_t last,
               std::vector<const RangeSet*>& sets) const;
  std::uint64_t first_fit_by_scan(std::uint64_t start, std::uint32_t size, std::uint32_t alignment,
                                  std::size_t live_from, std::size_t live_until, std::uint64_t limit) const;

  std::vector<Allocation> placed_;
  // False while the tile holds at most kScanLimit allocations: the tree and unusual_ stay empty.
  bool indexed_ = false;
  // Allocations with an empty lifetime or no bytes: the bare overlap formulas let them block in
  // ways a range set cannot express, and no planner of the library makes them, so a list serves.
  std::vector<std::uint32_t> unusual_;
  // A segment tree over phases [0, 2^root_level_), grown at the top as later phases appear.
  std::vector<Node> nodes_;
  std::uint32_t root_ = kNoNode;
  int root_level_ = 0;
};

// The allocations already placed, per tile. Tiles without allocations may be missing past the end.
using TileAllocations = std::vector<TileOccupancy>;

// Places `size` bytes for `tensor` on `tile` at the lowest `alignment`-aligned address of the first
// arena (in the order given) where they meet no allocation of `by_tile[tile]` whose lifetime overlaps
// [live_from, live_until); an allocation may end exactly at an arena's limit, never span two arenas.
// On success appends the allocation to `allocations` and records it in `by_tile[tile]`. Fails with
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
