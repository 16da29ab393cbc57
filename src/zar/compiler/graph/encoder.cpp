/*
 * Builds the tensor graph of one encoder layer from an EncoderConfig and makes the matching
 * deterministic weight matrices. `encoder_graph` checks the dimensions first. It then declares the
 * input and the six weights, and chains the fifteen operations in a fixed order, so tensor ids are
 * fixed: 0 to 6 are leaves and 7 to 21 are operation outputs. Each builder failure returns early
 * through ZAR_TRY_ASSIGN. `EncoderWeights::deterministic` fills each row-major matrix from index
 * residues modulo 101.
 */
#include "zar/compiler/graph/encoder.hpp"

#include <cmath>
#include <cstdint>

#include "zar/compiler/core/debug.hpp"

namespace zar {

std::string debug_string(const EncoderConfig& c) {
  return DebugStruct("EncoderConfig")
      .field("sequence", c.sequence)
      .field("hidden", c.hidden)
      .field("heads", c.heads)
      .field("feed_forward", c.feed_forward)
      .finish();
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  // `heads` is only checked here; no operation below splits by head, so attention runs over the
  // full width H.
  if (h == 0 || s == 0 || config.heads == 0 || h % config.heads != 0) return graph_error("invalid encoder dimensions");
  constexpr float kEpsilon = 1e-5f;
  using Shape = std::vector<std::size_t>;
  // Swapping the two axes turns k of shape [S, H] into [H, S], so q times k_transpose gives the
  // [S, S] score matrix.
  const Shape transpose_2d = {1, 0};

  Graph g;
  // Declaration order fixes the ids: input is 0 and wq through w2 are 1 to 6, which the expected
  // input lists in the tests depend on.
  ZAR_TRY_ASSIGN(const TensorId input, g.input("input", Shape{s, h}));
  ZAR_TRY_ASSIGN(const TensorId wq, g.weight("wq", Shape{h, h}));
  ZAR_TRY_ASSIGN(const TensorId wk, g.weight("wk", Shape{h, h}));
  ZAR_TRY_ASSIGN(const TensorId wv, g.weight("wv", Shape{h, h}));
  ZAR_TRY_ASSIGN(const TensorId wo, g.weight("wo", Shape{h, h}));
  ZAR_TRY_ASSIGN(const TensorId w1, g.weight("w1", Shape{h, f}));
  ZAR_TRY_ASSIGN(const TensorId w2, g.weight("w2", Shape{f, h}));
  ZAR_TRY_ASSIGN(const TensorId norm1, g.layer_norm("norm1", input, kEpsilon));
  ZAR_TRY_ASSIGN(const TensorId q, g.matmul("q", norm1, wq));
  ZAR_TRY_ASSIGN(const TensorId k, g.matmul("k", norm1, wk));
  ZAR_TRY_ASSIGN(const TensorId v, g.matmul("v", norm1, wv));
  ZAR_TRY_ASSIGN(const TensorId k_transpose, g.transpose("k_transpose", k, transpose_2d));
  ZAR_TRY_ASSIGN(const TensorId scores, g.matmul("attention_scores", q, k_transpose));
  // Axis 1 normalizes across the S key columns of each query row.
  ZAR_TRY_ASSIGN(const TensorId softmax, g.softmax("attention_softmax", scores, 1));
  ZAR_TRY_ASSIGN(const TensorId context, g.matmul("attention_context", softmax, v));
  ZAR_TRY_ASSIGN(const TensorId projection, g.matmul("attention_projection", context, wo));
  // The residual adds the raw input, not norm1.
  ZAR_TRY_ASSIGN(const TensorId residual, g.add("attention_residual", input, projection));
  ZAR_TRY_ASSIGN(const TensorId norm2, g.layer_norm("norm2", residual, kEpsilon));
  ZAR_TRY_ASSIGN(const TensorId up, g.matmul("ffn_up", norm2, w1));
  ZAR_TRY_ASSIGN(const TensorId gelu, g.gelu("ffn_gelu", up));
  ZAR_TRY_ASSIGN(const TensorId down, g.matmul("ffn_down", gelu, w2));
  // The second residual adds attention_residual (tensor 16), not norm2.
  ZAR_TRY_ASSIGN(const TensorId output, g.add("ffn_residual", residual, down));
  g.mark_output(output);
  return g;
}

namespace {

std::vector<float> deterministic_matrix(std::size_t rows, std::size_t columns, std::uint64_t salt) {
  std::vector<float> values(rows * columns);
  // Residues minus 50 lie in [-50, 50], so every value is at most 50 / sqrt(50 R) in magnitude;
  // for R = 8 the divisor is sqrt(400) = 20.
  const float scale = std::sqrt(50.0f * static_cast<float>(rows));
  // (17 i + 31 s) mod 101 computed from i mod 101, so no index can overflow the product.
  const std::uint64_t offset = (31 * salt) % 101;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Reducing i first keeps 17 * 100 + 100 as the largest sum, so the product cannot overflow for
    // any i.
    const auto residue = static_cast<std::int64_t>((17 * (i % 101) + offset) % 101);
    values[i] = static_cast<float>(residue - 50) / scale;
  }
  return values;
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::size_t h = config.hidden;
  // w2 has F rows, so its scale uses F rather than H.
  const std::size_t f = config.feed_forward;
  return EncoderWeights{
      deterministic_matrix(h, h, 1), deterministic_matrix(h, h, 2), deterministic_matrix(h, h, 3),
      deterministic_matrix(h, h, 4), deterministic_matrix(h, f, 5), deterministic_matrix(f, h, 6),
  };
}

}  // namespace zar
