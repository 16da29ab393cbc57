/*
 * Builds one program per tile from a schedule by walking its phases in order. Each exchange phase
 * adds one step per epoch to every tile, carrying the epoch's row for that tile or a shared idle
 * row. Each compute phase adds a lowered command step to each tile a command names and an idle
 * step to the others. A StagingWindow, moved forward at each compute phase, resolves input
 * addresses, while OutputHomes caches each tile's last output home. All lowered commands live in
 * one block reserved up front, and the compute steps share its ownership through pointers into it.
 */
#include "zar/compiler/lowering/tile_programs.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/lowering/staging_window.hpp"
#include "zar/log/log.hpp"

namespace zar {
namespace {

// The home of the output each tile wrote last. A tile mostly writes the same tensor phase after
// phase (a GEMM accumulates into one block through every inner step), and at chip scale the
// index's table of homes no longer fits in cache, so this spares most of its lookups.
class OutputHomes {
 public:
  // There is one cache slot per tile, so callers pass a tile below tile_count. The index is held
  // by reference and must outlive the cache.
  OutputHomes(const AllocationIndex& index, std::uint16_t tile_count) : index_(index), last_(tile_count) {}

  // A hit needs the same tensor as the tile's previous lookup, and any other tensor replaces the
  // slot. A failed lookup returns before the assignment, so it leaves the slot unchanged.
  Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) {
    Last& last = last_[tile];
    if (last.known && last.tensor == tensor) return last.address;
    ZAR_TRY_ASSIGN(const std::uint32_t address, index_.home_address(tensor, tile));
    last = {true, tensor, address};
    return address;
  }

 private:
  struct Last {
    bool known = false;
    TensorId tensor;
    std::uint32_t address = 0;
  };
  const AllocationIndex& index_;
  std::vector<Last> last_;
};

// Resolves the addresses of `command` in compute phase `phase_index` (where `window` stands) and
// appends the lowered command to `block`. REQUIRES: the command's tile is below the tile count.
Result<const LoweredComputeCommand*> lower_command(const KernelCommand& command, OpId op, std::size_t phase_index,
                                                   OutputHomes& homes, const StagingWindow& window,
                                                   std::vector<LoweredComputeCommand>& block) {
  // The output always goes to the tensor's home. Inputs go through the window, which prefers a
  // staging buffer readable in this phase over the home.
  ZAR_TRY_ASSIGN(const std::uint32_t output_address, homes.home_address(command.output, command.tile));
  absl::InlinedVector<std::uint32_t, 2> input_addresses;
  for (TensorId input : command.inputs) {
    ZAR_TRY_ASSIGN(const std::uint32_t address, window.compute_input_address(input, command.tile));
    input_addresses.push_back(address);
  }
  block.push_back(LoweredComputeCommand{op, phase_index, command.output, command.inputs, output_address,
                                        std::move(input_addresses), command.arguments, command.specialization,
                                        command.metadata});
  // This pointer stays valid only because the block was reserved for every command of the
  // schedule, so later push_backs do not reallocate.
  return &block.back();
}

// The reservation in assemble_tile_programs relies on this total covering every command that
// lower_command appends.
std::size_t command_count(const Schedule& schedule) {
  std::size_t count = 0;
  for (const Phase& p : schedule.phases) {
    if (const Phase::Compute* compute = p.compute()) count += compute->commands.size();
  }
  return count;
}

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const exchange::Topology& topology) const {
  // The index is built once and serves both the exchange lowering and the assembly. An exchange
  // lowering failure returns before any program is built.
  const AllocationIndex allocation_index(allocations);
  ZAR_TRY_ASSIGN(const std::vector<LoweredExchangePhase> exchanges,
                 lower_exchanges_with_index(topology, allocation_index));
  return assemble_tile_programs(*this, allocation_index, exchanges);
}

Result<std::vector<LoweredTileProgram>> assemble_tile_programs(const Schedule& schedule,
                                                               const AllocationIndex& allocation_index,
                                                               std::span<const LoweredExchangePhase> exchanges) {
  const auto& phases = schedule.phases;
  const std::uint16_t tile_count = schedule.tile_count;
  // A single idle row, shared by every tile that has no row in an epoch.
  const SharedExchangeRow idle_row(std::vector<std::uint32_t>(kIdleExchangeRow.begin(), kIdleExchangeRow.end()));

  // Each tile gets one step per exchange epoch and at least one per compute phase, so this sum is
  // the reservation.
  std::size_t epoch_steps = 0;
  for (const LoweredExchangePhase& e : exchanges) epoch_steps += e.epochs.size();
  std::size_t compute_phases = 0;
  for (const Phase& p : phases) compute_phases += p.is_compute() ? 1u : 0u;
  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(epoch_steps + compute_phases);
  }
  // Every lowered command of the call sits in this one block, reserved up front so that the steps'
  // pointers into it stay valid; the steps share its ownership.
  const auto commands = std::make_shared<std::vector<LoweredComputeCommand>>();
  commands->reserve(command_count(schedule));
  StagingWindow window(allocation_index);
  OutputHomes homes(allocation_index, tile_count);

  // Lowered exchange phases come in phase order, so a cursor finds each one.
  std::size_t next_exchange = 0;
  // Marks the tiles that received a command in the current compute phase; it is reset at each
  // compute phase.
  std::vector<char> active(tile_count);
  for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    if (phases[phase_index].is_exchange()) {
      // Lowered exchanges must appear in the schedule's exchange-phase order. A missing or
      // out-of-order one fails here with the phase index.
      if (next_exchange == exchanges.size() || exchanges[next_exchange].phase != phase_index) {
        return graph_error(fmt::format("missing lowered exchange phase {}", phase_index));
      }
      const LoweredExchangePhase& lowered = exchanges[next_exchange++];
      // Steps store the phase and the epoch as 32-bit values. For example, phase index 2^32 fails
      // here instead of wrapping to 0.
      const std::optional<std::uint32_t> step_phase = checked_narrow<std::uint32_t>(phase_index);
      if (!step_phase || lowered.epochs.size() > std::numeric_limits<std::uint32_t>::max()) {
        return graph_error(fmt::format("exchange phase {} is beyond the tile programs' 2^32 phases", phase_index));
      }
      for (std::uint32_t epoch = 0; epoch < lowered.epochs.size(); ++epoch) {
        // The steps share the epoch's rows, found in one walk over the ascending rows beside the
        // programs.
        const std::span<const ExchangeTileRows::Entry> rows = lowered.epochs[epoch].tile_rows.entries();
        auto row = rows.begin();
        for (LoweredTileProgram& program : programs) {
          while (row != rows.end() && row->tile < program.tile) ++row;
          const bool has_row = row != rows.end() && row->tile == program.tile;
          program.steps.push_back({LoweredTileStep::Exchange{*step_phase, epoch, has_row ? row->row : idle_row}});
        }
      }
      continue;
    }

    const Phase::Compute& compute = *phases[phase_index].compute();
    // The window moves only on compute phases, in ascending order, which keeps its rule that the
    // phase never goes back.
    window.enter_phase(phase_index);
    std::fill(active.begin(), active.end(), 0);
    for (const KernelCommand& command : compute.commands) {
      if (command.tile >= programs.size()) {
        return graph_error(fmt::format("compute command tile {} exceeds tile count {}", command.tile, tile_count));
      }
      active[command.tile] = 1;
      ZAR_TRY_ASSIGN(const LoweredComputeCommand* lowered,
                     lower_command(command, compute.op, phase_index, homes, window, *commands));
      // The aliasing constructor lets each step keep the whole command block alive while pointing
      // at its one command.
      programs[command.tile].steps.push_back(
          {LoweredTileStep::Compute{std::shared_ptr<const LoweredComputeCommand>(commands, lowered)}});
    }
    for (LoweredTileProgram& program : programs) {
      // A tile with no command still gets an idle step, so every program has at least one step for
      // each compute phase.
      if (!active[program.tile]) program.steps.push_back({LoweredTileStep::IdleCompute{compute.op, phase_index}});
    }
  }

  log::emit(log::Level::Info, "zar_compiler", "lowered per-tile programs",
            [&] { return std::vector<log::Field>{log::field("tiles", programs.size())}; });
  return programs;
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
    return DebugStruct("Exchange").field("phase", e->phase).field("epoch", e->epoch).field("row", e->row).finish();
  }
  // A step that is neither exchange nor compute is taken to be IdleCompute, and the next line
  // dereferences on that basis.
  if (const auto* c = step.compute()) return "Compute(" + debug_string(*c->command) + ")";
  const auto& idle = *step.idle_compute();
  return DebugStruct("IdleCompute").field("op", idle.op).field("phase", idle.phase).finish();
}

std::string debug_string(const LoweredTileProgram& p) {
  return DebugStruct("LoweredTileProgram").field("tile", p.tile).field("steps", p.steps).finish();
}

}  // namespace zar
