/*
 * Builds a Schedule from a Graph in fixed stages: it checks the graph and then the options, gives
 * each tensor a layout over a run of tiles starting at tile 0, and works out each tile's 32-bit
 * share of every tensor. It then emits the phases in op order, hands layouts and phases to
 * plan_memory for addresses, and finally records each tile's highest allocation end. Each stage
 * returns through ZAR_TRY, so the first error ends compilation and no partial schedule comes back.
 */
#include "zar/compiler/schedule/compile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/schedule/plan_memory.hpp"
#include "zar/log/log.hpp"

namespace zar {
namespace {

constexpr std::string_view kTarget = "zar_compiler";
constexpr std::uint32_t kLowestExchangeBase = kExchangeWindowBase;
constexpr std::uint32_t kHighestExchangeLimit = kExchangeWindowLimit;
// The layout unit is one tile per started 1024 bytes. For example, 1028 bytes rounds up to 2
// tiles.
constexpr std::size_t kBytesPerTile = 1024;
constexpr std::uint32_t kLayoutAlignment = 16;

// One tile's share of every tensor, as the 32-bit sizes transfers and allocations carry.
Result<std::vector<std::uint32_t>> tensor_shares(const Graph& graph, std::span<const Layout> layouts) {
  std::vector<std::uint32_t> shares;
  shares.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) {
    // Layouts are looked up by tensor id, so `layouts` must hold one entry per tensor in id order,
    // as compile builds them.
    const Layout& layout = layouts[tensor.id.value];
    const std::size_t share = local_bytes(tensor, layout);
    auto narrow = checked_narrow<std::uint32_t>(share);
    // No SRAM arena holds 4 GiB; say so instead of moving or placing a truncated share.
    if (!narrow)
      return memory_error(
          fmt::format("tile {} has no arena for {} bytes allocating {}", layout.tiles.front(), share, tensor.name));
    shares.push_back(*narrow);
  }
  return shares;
}

// The transfers that bring `op`'s operand shares onto the output layout's tiles.
std::vector<Transfer> operand_transfers(const Op& op, std::span<const Layout> layouts,
                                        std::span<const std::uint32_t> shares) {
  std::vector<Transfer> transfers;
  const Layout& out = layouts[op.output.value];
  for (const TensorId input : op.inputs) {
    const Layout& in = layouts[input.value];
    // An operand already on the same tiles with the same sharding is in place and needs no
    // transfer.
    if (in.tiles == out.tiles && in.sharding == out.sharding) continue;
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
      const std::uint16_t destination = out.tiles[i];
      // Sources wrap around the operand's tiles. With x on 16 tiles and y on 64, destination 17
      // reads from tile 1 and destination 63 from tile 15, while destinations 0 to 15 are their
      // own sources and are skipped. The modulo relies on every layout having at least one tile,
      // which choose_layout guarantees.
      const std::uint16_t source = in.tiles[i % in.tiles.size()];
      // Each transfer carries the operand's whole per-tile share, not a slice sized to the
      // destination.
      if (source != destination) transfers.push_back(Transfer{source, destination, input, shares[input.value]});
    }
  }
  return transfers;
}

Phase::Compute compute_phase(const Graph& graph, const Op& op, const Layout& out) {
  const Tensor& output = graph.tensors[op.output.value];
  const std::string_view name = operation_name(op.kind);
  // The worker count comes from the output tensor only, so every command in the phase gets the
  // same value.
  const std::uint8_t workers = worker_count(output);
  Phase::Compute phase{op.id, {}};
  phase.commands.reserve(out.tiles.size());
  for (std::size_t i = 0; i < out.tiles.size(); ++i) {
    KernelCommand command;
    command.tile = out.tiles[i];
    command.output = op.output;
    command.inputs.assign(op.inputs.begin(), op.inputs.end());
    // Only the last output tile's command gets the "tail" role; every earlier tile gets "body". A
    // one-tile output therefore gets only "tail".
    command.specialization =
        SpecializationKey{CowString::borrowed(name), output.shape, workers,
                          i + 1 == out.tiles.size() ? CowString("tail") : CowString("body"), out.alignment};
    phase.commands.push_back(std::move(command));
  }
  return phase;
}

Result<std::vector<Phase>> build_phases(const Graph& graph, std::span<const Layout> layouts,
                                        std::span<const std::uint32_t> shares) {
  std::vector<Phase> phases;
  // Each op adds at most one exchange phase and one compute phase, so twice the op count always
  // suffices.
  phases.reserve(2 * graph.ops.size());
  for (const Op& op : graph.ops) {
    std::vector<Transfer> transfers = operand_transfers(op, layouts, shares);
    if (!transfers.empty()) {
      // Transfers are validated before their phase is stored, so a failing op stops the build and
      // none of its phases is kept.
      ZAR_TRY(validate_transfers(transfers));
      phases.emplace_back(Phase::Exchange{std::move(transfers)});
    }
    // The compute phase always follows its own exchange, so phase indices count exchanges as well
    // as ops.
    phases.emplace_back(compute_phase(graph, op, layouts[op.output.value]));
  }
  return phases;
}

// Per tile, the highest allocation end above `base`. REQUIRES: every allocation starts at or above it.
std::map<std::uint16_t, std::uint32_t> tile_peaks(std::span<const Allocation> allocations, std::uint32_t base) {
  std::vector<std::uint32_t> peak;
  std::vector<bool> present;
  for (const Allocation& a : allocations) {
    // The vectors are indexed directly by tile number and grow on demand. The `present` vector
    // separates tiles with no allocation from tiles whose peak happens to be 0.
    if (peak.size() <= a.tile) {
      peak.resize(std::size_t{a.tile} + 1, 0);
      present.resize(std::size_t{a.tile} + 1, false);
    }
    // Subtracting `base` from the allocation end gives bytes above the lowest memory base. With
    // base 0x50000, an allocation at 0x58800 of 1024 bytes gives 0x8C00.
    peak[a.tile] = std::max(peak[a.tile], a.address + a.size - base);
    present[a.tile] = true;
  }
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (std::size_t tile = 0; tile < peak.size(); ++tile)
    if (present[tile]) peaks.emplace_hint(peaks.end(), static_cast<std::uint16_t>(tile), peak[tile]);
  return peaks;
}

}  // namespace

std::string debug_string(const CompilerOptions& o) {
  return DebugStruct("CompilerOptions")
      .field("tile_count", o.tile_count)
      .field("exchange_base", o.exchange_base)
      .field("exchange_limit", o.exchange_limit)
      .field("data_arenas", o.data_arenas)
      .finish();
}

Result<void> validate_compiler_options(const CompilerOptions& o) {
  // The window must lie within [kLowestExchangeBase, kHighestExchangeLimit) and be non-empty, with
  // at least one tile and one arena.
  bool valid = o.tile_count != 0 && o.exchange_base >= kLowestExchangeBase &&
               o.exchange_limit <= kHighestExchangeLimit && o.exchange_base < o.exchange_limit &&
               !o.data_arenas.empty();
  for (std::size_t i = 0; valid && i < o.data_arenas.size(); ++i) {
    const MemoryArena& arena = o.data_arenas[i];
    // Each arena must be non-empty and start at or above the exchange limit, so tensor shares
    // never overlap receive buffers. The loop stops at the first failure.
    valid = arena.base < arena.limit && arena.base >= o.exchange_limit;
    if (valid && i > 0) {
      const MemoryArena& previous = o.data_arenas[i - 1];
      // Arenas must ascend, and an arena may start exactly at the previous limit, so touching
      // arenas pass while overlapping ones fail.
      valid = previous.base < arena.base && arena.base >= previous.limit;
    }
  }
  if (!valid) return graph_error("invalid compiler options");
  return {};
}

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  // A byte count beyond a machine word is more than any tile run holds: use every tile.
  const auto bytes = checked_mul(tensor.elements(), dtype_size(tensor.dtype));
  // This is a ceiling division by kBytesPerTile, and zero bytes wants 0 tiles. If the byte product
  // overflows, SIZE_MAX is used so the clamp below picks every tile.
  const std::size_t wanted = bytes ? (*bytes + kBytesPerTile - 1) / kBytesPerTile : SIZE_MAX;
  // The result is clamped to [1, tile_count]. With 4,000,000 bytes and 64 tiles, 3907 tiles are
  // wanted and 64 are used.
  const std::size_t useful = std::max<std::size_t>(1, std::min<std::size_t>(wanted, tile_count));

  Layout layout;
  layout.tensor = tensor.id;
  layout.tiles.resize(useful);
  for (std::size_t i = 0; i < useful; ++i) layout.tiles[i] = static_cast<std::uint16_t>(i);
  const std::size_t rank = tensor.shape.size();
  // The branches are checked in order, so a rank-3 weight gets Heads rather than Columns. Sharding
  // does not change the share size, which local_bytes computes from bytes and tile count alone.
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  } else {
    layout.sharding = Sharding::Replicated;
  }
  layout.alignment = kLayoutAlignment;
  return layout;
}

std::size_t local_bytes(const Tensor& tensor, const Layout& layout) {
  ZAR_CHECK(!layout.tiles.empty(), "local_bytes needs a layout with at least one tile");
  const std::size_t bytes = tensor.elements() * dtype_size(tensor.dtype);
  const std::size_t tiles = layout.tiles.size();
  // The share is rounded up. For example, 12012 bytes over 12 tiles gives 1001, and 1028 bytes
  // over 2 tiles gives 514.
  return bytes / tiles + (bytes % tiles != 0 ? 1 : 0);
}

std::string_view operation_name(const OpKind& kind) {
  static constexpr std::string_view kNames[] = {"matmul",    "add",        "mul",     "reshape",
                                                "transpose", "layer_norm", "softmax", "gelu"};
  // The table is indexed by the variant's alternative index, so its order must follow the
  // alternatives of OpKind::Variant. The assert only catches a count mismatch, not a reordering.
  static_assert(std::size(kNames) == std::variant_size_v<OpKind::Variant>);
  return kNames[kind.index()];
}

// The threshold is on element count: 95 elements gets 1 worker and 96 gets 6.
std::uint8_t worker_count(const Tensor& tensor) { return tensor.elements() >= 96 ? 6 : 1; }

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  log::emit(log::Level::Info, kTarget, "compiling graph", [&] {
    return std::vector<log::Field>{log::field("operations", graph.ops.size()),
                                   log::field("tensors", graph.tensors.size()),
                                   log::field("tiles", options.tile_count)};
  });
  // The graph is checked before the options, so a graph error is reported even when the options
  // are also invalid.
  ZAR_TRY(graph.validate());
  ZAR_TRY(validate_compiler_options(options));

  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts.reserve(graph.tensors.size());
  // Layouts are pushed in tensor order, so schedule.layouts[id] is the layout of tensor id, which
  // later lookups rely on.
  for (const Tensor& tensor : graph.tensors) schedule.layouts.push_back(choose_layout(tensor, options.tile_count));
  ZAR_TRY_ASSIGN(const std::vector<std::uint32_t> shares, tensor_shares(graph, schedule.layouts));
  ZAR_TRY_ASSIGN(schedule.phases, build_phases(graph, schedule.layouts, shares));
  // Memory is planned last because it needs both the layouts and the phase order to place shares
  // and receive buffers.
  ZAR_TRY_ASSIGN(schedule.allocations, plan_memory(graph, schedule.layouts, schedule.phases, options));

  // Validated options put every arena at or above exchange_limit, which is above exchange_base, so
  // this base is exchange_base and every planned address lies at or above it.
  const std::uint32_t memory_base = std::min(options.data_arenas.front().base, options.exchange_base);
  schedule.peak_sram = tile_peaks(schedule.allocations, memory_base);
  std::uint32_t peak_bytes = 0;
  // This is the largest peak over all tiles, or 0 when nothing was allocated.
  for (const auto& [tile, bytes] : schedule.peak_sram) peak_bytes = std::max(peak_bytes, bytes);

  log::emit(log::Level::Debug, kTarget, "planned tile SRAM",
            [&] { return std::vector<log::Field>{log::field("peak_bytes", peak_bytes)}; });
  log::emit(log::Level::Info, kTarget, "graph compilation completed", [&] {
    return std::vector<log::Field>{log::field("phases", schedule.phases.size()),
                                   log::field("allocations", schedule.allocations.size()),
                                   log::field("peak_bytes", peak_bytes)};
  });
  return schedule;
}

}  // namespace zar
