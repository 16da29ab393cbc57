#pragma once
// AllocationIndex: the allocations of each (tensor, tile) pair, in schedule order, without scanning
// the whole allocation list. Built once per lowering call; it borrows the list and never changes it.

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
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

  AllocationCandidates(std::span<const Allocation> allocations, std::span<const std::size_t> next,
                       std::size_t current)
      : allocations_(allocations), next_(next), current_(current) {}

  iterator begin() const { return {allocations_.data(), next_.data(), current_}; }
  iterator end() const { return {allocations_.data(), next_.data(), kNoAllocation}; }
  bool empty() const { return current_ == kNoAllocation; }

 private:
  std::span<const Allocation> allocations_;
  std::span<const std::size_t> next_;
  std::size_t current_;
};

class AllocationIndex {
 public:
  // Indexes `allocations` in one linear pass. The list must outlive the index and stay unchanged.
  explicit AllocationIndex(std::span<const Allocation> allocations);

  // Returns the allocations of (tensor, tile) in schedule order; empty when there are none.
  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;
  AllocationCandidates at(Location location) const { return at(location.tensor, location.tile); }

  // Returns the address of the first Home or HomeAlias allocation of (tensor, tile). Fails with a
  // Memory error "missing home allocation for tensor {} on tile {}".
  Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  // True when (tensor, tile) has a Home or HomeAlias allocation.
  bool has_home(Location location) const;

  // Returns where a compute phase reads an operand: the first ExchangeStaging allocation of
  // (tensor, tile) with live_from < compute_phase <= live_until, else home_address (with its error).
  Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const;

  // The indexed allocation list.
  std::span<const Allocation> allocations() const { return allocations_; }

 private:
  std::span<const Allocation> allocations_;
  // First allocation of each pair; `next_` links each allocation to the following one of its pair.
  absl::flat_hash_map<Location, std::size_t> by_location_;
  std::vector<std::size_t> next_;
};

std::string debug_string(const Location& location);

}  // namespace zar
