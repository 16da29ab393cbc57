#pragma once
// Running lowered tile programs on the host model: phase by phase, every exchange epoch moves the
// bytes its words send (after its timing check), and every compute command runs its host kernel
// on the tile's memory at the command's resolved addresses.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/exchange/topology.hpp"
#include "zar/sim/kernels.hpp"
#include "zar/sim/sim_error.hpp"
#include "zar/sim/tile_memory.hpp"
#include "zar/sim/timing_check.hpp"

namespace zar::sim {

struct ExecutionSummary {
  TimingSummary timing;           // of the epochs run
  std::size_t commands = 0;       // compute commands run
  std::uint64_t bytes_moved = 0;  // bytes written by receives
};

// Runs `programs` over `memory`. Before anything runs, every command's kernel is looked up in
// `kernels`: the first command without one (in phase order, then tile order) fails with a Kernel
// error naming the kernel, the tile and the phase. Each exchange epoch is timing-checked (against
// its groups in `exchanges`, or, with an empty span, the rows against each other) and then moves
// its bytes: a send reads its source bytes in the cycle it issues and a receive writes them when
// they have landed, in cycle order. The first error stops the run; `memory` then holds the state
// reached.
Result<ExecutionSummary> execute_tile_programs(std::span<const LoweredTileProgram> programs,
                                               std::span<const LoweredExchangePhase> exchanges,
                                               const exchange::Topology& topology, const KernelRegistry& kernels,
                                               TileMemory& memory);

}  // namespace zar::sim
