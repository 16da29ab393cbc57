#pragma once
// The host reference evaluator of one encoder layer in 32-bit floats, and the row-major host kernels
// it is built from. Every sum is accumulated in a fixed order and nothing is fused, so results are
// bit-for-bit repeatable on one platform.

#include <cstddef>
#include <span>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/graph/encoder.hpp"

namespace zar {

// Returns the rows x columns product of `left` (rows x inner) and `right` (inner x columns); each
// output is the sum over k ascending of left[r, k] * right[k, c], starting from 0.
// REQUIRES: the spans hold exactly rows * inner and inner * columns values (checked; aborts otherwise).
std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                          std::size_t inner, std::size_t columns);

// Normalises every row of `columns` values to mean 0 and variance 1: (x - mean) / sqrt(variance + epsilon),
// without gain or bias. REQUIRES: `input` holds rows * columns values (checked; aborts otherwise).
std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns, float epsilon);

// Replaces every row of `columns` values by its softmax, shifted by the row maximum.
// REQUIRES: `values` holds rows * columns values (checked; aborts otherwise).
void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns);

// Returns the tanh approximation of GELU: 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))).
float gelu(float value);

// The most 32-bit values the reference evaluator holds at once (1 GiB of floats): weights, input,
// and every intermediate matrix of the layer.
inline constexpr std::size_t kMaxReferenceValues = std::size_t{1} << 28;

// Checks that the reference can evaluate `config` in memory, before any matrix is built (the
// weights of EncoderWeights::deterministic included): S, H and heads non-zero with heads dividing H,
// and every matrix size and their sum computed without overflow and within kMaxReferenceValues.
// Fails with "invalid encoder dimensions" or "encoder reference needs {} values, more than the {}
// it evaluates in memory" (Graph errors).
Result<void> check_encoder_reference_dimensions(const EncoderConfig& config);

// Evaluates one encoder layer on `input` (S x H, row-major) with `weights` and returns S x H values.
// Unlike the graph, attention is split into `config.heads` heads whose scores are scaled by
// 1 / sqrt(H / heads). Fails with "encoder input size mismatch", the errors of
// check_encoder_reference_dimensions, or a Graph error naming a weight matrix whose size does not
// match the configuration.
Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                             const EncoderWeights& weights);

}  // namespace zar
