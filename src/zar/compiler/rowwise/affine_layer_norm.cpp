// Affine layer norm over row shards.
//
// The affine rows are small and read by every shard, so they are stored once, on the shard tile
// that carries the fewest resident bytes, at the top of the resident arenas (High placement keeps
// them away from the transient data growing upward). Every other shard tile receives them once per
// exchange phase into the bottom of its receive window, gamma then beta, exactly as they lie on
// the owner; all shards of that tile read the one staged copy. Staging a copy per shard would send
// one tensor twice to one tile in one phase, which no exchange epoch can carry.
//
// Example: shards on tiles 0 and 1, two shards on tile 1, owner tile 0, 16 columns (32-byte rows):
//
//   tile 0  home  [... affine: gamma | beta]            (resident arena, top)
//   tile 1  0x50000 [gamma][beta] 0x50040                (live during exchange -> compute)
//           two commands, both reading gamma at 0x50000 and beta right after it

#include "zar/compiler/rowwise/affine_layer_norm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/memory/occupancy.hpp"
#include "zar/compiler/rowwise/append_support.hpp"
#include "zar/exchange/error.hpp"

namespace zar {
namespace {

constexpr const char kIncompatibleAppend[] =
    "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
constexpr std::uint32_t kAddressAlignment = 8;
constexpr std::uint32_t kEpsilonQ30Limit = 1u << 20;

// Affine rows that fit the receive window side by side also fit one transfer each, so the window
// bound is the only size check the planner needs.
static_assert((detail::kExchangeReceiveWindow.limit - detail::kExchangeReceiveWindow.base) / 2 <= kMaxTransferBytes);

// epsilon x 2^30 rounded half away from zero, saturated to u32 (NaN and negatives give 0).
std::uint32_t epsilon_q30(float epsilon) {
  const double scaled = std::round(static_cast<double>(epsilon) * 1073741824.0);
  if (!(scaled > 0.0)) return 0;
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(scaled);
}

bool shards_and_config_usable(const Schedule& schedule, std::span<const RowShardPlacement> input,
                              const AppendAffineLayerNormConfig& config, std::uint16_t columns, float epsilon,
                              std::uint32_t q30) {
  if (input.empty() || columns == 0 || columns % 16 != 0) return false;
  for (const RowShardPlacement& shard : input) {
    if (shard.columns != columns || shard.tile >= schedule.tile_count || shard.address % kAddressAlignment != 0) {
      return false;
    }
  }
  return config.data_base % kAddressAlignment == 0 && config.data_base < config.data_limit && std::isfinite(epsilon) &&
         q30 != 0 && q30 < kEpsilonQ30Limit;
}

// Bytes each tile holds in the resident arenas at some phase before the layer norm's compute phase.
std::vector<std::uint64_t> resident_pressure(const Schedule& schedule, std::size_t compute_phase,
                                             std::span<const MemoryArena> resident) {
  std::vector<std::uint64_t> pressure(schedule.tile_count, 0);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.live_from >= compute_phase || allocation.live_until == 0) continue;
    if (allocation.tile >= schedule.tile_count) continue;
    const bool resident_address = std::any_of(resident.begin(), resident.end(), [&](const MemoryArena& arena) {
      return arena.base <= allocation.address && allocation.address < arena.limit;
    });
    if (resident_address) pressure[allocation.tile] += allocation.size;
  }
  return pressure;
}

// The shard whose tile carries the least resident pressure (the lower tile, then the earlier shard,
// on a tie).
const RowShardPlacement& affine_owner(std::span<const RowShardPlacement> input,
                                      std::span<const std::uint64_t> pressure) {
  const auto key = [&](const RowShardPlacement& shard) { return std::pair(pressure[shard.tile], shard.tile); };
  const RowShardPlacement* owner = &input.front();
  for (const RowShardPlacement& shard : input) {
    if (key(shard) < key(*owner)) owner = &shard;
  }
  return *owner;
}

KernelCommand normalize_command(const RowShardPlacement& shard, TensorId output, TensorId gamma, std::uint32_t q30) {
  KernelCommand command;
  command.tile = shard.tile;
  command.output = output;
  command.inputs = {shard.tensor, gamma};  // the kernel reads beta from the bytes after gamma
  command.arguments = {shard.rows, shard.columns, q30};
  command.specialization = SpecializationKey{
      .operation = "layer_norm_affine_f16",
      .shape = {shard.rows, shard.columns},
      .worker_count = 6,
      .role = "normalize",
      .alignment = kAddressAlignment,
  };
  command.metadata.reserve(3);
  command.metadata.insert_or_assign("columns", fmt::to_string(shard.columns));
  command.metadata.insert_or_assign("row_start", fmt::to_string(shard.row_start));
  command.metadata.insert_or_assign("rows", fmt::to_string(shard.rows));
  return command;
}

}  // namespace

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  if (config.rows == 0 || config.columns == 0 || config.columns % 16 != 0 || config.row_block_dimension == 0 ||
      config.tile_count == 0 || config.data_base >= config.data_limit || config.data_base % kAddressAlignment != 0) {
    return graph_error(
        "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM");
  }
  const std::size_t shard_count = (config.rows + config.row_block_dimension - 1u) / config.row_block_dimension;
  if (config.tile_count < shard_count) {
    return graph_error(fmt::format("FP16 affine layer norm needs {} tiles for its row shards but only {} are available",
                                   shard_count, config.tile_count));
  }

  AffineLayerNormPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.input.reserve(shard_count);
  plan.schedule.allocations.reserve(shard_count * 2 + 2);
  for (std::size_t shard = 0; shard < shard_count; ++shard) {
    const auto row_start = static_cast<std::uint16_t>(shard * config.row_block_dimension);
    const auto rows = std::min<std::uint16_t>(config.row_block_dimension, config.rows - row_start);
    const RowShardPlacement placement{
        static_cast<std::uint16_t>(shard), row_start, rows, config.columns, TensorId{shard}, config.data_base};
    const std::uint64_t bytes = row_shard_bytes(placement);
    if (config.data_base + bytes > config.data_limit) {
      return memory_error(fmt::format("FP16 affine layer norm shard {} exceeds 0x{:x}", shard, config.data_limit));
    }
    plan.input.push_back(placement);
    plan.schedule.allocations.push_back(Allocation{placement.tensor, placement.tile, config.data_base,
                                                   static_cast<std::uint32_t>(bytes), 0, kLiveForever,
                                                   AllocationKind::Home{}});
  }

  ZAR_TRY_ASSIGN(AppendedAffineLayerNorm appended,
                 append_affine_layer_norm_f16(plan.schedule, plan.input,
                                              {config.data_base, config.data_limit, config.epsilon_bits}));
  plan.affine = std::move(appended.affine);
  plan.output = std::move(appended.output);
  return plan;
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                             std::span<const RowShardPlacement> input,
                                                             const AppendAffineLayerNormConfig& config) {
  const MemoryArena arena{config.data_base, config.data_limit};
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, std::span(&arena, 1));
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(Schedule& schedule,
                                                                       std::span<const RowShardPlacement> input,
                                                                       const AppendAffineLayerNormConfig& config,
                                                                       std::span<const MemoryArena> affine_arenas) {
  const MemoryPolicy memory{
      .resident_tile_assignment = ResidentTileAssignment::Balanced{},
      .resident = {affine_arenas.begin(), affine_arenas.end()},
      .transient = {MemoryArena{config.data_base, config.data_limit}},
      .allocation_occupancy = {},
  };
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  ZAR_TRY(memory.validate());
  ZAR_TRY(memory.check_clear_of_exchange_window());
  const float epsilon = std::bit_cast<float>(config.epsilon_bits);
  const std::uint32_t q30 = epsilon_q30(epsilon);
  const std::uint16_t columns = input.empty() ? 0 : input.front().columns;
  if (!shards_and_config_usable(schedule, input, config, columns, epsilon, q30)) {
    return graph_error(kIncompatibleAppend);
  }
  // Both rows are staged side by side in every receiving tile's window; beyond it they would
  // overwrite ordinary data.
  const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
  const std::uint32_t affine_bytes = 2 * affine_row_bytes;
  const MemoryArena& window = detail::kExchangeReceiveWindow;
  if (affine_bytes > window.limit - window.base) {
    return graph_error(fmt::format("layer norm affine rows of {} bytes exceed the exchange window", affine_bytes));
  }

  std::size_t next_tensor = next_tensor_id(schedule);
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;

  const std::vector<std::uint64_t> pressure = resident_pressure(schedule, compute_phase, memory.resident);
  const std::uint16_t owner_tile = affine_owner(input, pressure).tile;
  ZAR_TRY_ASSIGN(const std::uint32_t affine_address,
                 find_free_region_in_arenas(schedule.allocations, owner_tile, affine_bytes, 0, kLiveForever,
                                            memory.resident, kAddressAlignment, MemoryPlacement::High));
  const TensorId gamma{next_tensor};
  const TensorId beta{next_tensor + 1};
  next_tensor += 2;
  AppendedAffineLayerNorm appended;
  appended.affine = {
      RowShardPlacement{owner_tile, 0, 1, columns, gamma, affine_address},
      RowShardPlacement{owner_tile, 1, 1, columns, beta, affine_address + affine_row_bytes},
  };
  for (const RowShardPlacement& row : appended.affine) {
    schedule.allocations.push_back(
        Allocation{row.tensor, owner_tile, row.address, affine_row_bytes, 0, kLiveForever, AllocationKind::Home{}});
  }

  const std::uint32_t transient_base =
      std::min_element(memory.transient.begin(), memory.transient.end(), [](const auto& a, const auto& b) {
        return a.base < b.base;
      })->base;
  const std::uint32_t transient_limit =
      std::max_element(memory.transient.begin(), memory.transient.end(), [](const auto& a, const auto& b) {
        return a.limit < b.limit;
      })->limit;
  std::vector<OccupiedList> occupied = occupied_intervals_by_tile(
      schedule.allocations, schedule.tile_count, compute_phase, kLiveForever, transient_base, transient_limit);

  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(input.size());
  appended.output.reserve(input.size());
  std::vector<bool> staged(schedule.tile_count, false);
  staged[owner_tile] = true;  // the owner reads its own home
  for (const RowShardPlacement& shard : input) {
    // columns <= 8192 after the window check, so a shard of at most 65535 rows fits 32 bits.
    const auto bytes = static_cast<std::uint32_t>(row_shard_bytes(shard));
    const TensorId output{next_tensor++};
    ZAR_TRY_ASSIGN(const std::uint32_t output_address,
                   allocate_from_occupied_arenas(occupied[shard.tile], bytes, memory.transient, kAddressAlignment,
                                                 MemoryPlacement::Low));
    if (!staged[shard.tile]) {
      staged[shard.tile] = true;
      for (std::uint32_t row = 0; row < 2; ++row) {
        const TensorId affine = appended.affine[row].tensor;
        transfers.push_back(Transfer{owner_tile, shard.tile, affine, affine_row_bytes});
        schedule.allocations.push_back(Allocation{affine, shard.tile, window.base + row * affine_row_bytes,
                                                  affine_row_bytes, exchange_phase, compute_phase,
                                                  AllocationKind::ExchangeStaging{exchange_phase}});
      }
    }
    appended.output.push_back(
        RowShardPlacement{shard.tile, shard.row_start, shard.rows, columns, output, output_address});
    schedule.allocations.push_back(
        Allocation{output, shard.tile, output_address, bytes, compute_phase, kLiveForever, AllocationKind::Home{}});
    commands.push_back(normalize_command(shard, output, gamma, q30));
  }

  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return appended;
}

std::string debug_string(const AffineLayerNormConfig& c) {
  return DebugStruct("AffineLayerNormConfig")
      .field("rows", c.rows)
      .field("columns", c.columns)
      .field("row_block_dimension", c.row_block_dimension)
      .field("tile_count", c.tile_count)
      .field("data_base", c.data_base)
      .field("data_limit", c.data_limit)
      .field("epsilon_bits", c.epsilon_bits)
      .finish();
}

std::string debug_string(const AffineLayerNormPlan& p) {
  return DebugStruct("AffineLayerNormPlan")
      .field("schedule", p.schedule)
      .field("input", p.input)
      .field("affine", p.affine)
      .field("output", p.output)
      .finish();
}

std::string debug_string(const AppendAffineLayerNormConfig& c) {
  return DebugStruct("AppendAffineLayerNormConfig")
      .field("data_base", c.data_base)
      .field("data_limit", c.data_limit)
      .field("epsilon_bits", c.epsilon_bits)
      .finish();
}

std::string debug_string(const AppendedAffineLayerNorm& a) {
  return DebugStruct("AppendedAffineLayerNorm").field("affine", a.affine).field("output", a.output).finish();
}

}  // namespace zar
