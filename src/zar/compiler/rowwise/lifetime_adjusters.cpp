#include "zar/compiler/rowwise/lifetime_adjusters.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zar {
namespace {

// Named Home storage on one tile, with the lifetime it had before the call.
struct NamedRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
};

std::uint64_t saturated_end(const Allocation& allocation) {
  return std::min<std::uint64_t>(std::uint64_t{allocation.address} + allocation.size, 0xFFFF'FFFFu);
}

// The first id of `tensors` that is not in `found`.
std::optional<TensorId> first_missing(std::span<const TensorId> tensors, const absl::flat_hash_set<TensorId>& found) {
  for (TensorId id : tensors) {
    if (!found.contains(id)) return id;
  }
  return std::nullopt;
}

// True when [start, end) lies inside one merged range of the named storage on its tile, merging only
// the named ranges whose lifetime is non-empty and still live after `live_from` (storage that died
// before the resident allocation began may have been reused by it). `ranges` is sorted by start.
bool inside_merged_named_storage(std::span<const NamedRange> ranges, std::uint64_t start, std::uint64_t end,
                                 std::size_t live_from) {
  bool open = false;
  std::uint64_t merged_start = 0;
  std::uint64_t merged_end = 0;
  for (const NamedRange& range : ranges) {
    if (range.live_from >= range.live_until || live_from >= range.live_until) continue;
    if (open && range.start <= merged_end) {
      merged_end = std::max(merged_end, range.end);
      continue;
    }
    if (open && merged_start <= start && end <= merged_end) return true;
    if (range.start > start) return false;  // later merged ranges start beyond `start`
    open = true;
    merged_start = range.start;
    merged_end = range.end;
  }
  return open && merged_start <= start && end <= merged_end;
}

}  // namespace

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  const std::size_t phase = schedule.phases.size();
  const absl::flat_hash_set<TensorId> named(tensors.begin(), tensors.end());
  absl::flat_hash_set<TensorId> found;
  absl::flat_hash_map<std::uint16_t, std::vector<NamedRange>> named_by_tile;
  for (const Allocation& allocation : schedule.allocations) {
    if (!named.contains(allocation.tensor)) continue;
    found.insert(allocation.tensor);
    if (allocation.kind.is_home()) {
      named_by_tile[allocation.tile].push_back(
          {allocation.address, saturated_end(allocation), allocation.live_from, allocation.live_until});
    }
  }
  if (auto missing = first_missing(tensors, found)) {
    return graph_error(fmt::format("cannot end unknown tensor {}", missing->value));
  }
  for (auto& [tile, ranges] : named_by_tile) {
    std::sort(ranges.begin(), ranges.end(), [](const NamedRange& a, const NamedRange& b) { return a.start < b.start; });
  }

  // Decide every allocation before changing any, so that a failure leaves the schedule as it was.
  std::vector<std::size_t> ended;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& allocation = schedule.allocations[i];
    if (!allocation.kind.is_home() || allocation.live_until != kLiveForever) continue;
    auto ranges = named_by_tile.find(allocation.tile);
    if (ranges == named_by_tile.end()) continue;
    if (!inside_merged_named_storage(ranges->second, allocation.address, saturated_end(allocation),
                                     allocation.live_from)) {
      continue;
    }
    if (allocation.live_from >= phase) return graph_error("tensor cannot end before an alias becomes live");
    ended.push_back(i);
  }
  for (std::size_t i : ended) schedule.allocations[i].live_until = phase;
  return {};
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  const absl::flat_hash_set<TensorId> named(tensors.begin(), tensors.end());
  absl::flat_hash_set<TensorId> found;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_home() && named.contains(allocation.tensor)) found.insert(allocation.tensor);
  }
  if (auto missing = first_missing(tensors, found)) {
    return graph_error(fmt::format("cannot retain unknown tensor {}", missing->value));
  }
  for (Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_home() && named.contains(allocation.tensor)) {
      allocation.live_from = 0;
      allocation.live_until = kLiveForever;
    }
  }
  return {};
}

}  // namespace zar
