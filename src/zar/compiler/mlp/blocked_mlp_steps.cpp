// The composition steps of the blocked MLP.
//
// Forwarding between layers, on the tile of output block k (one wave, so k < tile_count):
//
//   phase  p - 1   last product of layer L      accumulator k at 0x80000, live [.., p + 1)
//   phase  p       transition exchange          nothing moves: left block k of layer L + 1 is on
//                                               tile k and covers the accumulator's rows and columns
//   phase  p + 1   transition GELU              reads accumulator k, writes left block k of L + 1
//   phase  p + 2   first exchange of layer L + 1, whose accumulators start here at 0x80000
//
// The accumulator's recorded lifetime was cut for the evacuation that no longer runs, so the GELU
// reads it one phase after that lifetime ended. Nothing inside the MLP writes those bytes before the
// read (layer L + 1 claims 0x80000 only from p + 2), which is why the lifetime is left as it is.

#include "zar/compiler/mlp/blocked_mlp_steps.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/schedule/compose.hpp"

namespace zar::detail {
namespace {

constexpr std::uint32_t kExchangeWindowBase = 0x50000;
constexpr std::uint8_t kWorkerCount = 6;

std::string decimal(std::uint64_t value) { return fmt::format_int(value).str(); }

std::string_view gelu_kernel(GemmDataType data_type) {
  return data_type.element_bytes() == 4 ? "gelu_c16_to_a8" : "gelu_f16_c16_to_a16";
}

bool same_block_layout(const BlockPlacement& a, const BlockPlacement& b) {
  return a.row_start == b.row_start && a.rows == b.rows && a.column_start == b.column_start && a.columns == b.columns;
}

}  // namespace

Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  if (plan.left.empty() && plan.right.empty() && plan.output.empty()) return graph_error("empty GEMM plan in MLP");
  std::uint64_t end = 0;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      const std::uint64_t block_end =
          std::uint64_t{block.address} + std::uint64_t{block.rows} * block.columns * element_bytes;
      if (block_end > UINT32_MAX) return memory_error("MLP resident range overflow");
      end = std::max(end, block_end);
    }
  }
  return static_cast<std::uint32_t>(end);
}

void remap_tensors(BlockedGemmPlan& plan, std::size_t base) {
  auto shift = [base](TensorId& id) { id.value += base; };
  for (auto* blocks : {&plan.left, &plan.right, &plan.output})
    for (BlockPlacement& block : *blocks) shift(block.tensor);
  for (Allocation& allocation : plan.schedule.allocations) {
    shift(allocation.tensor);
    if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) shift(alias->source);
  }
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) shift(transfer.tensor);
    } else {
      for (KernelCommand& command : phase.compute()->commands) {
        shift(command.output);
        for (TensorId& input : command.inputs) shift(input);
      }
    }
  }
}

std::size_t maximum_tensor(const BlockedGemmPlan& plan) {
  std::size_t maximum = 0;
  for (const Allocation& allocation : plan.schedule.allocations) maximum = std::max(maximum, allocation.tensor.value);
  return maximum;
}

void annotate_layer(Schedule& schedule, std::size_t layer) {
  const std::string layer_text = decimal(layer);
  const std::string label_prefix = fmt::format("MLP layer {}: ", layer);
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.compute();
    if (!compute) continue;
    for (KernelCommand& command : compute->commands) {
      // Rebuilt at its final size: one more key in the planner's exactly reserved map would
      // reallocate it at twice the size, for hundreds of thousands of commands.
      Metadata annotated;
      annotated.reserve(command.metadata.size() + 1);
      for (const auto& [key, value] : command.metadata) {
        annotated.insert_or_assign(key, key.view() == "label" ? label_prefix + value : value);
      }
      annotated.insert_or_assign("layer", layer_text);
      command.metadata = std::move(annotated);
    }
  }
}

Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  if (plan.output.size() > schedule.tile_count || schedule.phases.size() < 3) {
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  }
  const std::size_t evacuation_phase = schedule.phases.size() - 2;
  const Phase::Compute* product = schedule.phases[evacuation_phase - 1].compute();
  if (!product || product->commands.size() != plan.output.size()) {
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  }

  // The first Home of each (accumulator, computing tile), found in one pass over the allocations.
  using Key = std::pair<TensorId, std::uint16_t>;
  absl::flat_hash_map<Key, std::optional<std::uint32_t>> accumulator_address;
  accumulator_address.reserve(product->commands.size());
  for (const KernelCommand& command : product->commands) {
    accumulator_address.try_emplace(Key{command.output, command.tile}, std::nullopt);
  }
  std::size_t unfound = accumulator_address.size();
  for (const Allocation& allocation : schedule.allocations) {
    if (unfound == 0) break;
    if (!allocation.kind.is_home()) continue;
    auto it = accumulator_address.find(Key{allocation.tensor, allocation.tile});
    if (it != accumulator_address.end() && !it->second) {
      it->second = allocation.address;
      --unfound;
    }
  }

  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(plan.output.size());
  for (std::size_t k = 0; k < plan.output.size(); ++k) {
    const KernelCommand& command = product->commands[k];
    const std::optional<std::uint32_t> address = accumulator_address.find(Key{command.output, command.tile})->second;
    if (!address) return graph_error("MLP accumulator has no home allocation");
    BlockPlacement accumulator = plan.output[k];
    accumulator.tensor = command.output;
    accumulator.tile = command.tile;
    accumulator.address = *address;
    accumulators.push_back(accumulator);
  }

  absl::flat_hash_set<TensorId> output_tensors;
  output_tensors.reserve(plan.output.size());
  for (const BlockPlacement& block : plan.output) output_tensors.insert(block.tensor);
  std::erase_if(schedule.allocations, [&](const Allocation& allocation) {
    return allocation.live_from >= evacuation_phase || output_tensors.contains(allocation.tensor);
  });
  schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(evacuation_phase), schedule.phases.end());
  return accumulators;
}

Result<void> append_activation_transition(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                          std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination, std::size_t layer,
                                          GemmDataType data_type) {
  if (source.size() != destination.size()) return graph_error("MLP activation block counts differ between layers");
  const std::size_t exchange_phase = phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  const std::string layer_text = decimal(layer);
  const std::string label = fmt::format("MLP layer {} GeLU", layer);
  const CowString role(fmt::format("layer-{}", layer));  // one buffer shared by every command
  const CowString operation = CowString::borrowed(gelu_kernel(data_type));

  Phase::Exchange exchange;
  Phase::Compute compute{OpId{compute_phase}, {}};
  compute.commands.reserve(source.size());
  // Every received block is staged at the same address, so a tile can take only one.
  auto received = std::make_unique<std::bitset<1u << 16>>();
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& s = source[i];
    const BlockPlacement& d = destination[i];
    if (!same_block_layout(s, d)) return graph_error("MLP activation block layouts differ between layers");
    const std::uint32_t bytes = std::uint32_t{s.rows} * s.columns * data_type.element_bytes();
    if (s.tile != d.tile) {
      if (received->test(d.tile)) return graph_error("MLP transition assigns multiple blocks to one destination tile");
      received->set(d.tile);
      exchange.transfers.push_back(Transfer{s.tile, d.tile, s.tensor, bytes});
      allocations.push_back(Allocation{s.tensor, d.tile, kExchangeWindowBase, bytes, exchange_phase, compute_phase,
                                       AllocationKind::ExchangeStaging{exchange_phase}});
    }
    KernelCommand& command = compute.commands.emplace_back();
    command.tile = d.tile;
    command.output = d.tensor;
    command.inputs = {s.tensor, s.tensor};
    command.arguments = {s.rows, s.rows / 6u, s.rows % 6u};
    command.specialization.operation = operation;
    command.specialization.shape = {s.rows, s.columns};
    command.specialization.worker_count = kWorkerCount;
    command.specialization.role = role;
    command.specialization.alignment = 8;
    Metadata& m = command.metadata;  // keys in sorted order, so every insert appends
    m.reserve(6);
    m.insert_or_assign("columns", decimal(s.columns));
    m.insert_or_assign("label", label);
    m.insert_or_assign("layer", layer_text);
    m.insert_or_assign("output_block_column", decimal(s.block_column));
    m.insert_or_assign("output_block_row", decimal(s.block_row));
    m.insert_or_assign("rows", decimal(s.rows));
  }
  phases.emplace_back(std::move(exchange));
  phases.emplace_back(std::move(compute));
  return {};
}

Result<void> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule& schedule) {
  // Schedule composition does exactly this shift and move; the MLP names its overflows itself.
  Schedule composed;
  composed.tile_count = schedule.tile_count;
  composed.phases = std::move(phases);
  composed.allocations = std::move(allocations);
  Result<void> appended = append_child_schedule(composed, schedule);
  phases = std::move(composed.phases);
  allocations = std::move(composed.allocations);
  if (!appended) return graph_error("MLP " + appended.error().message());
  return {};
}

}  // namespace zar::detail
