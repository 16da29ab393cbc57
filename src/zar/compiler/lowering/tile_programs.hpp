#pragma once
// Tile programs: Schedule::lower_tile_programs (declared in schedule.hpp) turns a whole schedule
// into one ordered program per tile. Every tile gets a step for every exchange epoch (its row, or
// the idle row) and for every compute phase (its commands with SRAM addresses resolved, or one
// idle step), so all tiles walk through the same sequence of phases. Emits the info event
// "lowered per-tile programs" with `tiles`.

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zar/compiler/core/ids.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"
#include "zar/compiler/lowering/exchange_lowering.hpp"
#include "zar/compiler/schedule/metadata.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

// A kernel command with its addresses resolved.
struct LoweredComputeCommand {
  OpId op;
  std::size_t phase = 0;
  TensorId output;
  CommandInputs inputs;  // operand order
  std::uint32_t output_address = 0;
  absl::InlinedVector<std::uint32_t, 2> input_addresses;  // one per input, same order
  CommandArguments arguments;
  SpecializationKey specialization;
  Metadata metadata;
  bool operator==(const LoweredComputeCommand&) const = default;
};

struct LoweredTileStep {
  // Take part in epoch `epoch` of exchange phase `phase` by running `row`, the epoch's own row of
  // the tile (shared with its tile_rows, not copied) or the idle row.
  struct Exchange {
    // 32 bits each, which keeps the step at five words: millions of steps are made at chip scale,
    // and a schedule's phases number far fewer than 2^32.
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    SharedExchangeRow row;
    // Rows compare by their words.
    bool operator==(const Exchange& o) const { return phase == o.phase && epoch == o.epoch && row == o.row; }
  };
  // Run one command. The commands of one lowering sit together in one immutable block whose
  // ownership the steps share, so steps stay small and a command costs no heap cell of its own;
  // a step kept alone keeps that block alive.
  struct Compute {
    std::shared_ptr<const LoweredComputeCommand> command;
    bool operator==(const Compute& o) const {
      return command == o.command || (command && o.command && *command == *o.command);
    }
  };
  // The tile has no command in compute phase `phase` of operation `op`.
  struct IdleCompute {
    OpId op;
    std::size_t phase = 0;
    bool operator==(const IdleCompute&) const = default;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* compute() const { return std::get_if<Compute>(&value); }
  const IdleCompute* idle_compute() const { return std::get_if<IdleCompute>(&value); }
  bool operator==(const LoweredTileStep&) const = default;
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;  // execution order
  bool operator==(const LoweredTileProgram&) const = default;
};

// Builds the tile programs of `schedule` from its exchange phases as lower_exchanges_with_index
// returned them for `allocation_index`; the steps share the epochs' rows, so `exchanges` stays
// whole and no row is copied: callers that need both the lowered exchanges and the programs lower
// the exchanges once. lower_tile_programs is lower_exchanges_with_index followed by this.
// REQUIRES: the index was built over schedule.allocations.
Result<std::vector<LoweredTileProgram>> assemble_tile_programs(const Schedule& schedule,
                                                               const AllocationIndex& allocation_index,
                                                               std::span<const LoweredExchangePhase> exchanges);

std::string debug_string(const LoweredComputeCommand& command);
std::string debug_string(const LoweredTileStep& step);
std::string debug_string(const LoweredTileProgram& program);

}  // namespace zar
