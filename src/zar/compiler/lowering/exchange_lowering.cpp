#include "zar/compiler/lowering/exchange_lowering.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "zar/compiler/lowering/exchange_grouping.hpp"
#include "zar/compiler/lowering/exchange_timeline.hpp"
#include "zar/compiler/lowering/staging_window.hpp"
#include "zar/compiler/schedule/transfers.hpp"
#include "zar/log/log.hpp"

namespace zar {
namespace {

// Planners only name tiles below the schedule's tile count, which the topology covers (the driver
// checks that first). A transfer built by hand can name any tile: one past the topology would index
// its per-tile tables, and one between the two counts would get rows that no tile program runs, so
// both are refused before anything is lowered.
Result<void> check_transfer_tiles(std::span<const Transfer> transfers, std::size_t phase_index,
                                  std::uint16_t tile_count) {
  for (const Transfer& t : transfers) {
    if (t.source_tile >= tile_count || t.destination_tile >= tile_count) {
      return graph_error(fmt::format(
          "exchange phase {} transfer of tensor {} from tile {} to tile {} is outside the schedule's {} tiles",
          phase_index, t.tensor.value, t.source_tile, t.destination_tile, tile_count));
    }
  }
  return {};
}

// The checks of validate_transfers and check_transfer_tiles in their common case, without hashing:
// a tile receives few tensors in one phase, so each transfer compares its tensor with those of the
// earlier transfers to its destination. Returns true only when every check passes; false when one
// fails or a tile receives more than a short walk's worth, and the caller then runs the checks
// that name the error.
bool transfers_pass_checks(std::span<const Transfer> transfers, std::uint16_t tile_count) {
  constexpr std::size_t kLongestWalk = 16;
  constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> latest_to_tile(tile_count, kNone);
  std::vector<std::uint32_t> earlier_to_tile(transfers.size());
  for (std::uint32_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    if (t.source_tile == t.destination_tile || t.bytes == 0) return false;
    if (t.source_tile >= tile_count || t.destination_tile >= tile_count) return false;
    std::size_t walked = 0;
    for (std::uint32_t j = latest_to_tile[t.destination_tile]; j != kNone; j = earlier_to_tile[j]) {
      if (transfers[j].tensor == t.tensor || ++walked == kLongestWalk) return false;
    }
    earlier_to_tile[i] = latest_to_tile[t.destination_tile];
    latest_to_tile[t.destination_tile] = i;
  }
  return true;
}

Result<LoweredExchangePhase> lower_exchange_phase(std::span<const Transfer> transfers, std::size_t phase_index,
                                                  std::uint16_t tile_count, const AllocationIndex& allocation_index,
                                                  const StagingWindow& window, const exchange::Topology& topology,
                                                  ExchangeGroupingWorkspace& workspace, ExchangePhaseEncoder& encoder) {
  if (!transfers_pass_checks(transfers, tile_count)) {
    ZAR_TRY(validate_transfers(transfers));
    ZAR_TRY(check_transfer_tiles(transfers, phase_index, tile_count));
  }
  std::vector<PendingGroup> groups = group_transfers(transfers, workspace);
  ZAR_TRY_ASSIGN(ExchangeSlots colored, color_exchange_groups(groups, topology.tile_count(), workspace));
  ZAR_TRY_ASSIGN(const ExchangeSlots ordered,
                 order_exchange_slots(groups, std::move(colored), phase_index, window, allocation_index));
  ZAR_TRY_ASSIGN(EncodedExchangePhase encoded, encoder.encode(groups, ordered, phase_index));
  return LoweredExchangePhase{phase_index, std::move(encoded.epochs), encoded.cost};
}

}  // namespace

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const exchange::Topology& topology) const {
  const AllocationIndex allocation_index(allocations);
  return lower_exchanges_with_index(topology, allocation_index);
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const exchange::Topology& topology, const AllocationIndex& allocation_index) const {
  if (topology.tile_count() < tile_count) return graph_error("exchange topology has too few tiles");

  // The window answers both which staging buffers a phase reads and fills and which tensors a
  // tile held before the phase (an earlier staging buffer still live), so one walk serves both.
  StagingWindow window(allocation_index);
  ExchangeGroupingWorkspace workspace;
  ExchangePhaseEncoder encoder(allocation_index, window, topology);
  std::vector<LoweredExchangePhase> lowered;
  for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    const Phase::Exchange* exchange = phases[phase_index].exchange();
    if (exchange == nullptr) continue;
    window.enter_phase(phase_index);
    ZAR_TRY_ASSIGN(LoweredExchangePhase phase,
                   lower_exchange_phase(exchange->transfers, phase_index, tile_count, allocation_index, window,
                                        topology, workspace, encoder));
    lowered.push_back(std::move(phase));
  }

  log::emit(log::Level::Info, "zar_compiler", "lowered exchange schedule", [&] {
    std::uint64_t launches = 0;
    for (const LoweredExchangePhase& p : lowered) launches += p.cost.launches;
    return std::vector<log::Field>{log::field("phases", lowered.size()), log::field("launches", launches)};
  });
  return lowered;
}

}  // namespace zar
