/*
 * Builds the text listing in one string. render_text counts phases, transfers and commands for the
 * header and maps each lowered exchange to its phase. It then writes each phase through
 * list_exchange or list_compute and ends with list_memory_map. Every helper appends through a back
 * inserter on the same string, so output order is call order. Operand addresses come from one
 * AllocationIndex over the schedule's allocations, and the tile range filters detail lines but not
 * phase headers or totals.
 */
#include "text_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "live_bytes.hpp"
#include "memory_summary.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"

namespace zarc {

namespace {

using Out = std::back_insert_iterator<std::string>;

std::string lifetime_text(std::size_t from, std::size_t until) {
  // An allocation that never dies ends at kLiveForever, which prints as "end", e.g. "[3, end)".
  if (until == zar::kLiveForever) return fmt::format("[{}, end)", from);
  return fmt::format("[{}, {})", from, until);
}

std::string kind_text(const zar::AllocationKind& kind, const TensorNames& names) {
  if (kind.is_home()) return "Home";
  // Any kind that is neither Home nor an alias falls through to the staging text, which reads its
  // phase directly.
  if (auto source = kind.alias_source()) return "HomeAlias of " + names.label(*source);
  return fmt::format("ExchangeStaging phase {}", *kind.staging_phase());
}

// "@0x58000", or "@?" when the lowering would fail to resolve the operand.
std::string address_text(const zar::Result<std::uint32_t>& address) {
  return address ? fmt::format("@{:#x}", *address) : std::string("@?");
}

void list_exchange(Out out, const PlanView& view, const zar::Phase::Exchange& exchange, std::size_t phase,
                   const zar::LoweredExchangePhase* lowered, const TileRange& range) {
  // The byte total and transfer count cover every transfer before the range filter, so a filtered
  // listing can show fewer lines than its header counts.
  std::uint64_t bytes = 0;
  for (const zar::Transfer& t : exchange.transfers) bytes += t.bytes;
  fmt::format_to(out, "phase {}: exchange, {} transfers, {} bytes", phase, exchange.transfers.size(), bytes);
  // lowered is null when no lowered exchange names this phase, and then no cycle estimate is
  // printed.
  if (lowered != nullptr) fmt::format_to(out, ", {} cycles (estimate)", lowered->cost.estimated_cycles);
  fmt::format_to(out, "\n");
  for (const zar::Transfer& t : exchange.transfers) {
    // A transfer is kept when either end is in range, so one crossing ranges appears in the
    // listing of each.
    if (!range.contains(t.source_tile) && !range.contains(t.destination_tile)) continue;
    fmt::format_to(out, "  tile {} -> {}  {}  {} bytes\n", t.source_tile, t.destination_tile,
                   view.names.label(t.tensor), t.bytes);
  }
}

void list_compute(Out out, const PlanView& view, const zar::Phase::Compute& compute, std::size_t phase,
                  const zar::AllocationIndex& index, const TileRange& range) {
  fmt::format_to(out, "phase {}: compute op {}, {} commands\n", phase, compute.op.value, compute.commands.size());
  for (const zar::KernelCommand& c : compute.commands) {
    if (!range.contains(c.tile)) continue;
    const zar::SpecializationKey& k = c.specialization;
    fmt::format_to(out, "  tile {}  {} {}", c.tile, k.operation.view(), k.role.view());
    if (!k.shape.empty()) fmt::format_to(out, " [{}]", fmt::join(k.shape, ", "));
    // The output resolves to its home address on the command's tile, while inputs below also take
    // the phase into account.
    fmt::format_to(out, "  out {} {}", view.names.label(c.output), address_text(index.home_address(c.output, c.tile)));
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      fmt::format_to(out, "{}{} {}", i == 0 ? "  in " : ", ", view.names.label(c.inputs[i]),
                     address_text(index.compute_input_address(c.inputs[i], c.tile, phase)));
    }
    if (!c.arguments.empty()) fmt::format_to(out, "  args {}", fmt::join(c.arguments, ", "));
    if (!c.metadata.empty()) {
      fmt::format_to(out, "  meta");
      for (const auto& [key, value] : c.metadata) fmt::format_to(out, " {}={}", key.view(), value);
    }
    fmt::format_to(out, "\n");
  }
}

void list_memory_map(Out out, const PlanView& view, const TileRange& range) {
  const zar::Schedule& s = view.schedule;
  const std::size_t first = range.first;
  // range.last is inclusive, hence the +1, and the end is clamped to tile_count. A range wholly
  // past the schedule writes nothing, not even the heading.
  const std::size_t end = std::min<std::size_t>(std::size_t{range.last} + 1, s.tile_count);
  if (first >= end) return;
  // Bucket the allocations of the listed tiles by tile (counting sort), then order each tile's
  // allocations by address and lifetime; schedule order breaks ties.
  std::vector<std::size_t> begin(end - first + 1, 0);
  // Counts go one slot to the right, so after the prefix sum begin[t - first] is where tile t's
  // indices start and begin[t - first + 1] where they end. Example: tiles 4 to 6 holding 2, 0 and
  // 1 allocations give begin [0, 2, 2, 3].
  for (const zar::Allocation& a : s.allocations)
    if (a.tile >= first && a.tile < end) ++begin[a.tile - first + 1];
  for (std::size_t t = 0; t + 1 < begin.size(); ++t) begin[t + 1] += begin[t];
  std::vector<std::size_t> order(begin.back());
  // cursor starts at each tile's start and advances as indices are placed. Scanning allocations in
  // order leaves each bucket in schedule order.
  std::vector<std::size_t> cursor(begin.begin(), begin.end() - 1);
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    const zar::Allocation& a = s.allocations[i];
    if (a.tile >= first && a.tile < end) order[cursor[a.tile - first]++] = i;
  }
  // Profile and use are measured over the whole schedule, so use is indexed by the absolute tile
  // t, not by t - first.
  const LiveBytesProfile profile(s);
  const std::vector<TileMemoryUse> use = measure_tile_memory(s, profile);
  fmt::format_to(out, "memory map\n");
  for (std::size_t t = first; t < end; ++t) {
    auto from = order.begin() + static_cast<std::ptrdiff_t>(begin[t - first]);
    auto to = order.begin() + static_cast<std::ptrdiff_t>(begin[t - first + 1]);
    // Address, then start phase, then schedule index make a strict total order, so the listing
    // comes out the same on every run.
    std::sort(from, to, [&](std::size_t x, std::size_t y) {
      const zar::Allocation& a = s.allocations[x];
      const zar::Allocation& b = s.allocations[y];
      if (a.address != b.address) return a.address < b.address;
      if (a.live_from != b.live_from) return a.live_from < b.live_from;
      return x < y;
    });
    if (from == to) {
      fmt::format_to(out, "tile {}: no allocations\n", t);
      continue;
    }
    fmt::format_to(out, "tile {}: {} allocations, peak {} live bytes in phase {}, top {:#x}\n", t, to - from,
                   use[t].peak_live_bytes, use[t].peak_phase, use[t].top_address);
    for (auto it = from; it != to; ++it) {
      const zar::Allocation& a = s.allocations[*it];
      // The end address is widened to 64 bits so that address plus size cannot wrap. An allocation
      // whose live_from is not before live_until is marked as claiming no bytes.
      fmt::format_to(out, "  [{:#x}, {:#x}) {:>8} bytes  {}  {}  live {}{}\n", a.address,
                     std::uint64_t{a.address} + a.size, a.size, view.names.label(a.tensor),
                     kind_text(a.kind, view.names), lifetime_text(a.live_from, a.live_until),
                     a.live_from < a.live_until ? "" : " (claims no bytes)");
    }
  }
}

}  // namespace

std::string render_text(const PlanView& view, std::optional<TileRange> tiles) {
  const zar::Schedule& s = view.schedule;
  // With no range, a default TileRange is used, and the "listing tiles" line is printed only when
  // a range was given.
  const TileRange range = tiles.value_or(TileRange{});
  std::size_t exchange_phases = 0, transfers = 0, commands = 0;
  for (const zar::Phase& p : s.phases) {
    // Each phase is either exchange or compute: when exchange() is null, compute() is dereferenced
    // without a check.
    if (const auto* e = p.exchange()) {
      ++exchange_phases;
      transfers += e->transfers.size();
    } else {
      commands += p.compute()->commands.size();
    }
  }
  // lowered is indexed by phase. Lowered exchanges naming a phase past the schedule are ignored,
  // and a later one for the same phase replaces an earlier one.
  std::vector<const zar::LoweredExchangePhase*> lowered(s.phases.size(), nullptr);
  for (const zar::LoweredExchangePhase& e : view.exchanges)
    if (e.phase < lowered.size()) lowered[e.phase] = &e;

  std::string text;
  Out out(text);
  if (!view.title.empty()) fmt::format_to(out, "plan: {}\n", view.title);
  fmt::format_to(out, "schedule: {} phases ({} exchange, {} compute), {} tiles, {} transfers, {} commands, ",
                 s.phases.size(), exchange_phases, s.phases.size() - exchange_phases, s.tile_count, transfers,
                 commands);
  fmt::format_to(out, "{} allocations\n", s.allocations.size());
  if (tiles) fmt::format_to(out, "listing tiles {}-{} only\n", tiles->first, tiles->last);
  fmt::format_to(out, "\n");
  // Built once and shared by every compute phase for its address lookups.
  const zar::AllocationIndex index(s.allocations);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* e = s.phases[p].exchange()) {
      list_exchange(out, view, *e, p, lowered[p], range);
    } else {
      list_compute(out, view, *s.phases[p].compute(), p, index, range);
    }
  }
  fmt::format_to(out, "\n");
  list_memory_map(out, view, range);
  return text;
}

}  // namespace zarc
