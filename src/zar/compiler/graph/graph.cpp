/*
 * Implements the graph builders, validation and debug formatting. Each operation builder first
 * confirms its operands exist, then applies its own shape rule, then calls `op`. `op` checks input
 * ids and output size before appending anything, then appends the output tensor through `tensor`
 * and the operation together. A failed build therefore leaves the graph unchanged. `validate`
 * rechecks the stored invariants that the builders do not enforce, such as non-empty, non-zero
 * shapes and producer links, and requires at least one output.
 */
#include "zar/compiler/graph/graph.hpp"

#include <fmt/format.h>

#include "zar/compiler/core/check.hpp"
#include "zar/compiler/core/checked.hpp"
#include "zar/compiler/core/debug.hpp"

namespace zar {

std::size_t Tensor::elements() const {
  // An empty shape yields 1, and the multiplication is unchecked; callers rely on shapes that have
  // already passed `checked_elements`.
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  return count;
}

// For example, {4, 8} becomes "[4, 8]".
std::string format_shape(std::span<const std::size_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::optional<std::size_t> checked_elements(std::span<const std::size_t> shape) {
  std::size_t count = 1;
  // A zero dimension makes the count 0, which passes here and is rejected later by `validate`.
  for (std::size_t d : shape) {
    auto next = checked_mul(count, d);
    if (!next) return std::nullopt;
    count = *next;
  }
  // The byte size is only checked for overflow; the returned value is still the element count, not
  // bytes.
  if (!checked_mul(count, dtype_size(DType::F32))) return std::nullopt;
  return count;
}

namespace {

Result<void> check_shape_size(std::string_view name, std::span<const std::size_t> shape) {
  // A shape whose element or byte count wraps around would corrupt every size derived from it.
  if (!checked_elements(shape)) return graph_error(fmt::format("{}: shape {} is too large", name, format_shape(shape)));
  return {};
}

}  // namespace

TensorId Graph::tensor(std::string_view name, std::span<const std::size_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  // The id is the position the tensor is about to take, which `validate` later requires (id.value
  // == index).
  TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::string(name), DType::F32, {shape.begin(), shape.end()}, kind, producer});
  return id;
}

Result<TensorId> Graph::input(std::string_view name, std::span<const std::size_t> shape) {
  ZAR_TRY(check_shape_size(name, shape));
  return tensor(name, shape, TensorKind::Input, std::nullopt);
}

Result<TensorId> Graph::weight(std::string_view name, std::span<const std::size_t> shape) {
  ZAR_TRY(check_shape_size(name, shape));
  return tensor(name, shape, TensorKind::Weight, std::nullopt);
}

void Graph::mark_output(TensorId id) {
  ZAR_CHECK(id.value < tensors.size(), "mark_output names a tensor of this graph");
  tensors[id.value].kind = TensorKind::Output;
  // Repeat calls append the same id again; nothing removes duplicates.
  outputs.push_back(id);
}

Result<TensorId> Graph::op(std::string_view name, OpKind kind, std::span<const TensorId> inputs,
                           std::span<const std::size_t> output_shape) {
  // All checks run before any push, so an early return leaves tensors and ops untouched.
  for (TensorId input : inputs)
    if (input.value >= tensors.size()) return graph_error(fmt::format("{}: unknown input", name));
  ZAR_TRY(check_shape_size(name, output_shape));
  // The op id is taken before the output tensor is appended, so the tensor's producer and the op's
  // id agree, as `validate` requires.
  OpId id{ops.size()};
  TensorId output = tensor(name, output_shape, TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::string(name), std::move(kind), {inputs.begin(), inputs.end()}, output});
  return output;
}

namespace {

// The shape-rule checks run after the operands are known to exist.
bool known(const Graph& g, TensorId id) { return id.value < g.tensors.size(); }

// Returns an "unknown input" error naming the operation for the first id past the end of
// `tensors`.
Result<void> require_known(const Graph& g, std::string_view name, std::initializer_list<TensorId> ids) {
  for (TensorId id : ids)
    if (!known(g, id)) return graph_error(fmt::format("{}: unknown input", name));
  return {};
}

}  // namespace

Result<TensorId> Graph::binary(std::string_view name, OpKind kind, TensorId left, TensorId right) {
  ZAR_TRY(require_known(*this, name, {left, right}));
  const auto& ls = tensors[left.value].shape;
  // Shapes must match exactly; no broadcasting, so [32, 64] plus [1, 64] fails.
  if (ls != tensors[right.value].shape) return graph_error(fmt::format("{}: binary shapes differ", name));
  const TensorId inputs[] = {left, right};
  // The shape is copied because `ls` refers into `tensors`, and `op` appends to that vector, which
  // can reallocate and leave the reference dangling.
  std::vector<std::size_t> shape = ls;
  return op(name, std::move(kind), inputs, shape);
}

Result<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  ZAR_TRY(require_known(*this, name, {left, right}));
  const auto& ls = tensors[left.value].shape;
  const auto& rs = tensors[right.value].shape;
  // Only 2-D operands with matching inner dimensions pass; [32, 64] x [64, 32] gives [32, 32].
  if (ls.size() != 2 || rs.size() != 2 || ls[1] != rs[0])
    return graph_error(fmt::format("{}: incompatible matmul {} x {}", name, format_shape(ls), format_shape(rs)));
  const TensorId inputs[] = {left, right};
  const std::size_t shape[] = {ls[0], rs[1]};
  return op(name, OpKind::MatMul{}, inputs, shape);
}

Result<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return binary(name, OpKind::Add{}, left, right);
}

Result<TensorId> Graph::mul(std::string_view name, TensorId left, TensorId right) {
  return binary(name, OpKind::Mul{}, left, right);
}

Result<TensorId> Graph::reshape(std::string_view name, TensorId input, std::span<const std::size_t> shape) {
  ZAR_TRY(require_known(*this, name, {input}));
  auto count = checked_elements(shape);
  // An overflowing target shape fails the same way as a mismatched element count.
  if (!count || *count != tensors[input.value].elements())
    return graph_error(fmt::format("{}: reshape to {} changes the element count", name, format_shape(shape)));
  const TensorId inputs[] = {input};
  return op(name, OpKind::Reshape{{shape.begin(), shape.end()}}, inputs, shape);
}

Result<TensorId> Graph::transpose(std::string_view name, TensorId input, std::span<const std::size_t> permutation) {
  ZAR_TRY(require_known(*this, name, {input}));
  const auto& in = tensors[input.value].shape;
  // The permutation must list each axis from 0 to rank - 1 exactly once; `seen` rejects repeats
  // such as {0, 0}.
  bool valid = permutation.size() == in.size();
  std::vector<bool> seen(in.size(), false);
  for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
    std::size_t axis = permutation[i];
    valid = axis < in.size() && !seen[axis];
    if (valid) seen[axis] = true;
  }
  if (!valid) return graph_error(fmt::format("{}: invalid transpose permutation", name));
  std::vector<std::size_t> shape(in.size());
  // Output dimension i is input dimension permutation[i]; [32, 64] with {1, 0} becomes [64, 32].
  for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = in[permutation[i]];
  const TensorId inputs[] = {input};
  return op(name, OpKind::Transpose{{permutation.begin(), permutation.end()}}, inputs, shape);
}

Result<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  ZAR_TRY(require_known(*this, name, {input}));
  const TensorId inputs[] = {input};
  // Copied for the same reason as in `binary`: `op` may reallocate `tensors`. Epsilon is stored
  // without any range check.
  std::vector<std::size_t> shape = tensors[input.value].shape;
  return op(name, OpKind::LayerNorm{epsilon}, inputs, shape);
}

Result<TensorId> Graph::softmax(std::string_view name, TensorId input, std::size_t axis) {
  ZAR_TRY(require_known(*this, name, {input}));
  // The axis must name one of the input's dimensions; for a 2-D input only 0 and 1 pass.
  if (axis >= tensors[input.value].shape.size()) return graph_error(fmt::format("{}: softmax axis out of range", name));
  const TensorId inputs[] = {input};
  std::vector<std::size_t> shape = tensors[input.value].shape;
  return op(name, OpKind::Softmax{axis}, inputs, shape);
}

Result<TensorId> Graph::gelu(std::string_view name, TensorId input) {
  ZAR_TRY(require_known(*this, name, {input}));
  const TensorId inputs[] = {input};
  std::vector<std::size_t> shape = tensors[input.value].shape;
  return op(name, OpKind::Gelu{}, inputs, shape);
}

Result<void> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    // Builders accept empty shapes and zero dimensions, but this loop rejects both.
    bool valid = t.id.value == i && !t.shape.empty() && checked_elements(t.shape).has_value();
    for (std::size_t d : t.shape) valid = valid && d != 0;
    if (!valid) return graph_error(fmt::format("invalid tensor {}", t.name));
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    bool valid = o.id.value == i && o.output.value < tensors.size();
    for (TensorId in : o.inputs) valid = valid && in.value < tensors.size();
    // Only op outputs are linked back here; leaf tensors with a producer are not checked against
    // any op.
    valid = valid && tensors[o.output.value].producer == std::optional<OpId>(o.id);
    if (!valid) return graph_error(fmt::format("invalid op {}", o.name));
  }
  // A graph whose tensors and ops are all valid still fails until mark_output has been called at
  // least once.
  if (outputs.empty()) return graph_error("graph has no outputs");
  return {};
}

// DType has a single value, so the name is constant.
std::string debug_string(DType) { return "F32"; }

std::string debug_string(TensorKind kind) { return std::string(tensor_kind_name(kind)); }

std::string debug_string(const Tensor& t) {
  return DebugStruct("Tensor")
      .field("id", t.id)
      .field("name", t.name)
      .field("dtype", t.dtype)
      .field("shape", t.shape)
      .field("kind", t.kind)
      .field("producer", t.producer)
      .finish();
}

std::string debug_string(const OpKind& kind) {
  // Each of the eight alternatives has its own branch returning a string; payload kinds also print
  // their parameters.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, OpKind::MatMul>) return "MatMul";
        if constexpr (std::is_same_v<K, OpKind::Add>) return "Add";
        if constexpr (std::is_same_v<K, OpKind::Mul>) return "Mul";
        if constexpr (std::is_same_v<K, OpKind::Reshape>)
          return DebugStruct("Reshape").field("shape", k.shape).finish();
        if constexpr (std::is_same_v<K, OpKind::Transpose>)
          return DebugStruct("Transpose").field("permutation", k.permutation).finish();
        if constexpr (std::is_same_v<K, OpKind::LayerNorm>)
          return DebugStruct("LayerNorm").field("epsilon", k.epsilon).finish();
        if constexpr (std::is_same_v<K, OpKind::Softmax>) return DebugStruct("Softmax").field("axis", k.axis).finish();
        if constexpr (std::is_same_v<K, OpKind::Gelu>) return "Gelu";
      },
      kind.value);
}

std::string debug_string(const Op& o) {
  return DebugStruct("Op")
      .field("id", o.id)
      .field("name", o.name)
      .field("kind", o.kind)
      .field("inputs", o.inputs)
      .field("output", o.output)
      .finish();
}

std::string debug_string(const Graph& g) {
  // Prints all tensors, ops and outputs through their own debug_string overloads.
  return DebugStruct("Graph").field("tensors", g.tensors).field("ops", g.ops).field("outputs", g.outputs).finish();
}

}  // namespace zar
