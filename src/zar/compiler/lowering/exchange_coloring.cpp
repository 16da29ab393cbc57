// The colouring of a phase's exchange groups (see color_exchange_groups): DSatur over the graph of
// groups that share a tile, with a static rank breaking ties.

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <bit>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/lowering/exchange_grouping.hpp"
#include "zar/compiler/lowering/exchange_grouping_workspace.hpp"

namespace zar {
namespace {

using exchange_grouping_detail::kNone;
using Buffers = ExchangeGroupingWorkspace::Buffers;

// Builds the neighbour lists of the conflict graph in compressed-row form: the neighbours of group
// g are neighbours[neighbour_begin[g] .. neighbour_begin[g + 1]), each once, in no particular order.
void build_conflict_graph(std::span<const PendingGroup> groups, std::size_t tile_count, Buffers& b) {
  const auto group_count = static_cast<std::uint32_t>(groups.size());

  // The groups each tile takes part in, in group order (a counting sort by tile). tile_begin[t + 1]
  // first counts, then serves as the cursor that ends at tile t's end.
  std::vector<std::uint32_t>& tile_begin = b.tile_begin;
  tile_begin.assign(tile_count + 2, 0);
  std::size_t memberships = 0;
  for (const PendingGroup& g : groups) {
    ZAR_CHECK(g.source < tile_count, "exchange groups name tiles below the colouring's tile count");
    ++tile_begin[std::size_t{g.source} + 2];
    for (std::uint16_t d : g.destinations) {
      ZAR_CHECK(d < tile_count, "exchange groups name tiles below the colouring's tile count");
      ++tile_begin[std::size_t{d} + 2];
    }
    memberships += 1 + g.destinations.size();
  }
  ZAR_CHECK(memberships < kNone, "a phase's group memberships fit in 32 bits");
  for (std::size_t t = 2; t < tile_count + 2; ++t) tile_begin[t] += tile_begin[t - 1];
  std::vector<std::uint32_t>& tile_groups = b.tile_groups;
  tile_groups.resize(memberships);
  for (std::uint32_t g = 0; g < group_count; ++g) {
    tile_groups[tile_begin[std::size_t{groups[g].source} + 1]++] = g;
    for (std::uint16_t d : groups[g].destinations) tile_groups[tile_begin[std::size_t{d} + 1]++] = g;
  }
  // Now tile t's groups are tile_groups[tile_begin[t] .. tile_begin[t + 1]).

  // Two groups are neighbours when some tile lists both. A stamp per group drops the repeats of
  // groups that share several tiles. Once a group neighbours every other group nothing can be
  // added, which keeps dense phases (every tile in every group) from rescanning each tile's list.
  std::vector<std::size_t>& begin = b.neighbour_begin;
  std::vector<std::uint32_t>& neighbours = b.neighbours;
  begin.resize(std::size_t{group_count} + 1);
  begin[0] = 0;
  b.stamp.assign(group_count, kNone);
  std::uint32_t* const stamp = b.stamp.data();
  const std::uint32_t all_others = group_count - 1;
  std::size_t size = 0;
  for (std::uint32_t g = 0; g < group_count; ++g) {
    // Room for every other group, so that the walk writes without checks.
    if (neighbours.size() < size + all_others) neighbours.resize(std::max(2 * neighbours.size(), size + all_others));
    std::uint32_t* const first = neighbours.data() + size;
    std::uint32_t* out = first;
    stamp[g] = g;
    auto visit = [&](std::uint16_t t) {
      const std::uint32_t* const end = tile_groups.data() + tile_begin[std::size_t{t} + 1];
      for (const std::uint32_t* h = tile_groups.data() + tile_begin[t]; h != end; ++h) {
        if (stamp[*h] != g) {
          stamp[*h] = g;
          *out++ = *h;
        }
      }
    };
    visit(groups[g].source);
    for (std::uint16_t d : groups[g].destinations) {
      if (static_cast<std::uint32_t>(out - first) == all_others) break;
      visit(d);
    }
    size += static_cast<std::size_t>(out - first);
    begin[std::size_t{g} + 1] = size;
  }
}

// Phases of at most this many groups keep the conflict graph as bitsets over the groups: a tile's
// groups and a group's neighbours are a few words each, and a group's neighbours are the union
// of its tiles' words. Larger phases use neighbour lists, which stay linear in the memberships.
constexpr std::size_t kBitsetGroups = 256;
static_assert(kBitsetGroups <= 4 * 64, "the bitset builder is instantiated for up to four words");

std::size_t bitset_words(std::size_t group_count) { return (group_count + 63) / 64; }

// The conflict graph of a phase of at most kBitsetGroups groups: neighbour_bits holds, per group,
// the set of the other groups sharing a tile with it, and degree the size of that set.
// `Words` is the number of 64-bit words per set, known at compile time so that the unions unroll.
template <std::size_t Words>
void build_conflict_bitsets(std::span<const PendingGroup> groups, std::size_t tile_count, Buffers& b) {
  const std::size_t group_count = groups.size();
  constexpr std::size_t words = Words;
  // tile_bits is all zeros between calls: the rows this call sets are cleared at its end, which
  // touches only the tiles in use instead of the whole chip.
  if (b.tile_bits.size() < tile_count * words) b.tile_bits.resize(tile_count * words);
  std::uint64_t* const tile_bits = b.tile_bits.data();
  for (std::size_t g = 0; g < group_count; ++g) {
    const std::uint64_t bit = std::uint64_t{1} << (g % 64);
    const std::size_t word = g / 64;
    ZAR_CHECK(groups[g].source < tile_count, "exchange groups name tiles below the colouring's tile count");
    tile_bits[groups[g].source * words + word] |= bit;
    for (std::uint16_t d : groups[g].destinations) {
      ZAR_CHECK(d < tile_count, "exchange groups name tiles below the colouring's tile count");
      tile_bits[d * words + word] |= bit;
    }
  }
  b.neighbour_bits.resize(group_count * words);
  b.degree.resize(group_count);
  for (std::size_t g = 0; g < group_count; ++g) {
    std::uint64_t* const union_bits = b.neighbour_bits.data() + g * words;
    const std::uint64_t* const source_bits = tile_bits + groups[g].source * words;
    std::copy(source_bits, source_bits + words, union_bits);
    for (std::uint16_t d : groups[g].destinations) {
      const std::uint64_t* const bits = tile_bits + d * words;
      for (std::size_t w = 0; w < words; ++w) union_bits[w] |= bits[w];
    }
    union_bits[g / 64] &= ~(std::uint64_t{1} << (g % 64));
    std::uint32_t degree = 0;
    for (std::size_t w = 0; w < words; ++w) degree += static_cast<std::uint32_t>(std::popcount(union_bits[w]));
    b.degree[g] = degree;
  }
  for (const PendingGroup& g : groups) {
    std::fill_n(tile_bits + g.source * words, words, 0);
    for (std::uint16_t d : g.destinations) std::fill_n(tile_bits + d * words, words, 0);
  }
}

// Sets each group's priority to its rank under the static part of the choice key: more
// neighbours first, then the smaller source, then the smaller tensor, and among equal keys the
// later group. Ranking once turns the whole key into (saturation, rank), and ranks are distinct.
void rank_groups(std::span<const PendingGroup> groups, Buffers& b) {
  const std::size_t group_count = groups.size();
  b.priority.resize(group_count);
  if (group_count <= 0x10000) {
    // Degree, inverted source and group packed in one word sort with plain integer comparisons;
    // runs that tie on degree and source are then ordered by tensor, which is rare and short.
    std::vector<std::uint64_t>& order = b.packed_order;
    order.resize(group_count);
    for (std::size_t g = 0; g < group_count; ++g) {
      order[g] =
          (std::uint64_t{b.degree[g]} << 32) | (std::uint64_t{static_cast<std::uint16_t>(~groups[g].source)} << 16) | g;
    }
    std::sort(order.begin(), order.end());
    auto tensor_then_group = [&](std::uint64_t x, std::uint64_t y) {
      const std::size_t tx = groups[x & 0xFFFF].tensor.value;
      const std::size_t ty = groups[y & 0xFFFF].tensor.value;
      return tx != ty ? tx > ty : (x & 0xFFFF) < (y & 0xFFFF);
    };
    for (std::size_t first = 0; first < group_count;) {
      std::size_t last = first + 1;
      while (last < group_count && (order[last] >> 16) == (order[first] >> 16)) ++last;
      if (last - first > 1)
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(last),
                  tensor_then_group);
      first = last;
    }
    for (std::size_t r = 0; r < group_count; ++r) b.priority[order[r] & 0xFFFF] = r;
    return;
  }
  std::vector<Buffers::RankKey>& order = b.order;
  order.resize(group_count);
  for (std::uint32_t g = 0; g < group_count; ++g) {
    order[g] = {(std::uint64_t{b.degree[g]} << 16) | static_cast<std::uint16_t>(~groups[g].source),
                ~std::uint64_t{groups[g].tensor.value}, g};
  }
  std::sort(order.begin(), order.end(), [](const Buffers::RankKey& x, const Buffers::RankKey& y) {
    if (x.degree_and_source != y.degree_and_source) return x.degree_and_source < y.degree_and_source;
    if (x.inverted_tensor != y.inverted_tensor) return x.inverted_tensor < y.inverted_tensor;
    return x.group < y.group;
  });
  for (std::uint32_t r = 0; r < group_count; ++r) b.priority[order[r].group] = r;
}

// The colours already taken by a group's coloured neighbours. Only colours up to the group's own
// degree can decide its colour (a set of at most `degree` colours leaves one of 0..degree free),
// so those sit in a per-group bitset; larger colours only count towards the size and are kept in
// one shared hash set. The size sits in the high half of the group's priority.
class SaturationSets {
 public:
  explicit SaturationSets(Buffers& b) : b_(b) {
    const std::size_t group_count = b.degree.size();
    b.word_begin.resize(group_count + 1);
    b.word_begin[0] = 0;
    for (std::size_t g = 0; g < group_count; ++g) b.word_begin[g + 1] = b.word_begin[g] + b.degree[g] / 64 + 1;
    b.words.assign(b.word_begin.back(), 0);
    b.large_colors.clear();
  }

  // Adds `color` to the set of `g`; returns whether it was new.
  bool insert(std::uint32_t g, std::uint32_t color) {
    bool inserted;
    if (color <= b_.degree[g]) {
      std::uint64_t& word = b_.words[b_.word_begin[g] + color / 64];
      const std::uint64_t bit = std::uint64_t{1} << (color % 64);
      inserted = (word & bit) == 0;
      word |= bit;
    } else {
      inserted = b_.large_colors.insert((std::uint64_t{g} << 32) | color).second;
    }
    if (inserted) b_.priority[g] += std::uint64_t{1} << 32;
    return inserted;
  }

  // The smallest colour not in the set of `g`, or kNone.
  std::uint32_t smallest_free(std::uint32_t g) const {
    for (std::size_t w = b_.word_begin[g]; w < b_.word_begin[g + 1]; ++w) {
      if (b_.words[w] != ~std::uint64_t{0}) {
        const std::size_t color = (w - b_.word_begin[g]) * 64 + static_cast<std::size_t>(std::countr_one(b_.words[w]));
        return color <= b_.degree[g] ? static_cast<std::uint32_t>(color) : kNone;
      }
    }
    return kNone;
  }

 private:
  Buffers& b_;
};

// A binary max-heap of the uncoloured groups by priority (saturation, then static rank) with a
// position per group, so that a group whose saturation grows moves up in O(log n). Ranks are
// distinct, so priorities are too and the order is total.
class ColoringQueue {
 public:
  explicit ColoringQueue(Buffers& b) : priority_(b.priority), heap_(b.heap), position_(b.position) {
    const auto n = static_cast<std::uint32_t>(priority_.size());
    heap_.resize(n);
    position_.resize(n);
    for (std::uint32_t g = 0; g < n; ++g) {
      heap_[g] = g;
      position_[g] = g;
    }
    for (std::uint32_t i = n / 2; i-- > 0;) sift_down(i);
  }

  bool empty() const { return heap_.empty(); }

  std::uint32_t pop() {
    const std::uint32_t top = heap_.front();
    move_to(0, heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) sift_down(0);
    position_[top] = kNone;
    return top;
  }

  // Restores the heap after the saturation of `g`, still queued, grew.
  void raised(std::uint32_t g) {
    ZAR_CHECK(g < position_.size() && position_[g] != kNone, "a raised group is still queued");
    sift_up(position_[g]);
  }

 private:
  void move_to(std::uint32_t i, std::uint32_t g) {
    heap_[i] = g;
    position_[g] = i;
  }
  void sift_up(std::uint32_t i) {
    const std::uint32_t g = heap_[i];
    const std::uint64_t key = priority_[g];
    while (i > 0) {
      const std::uint32_t parent = (i - 1) / 2;
      if (priority_[heap_[parent]] > key) break;
      move_to(i, heap_[parent]);
      i = parent;
    }
    move_to(i, g);
  }
  void sift_down(std::uint32_t i) {
    const std::uint32_t g = heap_[i];
    const std::uint64_t key = priority_[g];
    const auto n = static_cast<std::uint32_t>(heap_.size());
    while (true) {
      std::uint32_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && priority_[heap_[child]] < priority_[heap_[child + 1]]) ++child;
      if (key > priority_[heap_[child]]) break;
      move_to(i, heap_[child]);
      i = child;
    }
    move_to(i, g);
  }

  const std::vector<std::uint64_t>& priority_;
  std::vector<std::uint32_t>& heap_;
  std::vector<std::uint32_t>& position_;
};

}  // namespace

Result<ExchangeSlots> color_exchange_groups(std::span<const PendingGroup> groups, std::size_t tile_count) {
  ExchangeGroupingWorkspace workspace;
  return color_exchange_groups(groups, tile_count, workspace);
}

Result<ExchangeSlots> color_exchange_groups(std::span<const PendingGroup> groups, std::size_t tile_count,
                                            ExchangeGroupingWorkspace& workspace) {
  ZAR_CHECK(groups.size() < kNone, "a phase's groups fit in 32 bits");
  const auto group_count = static_cast<std::uint32_t>(groups.size());
  Buffers& b = workspace.buffers();
  const bool small = group_count <= kBitsetGroups;
  if (small) {
    switch (bitset_words(group_count)) {
      case 0:
      case 1: build_conflict_bitsets<1>(groups, tile_count, b); break;
      case 2: build_conflict_bitsets<2>(groups, tile_count, b); break;
      case 3: build_conflict_bitsets<3>(groups, tile_count, b); break;
      default: build_conflict_bitsets<4>(groups, tile_count, b); break;
    }
  } else {
    build_conflict_graph(groups, tile_count, b);
    b.degree.resize(group_count);
    for (std::uint32_t g = 0; g < group_count; ++g)
      b.degree[g] = static_cast<std::uint32_t>(b.neighbour_begin[g + 1] - b.neighbour_begin[g]);
  }
  rank_groups(groups, b);
  SaturationSets saturation(b);
  ColoringQueue queue(b);
  std::vector<std::uint32_t>& color = b.color;
  color.assign(group_count, kNone);
  std::uint32_t color_count = 0;
  const std::size_t words = small ? std::max<std::size_t>(1, bitset_words(group_count)) : 0;
  std::array<std::uint64_t, kBitsetGroups / 64> uncolored{};
  for (std::size_t g = 0; small && g < group_count; ++g) uncolored[g / 64] |= std::uint64_t{1} << (g % 64);
  for (std::uint32_t step = 0; step < group_count; ++step) {
    if (queue.empty()) return graph_error("exchange coloring failed");
    const std::uint32_t g = queue.pop();
    const std::uint32_t c = saturation.smallest_free(g);
    if (c == kNone) return graph_error("exchange color overflow");
    color[g] = c;
    color_count = std::max(color_count, c + 1);
    auto saturate = [&](std::uint32_t h) {
      if (color[h] == kNone && saturation.insert(h, c)) queue.raised(h);
    };
    if (small) {
      // Only the neighbours still uncoloured take the colour.
      uncolored[g / 64] &= ~(std::uint64_t{1} << (g % 64));
      const std::uint64_t* bits = b.neighbour_bits.data() + std::size_t{g} * words;
      for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t word = bits[w] & uncolored[w]; word != 0; word &= word - 1)
          saturate(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
      }
    } else {
      for (std::size_t i = b.neighbour_begin[g]; i < b.neighbour_begin[g + 1]; ++i) saturate(b.neighbours[i]);
    }
  }

  ExchangeSlots slots(color_count);
  for (std::uint32_t g = 0; g < group_count; ++g) {
    if (color[g] == kNone) return graph_error("uncolored exchange group");
    slots[color[g]].push_back(g);
  }
  return slots;
}

}  // namespace zar
