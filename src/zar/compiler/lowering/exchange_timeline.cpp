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
// fixed cycle after the send. Everything else is a multicast planned at offset 0 and shifted with
// offset_plan: the multicast's own offset only reaches a start cycle of 4,095, while a shift
// reaches 0x80000 cycles.

#include "zar/compiler/lowering/exchange_timeline.hpp"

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

// The allocation a group's source sends from. A source that held the tensor before the phase sends
// that copy (an earlier staging buffer still live here, else its home); a source that only
// receives the tensor in this phase relays the staging buffer this phase fills.
Result<const Allocation*> source_allocation(const PendingGroup& group, std::size_t phase_index,
                                            const StagingAvailability& available_before_phase,
                                            const AllocationIndex& allocation_index) {
  const Location source{group.tensor, group.source};
  std::optional<const Allocation*> earlier_staging;
  std::optional<const Allocation*> home;
  std::optional<const Allocation*> same_phase_staging;
  for (const Allocation& a : allocation_index.at(source)) {
    if (auto written_by = a.kind.staging_phase()) {
      if (!earlier_staging && *written_by < phase_index && a.live_from <= phase_index && phase_index < a.live_until) {
        earlier_staging = &a;
      }
      if (!same_phase_staging && *written_by == phase_index) same_phase_staging = &a;
    } else if (!home) {
      home = &a;
    }
  }
  const bool held_before = location_present(available_before_phase, allocation_index, source);
  const auto found = held_before ? earlier_staging.or_else([&] { return home; }).or_else([&] { return same_phase_staging; })
                                 : same_phase_staging.or_else([&] { return earlier_staging; }).or_else([&] { return home; });
  if (!found) {
    return memory_error(
        fmt::format("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source));
  }
  return *found;
}

// The staging buffer this phase fills on `destination`.
Result<const Allocation*> destination_allocation(TensorId tensor, std::uint16_t destination, std::size_t phase_index,
                                                 const AllocationIndex& allocation_index) {
  for (const Allocation& a : allocation_index.at(tensor, destination)) {
    if (a.kind.staging_phase() == phase_index) return &a;
  }
  return memory_error(fmt::format("missing staging allocation for tensor {} on tile {}", tensor.value, destination));
}

// The state of one phase's timeline while its slots are encoded.
class Timeline {
 public:
  Timeline(std::size_t phase_index, const StagingAvailability& available_before_phase,
           const AllocationIndex& allocation_index, const exchange::Topology& topology)
      : phase_index_(phase_index),
        available_before_phase_(available_before_phase),
        allocation_index_(allocation_index),
        topology_(topology) {}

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

    std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
    std::sort(builders_.begin(), builders_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [tile, builder] : builders_) {
      ZAR_TRY_ASSIGN(auto words, std::move(builder).finish(horizon_));
      tile_rows.emplace_hint(tile_rows.end(), tile, std::move(words));
    }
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
    const auto overruns = [&](const Allocation& a, std::string_view role) -> Result<void> {
      if (group.bytes <= a.size) return {};
      return memory_error(fmt::format("tensor {} exchange of {} bytes overruns its {}-byte {} allocation on tile {}",
                                      group.tensor.value, group.bytes, a.size, role, a.tile));
    };
    ZAR_TRY_ASSIGN(const Allocation* read,
                   source_allocation(group, phase_index_, available_before_phase_, allocation_index_));
    ZAR_TRY(overruns(*read, "source"));
    const std::uint32_t from = read->address;
    destination_addresses_.clear();
    for (std::uint16_t d : group.destinations) {
      ZAR_TRY_ASSIGN(const Allocation* landing, destination_allocation(group.tensor, d, phase_index_, allocation_index_));
      ZAR_TRY(overruns(*landing, "staging"));
      destination_addresses_.push_back(landing->address);
    }

    exchange::Row sender;
    std::vector<exchange::Row> receivers;
    if (group.destinations.size() == 1 && schedule_offset_ == 0) {
      ZAR_TRY_ASSIGN(const exchange::Plan plan, topology_.point_to_point(group.source, group.destinations[0], words));
      ZAR_TRY_ASSIGN(const std::uint16_t source_physical, topology_.physical(group.source));
      ZAR_TRY_ASSIGN(exchange::Row receiver, exchange::finalize_point_receiver(plan.receiver, source_physical));
      sender = plan.sender;
      receivers.push_back(receiver);
    } else {
      ZAR_TRY_ASSIGN(exchange::MulticastPlan plan, topology_.multicast(group.source, group.destinations, words, 0));
      sender = plan.sender;
      receivers = std::move(plan.receivers);
      ZAR_TRY(exchange::offset_plan(sender, schedule_offset_));
      for (exchange::Row& row : receivers) ZAR_TRY(exchange::offset_plan(row, schedule_offset_));
    }
    ZAR_TRY(exchange::patch_sender_address(sender, from));
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      ZAR_TRY(exchange::patch_receiver_address(receivers[i], destination_addresses_[i]));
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
    // tile, so each row's first event follows the tile's previous events.
    ZAR_TRY(builder_for(group.source).append_scheduled_row(sender));
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      ZAR_TRY(builder_for(group.destinations[i]).append_scheduled_row(receivers[i]));
    }

    ZAR_TRY_ASSIGN(std::uint32_t group_cycles, exchange::plan_event_cycles(sender));
    for (const exchange::Row& row : receivers) {
      ZAR_TRY_ASSIGN(const std::uint32_t cycles, exchange::plan_event_cycles(row));
      group_cycles = std::max(group_cycles, cycles);
    }
    slot_horizon_ = std::max(slot_horizon_, group_cycles);
    payload_words_ += words;

    groups_.push_back(LoweredExchangeGroup{group.source, std::move(group.destinations), group.tensor, group.bytes,
                                           ExchangeAddressing::Absolute, sender, std::move(receivers)});
    return {};
  }

  exchange::PlanProgramBuilder& builder_for(std::uint16_t tile) {
    if (builder_of_tile_.empty()) builder_of_tile_.assign(topology_.tile_count(), kNoBuilder);
    std::uint32_t& slot = builder_of_tile_[tile];
    if (slot == kNoBuilder) {
      slot = static_cast<std::uint32_t>(builders_.size());
      builders_.emplace_back(tile, exchange::PlanProgramBuilder());
    }
    return builders_[slot].second;
  }
  static constexpr std::uint32_t kNoBuilder = static_cast<std::uint32_t>(-1);

  std::size_t phase_index_;
  const StagingAvailability& available_before_phase_;
  const AllocationIndex& allocation_index_;
  const exchange::Topology& topology_;

  std::vector<LoweredExchangeGroup> groups_;
  // Builders in order of first use; sorted by tile when the phase is finished.
  std::vector<std::pair<std::uint16_t, exchange::PlanProgramBuilder>> builders_;
  std::vector<std::uint32_t> builder_of_tile_;
  std::vector<std::uint32_t> destination_addresses_;
  std::uint64_t payload_words_ = 0;
  std::uint32_t horizon_ = 0;
  std::uint32_t schedule_offset_ = 0;
  std::uint32_t slot_horizon_ = 0;
};

}  // namespace

Result<EncodedExchangePhase> encode_exchange_slots(std::vector<std::vector<PendingGroup>> slots,
                                                   std::size_t phase_index,
                                                   const StagingAvailability& available_before_phase,
                                                   const AllocationIndex& allocation_index,
                                                   const exchange::Topology& topology) {
  Timeline timeline(phase_index, available_before_phase, allocation_index, topology);
  for (std::vector<PendingGroup>& slot : slots) ZAR_TRY(timeline.encode_slot(slot));
  return std::move(timeline).finish(!slots.empty());
}

}  // namespace zar
