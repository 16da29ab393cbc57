#include "zar/compiler/lowering/exchange_grouping.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/lowering/exchange_grouping_workspace.hpp"

namespace zar {
namespace {

using exchange_grouping_detail::kNone;
using Buffers = ExchangeGroupingWorkspace::Buffers;

}  // namespace

ExchangeGroupingWorkspace::ExchangeGroupingWorkspace() : buffers_(std::make_unique<Buffers>()) {}
ExchangeGroupingWorkspace::~ExchangeGroupingWorkspace() = default;
ExchangeGroupingWorkspace::ExchangeGroupingWorkspace(ExchangeGroupingWorkspace&&) noexcept = default;
ExchangeGroupingWorkspace& ExchangeGroupingWorkspace::operator=(ExchangeGroupingWorkspace&&) noexcept = default;

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  ExchangeGroupingWorkspace workspace;
  return group_transfers(transfers, workspace);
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
  // Each source's home lookup misses the cache at chip scale: all are asked for at once, so the
  // misses overlap (the encoding of the phase then finds them in cache too).
  for (const PendingGroup& group : groups) allocation_index.prefetch_home(Location{group.tensor, group.source});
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
