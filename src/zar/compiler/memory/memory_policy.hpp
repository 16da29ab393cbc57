#pragma once
// Memory policies: which arenas hold resident data (outliving a planned block) and which hold
// transient data, how resident blocks are assigned to tiles, and the occupancy cache that the
// appending planners consult while they grow one parent schedule.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/memory/memory_region.hpp"
#include "zar/compiler/memory/occupancy.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// How the appended GEMM assigns its resident blocks to tiles.
struct ResidentTileAssignment {
  // Rotate the planned tiles so resident bytes balance against all of the parent's allocations.
  struct Balanced {
    bool operator==(const Balanced&) const = default;
  };
  // Keep the planner's own tile assignment.
  struct Fixed {
    bool operator==(const Fixed&) const = default;
  };
  // Like Balanced, counting only the parent's allocations from `allocation_start` on.
  struct WindowBalanced {
    std::size_t allocation_start = 0;
    bool operator==(const WindowBalanced&) const = default;
  };

  std::variant<Balanced, Fixed, WindowBalanced> value;

  ResidentTileAssignment() = default;
  ResidentTileAssignment(Balanced b) : value(b) {}        // NOLINT(google-explicit-constructor)
  ResidentTileAssignment(Fixed f) : value(f) {}           // NOLINT(google-explicit-constructor)
  ResidentTileAssignment(WindowBalanced w) : value(w) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const ResidentTileAssignment&) const = default;
};

// What the occupancy cache knows about one schedule.
struct CachedAllocationOccupancy {
  std::size_t schedule = 0;          // identity of the schedule object (its address)
  std::size_t allocation_count = 0;  // allocations already folded in
  std::uint16_t tile_count = 0;
  std::uint32_t base = 0;  // window the intervals are clipped to
  std::uint32_t limit = 0;
  std::vector<OccupiedList> occupied;  // one merged list per tile
  bool operator==(const CachedAllocationOccupancy&) const = default;
};

// A shared handle to a mutex-protected cache of one schedule's occupancy. Copies share the cache.
// Two handles always compare equal: the cache only remembers work, it never changes a result.
class AllocationOccupancyCache {
 public:
  // A fresh, empty cache.
  AllocationOccupancyCache() : shared_(std::make_shared<Shared>()) {}

  // Returns a copy of the cached state (none before the first use).
  std::optional<CachedAllocationOccupancy> snapshot() const;
  // True when both handles refer to the same cache.
  bool shares_state_with(const AllocationOccupancyCache& other) const { return shared_ == other.shared_; }

  bool operator==(const AllocationOccupancyCache&) const { return true; }

 private:
  friend struct MemoryPolicy;
  struct Shared {
    std::mutex mutex;
    std::optional<CachedAllocationOccupancy> cached;
  };
  std::shared_ptr<Shared> shared_;
};

struct MemoryPolicy {
  ResidentTileAssignment resident_tile_assignment;
  std::vector<MemoryArena> resident;   // in preference order
  std::vector<MemoryArena> transient;  // in preference order
  AllocationOccupancyCache allocation_occupancy;

  // Builds the ZAR21 policy whose resident and transient arenas are the given regions in order,
  // with Balanced assignment and a fresh cache. Fails with "invalid allocatable ZAR21 SRAM bounds"
  // unless ordinary_low_base < 0x80000, 0x88000 < data_limit <= 0xE8000 and both orders are
  // non-empty without repeats. The same region may appear in both orders.
  static Result<MemoryPolicy> zar21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                    std::span<const Zar21MemoryRegion> resident_order,
                                    std::span<const Zar21MemoryRegion> transient_order);

  // Fails with "invalid tile-memory policy" unless both arena lists are non-empty and every arena
  // has base < limit.
  Result<void> validate() const;

  // Fails with CompileError::Memory "memory policy arena [0x{}, 0x{}) overlaps the exchange receive
  // window" for the first arena (resident first, then transient) that meets [0x50000, 0x58000):
  // every planner stages its exchanges there, so data placed there would be overwritten.
  Result<void> check_clear_of_exchange_window() const;

  // Returns, per tile of `schedule`, the merged address intervals that any of its allocations ever
  // occupies, clipped to [base, limit). Incremental: the cache folds in only the allocations added
  // since the previous call for the same schedule object, so between calls allocations may only be
  // appended. Allocations on tiles at or above the schedule's tile count are ignored.
  std::vector<OccupiedList> occupied_all(const Schedule& schedule, std::uint32_t base, std::uint32_t limit) const;

  bool operator==(const MemoryPolicy&) const = default;
};

std::string debug_string(const ResidentTileAssignment& assignment);
std::string debug_string(const CachedAllocationOccupancy& cached);
std::string debug_string(const AllocationOccupancyCache& cache);
std::string debug_string(const MemoryPolicy& policy);

}  // namespace zar
