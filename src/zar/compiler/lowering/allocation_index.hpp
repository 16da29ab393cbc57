#pragma once
// AllocationIndex: the allocations of each (tensor, tile) pair, in schedule order, without scanning
// the whole allocation list. Built once per lowering call; it borrows the list and never changes it.

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// Where a tensor's bytes may sit: one tensor on one tile.
struct Location {
  TensorId tensor;
  std::uint16_t tile = 0;
  bool operator==(const Location&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const Location& l) {
    return H::combine(std::move(h), l.tensor, l.tile);
  }
};

// The bytes [address, address + size) of one allocation.
struct ByteRange {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  bool operator==(const ByteRange&) const = default;
};

// Marks the end of a chain.
inline constexpr std::size_t kNoAllocation = static_cast<std::size_t>(-1);

// The allocations of one (tensor, tile) pair, first to last in schedule order; a forward range of
// `const Allocation&`. Cheap to copy; valid as long as the index and the allocation list are.
class AllocationCandidates {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;
    using pointer = const Allocation*;
    using reference = const Allocation&;

    iterator() = default;
    const Allocation& operator*() const { return allocations_[current_]; }
    const Allocation* operator->() const { return &allocations_[current_]; }
    iterator& operator++() {
      current_ = next_[current_];
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    // Position in the schedule's allocation list of the allocation the iterator points at.
    std::size_t index() const { return current_; }
    bool operator==(const iterator& other) const { return current_ == other.current_; }

   private:
    friend class AllocationCandidates;
    iterator(const Allocation* allocations, const std::size_t* next, std::size_t current)
        : allocations_(allocations), next_(next), current_(current) {}
    const Allocation* allocations_ = nullptr;
    const std::size_t* next_ = nullptr;
    std::size_t current_ = kNoAllocation;
  };

  AllocationCandidates(std::span<const Allocation> allocations, std::span<const std::size_t> next, std::size_t current)
      : allocations_(allocations), next_(next), current_(current) {}

  iterator begin() const { return {allocations_.data(), next_.data(), current_}; }
  iterator end() const { return {allocations_.data(), next_.data(), kNoAllocation}; }
  bool empty() const { return current_ == kNoAllocation; }

 private:
  std::span<const Allocation> allocations_;
  std::span<const std::size_t> next_;
  std::size_t current_;
};

// The index answers three kinds of lookup. Homes (the first Home or HomeAlias of a pair) sit in a
// small table of their own, built eagerly: a schedule holds few distinct homes however many
// allocations it has. Staging lookups of a whole lowering go through a StagingWindow, which holds
// only the staging allocations that matter in the current phase. The full per-pair chains behind
// `at` and the staging chains behind `compute_input_address` are built on their first use, so a
// lowering that never asks for them does not pay for a map over every allocation.
class AllocationIndex {
 public:
  // Indexes `allocations` in one linear pass. The list must outlive the index and stay unchanged.
  explicit AllocationIndex(std::span<const Allocation> allocations);
  AllocationIndex(AllocationIndex&&) noexcept;
  AllocationIndex& operator=(AllocationIndex&&) noexcept;
  ~AllocationIndex();

  // Returns the allocations of (tensor, tile) in schedule order; empty when there are none.
  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;
  AllocationCandidates at(Location location) const { return at(location.tensor, location.tile); }

  // Returns the address of the first Home or HomeAlias allocation of (tensor, tile). Fails with a
  // Memory error "missing home allocation for tensor {} on tile {}".
  Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // Returns the address of the first Home or HomeAlias allocation of `location`, if it has one.
  std::optional<std::uint32_t> find_home(Location location) const {
    auto it = homes_.find(location);
    if (it == homes_.end()) return std::nullopt;
    return it->second.address;
  }
  // Returns the address and size of that allocation, if there is one.
  std::optional<ByteRange> find_home_range(Location location) const {
    auto it = homes_.find(location);
    if (it == homes_.end()) return std::nullopt;
    return it->second;
  }

  // True when (tensor, tile) has a Home or HomeAlias allocation.
  bool has_home(Location location) const { return homes_.contains(location); }
  // Asks the memory system early for what the home lookups of `location` read. At chip scale the
  // table of homes outgrows the caches; a walk that knows its next lookups overlaps their misses.
  void prefetch_home(Location location) const { homes_.prefetch(location); }

  // Returns where a compute phase reads an operand: the first ExchangeStaging allocation of
  // (tensor, tile) with live_from < compute_phase <= live_until, else home_address (with its error).
  Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const;

  // The indexed allocation list.
  std::span<const Allocation> allocations() const { return allocations_; }

  // The positions of the ExchangeStaging allocations, ordered by the first phase in which a lookup
  // can accept them, min(written_by, live_from), and in schedule order within a phase. A
  // StagingWindow walks them.
  std::span<const std::size_t> staging_by_first_phase() const { return staging_by_first_phase_; }
  // One more than the largest tile of a staging allocation (0 without any).
  std::size_t staging_tile_bound() const { return staging_tile_bound_; }

  // The first phase in which a lookup can accept staging allocation `a`. REQUIRES: `a` is an
  // ExchangeStaging allocation.
  static std::size_t first_staging_phase(const Allocation& a) {
    return std::min(std::get<AllocationKind::ExchangeStaging>(a.kind.value).phase, a.live_from);
  }

 private:
  struct Chains;
  struct LazyChains;
  const Chains& chains() const;

  std::span<const Allocation> allocations_;
  // Address of the first Home or HomeAlias of each pair that has one.
  absl::flat_hash_map<Location, ByteRange> homes_;
  std::vector<std::size_t> staging_by_first_phase_;
  std::size_t staging_tile_bound_ = 0;
  // The chains, built on first use under a once flag, so an index shared between threads stays
  // safe to read. Behind a pointer so that the index can move.
  std::unique_ptr<LazyChains> lazy_;
};

std::string debug_string(const Location& location);

}  // namespace zar
