/*
 * Checks the blocked host kernels and encoder_reference bit for bit against the plain namespace,
 * which evaluates the same formulas one output at a time with every sum in ascending order
 * starting from zero. Inputs come from a seeded generator, so each run sees the same values.
 * Further tests pin a few exactly known results, the order in which encoder_reference rejects bad
 * inputs, and the value count that check_encoder_reference_dimensions allows.
 */
#include "zar/compiler/graph/reference.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zar {
namespace {

// Straightforward evaluations of the reference formulas, one output at a time, to compare against.
namespace plain {

std::vector<float> matmul(const std::vector<float>& left, const std::vector<float>& right, std::size_t rows,
                          std::size_t inner, std::size_t columns) {
  std::vector<float> out(rows * columns, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0.0f;
      // Adds each product to the running sum for k ascending from 0, the order the reference
      // matmul keeps within and across its blocks.
      for (std::size_t k = 0; k < inner; ++k) sum = left[r * inner + k] * right[k * columns + c] + sum;
      out[r * columns + c] = sum;
    }
  return out;
}

std::vector<float> layer_norm(const std::vector<float>& in, std::size_t rows, std::size_t columns, float epsilon) {
  std::vector<float> out(in.size());
  for (std::size_t r = 0; r < rows; ++r) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) sum += in[r * columns + c];
    const float mean = sum / static_cast<float>(columns);
    float variance = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) variance += (in[r * columns + c] - mean) * (in[r * columns + c] - mean);
    variance = variance / static_cast<float>(columns);
    const float scale = 1.0f / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c) out[r * columns + c] = (in[r * columns + c] - mean) * scale;
  }
  return out;
}

void softmax_rows(std::vector<float>& v, std::size_t rows, std::size_t columns) {
  for (std::size_t r = 0; r < rows; ++r) {
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < columns; ++c)
      if (v[r * columns + c] > maximum) maximum = v[r * columns + c];
    float sum = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) {
      v[r * columns + c] = std::exp(v[r * columns + c] - maximum);
      sum += v[r * columns + c];
    }
    for (std::size_t c = 0; c < columns; ++c) v[r * columns + c] /= sum;
  }
}

float gelu(float x) { return (0.5f * x) * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * (x * x * x)))); }

std::vector<float> encoder(const EncoderConfig& config, const std::vector<float>& input, const EncoderWeights& w) {
  const std::size_t s = config.sequence, h = config.hidden, f = config.feed_forward, d = h / config.heads;
  const auto norm1 = layer_norm(input, s, h, 1e-5f);
  const auto q = matmul(norm1, w.wq, s, h, h);
  const auto k = matmul(norm1, w.wk, s, h, h);
  const auto v = matmul(norm1, w.wv, s, h, h);
  std::vector<float> context(s * h, 0.0f);
  for (std::size_t head = 0; head < config.heads; ++head) {
    std::vector<float> scores(s * s, 0.0f);
    for (std::size_t r = 0; r < s; ++r)
      for (std::size_t c = 0; c < s; ++c) {
        float sum = 0.0f;
        // Each score accumulates over i ascending from zero, the order the reference gets by
        // adding one transposed k row per i into a zeroed row; it is then divided by sqrt(d).
        for (std::size_t i = 0; i < d; ++i) sum = q[r * h + head * d + i] * k[c * h + head * d + i] + sum;
        scores[r * s + c] = sum / std::sqrt(static_cast<float>(d));
      }
    softmax_rows(scores, s, s);
    for (std::size_t r = 0; r < s; ++r)
      for (std::size_t i = 0; i < d; ++i) {
        float sum = 0.0f;
        // Sums over c ascending, as the reference adds one scaled v row per c into zeroed context.
        for (std::size_t c = 0; c < s; ++c) sum = scores[r * s + c] * v[c * h + head * d + i] + sum;
        context[r * h + head * d + i] = sum;
      }
  }
  const auto projected = matmul(context, w.wo, s, h, h);
  std::vector<float> residual1(s * h);
  for (std::size_t i = 0; i < s * h; ++i) residual1[i] = input[i] + projected[i];
  const auto norm2 = layer_norm(residual1, s, h, 1e-5f);
  auto hidden = matmul(norm2, w.w1, s, h, f);
  for (float& x : hidden) x = gelu(x);
  const auto down = matmul(hidden, w.w2, s, f, h);
  std::vector<float> out(s * h);
  for (std::size_t i = 0; i < s * h; ++i) out[i] = residual1[i] + down[i];
  return out;
}

}  // namespace plain

// Values with varied signs and magnitudes, and no pattern a blocked loop could hide behind.
std::vector<float> values(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  // The seed sets the starting state; after each step, the top 24 bits of state, less 2^23 and
  // divided by 2^21, give a value in [-4, 4) in steps of 2^-21.
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& x : out) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) / static_cast<float>(1 << 21);
  }
  return out;
}

void expect_same_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  // Comparing bit patterns separates values that == treats alike, such as 0 and -0; the assert
  // stops at the first differing element.
  for (std::size_t i = 0; i < actual.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(actual[i]), std::bit_cast<std::uint32_t>(expected[i]))
        << "element " << i << ": " << actual[i] << " vs " << expected[i];
}

TEST(HostKernels, MatchThePlainFormulasBitForBit) {
  // Sizes cross the column and inner blocks and leave vector tails.
  struct Case {
    std::size_t rows, inner, columns;
  } cases[] = {{1, 1, 1}, {3, 5, 7}, {5, 131, 517}, {2, 300, 1030}, {4, 8, 8}, {8, 260, 24}, {13, 129, 19}};
  // For example, {13, 129, 19} has 12 rows in full blocks of 4 plus one row, 16 columns in full
  // blocks of 8 plus three, and inner blocks [0, 128) and [128, 129). {1, 1, 1} has no full block,
  // so only the row path runs, and {4, 8, 8} is exactly one block with no tails.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} x {} x {}", c.rows, c.inner, c.columns));
    const auto left = values(c.rows * c.inner, 1);
    const auto right = values(c.inner * c.columns, 2);
    expect_same_bits(matmul(left, right, c.rows, c.inner, c.columns),
                     plain::matmul(left, right, c.rows, c.inner, c.columns));
    const auto wide = values(c.rows * c.columns, 3);
    expect_same_bits(layer_norm(wide, c.rows, c.columns, 1e-5f), plain::layer_norm(wide, c.rows, c.columns, 1e-5f));
    // Copies, because softmax_rows works in place.
    auto soft = wide;
    auto plain_soft = wide;
    softmax_rows(soft, c.rows, c.columns);
    plain::softmax_rows(plain_soft, c.rows, c.columns);
    expect_same_bits(soft, plain_soft);
  }
  for (float x : values(64, 4))
    EXPECT_EQ(std::bit_cast<std::uint32_t>(gelu(x)), std::bit_cast<std::uint32_t>(plain::gelu(x)));
}

TEST(HostKernels, KnownValues) {
  std::vector<float> equal(2 * 5, 3.25f);
  softmax_rows(equal, 2, 5);
  // Equal inputs each become exp(0) = 1, summing to 5, and 1 / 5 rounds to the same float as 0.2f.
  for (float x : equal) EXPECT_EQ(x, 0.2f);
  EXPECT_EQ(gelu(0.0f), 0.0f);
  // Products of exactly representable values: [1 2; 3 4] x [5 6; 7 8].
  EXPECT_EQ(matmul(std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6, 7, 8}, 2, 2, 2),
            (std::vector<float>{19, 22, 43, 50}));
  // A row [1, 3]: mean 2, variance 1, so (x - 2) / sqrt(1 + 0) exactly.
  EXPECT_EQ(layer_norm(std::vector<float>{1, 3}, 1, 2, 0.0f), (std::vector<float>{-1, 1}));
}

TEST(EncoderReference, MatchesThePlainFormulasAndRepeats) {
  // Configs read {sequence, hidden, heads, feed_forward}; for example, hidden 12 over 3 heads
  // gives a head width of 4.
  const EncoderConfig configs[] = {{4, 8, 1, 16}, {4, 8, 2, 12}, {5, 12, 3, 20}, {9, 32, 4, 70}};
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(debug_string(config));
    const auto input = values(config.sequence * config.hidden, 5);
    const auto weights = EncoderWeights::deterministic(config);
    auto first = encoder_reference(config, input, weights);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // A second run on the same inputs must give the same bits.
    auto second = encoder_reference(config, input, weights);
    ASSERT_TRUE(second.has_value());
    expect_same_bits(*first, *second);
    expect_same_bits(*first, plain::encoder(config, input, weights));
    for (float x : *first) EXPECT_TRUE(std::isfinite(x));
  }
}

TEST(EncoderReference, RejectsBadInputsBeforeReadingThem) {
  const EncoderConfig config{4, 8, 2, 12};
  const auto input = values(32, 6);
  const auto weights = EncoderWeights::deterministic(config);
  auto short_input = input;
  // 31 values instead of S x H = 32.
  short_input.pop_back();
  auto short_w1 = weights;
  // 88 values where H x F = 8 x 12 = 96 are expected.
  short_w1.w1.resize(8 * 11);
  auto swapped = weights;
  // wq now holds w1's 96 values; wq is checked first, so the error names it.
  std::swap(swapped.w1, swapped.wq);
  EncoderConfig three_heads = config;
  three_heads.heads = 3;
  EncoderConfig no_heads = config;
  no_heads.heads = 0;
  struct Case {
    const char* what;
    EncoderConfig config;
    const std::vector<float>& input;
    const EncoderWeights& weights;
    const char* error;
  } cases[] = {
      {"short input", config, short_input, weights, "encoder input size mismatch"},
      {"heads 3", three_heads, input, weights, "invalid encoder dimensions"},
      {"no heads", no_heads, input, weights, "invalid encoder dimensions"},
      {"short w1", config, input, short_w1, "encoder weight w1 has 88 values, expected 8 x 12"},
      {"swapped", config, input, swapped, "encoder weight wq has 96 values, expected 8 x 8"},
  };
  // The input size is checked first, then the dimensions, then the weights in the order wq, wk,
  // wv, wo, w1, w2, so each case meets the error listed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = encoder_reference(c.config, c.input, c.weights);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CompileError::graph(c.error));
  }
}

TEST(EncoderReference, RefusesDimensionsItCannotHoldBeforeBuildingAnything) {
  // The first config needs 4 x 1024^2 + 2 x 1024 x 4096 + 13 x 384 x 1024 + 384^2 + 384 x 4096 =
  // 19415040 values, under the 2^28 limit. In both "over 2^64" cases, H x H already overflows, and
  // the text says so instead of giving a count.
  struct Case {
    EncoderConfig config;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{384, 1024, 16, 4096}, nullptr},
      // 4 H^2 + 2 H F + 13 S H + S^2 + S F = (4 + 2 + 13 + 1 + 1) * 2^26 values
      {{8192, 8192, 8, 8192},
       "encoder reference needs 1409286144 values, more than the 268435456 it evaluates in "
       "memory"},
      {{std::size_t{1} << 40, std::size_t{1} << 40, 1, 1},
       "encoder reference needs over 2^64 values, more than the "
       "268435456 it evaluates in memory"},
      {{1, std::size_t{1} << 62, 1, 4},
       "encoder reference needs over 2^64 values, more than the 268435456 it "
       "evaluates in memory"},
      {{0, 8, 2, 16}, "invalid encoder dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.config));
    auto r = check_encoder_reference_dimensions(c.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CompileError::graph(c.error));
    }
  }
}

}  // namespace
}  // namespace zar
