#pragma once
// The first half of lowering one exchange phase: transfers are merged into groups (one sender, one
// tensor, one size, any number of receivers), the groups are coloured into slots in which no tile
// plays two roles, and the slots are ordered so that a tile only forwards data it already holds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"
#include "zar/compiler/lowering/staging_window.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// One sender's transfers of one tensor with one size, before they are encoded.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;  // ascending, no repeats
  bool operator==(const PendingGroup&) const = default;
};

// Slots of a phase: each lists positions in the phase's group list, in group order.
using ExchangeSlots = std::vector<std::vector<std::uint32_t>>;

// Scratch buffers of group_transfers and color_exchange_groups, kept from one phase to the next so
// that a walk over many phases allocates and clears them once. One workspace serves one thread at a
// time; the results never depend on what it held before.
class ExchangeGroupingWorkspace {
 public:
  ExchangeGroupingWorkspace();
  ~ExchangeGroupingWorkspace();
  ExchangeGroupingWorkspace(ExchangeGroupingWorkspace&&) noexcept;
  ExchangeGroupingWorkspace& operator=(ExchangeGroupingWorkspace&&) noexcept;

  struct Buffers;
  Buffers& buffers() { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// Merges transfers with the same (source tile, tensor, bytes) into one group, in the order of each
// key's first transfer; destinations are sorted and deduplicated. Checks nothing. Without a
// workspace the call brings its own; a walk over many phases passes one.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers, ExchangeGroupingWorkspace& workspace);

// Colours the groups so that no two groups sharing a tile (as source or destination) get the same
// colour, saturation first, and returns one slot per colour. REQUIRES: every tile below `tile_count`.
Result<ExchangeSlots> color_exchange_groups(std::span<const PendingGroup> groups, std::size_t tile_count);
Result<ExchangeSlots> color_exchange_groups(std::span<const PendingGroup> groups, std::size_t tile_count,
                                            ExchangeGroupingWorkspace& workspace);

// Orders the slots so that every group's source holds the tensor before the group runs: a source
// is present when an earlier staging buffer holds it in the window's phase (the window stands at
// `phase_index`), it has a home, or a group of an earlier ordered slot delivered to it. Takes the first slot whose
// groups are all present; when there is none, splits off the present groups of the first slot that has some. Fails with
// "exchange phase {} staging dependencies contain a cycle or missing source: {}" when no remaining group is present.
Result<ExchangeSlots> order_exchange_slots(std::span<const PendingGroup> groups, ExchangeSlots slots,
                                           std::size_t phase_index, const StagingWindow& window,
                                           const AllocationIndex& allocation_index);

std::string debug_string(const PendingGroup& group);

}  // namespace zar
