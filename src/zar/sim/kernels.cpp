/*
 * Keeps host kernels in a hash map keyed by operation name and supplies copy_u64, which checks its
 * three-argument worker split and then copies 8-byte units within the calling tile's memory as a
 * single read and write.
 */
#include "zar/sim/kernels.hpp"

#include <absl/strings/string_view.h>
#include <fmt/format.h>

#include "zar/compiler/gemm/gemm_types.hpp"

namespace zar::sim {

void KernelRegistry::add(std::string operation, HostKernel kernel) {
  kernels_.insert_or_assign(std::move(operation), std::move(kernel));
}

const HostKernel* KernelRegistry::find(std::string_view operation) const {
  const auto it = kernels_.find(absl::string_view(operation.data(), operation.size()));
  return it == kernels_.end() ? nullptr : &it->second;
}

std::string kernel_context(const KernelCall& call) {
  return fmt::format("\"{}\" on tile {}", std::string_view(call.command.specialization.operation), call.tile);
}

void add_copy_kernel(KernelRegistry& registry) {
  registry.add(kCopyU64Kernel, [](const KernelCall& call) -> Result<void> {
    const LoweredComputeCommand& c = call.command;
    constexpr std::uint32_t kWorkers = 6;
    // For 20 units the arguments must be [20, 3, 2]; a missing input or any other split is refused
    // before memory is touched.
    if (c.input_addresses.empty() || c.arguments.size() != 3 || c.arguments[1] != c.arguments[0] / kWorkers ||
        c.arguments[2] != c.arguments[0] % kWorkers) {
      return kernel_failure(fmt::format("{} takes an input and the arguments [units, units / 6, units % 6], not [{}]",
                                        kernel_context(call), fmt::join(c.arguments, ", ")));
    }
    // The byte count is computed in 64 bits: 0x20000000 units give 0x100000000 bytes, which the
    // 32-bit copy size cannot hold, so such a call fails.
    const std::uint64_t bytes = std::uint64_t{c.arguments[0]} * 8;
    if (bytes > 0xFFFFFFFFu) return kernel_failure(fmt::format("{} copies {} bytes", kernel_context(call), bytes));
    return call.memory.copy(call.tile, c.input_addresses[0], call.tile, c.output_address,
                            static_cast<std::uint32_t>(bytes));
  });
}

}  // namespace zar::sim
