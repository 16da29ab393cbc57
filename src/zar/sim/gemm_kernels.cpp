// Built with -ffp-contract=off: the products must round every product and sum to f32 in the order
// the header states, which a fused multiply-add would change.

#include "zar/sim/gemm_kernels.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <vector>

#include "zar/compiler/gemm/blocked_gemm_geometry.hpp"
#include "zar/sim/float_formats.hpp"

namespace zar::sim {
namespace {

// C (rows x N) += A (rows x K) x B (K x N), element by element in ascending k.
template <std::size_t N>
void multiply_fixed(std::size_t rows, std::size_t inner, const float* a, const float* b, float* c) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* out = c + r * N;
    const float* left = a + r * inner;
    for (std::size_t k = 0; k < inner; ++k) {
      const float x = left[k];
      const float* right = b + k * N;
      for (std::size_t n = 0; n < N; ++n) out[n] = out[n] + x * right[n];
    }
  }
}

void multiply(std::size_t rows, std::size_t inner, std::size_t columns, const float* a, const float* b, float* c) {
  // The column block is 64 or 128 for every accepted plan; fixed widths let the compiler vectorise.
  if (columns == 64) return multiply_fixed<64>(rows, inner, a, b, c);
  if (columns == 128) return multiply_fixed<128>(rows, inner, a, b, c);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < inner; ++k) {
      for (std::size_t n = 0; n < columns; ++n) c[r * columns + n] = c[r * columns + n] + a[r * inner + k] * b[k * columns + n];
    }
  }
}

// Reads `count` elements of `element_bytes` (2: f16, 4: f32) into floats.
Result<void> read_floats(const KernelCall& call, std::uint32_t address, std::size_t count, std::uint32_t element_bytes,
                         std::vector<std::byte>& bytes, std::vector<float>& out) {
  bytes.resize(count * element_bytes);
  ZAR_TRY(call.memory.read(call.tile, address, bytes));
  out.resize(count);
  if (element_bytes == 4) {
    std::memcpy(out.data(), bytes.data(), count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out[i] = f16_to_f32(h);
    }
  }
  return {};
}

Result<void> write_floats(const KernelCall& call, std::uint32_t address, const std::vector<float>& values,
                          std::uint32_t element_bytes, std::vector<std::byte>& bytes) {
  bytes.resize(values.size() * element_bytes);
  if (element_bytes == 4) {
    std::memcpy(bytes.data(), values.data(), values.size() * 4);
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint16_t h = f32_to_f16(values[i]);
      std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
  }
  return call.memory.write(call.tile, address, bytes);
}

// Buffers shared by the calls of one kernel; the model runs one command at a time.
struct Scratch {
  std::vector<std::byte> bytes;
  std::vector<float> left, right, output;
};

struct ProductKernel {
  std::size_t rows = 0;
  std::size_t inner = 0;
  std::size_t columns = 0;
  std::uint32_t element_bytes = 0;
  bool initialize = false;
  std::shared_ptr<Scratch> scratch;

  Result<void> operator()(const KernelCall& call) const {
    const LoweredComputeCommand& c = call.command;
    if (c.input_addresses.size() != 2 || !c.arguments.empty()) {
      return kernel_failure(fmt::format("{} takes a left and a right block and no arguments, not {} inputs and [{}]",
                                        kernel_context(call), c.input_addresses.size(), fmt::join(c.arguments, ", ")));
    }
    const std::vector<std::size_t>& shape = c.specialization.shape;
    if (!shape.empty() && shape != std::vector<std::size_t>{rows, inner, columns}) {
      return kernel_failure(fmt::format("{} is specialised for [{}, {}, {}] blocks, not [{}]", kernel_context(call),
                                        rows, inner, columns, fmt::join(shape, ", ")));
    }
    Scratch& s = *scratch;
    ZAR_TRY(read_floats(call, c.input_addresses[0], rows * inner, element_bytes, s.bytes, s.left));
    ZAR_TRY(read_floats(call, c.input_addresses[1], inner * columns, element_bytes, s.bytes, s.right));
    if (initialize) {
      s.output.assign(rows * columns, 0.0f);
    } else {
      ZAR_TRY(read_floats(call, c.output_address, rows * columns, element_bytes, s.bytes, s.output));
    }
    multiply(rows, inner, columns, s.left.data(), s.right.data(), s.output.data());
    return write_floats(call, c.output_address, s.output, element_bytes, s.bytes);
  }
};

struct ExpansionKernel {
  std::shared_ptr<Scratch> scratch;

  Result<void> operator()(const KernelCall& call) const {
    const LoweredComputeCommand& c = call.command;
    if (c.input_addresses.empty() || c.arguments.size() != 2 || c.arguments[1] > 0xFF) {
      return kernel_failure(fmt::format("{} takes a stored block and the arguments [elements, scale byte], not [{}]",
                                        kernel_context(call), fmt::join(c.arguments, ", ")));
    }
    const std::size_t elements = c.arguments[0];
    const std::vector<std::size_t>& shape = c.specialization.shape;
    if (shape.size() == 2 && shape[0] * shape[1] != elements) {
      return kernel_failure(fmt::format("{} widens {} weights of a [{}] block", kernel_context(call), elements,
                                        fmt::join(shape, ", ")));
    }
    const auto scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(c.arguments[1]));
    Scratch& s = *scratch;
    s.bytes.resize(elements * 3);
    const std::span<std::byte> stored(s.bytes.data(), elements);
    ZAR_TRY(call.memory.read(call.tile, c.input_addresses[0], stored));
    std::byte* widened = s.bytes.data() + elements;
    for (std::size_t i = 0; i < elements; ++i) {
      const std::uint16_t h = expand_f143_to_f16(static_cast<std::uint8_t>(stored[i]), scale);
      std::memcpy(widened + 2 * i, &h, 2);
    }
    return call.memory.write(call.tile, c.output_address, std::span<const std::byte>(widened, 2 * elements));
  }
};

}  // namespace

Result<void> add_gemm_kernels(KernelRegistry& registry, const BlockedGemmConfig& config) {
  auto geometry = detail::blocked_gemm_geometry(config);
  if (!geometry) return program_failure(fmt::format("no GEMM kernels for this plan: {}", geometry.error().to_string()));
  auto scratch = std::make_shared<Scratch>();
  for (const bool initialize : {true, false}) {
    for (const bool small_rows : {true, false}) {
      ProductKernel kernel{static_cast<std::size_t>(geometry->base_rows + (small_rows ? 0 : 1)),
                           config.inner_block_dimension,
                           config.block_dimension,
                           geometry->element_bytes,
                           initialize,
                           scratch};
      registry.add(std::string(config.data_type.kernel_operation(initialize, small_rows)), std::move(kernel));
    }
  }
  if (config.data_type.expands_weights()) registry.add(kExpandF8WeightsKernel, ExpansionKernel{scratch});
  add_copy_kernel(registry);
  return {};
}

}  // namespace zar::sim
