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
// meets a live allocation, the next candidate is the aligned end of the first such allocation in list
// order. Every skipped address lies inside that allocation, so the result is the lowest aligned
// address that fits; arenas are tried in order and never combined.
//
// A tensor that is produced but never read and is not an output would get an empty lifetime from
// the rule above and could be placed over data that is live while its producer writes it. Every
// tensor therefore keeps its storage at least during the phase that produces it: live_until is at
// least produced + 1. The same holds for an input or weight that nothing reads ([0, 1)): it is
// loaded before phase 0 and must not land on another input's bytes.

#include "zar/compiler/schedule/plan_memory.hpp"

#include <fmt/format.h>

#include <algorithm>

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

}  // namespace

Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile, TensorId tensor,
                             std::uint16_t tile, std::uint32_t size, std::size_t live_from, std::size_t live_until,
                             std::uint32_t alignment, AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label) {
  if (alignment == 0) return memory_error(fmt::format("allocating {} with alignment 0", label));
  if (by_tile.size() <= tile) by_tile.resize(std::size_t{tile} + 1);
  std::vector<Allocation>& existing = by_tile[tile];

  for (const MemoryArena& arena : arenas) {
    auto candidate = checked_align_u32(arena.base, alignment);
    if (!candidate) return memory_error("address overflow");
    while (*candidate < arena.limit) {
      auto end = checked_add(*candidate, size);
      if (!end) return memory_error("address overflow");
      if (*end > arena.limit) break;
      const Allocation* blocker = nullptr;
      for (const Allocation& a : existing) {
        if (lifetimes_overlap(live_from, live_until, a.live_from, a.live_until) &&
            byte_ranges_intersect(*candidate, size, a.address, a.size)) {
          blocker = &a;
          break;
        }
      }
      if (blocker == nullptr) {
        allocations.push_back(Allocation{tensor, tile, *candidate, size, live_from, live_until, kind});
        existing.push_back(allocations.back());
        return {};
      }
      // The blocker's end fits 32 bits (it was placed by this search); rounding it up may not.
      candidate = checked_align_u32(blocker->address + blocker->size, alignment);
      if (!candidate) return memory_error("address overflow");
    }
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
      if (t.destination_tile < by_tile.size() && has_staging(by_tile[t.destination_tile], t.tensor, p)) continue;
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
