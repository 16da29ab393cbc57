#include "zar/compiler/lowering/exchange_grouping.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <tuple>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/core/debug.hpp"

namespace zar {
namespace {

constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);

// Calls `f(tile)` for the source of `g`, then for each destination.
template <typename F>
void for_each_tile(const PendingGroup& g, F&& f) {
  f(g.source);
  for (std::uint16_t d : g.destinations) f(d);
}

// Neighbour lists of the conflict graph in compressed-row form: the neighbours of group g are
// neighbours[begin[g] .. begin[g + 1]), each once, in no particular order.
struct ConflictGraph {
  std::vector<std::size_t> begin;
  std::vector<std::uint32_t> neighbours;

  std::size_t degree(std::uint32_t g) const { return begin[g + 1] - begin[g]; }
  std::span<const std::uint32_t> of(std::uint32_t g) const {
    return {neighbours.data() + begin[g], neighbours.data() + begin[g + 1]};
  }
};

ConflictGraph build_conflict_graph(std::span<const PendingGroup> groups, std::size_t tile_count) {
  const auto group_count = static_cast<std::uint32_t>(groups.size());

  // The groups each tile takes part in, in group order (a counting sort by tile).
  std::vector<std::size_t> tile_begin(tile_count + 1, 0);
  for (const PendingGroup& g : groups) {
    for_each_tile(g, [&](std::uint16_t t) {
      ZAR_CHECK(t < tile_count, "exchange groups name tiles below the colouring's tile count");
      ++tile_begin[t + 1];
    });
  }
  std::partial_sum(tile_begin.begin(), tile_begin.end(), tile_begin.begin());
  std::vector<std::uint32_t> tile_groups(tile_begin[tile_count]);
  {
    std::vector<std::size_t> cursor(tile_begin.begin(), tile_begin.end() - 1);
    for (std::uint32_t g = 0; g < group_count; ++g) {
      for_each_tile(groups[g], [&](std::uint16_t t) { tile_groups[cursor[t]++] = g; });
    }
  }

  // Two groups are neighbours when some tile lists both. A stamp per group drops the repeats of
  // groups that share several tiles. Once a group neighbours every other group nothing can be
  // added, which keeps dense phases (every tile in every group) from rescanning each tile's list.
  ConflictGraph graph;
  graph.begin.reserve(group_count + 1);
  graph.begin.push_back(0);
  std::vector<std::uint32_t> stamp(group_count, kNone);
  for (std::uint32_t g = 0; g < group_count; ++g) {
    const std::size_t first = graph.neighbours.size();
    const std::size_t all_others = group_count - 1;
    auto visit = [&](std::uint16_t t) {
      if (graph.neighbours.size() - first == all_others) return;
      for (std::size_t i = tile_begin[t]; i < tile_begin[t + 1]; ++i) {
        const std::uint32_t h = tile_groups[i];
        if (h != g && stamp[h] != g) {
          stamp[h] = g;
          graph.neighbours.push_back(h);
        }
      }
    };
    for_each_tile(groups[g], visit);
    graph.begin.push_back(graph.neighbours.size());
  }
  return graph;
}

// The colours already taken by a group's coloured neighbours. Only colours up to the group's own
// degree can decide its colour (a set of at most `degree` colours leaves one of 0..degree free),
// so those sit in a per-group bitset; larger colours only count towards the size and are kept in
// one shared hash set.
class SaturationSets {
 public:
  explicit SaturationSets(const ConflictGraph& graph) {
    const std::size_t group_count = graph.begin.size() - 1;
    word_begin_.reserve(group_count + 1);
    word_begin_.push_back(0);
    for (std::uint32_t g = 0; g < group_count; ++g)
      word_begin_.push_back(word_begin_.back() + graph.degree(g) / 64 + 1);
    words_.assign(word_begin_.back(), 0);
    degree_.resize(group_count);
    for (std::uint32_t g = 0; g < group_count; ++g) degree_[g] = graph.degree(g);
    size_.assign(group_count, 0);
  }

  // Adds `color` to the set of `g`; returns whether it was new.
  bool insert(std::uint32_t g, std::uint32_t color) {
    bool inserted;
    if (color <= degree_[g]) {
      std::uint64_t& word = words_[word_begin_[g] + color / 64];
      const std::uint64_t bit = std::uint64_t{1} << (color % 64);
      inserted = (word & bit) == 0;
      word |= bit;
    } else {
      inserted = large_.insert((std::uint64_t{g} << 32) | color).second;
    }
    if (inserted) ++size_[g];
    return inserted;
  }

  std::uint32_t size(std::uint32_t g) const { return size_[g]; }

  // The smallest colour not in the set of `g`, or kNone.
  std::uint32_t smallest_free(std::uint32_t g) const {
    for (std::size_t w = word_begin_[g]; w < word_begin_[g + 1]; ++w) {
      if (words_[w] != ~std::uint64_t{0}) {
        const std::size_t color = (w - word_begin_[g]) * 64 + static_cast<std::size_t>(std::countr_one(words_[w]));
        return color <= degree_[g] ? static_cast<std::uint32_t>(color) : kNone;
      }
    }
    return kNone;
  }

 private:
  std::vector<std::size_t> word_begin_;
  std::vector<std::uint64_t> words_;
  std::vector<std::size_t> degree_;
  std::vector<std::uint32_t> size_;
  absl::flat_hash_set<std::uint64_t> large_;
};

// A binary max-heap of the uncoloured groups with a position per group, so that a group whose
// saturation grows moves up in O(log n). Ranks are distinct, so the order is total.
class ColoringQueue {
 public:
  ColoringQueue(const SaturationSets& saturation, std::span<const std::uint32_t> rank)
      : saturation_(saturation), rank_(rank), position_(rank.size()) {
    heap_.resize(rank.size());
    std::iota(heap_.begin(), heap_.end(), 0u);
    std::make_heap(heap_.begin(), heap_.end(), [&](std::uint32_t a, std::uint32_t b) { return before(a, b); });
    for (std::size_t i = 0; i < heap_.size(); ++i) position_[heap_[i]] = i;
  }

  bool empty() const { return heap_.empty(); }

  std::uint32_t pop() {
    const std::uint32_t top = heap_.front();
    move_to(0, heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) sift_down(0);
    position_[top] = kGone;
    return top;
  }

  // Restores the heap after the saturation of `g`, still queued, grew.
  void raised(std::uint32_t g) {
    ZAR_CHECK(g < position_.size() && position_[g] != kGone, "a raised group is still queued");
    sift_up(position_[g]);
  }

 private:
  static constexpr std::size_t kGone = static_cast<std::size_t>(-1);

  // True when `a` ranks below `b`: smaller saturation, or equal saturation and smaller static rank.
  bool before(std::uint32_t a, std::uint32_t b) const {
    return std::pair(saturation_.size(a), rank_[a]) < std::pair(saturation_.size(b), rank_[b]);
  }
  void move_to(std::size_t i, std::uint32_t g) {
    heap_[i] = g;
    position_[g] = i;
  }
  void sift_up(std::size_t i) {
    const std::uint32_t g = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(heap_[parent], g)) break;
      move_to(i, heap_[parent]);
      i = parent;
    }
    move_to(i, g);
  }
  void sift_down(std::size_t i) {
    const std::uint32_t g = heap_[i];
    const std::size_t n = heap_.size();
    while (true) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child], heap_[child + 1])) ++child;
      if (!before(g, heap_[child])) break;
      move_to(i, heap_[child]);
      i = child;
    }
    move_to(i, g);
  }

  const SaturationSets& saturation_;
  std::span<const std::uint32_t> rank_;
  std::vector<std::size_t> position_;
  std::vector<std::uint32_t> heap_;
};

}  // namespace

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  std::vector<PendingGroup> groups;
  if (transfers.empty()) return groups;
  // Each source's groups are chained from its latest one. A source sends few tensors in one phase,
  // so walking its chain costs less than hashing the key; once some walk gets long, a table over
  // every group takes over, which keeps a source with many tensors linear.
  constexpr std::size_t kLongestWalk = 16;
  std::uint16_t source_bound = 0;
  for (const Transfer& t : transfers) source_bound = std::max(source_bound, t.source_tile);
  std::vector<std::uint32_t> latest_of_source(std::size_t{source_bound} + 1, kNone);
  std::vector<std::uint32_t> earlier_of_source;  // per group, the group of its source before it
  absl::flat_hash_map<std::tuple<std::uint16_t, TensorId, std::uint32_t>, std::uint32_t> table;
  bool use_table = false;
  auto switch_to_table = [&] {
    use_table = true;
    table.reserve(transfers.size());
    for (std::uint32_t g = 0; g < groups.size(); ++g)
      table.try_emplace({groups[g].source, groups[g].tensor, groups[g].bytes}, g);
  };
  auto find_group = [&](const Transfer& t) -> std::uint32_t {
    if (!use_table) {
      std::size_t walked = 0;
      for (std::uint32_t g = latest_of_source[t.source_tile]; g != kNone; g = earlier_of_source[g]) {
        if (groups[g].tensor == t.tensor && groups[g].bytes == t.bytes) return g;
        if (++walked == kLongestWalk) {
          switch_to_table();
          break;
        }
      }
      if (!use_table) return kNone;
    }
    auto it = table.find(std::tuple(t.source_tile, t.tensor, t.bytes));
    return it == table.end() ? kNone : it->second;
  };

  // Planners list a multicast's transfers one after another, so most transfers join the group of
  // the transfer before them and need no search. The first pass finds each transfer's group and
  // counts the groups' destinations, so that the second fills lists of their final size.
  std::vector<std::uint32_t> group_of_transfer(transfers.size());
  std::vector<std::uint32_t> destination_count;
  std::uint32_t previous = kNone;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    std::uint32_t g = previous;
    if (g == kNone || groups[g].source != t.source_tile || groups[g].tensor != t.tensor || groups[g].bytes != t.bytes) {
      g = find_group(t);
      if (g == kNone) {
        g = static_cast<std::uint32_t>(groups.size());
        groups.push_back(PendingGroup{t.source_tile, t.tensor, t.bytes, {}});
        destination_count.push_back(0);
        earlier_of_source.push_back(latest_of_source[t.source_tile]);
        latest_of_source[t.source_tile] = g;
        if (use_table) table.try_emplace({t.source_tile, t.tensor, t.bytes}, g);
      }
    }
    group_of_transfer[i] = g;
    ++destination_count[g];
    previous = g;
  }
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].destinations.reserve(destination_count[g]);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    groups[group_of_transfer[i]].destinations.push_back(transfers[i].destination_tile);
  }
  for (PendingGroup& g : groups) {
    // Planners mostly list destinations in ascending order already.
    if (!std::is_sorted(g.destinations.begin(), g.destinations.end()))
      std::sort(g.destinations.begin(), g.destinations.end());
    g.destinations.erase(std::unique(g.destinations.begin(), g.destinations.end()), g.destinations.end());
  }
  return groups;
}

Result<ExchangeSlots> color_exchange_groups(std::span<const PendingGroup> groups, std::size_t tile_count) {
  const auto group_count = static_cast<std::uint32_t>(groups.size());
  const ConflictGraph graph = build_conflict_graph(groups, tile_count);

  // The static part of the choice key: more neighbours first, then the smaller source, then the
  // smaller tensor, and among equal keys the later group. Ranking once turns the whole key into
  // (saturation, rank), and ranks are distinct.
  // The keys are gathered first so that the sort compares contiguous records instead of reaching
  // into the groups and the graph.
  struct RankKey {
    std::size_t degree;
    std::uint16_t source;
    std::size_t tensor;
    std::uint32_t group;
  };
  std::vector<RankKey> order(group_count);
  for (std::uint32_t g = 0; g < group_count; ++g)
    order[g] = {graph.degree(g), groups[g].source, groups[g].tensor.value, g};
  std::sort(order.begin(), order.end(), [](const RankKey& a, const RankKey& b) {
    if (a.degree != b.degree) return a.degree < b.degree;
    if (a.source != b.source) return a.source > b.source;
    if (a.tensor != b.tensor) return a.tensor > b.tensor;
    return a.group < b.group;
  });
  std::vector<std::uint32_t> rank(group_count);
  for (std::uint32_t r = 0; r < group_count; ++r) rank[order[r].group] = r;

  SaturationSets saturation(graph);
  ColoringQueue queue(saturation, rank);
  std::vector<std::uint32_t> color(group_count, kNone);
  std::uint32_t color_count = 0;
  for (std::uint32_t step = 0; step < group_count; ++step) {
    if (queue.empty()) return graph_error("exchange coloring failed");
    const std::uint32_t g = queue.pop();
    const std::uint32_t c = saturation.smallest_free(g);
    if (c == kNone) return graph_error("exchange color overflow");
    color[g] = c;
    color_count = std::max(color_count, c + 1);
    for (std::uint32_t h : graph.of(g)) {
      if (color[h] == kNone && saturation.insert(h, c)) queue.raised(h);
    }
  }

  ExchangeSlots slots(color_count);
  for (std::uint32_t g = 0; g < group_count; ++g) {
    if (color[g] == kNone) return graph_error("uncolored exchange group");
    slots[color[g]].push_back(g);
  }
  return slots;
}

Result<ExchangeSlots> order_exchange_slots(std::span<const PendingGroup> groups, ExchangeSlots slots,
                                           std::size_t phase_index, const StagingWindow& window,
                                           const AllocationIndex& allocation_index) {
  const auto group_count = static_cast<std::uint32_t>(groups.size());
  const std::size_t slot_count = slots.size();

  // Per remaining slot, how many of its groups have their source present and how many do not.
  std::vector<std::uint32_t> slot_of(group_count, kNone);
  std::vector<std::size_t> present_in(slot_count, 0);
  std::vector<std::size_t> missing_in(slot_count, 0);
  std::vector<char> present(group_count, 0);
  // Groups whose source is not present yet, chained per source location; a delivery to that
  // location makes them all present at once.
  absl::flat_hash_map<Location, std::uint32_t> waiting;
  std::vector<std::uint32_t> next_waiting(group_count, kNone);
  for (std::size_t s = 0; s < slot_count; ++s) {
    for (std::uint32_t g : slots[s]) {
      ZAR_CHECK(g < group_count && slot_of[g] == kNone, "slots list each group of the phase at most once");
      slot_of[g] = static_cast<std::uint32_t>(s);
      const Location source{groups[g].tensor, groups[g].source};
      if (location_present(window, allocation_index, source)) {
        present[g] = 1;
        ++present_in[s];
      } else {
        ++missing_in[s];
        auto [it, inserted] = waiting.try_emplace(source, g);
        if (!inserted) {
          next_waiting[g] = it->second;
          it->second = g;
        }
      }
    }
  }

  auto deliver = [&](std::span<const std::uint32_t> ordered_groups) {
    // Usually every source is present from the start and nothing waits.
    if (waiting.empty()) return;
    for (std::uint32_t g : ordered_groups) {
      for (std::uint16_t d : groups[g].destinations) {
        auto it = waiting.find(Location{groups[g].tensor, d});
        if (it == waiting.end()) continue;
        for (std::uint32_t w = it->second; w != kNone; w = next_waiting[w]) {
          present[w] = 1;
          --missing_in[slot_of[w]];
          ++present_in[slot_of[w]];
        }
        waiting.erase(it);
      }
    }
  };

  ExchangeSlots ordered;
  ordered.reserve(slot_count);
  std::vector<char> done(slot_count, 0);
  std::size_t first_remaining = 0;
  std::size_t remaining = slot_count;
  while (remaining > 0) {
    while (done[first_remaining]) ++first_remaining;
    std::size_t chosen = slot_count;
    for (std::size_t s = first_remaining; s < slot_count; ++s) {
      if (!done[s] && missing_in[s] == 0) {
        chosen = s;
        break;
      }
    }
    if (chosen != slot_count) {
      done[chosen] = 1;
      --remaining;
      ordered.push_back(std::move(slots[chosen]));
      deliver(ordered.back());
      continue;
    }

    // Colouring knows nothing of relays, so one slot can hold a group whose source is present
    // beside a group that waits for a delivery from another slot, which waits in turn (a chain
    // 0 -> 1 -> 2 -> 3 of one tensor is coloured {1->2}, {0->1, 2->3}). Running the present part
    // of the first such slot on its own breaks the knot; a part of a slot is still free of
    // shared tiles. A phase in which some slot is always wholly present never gets here.
    std::size_t split = slot_count;
    for (std::size_t s = first_remaining; s < slot_count; ++s) {
      if (!done[s] && present_in[s] > 0) {
        split = s;
        break;
      }
    }
    if (split == slot_count) break;
    std::vector<std::uint32_t> ready;
    std::vector<std::uint32_t> waiting_groups;
    for (std::uint32_t g : slots[split]) (present[g] ? ready : waiting_groups).push_back(g);
    slots[split] = std::move(waiting_groups);
    present_in[split] = 0;
    ordered.push_back(std::move(ready));
    deliver(ordered.back());
  }

  if (remaining > 0) {
    std::string blocked;
    for (std::size_t s = 0; s < slot_count; ++s) {
      if (done[s]) continue;
      for (std::uint32_t g : slots[s]) {
        if (present[g]) continue;
        if (!blocked.empty()) blocked += ", ";
        fmt::format_to(std::back_inserter(blocked), "tensor {} on tile {}", groups[g].tensor.value, groups[g].source);
      }
    }
    return graph_error(fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}",
                                   phase_index, blocked));
  }
  return ordered;
}

std::string debug_string(const PendingGroup& g) {
  return DebugStruct("PendingGroup")
      .field("source", g.source)
      .field("tensor", g.tensor)
      .field("bytes", g.bytes)
      .field("destinations", g.destinations)
      .finish();
}

}  // namespace zar
