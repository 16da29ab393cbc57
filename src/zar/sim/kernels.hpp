#pragma once
// Host kernels: the model's stand-ins for the device kernels that compute commands name. A kernel
// runs one lowered command on one tile, reading its inputs from and writing its output to the
// tile's memory at the command's resolved addresses.

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/sim/sim_error.hpp"
#include "zar/sim/tile_memory.hpp"

namespace zar::sim {

struct KernelCall {
  std::uint16_t tile = 0;
  const LoweredComputeCommand& command;
  TileMemory& memory;
};

// Runs one command; fails with a Memory error from the tile memory or a Kernel error when the
// command's arguments or shape are not what the kernel takes.
using HostKernel = std::function<Result<void>(const KernelCall&)>;

// Host kernels by operation name (SpecializationKey::operation).
class KernelRegistry {
 public:
  // Adds `kernel` for `operation`, replacing an earlier one of that name.
  void add(std::string operation, HostKernel kernel);
  // Returns the kernel of `operation`, or nullptr when the model has none.
  const HostKernel* find(std::string_view operation) const;
  std::size_t size() const { return kernels_.size(); }

 private:
  absl::flat_hash_map<std::string, HostKernel> kernels_;  // lookups only
};

// Adds "copy_u64": copies arguments[0] 8-byte units from the first input to the output. The
// arguments must be [units, units / 6, units % 6], the split over the command's six workers.
void add_copy_kernel(KernelRegistry& registry);

// The common prefix of kernel error texts: `"name" on tile T`.
std::string kernel_context(const KernelCall& call);

}  // namespace zar::sim
