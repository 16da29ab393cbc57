#pragma once
// Host kernels of the blocked GEMM family, and the block layout they share.
//
// Block layout: every block is row-major with its elements packed, no padding; e is the element
// size in bytes, K the inner block dimension and N the block (column) dimension of the plan.
//
//   left block (A16 with f16)   rows x K   element (r, k) at byte (r * K + k) * e
//   right block                 K x N      element (k, n) at byte (k * N + n) * stored weight size
//   widened right block (FP8)   K x N      the same positions, 2-byte f16 elements
//   output block, accumulator   rows x N   element (r, n) at byte (r * N + n) * e   (C16 with f16)
//
// Rows are contiguous and in order, so rows [a, b) of an output block are its bytes
// [a * N * e, b * N * e): the evacuation chunks of a plan are exactly such row ranges. An F32
// accumulator of 2 rows with N = 64 at 0x80000:
//
//   0x80000  c[0][0] c[0][1] ... c[0][63]   0x80100  c[1][0] ... c[1][63]   0x80200 (end)
//
// Products. For one inner block, "gemm_<t>_init_*" computes C = A x B and "gemm_<t>_accumulate_*"
// C = C + A x B; the "_small_rows" variants take blocks of the plan's base row count, the
// "_large_rows" ones blocks of one row more. Each output element is computed in f32 as
//     acc = init ? +0 : C[r][n];   for k = 0 .. K-1:  acc = acc + A[r][k] * B[k][n]
// with every product and every sum rounded to f32 (no fused multiply-add), and stored as f32, or
// for the f16 kernels rounded once to f16 (ties to even). Over a whole plan an F32 output element
// is therefore the f32 dot product over the whole inner dimension in ascending order.
//
// "expand_f8_f143_to_f16" widens arguments[0] f143 weights, each times 2^scale where the scale is
// arguments[1] read as a two's-complement byte, to f16 (float_formats.hpp). "copy_u64" copies a
// finished chunk (kernels.hpp).
//
// Device kernels are compiled for a plan's geometry; so are these: the row counts come from the
// plan's configuration, and a command that carries a shape (profile metadata) must agree with it.

#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/sim/kernels.hpp"

namespace zar::sim {

// Adds the product kernels of `config.data_type` for plans of `config`'s geometry, the FP8
// expansion when the weights are FP8, and "copy_u64". Fails with a Program error when `config` is
// not a valid blocked GEMM configuration.
Result<void> add_gemm_kernels(KernelRegistry& registry, const BlockedGemmConfig& config);

}  // namespace zar::sim
