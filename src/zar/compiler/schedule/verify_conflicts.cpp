// The conflict check of verify_schedule: a screen that clears nearly every tile in the allocation
// pass, and an exact sweep of the tiles it cannot clear.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zar/compiler/schedule/verify_parts.hpp"

namespace zar::verify_detail {
namespace {

constexpr std::uint32_t kNoClaim = std::numeric_limits<std::uint32_t>::max();

std::string describe(const Allocation& a) {
  return fmt::format("tensor {} at 0x{:x}..0x{:x} in phases [{}, {})", a.tensor.value, a.address,
                     static_cast<std::uint64_t>(a.address) + a.size, a.live_from, a.live_until);
}

// Views of one storage may share bytes: an alias with its source, and aliases of one source.
bool views_of_one_storage(const Allocation& a, const Allocation& b) {
  auto sa = a.kind.alias_source();
  auto sb = b.kind.alias_source();
  return (sa && *sa == b.tensor) || (sb && *sb == a.tensor) || (sa && sb && *sa == *sb);
}

}  // namespace

// ---- The screen ----

ConflictScreen::ConflictScreen(std::uint16_t tile_count, std::size_t allocations)
    : suspect_(tile_count, 0),
      recent_(2 * std::size_t{tile_count}, 0),
      last_claim_(tile_count, kNoClaim),
      previous_claim_(std::make_unique_for_overwrite<std::uint32_t[]>(allocations)) {
  table_.assign(1024, 0);
  shift_ = 64 - 10;
}

std::size_t ConflictScreen::bucket(std::uint16_t tile, std::uint32_t address, std::uint32_t size) const {
  const std::uint64_t key = (std::uint64_t{tile} << 32 | address) * 0x9E3779B97F4A7C15ULL ^ size;
  return static_cast<std::size_t>((key * 0xD6E8FEB86659FD93ULL) >> shift_);
}

void ConflictScreen::grow() {
  table_.assign(2 * table_.size(), 0);
  --shift_;
  const std::size_t mask = table_.size() - 1;
  for (std::uint32_t k = 0; k < slots_.size(); ++k) {
    std::size_t b = bucket(slots_[k].tile, slots_[k].address, slots_[k].size);
    while (table_[b] != 0) b = (b + 1) & mask;
    table_[b] = k + 1;
  }
}

void ConflictScreen::add(std::uint32_t index, const Allocation& a) {
  previous_claim_[index] = last_claim_[a.tile];
  last_claim_[a.tile] = index;
  if (const auto source = a.kind.alias_source()) {
    aliases_.push_back(AliasClaim{a.live_from, a.live_until, a.tensor.value, source->value, a.address, a.size, a.tile});
    return;
  }
  std::uint32_t* recent = &recent_[2 * std::size_t{a.tile}];
  if (!holds(recent[0], a)) {
    std::swap(recent[0], recent[1]);
    if (!holds(recent[0], a)) {
      bool opened = false;
      recent[0] = find_slot(a, opened);
      if (opened) return;
    }
  }
  Slot& slot = slots_[recent[0] - 1];
  // In order of start, a claim that starts where every earlier one has ended meets none of them.
  if (a.live_from >= slot.last_from && a.live_from >= slot.end_of_lives) {
    slot.last_from = a.live_from;
    slot.end_of_lives = a.live_until;
    slot.mixed = slot.mixed || slot.tensor != a.tensor.value;
  } else {
    suspect_[a.tile] = 1;
  }
}

std::uint32_t ConflictScreen::find_slot(const Allocation& a, bool& opened) {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t b = bucket(a.tile, a.address, a.size);; b = (b + 1) & mask) {
    const std::uint32_t k = table_[b];
    if (holds(k, a)) return k;
    if (k == 0) {
      // A new slot: its first claim needs no check.
      table_[b] = static_cast<std::uint32_t>(slots_.size() + 1);
      slots_.push_back(Slot{a.live_from, a.live_from, a.live_until, a.tensor.value, a.address, a.size, a.tile, false});
      if (2 * slots_.size() > table_.size()) grow();
      opened = true;
      return static_cast<std::uint32_t>(slots_.size());
    }
  }
}

std::vector<std::uint32_t> ConflictScreen::claims_of(std::uint16_t tile) const {
  std::vector<std::uint32_t> claims;
  for (std::uint32_t i = last_claim_[tile]; i != kNoClaim; i = previous_claim_[i]) claims.push_back(i);
  std::reverse(claims.begin(), claims.end());
  return claims;
}

void ConflictScreen::compare_slots() {
  // The slots of each tile in order of address, and its aliases: bucketed by tile.
  const std::size_t tiles = suspect_.size();
  std::vector<std::uint32_t> start(tiles + 1, 0);
  for (const Slot& slot : slots_) ++start[slot.tile + 1u];
  for (std::size_t t = 0; t < tiles; ++t) start[t + 1] += start[t];
  std::vector<std::uint32_t> order(slots_.size());
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::uint32_t k = 0; k < slots_.size(); ++k) order[next[slots_[k].tile]++] = k;
  }
  std::vector<std::uint32_t> alias_start(tiles + 1, 0);
  std::vector<AliasClaim> aliases(aliases_.size());
  {
    for (const AliasClaim& a : aliases_) ++alias_start[a.tile + 1u];
    for (std::size_t t = 0; t < tiles; ++t) alias_start[t + 1] += alias_start[t];
    std::vector<std::uint32_t> next(alias_start.begin(), alias_start.end() - 1);
    for (const AliasClaim& a : aliases_) aliases[next[a.tile]++] = a;
  }
  for (std::size_t t = 0; t < tiles; ++t) {
    if (suspect_[t]) continue;
    compare_tile(t, std::span<std::uint32_t>(order.data() + start[t], order.data() + start[t + 1]),
                 std::span<const AliasClaim>(aliases.data() + alias_start[t], aliases.data() + alias_start[t + 1]));
  }
}

void ConflictScreen::compare_tile(std::size_t tile, std::span<std::uint32_t> slots,
                                  std::span<const AliasClaim> aliases) {
  const auto by_address = [&](std::uint32_t x, std::uint32_t y) { return slots_[x].address < slots_[y].address; };
  if (!std::is_sorted(slots.begin(), slots.end(), by_address)) std::sort(slots.begin(), slots.end(), by_address);
  const auto spans_meet = [](std::size_t from_a, std::size_t until_a, std::size_t from_b, std::size_t until_b) {
    return from_a < until_b && from_b < until_a;
  };
  // The slots whose bytes reach the current one's address. Homes lie side by side and receive
  // buffers are few, so this stays short; past a bound the tile is left to the sweep.
  constexpr std::size_t kMostReaching = 16;
  std::uint32_t reaching[kMostReaching];
  std::size_t reaching_count = 0;
  for (std::uint32_t k : slots) {
    const Slot& s = slots_[k];
    std::size_t kept = 0;
    for (std::size_t r = 0; r < reaching_count; ++r) {
      const Slot& o = slots_[reaching[r]];
      if (o.end() <= s.address) continue;
      if (spans_meet(o.first_from, o.end_of_lives, s.first_from, s.end_of_lives)) {
        suspect_[tile] = 1;
        return;
      }
      reaching[kept++] = reaching[r];
    }
    if (kept == kMostReaching) {
      suspect_[tile] = 1;
      return;
    }
    reaching[kept++] = k;
    reaching_count = kept;
  }
  if (aliases.empty()) return;
  // Each alias against every slot and every earlier alias: a bounded amount of work per tile.
  constexpr std::size_t kMostPairs = 4096;
  if (aliases.size() * (slots.size() + aliases.size()) > kMostPairs) {
    suspect_[tile] = 1;
    return;
  }
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    const AliasClaim& a = aliases[i];
    for (std::uint32_t k : slots) {
      const Slot& s = slots_[k];
      if (s.address >= a.end()) break;
      if (s.end() > a.address && spans_meet(s.first_from, s.end_of_lives, a.live_from, a.live_until) &&
          (s.mixed || s.tensor != a.source)) {
        suspect_[tile] = 1;
        return;
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      const AliasClaim& b = aliases[j];
      const bool views = a.source == b.tensor || b.source == a.tensor || a.source == b.source;
      if (!views && a.address < b.end() && b.address < a.end() &&
          spans_meet(a.live_from, a.live_until, b.live_from, b.live_until)) {
        suspect_[tile] = 1;
        return;
      }
    }
  }
}

// ---- The sweep of a suspect tile ----

namespace {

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

// The number of `sorted` values below `x`, without branches: the ordered search paid a
// misprediction at every level.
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

// Scratch of the sweep, kept across tiles.
struct SweepScratch {
  LifetimeTree tree;
  std::vector<std::pair<std::size_t, std::uint32_t>> by_start;  // (live_from, sweep position)
  std::vector<std::size_t> starts;                              // by_start's live_from, for the search
  std::vector<std::uint32_t> leaf_of;
  std::vector<std::uint32_t> met;
};

// Sweeps one tile's claims (in schedule order on entry) in (address, position) order. A claim
// meets every earlier one whose bytes reach its address; the first of those (in sweep order) that
// it also meets in time and that is not a view of the same storage is the conflict reported, as
// at the first claim that has one. The lifetime tree finds the earlier claims that meet it in
// time; those whose bytes end before its address are dropped as they turn up, since no later
// claim of the tile can reach them.
Result<void> sweep_tile(const Schedule& s, std::span<Claim> tile, SweepScratch& scratch) {
  if (tile.size() < 2) return {};
  auto& [tree, by_start, starts, leaf_of, met] = scratch;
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
  return {};
}

}  // namespace

Result<void> check_conflicts(const Schedule& s, ConflictScreen& screen) {
  screen.compare_slots();
  const std::vector<std::uint8_t>& suspect = screen.suspects();
  SweepScratch scratch;
  std::vector<Claim> claims;
  for (std::uint16_t t = 0; t < s.tile_count; ++t) {
    if (!suspect[t]) continue;
    claims.clear();
    for (std::uint32_t i : screen.claims_of(t)) {
      const Allocation& a = s.allocations[i];
      claims.push_back(Claim{a.address, a.size, i, 0, a.live_from, a.live_until});
    }
    ZAR_TRY(sweep_tile(s, claims, scratch));
  }
  return {};
}

}  // namespace zar::verify_detail
