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
#include "zar/sim/tensor_homes.hpp"

namespace zar::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time in milliseconds as a double, measured on the steady clock so that wall-clock
// adjustments cannot make a phase time negative.
double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A value in [-1, 1) with 24 significant bits, from a hash of (matrix, index).
float hashed_value(std::uint64_t matrix, std::uint64_t index) {
  // Both the index and the matrix tag feed the seed, so the left (tag 1) and right (tag 2)
  // matrices get different values at the same index; the shifts and multiplies that follow spread
  // every input bit over the word.
  std::uint64_t x = index * 0x9E3779B97F4A7C15u + matrix * 0xD1B54A32D192ED03u;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  x ^= x >> 31;
  // The top 24 bits give an integer in [0, 2^24), which a float holds exactly; times 2^-23 that is
  // [0, 2), and minus 1 it is [-1, 1). For example, 2^23 maps to 0.0 and 2^24 - 1 maps to 1 -
  // 2^-23.
  return static_cast<float>(x >> 40) * 0x1p-23f - 1.0f;
}

std::uint32_t element_bytes(const BlockedGemmConfig& config) { return config.data_type.element_bytes(); }
// Every data type other than F32 holds its activations as f16, so this one test picks between the
// f32 and f16 paths throughout the file.
bool is_f32(const BlockedGemmConfig& config) {
  return std::holds_alternative<GemmDataType::F32>(config.data_type.value);
}

// The value an activation element takes in memory, and its bytes.
float held_activation(const BlockedGemmConfig& config, float value) {
  // For the f16 types the value is rounded through f16 and back, so the reference starts from
  // exactly what the loader writes with put_element.
  return is_f32(config) ? value : f16_to_f32(f32_to_f16(value));
}

// A size of 4 writes the f32 bit pattern, and any other size writes an f16. Callers handle 1-byte
// FP8 weights themselves before reaching this.
void put_element(std::byte* out, float value, std::uint32_t bytes) {
  if (bytes == 4) {
    std::memcpy(out, &value, 4);
  } else {
    const std::uint16_t h = f32_to_f16(value);
    std::memcpy(out, &h, 2);
  }
}

// The inverse of put_element for the same size: 4 bytes are read as f32, and anything else is read
// as f16 and widened.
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

// A block past the end of `scales`, including every block when the span is empty, falls back to
// the configuration's scale.
std::int8_t block_scale(std::span<const std::int8_t> scales, std::size_t block, const BlockedGemmConfig& config) {
  return block < scales.size() ? scales[block] : config.data_type.weight_scale();
}

}  // namespace

GemmOperands deterministic_gemm_operands(const BlockedGemmConfig& config) {
  GemmOperands operands;
  // Dimensions are widened to size_t before multiplying, so the product of two 16-bit sizes does
  // not overflow.
  const std::size_t left = std::size_t{config.rows} * config.inner_dimension;
  const std::size_t right = std::size_t{config.inner_dimension} * config.columns;
  operands.left.resize(left);
  operands.right.resize(right);
  for (std::size_t i = 0; i < left; ++i) operands.left[i] = hashed_value(1, i);
  for (std::size_t i = 0; i < right; ++i) operands.right[i] = hashed_value(2, i);
  return operands;
}

Result<std::vector<std::int8_t>> right_block_scales(const BlockedGemmConfig& config, const BlockedGemmPlan& plan) {
  // Every block starts at the configuration's scale. Types that do not expand their weights, and
  // plans without right blocks, return that unchanged.
  std::vector<std::int8_t> scales(plan.right.size(), config.data_type.weight_scale());
  if (!config.data_type.expands_weights() || plan.right.empty()) return scales;
  // A command's input tensor is mapped to a block index by its offset from the first right block's
  // tensor, so block b is taken to be tensor first + b.
  const std::size_t first = plan.right.front().tensor.value;
  // Tracks which blocks have already been widened by a command, so that a second command can be
  // checked against the first.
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
      // The argument's low byte is read as two's complement, e.g. 0xFE gives -2.
      const auto scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(c.arguments[1]));
      // Repeating a command with the same scale is accepted; only conflicting scales fail.
      if (seen[block] && scales[block] != scale) {
        return program_failure(
            fmt::format("right block tensor {} is widened with scales {} and {}", tensor, scales[block], scale));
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
  // Positions not covered by any right block stay 0, because only block ranges are written.
  held.right.assign(operands.right.size(), 0.0f);
  for (std::size_t b = 0; b < plan.right.size(); ++b) {
    const BlockPlacement& block = plan.right[b];
    const std::int8_t scale = block_scale(scales, b, config);
    for (std::size_t k = block.row_start; k < std::size_t{block.row_start} + block.rows; ++k) {
      for (std::size_t n = block.column_start; n < std::size_t{block.column_start} + block.columns; ++n) {
        const float w = operands.right[k * config.columns + n];
        // Dividing by 2^scale before quantising, and letting the expansion multiply back, mirrors
        // how load_gemm_operands encodes the block and how the widening kernel decodes it. With
        // scale -2, w = 0.3 is stored as f143(1.2) and held as that value times 2^-2, rounded to
        // f16.
        const std::uint8_t stored = f32_to_f143(std::ldexp(w, -scale));
        held.right[k * config.columns + n] = f16_to_f32(expand_f143_to_f16(stored, scale));
      }
    }
  }
  return held;
}

Result<void> load_gemm_operands(TileMemory& memory, const BlockedGemmConfig& config, const BlockedGemmPlan& plan,
                                const GemmOperands& operands, std::span<const std::int8_t> scales) {
  // The index locates each block's Home allocation; store_home writes through it.
  const AllocationIndex index(plan.schedule.allocations);
  const std::uint32_t e = element_bytes(config);
  // A single buffer is reused for every block and resized to that block's byte count.
  std::vector<std::byte> bytes;
  for (const BlockPlacement& block : plan.left) {
    bytes.resize(std::size_t{block.rows} * block.columns * e);
    for (std::size_t r = 0; r < block.rows; ++r) {
      for (std::size_t k = 0; k < block.columns; ++k) {
        // For a left block, column_start and columns run along the inner dimension, so
        // block.columns is the K of the layout.
        const float v = operands.left[(block.row_start + r) * config.inner_dimension + block.column_start + k];
        put_element(bytes.data() + (r * block.columns + k) * e, v, e);
      }
    }
    ZAR_TRY(store_home(memory, index, block.tensor, block.tile, bytes));
  }
  // Right blocks use the stored weight size, which can differ from the activation size: 1 selects
  // the FP8 path below.
  const std::uint32_t w = config.data_type.weight_element_bytes();
  for (std::size_t b = 0; b < plan.right.size(); ++b) {
    const BlockPlacement& block = plan.right[b];
    bytes.resize(std::size_t{block.rows} * block.columns * w);
    const std::int8_t scale = block_scale(scales, b, config);
    for (std::size_t k = 0; k < block.rows; ++k) {
      for (std::size_t n = 0; n < block.columns; ++n) {
        const float v = operands.right[(block.row_start + k) * config.columns + block.column_start + n];
        std::byte* out = bytes.data() + (k * block.columns + n) * w;
        // An FP8 weight is written as one f143 byte, scaled by 2^-scale exactly as in
        // held_gemm_operands.
        if (w == 1) {
          *out = static_cast<std::byte>(f32_to_f143(std::ldexp(v, -scale)));
        } else {
          put_element(out, v, w);
        }
      }
    }
    ZAR_TRY(store_home(memory, index, block.tensor, block.tile, bytes));
  }
  return {};
}

Result<std::vector<float>> read_gemm_output(const TileMemory& memory, const BlockedGemmConfig& config,
                                            const BlockedGemmPlan& plan) {
  const AllocationIndex index(plan.schedule.allocations);
  const std::uint32_t e = element_bytes(config);
  // Elements covered by no output block read back as 0.
  std::vector<float> output(std::size_t{config.rows} * config.columns, 0.0f);
  std::vector<std::byte> bytes;
  for (const BlockPlacement& block : plan.output) {
    bytes.resize(std::size_t{block.rows} * block.columns * e);
    // A failed read is returned with the block's coordinates added to its context.
    auto read = load_home(memory, index, block.tensor, block.tile, bytes);
    if (!read) {
      return std::unexpected(
          read.error().with_context(fmt::format("reading output block ({}, {})", block.block_row, block.block_column)));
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
  // A failure report names the first failing element; the exact product and bound are reported
  // only for the f16 types, since F32 has no bound check.
  if (!passed()) {
    std::string out = fmt::format("{} of {} elements differ from the reference", mismatches, checked);
    if (outside_bound > 0) out += fmt::format(", {} lie outside the bound", outside_bound);
    out += fmt::format("; first ({}, {}): {}, reference {}", row, column, value, reference);
    if (!f32) out += fmt::format(", exact product {} +- {}", exact, bound);
    return out;
  }
  // An F32 pass means every checked element equals its reference, so the largest error is
  // necessarily 0.
  if (f32) return fmt::format("equal to the reference ({} elements, largest error 0)", checked);
  return fmt::format(
      "equal to the reference ({} elements); largest error against the exact product {:.3g} ({:.3g} "
      "of its bound)",
      checked, largest_error, largest_error_ratio);
}

namespace {

// The reference and the checks of one output row at a time.
class RowComparer {
 public:
  RowComparer(const BlockedGemmConfig& config, const GemmOperands& held, std::span<const float> output,
              GemmComparison& result)
      : held_(held),
        output_(output),
        result_(result),
        inner_(config.inner_dimension),
        columns_(config.columns),
        inner_block_(std::max<std::size_t>(config.inner_block_dimension, 1)),
        inner_blocks_(static_cast<double>(inner_ / inner_block_)),
        rounded_(columns_),
        sum_(columns_),
        exact_(columns_),
        magnitude_(columns_) {}

  void compare(std::size_t r) {
    // Row r of the held left matrix, which is row-major with inner_ elements per row.
    const float* a = held_.left.data() + r * inner_;
    reference(a);
    if (!result_.f32) exact_product(a);
    for (std::size_t n = 0; n < columns_; ++n) {
      const float value = output_[r * columns_ + n];
      ++result_.checked;
      // The reference reproduces the kernels' rounding, so exact float equality is required.
      const bool equal = value == rounded_[n];
      double bound = 0;
      bool inside = true;
      double error = std::fabs(double(value) - double(rounded_[n]));
      if (!result_.f32) {
        error = std::fabs(double(value) - exact_[n]);
        // For example, with g = 2 and sum |a_k * b_k| = 8, the bound is 2 * (8/1024 + 2^-24),
        // about 0.0156.
        bound = inner_blocks_ * (0x1p-10 * magnitude_[n] + 0x1p-24);
        inside = error <= bound;
        result_.largest_error_ratio = std::max(result_.largest_error_ratio, error / bound);
      }
      // Comparisons with NaN are false, so NaN is tested explicitly to make it the recorded
      // largest error.
      if (std::isnan(error) || error > result_.largest_error) result_.largest_error = error;
      if (!equal) ++result_.mismatches;
      if (!inside) ++result_.outside_bound;
      // Rows are compared in ascending order and columns ascending within a row, so the recorded
      // failure is the first in row-major order among the checked rows.
      if ((!equal || !inside) && !failure_recorded_) {
        failure_recorded_ = true;
        result_.row = r;
        result_.column = n;
        result_.value = value;
        result_.reference = rounded_[n];
        result_.exact = exact_[n];
        result_.bound = bound;
      }
    }
  }

 private:
  // Rounds where the kernels do: f32 sums in ascending k, and for the f16 types the accumulator
  // rounded to f16 after every inner block.
  void reference(const float* a) {
    // One f32 sum per output column, accumulated across the whole row.
    std::fill(sum_.begin(), sum_.end(), 0.0f);
    for (std::size_t k0 = 0; k0 < inner_; k0 += inner_block_) {
      // The last inner block may be shorter, e.g. inner 100 with blocks of 32 ends with a block of
      // 4.
      for (std::size_t k = k0; k < std::min(inner_, k0 + inner_block_); ++k) {
        const float x = a[k];
        const float* b = held_.right.data() + k * columns_;
        // The product and the sum round separately, as in the kernels; the file's
        // -ffp-contract=off keeps them from being fused.
        for (std::size_t n = 0; n < columns_; ++n) sum_[n] = sum_[n] + x * b[n];
      }
      if (!result_.f32) {
        // The f16 accumulator is rounded after each inner block, which is where the f16 kernels
        // store C between blocks.
        for (std::size_t n = 0; n < columns_; ++n) sum_[n] = f16_to_f32(f32_to_f16(sum_[n]));
      }
    }
    rounded_ = sum_;
  }

  // The exact product of the held values and the sum of the magnitudes of its terms. Products of
  // two f16 values have at most 22 significant bits, so each is exact in double.
  void exact_product(const float* a) {
    std::fill(exact_.begin(), exact_.end(), 0.0);
    std::fill(magnitude_.begin(), magnitude_.end(), 0.0);
    for (std::size_t k = 0; k < inner_; ++k) {
      const double x = a[k];
      const float* b = held_.right.data() + k * columns_;
      for (std::size_t n = 0; n < columns_; ++n) {
        const double p = x * b[n];
        // The total is accumulated in double, far finer than the f16 output, so it stands in for
        // the exact product in the bound check.
        exact_[n] += p;
        // The sum of the term magnitudes scales the bound in compare.
        magnitude_[n] += std::fabs(p);
      }
    }
  }

  const GemmOperands& held_;
  std::span<const float> output_;
  // The caller's comparison, which compare updates in place across rows.
  GemmComparison& result_;
  std::size_t inner_, columns_, inner_block_;
  double inner_blocks_;
  std::vector<float> rounded_, sum_;
  std::vector<double> exact_, magnitude_;
  // Ensures that only the first failing element is recorded in result_.
  bool failure_recorded_ = false;
};

}  // namespace

GemmComparison compare_gemm_output(const BlockedGemmConfig& config, const GemmOperands& held,
                                   std::span<const float> output, std::size_t row_step) {
  GemmComparison result;
  result.f32 = is_f32(config);
  RowComparer comparer(config, held, output, result);
  // A row step of 0 is treated as 1.
  row_step = std::max<std::size_t>(row_step, 1);
  for (std::size_t r = 0; r < config.rows; r += row_step) comparer.compare(r);
  // Adds the last row unless the stride already reached it: 10 rows with step 4 check 0, 4, 8 and
  // 9, while 9 rows check only 0, 4 and 8.
  if (config.rows > 0 && (config.rows - 1) % row_step != 0) comparer.compare(config.rows - 1);
  return result;
}

Result<GemmSimulationReport> simulate_gemm_plan(const BlockedGemmConfig& config, const BlockedGemmPlan& plan,
                                                const GemmSimulationOptions& options) {
  GemmSimulationReport report;
  const exchange::Topology topology = exchange::Topology::v420();
  const Schedule& schedule = plan.schedule;

  Clock::time_point start = Clock::now();
  const AllocationIndex index(schedule.allocations);
  // Exchanges are lowered first, because tile programs are assembled from the schedule together
  // with the lowered exchanges; failures in either step become compile errors.
  auto exchanges = schedule.lower_exchanges_with_index(topology, index);
  if (!exchanges) return std::unexpected(SimError::compile(exchanges.error()));
  auto programs = assemble_tile_programs(schedule, index, *exchanges);
  if (!programs) return std::unexpected(SimError::compile(programs.error()));
  report.lower_ms = milliseconds_since(start);

  start = Clock::now();
  // Timing is checked before any memory is loaded, so a violation fails without running the
  // programs.
  ZAR_TRY_ASSIGN(report.timing, check_tile_program_timing(*programs, *exchanges, topology));
  report.timing_ms = milliseconds_since(start);

  start = Clock::now();
  TileMemory memory(schedule.tile_count);
  // Scales are taken from the plan's expansion commands before loading, because both the loader
  // and the reference must quantise each block with the scale the machine widens it with.
  ZAR_TRY_ASSIGN(const std::vector<std::int8_t> scales, right_block_scales(config, plan));
  const GemmOperands operands = deterministic_gemm_operands(config);
  ZAR_TRY(load_gemm_operands(memory, config, plan, operands, scales));
  KernelRegistry kernels;
  ZAR_TRY(add_gemm_kernels(kernels, config));
  report.load_ms = milliseconds_since(start);

  start = Clock::now();
  ZAR_TRY_ASSIGN(report.execution, execute_tile_programs(*programs, *exchanges, topology, kernels, memory));
  report.execute_ms = milliseconds_since(start);
  // The pages touched are read after execution, once loading and the run have both written memory.
  report.pages = memory.pages();

  start = Clock::now();
  ZAR_TRY_ASSIGN(const std::vector<float> output, read_gemm_output(memory, config, plan));
  // The reference uses the same operands and scales as the load, so it sees the values the machine
  // holds.
  const GemmOperands held = held_gemm_operands(config, plan, operands, scales);
  report.comparison = compare_gemm_output(config, held, output, options.row_step);
  report.compare_ms = milliseconds_since(start);
  return report;
}

Result<GemmSimulationReport> simulate_blocked_gemm(const BlockedGemmConfig& config,
                                                   const GemmSimulationOptions& options) {
  auto plan = plan_blocked_gemm(config);
  // A planning failure is returned as a compile error, matching the lowering failures in
  // simulate_gemm_plan.
  if (!plan) return std::unexpected(SimError::compile(plan.error()));
  return simulate_gemm_plan(config, *plan, options);
}

}  // namespace zar::sim
