#include "zar/compiler/lowering/exchange_grouping.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <tuple>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/core/debug.hpp"

namespace zar {

struct ExchangeGroupingWorkspace::Buffers {
  // A group's key, apart from its destinations, in 16 bytes so that key searches stay in cache.
  struct GroupKey {
    TensorId tensor;
    std::uint32_t bytes;
    std::uint16_t source;
  };
  // The static part of the colouring choice, packed so that comparing two keys is two integer
  // comparisons and, on a full tie, the group.
  struct RankKey {
    std::uint64_t degree_and_source;  // degree, then the inverted source
    std::uint64_t inverted_tensor;
    std::uint32_t group;
  };

  // group_transfers. Per source tile, its latest group and the group its last transfer joined;
  // both kNone outside a call.
  struct SourceGroups {
    std::uint32_t latest = kNoGroup;
    std::uint32_t last_joined = kNoGroup;
  };
  static constexpr std::uint32_t kNoGroup = static_cast<std::uint32_t>(-1);
  std::vector<SourceGroups> sources;
  std::vector<std::uint32_t> earlier_of_source;
  std::vector<GroupKey> keys;
  std::vector<std::uint32_t> group_of_transfer;
  std::vector<std::uint32_t> destination_end;
  std::vector<std::int32_t> last_destination;
  std::vector<std::uint16_t> destinations;

  // color_exchange_groups.
  std::vector<std::uint32_t> tile_begin;
  std::vector<std::uint32_t> tile_groups;
  std::vector<std::uint32_t> stamp;
  std::vector<std::size_t> neighbour_begin;
  std::vector<std::uint32_t> neighbours;
  std::vector<RankKey> order;
  std::vector<std::uint64_t> packed_order;
  std::vector<std::uint64_t> tile_bits;  // all zeros outside a call
  std::vector<std::uint64_t> neighbour_bits;
  std::vector<std::uint32_t> degree;
  std::vector<std::uint64_t> priority;
  std::vector<std::size_t> word_begin;
  std::vector<std::uint64_t> words;
  absl::flat_hash_set<std::uint64_t> large_colors;
  std::vector<std::uint32_t> heap;
  std::vector<std::uint32_t> position;
  std::vector<std::uint32_t> color;

  // Drops buffers that an outsized phase grew, so that a thread's workspace does not keep them.
  void trim() {
    constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
    const std::size_t bytes = 4 * (group_of_transfer.capacity() + tile_groups.capacity() + neighbours.capacity()) +
                              2 * destinations.capacity() + 8 * (tile_bits.capacity() + neighbour_bits.capacity());
    if (bytes > kKeptBytes) *this = Buffers{};
  }
};

ExchangeGroupingWorkspace::ExchangeGroupingWorkspace() : buffers_(std::make_unique<Buffers>()) {}
ExchangeGroupingWorkspace::~ExchangeGroupingWorkspace() = default;
ExchangeGroupingWorkspace::ExchangeGroupingWorkspace(ExchangeGroupingWorkspace&&) noexcept = default;
ExchangeGroupingWorkspace& ExchangeGroupingWorkspace::operator=(ExchangeGroupingWorkspace&&) noexcept = default;

namespace {

constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);

using Buffers = ExchangeGroupingWorkspace::Buffers;

// The workspace of the calls that bring none: one per thread, so that a walk over the phases of a
// schedule reuses its buffers without sharing them between threads.
ExchangeGroupingWorkspace& thread_workspace() {
  thread_local ExchangeGroupingWorkspace workspace;
  return workspace;
}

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

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  ExchangeGroupingWorkspace& workspace = thread_workspace();
  std::vector<PendingGroup> groups = group_transfers(transfers, workspace);
  workspace.buffers().trim();
  return groups;
}

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers, ExchangeGroupingWorkspace& workspace) {
  std::vector<PendingGroup> groups;
  if (transfers.empty()) return groups;
  ZAR_CHECK(transfers.size() < kNone, "a phase's transfers fit in 32 bits");
  Buffers& b = workspace.buffers();
  std::vector<Buffers::GroupKey>& keys = b.keys;
  // One slot per possible tile number (512 KiB, kept by the workspace), so that no transfer
  // needs a bounds check.
  std::vector<Buffers::SourceGroups>& sources = b.sources;
  sources.resize(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1);
  std::vector<std::uint32_t>& earlier_of_source = b.earlier_of_source;  // per group, its source's group before it
  keys.clear();
  earlier_of_source.clear();

  // Each source's groups are chained from its latest one. A source sends few tensors in one phase,
  // so walking its chain costs less than hashing the key; once some walk gets long, a table over
  // every group takes over, which keeps a source with many tensors linear.
  constexpr std::size_t kLongestWalk = 16;
  absl::flat_hash_map<std::tuple<std::uint16_t, TensorId, std::uint32_t>, std::uint32_t> table;
  bool use_table = false;
  auto switch_to_table = [&] {
    use_table = true;
    table.reserve(transfers.size());
    for (std::uint32_t g = 0; g < keys.size(); ++g)
      table.try_emplace({keys[g].source, keys[g].tensor, keys[g].bytes}, g);
  };
  auto find_group = [&](const Transfer& t) -> std::uint32_t {
    if (!use_table) {
      std::size_t walked = 0;
      for (std::uint32_t g = sources[t.source_tile].latest; g != kNone; g = earlier_of_source[g]) {
        if (keys[g].tensor == t.tensor && keys[g].bytes == t.bytes) return g;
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

  // A source usually sends one or two tensors in a phase, so most transfers join the group its
  // previous transfer joined and need no search, however the planner interleaves the sources. The
  // first pass finds each transfer's group and counts the groups' destinations, so that the
  // second places them in one buffer.
  std::vector<std::uint32_t>& group_of_transfer = b.group_of_transfer;
  std::vector<std::uint32_t>& destination_end = b.destination_end;
  group_of_transfer.resize(transfers.size());
  destination_end.clear();
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    Buffers::SourceGroups& source = sources[t.source_tile];
    std::uint32_t g = source.last_joined;
    if (g == kNone || keys[g].tensor != t.tensor || keys[g].bytes != t.bytes) {
      g = find_group(t);
      if (g == kNone) {
        g = static_cast<std::uint32_t>(keys.size());
        keys.push_back({t.tensor, t.bytes, t.source_tile});
        destination_end.push_back(0);
        earlier_of_source.push_back(source.latest);
        source.latest = g;
        if (use_table) table.try_emplace({t.source_tile, t.tensor, t.bytes}, g);
      }
      source.last_joined = g;
    }
    group_of_transfer[i] = g;
    ++destination_end[g];
  }
  for (const Buffers::GroupKey& k : keys) sources[k.source] = {};

  // Each group's destinations in one stretch of a shared buffer, in transfer order. A group whose
  // destinations do not strictly ascend is marked, and only those get sorted and deduplicated;
  // planners mostly list them in ascending order already.
  const std::size_t group_count = keys.size();
  std::uint32_t offset = 0;
  for (std::size_t g = 0; g < group_count; ++g) {
    offset += destination_end[g];
    destination_end[g] = offset - destination_end[g];  // the cursor, from the group's start
  }
  constexpr std::int32_t kUnordered = 0x10000;  // above every tile; -1 stands before every tile
  std::vector<std::int32_t>& last_destination = b.last_destination;
  last_destination.assign(group_count, -1);
  std::vector<std::uint16_t>& destinations = b.destinations;
  destinations.resize(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const std::uint32_t g = group_of_transfer[i];
    const std::uint16_t d = transfers[i].destination_tile;
    std::int32_t& last = last_destination[g];
    last = d <= last ? kUnordered : d;
    destinations[destination_end[g]++] = d;
  }

  groups.reserve(group_count);
  std::uint16_t* start = destinations.data();
  for (std::size_t g = 0; g < group_count; ++g) {
    std::uint16_t* const end = destinations.data() + destination_end[g];
    std::uint16_t* kept_end = end;
    if (last_destination[g] == kUnordered) {
      std::sort(start, end);
      kept_end = std::unique(start, end);
    }
    groups.push_back(
        PendingGroup{keys[g].source, keys[g].tensor, keys[g].bytes, std::vector<std::uint16_t>(start, kept_end)});
    start = end;
  }
  return groups;
}

Result<ExchangeSlots> color_exchange_groups(std::span<const PendingGroup> groups, std::size_t tile_count) {
  ExchangeGroupingWorkspace& workspace = thread_workspace();
  Result<ExchangeSlots> slots = color_exchange_groups(groups, tile_count, workspace);
  workspace.buffers().trim();
  return slots;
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
