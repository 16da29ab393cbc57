// Planning and relocation of an appended GEMM: plan_appended_blocked_gemm_with_memory_policy.
//
// Design note. The blocked planner packs every tile's blocks upward from data_base as if the tile
// were empty. Relocation turns each block into a region (tensor, tile, size, old address) and
// places it again, largest first, against two occupied lists per tile:
//
//   current  parent storage live at or after the parent's end  -> left and output blocks, Low,
//            in the transient arenas (they may reuse storage the parent no longer needs)
//   all      parent storage ever live                          -> weights, High, in the resident
//            arenas (they are resident for the whole program, so they must avoid everything)
//
// Both lists also hold the plan's own scratch that stays where the planner put it (accumulators,
// widened weights), and each placed region is added to both, so neither kind overlaps the other.
// A region placed in `current` may sit on dead parent storage that `all` still holds, so after
// adding it to the other list that list is merged again: the allocators walk the gaps between
// neighbours and would find a false gap inside an entry that another entry overlaps.
//
//   all on tile t before the output block is placed: [X.................)   X: dead parent data
//   output placed via current, added to all:          [X...[out)........)
//   unmerged High search sees a gap after [out) ->         ^ a weight here would overlap X
//
// Every other allocation then follows: aliases keep their offset into their source, scratch
// inside a region moves with it, anything else stays. Scratch that stays is finally checked
// against parent storage still live at the parent's end, which the placement could not see.

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/gemm/appended_gemm.hpp"
#include "zar/compiler/gemm/tile_rotation.hpp"
#include "zar/compiler/memory/occupancy.hpp"
#include "zar/compiler/schedule/lifetime.hpp"

namespace zar {
namespace {

constexpr std::uint32_t kRegionAlignment = 32;

// One GEMM block to place again.
struct Region {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
  std::uint32_t old_address = 0;
  MemoryPlacement placement = MemoryPlacement::Low;
  bool resident = false;
  std::uint32_t new_address = 0;
};

std::uint16_t rotation_for(const Schedule& parent, const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                           const MemoryPolicy& memory) {
  const std::uint32_t weight_bytes = config.data_type.weight_element_bytes();
  const auto& assignment = memory.resident_tile_assignment.value;
  if (std::holds_alternative<ResidentTileAssignment::Fixed>(assignment)) return 0;
  std::size_t allocation_start = 0;
  if (const auto* window = std::get_if<ResidentTileAssignment::WindowBalanced>(&assignment)) {
    allocation_start = window->allocation_start;
  }
  return choose_resident_tile_rotation_in_arenas(parent, plan.right, weight_bytes, memory.resident, allocation_start);
}

// Left and output blocks, then weights, largest first; equal sizes keep that order.
std::vector<Region> regions_of(const BlockedGemmPlan& plan, const BlockedGemmConfig& config) {
  // Activation blocks take element_bytes (2 for both half-precision types) rather than a fixed 2,
  // so that a direct F32 caller is not given regions smaller than its blocks.
  const std::uint32_t activation_bytes = config.data_type.element_bytes();
  const std::uint32_t weight_bytes = config.data_type.weight_element_bytes();
  std::vector<Region> regions;
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  auto add = [&](const BlockPlacement& b, std::uint32_t element_bytes, MemoryPlacement placement, bool resident) {
    regions.push_back(
        Region{b.tensor, b.tile, std::uint32_t{b.rows} * b.columns * element_bytes, b.address, placement, resident});
  };
  for (const BlockPlacement& b : plan.left) add(b, activation_bytes, MemoryPlacement::Low, false);
  for (const BlockPlacement& b : plan.output) add(b, activation_bytes, MemoryPlacement::Low, false);
  for (const BlockPlacement& b : plan.right) add(b, weight_bytes, MemoryPlacement::High, true);
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.size > b.size; });
  return regions;
}

std::optional<OccupiedInterval> clip(const Allocation& a, std::uint32_t base, std::uint32_t limit) {
  const std::uint32_t start = std::max(a.address, base);
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{a.address} + a.size, limit);
  if (start >= end) return std::nullopt;
  return OccupiedInterval{start, static_cast<std::uint32_t>(end)};
}

// Inserts [start, end) into a merged list and merges it again.
void insert_merged(OccupiedList& list, OccupiedInterval interval) {
  auto at = std::lower_bound(list.begin(), list.end(), interval);
  list.insert(at, interval);
  coalesce_sorted_intervals(list);
}

// Region indices by the planner's dense tensor ids, and by tile for containment lookups.
class RegionIndex {
 public:
  RegionIndex(const std::vector<Region>& regions, std::uint16_t tile_count) : regions_(regions) {
    std::size_t largest = 0;
    for (const Region& r : regions) largest = std::max(largest, r.tensor.value);
    by_tensor_.assign(regions.empty() ? 0 : largest + 1, kNone);
    tile_offsets_.assign(std::size_t{tile_count} + 1, 0);
    for (std::size_t i = 0; i < regions.size(); ++i) {
      by_tensor_[regions[i].tensor.value] = i;
      ++tile_offsets_[regions[i].tile + 1];
    }
    for (std::size_t t = 0; t < tile_count; ++t) tile_offsets_[t + 1] += tile_offsets_[t];
    by_tile_.resize(regions.size());
    std::vector<std::size_t> fill(tile_offsets_.begin(), tile_offsets_.end() - 1);
    for (std::size_t i = 0; i < regions.size(); ++i) by_tile_[fill[regions[i].tile]++] = i;
  }

  // The region of `tensor`, if the tensor is a block.
  const Region* find(TensorId tensor) const {
    if (tensor.value >= by_tensor_.size() || by_tensor_[tensor.value] == kNone) return nullptr;
    return &regions_[by_tensor_[tensor.value]];
  }
  // The region of `tensor` on `tile`, if the tensor is a block placed there.
  const Region* find(TensorId tensor, std::uint16_t tile) const {
    const Region* r = find(tensor);
    return r && r->tile == tile ? r : nullptr;
  }

  // The region on `tile` whose old bytes contain [address, address + size), if any.
  const Region* containing(std::uint16_t tile, std::uint32_t address, std::uint32_t size) const {
    if (std::size_t{tile} + 1 >= tile_offsets_.size()) return nullptr;
    for (std::size_t k = tile_offsets_[tile]; k < tile_offsets_[tile + 1]; ++k) {
      const Region& r = regions_[by_tile_[k]];
      if (r.old_address <= address && std::uint64_t{address} + size <= std::uint64_t{r.old_address} + r.size) {
        return &r;
      }
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  const std::vector<Region>& regions_;
  std::vector<std::size_t> by_tensor_;
  std::vector<std::size_t> tile_offsets_;
  std::vector<std::size_t> by_tile_;
};

// Places every region, in order, recording its new address.
Result<void> place_regions(std::vector<Region>& regions, std::vector<OccupiedList>& current,
                           std::vector<OccupiedList>& all, const MemoryPolicy& memory) {
  for (Region& region : regions) {
    OccupiedList& own = region.resident ? all[region.tile] : current[region.tile];
    OccupiedList& other = region.resident ? current[region.tile] : all[region.tile];
    const std::vector<MemoryArena>& arenas = region.resident ? memory.resident : memory.transient;
    auto address = allocate_from_occupied_arenas(own, region.size, arenas, kRegionAlignment, region.placement);
    if (!address) {
      return memory_error(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", region.size,
                                      region.resident ? "resident" : "transient", region.tensor.value, region.tile,
                                      address.error().to_string()));
    }
    const std::optional<std::uint32_t> end = checked_add(*address, region.size);
    if (!end) return memory_error("appended GEMM allocation address overflow");
    insert_merged(other, {*address, *end});
    region.new_address = *address;
  }
  return {};
}

// Moves every allocation of the plan after its region. Returns the positions of the non-empty Home
// allocations left where the planner put them, in plan order.
Result<std::vector<std::size_t>> relocate_allocations(Schedule& plan, const RegionIndex& index,
                                                      std::uint32_t data_base) {
  std::vector<std::size_t> stayed;
  for (std::size_t i = 0; i < plan.allocations.size(); ++i) {
    Allocation& a = plan.allocations[i];
    if (const std::optional<TensorId> source = a.kind.alias_source()) {
      const Region* region = index.find(*source, a.tile);
      if (!region) {
        return memory_error(fmt::format("GEMM alias tensor {} has no movable source tensor {} on tile {}",
                                        a.tensor.value, source->value, a.tile));
      }
      if (a.address < region->old_address) return memory_error("GEMM alias precedes its source allocation");
      const std::optional<std::uint32_t> address = checked_add(region->new_address, a.address - region->old_address);
      if (!address) return memory_error("GEMM alias relocation overflow");
      a.address = *address;
      continue;
    }
    if (!a.kind.is_home()) continue;
    bool moved = false;
    if (a.address >= data_base) {
      if (const Region* region = index.find(a.tensor)) {
        a.address = region->new_address;
        moved = true;
      } else if (const Region* outer = index.containing(a.tile, a.address, a.size)) {
        // The displacement cannot overflow: the contained bytes end inside the region's new place.
        a.address = a.address - outer->old_address + outer->new_address;
        moved = true;
      }
    }
    if (!moved && a.live_from < a.live_until) stayed.push_back(i);
  }
  return stayed;
}

// Fails on the first allocation of `stayed` (plan order) whose bytes intersect parent storage on
// its tile that is live at or after the parent's end (live_until above its phase count).
Result<void> check_stayed_scratch(const Schedule& parent, const Schedule& plan, std::span<const std::size_t> stayed) {
  if (stayed.empty()) return {};
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  const std::size_t parent_end = parent.phases.size();
  std::vector<char> wanted(parent.tile_count, 0);
  for (std::size_t i : stayed) wanted[plan.allocations[i].tile] = 1;
  std::vector<std::vector<Range>> live(parent.tile_count);
  for (const Allocation& a : parent.allocations) {
    // A zero-byte allocation holds no storage to collide with.
    if (a.live_until <= parent_end || a.tile >= parent.tile_count || !wanted[a.tile] || a.size == 0) continue;
    live[a.tile].emplace_back(a.address, std::uint64_t{a.address} + a.size);
  }
  for (std::vector<Range>& ranges : live) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t kept = 0;
    for (const Range& r : ranges) {
      if (kept > 0 && r.first <= ranges[kept - 1].second) {
        ranges[kept - 1].second = std::max(ranges[kept - 1].second, r.second);
      } else {
        ranges[kept++] = r;
      }
    }
    ranges.resize(kept);
  }
  for (std::size_t i : stayed) {
    const Allocation& a = plan.allocations[i];
    const std::uint64_t end = std::uint64_t{a.address} + a.size;
    const std::vector<Range>& ranges = live[a.tile];
    // The first live range ending after the scratch starts is the only one that can intersect it.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::uint64_t{a.address},
                               [](std::uint64_t address, const Range& r) { return address < r.second; });
    if (a.size > 0 && it != ranges.end() &&
        byte_ranges_intersect(a.address, a.size, it->first, it->second - it->first)) {
      return memory_error(fmt::format("appended GEMM scratch [0x{:x}, 0x{:x}) on tile {} overlaps live parent storage",
                                      a.address, end, a.tile));
    }
  }
  return {};
}

}  // namespace

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory) {
  ZAR_TRY_ASSIGN(BlockedGemmPlan plan, plan_blocked_gemm(config));
  // Every per-tile table below is indexed by the plan's tiles; refuse the mismatch composition
  // would report later, before anything is indexed.
  if (parent.tile_count != config.tile_count) return graph_error("composed schedules have different tile counts");
  const std::uint16_t n = config.tile_count;
  ZAR_TRY(rotate_gemm_plan_tiles(plan, rotation_for(parent, plan, config, memory)));

  std::vector<Region> regions = regions_of(plan, config);
  if (memory.resident.empty() && memory.transient.empty()) {
    return memory_error("appended GEMM requires at least one SRAM arena");
  }
  std::uint32_t base = UINT32_MAX;
  std::uint32_t limit = 0;
  for (const auto* arenas : {&memory.resident, &memory.transient}) {
    for (const MemoryArena& a : *arenas) {
      base = std::min(base, a.base);
      limit = std::max(limit, a.limit);
    }
  }

  std::vector<OccupiedList> current =
      occupied_intervals_by_tile(parent.allocations, n, parent.phases.size(), kLiveForever, base, limit);
  std::vector<OccupiedList> all = memory.occupied_all(parent, base, limit);
  const RegionIndex index(regions, n);
  for (const Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || index.find(a.tensor)) continue;
    if (auto interval = clip(a, base, limit)) {
      current[a.tile].push_back(*interval);
      all[a.tile].push_back(*interval);
    }
  }
  merge_occupied_intervals(current);
  merge_occupied_intervals(all);

  ZAR_TRY(place_regions(regions, current, all, memory));
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks) block.address = index.find(block.tensor)->new_address;
  }
  ZAR_TRY_ASSIGN(const std::vector<std::size_t> stayed, relocate_allocations(plan.schedule, index, config.data_base));
  ZAR_TRY(check_stayed_scratch(parent, plan.schedule, stayed));
  return plan;
}

}  // namespace zar
