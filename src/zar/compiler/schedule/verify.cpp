#include "zar/compiler/schedule/verify.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/schedule/verify_parts.hpp"
#include "zar/exchange/plans.hpp"

// Chip-scale schedules have millions of allocations, so they are read once: one pass checks each
// allocation on its own and feeds the conflict screen and the lookups (verify_parts.hpp), whose
// tables hold what a tile or a phase needs rather than the whole list.

namespace zar {
namespace {

using verify_detail::check_conflicts;
using verify_detail::check_phase_tiles;
using verify_detail::check_transfers_and_commands;
using verify_detail::claims_bytes;
using verify_detail::ConflictScreen;
using verify_detail::LookupSources;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
constexpr std::uint64_t kWindowBase = exchange::RECEIVE_WINDOW_BASE;
constexpr std::uint64_t kWindowLimit = kWindowBase + 4 * std::uint64_t{exchange::RECEIVE_WINDOW_WORDS};

// What the pass over the allocations learns for the per-record checks: the first allocation that
// breaks each (reported later in the checks' order). The pass stops at an allocation outside the
// tiles, whose error comes first anyway.
struct Census {
  std::size_t outside_tiles = kNone;
  std::size_t bad_staging_phase = kNone;
  std::size_t bad_address_range = kNone;
};

bool in_address_range(const Allocation& a) {
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  return end <= kAddressSpace && (!a.kind.is_staging() || (a.address >= kWindowBase && end <= kWindowLimit));
}

Census take_census(const Schedule& s, ConflictScreen& screen, LookupSources& sources) {
  Census c;
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    const Allocation& a = s.allocations[i];
    if (a.tile >= s.tile_count) {
      c.outside_tiles = i;
      return c;
    }
    const auto index = static_cast<std::uint32_t>(i);
    if (const auto phase = a.kind.staging_phase()) {
      // A staging buffer of a phase that is not an exchange phase ends the checks before any lookup.
      if (*phase < s.phases.size() && s.phases[*phase].is_exchange()) {
        sources.add_staging(index, a, *phase);
      } else if (c.bad_staging_phase == kNone) {
        c.bad_staging_phase = i;
      }
    } else {
      sources.add_home(index, a);
    }
    if (c.bad_address_range == kNone && !in_address_range(a)) c.bad_address_range = i;
    if (claims_bytes(a)) screen.add(index, a);
  }
  return c;
}

// Layouts and allocations; transfers and commands are checked by check_phase_tiles.
Result<void> check_record_tiles(const Schedule& s, const Census& census) {
  const std::uint16_t n = s.tile_count;
  for (const Layout& l : s.layouts)
    for (std::uint16_t tile : l.tiles)
      if (tile >= n)
        return graph_error(
            fmt::format("layout of tensor {} names tile {} outside the schedule's {} tiles", l.tensor.value, tile, n));
  if (const std::size_t i = census.outside_tiles; i != kNone) {
    const Allocation& a = s.allocations[i];
    return graph_error(fmt::format("allocation {} of tensor {} is on tile {} outside the schedule's {} tiles", i,
                                   a.tensor.value, a.tile, n));
  }
  return {};
}

Result<void> check_staging_phases(const Schedule& s, const Census& census) {
  if (census.bad_staging_phase == kNone) return {};
  const Allocation& a = s.allocations[census.bad_staging_phase];
  return graph_error(
      fmt::format("staging allocation of tensor {} on tile {} names phase {}, which is not an "
                  "exchange phase",
                  a.tensor.value, a.tile, *a.kind.staging_phase()));
}

// Bytes must exist: an allocation past 4 GiB would wrap its addresses in the 32-bit words of the
// programs. A receive buffer must lie in the exchange receive window, where the exchange hardware
// writes; one that starts inside and runs past the end would be cut short.
Result<void> check_address_ranges(const Schedule& s, const Census& census) {
  const std::size_t i = census.bad_address_range;
  if (i == kNone) return {};
  const Allocation& a = s.allocations[i];
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  if (end > kAddressSpace)
    return memory_error(
        fmt::format("allocation {} of tensor {} on tile {} ends at 0x{:x}, past the 32-bit "
                    "address space",
                    i, a.tensor.value, a.tile, end));
  return memory_error(
      fmt::format("staging allocation {} of tensor {} on tile {} at 0x{:x}..0x{:x} lies outside "
                  "the exchange receive window [0x{:x}, 0x{:x})",
                  i, a.tensor.value, a.tile, a.address, end, kWindowBase, kWindowLimit));
}

}  // namespace

namespace verify_detail {

std::unexpected<CompileError> transfer_outside_tiles(std::size_t phase, const Transfer& t, std::uint16_t tile_count) {
  return graph_error(
      fmt::format("phase {} transfer of tensor {} from tile {} to tile {} leaves the schedule's {} tiles", phase,
                  t.tensor.value, t.source_tile, t.destination_tile, tile_count));
}

std::unexpected<CompileError> command_outside_tiles(std::size_t phase, const KernelCommand& c,
                                                    std::uint16_t tile_count) {
  return graph_error(fmt::format("phase {} command writing tensor {} runs on tile {} outside the schedule's {} tiles",
                                 phase, c.output.value, c.tile, tile_count));
}

Result<void> check_phase_tiles(const Schedule& s, std::size_t first_phase) {
  const std::uint16_t n = s.tile_count;
  for (std::size_t p = first_phase; p < s.phases.size(); ++p) {
    if (const auto* e = s.phases[p].exchange()) {
      for (const Transfer& t : e->transfers)
        if (t.source_tile >= n || t.destination_tile >= n) return transfer_outside_tiles(p, t, n);
    } else {
      for (const KernelCommand& c : s.phases[p].compute()->commands)
        if (c.tile >= n) return command_outside_tiles(p, c, n);
    }
  }
  return {};
}

}  // namespace verify_detail

Result<void> verify_schedule(const Schedule& schedule) {
  ZAR_CHECK(schedule.phases.size() < std::numeric_limits<std::uint32_t>::max(), "phase count fits 32 bits");
  ConflictScreen screen(schedule.tile_count, schedule.allocations.size());
  LookupSources sources(schedule);
  const Census census = take_census(schedule, screen, sources);
  ZAR_TRY(check_record_tiles(schedule, census));
  // The tiles of transfers and commands are checked in the lookups' sweep, which reads them
  // anyway; a violation found before it needs them checked first, as they come first.
  if (census.bad_staging_phase != kNone || census.bad_address_range != kNone) {
    ZAR_TRY(check_phase_tiles(schedule, 0));
    ZAR_TRY(check_staging_phases(schedule, census));
    return check_address_ranges(schedule, census);
  }
  if (Result<void> conflict = check_conflicts(schedule, screen); !conflict) {
    ZAR_TRY(check_phase_tiles(schedule, 0));
    return conflict;
  }
  return check_transfers_and_commands(schedule, sources);
}

}  // namespace zar
