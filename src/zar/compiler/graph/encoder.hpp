#pragma once
// One transformer encoder layer as a tensor graph, and the deterministic weights the host reference
// evaluator (reference.hpp) runs it with.

#include <cstddef>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/graph/graph.hpp"

namespace zar {

struct EncoderConfig {
  std::size_t sequence = 32;       // token rows S
  std::size_t hidden = 64;         // model width H
  std::size_t heads = 4;           // attention heads of the reference evaluator; divides H
  std::size_t feed_forward = 256;  // inner width F of the feed-forward block
  bool operator==(const EncoderConfig&) const = default;
};

std::string debug_string(const EncoderConfig& config);

// Builds the 22-tensor, 15-operation graph of one encoder layer: layer norm, Q/K/V projections,
// single-head unscaled attention, output projection, residual, layer norm, GELU feed-forward block,
// residual; "ffn_residual" is the one output. Fails with "invalid encoder dimensions" when S, H or
// heads is 0 or heads does not divide H; a zero F is left to graph validation.
Result<Graph> encoder_graph(const EncoderConfig& config);

// Row-major F32 weight matrices of one encoder layer.
struct EncoderWeights {
  std::vector<float> wq;  // H x H
  std::vector<float> wk;  // H x H
  std::vector<float> wv;  // H x H
  std::vector<float> wo;  // H x H
  std::vector<float> w1;  // H x F
  std::vector<float> w2;  // F x H

  // Returns weights that depend only on `config`: element i of an R x C matrix with salt s is
  // ((17 i + 31 s) mod 101 - 50) / sqrt(50 R), salts 1 to 6 in field order.
  static EncoderWeights deterministic(const EncoderConfig& config);
  bool operator==(const EncoderWeights&) const = default;
};

}  // namespace zar
