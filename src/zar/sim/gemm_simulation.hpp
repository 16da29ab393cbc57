#pragma once
// A blocked GEMM plan on the host model: deterministic operands loaded into the resident blocks,
// the lowered programs run, the output blocks read back and compared with a host product.
//
// What the output must match. The reference is a host product of the values the machine holds
// (inputs rounded to f16 for the f16 types, FP8 weights widened with their block's scale) that
// rounds exactly where and how the kernels do (gemm_kernels.hpp), so every element must be equal:
//   F32:  the f32 dot product over the whole inner dimension in ascending order;
//   F16, F16 with FP8 weights: per inner block an f32 sum in ascending order started from the
//         accumulator, rounded to f16 after each block.
// As a check on the reference and a measure of the f16 accumulation, the f16 types must also lie
// within g * 2^-10 * sum_k |a_k * b_k| + g * 2^-24 of the exact product (g inner blocks): twice the
// worst case of one f16 rounding of the accumulator per block plus the f32 sums in between.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/exchange/topology.hpp"
#include "zar/sim/executor.hpp"
#include "zar/sim/sim_error.hpp"
#include "zar/sim/tile_memory.hpp"
#include "zar/sim/timing_check.hpp"

namespace zar::sim {

// Row-major matrices: left is rows x inner_dimension, right inner_dimension x columns.
struct GemmOperands {
  std::vector<float> left;
  std::vector<float> right;
};

// Returns deterministic values in [-1, 1), each a hash of its position.
GemmOperands deterministic_gemm_operands(const BlockedGemmConfig& config);

// Returns the scale each FP8 right block (in plan.right order) is widened with: argument 1 of
// the expansion commands that read it, or the configuration's scale for a block none reads. Fails
// with a Program error when two commands widen one block with different scales.
Result<std::vector<std::int8_t>> right_block_scales(const BlockedGemmConfig& config, const BlockedGemmPlan& plan);

// Returns the operands as the machine holds them after loading (and, for FP8 weights, widening):
// rounded to f16 for the f16 types, right blocks quantised to f143 with `scales` (one per right
// block) and widened back for FP8 weights, unchanged for F32.
GemmOperands held_gemm_operands(const BlockedGemmConfig& config, const BlockedGemmPlan& plan,
                                const GemmOperands& operands, std::span<const std::int8_t> scales);

// Stores every left and right block into its Home allocation, in the block layout of
// gemm_kernels.hpp and the stored element format (FP8 right blocks quantised with `scales`).
// Fails with a Program error when a block has no Home allocation large enough.
Result<void> load_gemm_operands(TileMemory& memory, const BlockedGemmConfig& config, const BlockedGemmPlan& plan,
                                const GemmOperands& operands, std::span<const std::int8_t> scales);

// Reads the output matrix (rows x columns, row-major) from the output blocks' Home allocations.
Result<std::vector<float>> read_gemm_output(const TileMemory& memory, const BlockedGemmConfig& config,
                                            const BlockedGemmPlan& plan);

struct GemmComparison {
  bool f32 = false;
  std::size_t checked = 0;         // output elements compared
  std::size_t mismatches = 0;      // elements that differ from the reference
  std::size_t outside_bound = 0;   // f16 types: elements farther from the exact product than the bound
  double largest_error = 0;        // f16 types: largest |output - exact product|; F32: |output - reference|
  double largest_error_ratio = 0;  // f16 types: largest |output - exact product| / bound
  // The first element that fails a check, in row-major order.
  std::size_t row = 0;
  std::size_t column = 0;
  double value = 0;
  double reference = 0;
  double exact = 0;  // f16 types
  double bound = 0;  // f16 types

  bool passed() const { return mismatches == 0 && outside_bound == 0; }
  // One line, e.g. "equal to the reference (16384 elements); largest error against the exact product
  // 0.0147 (0.0606 of its bound)" or "3 of 16384 elements differ from the reference; first (4, 17):
  // 0.5, reference 0.25, exact product 0.2501 +- 0.001".
  std::string describe() const;
};

// Compares `output` with the reference product of `held` (see above), on rows 0, row_step,
// 2 row_step, ... and the last row.
GemmComparison compare_gemm_output(const BlockedGemmConfig& config, const GemmOperands& held,
                                   std::span<const float> output, std::size_t row_step = 1);

struct GemmSimulationOptions {
  std::size_t row_step = 1;  // compare every row_step-th output row (and the last)
};

struct GemmSimulationReport {
  TimingSummary timing;  // the timing check of the tile programs against the lowered epochs
  ExecutionSummary execution;
  GemmComparison comparison;
  std::size_t pages = 0;  // SRAM pages the run touched
  double lower_ms = 0;
  double timing_ms = 0;
  double load_ms = 0;
  double execute_ms = 0;
  double compare_ms = 0;
};

// Lowers `plan` for the V420, checks the exchange timing of its tile programs, loads deterministic
// operands, runs the programs and compares the output with the host product. A timing violation,
// a memory fault or a kernel the model lacks is an error; an output outside the tolerance is
// reported in the comparison.
Result<GemmSimulationReport> simulate_gemm_plan(const BlockedGemmConfig& config, const BlockedGemmPlan& plan,
                                                const GemmSimulationOptions& options = {});

// Plans `config` with plan_blocked_gemm, then simulate_gemm_plan.
Result<GemmSimulationReport> simulate_blocked_gemm(const BlockedGemmConfig& config,
                                                   const GemmSimulationOptions& options = {});

}  // namespace zar::sim
