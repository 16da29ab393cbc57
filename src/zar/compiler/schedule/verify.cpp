#include "zar/compiler/schedule/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <tuple>

#include "zar/compiler/schedule/lifetime.hpp"
#include "zar/exchange/plans.hpp"

namespace zar {
namespace {

std::string describe(const Allocation& a) {
  return fmt::format("tensor {} at 0x{:x}..0x{:x} in phases [{}, {})", a.tensor.value, a.address,
                     static_cast<std::uint64_t>(a.address) + a.size, a.live_from, a.live_until);
}

Result<void> check_tiles(const Schedule& s) {
  const std::uint16_t n = s.tile_count;
  for (const Layout& l : s.layouts)
    for (std::uint16_t tile : l.tiles)
      if (tile >= n)
        return graph_error(
            fmt::format("layout of tensor {} names tile {} outside the schedule's {} tiles", l.tensor.value, tile, n));
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    const Allocation& a = s.allocations[i];
    if (a.tile >= n)
      return graph_error(fmt::format("allocation {} of tensor {} is on tile {} outside the schedule's {} tiles", i,
                                     a.tensor.value, a.tile, n));
  }
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* e = s.phases[p].exchange()) {
      for (const Transfer& t : e->transfers)
        if (t.source_tile >= n || t.destination_tile >= n)
          return graph_error(
              fmt::format("phase {} transfer of tensor {} from tile {} to tile {} leaves the "
                          "schedule's {} tiles",
                          p, t.tensor.value, t.source_tile, t.destination_tile, n));
    } else {
      for (const KernelCommand& c : s.phases[p].compute()->commands)
        if (c.tile >= n)
          return graph_error(
              fmt::format("phase {} command writing tensor {} runs on tile {} outside the schedule's "
                          "{} tiles",
                          p, c.output.value, c.tile, n));
    }
  }
  return {};
}

// Bytes must exist: an allocation past 4 GiB would wrap its addresses in the 32-bit words of the
// programs. A receive buffer must lie in the exchange receive window, where the exchange hardware
// writes; one that starts inside and runs past the end would be cut short.
Result<void> check_address_ranges(const Schedule& s) {
  constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
  constexpr std::uint64_t kWindowBase = exchange::RECEIVE_WINDOW_BASE;
  constexpr std::uint64_t kWindowLimit = kWindowBase + 4 * std::uint64_t{exchange::RECEIVE_WINDOW_WORDS};
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    const Allocation& a = s.allocations[i];
    const std::uint64_t end = std::uint64_t{a.address} + a.size;
    if (end > kAddressSpace)
      return memory_error(
          fmt::format("allocation {} of tensor {} on tile {} ends at 0x{:x}, past the 32-bit "
                      "address space",
                      i, a.tensor.value, a.tile, end));
    if (a.kind.is_staging() && (a.address < kWindowBase || end > kWindowLimit))
      return memory_error(
          fmt::format("staging allocation {} of tensor {} on tile {} at 0x{:x}..0x{:x} lies outside "
                      "the exchange receive window [0x{:x}, 0x{:x})",
                      i, a.tensor.value, a.tile, a.address, end, kWindowBase, kWindowLimit));
  }
  return {};
}

Result<void> check_staging_phases(const Schedule& s) {
  for (const Allocation& a : s.allocations) {
    auto phase = a.kind.staging_phase();
    if (phase && (*phase >= s.phases.size() || !s.phases[*phase].is_exchange()))
      return graph_error(
          fmt::format("staging allocation of tensor {} on tile {} names phase {}, which is not an "
                      "exchange phase",
                      a.tensor.value, a.tile, *phase));
  }
  return {};
}

// Views of one storage may share bytes: an alias with its source, and aliases of one source.
bool views_of_one_storage(const Allocation& a, const Allocation& b) {
  auto sa = a.kind.alias_source();
  auto sb = b.kind.alias_source();
  return (sa && *sa == b.tensor) || (sb && *sb == a.tensor) || (sa && sb && *sa == *sb);
}

// Sweeps each tile's allocations in address order, comparing each with those whose bytes reach it.
Result<void> check_conflicts(const Schedule& s) {
  std::vector<std::uint32_t> order;
  order.reserve(s.allocations.size());
  for (std::uint32_t i = 0; i < s.allocations.size(); ++i) {
    const Allocation& a = s.allocations[i];
    if (a.live_from < a.live_until && a.size > 0) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const Allocation& a = s.allocations[x];
    const Allocation& b = s.allocations[y];
    return std::tie(a.tile, a.address, x) < std::tie(b.tile, b.address, y);
  });
  std::vector<std::uint32_t> active;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Allocation& a = s.allocations[order[k]];
    if (k > 0 && s.allocations[order[k - 1]].tile != a.tile) active.clear();
    std::erase_if(active, [&](std::uint32_t j) {
      const Allocation& b = s.allocations[j];
      return static_cast<std::uint64_t>(b.address) + b.size <= a.address;
    });
    for (std::uint32_t j : active) {
      const Allocation& b = s.allocations[j];
      if (allocations_conflict(a, b) && !views_of_one_storage(a, b)) {
        const Allocation& first = j < order[k] ? b : a;
        const Allocation& second = j < order[k] ? a : b;
        return memory_error(fmt::format("tile {}: {} conflicts with {}", a.tile, describe(first), describe(second)));
      }
    }
    active.push_back(order[k]);
  }
  return {};
}

// Allocation positions sorted by (tensor, tile, position): one lookup structure for both checks.
class AllocationLookup {
 public:
  explicit AllocationLookup(const Schedule& s) : s_(s), order_(s.allocations.size()) {
    std::iota(order_.begin(), order_.end(), 0u);
    std::sort(order_.begin(), order_.end(), [&](std::uint32_t x, std::uint32_t y) {
      const Allocation& a = s.allocations[x];
      const Allocation& b = s.allocations[y];
      return std::tie(a.tensor, a.tile, x) < std::tie(b.tensor, b.tile, y);
    });
  }
  // Positions of the allocations of (tensor, tile), in schedule order.
  std::span<const std::uint32_t> of(TensorId tensor, std::uint16_t tile) const {
    auto key = [&](std::uint32_t i) { return std::tie(s_.allocations[i].tensor, s_.allocations[i].tile); };
    auto lo = std::partition_point(order_.begin(), order_.end(),
                                   [&](std::uint32_t i) { return key(i) < std::tie(tensor, tile); });
    auto hi = std::partition_point(lo, order_.end(), [&](std::uint32_t i) { return key(i) == std::tie(tensor, tile); });
    return {lo, hi};
  }

 private:
  const Schedule& s_;
  std::vector<std::uint32_t> order_;
};

// The staging buffer a transfer of phase p lands in: the first ExchangeStaging { p } of its tensor
// on the destination, as the lowering picks it.
const Allocation* landing_buffer(const Schedule& s, std::span<const std::uint32_t> candidates, std::size_t p) {
  for (std::uint32_t i : candidates)
    if (s.allocations[i].kind.staging_phase() == std::optional<std::size_t>(p)) return &s.allocations[i];
  return nullptr;
}

// The allocation a transfer of phase p reads on its source, by the lowering's rule. A source that
// holds the tensor when the phase starts (a home or alias, or a staging buffer written by an
// earlier phase that is available from max(live_from, written + 1) until live_until) sends the
// earlier staging copy that is live in p, else its home, else this phase's staging; a source that
// only receives the tensor in p relays this phase's staging, else the others in the same order.
const Allocation* read_buffer(const Schedule& s, std::span<const std::uint32_t> candidates, std::size_t p) {
  const Allocation* earlier_staging = nullptr;
  const Allocation* home = nullptr;
  const Allocation* same_phase_staging = nullptr;
  bool held_before = false;
  for (std::uint32_t i : candidates) {
    const Allocation& a = s.allocations[i];
    if (auto written = a.kind.staging_phase()) {
      if (!earlier_staging && *written < p && a.live_from <= p && p < a.live_until) earlier_staging = &a;
      if (!same_phase_staging && *written == p) same_phase_staging = &a;
      const std::size_t available_from = std::max(a.live_from, *written == kLiveForever ? *written : *written + 1);
      held_before = held_before || (available_from <= p && p < a.live_until);
    } else {
      if (!home) home = &a;
      held_before = true;
    }
  }
  const Allocation* order[3] = {earlier_staging, home, same_phase_staging};
  if (!held_before) order[0] = same_phase_staging, order[1] = earlier_staging, order[2] = home;
  for (const Allocation* a : order)
    if (a) return a;
  return nullptr;
}

Result<void> check_transfers(const Schedule& s, const AllocationLookup& lookup) {
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* e = s.phases[p].exchange();
    if (!e) continue;
    for (const Transfer& t : e->transfers) {
      const auto transfer = [&] {
        return fmt::format("phase {} transfer of tensor {} from tile {} to tile {}", p, t.tensor.value, t.source_tile,
                           t.destination_tile);
      };
      const Allocation* landing = landing_buffer(s, lookup.of(t.tensor, t.destination_tile), p);
      if (!landing)
        return graph_error(fmt::format("{} has no staging allocation for that phase on the destination", transfer()));
      const Allocation* read = read_buffer(s, lookup.of(t.tensor, t.source_tile), p);
      if (!read) return graph_error(fmt::format("{} has no allocation to read on the source", transfer()));
      if (t.bytes > read->size)
        return memory_error(fmt::format("{} reads {} bytes from an allocation of {} bytes at 0x{:x}", transfer(),
                                        t.bytes, read->size, read->address));
      if (t.bytes > landing->size)
        return memory_error(fmt::format("{} moves {} bytes into a staging allocation of {} bytes at 0x{:x}", transfer(),
                                        t.bytes, landing->size, landing->address));
    }
  }
  return {};
}

bool has_home(const Schedule& s, std::span<const std::uint32_t> candidates) {
  for (std::uint32_t i : candidates)
    if (s.allocations[i].kind.has_home_address()) return true;
  return false;
}

bool input_resolves(const Schedule& s, std::span<const std::uint32_t> candidates, std::size_t phase) {
  for (std::uint32_t i : candidates) {
    const Allocation& a = s.allocations[i];
    if (a.kind.is_staging() && a.live_from < phase && phase <= a.live_until) return true;
  }
  return has_home(s, candidates);
}

Result<void> check_commands(const Schedule& s, const AllocationLookup& lookup) {
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* c = s.phases[p].compute();
    if (!c) continue;
    for (const KernelCommand& cmd : c->commands) {
      if (!has_home(s, lookup.of(cmd.output, cmd.tile)))
        return graph_error(fmt::format("phase {} command on tile {} writes tensor {}, which has no home there", p,
                                       cmd.tile, cmd.output.value));
      for (TensorId in : cmd.inputs)
        if (!input_resolves(s, lookup.of(in, cmd.tile), p))
          return graph_error(
              fmt::format("phase {} command on tile {} reads tensor {}, which has neither a live "
                          "staging buffer nor a home there",
                          p, cmd.tile, in.value));
    }
  }
  return {};
}

}  // namespace

Result<void> verify_schedule(const Schedule& schedule) {
  ZAR_TRY(check_tiles(schedule));
  ZAR_TRY(check_staging_phases(schedule));
  ZAR_TRY(check_address_ranges(schedule));
  ZAR_TRY(check_conflicts(schedule));
  AllocationLookup lookup(schedule);
  ZAR_TRY(check_transfers(schedule, lookup));
  ZAR_TRY(check_commands(schedule, lookup));
  return {};
}

}  // namespace zar
