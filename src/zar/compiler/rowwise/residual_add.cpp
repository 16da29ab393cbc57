// Row-sharded residual add.
//
// Remote sources are staged per destination tile from the bottom of the receive window upward,
// each at a 32-byte boundary, so that two destination shards on one tile with remote sources read
// disjoint copies:
//
//   tile 1  0x50000 [source of rows 0..3][pad] 0x50080 [source of rows 8..11] ...
//
// A source tensor already staged on a tile in this phase is read from that copy again rather than
// sent twice, which one exchange epoch could not carry.

#include "zar/compiler/rowwise/residual_add.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <utility>

#include "zar/compiler/rowwise/append_support.hpp"
#include "zar/compiler/schedule/plan_memory.hpp"

namespace zar {
namespace {

constexpr std::uint32_t kStagingAlignment = 32;

Result<void> check_shard_tiles(std::span<const RowShardPlacement> shards, std::uint16_t tile_count) {
  for (const RowShardPlacement& shard : shards) {
    if (shard.tile >= tile_count) {
      return graph_error(
          fmt::format("row-sharded add shard on tile {} is outside the schedule's {} tiles", shard.tile, tile_count));
    }
  }
  return {};
}

// Position of the first source shard of each row range.
absl::flat_hash_map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> index_by_row_range(
    std::span<const RowShardPlacement> source) {
  absl::flat_hash_map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> index;
  index.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) index.try_emplace(std::pair(source[i].row_start, source[i].rows), i);
  return index;
}

KernelCommand add_command(const RowShardPlacement& destination, TensorId source, std::uint32_t units) {
  KernelCommand command;
  command.tile = destination.tile;
  command.output = destination.tensor;
  command.inputs = {destination.tensor, source};
  command.arguments = {units, units / 6, units % 6};
  command.specialization = SpecializationKey{
      .operation = "add_f16",
      .shape = {destination.rows, destination.columns},
      .worker_count = 6,
      .role = "row-sharded-residual",
      .alignment = 4,
  };
  command.metadata.reserve(4);
  command.metadata.insert_or_assign("columns", fmt::to_string(destination.columns));
  command.metadata.insert_or_assign("label", "row-sharded residual add");
  command.metadata.insert_or_assign("row_start", fmt::to_string(destination.row_start));
  command.metadata.insert_or_assign("rows", fmt::to_string(destination.rows));
  return command;
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source) {
  if (destination.empty() || destination.size() != source.size()) {
    return graph_error("row-sharded add requires matching non-empty inputs");
  }
  ZAR_TRY(check_shard_tiles(destination, schedule.tile_count));
  ZAR_TRY(check_shard_tiles(source, schedule.tile_count));
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  const MemoryArena& window = detail::kExchangeReceiveWindow;

  const auto source_by_rows = index_by_row_range(source);
  std::vector<std::uint32_t> staging_cursor(schedule.tile_count, window.base);
  absl::flat_hash_set<std::pair<std::uint16_t, TensorId>> staged;  // (tile, tensor) sent in this phase
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(destination.size());
  for (const RowShardPlacement& shard : destination) {
    const auto found = source_by_rows.find(std::pair(shard.row_start, shard.rows));
    if (found == source_by_rows.end()) return graph_error("row-sharded add source is missing");
    const RowShardPlacement& from = source[found->second];
    if (from.columns != shard.columns || shard.columns % 2 != 0) {
      return graph_error("row-sharded add inputs have incompatible columns");
    }
    const std::uint64_t bytes = row_shard_bytes(shard);
    if (from.tile != shard.tile) {
      if (bytes > window.limit - window.base) return graph_error("row-sharded add source exceeds the exchange window");
      if (staged.insert(std::pair(shard.tile, from.tensor)).second) {
        // bytes <= 0x8000 and the cursor <= 0x58000, so neither sum can wrap.
        const std::uint32_t address = staging_cursor[shard.tile];
        staging_cursor[shard.tile] = align_u32(address + static_cast<std::uint32_t>(bytes), kStagingAlignment);
        if (staging_cursor[shard.tile] > window.limit) {
          return memory_error(fmt::format("residual staging exhausts tile {} exchange window", shard.tile));
        }
        transfers.push_back(Transfer{from.tile, shard.tile, from.tensor, static_cast<std::uint32_t>(bytes)});
        schedule.allocations.push_back(Allocation{from.tensor, shard.tile, address, static_cast<std::uint32_t>(bytes),
                                                  exchange_phase, compute_phase,
                                                  AllocationKind::ExchangeStaging{exchange_phase}});
      }
    }
    commands.push_back(add_command(shard, from.tensor, static_cast<std::uint32_t>(bytes / 4)));
  }

  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace zar
