#pragma once
// The tensor graph: an append-only dataflow graph of dense F32 tensors, built through builders
// that check shapes as they go. Every operation creates exactly one new tensor, its output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zar/compiler/core/enum_names.hpp"
#include "zar/compiler/core/error.hpp"
#include "zar/compiler/core/ids.hpp"

namespace zar {

enum class DType : std::uint8_t { F32 };

// Bytes per element of `dtype`.
constexpr std::size_t dtype_size(DType dtype) { return dtype == DType::F32 ? 4 : 0; }

enum class TensorKind : std::uint8_t { Input = 0, Weight = 1, Intermediate = 2, Output = 3 };

// The names of tensor kinds in texts and documents ("Input", ...), and their parsing.
inline constexpr std::array<std::string_view, 4> kTensorKindNames = {"Input", "Weight", "Intermediate", "Output"};
constexpr std::string_view tensor_kind_name(TensorKind kind) { return enum_name(kTensorKindNames, kind); }
constexpr std::optional<TensorKind> parse_tensor_kind(std::string_view text) {
  return parse_enum_name<TensorKind>(kTensorKindNames, text);
}

// Which alternative an OpKind holds, without its payload: what a reader parses from a kind name
// before it reads the payload that kind carries.
enum class OpKindTag : std::uint8_t {
  MatMul = 0,
  Add = 1,
  Mul = 2,
  Reshape = 3,
  Transpose = 4,
  LayerNorm = 5,
  Softmax = 6,
  Gelu = 7
};

inline constexpr std::array<std::string_view, 8> kOpKindNames = {"MatMul",    "Add",       "Mul",     "Reshape",
                                                                 "Transpose", "LayerNorm", "Softmax", "Gelu"};
// The name of an operation kind in texts and documents ("MatMul", ...), and its parsing.
constexpr std::string_view op_kind_name(OpKindTag tag) { return enum_name(kOpKindNames, tag); }
constexpr std::optional<OpKindTag> parse_op_kind(std::string_view text) {
  return parse_enum_name<OpKindTag>(kOpKindNames, text);
}

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::size_t> shape;
  TensorKind kind = TensorKind::Intermediate;
  std::optional<OpId> producer;

  // Product of all dimensions (1 for an empty shape). REQUIRES: the product fits a machine word,
  // which the builders and `Graph::validate` guarantee.
  std::size_t elements() const;
  bool operator==(const Tensor&) const = default;
};

struct OpKind {
  struct MatMul {
    bool operator==(const MatMul&) const = default;
  };
  struct Add {
    bool operator==(const Add&) const = default;
  };
  struct Mul {
    bool operator==(const Mul&) const = default;
  };
  struct Reshape {
    std::vector<std::size_t> shape;
    bool operator==(const Reshape&) const = default;
  };
  struct Transpose {
    std::vector<std::size_t> permutation;
    bool operator==(const Transpose&) const = default;
  };
  struct LayerNorm {
    float epsilon = 0.0f;
    bool operator==(const LayerNorm&) const = default;
  };
  struct Softmax {
    std::size_t axis = 0;
    bool operator==(const Softmax&) const = default;
  };
  struct Gelu {
    bool operator==(const Gelu&) const = default;
  };
  using Variant = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;

  Variant value;

  template <typename K>
  requires std::is_constructible_v<Variant, K&&> OpKind(K&& kind)
      : value(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  // Position of the variant in declaration order (MatMul 0 ... Gelu 7).
  std::size_t index() const { return value.index(); }
  OpKindTag tag() const { return static_cast<OpKindTag>(value.index()); }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(value);
  }
  template <typename K>
  const K* get_if() const {
    return std::get_if<K>(&value);
  }
  bool operator==(const OpKind&) const = default;
};

static_assert(kOpKindNames.size() == std::variant_size_v<OpKind::Variant>);

struct Op {
  OpId id;
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;
  TensorId output;
  bool operator==(const Op&) const = default;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  // Adds an Input tensor. Fails when the shape's element or byte count overflows a machine word.
  Result<TensorId> input(std::string_view name, std::span<const std::size_t> shape);
  // Adds a Weight tensor. Fails like `input`.
  Result<TensorId> weight(std::string_view name, std::span<const std::size_t> shape);
  // Marks `tensor` as an output (kind Output) and appends it to `outputs`, again on repeat calls.
  // REQUIRES: `tensor` names a tensor of this graph.
  void mark_output(TensorId tensor);

  // Operation builders: each checks its operands, then appends the operation and its output tensor.
  // On failure the graph is unchanged.
  Result<TensorId> matmul(std::string_view name, TensorId left, TensorId right);
  Result<TensorId> add(std::string_view name, TensorId left, TensorId right);
  // Element-wise product of two tensors of equal shape.
  Result<TensorId> mul(std::string_view name, TensorId left, TensorId right);
  // Same elements under a new shape; the element counts must match.
  Result<TensorId> reshape(std::string_view name, TensorId input, std::span<const std::size_t> shape);
  Result<TensorId> transpose(std::string_view name, TensorId input, std::span<const std::size_t> permutation);
  Result<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon);
  Result<TensorId> softmax(std::string_view name, TensorId input, std::size_t axis);
  Result<TensorId> gelu(std::string_view name, TensorId input);

  // Checks the graph's structural invariants; stops at the first failure. Never modifies the graph.
  Result<void> validate() const;

  // Appends a tensor and returns its id; the common tensor constructor (no checks).
  TensorId tensor(std::string_view name, std::span<const std::size_t> shape, TensorKind kind,
                  std::optional<OpId> producer);
  // Appends an operation with a new Intermediate output tensor of `output_shape`; the common
  // operation constructor. Fails on an unknown input or an overflowing output shape.
  Result<TensorId> op(std::string_view name, OpKind kind, std::span<const TensorId> inputs,
                      std::span<const std::size_t> output_shape);
  // Element-wise two-operand builder shared by `add` and `mul`: the shapes must be equal.
  Result<TensorId> binary(std::string_view name, OpKind kind, TensorId left, TensorId right);

  bool operator==(const Graph&) const = default;
};

// Writes a shape as a bracketed, comma-separated list: [4, 8].
std::string format_shape(std::span<const std::size_t> shape);

// Returns the element count of `shape` when both it and its F32 byte size fit a machine word.
std::optional<std::size_t> checked_elements(std::span<const std::size_t> shape);

std::string debug_string(DType dtype);
std::string debug_string(TensorKind kind);
std::string debug_string(const Tensor& tensor);
std::string debug_string(const OpKind& kind);
std::string debug_string(const Op& op);
std::string debug_string(const Graph& graph);

}  // namespace zar
