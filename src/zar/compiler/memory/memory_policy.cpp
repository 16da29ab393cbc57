/*
 * Builds and checks tile-memory policies and answers which address ranges each tile's allocations
 * occupy. zar21 turns region orders into arenas with arena(), checks the ZAR21 bounds, and then
 * runs validate. check_clear_of_exchange_window rejects arenas that meet the exchange receive
 * window. occupied_all locks the policy's shared cache and starts it over when its key no longer
 * matches. It then hands the schedule to fold_new_allocations, which merges in only the
 * allocations appended since the last call. The debug_string overloads print all of this.
 */
#include "zar/compiler/memory/memory_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/core/tile_memory.hpp"

namespace zar {
namespace {

// One arena per region, in the order given, so the preference order survives. For example, with a
// low base of 0x58000, OrdinaryLow becomes [0x58000, 0x80000).
std::vector<MemoryArena> arenas_of(std::span<const Zar21MemoryRegion> order, std::uint32_t ordinary_low_base,
                                   std::uint32_t data_limit) {
  std::vector<MemoryArena> arenas;
  arenas.reserve(order.size());
  for (Zar21MemoryRegion region : order) arenas.push_back(arena(region, ordinary_low_base, data_limit));
  return arenas;
}

// Folds allocations [from, end) of `schedule` into `cached`, then restores every touched list to
// sorted, merged form. Untouched tiles cost nothing, so a call after a few appended allocations is
// proportional to those allocations and the lists they land in.
void fold_new_allocations(CachedAllocationOccupancy& cached, const Schedule& schedule) {
  // merged_prefix holds, per tile, the list length before this call added anything: the end of the
  // part already sorted and merged. SIZE_MAX means the tile's list has not grown in this call.
  constexpr std::size_t kUntouched = SIZE_MAX;
  std::vector<std::size_t> merged_prefix(cached.tile_count, kUntouched);
  std::vector<std::uint16_t> touched;
  const auto& allocations = schedule.allocations;
  for (std::size_t i = cached.allocation_count; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    // Allocations that are never live are skipped: live_until 0, or live_from at kLiveForever. An
    // empty lifetime such as (5, 5) still counts.
    if (a.live_until == 0 || a.live_from == kLiveForever || a.tile >= cached.tile_count) continue;
    const std::uint32_t start = std::max(a.address, cached.base);
    // The end is computed in 64 bits, so address plus size cannot wrap. Example: 0x0F00 with size
    // 0x200 and window [0x1000, 0x4000) clips to [0x1000, 0x1100).
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{a.address} + a.size, cached.limit);
    if (start >= end) continue;
    OccupiedList& list = cached.occupied[a.tile];
    // The first interval a tile receives records where its old prefix ends, and each tile enters
    // `touched` only once.
    if (merged_prefix[a.tile] == kUntouched) {
      merged_prefix[a.tile] = list.size();
      touched.push_back(a.tile);
    }
    list.emplace_back(start, static_cast<std::uint32_t>(end));
  }
  for (std::uint16_t tile : touched) {
    OccupiedList& list = cached.occupied[tile];
    const auto middle = list.begin() + static_cast<std::ptrdiff_t>(merged_prefix[tile]);
    // Only the new tail is sorted, then merged with the old sorted prefix, so the cost follows the
    // new intervals rather than a full re-sort. coalesce_sorted_intervals then joins overlapping
    // and touching runs, so [0x1000, 0x1100) and [0x1100, 0x1180) become [0x1000, 0x1180).
    std::sort(middle, list.end());
    std::inplace_merge(list.begin(), middle, list.end());
    coalesce_sorted_intervals(list);
  }
  // Skipped allocations count as folded too, so the next call starts after all of them.
  cached.allocation_count = allocations.size();
}

}  // namespace

// The state is copied under the lock, so a caller never sees a half-finished fold.
std::optional<CachedAllocationOccupancy> AllocationOccupancyCache::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cached;
}

Result<MemoryPolicy> MemoryPolicy::zar21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                         std::span<const Zar21MemoryRegion> resident_order,
                                         std::span<const Zar21MemoryRegion> transient_order) {
  // The ZAR21 constants give the bounds in memory_policy.hpp: the low base must lie below 0x80000,
  // and the data limit must lie in (0x88000, 0xE8000]. unique_zar21_regions also rejects an empty
  // order.
  if (ordinary_low_base >= ZAR21_INTERLEAVED_MEMORY_BASE || data_limit <= ZAR21_INTERLEAVED_MEMORY_LIMIT ||
      data_limit > ZAR21_MAX_DATA_LIMIT || !unique_zar21_regions(resident_order) ||
      !unique_zar21_regions(transient_order)) {
    return memory_error("invalid allocatable ZAR21 SRAM bounds");
  }
  MemoryPolicy policy{
      .resident_tile_assignment = ResidentTileAssignment::Balanced{},
      .resident = arenas_of(resident_order, ordinary_low_base, data_limit),
      .transient = arenas_of(transient_order, ordinary_low_base, data_limit),
      .allocation_occupancy = AllocationOccupancyCache(),
  };
  // validate still runs on the built arenas, which checks that each has base < limit.
  ZAR_TRY(policy.validate());
  return policy;
}

Result<void> MemoryPolicy::check_clear_of_exchange_window() const {
  // Resident arenas are checked before transient ones, and the first overlap found is returned.
  // Two half-open ranges meet exactly when each one's base is below the other's limit.
  for (const auto* arenas : {&resident, &transient}) {
    for (const MemoryArena& arena : *arenas) {
      if (arena.base < kExchangeWindowLimit && kExchangeWindowBase < arena.limit) {
        return memory_error(fmt::format("memory policy arena [0x{:x}, 0x{:x}) overlaps the exchange receive window",
                                        arena.base, arena.limit));
      }
    }
  }
  return {};
}

Result<void> MemoryPolicy::validate() const {
  // A list is usable only when it is non-empty and every arena in it has base < limit.
  auto usable = [](const std::vector<MemoryArena>& arenas) {
    return !arenas.empty() &&
           std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& a) { return a.base < a.limit; });
  };
  if (!usable(resident) || !usable(transient)) return memory_error("invalid tile-memory policy");
  return {};
}

std::vector<OccupiedList> MemoryPolicy::occupied_all(const Schedule& schedule, std::uint32_t base,
                                                     std::uint32_t limit) const {
  // Friend access reaches the shared state. The lock is held through the whole fold, so calls made
  // through copies of the policy run one at a time on the same cache.
  AllocationOccupancyCache::Shared& shared = *allocation_occupancy.shared_;
  std::lock_guard lock(shared.mutex);
  // The schedule object's address tells live schedules apart. A schedule built where a destroyed one
  // lived, with at least as many allocations, would pass for it, so callers keep a policy's cache no
  // longer than the schedule it serves.
  const auto identity = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(&schedule));
  std::optional<CachedAllocationOccupancy>& cached = shared.cached;
  // The cache starts over when any part of its key differs. It also starts over when the
  // allocations have shrunk, because folded intervals would then describe entries that are gone.
  if (!cached || cached->schedule != identity || cached->tile_count != schedule.tile_count || cached->base != base ||
      cached->limit != limit || schedule.allocations.size() < cached->allocation_count) {
    cached = CachedAllocationOccupancy{
        .schedule = identity,
        .allocation_count = 0,
        .tile_count = schedule.tile_count,
        .base = base,
        .limit = limit,
        .occupied = std::vector<OccupiedList>(schedule.tile_count),
    };
  }
  fold_new_allocations(*cached, schedule);
  // The lists are returned by value, so later folds do not change what a caller holds.
  return cached->occupied;
}

std::string debug_string(const ResidentTileAssignment& assignment) {
  // Balanced and Fixed carry no fields, so only their names are printed. WindowBalanced also shows
  // its start.
  if (std::holds_alternative<ResidentTileAssignment::Balanced>(assignment.value)) return "Balanced";
  if (std::holds_alternative<ResidentTileAssignment::Fixed>(assignment.value)) return "Fixed";
  return DebugStruct("WindowBalanced")
      .field("allocation_start", std::get<ResidentTileAssignment::WindowBalanced>(assignment.value).allocation_start)
      .finish();
}

std::string debug_string(const CachedAllocationOccupancy& c) {
  // Produces nested lists shaped like [[(start, end), ...], ...], with one inner list per tile.
  std::string occupied = "[";
  for (std::size_t tile = 0; tile < c.occupied.size(); ++tile) {
    if (tile > 0) occupied += ", ";
    occupied += '[';
    for (std::size_t i = 0; i < c.occupied[tile].size(); ++i) {
      fmt::format_to(std::back_inserter(occupied), "{}({}, {})", i > 0 ? ", " : "", c.occupied[tile][i].first,
                     c.occupied[tile][i].second);
    }
    occupied += ']';
  }
  occupied += ']';
  return fmt::format(
      "CachedAllocationOccupancy {{ schedule: {}, allocation_count: {}, tile_count: {}, base: {}, limit: {}, "
      "occupied: {} }}",
      c.schedule, c.allocation_count, c.tile_count, c.base, c.limit, occupied);
}

std::string debug_string(const AllocationOccupancyCache& cache) {
  // snapshot takes the lock, so the printed state is consistent.
  auto cached = cache.snapshot();
  return cached ? fmt::format("AllocationOccupancyCache(Some({}))", debug_string(*cached))
                : std::string("AllocationOccupancyCache(None)");
}

std::string debug_string(const MemoryPolicy& p) {
  return DebugStruct("MemoryPolicy")
      .field("resident_tile_assignment", p.resident_tile_assignment)
      .field("resident", p.resident)
      .field("transient", p.transient)
      .field("allocation_occupancy", p.allocation_occupancy)
      .finish();
}

}  // namespace zar
