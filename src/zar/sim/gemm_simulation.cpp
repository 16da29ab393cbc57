// Built with -ffp-contract=off: the F32 reference must round every product and sum in the order
// the kernels do. Built with -O3 to vectorise the reference.

#include "zar/sim/gemm_simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "zar/compiler/gemm/blocked_gemm_geometry.hpp"
#include "zar/compiler/gemm/gemm_types.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"
#include "zar/compiler/lowering/exchange_lowering.hpp"
#include "zar/sim/float_formats.hpp"
#include "zar/sim/gemm_kernels.hpp"

namespace zar::sim {
namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A value in [-1, 1) with 24 significant bits, from a hash of (matrix, index).
float hashed_value(std::uint64_t matrix, std::uint64_t index) {
  std::uint64_t x = index * 0x9E3779B97F4A7C15u + matrix * 0xD1B54A32D192ED03u;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  x ^= x >> 31;
  return static_cast<float>(x >> 40) * 0x1p-23f - 1.0f;
}

std::uint32_t element_bytes(const BlockedGemmConfig& config) { return config.data_type.element_bytes(); }
bool is_f32(const BlockedGemmConfig& config) { return std::holds_alternative<GemmDataType::F32>(config.data_type.value); }

// The value an activation element takes in memory, and its bytes.
float held_activation(const BlockedGemmConfig& config, float value) {
  return is_f32(config) ? value : f16_to_f32(f32_to_f16(value));
}

void put_element(std::byte* out, float value, std::uint32_t bytes) {
  if (bytes == 4) {
    std::memcpy(out, &value, 4);
  } else {
    const std::uint16_t h = f32_to_f16(value);
    std::memcpy(out, &h, 2);
  }
}

float get_element(const std::byte* in, std::uint32_t bytes) {
  if (bytes == 4) {
    float value;
    std::memcpy(&value, in, 4);
    return value;
  }
  std::uint16_t h;
  std::memcpy(&h, in, 2);
  return f16_to_f32(h);
}

// The Home allocation of a resident block, which must hold at least `bytes`.
Result<const Allocation*> block_home(const AllocationIndex& index, const BlockPlacement& block, std::uint32_t bytes) {
  for (const Allocation& a : index.at(block.tensor, block.tile)) {
    if (!a.kind.has_home_address()) continue;
    if (a.size < bytes) {
      return program_failure(fmt::format("the home of tensor {} on tile {} holds {} bytes, not the block's {}",
                                         block.tensor.value, block.tile, a.size, bytes));
    }
    return &a;
  }
  return program_failure(fmt::format("tensor {} has no home on tile {}", block.tensor.value, block.tile));
}

std::int8_t block_scale(std::span<const std::int8_t> scales, std::size_t block, const BlockedGemmConfig& config) {
  return block < scales.size() ? scales[block] : config.data_type.weight_scale();
}

}  // namespace

GemmOperands deterministic_gemm_operands(const BlockedGemmConfig& config) {
  GemmOperands operands;
  const std::size_t left = std::size_t{config.rows} * config.inner_dimension;
  const std::size_t right = std::size_t{config.inner_dimension} * config.columns;
  operands.left.resize(left);
  operands.right.resize(right);
  for (std::size_t i = 0; i < left; ++i) operands.left[i] = hashed_value(1, i);
  for (std::size_t i = 0; i < right; ++i) operands.right[i] = hashed_value(2, i);
  return operands;
}

Result<std::vector<std::int8_t>> right_block_scales(const BlockedGemmConfig& config, const BlockedGemmPlan& plan) {
  std::vector<std::int8_t> scales(plan.right.size(), config.data_type.weight_scale());
  if (!config.data_type.expands_weights() || plan.right.empty()) return scales;
  const std::size_t first = plan.right.front().tensor.value;
  std::vector<bool> seen(plan.right.size(), false);
  for (const Phase& phase : plan.schedule.phases) {
    const Phase::Compute* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& c : compute->commands) {
      if (std::string_view(c.specialization.operation) != kExpandF8WeightsKernel || c.inputs.empty() ||
          c.arguments.size() < 2) {
        continue;
      }
      const std::size_t tensor = c.inputs[0].value;
      if (tensor < first || tensor - first >= plan.right.size()) continue;
      const std::size_t block = tensor - first;
      const auto scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(c.arguments[1]));
      if (seen[block] && scales[block] != scale) {
        return program_failure(fmt::format("right block tensor {} is widened with scales {} and {}", tensor,
                                           scales[block], scale));
      }
      scales[block] = scale;
      seen[block] = true;
    }
  }
  return scales;
}

GemmOperands held_gemm_operands(const BlockedGemmConfig& config, const BlockedGemmPlan& plan,
                                const GemmOperands& operands, std::span<const std::int8_t> scales) {
  GemmOperands held;
  held.left.resize(operands.left.size());
  for (std::size_t i = 0; i < operands.left.size(); ++i) held.left[i] = held_activation(config, operands.left[i]);
  if (!config.data_type.expands_weights()) {
    held.right.resize(operands.right.size());
    for (std::size_t i = 0; i < operands.right.size(); ++i) held.right[i] = held_activation(config, operands.right[i]);
    return held;
  }
  held.right.assign(operands.right.size(), 0.0f);
  for (std::size_t b = 0; b < plan.right.size(); ++b) {
    const BlockPlacement& block = plan.right[b];
    const std::int8_t scale = block_scale(scales, b, config);
    for (std::size_t k = block.row_start; k < std::size_t{block.row_start} + block.rows; ++k) {
      for (std::size_t n = block.column_start; n < std::size_t{block.column_start} + block.columns; ++n) {
        const float w = operands.right[k * config.columns + n];
        const std::uint8_t stored = f32_to_f143(std::ldexp(w, -scale));
        held.right[k * config.columns + n] = f16_to_f32(expand_f143_to_f16(stored, scale));
      }
    }
  }
  return held;
}

Result<void> load_gemm_operands(TileMemory& memory, const BlockedGemmConfig& config, const BlockedGemmPlan& plan,
                                const GemmOperands& operands, std::span<const std::int8_t> scales) {
  const AllocationIndex index(plan.schedule.allocations);
  const std::uint32_t e = element_bytes(config);
  std::vector<std::byte> bytes;
  for (const BlockPlacement& block : plan.left) {
    const std::uint32_t size = std::uint32_t{block.rows} * block.columns * e;
    ZAR_TRY_ASSIGN(const Allocation* home, block_home(index, block, size));
    bytes.resize(size);
    for (std::size_t r = 0; r < block.rows; ++r) {
      for (std::size_t k = 0; k < block.columns; ++k) {
        const float v = operands.left[(block.row_start + r) * config.inner_dimension + block.column_start + k];
        put_element(bytes.data() + (r * block.columns + k) * e, v, e);
      }
    }
    ZAR_TRY(memory.write(block.tile, home->address, bytes));
  }
  const std::uint32_t w = config.data_type.weight_element_bytes();
  for (std::size_t b = 0; b < plan.right.size(); ++b) {
    const BlockPlacement& block = plan.right[b];
    const std::uint32_t size = std::uint32_t{block.rows} * block.columns * w;
    ZAR_TRY_ASSIGN(const Allocation* home, block_home(index, block, size));
    bytes.resize(size);
    const std::int8_t scale = block_scale(scales, b, config);
    for (std::size_t k = 0; k < block.rows; ++k) {
      for (std::size_t n = 0; n < block.columns; ++n) {
        const float v = operands.right[(block.row_start + k) * config.columns + block.column_start + n];
        std::byte* out = bytes.data() + (k * block.columns + n) * w;
        if (w == 1) {
          *out = static_cast<std::byte>(f32_to_f143(std::ldexp(v, -scale)));
        } else {
          put_element(out, v, w);
        }
      }
    }
    ZAR_TRY(memory.write(block.tile, home->address, bytes));
  }
  return {};
}

Result<std::vector<float>> read_gemm_output(const TileMemory& memory, const BlockedGemmConfig& config,
                                            const BlockedGemmPlan& plan) {
  const AllocationIndex index(plan.schedule.allocations);
  const std::uint32_t e = element_bytes(config);
  std::vector<float> output(std::size_t{config.rows} * config.columns, 0.0f);
  std::vector<std::byte> bytes;
  for (const BlockPlacement& block : plan.output) {
    const std::uint32_t size = std::uint32_t{block.rows} * block.columns * e;
    ZAR_TRY_ASSIGN(const Allocation* home, block_home(index, block, size));
    bytes.resize(size);
    auto read = memory.read(block.tile, home->address, bytes);
    if (!read) {
      return std::unexpected(read.error().with_context(
          fmt::format("reading output block ({}, {})", block.block_row, block.block_column)));
    }
    for (std::size_t r = 0; r < block.rows; ++r) {
      for (std::size_t n = 0; n < block.columns; ++n) {
        output[(block.row_start + r) * config.columns + block.column_start + n] =
            get_element(bytes.data() + (r * block.columns + n) * e, e);
      }
    }
  }
  return output;
}

std::string GemmComparison::describe() const {
  if (!passed()) {
    return fmt::format("{} of {} elements outside their tolerance; first ({}, {}): {} against {} +- {}", outside,
                       checked, row, column, value, reference, tolerance);
  }
  if (exact) return fmt::format("largest error {} (exact in f32, {} elements)", largest_error, checked);
  return fmt::format("largest error {:.3g} ({:.3g} of its tolerance, {} elements)", largest_error,
                     largest_error_ratio, checked);
}

GemmComparison compare_gemm_output(const BlockedGemmConfig& config, const GemmOperands& held,
                                   std::span<const float> output, std::size_t row_step) {
  GemmComparison result;
  result.exact = is_f32(config);
  const std::size_t rows = config.rows, inner = config.inner_dimension, columns = config.columns;
  const double inner_blocks = config.inner_block_dimension == 0 ? 1.0 : double(inner / config.inner_block_dimension);
  row_step = std::max<std::size_t>(row_step, 1);
  std::vector<double> sum(columns), magnitude(columns);
  std::vector<float> f32_sum(columns);
  auto check_row = [&](std::size_t r) {
    const float* a = held.left.data() + r * inner;
    if (result.exact) {
      std::fill(f32_sum.begin(), f32_sum.end(), 0.0f);
      for (std::size_t k = 0; k < inner; ++k) {
        const float x = a[k];
        const float* b = held.right.data() + k * columns;
        for (std::size_t n = 0; n < columns; ++n) f32_sum[n] = f32_sum[n] + x * b[n];
      }
    } else {
      std::fill(sum.begin(), sum.end(), 0.0);
      std::fill(magnitude.begin(), magnitude.end(), 0.0);
      for (std::size_t k = 0; k < inner; ++k) {
        const double x = a[k];
        const float* b = held.right.data() + k * columns;
        for (std::size_t n = 0; n < columns; ++n) {
          const double p = x * b[n];  // exact: two 11-bit significands
          sum[n] += p;
          magnitude[n] += std::fabs(p);
        }
      }
    }
    for (std::size_t n = 0; n < columns; ++n) {
      const double value = output[r * columns + n];
      const double reference = result.exact ? double(f32_sum[n]) : sum[n];
      const double tolerance = result.exact ? 0.0 : inner_blocks * (0x1p-10 * magnitude[n] + 0x1p-24);
      const double error = std::fabs(value - reference);
      ++result.checked;
      const bool inside = result.exact ? float(value) == f32_sum[n] : error <= tolerance;
      if (!inside) {
        if (result.outside++ == 0) {
          result.row = r;
          result.column = n;
          result.value = value;
          result.reference = reference;
          result.tolerance = tolerance;
        }
        if (std::isnan(error)) result.largest_error = error;
      }
      if (error > result.largest_error) result.largest_error = error;
      if (!result.exact && tolerance > 0) result.largest_error_ratio = std::max(result.largest_error_ratio, error / tolerance);
    }
  };
  for (std::size_t r = 0; r < rows; r += row_step) check_row(r);
  if (rows > 0 && (rows - 1) % row_step != 0) check_row(rows - 1);
  return result;
}

Result<GemmSimulationReport> simulate_gemm_plan(const BlockedGemmConfig& config, const BlockedGemmPlan& plan,
                                                const GemmSimulationOptions& options) {
  GemmSimulationReport report;
  const exchange::Topology topology = exchange::Topology::v420();
  const Schedule& schedule = plan.schedule;

  Clock::time_point start = Clock::now();
  const AllocationIndex index(schedule.allocations);
  auto exchanges = schedule.lower_exchanges_with_index(topology, index);
  if (!exchanges) return std::unexpected(SimError::compile(exchanges.error()));
  auto programs = assemble_tile_programs(schedule, index, *exchanges);
  if (!programs) return std::unexpected(SimError::compile(programs.error()));
  report.lower_ms = milliseconds_since(start);

  start = Clock::now();
  ZAR_TRY_ASSIGN(report.timing, check_tile_program_timing(*programs, *exchanges, topology));
  report.timing_ms = milliseconds_since(start);

  start = Clock::now();
  TileMemory memory(schedule.tile_count);
  ZAR_TRY_ASSIGN(const std::vector<std::int8_t> scales, right_block_scales(config, plan));
  const GemmOperands operands = deterministic_gemm_operands(config);
  ZAR_TRY(load_gemm_operands(memory, config, plan, operands, scales));
  KernelRegistry kernels;
  ZAR_TRY(add_gemm_kernels(kernels, config));
  report.load_ms = milliseconds_since(start);

  start = Clock::now();
  ZAR_TRY_ASSIGN(report.execution, execute_tile_programs(*programs, *exchanges, topology, kernels, memory));
  report.execute_ms = milliseconds_since(start);
  report.pages = memory.pages();

  start = Clock::now();
  ZAR_TRY_ASSIGN(const std::vector<float> output, read_gemm_output(memory, config, plan));
  const GemmOperands held = held_gemm_operands(config, plan, operands, scales);
  report.comparison = compare_gemm_output(config, held, output, options.row_step);
  report.compare_ms = milliseconds_since(start);
  return report;
}

Result<GemmSimulationReport> simulate_blocked_gemm(const BlockedGemmConfig& config,
                                                   const GemmSimulationOptions& options) {
  auto plan = plan_blocked_gemm(config);
  if (!plan) return std::unexpected(SimError::compile(plan.error()));
  return simulate_gemm_plan(config, *plan, options);
}

}  // namespace zar::sim
