/*
 * Runs lowered tile programs on the host model one layout unit at a time, in layout order. Before
 * any memory changes, check_kernels_known looks up the kernel of every compute step, and the
 * executor checks that every program's tile fits the memory. Each exchange unit gathers the tiles'
 * rows, has them timing-checked against the lowered epoch, and passes the resulting traffic to
 * EpochMover, which copies the bytes through a staging arena. Compute units run each tile's
 * commands through their kernels, and the summary adds up the timing, the commands run and the
 * bytes moved.
 */
#include "zar/sim/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "zar/sim/program_layout.hpp"

namespace zar::sim {
namespace {

// Finds the first command the model cannot run, so a long run does not fail half way.
Result<void> check_kernels_known(const ProgramLayout& layout, std::span<const LoweredTileProgram> programs,
                                 const KernelRegistry& kernels) {
  // Exchange units hold no compute commands, so only compute units are searched, in unit order and
  // then program order.
  for (std::size_t u = 0; u < layout.units().size(); ++u) {
    if (layout.units()[u].exchange) continue;
    for (std::size_t p = 0; p < programs.size(); ++p) {
      for (const LoweredTileStep& step : layout.steps(u, p)) {
        const auto* compute = step.compute();
        if (compute == nullptr) continue;
        const LoweredComputeCommand& c = *compute->command;
        if (kernels.find(c.specialization.operation) == nullptr) {
          return kernel_failure(fmt::format("no host kernel for \"{}\" (tile {}, compute phase {})",
                                            std::string_view(c.specialization.operation), programs[p].tile, c.phase));
        }
      }
    }
  }
  return {};
}

// Moves the bytes of one checked epoch. Reads happen at a send's issue cycle, writes at a receive's
// landing cycle; at equal cycles writes go first, since the check lets a forwarding send issue in
// the very cycle its bytes land.
class EpochMover {
 public:
  // Each send gets its own slice of one arena, 4 bytes per word, in send order. For example, sends
  // of 4 and 2 words get offsets 0 and 16 and a 24-byte arena. A receive copies from the slice of
  // the send the timing check assigned to it.
  Result<std::uint64_t> run(const EpochTraffic& traffic, TileMemory& memory) {
    events_.clear();
    offsets_.assign(traffic.sends.size(), 0);
    std::size_t arena = 0;
    for (std::size_t s = 0; s < traffic.sends.size(); ++s) {
      offsets_[s] = arena;
      arena += std::size_t{traffic.sends[s].words} * 4;
      // Sends are marked 1 and receives 0, so at equal cycles the sort puts writes before reads.
      events_.push_back(Event{traffic.sends[s].cycle, 1, s});
    }
    for (std::size_t r = 0; r < traffic.receives.size(); ++r) {
      events_.push_back(Event{traffic.receives[r].landing_cycle, 0, r});
    }
    std::sort(events_.begin(), events_.end());
    // The mover is reused across epochs, so the arena is resized only once every slice size is
    // known.
    data_.resize(arena);
    std::uint64_t moved = 0;
    for (const Event& e : events_) {
      if (e.is_read) {
        const ExchangeSend& s = traffic.sends[e.index];
        ZAR_TRY(memory.read(s.tile, s.address, std::span<std::byte>(data_.data() + offsets_[e.index], 4ull * s.words)));
      } else {
        const ExchangeReceive& r = traffic.receives[e.index];
        // The receive takes the first r.words words of its send's slice, using the send index the
        // timing check stored in r.send.
        const std::span<const std::byte> bytes(data_.data() + offsets_[r.send], 4ull * r.words);
        ZAR_TRY(memory.write(r.tile, r.address, bytes));
        // Every receive adds its own bytes, so a send taken by two receives counts twice.
        moved += bytes.size();
      }
    }
    return moved;
  }

 private:
  struct Event {
    std::uint64_t cycle;
    std::uint8_t is_read;
    std::size_t index;
    bool operator<(const Event& o) const {
      // The order is cycle first, then writes before reads, then index, which makes the run order
      // deterministic for equal keys.
      return cycle != o.cycle ? cycle < o.cycle : is_read != o.is_read ? is_read < o.is_read : index < o.index;
    }
  };
  std::vector<Event> events_;
  std::vector<std::size_t> offsets_;
  std::vector<std::byte> data_;
};

}  // namespace

Result<ExecutionSummary> execute_tile_programs(std::span<const LoweredTileProgram> programs,
                                               std::span<const LoweredExchangePhase> exchanges,
                                               const exchange::Topology& topology, const KernelRegistry& kernels,
                                               TileMemory& memory) {
  ZAR_TRY_ASSIGN(const ProgramLayout layout, ProgramLayout::of(programs));
  // This runs before any epoch or command, so a missing kernel fails with memory still untouched.
  ZAR_TRY(check_kernels_known(layout, programs, kernels));
  for (const LoweredTileProgram& program : programs) {
    if (program.tile >= memory.tile_count()) {
      return program_failure(
          fmt::format("the program of tile {} does not fit a memory of {} tiles", program.tile, memory.tile_count()));
    }
  }
  const LoweredEpochLookup lowered(exchanges);
  ExchangeTimingChecker checker(topology);
  EpochMover mover;
  ExecutionSummary summary;
  std::vector<TileRow> rows;
  rows.reserve(programs.size());
  for (std::size_t u = 0; u < layout.units().size(); ++u) {
    const ProgramUnit& unit = layout.units()[u];
    if (unit.exchange) {
      ZAR_TRY(layout.exchange_rows(u, rows));
      ZAR_TRY_ASSIGN(const LoweredExchangeEpoch* intent, lowered.find(unit));
      // The check fills in each receive's send and landing_cycle, which the mover depends on.
      ZAR_TRY_ASSIGN(const EpochTraffic* traffic, checker.check_epoch(unit.phase, unit.epoch, rows, intent));
      auto moved = mover.run(*traffic, memory);
      // The unit description is prefixed to the error, giving messages such as "exchange phase 0
      // epoch 0: ...".
      if (!moved) return std::unexpected(moved.error().with_context(describe(unit)));
      summary.timing.add(*traffic);
      summary.bytes_moved += *moved;
      continue;
    }
    for (std::size_t p = 0; p < programs.size(); ++p) {
      for (const LoweredTileStep& step : layout.steps(u, p)) {
        const auto* compute = step.compute();
        if (compute == nullptr) continue;
        const LoweredComputeCommand& command = *compute->command;
        const HostKernel* kernel = kernels.find(command.specialization.operation);
        // The kernel is not null here, because check_kernels_known found this same operation for
        // every compute step.
        auto ran = (*kernel)(KernelCall{programs[p].tile, command, memory});
        if (!ran) {
          return std::unexpected(ran.error().with_context(
              fmt::format("compute phase {}, tile {}, \"{}\" writing tensor {}", command.phase, programs[p].tile,
                          std::string_view(command.specialization.operation), command.output.value)));
        }
        ++summary.commands;
      }
    }
  }
  return summary;
}

}  // namespace zar::sim
