#include "zar/compiler/schedule/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/schedule/lifetime.hpp"
#include "zar/exchange/plans.hpp"

// Chip-scale schedules have millions of allocations, so every check here is a pass over its
// records with lookups into contiguous arrays, bucketed by counting sorts and sorted only within
// a tile or a tensor: no hash map, no search over the whole allocation list, no work per pair of
// allocations that cannot conflict.

namespace zar {
namespace {

std::string describe(const Allocation& a) {
  return fmt::format("tensor {} at 0x{:x}..0x{:x} in phases [{}, {})", a.tensor.value, a.address,
                     static_cast<std::uint64_t>(a.address) + a.size, a.live_from, a.live_until);
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
constexpr std::uint64_t kWindowBase = exchange::RECEIVE_WINDOW_BASE;
constexpr std::uint64_t kWindowLimit = kWindowBase + 4 * std::uint64_t{exchange::RECEIVE_WINDOW_WORDS};

// What one pass over the allocations learns: the first allocation that breaks each per-record
// check (reported later in the checks' order), and the counts the conflict sweep and the lookups
// bucket by. The pass stops at an allocation outside the tiles, whose error comes first anyway.
struct Census {
  std::size_t outside_tiles = kNone;
  std::size_t bad_staging_phase = kNone;
  std::size_t bad_address_range = kNone;
  std::vector<std::uint32_t> claims_per_tile;  // indexed by tile + 1, for prefix sums
  std::vector<std::uint32_t> per_tensor;       // indexed by tensor id + 1; empty when ids are sparse
  std::size_t largest_tensor = 0;
};

bool claims_bytes(const Allocation& a) { return a.live_from < a.live_until && a.size > 0; }

bool in_address_range(const Allocation& a) {
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  return end <= kAddressSpace && (!a.kind.is_staging() || (a.address >= kWindowBase && end <= kWindowLimit));
}

Census take_census(const Schedule& s) {
  Census c;
  c.claims_per_tile.assign(std::size_t{s.tile_count} + 1, 0);
  // Dense ids index the lookup's rows directly; beyond this bound they go through a sorted list.
  const std::size_t dense_limit = 4 * s.allocations.size() + 4096;
  bool dense = true;
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    const Allocation& a = s.allocations[i];
    if (a.tile >= s.tile_count) {
      c.outside_tiles = i;
      return c;
    }
    if (c.bad_staging_phase == kNone) {
      auto phase = a.kind.staging_phase();
      if (phase && (*phase >= s.phases.size() || !s.phases[*phase].is_exchange())) c.bad_staging_phase = i;
    }
    if (c.bad_address_range == kNone && !in_address_range(a)) c.bad_address_range = i;
    if (claims_bytes(a)) ++c.claims_per_tile[a.tile + 1u];
    const std::size_t id = a.tensor.value;
    c.largest_tensor = std::max(c.largest_tensor, id);
    if (dense && id < dense_limit) {
      if (id + 1 >= c.per_tensor.size()) c.per_tensor.resize(std::max(id + 2, 2 * c.per_tensor.size()), 0);
      ++c.per_tensor[id + 1];
    } else {
      dense = false;
    }
  }
  if (!dense) c.per_tensor = {};
  if (dense && !s.allocations.empty()) c.per_tensor.resize(c.largest_tensor + 2);
  return c;
}

Result<void> check_tiles(const Schedule& s, const Census& census) {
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

// Views of one storage may share bytes: an alias with its source, and aliases of one source.
bool views_of_one_storage(const Allocation& a, const Allocation& b) {
  auto sa = a.kind.alias_source();
  auto sb = b.kind.alias_source();
  return (sa && *sa == b.tensor) || (sb && *sb == a.tensor) || (sa && sb && *sa == *sb);
}

// ---- Conflicts ----

// An allocation that claims bytes (non-empty lifetime and size), as the conflict sweep reads it.
struct Claim {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t index = 0;    // position in Schedule::allocations
  std::uint32_t arrival = 0;  // position among the tile's claims in schedule order
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  std::uint64_t end() const { return std::uint64_t{address} + size; }
};

// Positions, by the lifetime's start, of the claims swept so far, with the maximum live_until of
// each subtree (0 for a claim not yet swept or dropped). A claim reaches the current one in time
// when it starts before the current one ends and ends after it starts: a prefix of the order,
// then a maximum above the current start.
class LifetimeTree {
 public:
  void reset(std::size_t leaves) {
    width_ = std::bit_ceil(std::max<std::size_t>(leaves, 1));
    node_.assign(2 * width_, 0);
  }
  // Sweeps a claim in: ancestors only rise, and stop where they already reach live_until.
  void insert(std::size_t leaf, std::size_t live_until) {
    for (std::size_t n = width_ + leaf; n > 0 && node_[n] < live_until; n /= 2) node_[n] = live_until;
  }
  // Ancestors are recomputed up to the first one whose maximum does not change: above it, none can.
  void drop(std::size_t leaf) {
    std::size_t n = width_ + leaf;
    node_[n] = 0;
    for (n /= 2; n > 0; n /= 2) {
      const std::size_t highest = std::max(node_[2 * n], node_[2 * n + 1]);
      if (node_[n] == highest) break;
      node_[n] = highest;
    }
  }
  // Appends to `out` every leaf below `prefix` whose live_until exceeds `live_from`.
  void find(std::size_t prefix, std::size_t live_from, std::vector<std::uint32_t>& out) const {
    if (prefix > 0) find(1, 0, width_, prefix, live_from, out);
  }

 private:
  void find(std::size_t n, std::size_t lo, std::size_t hi, std::size_t prefix, std::size_t live_from,
            std::vector<std::uint32_t>& out) const {
    if (lo >= prefix || node_[n] <= live_from) return;
    if (n >= width_) {
      out.push_back(static_cast<std::uint32_t>(n - width_));
      return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    find(2 * n, lo, mid, prefix, live_from, out);
    find(2 * n + 1, mid, hi, prefix, live_from, out);
  }

  std::size_t width_ = 1;
  std::vector<std::size_t> node_;
};

// The number of `sorted` values below `x`. A tile's sweep asks this of every claim that an earlier
// one reaches; without branches the search costs no mispredictions, which the ordered one paid
// at every level.
std::size_t count_below(std::span<const std::size_t> sorted, std::size_t x) {
  if (sorted.empty()) return 0;
  const std::size_t* base = sorted.data();
  for (std::size_t n = sorted.size(); n > 1;) {
    const std::size_t half = n / 2;
    base = base[half] < x ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - sorted.data()) + (*base < x ? 1 : 0);
}

// Sweeps each tile's claims in (address, position) order. A claim meets every earlier one whose
// bytes reach its address; the first of those (in sweep order) that it also meets in time and
// that is not a view of the same storage is the conflict reported, as at the first claim that has
// one. The lifetime tree finds the earlier claims that meet it in time; those whose bytes end
// before its address are dropped as they turn up, since no later claim of the tile can reach them.
Result<void> check_conflicts(const Schedule& s, const Census& census) {
  std::vector<std::uint32_t> tile_start = census.claims_per_tile;
  for (std::size_t t = 0; t < s.tile_count; ++t) tile_start[t + 1] += tile_start[t];
  std::vector<Claim> claims(tile_start.back());
  {
    std::vector<std::uint32_t> next(tile_start.begin(), tile_start.end() - 1);
    for (std::uint32_t i = 0; i < s.allocations.size(); ++i) {
      const Allocation& a = s.allocations[i];
      if (claims_bytes(a)) claims[next[a.tile]++] = Claim{a.address, a.size, i, 0, a.live_from, a.live_until};
    }
  }

  LifetimeTree tree;
  std::vector<std::pair<std::size_t, std::uint32_t>> by_start;  // (live_from, sweep position)
  std::vector<std::size_t> starts;                              // by_start's live_from, for the search
  std::vector<std::uint32_t> leaf_of;
  std::vector<std::uint32_t> met;
  for (std::size_t t = 0; t < s.tile_count; ++t) {
    const std::span<Claim> tile(claims.data() + tile_start[t], claims.data() + tile_start[t + 1]);
    if (tile.size() < 2) continue;
    // Claims arrive in schedule order, which planners mostly keep in order of start: order the
    // starts there, where they are usually sorted already, then follow each claim to its place
    // in the sweep.
    by_start.resize(tile.size());
    for (std::uint32_t k = 0; k < tile.size(); ++k) {
      tile[k].arrival = k;
      by_start[k] = {tile[k].live_from, k};
    }
    const auto sweep_order = [](const Claim& x, const Claim& y) {
      return (std::uint64_t{x.address} << 32 | x.index) < (std::uint64_t{y.address} << 32 | y.index);
    };
    if (!std::is_sorted(tile.begin(), tile.end(), sweep_order)) std::sort(tile.begin(), tile.end(), sweep_order);
    leaf_of.resize(tile.size());
    for (std::uint32_t k = 0; k < tile.size(); ++k) leaf_of[tile[k].arrival] = k;
    for (auto& [live_from, position] : by_start) position = leaf_of[position];
    const auto earlier_start = [](const auto& x, const auto& y) { return x.first < y.first; };
    if (!std::is_sorted(by_start.begin(), by_start.end(), earlier_start))
      std::sort(by_start.begin(), by_start.end(), earlier_start);
    starts.resize(by_start.size());
    for (std::uint32_t r = 0; r < by_start.size(); ++r) {
      leaf_of[by_start[r].second] = r;
      starts[r] = by_start[r].first;
    }
    tree.reset(tile.size());

    std::uint64_t reach = 0;  // the furthest end of the claims swept so far
    for (std::uint32_t k = 0; k < tile.size(); ++k) {
      const Claim& c = tile[k];
      // Homes mostly lie side by side: when no earlier claim reaches this one, none meets it.
      if (reach <= c.address) {
        reach = c.end();
        tree.insert(leaf_of[k], c.live_until);
        continue;
      }
      reach = std::max(reach, c.end());
      met.clear();
      tree.find(count_below(starts, c.live_until), c.live_from, met);
      std::uint32_t first = std::numeric_limits<std::uint32_t>::max();
      for (std::uint32_t leaf : met) {
        const std::uint32_t j = by_start[leaf].second;
        if (tile[j].end() <= c.address) {
          tree.drop(leaf);
        } else if (j < first && !views_of_one_storage(s.allocations[tile[j].index], s.allocations[c.index])) {
          first = j;
        }
      }
      if (first != std::numeric_limits<std::uint32_t>::max()) {
        const Allocation& a = s.allocations[c.index];
        const Allocation& b = s.allocations[tile[first].index];
        const bool b_first = tile[first].index < c.index;
        return memory_error(
            fmt::format("tile {}: {} conflicts with {}", a.tile, describe(b_first ? b : a), describe(b_first ? a : b)));
      }
      tree.insert(leaf_of[k], c.live_until);
    }
  }
  return {};
}

// ---- Lookups of one tensor on one tile ----

// One allocation as the transfer and command checks read it. Phases are clamped to the phase
// count: every comparison here is against a phase of the schedule, which a clamped value answers
// as the unclamped one does.
struct Candidate {
  std::uint32_t index = 0;  // position in Schedule::allocations
  std::uint32_t size = 0;
  std::uint32_t live_from = 0;
  std::uint32_t live_until = 0;
  std::uint32_t written = 0;  // the ExchangeStaging phase; unused for homes and aliases
  std::uint16_t tile = 0;
  bool staging = false;
};

// The allocations of one (tensor, tile): homes and aliases, then staging buffers, each in
// schedule order. The checks below look for the first match of each kind, so splitting them
// keeps every answer while a home-only lookup skips the staging list.
struct Holdings {
  std::span<const Candidate> homes;
  std::span<const Candidate> staging;
};

// The allocations grouped by tensor, then tile, kind and position, in one array with an offset
// per tensor. Tensor ids index the offsets directly when they are dense enough, else through the
// sorted list of distinct ids.
class AllocationLookup {
 public:
  AllocationLookup(const Schedule& s, Census& census) {
    const auto clamp = [limit = s.phases.size()](std::size_t phase) {
      return static_cast<std::uint32_t>(std::min(phase, limit));
    };
    ZAR_CHECK(s.phases.size() < std::numeric_limits<std::uint32_t>::max(), "phase count fits 32 bits");
    dense_ = s.allocations.empty() || !census.per_tensor.empty();
    if (dense_) {
      start_ = std::move(census.per_tensor);
      if (start_.empty()) start_.push_back(0);
    } else {
      ids_.reserve(s.allocations.size());
      for (const Allocation& a : s.allocations) ids_.push_back(a.tensor.value);
      std::sort(ids_.begin(), ids_.end());
      ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
      start_.assign(ids_.size() + 1, 0);
      for (const Allocation& a : s.allocations) ++start_[row(a.tensor) + 1];
    }
    const std::size_t rows = start_.size() - 1;
    for (std::size_t r = 0; r < rows; ++r) start_[r + 1] += start_[r];
    candidates_.resize(s.allocations.size());
    std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
    for (std::uint32_t i = 0; i < s.allocations.size(); ++i) {
      const Allocation& a = s.allocations[i];
      const auto written = a.kind.staging_phase();
      candidates_[next[row(a.tensor)]++] = Candidate{i,
                                                     a.size,
                                                     clamp(a.live_from),
                                                     clamp(a.live_until),
                                                     written ? clamp(*written) : 0,
                                                     a.tile,
                                                     written.has_value()};
    }
    // Rows are filled in schedule order; planners mostly add a tensor's allocations tile by tile,
    // so most rows are in order already.
    const auto before = [](const Candidate& x, const Candidate& y) {
      return std::tie(x.tile, x.staging, x.index) < std::tie(y.tile, y.staging, y.index);
    };
    for (std::size_t r = 0; r < rows; ++r) {
      const auto first = candidates_.begin() + start_[r];
      const auto last = candidates_.begin() + start_[r + 1];
      if (!std::is_sorted(first, last, before)) std::sort(first, last, before);
    }
    tiles_.resize(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) tiles_[i] = candidates_[i].tile;
  }

  // Lookups of a chip-scale schedule miss the cache at each level (row offsets, the row's tiles,
  // the records); the checks call these a few records ahead, one level per distance.
  void prefetch_offsets(TensorId tensor) const {
    if (dense_ && tensor.value < start_.size() - 1) __builtin_prefetch(&start_[tensor.value]);
  }
  void prefetch_row(TensorId tensor) const {
    if (!dense_ || tensor.value >= start_.size() - 1) return;
    const std::uint16_t* first = tiles_.data() + start_[tensor.value];
    const std::uint16_t* last = tiles_.data() + start_[tensor.value + 1];
    for (int line = 0; line < 4 && first + 32 * line < last; ++line) __builtin_prefetch(first + 32 * line);
  }
  void prefetch_records(TensorId tensor, std::uint16_t tile) const {
    if (!dense_ || tensor.value >= start_.size() - 1) return;
    const std::uint16_t* at =
        std::lower_bound(tiles_.data() + start_[tensor.value], tiles_.data() + start_[tensor.value + 1], tile);
    __builtin_prefetch(candidates_.data() + (at - tiles_.data()));
  }

  Holdings of(TensorId tensor, std::uint16_t tile) const {
    std::size_t r = 0;
    if (dense_) {
      if (tensor.value >= start_.size() - 1) return {};
      r = tensor.value;
    } else {
      auto it = std::lower_bound(ids_.begin(), ids_.end(), tensor.value);
      if (it == ids_.end() || *it != tensor.value) return {};
      r = static_cast<std::size_t>(it - ids_.begin());
    }
    // The search reads the row's tiles, a quarter of a cache line per entry, before any record.
    const std::uint16_t* row_tiles = tiles_.data() + start_[r];
    const std::uint16_t* at = std::lower_bound(row_tiles, tiles_.data() + start_[r + 1], tile);
    const Candidate* first = candidates_.data() + (at - tiles_.data());
    const Candidate* last = candidates_.data() + start_[r + 1];
    const Candidate* staging = first;
    while (staging != last && staging->tile == tile && !staging->staging) ++staging;
    const Candidate* end = staging;
    while (end != last && end->tile == tile) ++end;
    return {{first, staging}, {staging, end}};
  }

 private:
  std::size_t row(TensorId tensor) const {
    if (dense_) return tensor.value;
    return static_cast<std::size_t>(std::lower_bound(ids_.begin(), ids_.end(), tensor.value) - ids_.begin());
  }

  bool dense_ = true;
  std::vector<std::size_t> ids_;
  std::vector<std::uint32_t> start_;
  std::vector<Candidate> candidates_;
  std::vector<std::uint16_t> tiles_;  // candidates_[i].tile, for the search
};

// The staging buffer a transfer of phase p lands in: the first ExchangeStaging { p } of its tensor
// on the destination, as the lowering picks it.
const Candidate* landing_buffer(const Holdings& h, std::uint32_t p) {
  for (const Candidate& c : h.staging)
    if (c.written == p) return &c;
  return nullptr;
}

// The allocation a transfer of phase p reads on its source, by the lowering's rule. A source that
// holds the tensor when the phase starts (a home or alias, or a staging buffer written by an
// earlier phase that is available from max(live_from, written + 1) until live_until) sends the
// earlier staging copy that is live in p, else its home, else this phase's staging; a source that
// only receives the tensor in p relays this phase's staging, else the others in the same order.
const Candidate* read_buffer(const Holdings& h, std::uint32_t p) {
  const Candidate* earlier_staging = nullptr;
  const Candidate* home = h.homes.empty() ? nullptr : &h.homes.front();
  const Candidate* same_phase_staging = nullptr;
  bool held_before = home != nullptr;
  for (const Candidate& c : h.staging) {
    if (!earlier_staging && c.written < p && c.live_from <= p && p < c.live_until) earlier_staging = &c;
    if (!same_phase_staging && c.written == p) same_phase_staging = &c;
    // Staging phases are checked before this runs, so written + 1 cannot wrap.
    held_before = held_before || (std::max(c.live_from, c.written + 1) <= p && p < c.live_until);
  }
  const Candidate* order[3] = {earlier_staging, home, same_phase_staging};
  if (!held_before) order[0] = same_phase_staging, order[1] = earlier_staging, order[2] = home;
  for (const Candidate* c : order)
    if (c) return c;
  return nullptr;
}

Result<void> check_transfers(const Schedule& s, const AllocationLookup& lookup) {
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* e = s.phases[p].exchange();
    if (!e) continue;
    const auto phase = static_cast<std::uint32_t>(p);
    // A multicast lists one transfer per destination with the same source, and operand exchanges
    // alternate two of them: remember the last two sources read.
    struct Read {
      const Transfer* transfer = nullptr;
      const Candidate* read = nullptr;
    } recent[2];
    const std::span<const Transfer> transfers = e->transfers;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (i + 16 < transfers.size()) lookup.prefetch_offsets(transfers[i + 16].tensor);
      if (i + 8 < transfers.size()) lookup.prefetch_row(transfers[i + 8].tensor);
      if (i + 4 < transfers.size()) lookup.prefetch_records(transfers[i + 4].tensor, transfers[i + 4].destination_tile);
      const Transfer& t = transfers[i];
      const auto transfer = [&] {
        return fmt::format("phase {} transfer of tensor {} from tile {} to tile {}", p, t.tensor.value, t.source_tile,
                           t.destination_tile);
      };
      const Candidate* landing = landing_buffer(lookup.of(t.tensor, t.destination_tile), phase);
      if (!landing)
        return graph_error(fmt::format("{} has no staging allocation for that phase on the destination", transfer()));
      const auto same_source = [&](const Read& r) {
        return r.transfer && r.transfer->tensor == t.tensor && r.transfer->source_tile == t.source_tile;
      };
      const Candidate* read = nullptr;
      if (same_source(recent[0])) {
        read = recent[0].read;
      } else if (same_source(recent[1])) {
        read = recent[1].read;
      } else {
        read = read_buffer(lookup.of(t.tensor, t.source_tile), phase);
      }
      recent[1] = recent[0];
      recent[0] = {&t, read};
      if (!read) return graph_error(fmt::format("{} has no allocation to read on the source", transfer()));
      if (t.bytes > read->size)
        return memory_error(fmt::format("{} reads {} bytes from an allocation of {} bytes at 0x{:x}", transfer(),
                                        t.bytes, read->size, s.allocations[read->index].address));
      if (t.bytes > landing->size)
        return memory_error(fmt::format("{} moves {} bytes into a staging allocation of {} bytes at 0x{:x}", transfer(),
                                        t.bytes, landing->size, s.allocations[landing->index].address));
    }
  }
  return {};
}

bool input_resolves(const Holdings& h, std::uint32_t phase) {
  for (const Candidate& c : h.staging)
    if (c.live_from < phase && phase <= c.live_until) return true;
  return !h.homes.empty();
}

Result<void> check_commands(const Schedule& s, const AllocationLookup& lookup) {
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* c = s.phases[p].compute();
    if (!c) continue;
    const auto phase = static_cast<std::uint32_t>(p);
    const std::span<const KernelCommand> commands = c->commands;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (i + 8 < commands.size()) {
        lookup.prefetch_offsets(commands[i + 8].output);
        for (TensorId in : commands[i + 8].inputs) lookup.prefetch_offsets(in);
      }
      if (i + 4 < commands.size()) {
        lookup.prefetch_row(commands[i + 4].output);
        for (TensorId in : commands[i + 4].inputs) lookup.prefetch_row(in);
      }
      if (i + 2 < commands.size()) {
        const KernelCommand& ahead = commands[i + 2];
        lookup.prefetch_records(ahead.output, ahead.tile);
        for (TensorId in : ahead.inputs) lookup.prefetch_records(in, ahead.tile);
      }
      const KernelCommand& cmd = commands[i];
      if (lookup.of(cmd.output, cmd.tile).homes.empty())
        return graph_error(fmt::format("phase {} command on tile {} writes tensor {}, which has no home there", p,
                                       cmd.tile, cmd.output.value));
      for (TensorId in : cmd.inputs)
        if (!input_resolves(lookup.of(in, cmd.tile), phase))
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
  Census census = take_census(schedule);
  ZAR_TRY(check_tiles(schedule, census));
  ZAR_TRY(check_staging_phases(schedule, census));
  ZAR_TRY(check_address_ranges(schedule, census));
  ZAR_TRY(check_conflicts(schedule, census));
  AllocationLookup lookup(schedule, census);
  ZAR_TRY(check_transfers(schedule, lookup));
  ZAR_TRY(check_commands(schedule, lookup));
  return {};
}

}  // namespace zar
