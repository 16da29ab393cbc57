// Lifetime SRAM planner.
//
// Design note. Time is the phase index and every lifetime is a half-open span of phases. A tensor's
// home lives from the phase that writes it (phase 0 for inputs and weights, which are loaded before
// the program starts) until one past the last phase that reads it: a compute phase naming it as an
// operand, or an exchange phase sending one of its shares. Outputs live to the end of the schedule.
// A receive buffer of exchange phase p lives [p, p + 1): the compute phase right after p reads it.
//
// Placement is first-fit, one tile at a time. Two allocations may share bytes exactly when their
// lifetimes do not intersect, so the storage of a tensor is reused once its last reader has run.
//
//   phase 0  exchange   x's share moves from tile 0 to tile 1
//   phase 1  compute    y = f(x)
//   phase 2  compute    z = g(y), z is the output
//
//   x home [0, 2)   y home [1, 3)   z home [2, 3)   x staging on tile 1 [0, 1)
//
//   tile 0, 1 KiB shares, first data arena from 0x58000:
//     0x58000 +--------+--------+
//             | x [0,2)| z [2,3)|   z reuses x's bytes: x is dead from phase 2
//     0x58400 +--------+--------+
//             | y [1,3)         |   y is live with x at phase 1, so it goes above
//     0x58800 +-----------------+
//
// The search for a place walks candidates upwards from the arena base: whenever the candidate range
// meets an allocation whose lifetime overlaps, the next candidate is the aligned end of that
// allocation. Every skipped address meets it, so the result is the lowest aligned address that fits,
// whichever blocker the walk meets first; arenas are tried in order and never combined.
//
// Finding blockers without rescanning the tile (TileOccupancy). Rescanning every allocation of the
// tile for every candidate makes n allocations that are live together cost n^3. Instead each tile
// keeps a segment tree over phases. An allocation live in [from, until) is stored, as one byte range,
// in the `own` set of the O(log phases) nodes that cover [from, until) exactly, and in the `below`
// set of those nodes and all their ancestors. Ranges in a set are merged when they overlap or touch,
// so a stack of tensors that are live together is one range. The allocations whose lifetime overlaps
// a query are exactly those in `below` of the nodes covering the query and in `own` of their
// ancestors: two intervals intersect when a node of one lies under (or is) a node of the other.
//
//   phases 0..3, allocations a [0, 4) at 0x00..0x40, b [2, 3) at 0x40..0x80
//
//   [0,4)          own {0x00..0x40}  below {0x00..0x80}   (a and b merged: they touch)
//    +- [0,2)      no node: nothing is stored there
//    +- [2,4)      below {0x40..0x80}
//        +- [2,3)  own {0x40..0x80}  below {0x40..0x80}
//
//   query [0, 2): below of [0,2) (empty) and own of [0,4) -> {0x00..0x40}: the first fit is 0x40.
//   query [2, 3): below of [2,3) and own of [0,4) -> 0x00..0x40 and 0x40..0x80: the first fit is 0x80.
//
// A query gathers O(log phases) sets, and a blocked candidate jumps past a whole merged range: a
// stack of tensors live together costs one jump, not one per tensor. The placements are those of
// the plain walk; only at the top of the 32-bit address space can the walk stop at another
// candidate past the arena, and so report an address overflow where it would try the next arena.
//
// The tree pays for itself only on crowded tiles: every allocation it holds is a node in several
// range sets, a heap allocation each. A compiled graph spreads its tensors over all tiles (an
// encoder layer on 1,472 tiles places about 21 per tile), where scanning a short list is several
// times cheaper than building and querying the sets. So a tile is searched by the plain walk until it
// holds more than kScanLimit allocations, and only then indexed, all its allocations at once. At 64
// a scan costs at most a few thousand comparisons; the placements are the same either way.
//
// A tensor that is produced but never read and is not an output would get an empty lifetime from
// the rule above and could be placed over data that is live while its producer writes it. Every
// tensor therefore keeps its storage at least during the phase that produces it: live_until is at
// least produced + 1. The same holds for an input or weight that nothing reads ([0, 1)): it is
// loaded before phase 0 and must not land on another input's bytes.

#include "zar/compiler/schedule/plan_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "zar/compiler/core/checked.hpp"

namespace zar {
namespace {

std::unexpected<CompileError> no_arena(std::uint16_t tile, std::uint64_t size, std::string_view label) {
  return memory_error(fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label));
}

// The caller's layouts and phases must describe `graph`; anything else would index out of range.
Result<void> check_inputs(const Graph& graph, std::span<const Layout> layouts, std::span<const Phase> phases) {
  const std::size_t tensors = graph.tensors.size();
  if (layouts.size() != tensors)
    return graph_error(fmt::format("{} layouts given for a graph of {} tensors", layouts.size(), tensors));
  for (std::size_t i = 0; i < tensors; ++i)
    if (layouts[i].tensor.value != i || layouts[i].tiles.empty())
      return graph_error(fmt::format("layout {} does not lay out tensor {} over any tiles", i, i));
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* e = phases[p].exchange()) {
      for (const Transfer& t : e->transfers)
        if (t.tensor.value >= tensors)
          return graph_error(fmt::format("phase {} moves tensor {}, which the graph does not have", p, t.tensor.value));
    } else if (phases[p].compute()->op.value >= graph.ops.size()) {
      return graph_error(
          fmt::format("phase {} runs operation {}, which the graph does not have", p, phases[p].compute()->op.value));
    }
  }
  return {};
}

struct Lifetime {
  std::size_t from = 0;
  std::size_t until = 0;
};

std::vector<Lifetime> tensor_lifetimes(const Graph& graph, std::span<const Phase> phases) {
  std::vector<Lifetime> life(graph.tensors.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* e = phases[p].exchange()) {
      for (const Transfer& t : e->transfers) life[t.tensor.value].until = std::max(life[t.tensor.value].until, p + 1);
    } else {
      const Op& op = graph.ops[phases[p].compute()->op.value];
      life[op.output.value].from = p;
      for (TensorId in : op.inputs) life[in.value].until = std::max(life[in.value].until, p + 1);
    }
  }
  for (TensorId out : graph.outputs) life[out.value].until = phases.size();
  // See the design note: storage is held at least during the producing phase.
  for (Lifetime& l : life) l.until = std::max(l.until, l.from + 1);
  return life;
}

// True when exchange phase `phase` already gave `tensor` a receive buffer on this tile. Buffers of
// the phase being placed are the most recent entries of the tile's list, so the walk stops at the
// first entry that belongs to an earlier phase or to a home.
bool has_staging(const std::vector<Allocation>& tile_allocations, TensorId tensor, std::size_t phase) {
  for (auto it = tile_allocations.rbegin(); it != tile_allocations.rend(); ++it) {
    if (it->kind.staging_phase() != std::optional<std::size_t>(phase)) return false;
    if (it->tensor == tensor) return true;
  }
  return false;
}

// The last phase of the node at `low` on `level` (covering 2^level phases).
constexpr std::size_t last_phase(std::size_t low, int level) {
  return low + (level >= 64 ? SIZE_MAX : (std::size_t{1} << level) - 1);
}

constexpr std::uint64_t align_up(std::uint64_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Adds [begin, end) to `set`, merging it with every range it overlaps or touches. A range that
// continues the one before it (the usual case: tensors stacked upwards) extends that entry in place.
void add_range(std::map<std::uint64_t, std::uint64_t>& set, std::uint64_t begin, std::uint64_t end) {
  auto it = set.upper_bound(begin);
  std::uint64_t* merged_end;
  if (it != set.begin() && std::prev(it)->second >= begin) {
    merged_end = &std::prev(it)->second;
    *merged_end = std::max(*merged_end, end);
  } else {
    merged_end = &set.emplace_hint(it, begin, end)->second;
  }
  while (it != set.end() && it->first <= *merged_end) {
    *merged_end = std::max(*merged_end, it->second);
    it = set.erase(it);
  }
}

// The end of the range of `set` that meets [candidate, candidate + size), if one does.
std::optional<std::uint64_t> blocking_end(const std::map<std::uint64_t, std::uint64_t>& set, std::uint64_t candidate,
                                          std::uint64_t size) {
  auto it = set.upper_bound(candidate);
  if (it != set.begin() && std::prev(it)->second > candidate) return std::prev(it)->second;
  if (it != set.end() && it->first < candidate + size) return it->second;
  return std::nullopt;
}

}  // namespace

void TileOccupancy::add(const Allocation& a) {
  placed_.push_back(a);
  if (indexed_) {
    index_allocation(static_cast<std::uint32_t>(placed_.size() - 1));
  } else if (placed_.size() > kScanLimit) {
    indexed_ = true;
    for (std::uint32_t i = 0; i < placed_.size(); ++i) index_allocation(i);
  }
}

void TileOccupancy::index_allocation(std::uint32_t position) {
  const Allocation& a = placed_[position];
  if (a.size == 0 || a.live_from >= a.live_until) {
    unusual_.push_back(position);
    return;
  }
  const std::size_t last = a.live_until - 1;
  if (root_ == kNoNode) {
    nodes_.emplace_back();
    root_ = 0;
  }
  while (last > last_phase(0, root_level_)) {
    Node grown;
    grown.child[0] = root_;
    grown.below = nodes_[root_].below;
    nodes_.push_back(std::move(grown));
    root_ = static_cast<std::uint32_t>(nodes_.size() - 1);
    ++root_level_;
  }
  insert(root_, 0, root_level_, a.live_from, last, a.address, std::uint64_t{a.address} + a.size);
}

void TileOccupancy::insert(std::uint32_t node, std::size_t low, int level, std::size_t first, std::size_t last,
                           std::uint64_t begin, std::uint64_t end) {
  add_range(nodes_[node].below, begin, end);
  if (first <= low && last_phase(low, level) <= last) {
    add_range(nodes_[node].own, begin, end);
    return;
  }
  // A node only partly covered has two halves (a single phase is always covered).
  const std::size_t middle = low + (std::size_t{1} << (level - 1));
  for (int side = 0; side < 2; ++side) {
    const bool overlaps = side == 0 ? first < middle : last >= middle;
    if (!overlaps) continue;
    if (nodes_[node].child[side] == kNoNode) {
      nodes_.emplace_back();
      nodes_[node].child[side] = static_cast<std::uint32_t>(nodes_.size() - 1);
    }
    insert(nodes_[node].child[side], side == 0 ? low : middle, level - 1, first, last, begin, end);
  }
}

void TileOccupancy::collect(std::uint32_t node, std::size_t low, int level, std::size_t first, std::size_t last,
                            std::vector<const RangeSet*>& sets) const {
  const Node& n = nodes_[node];
  if (first <= low && last_phase(low, level) <= last) {
    if (!n.below.empty()) sets.push_back(&n.below);
    return;
  }
  if (!n.own.empty()) sets.push_back(&n.own);
  const std::size_t middle = low + (std::size_t{1} << (level - 1));
  if (first < middle && n.child[0] != kNoNode) collect(n.child[0], low, level - 1, first, last, sets);
  if (last >= middle && n.child[1] != kNoNode) collect(n.child[1], middle, level - 1, first, last, sets);
}

std::uint64_t TileOccupancy::first_fit(std::uint64_t start, std::uint32_t size, std::uint32_t alignment,
                                       std::size_t live_from, std::size_t live_until, std::uint64_t limit) const {
  if (!indexed_ || size == 0 || live_from >= live_until)
    return first_fit_by_scan(start, size, alignment, live_from, live_until, limit);
  std::vector<const RangeSet*> sets;
  const std::size_t root_last = last_phase(0, root_level_);
  if (root_ != kNoNode && live_from <= root_last)
    collect(root_, 0, root_level_, live_from, std::min(live_until - 1, root_last), sets);

  std::uint64_t candidate = start;
  if (candidate + size > limit) return candidate;
  // Every set is asked again after any jump, until a whole round finds the candidate free.
  for (bool moved = true; moved;) {
    moved = false;
    for (const RangeSet* set : sets) {
      while (auto end = blocking_end(*set, candidate, size)) {
        candidate = align_up(*end, alignment);
        moved = true;
        if (candidate + size > limit) return candidate;
      }
    }
    for (std::uint32_t i : unusual_) {
      const Allocation& a = placed_[i];
      if (lifetimes_overlap(live_from, live_until, a.live_from, a.live_until) &&
          byte_ranges_intersect(candidate, size, a.address, a.size)) {
        candidate = align_up(std::uint64_t{a.address} + a.size, alignment);
        moved = true;
        if (candidate + size > limit) return candidate;
      }
    }
  }
  return candidate;
}

// The plain walk, for a tile not yet indexed and for a query with no bytes or an empty lifetime:
// the bare overlap formulas make such a query meet allocations in ways the range sets do not
// describe.
std::uint64_t TileOccupancy::first_fit_by_scan(std::uint64_t start, std::uint32_t size, std::uint32_t alignment,
                                               std::size_t live_from, std::size_t live_until,
                                               std::uint64_t limit) const {
  std::uint64_t candidate = start;
  for (;;) {
    if (candidate >= limit || candidate + size > limit) return candidate;
    const Allocation* blocker = nullptr;
    for (const Allocation& a : placed_) {
      if (lifetimes_overlap(live_from, live_until, a.live_from, a.live_until) &&
          byte_ranges_intersect(candidate, size, a.address, a.size)) {
        blocker = &a;
        break;
      }
    }
    if (blocker == nullptr) return candidate;
    candidate = align_up(std::uint64_t{blocker->address} + blocker->size, alignment);
  }
}

Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile, TensorId tensor,
                             std::uint16_t tile, std::uint32_t size, std::size_t live_from, std::size_t live_until,
                             std::uint32_t alignment, AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label) {
  if (alignment == 0) return memory_error(fmt::format("allocating {} with alignment 0", label));
  if (by_tile.size() <= tile) by_tile.resize(std::size_t{tile} + 1);
  TileOccupancy& occupancy = by_tile[tile];

  for (const MemoryArena& arena : arenas) {
    auto base = checked_align_u32(arena.base, alignment);
    if (!base) return memory_error("address overflow");
    const std::uint64_t candidate = occupancy.first_fit(*base, size, alignment, live_from, live_until, arena.limit);
    if (candidate < arena.limit && candidate + size <= arena.limit) {
      allocations.push_back(
          Allocation{tensor, tile, static_cast<std::uint32_t>(candidate), size, live_from, live_until, kind});
      occupancy.add(allocations.back());
      return {};
    }
    // The walk stopped at a candidate past the arena. Addresses are 32-bit: a candidate (or its
    // end, while it starts inside the arena) beyond them is an overflow; otherwise the next arena
    // is tried.
    if (candidate > UINT32_MAX || (candidate < arena.limit && candidate + size > UINT32_MAX))
      return memory_error("address overflow");
  }
  return no_arena(tile, size, label);
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases, const CompilerOptions& options) {
  ZAR_TRY(check_inputs(graph, layouts, phases));
  const std::vector<Lifetime> life = tensor_lifetimes(graph, phases);

  std::vector<Allocation> allocations;
  TileAllocations by_tile(options.tile_count);
  std::size_t homes = 0;
  for (const Layout& layout : layouts) homes += layout.tiles.size();
  allocations.reserve(homes);

  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id.value];
    // A share beyond 32 bits can be in no arena; report it rather than truncating its size.
    const std::size_t share = local_bytes(tensor, layout);
    auto size = checked_narrow<std::uint32_t>(share);
    if (size && layout.alignment != 0) size = checked_align_u32(*size, layout.alignment);
    if (!size) return no_arena(layout.tiles.front(), share, tensor.name);
    for (std::uint16_t tile : layout.tiles)
      ZAR_TRY(allocate_region(allocations, by_tile, tensor.id, tile, *size, life[tensor.id.value].from,
                              life[tensor.id.value].until, layout.alignment, AllocationKind::Home{},
                              options.data_arenas, tensor.name));
  }

  const MemoryArena window[] = {{options.exchange_base, options.exchange_limit}};
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    for (const Transfer& t : exchange->transfers) {
      if (t.destination_tile < by_tile.size() && has_staging(by_tile[t.destination_tile].placed(), t.tensor, p))
        continue;
      const std::string label = fmt::format("tensor {} exchange staging", t.tensor.value);
      auto size = checked_align_u32(t.bytes, 16);
      if (!size) return no_arena(t.destination_tile, t.bytes, label);
      ZAR_TRY(allocate_region(allocations, by_tile, t.tensor, t.destination_tile, *size, p, p + 1, 16,
                              AllocationKind::ExchangeStaging{p}, window, label));
    }
  }
  return allocations;
}

}  // namespace zar
