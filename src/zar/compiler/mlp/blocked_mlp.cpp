// The blocked MLP driver: plan every layer, place the output blocks, compose.
//
// Phase order of the result: layer 0 without its evacuation and copy; transition 0 -> 1 (exchange,
// GELU); layer 1 without evacuation and copy; ...; the last layer complete; the final transition.
// Allocation order: layer 0's remaining allocations, transition staging, layer 1's, ..., the last
// layer's, the MLP output homes, the final transition's staging.

#include "zar/compiler/mlp/blocked_mlp.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/mlp/blocked_mlp_steps.hpp"

namespace zar {
namespace {

// The layers' plans with their ids shifted, and where the data and ids after them start.
struct PlannedLayers {
  std::vector<BlockedGemmPlan> plans;
  std::uint32_t data_base = 0;
  std::size_t tensor_base = 0;
};

// Plans each layer above the resident blocks and tensor ids of the layers before it.
Result<PlannedLayers> plan_layers(const BlockedMlpConfig& config) {
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  PlannedLayers layers;
  layers.data_base = config.data_base;
  layers.plans.reserve(config.layers);
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    ZAR_TRY_ASSIGN(BlockedGemmPlan plan, plan_blocked_gemm(BlockedGemmConfig{
                                             .rows = config.batch,
                                             .inner_dimension = config.width,
                                             .columns = config.width,
                                             .block_dimension = config.block_dimension,
                                             .inner_block_dimension = config.inner_block_dimension,
                                             .row_block_dimension = config.row_block_dimension,
                                             .tile_count = config.tile_count,
                                             .data_base = layers.data_base,
                                             .data_limit = config.data_limit,
                                             .data_type = config.data_type,
                                             .retain_profile_metadata = true,
                                         }));
    ZAR_TRY_ASSIGN(const std::uint32_t end, detail::resident_end(plan, element_bytes));
    // Validated GEMM blocks are multiples of 32 bytes from a 32-byte aligned base, so `end` is
    // aligned already and this never overflows in practice; the check keeps the contract.
    const std::optional<std::uint32_t> padded = checked_add(end, 31u);
    if (!padded) return memory_error("MLP data arena alignment overflow");
    layers.data_base = *padded & ~31u;
    detail::remap_tensors(plan, layers.tensor_base);
    const std::optional<std::size_t> next_tensor = checked_add(detail::maximum_tensor(plan), std::size_t{1});
    if (!next_tensor) return graph_error("MLP tensor ID overflow");
    layers.tensor_base = *next_tensor;
    layers.plans.push_back(std::move(plan));
  }
  return layers;
}

// Places one MLP output block per output block of the last layer, block i on tile i mod tile_count,
// packed upward from the data base above every layer.
Result<std::vector<BlockPlacement>> place_output_blocks(const BlockedMlpConfig& config, const PlannedLayers& layers) {
  const std::vector<BlockPlacement>& last = layers.plans.back().output;
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  std::vector<std::uint32_t> cursor(config.tile_count, layers.data_base);
  std::vector<BlockPlacement> output;
  output.reserve(last.size());
  for (std::size_t i = 0; i < last.size(); ++i) {
    const std::optional<std::uint16_t> tile = checked_narrow<std::uint16_t>(i % config.tile_count);
    if (!tile) return graph_error("MLP output tile overflow");
    const std::uint64_t end =
        std::uint64_t{cursor[*tile]} + std::uint64_t{last[i].rows} * last[i].columns * element_bytes;
    if (end > UINT32_MAX) return memory_error("MLP output address overflow");
    BlockPlacement block = last[i];
    block.tensor = TensorId{layers.tensor_base + i};
    block.tile = *tile;
    block.address = cursor[*tile];
    cursor[*tile] = static_cast<std::uint32_t>(end);
    output.push_back(block);
  }
  for (std::uint16_t tile = 0; tile < config.tile_count; ++tile) {
    if (cursor[tile] > config.data_limit) {
      return memory_error(fmt::format("MLP resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, cursor[tile],
                                      config.data_limit));
    }
  }
  return output;
}

// Chains the layers through GELU transitions into `schedule`, the last one into `output`.
Result<void> compose_layers(const BlockedMlpConfig& config, std::vector<BlockedGemmPlan>& plans,
                            const std::vector<BlockPlacement>& output, Schedule& schedule) {
  std::vector<Phase>& phases = schedule.phases;
  std::vector<Allocation>& allocations = schedule.allocations;
  // Room for every layer's records (an upper bound: forwarding drops some) and each transition's.
  std::size_t phase_count = 0;
  std::size_t allocation_count = 0;
  for (const BlockedGemmPlan& plan : plans) {
    phase_count += plan.schedule.phases.size() + 2;
    allocation_count += plan.schedule.allocations.size() + 2 * output.size();
  }
  phases.reserve(phase_count);
  allocations.reserve(allocation_count);

  std::vector<BlockPlacement> previous_output;
  for (std::size_t layer = 0; layer < plans.size(); ++layer) {
    BlockedGemmPlan& plan = plans[layer];
    detail::annotate_layer(plan.schedule, layer);
    std::optional<std::vector<BlockPlacement>> deferred;
    if (layer + 1 < plans.size()) {
      ZAR_TRY_ASSIGN(deferred, detail::defer_single_wave_output(plan));
    }
    if (layer > 0) {
      ZAR_TRY(detail::append_activation_transition(phases, allocations, previous_output, plan.left, layer - 1,
                                                   config.data_type));
    }
    ZAR_TRY(detail::append_schedule(phases, allocations, plan.schedule));
    previous_output = deferred ? std::move(*deferred) : plan.output;
  }
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  for (const BlockPlacement& block : output) {
    allocations.push_back(Allocation{block.tensor, block.tile, block.address,
                                     std::uint32_t{block.rows} * block.columns * element_bytes, 0, kLiveForever,
                                     AllocationKind::Home{}});
  }
  return detail::append_activation_transition(phases, allocations, previous_output, output, plans.size() - 1,
                                              config.data_type);
}

}  // namespace

Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
  if (config.layers == 0) return graph_error("blocked MLP requires at least one layer");
  ZAR_TRY_ASSIGN(PlannedLayers layers, plan_layers(config));
  ZAR_TRY_ASSIGN(std::vector<BlockPlacement> output, place_output_blocks(config, layers));

  BlockedMlpPlan mlp;
  mlp.schedule.tile_count = config.tile_count;
  mlp.input = layers.plans.front().left;
  mlp.weights.reserve(layers.plans.size());
  for (const BlockedGemmPlan& plan : layers.plans) mlp.weights.push_back(plan.right);
  ZAR_TRY(compose_layers(config, layers.plans, output, mlp.schedule));
  mlp.output = std::move(output);
  return mlp;
}

std::string debug_string(const BlockedMlpConfig& c) {
  return DebugStruct("BlockedMlpConfig")
      .field("batch", c.batch)
      .field("width", c.width)
      .field("layers", c.layers)
      .field("block_dimension", c.block_dimension)
      .field("inner_block_dimension", c.inner_block_dimension)
      .field("row_block_dimension", c.row_block_dimension)
      .field("tile_count", c.tile_count)
      .field("data_base", c.data_base)
      .field("data_limit", c.data_limit)
      .field("data_type", c.data_type)
      .finish();
}

std::string debug_string(const BlockedMlpPlan& p) {
  return DebugStruct("BlockedMlpPlan")
      .field("schedule", p.schedule)
      .field("input", p.input)
      .field("weights", p.weights)
      .field("output", p.output)
      .finish();
}

}  // namespace zar
