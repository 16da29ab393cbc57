/*
 * Tests `encoder_graph` and `EncoderWeights::deterministic`. The first test checks every tensor
 * and operation of the default layer by position. The second feeds valid and invalid configs
 * through the builder and `validate`. The third traces individual weight values by hand and checks
 * the 101-element period and the magnitude bound.
 */
#include "zar/compiler/graph/encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zar {
namespace {

using Shape = std::vector<std::size_t>;

// The default config is S 32, H 64, 4 heads, F 256, which gives the shapes listed below.
TEST(EncoderGraph, DefaultLayerHasTheLayerInOrder) {
  auto built = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const Graph& g = *built;
  ASSERT_TRUE(g.validate().has_value());

  struct TensorCase {
    const char* name;
    TensorKind kind;
    Shape shape;
  } tensors[] = {
      {"input", TensorKind::Input, {32, 64}}, {"wq", TensorKind::Weight, {64, 64}},
      {"wk", TensorKind::Weight, {64, 64}},   {"wv", TensorKind::Weight, {64, 64}},
      {"wo", TensorKind::Weight, {64, 64}},   {"w1", TensorKind::Weight, {64, 256}},
      {"w2", TensorKind::Weight, {256, 64}},
  };
  // 22 is 7 leaf tensors plus one output tensor for each of the 15 operations.
  ASSERT_EQ(g.tensors.size(), 22u);
  for (std::size_t i = 0; i < std::size(tensors); ++i) {
    SCOPED_TRACE(tensors[i].name);
    EXPECT_EQ(g.tensors[i].name, tensors[i].name);
    EXPECT_EQ(g.tensors[i].kind, tensors[i].kind);
    EXPECT_EQ(g.tensors[i].shape, tensors[i].shape);
  }

  // `inputs` holds raw tensor indices; for example, q takes {7, 1}, which is norm1 and wq.
  struct OpCase {
    const char* name;
    OpKind kind;
    std::vector<std::size_t> inputs;
    Shape shape;
  } ops[] = {
      {"norm1", OpKind::LayerNorm{1e-5f}, {0}, {32, 64}},
      {"q", OpKind::MatMul{}, {7, 1}, {32, 64}},
      {"k", OpKind::MatMul{}, {7, 2}, {32, 64}},
      {"v", OpKind::MatMul{}, {7, 3}, {32, 64}},
      {"k_transpose", OpKind::Transpose{{1, 0}}, {9}, {64, 32}},
      {"attention_scores", OpKind::MatMul{}, {8, 11}, {32, 32}},
      {"attention_softmax", OpKind::Softmax{1}, {12}, {32, 32}},
      {"attention_context", OpKind::MatMul{}, {13, 10}, {32, 64}},
      {"attention_projection", OpKind::MatMul{}, {14, 4}, {32, 64}},
      {"attention_residual", OpKind::Add{}, {0, 15}, {32, 64}},
      {"norm2", OpKind::LayerNorm{1e-5f}, {16}, {32, 64}},
      {"ffn_up", OpKind::MatMul{}, {17, 5}, {32, 256}},
      {"ffn_gelu", OpKind::Gelu{}, {18}, {32, 256}},
      {"ffn_down", OpKind::MatMul{}, {19, 6}, {32, 64}},
      {"ffn_residual", OpKind::Add{}, {16, 20}, {32, 64}},
  };
  ASSERT_EQ(g.ops.size(), 15u);
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE(ops[i].name);
    const Op& op = g.ops[i];
    EXPECT_EQ(op.name, ops[i].name);
    EXPECT_EQ(op.kind, ops[i].kind);
    std::vector<std::size_t> inputs;
    for (TensorId t : op.inputs) inputs.push_back(t.value);
    EXPECT_EQ(inputs, ops[i].inputs);
    // Operation i creates tensor 7 + i, because each builder appends exactly one tensor after the
    // seven leaves.
    EXPECT_EQ(op.output, TensorId{7 + i});
    EXPECT_EQ(g.tensors[7 + i].name, ops[i].name);
    EXPECT_EQ(g.tensors[7 + i].shape, ops[i].shape);
  }
  EXPECT_EQ(g.outputs, std::vector<TensorId>{TensorId{21}});
  // mark_output changed the final tensor's kind from Intermediate to Output.
  EXPECT_EQ(g.tensors[21].kind, TensorKind::Output);
}

// "odd sizes" is valid because 2 divides 6; nothing requires powers of two or F greater than H.
TEST(EncoderGraph, RejectsDimensionsTheLayerCannotHave) {
  struct Case {
    const char* what;
    EncoderConfig config;
    bool valid;
  } cases[] = {
      {"heads 4", {32, 64, 4, 256}, true},  {"heads 3", {32, 64, 3, 256}, false}, {"no heads", {32, 64, 0, 256}, false},
      {"no width", {32, 0, 4, 256}, false}, {"no rows", {0, 64, 4, 256}, false},  {"odd sizes", {5, 6, 2, 7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = encoder_graph(c.config);
    if (c.valid) {
      ASSERT_TRUE(g.has_value());
      EXPECT_TRUE(g->validate().has_value());
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error(), CompileError::graph("invalid encoder dimensions"));
    }
  }
  // A zero feed-forward width is built and left to graph validation.
  auto zero_ffn = encoder_graph({32, 64, 4, 0});
  // w1 of shape [64, 0] has element count 0, which does not overflow, so the builders accept it.
  ASSERT_TRUE(zero_ffn.has_value());
  // validate rejects zero dimensions and stops at the first bad tensor; w1 (index 5) comes before
  // w2.
  EXPECT_EQ(zero_ffn->validate().error(), CompileError::graph("invalid tensor w1"));
}

TEST(EncoderWeights, DeterministicValuesFollowIndexSaltAndRows) {
  // With H 8 and F 12, wq is 8 x 8 = 64 elements and both w1 and w2 are 96.
  const EncoderConfig config{4, 8, 2, 12};
  const EncoderWeights w = EncoderWeights::deterministic(config);
  // Two calls with the same config must give equal weights.
  EXPECT_EQ(w, EncoderWeights::deterministic(config));
  EXPECT_EQ(w.wq.size(), 64u);
  EXPECT_EQ(w.w1.size(), 96u);
  EXPECT_EQ(w.w2.size(), 96u);
  // root_h is sqrt(400) = 20, the divisor for every matrix with H rows.
  const float root_h = std::sqrt(50.0f * 8.0f);
  const float root_f = std::sqrt(50.0f * 12.0f);
  // wq[0]: (31 mod 101) - 50 = -19. wo[3]: (51 + 124) mod 101 - 50 = 24.
  EXPECT_EQ(w.wq[0], -19.0f / root_h);
  EXPECT_EQ(w.wo[3], 24.0f / root_h);
  // w2 has F rows: index 5 with salt 6 is (85 + 186) mod 101 - 50 = 19, scaled by sqrt(50 F).
  EXPECT_EQ(w.w2[5], 19.0f / root_f);
  // The residue wraps every 101 elements.
  const EncoderWeights big = EncoderWeights::deterministic({4, 64, 4, 256});
  // Indices 7 and 108 are equal modulo 101, so they get the same residue with the same salt and
  // row count.
  EXPECT_EQ(big.w1[7], big.w1[7 + 101]);
  // The residue bound of 50 over sqrt(50 H) caps every w1 value.
  for (float v : big.w1) EXPECT_LE(std::abs(v), 50.0f / std::sqrt(50.0f * 64.0f));
}

}  // namespace
}  // namespace zar
