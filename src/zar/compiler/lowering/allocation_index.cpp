#include "zar/compiler/lowering/allocation_index.hpp"

#include <fmt/format.h>

#include <mutex>

#include "zar/compiler/core/debug.hpp"

namespace zar {

// How far ahead the walk over a chip-scale allocation list asks for records.
constexpr std::size_t kPrefetchDistance = 16;

// Per pair, the first allocation and the first staging allocation; `next` links every allocation
// to the following one of its pair, `next_staging` every staging allocation to the following
// staging allocation of its pair. A pair with many homes (a widened weight tensor has one per
// inner block on each tile) thus costs nothing to a staging lookup.
struct AllocationIndex::Chains {
  struct Heads {
    std::size_t first = kNoAllocation;
    std::size_t first_staging = kNoAllocation;
  };
  absl::flat_hash_map<Location, Heads> heads;
  std::vector<std::size_t> next;
  std::vector<std::size_t> next_staging;
};

struct AllocationIndex::LazyChains {
  std::once_flag once;
  Chains chains;
};

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), lazy_(std::make_unique<LazyChains>()) {
  // Walking forwards, the first home of a pair takes the entry and later ones leave it. The homes
  // are collected first so that the table is sized once rather than grown through rehashes (a
  // compiled graph holds mostly homes, a GEMM few). Planners append staging allocations phase by
  // phase, so they usually come in order of first phase already and need no sorting.
  std::vector<std::pair<Location, ByteRange>> homes;
  // A planned GEMM's allocations are nearly all staging buffers: reserving for every allocation
  // spares the list its regrowths, and a list of mostly homes gives the room back below.
  staging_by_first_phase_.reserve(allocations.size());
  bool in_order = true;
  std::size_t last_first_phase = 0;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (i + kPrefetchDistance < allocations.size()) __builtin_prefetch(&allocations[i + kPrefetchDistance]);
    const Allocation& a = allocations[i];
    if (a.kind.has_home_address()) {
      homes.emplace_back(Location{a.tensor, a.tile}, ByteRange{a.address, a.size});
      continue;
    }
    const std::size_t first = first_staging_phase(a);
    in_order = in_order && first >= last_first_phase;
    last_first_phase = std::max(last_first_phase, first);
    staging_by_first_phase_.push_back(i);
    staging_tile_bound_ = std::max<std::size_t>(staging_tile_bound_, a.tile + std::size_t{1});
  }
  if (staging_by_first_phase_.size() < staging_by_first_phase_.capacity() / 2) staging_by_first_phase_.shrink_to_fit();
  homes_.reserve(homes.size());
  for (const auto& [location, range] : homes) homes_.try_emplace(location, range);
  if (in_order) return;

  // A counting sort when the phases are about as many as the staging allocations (a planned
  // schedule), a sort otherwise (a hand-made list naming far-off phases).
  auto first_of = [&](std::size_t i) { return first_staging_phase(allocations[i]); };
  const std::size_t staging = staging_by_first_phase_.size();
  if (last_first_phase <= 2 * staging) {
    std::vector<std::size_t> begin(last_first_phase + 2, 0);
    for (std::size_t i : staging_by_first_phase_) ++begin[first_of(i) + 1];
    for (std::size_t p = 1; p < begin.size(); ++p) begin[p] += begin[p - 1];
    std::vector<std::size_t> sorted(staging);
    for (std::size_t i : staging_by_first_phase_) sorted[begin[first_of(i)]++] = i;
    staging_by_first_phase_ = std::move(sorted);
  } else {
    std::stable_sort(staging_by_first_phase_.begin(), staging_by_first_phase_.end(),
                     [&](std::size_t x, std::size_t y) { return first_of(x) < first_of(y); });
  }
}

AllocationIndex::AllocationIndex(AllocationIndex&&) noexcept = default;
AllocationIndex& AllocationIndex::operator=(AllocationIndex&&) noexcept = default;
AllocationIndex::~AllocationIndex() = default;

const AllocationIndex::Chains& AllocationIndex::chains() const {
  std::call_once(lazy_->once, [this] {
    Chains& c = lazy_->chains;
    c.next.assign(allocations_.size(), kNoAllocation);
    c.next_staging.assign(allocations_.size(), kNoAllocation);
    c.heads.reserve(allocations_.size());
    // Walking backwards leaves each pair's lowest indices in the heads, and every allocation
    // linked to the later one that held the head before it.
    for (std::size_t index = allocations_.size(); index-- > 0;) {
      const Allocation& a = allocations_[index];
      Chains::Heads& heads = c.heads[Location{a.tensor, a.tile}];
      c.next[index] = heads.first;
      heads.first = index;
      if (a.kind.is_staging()) {
        c.next_staging[index] = heads.first_staging;
        heads.first_staging = index;
      }
    }
  });
  return lazy_->chains;
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const Chains& c = chains();
  auto it = c.heads.find(Location{tensor, tile});
  return {allocations_, c.next, it == c.heads.end() ? kNoAllocation : it->second.first};
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  if (auto home = find_home(Location{tensor, tile})) return *home;
  return memory_error(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
  // A staging buffer is written during its first live phase, so it becomes readable one phase
  // later, and it is still readable in the phase named by live_until.
  const Chains& c = chains();
  if (auto it = c.heads.find(Location{tensor, tile}); it != c.heads.end()) {
    for (std::size_t i = it->second.first_staging; i != kNoAllocation; i = c.next_staging[i]) {
      const Allocation& a = allocations_[i];
      if (a.live_from < compute_phase && compute_phase <= a.live_until) return a.address;
    }
  }
  return home_address(tensor, tile);
}

std::string debug_string(const Location& location) {
  return DebugStruct("Location").field("tensor", location.tensor).field("tile", location.tile).finish();
}

}  // namespace zar
