#pragma once
// The parts of verify_schedule (verify.cpp): a screen for conflicts (verify_conflicts.cpp) and the
// lookups of transfers and commands (verify_lookups.cpp). verify.cpp feeds both in its one pass
// over the allocations, so that a chip-scale schedule's allocations are read once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar::verify_detail {

// True when an allocation claims bytes: a non-empty lifetime and size. Only these can conflict.
inline bool claims_bytes(const Allocation& a) { return a.live_from < a.live_until && a.size > 0; }

// Claims of one tile with the same address and size share a slot. A tile is clear of conflicts
// when the claims of each slot, in schedule order, start no earlier than every earlier one ends;
// slots whose bytes meet have lifetimes whose spans do not meet; and each alias meets only slots
// of its source tensor and aliases it may share bytes with. Planners reuse a few receive buffers
// phase after phase, place homes side by side and aliases on their sources, so nearly every tile
// passes; a tile that does not is a suspect, and check_conflicts sweeps its claims one by one.
// Homes and staging buffers are never views of one storage: any two of them that meet conflict.
class ConflictScreen {
 public:
  ConflictScreen(std::uint16_t tile_count, std::size_t allocations);
  // REQUIRES: claims_bytes(a), a.tile below the tile count; calls in schedule order.
  void add(std::uint32_t index, const Allocation& a);
  // Compares the slots of each tile and its aliases. Call once, after every add.
  void compare_slots();
  const std::vector<std::uint8_t>& suspects() const { return suspect_; }
  // The positions in Schedule::allocations of the claims of `tile`, in schedule order.
  std::vector<std::uint32_t> claims_of(std::uint16_t tile) const;

 private:
  struct Slot {
    std::size_t first_from = 0;  // the first claim's start, the earliest while the slot is in order
    std::size_t last_from = 0;
    std::size_t end_of_lives = 0;  // the latest live_until so far
    std::size_t tensor = 0;        // the tensor of every claim, unless `mixed`
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint16_t tile = 0;
    bool mixed = false;
    std::uint64_t end() const { return std::uint64_t{address} + size; }
  };
  struct AliasClaim {
    std::size_t live_from = 0;
    std::size_t live_until = 0;
    std::size_t tensor = 0;
    std::size_t source = 0;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint16_t tile = 0;
    std::uint64_t end() const { return std::uint64_t{address} + size; }
  };
  std::size_t bucket(std::uint16_t tile, std::uint32_t address, std::uint32_t size) const;
  void grow();
  // The slot of a's bytes (position + 1); opens a new one if there is none.
  std::uint32_t find_slot(const Allocation& a, bool& opened);
  // True when slot position + 1 `k` (0 for none) holds a's bytes.
  bool holds(std::uint32_t k, const Allocation& a) const {
    if (k == 0) return false;
    const Slot& slot = slots_[k - 1];
    return slot.address == a.address && slot.size == a.size && slot.tile == a.tile;
  }
  // Marks `tile` when its slots (by address) or its aliases may meet where they must not.
  void compare_tile(std::size_t tile, std::span<std::uint32_t> slots, std::span<const AliasClaim> aliases);

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> table_;  // slot position + 1; 0 for an empty bucket
  unsigned shift_ = 0;
  std::vector<AliasClaim> aliases_;
  std::vector<std::uint8_t> suspect_;  // by tile
  // The last two slots each tile used, tried before the table: receive buffers alternate
  // between a few slots of a tile.
  std::vector<std::uint32_t> recent_;
  // Each tile's claims, linked backwards, for the sweep of a suspect tile.
  std::vector<std::uint32_t> last_claim_;            // by tile
  std::unique_ptr<std::uint32_t[]> previous_claim_;  // by allocation; set for claims only
};

// The first conflict, as a sweep of every tile would report it: the screen's suspect tiles are
// swept in tile order, the others hold none.
Result<void> check_conflicts(const Schedule& s, ConflictScreen& screen);

// What the transfer and command checks look up, gathered in the allocation pass: the first home
// (Home or HomeAlias) of each (tensor, tile), and the staging buffers with the phases in which a
// check can ask for them.
class LookupSources {
 public:
  explicit LookupSources(const Schedule& s);
  void add_home(std::uint32_t index, const Allocation& a) {
    homes_.push_back(Record{a.tensor.value, index, a.size, 0, 0, 0, a.tile});
  }
  // REQUIRES: `written` is an exchange phase of the schedule.
  void add_staging(std::uint32_t index, const Allocation& a, std::size_t written);

  // One allocation as the checks read it. Phases are clamped to the phase count: every comparison
  // is against a phase of the schedule, which a clamped value answers as the unclamped one does.
  // Trivial, so that the staging list is allocated once for every allocation without writing it.
  struct Record {
    std::size_t tensor;
    std::uint32_t index;  // position in Schedule::allocations
    std::uint32_t size;
    std::uint32_t live_from;
    std::uint32_t live_until;
    std::uint32_t written;  // the staging phase; unused for homes
    std::uint16_t tile;
  };

 private:
  friend Result<void> check_transfers_and_commands(const Schedule& s, const LookupSources& sources);
  static constexpr std::uint32_t kEnd = ~std::uint32_t{0};

  // A staging buffer, linked into the lists of the phases a check first and last asks for it.
  struct Staged {
    Record record;
    std::uint32_t next_first;
    std::uint32_t next_last;
  };

  std::vector<Record> homes_;          // in schedule order
  std::unique_ptr<Staged[]> staging_;  // in schedule order, room for every allocation
  std::uint32_t staging_count_ = 0;
  // Per phase, the heads of the lists through staging_.
  std::vector<std::uint32_t> first_asked_;
  std::vector<std::uint32_t> last_asked_;
  std::vector<std::int64_t> open_change_;  // per phase: buffers opening minus those closed before it
};

// The tile checks of every transfer and command, then the transfer checks of every exchange
// phase, then the command checks of every compute phase, each reporting its first violation in
// phase order.
Result<void> check_transfers_and_commands(const Schedule& s, const LookupSources& sources);

// The first transfer or command of the phases from `first_phase` on that names a tile past the
// schedule's tiles, and the texts of those violations.
Result<void> check_phase_tiles(const Schedule& s, std::size_t first_phase);
std::unexpected<CompileError> transfer_outside_tiles(std::size_t phase, const Transfer& t, std::uint16_t tile_count);
std::unexpected<CompileError> command_outside_tiles(std::size_t phase, const KernelCommand& c,
                                                    std::uint16_t tile_count);

}  // namespace zar::verify_detail
