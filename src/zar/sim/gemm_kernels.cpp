// Built with -ffp-contract=off: the products must round every product and sum to f32 in the order
// the header states, which a fused multiply-add would change. Built with -O3 to vectorise.

#include "zar/sim/gemm_kernels.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <span>
#include <cstring>
#include <memory>
#include <vector>

#include "zar/compiler/gemm/blocked_gemm_geometry.hpp"
#include "zar/sim/float_formats.hpp"

namespace zar::sim {
namespace {

// C (rows x N) += A (rows x K) x B (K x N), element by element in ascending k. Vectorising over n
// keeps that order: each output element still sums its products one k after the other.
template <std::size_t N>
[[gnu::always_inline]] inline void multiply_fixed(std::size_t rows, std::size_t inner, const float* __restrict a,
                                                  const float* __restrict b, float* __restrict c) {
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

// The column block is 64 or 128 for every accepted plan; fixed widths let the compiler vectorise,
// and wider vectors where the host has them (the results are the same: no fused multiply-add).
[[gnu::target_clones("avx2", "default")]] void multiply_64(std::size_t rows, std::size_t inner, const float* a,
                                                           const float* b, float* c) {
  multiply_fixed<64>(rows, inner, a, b, c);
}

[[gnu::target_clones("avx2", "default")]] void multiply_128(std::size_t rows, std::size_t inner, const float* a,
                                                            const float* b, float* c) {
  multiply_fixed<128>(rows, inner, a, b, c);
}

void multiply(std::size_t rows, std::size_t inner, std::size_t columns, const float* a, const float* b, float* c) {
  if (columns == 64) return multiply_64(rows, inner, a, b, c);
  if (columns == 128) return multiply_128(rows, inner, a, b, c);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < inner; ++k) {
      for (std::size_t n = 0; n < columns; ++n)
        c[r * columns + n] = c[r * columns + n] + a[r * inner + k] * b[k * columns + n];
    }
  }
}

// Widens f16 values as f16_to_f32 does, normal values in a branch-free loop the compiler
// vectorises and the rest (zeros, subnormals, infinities, NaN) redone one by one.
void widen_f16(std::span<const std::uint16_t> halves, float* out) {
  std::uint32_t special = 0;  // a counter rather than a bool keeps the loop vectorisable
  for (std::size_t i = 0; i < halves.size(); ++i) {
    const std::uint32_t h = halves[i];
    const std::uint32_t exponent = h & 0x7C00u;
    out[i] = std::bit_cast<float>(((h & 0x8000u) << 16) | (((h & 0x7FFFu) << 13) + 0x38000000u));
    special += exponent - 0x400u >= 0x7C00u - 0x400u ? 1u : 0u;
  }
  if (special == 0) return;
  for (std::size_t i = 0; i < halves.size(); ++i) {
    const std::uint32_t exponent = halves[i] & 0x7C00u;
    if (exponent - 0x400u >= 0x7C00u - 0x400u) out[i] = f16_to_f32(halves[i]);
  }
}

// Reads `count` elements of `element_bytes` (2: f16, 4: f32) into floats.
Result<void> read_floats(const KernelCall& call, std::uint32_t address, std::size_t count, std::uint32_t element_bytes,
                         std::vector<std::uint16_t>& halves, std::vector<float>& out) {
  out.resize(count);
  if (element_bytes == 4) return call.memory.read(call.tile, address, std::as_writable_bytes(std::span<float>(out)));
  halves.resize(count);
  ZAR_TRY(call.memory.read(call.tile, address, std::as_writable_bytes(std::span<std::uint16_t>(halves))));
  widen_f16(halves, out.data());
  return {};
}

// Rounds `values` to f16 as f32_to_f16 does, with the normal range (nearly every accumulator value)
// in a branch-free loop the compiler vectorises, and the rest redone one by one.
void narrow_to_f16(std::span<const float> values, std::vector<std::uint16_t>& out) {
  constexpr std::uint32_t kLowest = 0x38800000u;    // 2^-14, the smallest normal f16
  constexpr std::uint32_t kOverflow = 0x477FF000u;  // 65520, rounds to infinity
  out.resize(values.size());
  std::uint32_t special = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(values[i]);
    const std::uint32_t magnitude = x & 0x7FFFFFFFu;
    const std::uint32_t rounded = magnitude + 0xFFFu + ((magnitude >> 13) & 1u);
    out[i] = static_cast<std::uint16_t>(((x >> 16) & 0x8000u) | ((rounded - 0x38000000u) >> 13));
    special += magnitude - kLowest >= kOverflow - kLowest ? 1u : 0u;
  }
  if (special == 0) return;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(values[i]) & 0x7FFFFFFFu;
    if (magnitude - kLowest >= kOverflow - kLowest) out[i] = f32_to_f16(values[i]);
  }
}

Result<void> write_floats(const KernelCall& call, std::uint32_t address, const std::vector<float>& values,
                          std::uint32_t element_bytes, std::vector<std::uint16_t>& halves) {
  if (element_bytes == 4) return call.memory.write(call.tile, address, std::as_bytes(std::span<const float>(values)));
  narrow_to_f16(values, halves);
  return call.memory.write(call.tile, address, std::as_bytes(std::span<const std::uint16_t>(halves)));
}

// Buffers shared by the calls of one kernel; the model runs one command at a time.
struct Scratch {
  std::vector<std::byte> bytes;
  std::vector<float> left, right, output;
  std::vector<std::uint16_t> halves;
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
    ZAR_TRY(read_floats(call, c.input_addresses[0], rows * inner, element_bytes, s.halves, s.left));
    ZAR_TRY(read_floats(call, c.input_addresses[1], inner * columns, element_bytes, s.halves, s.right));
    if (initialize) {
      s.output.assign(rows * columns, 0.0f);
    } else {
      ZAR_TRY(read_floats(call, c.output_address, rows * columns, element_bytes, s.halves, s.output));
    }
    multiply(rows, inner, columns, s.left.data(), s.right.data(), s.output.data());
    return write_floats(call, c.output_address, s.output, element_bytes, s.halves);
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
      return kernel_failure(
          fmt::format("{} widens {} weights of a [{}] block", kernel_context(call), elements, fmt::join(shape, ", ")));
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
