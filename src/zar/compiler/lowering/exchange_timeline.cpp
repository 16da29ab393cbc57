// One exchange phase, one timeline.
//
// The slots of a phase run one after another: a slot starts one idle cycle after every row of the
// previous slot has finished (offset = horizon + 1; the first slot starts at cycle 0). Every row is
// planned against the phase's cycle 0 and shifted by its slot's offset, so the rows of one tile
// arrive in time order and its builder can chain them, shortening the first delay of each later
// row by the cycles the tile has already used. At the end every tile is padded to the common
// horizon, so all tiles leave the exchange together.
//
// Example (V420, 16 bytes each way): tile 0 sends A to tile 1, tile 1 sends B to tile 0. The two
// groups share tiles, so they get two slots.
//
//   slot 0 at 0     point-to-point 0 -> 1    tile 0 sends in 140..143     tile 1 receives, done at 174
//   slot 1 at 175   multicast 1 -> 0         tile 1 sends in 204..207     tile 0 receives, done at 237
//
//   tile 0: entry, delay(139), send | delay(30), xpic, xpic, pic, delay(8)            , return
//   tile 1: entry, xpic, xpic, pic, delay(8) | delay(0), delay(28), send, delay(28)   , return
//
// Both programs advance exactly 237 cycles; tile 0's second row was planned as delay(174) and
// shortened by the 144 cycles its send had used.
//
// Only a lone receiver in the first slot gets a point-to-point plan, whose receive is timed to a
// fixed cycle after the send. Everything else is a multicast planned at offset 0 and shifted as
// offset_plan does (write_scheduled_multicast): the multicast's own offset only reaches a start cycle of
// 4,095, while a shift reaches 0x80000 cycles.

#include "zar/compiler/lowering/exchange_timeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "zar/compiler/core/debug.hpp"
#include "zar/log/log.hpp"

namespace zar {
namespace {

template <typename T>
std::string debug_text(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// The buffer a group's source sends from. A source that held the tensor before the phase sends
// that copy (an earlier staging buffer still live here, else its home); a source that only
// receives the tensor in this phase relays the staging buffer this phase fills.
Result<ByteRange> source_buffer(const PendingGroup& group, std::size_t phase_index,
                                const AllocationIndex& allocation_index, const StagingWindow& window) {
  const Location source{group.tensor, group.source};
  auto range_of = [](const StagingEntry* s) {
    return s ? std::optional(ByteRange{s->address, s->size}) : std::nullopt;
  };
  // An earlier staging buffer live here is exactly what makes the tensor available before the
  // phase, so it also decides, with the home, whether the source held the tensor before.
  const std::optional<ByteRange> earlier_staging = range_of(window.earlier_staging(source));
  const std::optional<ByteRange> same_phase_staging =
      range_of(window.find(source, [&](const StagingEntry& s) { return s.written_by == phase_index; }));
  const std::optional<ByteRange> home = allocation_index.find_home_range(source);
  const bool held_before = earlier_staging || home;
  const auto found = held_before
                         ? earlier_staging.or_else([&] { return home; }).or_else([&] { return same_phase_staging; })
                         : same_phase_staging.or_else([&] { return earlier_staging; }).or_else([&] { return home; });
  if (!found) {
    return memory_error(
        fmt::format("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source));
  }
  return *found;
}

// The staging buffer this phase fills on `destination`.
Result<ByteRange> destination_buffer(TensorId tensor, std::uint16_t destination, std::size_t phase_index,
                                     const StagingWindow& window) {
  if (const StagingEntry* staging = window.find(Location{tensor, destination},
                                                [&](const StagingEntry& s) { return s.written_by == phase_index; })) {
    return ByteRange{staging->address, staging->size};
  }
  return memory_error(fmt::format("missing staging allocation for tensor {} on tile {}", tensor.value, destination));
}

}  // namespace

ExchangePhaseEncoder::ExchangePhaseEncoder(const AllocationIndex& allocation_index, const StagingWindow& window,
                                           const exchange::Topology& topology)
    : allocation_index_(allocation_index), window_(window), topology_(topology), programs_(topology.tile_count()) {}

Result<EncodedExchangePhase> ExchangePhaseEncoder::encode(std::span<PendingGroup> groups, const ExchangeSlots& slots,
                                                          std::size_t phase_index) {
  phase_index_ = phase_index;
  payload_words_ = 0;
  groups_.clear();
  groups_.reserve(groups.size());
  std::uint32_t horizon = 0;
  for (const std::vector<std::uint32_t>& slot : slots) {
    schedule_offset_ = horizon == 0 ? 0 : horizon + 1;
    slot_horizon_ = horizon;
    for (const std::uint32_t g : slot) {
      if (auto encoded = encode_group(groups[g]); !encoded) {
        programs_.clear();  // the next phase starts from an empty epoch
        return std::unexpected(encoded.error());
      }
    }
    horizon = slot_horizon_;
  }

  EncodedExchangePhase result;
  result.cost.launches = slots.empty() ? 0 : 1;
  result.cost.estimated_cycles = horizon;
  result.cost.payload_words = payload_words_;
  std::vector<std::uint16_t> tiles;
  std::vector<std::size_t> ends;
  exchange::ProgramWords words;
  ZAR_TRY(programs_.finish(horizon, tiles, ends, words));
  ExchangeTileRows tile_rows = ExchangeTileRows::from_block(tiles, ends, std::move(words));
  log::emit(log::Level::Debug, "zar_compiler", "composed exchange programs", [&] {
    return std::vector<log::Field>{log::field("horizon", horizon), log::field("tile_rows", debug_text(tile_rows))};
  });
  if (!groups_.empty()) {
    result.epochs.push_back(LoweredExchangeEpoch{std::move(groups_), std::move(tile_rows), result.cost});
  }
  groups_ = {};
  return result;
}

Result<void> ExchangePhaseEncoder::encode_group(PendingGroup& group) {
  if (group.bytes == 0 || group.bytes % 4 != 0) {
    return graph_error(fmt::format("tensor {} exchange size is not whole words", group.tensor.value));
  }
  const std::uint32_t words = group.bytes / 4;
  // A transfer larger than the buffer it reads or fills would move the neighbouring bytes too.
  const auto overruns = [&](ByteRange buffer, std::uint16_t tile, std::string_view role) -> Result<void> {
    if (group.bytes <= buffer.size) return {};
    return memory_error(fmt::format("tensor {} exchange of {} bytes overruns its {}-byte {} allocation on tile {}",
                                    group.tensor.value, group.bytes, buffer.size, role, tile));
  };
  ZAR_TRY_ASSIGN(const ByteRange read, source_buffer(group, phase_index_, allocation_index_, window_));
  ZAR_TRY(overruns(read, group.source, "source"));
  const std::uint32_t from = read.address;
  destination_addresses_.clear();
  for (std::uint16_t d : group.destinations) {
    ZAR_TRY_ASSIGN(const ByteRange landing, destination_buffer(group.tensor, d, phase_index_, window_));
    ZAR_TRY(overruns(landing, d, "staging"));
    destination_addresses_.push_back(landing.address);
  }

  LoweredExchangeGroup lowered{group.source, {}, group.tensor, group.bytes, ExchangeAddressing::Absolute, {}, {}};
  // The multicast's receiver rows come shifted and patched with their cycle counts; the lone
  // point-to-point receiver has none (the assembler sums the row).
  const bool point_to_point = group.destinations.size() == 1 && schedule_offset_ == 0;
  if (point_to_point) {
    ZAR_TRY_ASSIGN(const exchange::Plan plan, topology_.point_to_point(group.source, group.destinations[0], words));
    ZAR_TRY_ASSIGN(const std::uint16_t source_physical, topology_.physical(group.source));
    ZAR_TRY_ASSIGN(lowered.receivers.emplace_back(), exchange::finalize_point_receiver(plan.receiver, source_physical));
    lowered.sender = plan.sender;
    ZAR_TRY(exchange::patch_sender_address(lowered.sender, from));
    ZAR_TRY(exchange::patch_receiver_address(lowered.receivers[0], destination_addresses_[0]));
  } else {
    ZAR_TRY_ASSIGN(receiver_row_end_, topology_.write_scheduled_multicast(
                                          group.source, group.destinations, words, schedule_offset_, from,
                                          destination_addresses_, lowered.sender, lowered.receivers, receiver_cycles_));
  }
  log::emit(log::Level::Debug, "zar_compiler", "lowered multicast rows", [&] {
    return std::vector<log::Field>{
        log::field("source", group.source),
        log::field("destinations", debug_text(group.destinations)),
        log::field("destination_addresses", debug_text(destination_addresses_)),
        log::field("sender", debug_text(lowered.sender)),
        log::field("receivers", debug_text(lowered.receivers)),
    };
  });

  // Within a slot a tile plays one role, and the slot starts after everything earlier on the
  // tile, so each row's first event follows the tile's previous events. Appending a row leaves
  // the tile's program at the cycle where the row's last event completes, which is the row's own
  // plan_event_cycles (the assembler shortens the row's first delay by exactly the cycles the tile
  // already held), so the group's length comes from the programs without rescanning the rows.
  std::uint32_t group_cycles = 0;
  ZAR_TRY(programs_.append_scheduled_row(group.source, lowered.sender));
  group_cycles = std::max(group_cycles, programs_.event_cycles(group.source));
  if (point_to_point) {
    ZAR_TRY(programs_.append_scheduled_row(group.destinations[0], lowered.receivers[0]));
    group_cycles = std::max(group_cycles, programs_.event_cycles(group.destinations[0]));
  } else {
    ZAR_TRY(
        programs_.append_scheduled_rows(group.destinations, lowered.receivers, receiver_cycles_, receiver_row_end_));
    // Each receiver's program now ends where its row does.
    for (const std::uint32_t cycles : receiver_cycles_) group_cycles = std::max(group_cycles, cycles);
  }
  slot_horizon_ = std::max(slot_horizon_, group_cycles);
  payload_words_ += words;

  lowered.destination_tiles = std::move(group.destinations);
  groups_.push_back(std::move(lowered));
  return {};
}

}  // namespace zar
