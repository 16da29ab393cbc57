// The transfer and command checks of verify_schedule. A lookup asks for the allocations of one
// (tensor, tile): its first home, and its staging buffers that matter in the asking phase. The
// homes sit in one hash table; the staging buffers enter a second one in the first phase a check
// may ask for them and leave after the last, so a phase's lookups touch the homes and the few
// thousand buffers open around it, which stay in cache, instead of every allocation.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "zar/compiler/schedule/verify_parts.hpp"

namespace zar::verify_detail {

using Record = LookupSources::Record;

namespace {

constexpr std::uint32_t kNoRecord = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_phase(std::size_t phase, std::size_t limit) {
  return static_cast<std::uint32_t>(std::min(phase, limit));
}

// Open addressing with linear probing over (tensor, tile) keys; several records may share a key.
// Erasing shifts later records of the probe run back, so no tombstones build up as buffers come
// and go. Transfers and commands come in order of tile, so buckets start out tile-major (a run of
// buckets per tile, the tensor picking one within it) and a phase's lookups walk the table
// instead of jumping around it. A tile holding many more records than its run would make long
// probe runs; the first one seen spreads the records over the whole table by a mixed hash.
class RecordTable {
 public:
  // `records`: the most records held at once.
  RecordTable(std::size_t records, std::size_t tiles) {
    tiles = std::max<std::size_t>(tiles, 1);
    run_bits_ = static_cast<unsigned>(
        std::countr_zero(std::bit_ceil(std::max<std::size_t>((2 * records + tiles - 1) / tiles, 4))));
    // Tiles past the capacity wrap around: a table sized by its records, not by the tiles.
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2 * records, 16));
    slots_.assign(capacity, Record{0, kNoRecord, 0, 0, 0, 0, 0});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  }

  // Inserting spreads a crowded table at once, so that a crowded tile costs no more than one
  // long run.
  void insert(const Record& r) {
    std::size_t b = bucket(r.tensor, r.tile);
    for (std::size_t probes = 0; slots_[b].index != kNoRecord; b = next(b)) note_probe(++probes);
    slots_[b] = r;
    spread_if_crowded();
  }
  // Inserts `r` unless a record of its key is there already: the first of a key wins.
  void insert_first(const Record& r) {
    std::size_t b = bucket(r.tensor, r.tile);
    for (std::size_t probes = 0; slots_[b].index != kNoRecord; b = next(b)) {
      if (slots_[b].tensor == r.tensor && slots_[b].tile == r.tile) return;
      note_probe(++probes);
    }
    slots_[b] = r;
    spread_if_crowded();
  }
  void erase(const Record& r) {
    std::size_t hole = bucket(r.tensor, r.tile);
    while (slots_[hole].index != r.index) hole = next(hole);
    // Moves back each later record of the run whose home bucket does not lie after the hole.
    for (std::size_t b = next(hole); slots_[b].index != kNoRecord; b = next(b)) {
      const std::size_t home = bucket(slots_[b].tensor, slots_[b].tile);
      const bool stays = hole < b ? (hole < home && home <= b) : (hole < home || home <= b);
      if (!stays) {
        slots_[hole] = slots_[b];
        hole = b;
      }
    }
    slots_[hole].index = kNoRecord;
  }
  // Calls f(record) for every record of (tensor, tile).
  template <typename F>
  void for_each(TensorId tensor, std::uint16_t tile, F&& f) const {
    std::size_t probes = 0;
    for (std::size_t b = bucket(tensor.value, tile); slots_[b].index != kNoRecord; b = next(b), ++probes)
      if (slots_[b].tensor == tensor.value && slots_[b].tile == tile) f(slots_[b]);
    note_probe(probes);
  }
  const Record* find(TensorId tensor, std::uint16_t tile) const {
    std::size_t probes = 0;
    for (std::size_t b = bucket(tensor.value, tile); slots_[b].index != kNoRecord; b = next(b), ++probes)
      if (slots_[b].tensor == tensor.value && slots_[b].tile == tile) return &slots_[b];
    note_probe(probes);
    return nullptr;
  }
  // Spreads the records by the mixed hash once a long probe run has been seen. Call between
  // lookups: it moves records.
  void spread_if_crowded() {
    if (!crowded_ || !tile_major_) return;
    tile_major_ = false;
    std::vector<Record> held;
    for (const Record& r : slots_)
      if (r.index != kNoRecord) held.push_back(r);
    std::fill(slots_.begin(), slots_.end(), Record{0, kNoRecord, 0, 0, 0, 0, 0});
    for (const Record& r : held) {
      std::size_t b = bucket(r.tensor, r.tile);
      while (slots_[b].index != kNoRecord) b = next(b);
      slots_[b] = r;
    }
  }

 private:
  static constexpr std::size_t kLongRun = 64;

  std::size_t bucket(std::size_t tensor, std::uint16_t tile) const {
    const std::uint64_t spread = std::uint64_t{tensor} * 0x9E3779B97F4A7C15ULL;
    if (tile_major_)
      return ((std::size_t{tile} << run_bits_) + static_cast<std::size_t>(spread >> (64 - run_bits_))) &
             (slots_.size() - 1);
    return static_cast<std::size_t>(((spread ^ tile) * 0xD6E8FEB86659FD93ULL) >> shift_);
  }
  std::size_t next(std::size_t b) const { return (b + 1) & (slots_.size() - 1); }
  void note_probe(std::size_t probes) const {
    if (probes > kLongRun) crowded_ = true;
  }

  std::vector<Record> slots_;
  unsigned shift_ = 0;
  unsigned run_bits_ = 0;
  bool tile_major_ = true;
  mutable bool crowded_ = false;
};

// The staging buffer a transfer of phase p lands in: the first ExchangeStaging { p } of its tensor
// on the destination, as the lowering picks it.
const Record* landing_buffer(const RecordTable& open, const Transfer& t, std::uint32_t p) {
  const Record* first = nullptr;
  open.for_each(t.tensor, t.destination_tile, [&](const Record& r) {
    if (r.written == p && (!first || r.index < first->index)) first = &r;
  });
  return first;
}

// The allocation a transfer of phase p reads on its source, by the lowering's rule. A source that
// holds the tensor when the phase starts (a home or alias, or a staging buffer written by an
// earlier phase that is available from max(live_from, written + 1) until live_until) sends the
// earlier staging copy that is live in p, else its home, else this phase's staging; a source that
// only receives the tensor in p relays this phase's staging, else the others in the same order.
// Each is the first of its kind in schedule order.
const Record* read_buffer(const RecordTable& homes, const RecordTable& open, const Transfer& t, std::uint32_t p) {
  const Record* earlier_staging = nullptr;
  const Record* home = homes.find(t.tensor, t.source_tile);
  const Record* same_phase_staging = nullptr;
  bool held_before = home != nullptr;
  open.for_each(t.tensor, t.source_tile, [&](const Record& c) {
    if (c.written < p && c.live_from <= p && p < c.live_until && (!earlier_staging || c.index < earlier_staging->index))
      earlier_staging = &c;
    if (c.written == p && (!same_phase_staging || c.index < same_phase_staging->index)) same_phase_staging = &c;
    // Staging phases are checked before this runs, so written + 1 cannot wrap.
    held_before = held_before || (std::max(c.live_from, c.written + 1) <= p && p < c.live_until);
  });
  const Record* order[3] = {earlier_staging, home, same_phase_staging};
  if (!held_before) order[0] = same_phase_staging, order[1] = earlier_staging, order[2] = home;
  for (const Record* c : order)
    if (c) return c;
  return nullptr;
}

// A multicast lists one transfer per destination with the same source, and operand exchanges
// alternate two of them: the last two sources read are remembered (the read depends only on the
// tensor and source in one phase).
struct RecentReads {
  struct Read {
    const Transfer* transfer = nullptr;
    Record read;
  } last[2];
};

// Checks one transfer's lookups.
Result<void> check_transfer(const Schedule& s, std::size_t p, const Transfer& t, const RecordTable& homes,
                            const RecordTable& open, RecentReads& recent) {
  const auto phase = static_cast<std::uint32_t>(p);
  const auto transfer = [&] {
    return fmt::format("phase {} transfer of tensor {} from tile {} to tile {}", p, t.tensor.value, t.source_tile,
                       t.destination_tile);
  };
  const Record* landing = landing_buffer(open, t, phase);
  if (!landing)
    return graph_error(fmt::format("{} has no staging allocation for that phase on the destination", transfer()));
  const auto same_source = [&](const RecentReads::Read& r) {
    return r.transfer && r.transfer->tensor == t.tensor && r.transfer->source_tile == t.source_tile;
  };
  Record read;
  if (same_source(recent.last[0])) {
    read = recent.last[0].read;
  } else if (same_source(recent.last[1])) {
    read = recent.last[1].read;
  } else {
    const Record* found = read_buffer(homes, open, t, phase);
    read = found ? *found : Record{0, kNoRecord, 0, 0, 0, 0, 0};
  }
  recent.last[1] = recent.last[0];
  recent.last[0] = {&t, read};
  if (read.index == kNoRecord)
    return graph_error(fmt::format("{} has no allocation to read on the source", transfer()));
  if (t.bytes > read.size)
    return memory_error(fmt::format("{} reads {} bytes from an allocation of {} bytes at 0x{:x}", transfer(), t.bytes,
                                    read.size, s.allocations[read.index].address));
  if (t.bytes > landing->size)
    return memory_error(fmt::format("{} moves {} bytes into a staging allocation of {} bytes at 0x{:x}", transfer(),
                                    t.bytes, landing->size, s.allocations[landing->index].address));
  return {};
}

// Checks the tiles of one exchange phase's transfers, returning the first outside the schedule's
// tiles; and, until one fails, their lookups, keeping the first violation in `violation`.
Result<void> check_transfers(const Schedule& s, std::size_t p, const RecordTable& homes, const RecordTable& open,
                             Result<void>& violation) {
  RecentReads recent;
  for (const Transfer& t : s.phases[p].exchange()->transfers) {
    if (t.source_tile >= s.tile_count || t.destination_tile >= s.tile_count)
      return transfer_outside_tiles(p, t, s.tile_count);
    if (violation) violation = check_transfer(s, p, t, homes, open, recent);
  }
  return {};
}

bool input_resolves(const RecordTable& homes, const RecordTable& open, TensorId tensor, std::uint16_t tile,
                    std::uint32_t phase) {
  bool live = false;
  open.for_each(tensor, tile, [&](const Record& c) { live = live || (c.live_from < phase && phase <= c.live_until); });
  return live || homes.find(tensor, tile) != nullptr;
}

// Checks one command's lookups.
Result<void> check_command(std::size_t p, const KernelCommand& cmd, const RecordTable& homes, const RecordTable& open) {
  if (!homes.find(cmd.output, cmd.tile))
    return graph_error(fmt::format("phase {} command on tile {} writes tensor {}, which has no home there", p, cmd.tile,
                                   cmd.output.value));
  for (TensorId in : cmd.inputs)
    if (!input_resolves(homes, open, in, cmd.tile, static_cast<std::uint32_t>(p)))
      return graph_error(
          fmt::format("phase {} command on tile {} reads tensor {}, which has neither a live "
                      "staging buffer nor a home there",
                      p, cmd.tile, in.value));
  return {};
}

// As check_transfers, for one compute phase's commands.
Result<void> check_commands(const Schedule& s, std::size_t p, const RecordTable& homes, const RecordTable& open,
                            Result<void>& violation) {
  // A command is 192 bytes of which the lookups read the first few (tile, output, inputs): at
  // chip scale each is a miss, so the commands a few places ahead are asked for early.
  constexpr std::size_t kPrefetchDistance = 8;
  const std::vector<KernelCommand>& commands = s.phases[p].compute()->commands;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i + kPrefetchDistance < commands.size()) __builtin_prefetch(&commands[i + kPrefetchDistance]);
    const KernelCommand& cmd = commands[i];
    if (cmd.tile >= s.tile_count) return command_outside_tiles(p, cmd, s.tile_count);
    if (violation) violation = check_command(p, cmd, homes, open);
  }
  return {};
}

}  // namespace

LookupSources::LookupSources(const Schedule& s)
    : staging_(std::make_unique_for_overwrite<Staged[]>(s.allocations.size())),
      first_asked_(s.phases.size(), kEnd),
      last_asked_(s.phases.size(), kEnd),
      open_change_(s.phases.size() + 1, 0) {}

// A transfer of phase p asks for the buffers written in p and those live in p; a command of
// compute phase c for those with live_from < c <= live_until. So a buffer is asked for from
// min(live_from, written) to max(live_until, written), within the schedule's phases; one with an
// empty lifetime only in its own phase.
void LookupSources::add_staging(std::uint32_t index, const Allocation& a, std::size_t written) {
  const std::size_t phases = first_asked_.size();
  const bool lives = a.live_from < a.live_until;
  const std::size_t first = lives ? std::min(a.live_from, written) : written;
  const std::size_t last = lives ? std::min(std::max(a.live_until, written), phases - 1) : written;
  const std::uint32_t k = staging_count_++;
  staging_[k] = Staged{Record{a.tensor.value, index, a.size, clamp_phase(a.live_from, phases),
                              clamp_phase(a.live_until, phases), static_cast<std::uint32_t>(written), a.tile},
                       first_asked_[first], last_asked_[last]};
  first_asked_[first] = k;
  last_asked_[last] = k;
  ++open_change_[first];
  --open_change_[last + 1];
}

Result<void> check_transfers_and_commands(const Schedule& s, const LookupSources& sources) {
  RecordTable homes(sources.homes_.size(), s.tile_count);
  for (const Record& r : sources.homes_) homes.insert_first(r);
  homes.spread_if_crowded();
  std::int64_t open_count = 0;
  std::int64_t most_open = 0;
  for (std::int64_t change : sources.open_change_) most_open = std::max(most_open, open_count += change);
  RecordTable open(static_cast<std::size_t>(most_open), s.tile_count);

  // Tile violations come first, then transfer violations, then command ones: a lookup violation
  // waits until every later phase's tiles (and, for a command, transfers) have passed.
  Result<void> transfer_violation;
  Result<void> command_violation;
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (p > 0)
      for (std::uint32_t k = sources.last_asked_[p - 1]; k != LookupSources::kEnd; k = sources.staging_[k].next_last)
        open.erase(sources.staging_[k].record);
    for (std::uint32_t k = sources.first_asked_[p]; k != LookupSources::kEnd; k = sources.staging_[k].next_first)
      open.insert(sources.staging_[k].record);
    open.spread_if_crowded();
    homes.spread_if_crowded();
    if (s.phases[p].is_exchange()) {
      ZAR_TRY(check_transfers(s, p, homes, open, transfer_violation));
      if (!transfer_violation) {
        ZAR_TRY(check_phase_tiles(s, p + 1));
        return transfer_violation;
      }
    } else {
      ZAR_TRY(check_commands(s, p, homes, open, command_violation));
    }
  }
  return command_violation;
}

}  // namespace zar::verify_detail
