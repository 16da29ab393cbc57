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
// offset_plan does (scheduled_multicast): the multicast's own offset only reaches a start cycle of
// 4,095, while a shift reaches 0x80000 cycles.

#include "zar/compiler/lowering/exchange_timeline.hpp"

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "zar/compiler/core/debug.hpp"
#include "zar/exchange/program_builder.hpp"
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

// The state of one phase's timeline while its slots are encoded.
class Timeline {
 public:
  Timeline(std::size_t phase_index, const AllocationIndex& allocation_index, const StagingWindow& window,
           const exchange::Topology& topology)
      : phase_index_(phase_index), allocation_index_(allocation_index), window_(window), topology_(topology) {}

  void reserve_groups(std::size_t count) { groups_.reserve(count); }

  Result<void> encode_slot(std::vector<PendingGroup>& slot) {
    schedule_offset_ = horizon_ == 0 ? 0 : horizon_ + 1;
    slot_horizon_ = horizon_;
    for (PendingGroup& group : slot) ZAR_TRY(encode_group(group));
    horizon_ = slot_horizon_;
    return {};
  }

  Result<EncodedExchangePhase> finish(bool any_slot) && {
    EncodedExchangePhase result;
    result.cost.launches = any_slot ? 1 : 0;
    result.cost.estimated_cycles = horizon_;
    result.cost.payload_words = payload_words_;

    std::vector<std::uint16_t> tiles;
    std::vector<std::vector<std::uint32_t>> rows;
    tiles.reserve(builders_.size());
    rows.reserve(builders_.size());
    for (std::size_t tile = 0; tile < builder_of_tile_.size(); ++tile) {
      if (builder_of_tile_[tile] == kNoBuilder) continue;
      ZAR_TRY_ASSIGN(auto words, std::move(builders_[builder_of_tile_[tile]]).finish(horizon_));
      tiles.push_back(static_cast<std::uint16_t>(tile));
      rows.push_back(std::move(words));
    }
    ExchangeTileRows tile_rows = ExchangeTileRows::from_sorted(tiles, std::move(rows));
    log::emit(log::Level::Debug, "zar_compiler", "composed exchange programs", [&] {
      return std::vector<log::Field>{log::field("horizon", horizon_), log::field("tile_rows", debug_text(tile_rows))};
    });
    if (!groups_.empty()) {
      result.epochs.push_back(LoweredExchangeEpoch{std::move(groups_), std::move(tile_rows), result.cost});
    }
    return result;
  }

 private:
  Result<void> encode_group(PendingGroup& group) {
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

    exchange::Row sender;
    std::vector<exchange::Row> receivers;
    // The multicast's receiver rows come shifted and patched with their cycle counts; the lone
    // point-to-point receiver has none (its builder sums the row).
    absl::InlinedVector<std::uint32_t, 64> receiver_cycles;
    if (group.destinations.size() == 1 && schedule_offset_ == 0) {
      ZAR_TRY_ASSIGN(const exchange::Plan plan, topology_.point_to_point(group.source, group.destinations[0], words));
      ZAR_TRY_ASSIGN(const std::uint16_t source_physical, topology_.physical(group.source));
      ZAR_TRY_ASSIGN(exchange::Row receiver, exchange::finalize_point_receiver(plan.receiver, source_physical));
      sender = plan.sender;
      receivers.push_back(receiver);
      ZAR_TRY(exchange::patch_sender_address(sender, from));
      ZAR_TRY(exchange::patch_receiver_address(receivers[0], destination_addresses_[0]));
    } else {
      ZAR_TRY_ASSIGN(exchange::ScheduledMulticast plan,
                     topology_.scheduled_multicast(group.source, group.destinations, words, schedule_offset_, from,
                                                   destination_addresses_));
      sender = plan.sender;
      receivers = std::move(plan.receivers);
      receiver_cycles = std::move(plan.receiver_cycles);
    }
    log::emit(log::Level::Debug, "zar_compiler", "lowered multicast rows", [&] {
      return std::vector<log::Field>{
          log::field("source", group.source),
          log::field("destinations", debug_text(group.destinations)),
          log::field("destination_addresses", debug_text(destination_addresses_)),
          log::field("sender", debug_text(sender)),
          log::field("receivers", debug_text(receivers)),
      };
    });

    // Within a slot a tile plays one role, and the slot starts after everything earlier on the
    // tile, so each row's first event follows the tile's previous events. Appending a row leaves
    // its builder at the cycle where the row's last event completes, which is the row's own
    // plan_event_cycles (the builder shortens the row's first delay by exactly the cycles it
    // already held), so the group's length comes from the builders without rescanning the rows.
    std::uint32_t group_cycles = 0;
    auto append = [&](std::uint16_t tile, const exchange::Row& row,
                      std::optional<std::uint32_t> cycles) -> Result<void> {
      exchange::PlanProgramBuilder& builder = builder_for(tile);
      ZAR_TRY(cycles ? builder.append_scheduled_row(row, *cycles) : builder.append_scheduled_row(row));
      group_cycles = std::max(group_cycles, builder.event_cycles());
      return {};
    };
    ZAR_TRY(append(group.source, sender, std::nullopt));
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      ZAR_TRY(append(group.destinations[i], receivers[i],
                     receiver_cycles.empty() ? std::nullopt : std::optional(receiver_cycles[i])));
    }
    slot_horizon_ = std::max(slot_horizon_, group_cycles);
    payload_words_ += words;

    groups_.push_back(LoweredExchangeGroup{group.source, std::move(group.destinations), group.tensor, group.bytes,
                                           ExchangeAddressing::Absolute, sender, std::move(receivers)});
    return {};
  }

  exchange::PlanProgramBuilder& builder_for(std::uint16_t tile) {
    if (builder_of_tile_.empty()) {
      builder_of_tile_.assign(topology_.tile_count(), kNoBuilder);
      builders_.reserve(topology_.tile_count());
    }
    std::uint32_t& slot = builder_of_tile_[tile];
    if (slot == kNoBuilder) {
      slot = static_cast<std::uint32_t>(builders_.size());
      builders_.emplace_back();
    }
    return builders_[slot];
  }
  static constexpr std::uint32_t kNoBuilder = static_cast<std::uint32_t>(-1);

  std::size_t phase_index_;
  const AllocationIndex& allocation_index_;
  const StagingWindow& window_;
  const exchange::Topology& topology_;

  std::vector<LoweredExchangeGroup> groups_;
  // Builders in order of first use, found by tile through builder_of_tile_, which also lists them
  // in tile order when the phase is finished.
  std::vector<exchange::PlanProgramBuilder> builders_;
  std::vector<std::uint32_t> builder_of_tile_;
  std::vector<std::uint32_t> destination_addresses_;
  std::uint64_t payload_words_ = 0;
  std::uint32_t horizon_ = 0;
  std::uint32_t schedule_offset_ = 0;
  std::uint32_t slot_horizon_ = 0;
};

}  // namespace

Result<EncodedExchangePhase> encode_exchange_slots(std::vector<std::vector<PendingGroup>> slots,
                                                   std::size_t phase_index, const AllocationIndex& allocation_index,
                                                   const StagingWindow& window, const exchange::Topology& topology) {
  Timeline timeline(phase_index, allocation_index, window, topology);
  std::size_t group_count = 0;
  for (const std::vector<PendingGroup>& slot : slots) group_count += slot.size();
  timeline.reserve_groups(group_count);
  for (std::vector<PendingGroup>& slot : slots) ZAR_TRY(timeline.encode_slot(slot));
  return std::move(timeline).finish(!slots.empty());
}

}  // namespace zar
