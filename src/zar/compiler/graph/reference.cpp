// This file is compiled without floating-point contraction: every product and sum is rounded on its
// own, in the order written, so vector and scalar code give the same bits.
//
// Speed comes from loop order and blocking, never from reordering a sum. A sum over k of
// left[r, k] * right[k, c] is accumulated into several outputs at once (k inner to a block of outputs
// held in registers): every output still adds its terms in ascending k, but independent outputs share
// each load and fill the vector lanes. The products are blocked by k so that the strip of `right` in
// use stays in cache across all rows.

#include "zar/compiler/graph/reference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/core/checked.hpp"

namespace zar {
namespace {

constexpr float kEncoderEpsilon = 1e-5f;

using Lanes = float __attribute__((vector_size(16)));

Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// y[j] = a * x[j] + y[j] for j < n: one multiply and one add per element, four lanes at a time.
void multiply_add_row(float a, const float* __restrict x, float* __restrict y, std::size_t n) {
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) store(y + j, a * load(x + j) + load(y + j));
  for (; j < n; ++j) y[j] = a * x[j] + y[j];
}

// Adds `count` terms to a 4 x 8 block of outputs kept in registers: term t is left[r, t] times row t
// of `strip`, in ascending t. `left` is the block's first left row at the first term, rows `inner`
// apart; `strip` holds the 8 columns of `right` packed contiguously; `out` rows are `columns` apart.
void multiply_add_block(const float* __restrict left, std::size_t inner, const float* __restrict strip,
                        std::size_t count, float* __restrict out, std::size_t columns) {
  float* o0 = out;
  float* o1 = out + columns;
  float* o2 = out + 2 * columns;
  float* o3 = out + 3 * columns;
  Lanes a0 = load(o0), b0 = load(o0 + 4), a1 = load(o1), b1 = load(o1 + 4);
  Lanes a2 = load(o2), b2 = load(o2 + 4), a3 = load(o3), b3 = load(o3 + 4);
  for (std::size_t t = 0; t < count; ++t) {
    const Lanes xa = load(strip + 8 * t);
    const Lanes xb = load(strip + 8 * t + 4);
    const float l0 = left[t], l1 = left[inner + t], l2 = left[2 * inner + t], l3 = left[3 * inner + t];
    a0 = l0 * xa + a0;
    b0 = l0 * xb + b0;
    a1 = l1 * xa + a1;
    b1 = l1 * xb + b1;
    a2 = l2 * xa + a2;
    b2 = l2 * xb + b2;
    a3 = l3 * xa + a3;
    b3 = l3 * xb + b3;
  }
  store(o0, a0), store(o0 + 4, b0), store(o1, a1), store(o1 + 4, b1);
  store(o2, a2), store(o2 + 4, b2), store(o3, a3), store(o3 + 4, b3);
}

std::size_t product(std::size_t a, std::size_t b) {
  auto p = checked_mul(a, b);
  ZAR_CHECK(p.has_value(), "host kernel dimensions overflow a machine word");
  return *p;
}

Result<void> check_weight(const char* name, const std::vector<float>& values, std::size_t rows, std::size_t columns) {
  auto expected = checked_mul(rows, columns);
  if (!expected || values.size() != *expected)
    return graph_error(
        fmt::format("encoder weight {} has {} values, expected {} x {}", name, values.size(), rows, columns));
  return {};
}

std::vector<float> add(std::span<const float> a, std::span<const float> b) {
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

// Multi-head scaled attention: context[r, h d + i] = sum over c of softmax(q_h k_h^T / sqrt(d))[r, c] v[c, h d + i].
std::vector<float> attention(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                             std::size_t s, std::size_t h, std::size_t heads) {
  const std::size_t d = h / heads;
  const float root_d = std::sqrt(static_cast<float>(d));
  std::vector<float> context(s * h, 0.0f);
  std::vector<float> scores(s * s);
  std::vector<float> k_columns(d * s);  // k of one head, transposed: k_columns[i, c] = k[c, h d + i]
  for (std::size_t head = 0; head < heads; ++head) {
    const std::size_t offset = head * d;
    for (std::size_t c = 0; c < s; ++c)
      for (std::size_t i = 0; i < d; ++i) k_columns[i * s + c] = k[c * h + offset + i];
    for (std::size_t r = 0; r < s; ++r) {
      float* row = scores.data() + r * s;
      std::fill(row, row + s, 0.0f);
      for (std::size_t i = 0; i < d; ++i) multiply_add_row(q[r * h + offset + i], k_columns.data() + i * s, row, s);
      for (std::size_t c = 0; c < s; ++c) row[c] = row[c] / root_d;
    }
    softmax_rows(scores, s, s);
    for (std::size_t r = 0; r < s; ++r) {
      float* out = context.data() + r * h + offset;
      for (std::size_t c = 0; c < s; ++c) multiply_add_row(scores[r * s + c], v.data() + c * h + offset, out, d);
    }
  }
  return context;
}

}  // namespace

std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                          std::size_t inner, std::size_t columns) {
  ZAR_CHECK(left.size() == product(rows, inner) && right.size() == product(inner, columns),
            "matmul operands do not match their dimensions");
  // A strip of 128 x 8 values of `right` is packed (rows of `right` are often a power of two apart,
  // which would map the whole strip onto one cache set) and serves every row block in turn.
  constexpr std::size_t kInnerBlock = 128;
  constexpr std::size_t kBlockRows = 4;
  constexpr std::size_t kBlockColumns = 8;
  std::vector<float> out(product(rows, columns), 0.0f);
  std::vector<float> strip(kInnerBlock * kBlockColumns);
  const std::size_t full_rows = rows - rows % kBlockRows;
  const std::size_t full_columns = columns - columns % kBlockColumns;
  for (std::size_t k0 = 0; k0 < inner; k0 += kInnerBlock) {
    const std::size_t k1 = std::min(k0 + kInnerBlock, inner);
    for (std::size_t c = 0; c < full_columns && full_rows > 0; c += kBlockColumns) {
      for (std::size_t k = k0; k < k1; ++k)
        std::memcpy(strip.data() + (k - k0) * kBlockColumns, right.data() + k * columns + c,
                    kBlockColumns * sizeof(float));
      for (std::size_t r = 0; r < full_rows; r += kBlockRows)
        multiply_add_block(left.data() + r * inner + k0, inner, strip.data(), k1 - k0, out.data() + r * columns + c,
                           columns);
    }
    // Columns past the last full block, then rows past the last full block, one output row at a time.
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t c_start = r < full_rows ? full_columns : 0;
      for (std::size_t k = k0; k < k1; ++k)
        multiply_add_row(left[r * inner + k], right.data() + k * columns + c_start, out.data() + r * columns + c_start,
                         columns - c_start);
    }
  }
  return out;
}

std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns, float epsilon) {
  ZAR_CHECK(input.size() == product(rows, columns), "layer_norm input does not match its dimensions");
  std::vector<float> out(input.size());
  const float count = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = input.data() + r * columns;
    float* y = out.data() + r * columns;
    float sum = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) sum = sum + x[c];
    const float mean = sum / count;
    float squares = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) {
      const float centred = x[c] - mean;
      squares = squares + centred * centred;
    }
    const float variance = squares / count;
    const float scale = 1.0f / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c) y[c] = (x[c] - mean) * scale;
  }
  return out;
}

void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns) {
  ZAR_CHECK(values.size() == product(rows, columns), "softmax_rows values do not match their dimensions");
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = values.data() + r * columns;
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < columns; ++c) maximum = std::max(maximum, row[c]);
    float sum = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) {
      row[c] = std::exp(row[c] - maximum);
      sum = sum + row[c];
    }
    for (std::size_t c = 0; c < columns; ++c) row[c] = row[c] / sum;
  }
}

float gelu(float value) {
  const float cube = value * value * value;
  const float t = std::tanh(0.7978846f * (value + 0.044715f * cube));
  return (0.5f * value) * (1.0f + t);
}

Result<void> check_encoder_reference_dimensions(const EncoderConfig& config) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  if (h == 0 || s == 0 || config.heads == 0 || h % config.heads != 0) return graph_error("invalid encoder dimensions");
  // Values held at once, at most: the six weights (4 H x H, H x F, F x H), the input and the
  // layer's S x H intermediates (eleven, counting the result), the S x S scores of one head, one
  // head of K transposed (at most S x H) and the S x F hidden block.
  const auto sum = [](std::optional<std::size_t> a, std::optional<std::size_t> b) -> std::optional<std::size_t> {
    if (!a || !b) return std::nullopt;
    return checked_add(*a, *b);
  };
  const auto times = [](std::optional<std::size_t> a, std::size_t b) -> std::optional<std::size_t> {
    if (!a) return std::nullopt;
    return checked_mul(*a, b);
  };
  const std::optional<std::size_t> hh = checked_mul(h, h), hf = checked_mul(h, f), sh = checked_mul(s, h);
  const std::optional<std::size_t> values =
      sum(sum(sum(times(hh, 4), times(hf, 2)), sum(times(sh, 13), checked_mul(s, s))), checked_mul(s, f));
  if (!values || *values > kMaxReferenceValues)
    return graph_error(fmt::format("encoder reference needs {} values, more than the {} it evaluates in memory",
                                   values ? fmt::to_string(*values) : std::string("over 2^64"), kMaxReferenceValues));
  return {};
}

Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                             const EncoderWeights& weights) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  const auto elements = checked_mul(s, h);
  if (!elements || input.size() != *elements) return graph_error("encoder input size mismatch");
  ZAR_TRY(check_encoder_reference_dimensions(config));
  // Weights of other shapes would be read out of bounds by the kernels.
  ZAR_TRY(check_weight("wq", weights.wq, h, h));
  ZAR_TRY(check_weight("wk", weights.wk, h, h));
  ZAR_TRY(check_weight("wv", weights.wv, h, h));
  ZAR_TRY(check_weight("wo", weights.wo, h, h));
  ZAR_TRY(check_weight("w1", weights.w1, h, f));
  ZAR_TRY(check_weight("w2", weights.w2, f, h));

  const std::vector<float> norm1 = layer_norm(input, s, h, kEncoderEpsilon);
  const std::vector<float> q = matmul(norm1, weights.wq, s, h, h);
  const std::vector<float> k = matmul(norm1, weights.wk, s, h, h);
  const std::vector<float> v = matmul(norm1, weights.wv, s, h, h);
  const std::vector<float> context = attention(q, k, v, s, h, config.heads);
  const std::vector<float> projected = matmul(context, weights.wo, s, h, h);
  const std::vector<float> residual1 = add(input, projected);
  const std::vector<float> norm2 = layer_norm(residual1, s, h, kEncoderEpsilon);
  std::vector<float> hidden = matmul(norm2, weights.w1, s, h, f);
  for (float& x : hidden) x = gelu(x);
  const std::vector<float> down = matmul(hidden, weights.w2, s, f, h);
  return add(residual1, down);
}

}  // namespace zar
