// Which staging allocations can matter in phase p. The lookups of the lowering ask for a staging
// buffer that is
//   - written by p (a receiver's buffer, or a relay's same-phase source),
//   - live in p, live_from <= p < live_until (a source's earlier buffer), or
//   - readable in p, live_from < p <= live_until (a compute operand).
// Each allocation therefore enters the window at min(written_by, live_from) and can matter up to
// max(written_by, live_until), its last phase. An allocation written long before it becomes live
// stays in the window in between; that costs a little room, never a wrong answer, since callers
// test their own conditions on what the window returns.
//
// Example: staging S of tensor 7 on tile 3, written by phase 2 and live [2, 4), read by the
// compute phase 4:
//
//   phase        0   1   2   3   4   5
//   in window            x   x   x        (enters at 2, last phase 4)
//
// An entry past its last phase answers no lookup, so it need not leave at once: a tile drops its
// finished entries when its next arrival comes, which costs no more than the arrivals themselves.
//
// A lookup answers with the accepted entry of lowest allocation index, the one a scan of the pair's
// allocations in schedule order would find first. A tile usually holds a handful of entries, kept
// in arrival order and scanned whole; a tile that holds more is sorted by (tensor, index) at the
// end of the phase that grew it, and searched.

#include "zar/compiler/lowering/staging_window.hpp"

#include <algorithm>

namespace zar {
namespace {

constexpr std::size_t kPrefetchDistance = 32;

bool entry_before(const StagingEntry& a, const StagingEntry& b) {
  return a.tensor < b.tensor || (a.tensor == b.tensor && a.index < b.index);
}

}  // namespace

StagingWindow::StagingWindow(const AllocationIndex& index) : index_(index), tiles_(index.staging_tile_bound()) {}

void StagingWindow::enter_phase(std::size_t phase) {
  phase_ = phase;
  const std::span<const Allocation> allocations = index_.allocations();
  const std::span<const std::size_t> arrivals = index_.staging_by_first_phase();
  // Locals, so that the stores into the entry lists do not make the compiler reload them.
  std::size_t next = next_arrival_;
  const std::size_t* const arrival = arrivals.data();
  const std::size_t arrival_count = arrivals.size();
  Tile* const tiles = tiles_.data();
  for (; next < arrival_count; ++next) {
    // At chip scale each arrival's allocation record is a cache miss, which the hardware does not
    // foresee in time: asking for the record a few arrivals ahead overlaps those misses.
    if (next + kPrefetchDistance < arrival_count) {
      // A 56-byte record often straddles two cache lines.
      const auto* ahead = reinterpret_cast<const char*>(&allocations[arrival[next + kPrefetchDistance]]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(Allocation) - 1);
    }
    const std::size_t i = arrival[next];
    const Allocation& a = allocations[i];
    const std::size_t written_by = std::get<AllocationKind::ExchangeStaging>(a.kind.value).phase;
    if (written_by > phase && a.live_from > phase) break;
    // Arrivals of phases the walk skipped may already be over.
    if (written_by < phase && a.live_until < phase) continue;
    Tile& tile = tiles[a.tile];
    if (tile.earliest_end < phase) {
      if (tile.latest_end < phase) {
        // Usually every entry of the tile is over: clear it without a scan.
        tile.entries.clear();
        tile.earliest_end = kNoEnd;
        tile.latest_end = 0;
      } else {
        drop_finished(tile, phase);
      }
    }
    const StagingEntry& entry = tile.entries.emplace_back(StagingEntry::of(a, i));
    const std::size_t last_phase = entry.last_phase();
    tile.earliest_end = std::min(tile.earliest_end, last_phase);
    tile.latest_end = std::max(tile.latest_end, last_phase);
    if (tile.sorted && tile.entries.size() > 1 && !entry_before(tile.entries.end()[-2], entry)) {
      tile.sorted = false;
      unsorted_tiles_.push_back(a.tile);
    }
  }
  next_arrival_ = next;
  if (!unsorted_tiles_.empty()) {
    for (std::uint16_t t : unsorted_tiles_) {
      Tile& tile = tiles_[t];
      if (tile.entries.size() > kUnsortedEntries) {
        std::sort(tile.entries.begin(), tile.entries.end(), entry_before);
        tile.sorted = true;
      }
    }
    std::erase_if(unsorted_tiles_, [&](std::uint16_t t) { return tiles_[t].sorted; });
  }
}

void StagingWindow::drop_finished(Tile& tile, std::size_t phase) {
  // Removing keeps the order, so a sorted tile stays sorted.
  std::size_t earliest_end = kNoEnd;
  auto kept = tile.entries.begin();
  for (const StagingEntry& e : tile.entries) {
    const std::size_t last_phase = e.last_phase();
    if (last_phase < phase) continue;
    earliest_end = std::min(earliest_end, last_phase);
    *kept++ = e;
  }
  tile.entries.erase(kept, tile.entries.end());
  tile.earliest_end = earliest_end;
}

Result<std::uint32_t> StagingWindow::compute_input_address(TensorId tensor, std::uint16_t tile) const {
  const std::size_t phase = phase_;
  // A staging buffer is written during its first live phase, so it becomes readable one phase
  // later, and it is still readable in the phase named by live_until.
  if (const StagingEntry* staging = find(Location{tensor, tile}, [phase](const StagingEntry& e) {
        return e.live_from < phase && phase <= e.live_until;
      })) {
    return staging->address;
  }
  return index_.home_address(tensor, tile);
}

}  // namespace zar
