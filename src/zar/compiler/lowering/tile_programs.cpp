#include "zar/compiler/lowering/tile_programs.hpp"

#include <fmt/format.h>

#include "zar/compiler/core/debug.hpp"
#include "zar/log/log.hpp"

namespace zar {
namespace {

Result<std::shared_ptr<const LoweredComputeCommand>> lower_command(const KernelCommand& command, OpId op,
                                                                   std::size_t phase_index,
                                                                   const AllocationIndex& allocation_index) {
  auto lowered = std::make_shared<LoweredComputeCommand>();
  lowered->op = op;
  lowered->phase = phase_index;
  lowered->output = command.output;
  lowered->inputs = command.inputs;
  ZAR_TRY_ASSIGN(lowered->output_address, allocation_index.home_address(command.output, command.tile));
  for (TensorId input : command.inputs) {
    ZAR_TRY_ASSIGN(const std::uint32_t address,
                   allocation_index.compute_input_address(input, command.tile, phase_index));
    lowered->input_addresses.push_back(address);
  }
  lowered->arguments = command.arguments;
  lowered->specialization = command.specialization;
  lowered->metadata = command.metadata;
  return lowered;
}

// Interleaves the lowered exchange rows with the resolved compute commands. With mutable phases
// (E = LoweredExchangePhase) the rows are moved into the steps' shared cells; with const ones they
// are copied and `exchanges` stays whole.
template <typename E>
Result<std::vector<LoweredTileProgram>> assemble(const Schedule& schedule, const AllocationIndex& allocation_index,
                                                 std::span<E> exchanges) {
  const auto& phases = schedule.phases;
  const std::uint16_t tile_count = schedule.tile_count;
  const auto idle_row = std::make_shared<const std::vector<std::uint32_t>>(kIdleExchangeRow.begin(), kIdleExchangeRow.end());

  std::size_t epoch_steps = 0;
  for (const LoweredExchangePhase& e : exchanges) epoch_steps += e.epochs.size();
  std::size_t compute_phases = 0;
  for (const Phase& p : phases) compute_phases += p.is_compute() ? 1u : 0u;
  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(epoch_steps + compute_phases);
  }

  // Lowered exchange phases come in phase order, so a cursor finds each one.
  std::size_t next_exchange = 0;
  std::vector<char> active(tile_count);
  for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    if (phases[phase_index].is_exchange()) {
      if (next_exchange == exchanges.size() || exchanges[next_exchange].phase != phase_index) {
        return graph_error(fmt::format("missing lowered exchange phase {}", phase_index));
      }
      E& lowered = exchanges[next_exchange++];
      for (std::size_t epoch = 0; epoch < lowered.epochs.size(); ++epoch) {
        // The rows go into shared cells (moved when the phases are ours), in one walk over the
        // ascending tile map beside the programs.
        auto rows = lowered.epochs[epoch].tile_rows.begin();
        const auto rows_end = lowered.epochs[epoch].tile_rows.end();
        for (LoweredTileProgram& program : programs) {
          while (rows != rows_end && rows->first < program.tile) ++rows;
          SharedExchangeRow row = idle_row;
          if (rows != rows_end && rows->first == program.tile) {
            row = std::make_shared<const std::vector<std::uint32_t>>(std::move(rows->second));
          }
          program.steps.push_back({LoweredTileStep::Exchange{phase_index, epoch, std::move(row)}});
        }
      }
      continue;
    }

    const Phase::Compute& compute = *phases[phase_index].compute();
    std::fill(active.begin(), active.end(), 0);
    for (const KernelCommand& command : compute.commands) {
      if (command.tile >= programs.size()) {
        return graph_error(fmt::format("compute command tile {} exceeds tile count {}", command.tile, tile_count));
      }
      active[command.tile] = 1;
      ZAR_TRY_ASSIGN(auto lowered, lower_command(command, compute.op, phase_index, allocation_index));
      programs[command.tile].steps.push_back({LoweredTileStep::Compute{std::move(lowered)}});
    }
    for (LoweredTileProgram& program : programs) {
      if (!active[program.tile]) program.steps.push_back({LoweredTileStep::IdleCompute{compute.op, phase_index}});
    }
  }

  log::emit(log::Level::Info, "zar_compiler", "lowered per-tile programs",
            [&] { return std::vector<log::Field>{log::field("tiles", programs.size())}; });
  return programs;
}

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const exchange::Topology& topology) const {
  const AllocationIndex allocation_index(allocations);
  ZAR_TRY_ASSIGN(std::vector<LoweredExchangePhase> exchanges, lower_exchanges_with_index(topology, allocation_index));
  return assemble(*this, allocation_index, std::span<LoweredExchangePhase>(exchanges));
}

Result<std::vector<LoweredTileProgram>> assemble_tile_programs(const Schedule& schedule,
                                                               const AllocationIndex& allocation_index,
                                                               std::span<const LoweredExchangePhase> exchanges) {
  return assemble(schedule, allocation_index, exchanges);
}

std::string debug_string(const LoweredComputeCommand& c) {
  return DebugStruct("LoweredComputeCommand")
      .field("op", c.op)
      .field("phase", c.phase)
      .field("output", c.output)
      .field("inputs", c.inputs)
      .field("output_address", c.output_address)
      .field("input_addresses", c.input_addresses)
      .field("arguments", c.arguments)
      .field("specialization", c.specialization)
      .field("metadata", c.metadata)
      .finish();
}

std::string debug_string(const LoweredTileStep& step) {
  if (const auto* e = step.exchange()) {
    return DebugStruct("Exchange").field("phase", e->phase).field("epoch", e->epoch).field("row", *e->row).finish();
  }
  if (const auto* c = step.compute()) return "Compute(" + debug_string(*c->command) + ")";
  const auto& idle = *step.idle_compute();
  return DebugStruct("IdleCompute").field("op", idle.op).field("phase", idle.phase).finish();
}

std::string debug_string(const LoweredTileProgram& p) {
  return DebugStruct("LoweredTileProgram").field("tile", p.tile).field("steps", p.steps).finish();
}

}  // namespace zar
