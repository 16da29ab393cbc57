/*
 * Converts tensor graphs to and from JSON documents, and reads a graph document's compiler
 * options. Writing lists the tensors in id order, then the operations, then the output ids.
 * Reading replays those lists through the graph's builder methods, so each produced tensor is made
 * again by running its operation and takes its shape from it. A cursor into the operations list is
 * shared between the tensor loop and the trailing loop, which is why produced tensors must name
 * their operations in order. Every error is raised through fail on the node at fault, so it
 * carries that node's JSON path.
 */
#include "graph_json.hpp"

#include <fmt/format.h>

#include "echo.hpp"

namespace zarc {

using zar::Graph;
using zar::OpKind;
using zar::TensorId;
using zar::TensorKind;

namespace {

void write_op(JsonWriter& out, const zar::Op& op) {
  // Only the kinds that carry parameters get the extra members below, and these are exactly the
  // members read_op_kind reads back.
  out.begin_object().member("name", std::string_view(op.name)).member("kind", zar::op_kind_name(op.kind.tag()));
  if (const auto* r = op.kind.get_if<OpKind::Reshape>()) out.key("shape").array(r->shape);
  if (const auto* t = op.kind.get_if<OpKind::Transpose>()) out.key("permutation").array(t->permutation);
  if (const auto* l = op.kind.get_if<OpKind::LayerNorm>()) out.member("epsilon", l->epsilon);
  if (const auto* s = op.kind.get_if<OpKind::Softmax>()) out.member("axis", s->axis);
  // Inputs are written as numeric ids, while the reader also accepts names.
  out.key("inputs").begin_array();
  for (TensorId t : op.inputs) out.value(t.value);
  out.end_array().end_object();
}

}  // namespace

void write_graph(JsonWriter& out, const Graph& g) {
  // The format and version come first, and graph_from_json checks them with require_format.
  out.begin_object().member("format", kGraphFormat).member("version", kGraphVersion);
  out.key("tensors").begin_array();
  for (const auto& t : g.tensors) {
    // A leaf marked as an output has kind Output and no producer, and no longer says whether it
    // was built as an input or a weight. It is written as an Input: the outputs list makes it an
    // Output again when read, and nothing else depends on the difference.
    const bool leaf_output = t.kind == TensorKind::Output && !t.producer;
    out.begin_object()
        .member("name", std::string_view(t.name))
        .key("shape")
        .array(t.shape)
        .member("kind", zar::tensor_kind_name(leaf_output ? TensorKind::Input : t.kind));
    // The producer is the operation's index, which the reader compares with its cursor.
    if (t.producer) out.member("producer", t.producer->value);
    out.end_object();
  }
  out.end_array().key("operations").begin_array();
  for (const auto& op : g.ops) write_op(out, op);
  out.end_array().key("outputs").begin_array();
  for (TensorId t : g.outputs) out.value(t.value);
  out.end_array().end_object();
}

std::string graph_to_json(const Graph& g) {
  JsonWriter out;
  write_graph(out, g);
  return out.finish();
}

namespace {

// Each element is read as an unsigned number, so [2,3] gives {2, 3}.
std::vector<std::size_t> read_dims(const JsonNode& n) {
  std::vector<std::size_t> dims;
  for (const auto& d : n.elements()) dims.push_back(d.as_uint());
  return dims;
}

// An operand is a tensor id, or the name of the latest tensor of that name built so far.
TensorId read_operand(const Graph& g, const JsonNode& n) {
  // The search runs backwards, so the latest tensor of the name wins: with two tensors named "x"
  // at ids 1 and 4, "x" resolves to 4. Only tensors built so far are searched, so a name cannot
  // refer forward.
  if (n.value().is_string()) {
    std::string name = n.as_string();
    for (std::size_t i = g.tensors.size(); i-- > 0;)
      if (g.tensors[i].name == name) return TensorId{i};
    n.fail(fmt::format("no tensor named {} is defined before this operation", quote(name)));
  }
  // A numeric id is passed on as it is. For outputs, the caller checks the range.
  return TensorId{n.as_uint()};
}

OpKind read_op_kind(const JsonNode& op) {
  JsonNode kind_node = op.at("kind");
  std::string kind = kind_node.as_string();
  // An unknown name yields no tag, and that is reported at the kind member.
  const auto tag = zar::parse_op_kind(kind);
  if (!tag) kind_node.fail(fmt::format("unknown operation kind {}", quote(kind)));
  using Tag = zar::OpKindTag;
  switch (*tag) {
    case Tag::MatMul: return OpKind::MatMul{};
    case Tag::Add: return OpKind::Add{};
    case Tag::Mul: return OpKind::Mul{};
    case Tag::Reshape: return OpKind::Reshape{read_dims(op.at("shape"))};
    case Tag::Transpose: return OpKind::Transpose{read_dims(op.at("permutation"))};
    case Tag::LayerNorm: return OpKind::LayerNorm{op.at("epsilon").as_float()};
    case Tag::Softmax: return OpKind::Softmax{op.at("axis").as_uint()};
    case Tag::Gelu: return OpKind::Gelu{};
  }
  // Reached only for a tag that is none of the cases above.
  kind_node.fail(fmt::format("unknown operation kind {}", quote(kind)));
}

zar::Result<TensorId> build_op(Graph& g, const JsonNode& op) {
  std::string name = op.at("name").as_string();
  OpKind kind = read_op_kind(op);
  std::vector<TensorId> inputs;
  for (const auto& i : op.at("inputs").elements()) inputs.push_back(read_operand(g, i));
  // MatMul, Add and Mul take two inputs, and every other kind takes one.
  std::size_t arity = kind.is<OpKind::MatMul>() || kind.is<OpKind::Add>() || kind.is<OpKind::Mul>() ? 2 : 1;
  // This count check comes before inputs[0] is read, so an empty inputs list is reported here.
  if (inputs.size() != arity)
    op.at("inputs").fail(fmt::format("{} takes {} input{}, found {}", zar::op_kind_name(kind.tag()), arity,
                                     arity == 1 ? "" : "s", inputs.size()));
  const TensorId a = inputs[0];
  // For one-input kinds, b is a default id that no builder below receives.
  const TensorId b = arity == 2 ? inputs[1] : TensorId{};
  // Dispatches on the variant to the matching builder. The builder's result carries any shape
  // error back to build_next_op.
  return std::visit(
      [&](const auto& k) -> zar::Result<TensorId> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, OpKind::MatMul>) return g.matmul(name, a, b);
        if constexpr (std::is_same_v<K, OpKind::Add>) return g.add(name, a, b);
        if constexpr (std::is_same_v<K, OpKind::Mul>) return g.mul(name, a, b);
        if constexpr (std::is_same_v<K, OpKind::Reshape>) return g.reshape(name, a, k.shape);
        if constexpr (std::is_same_v<K, OpKind::Transpose>) return g.transpose(name, a, k.permutation);
        if constexpr (std::is_same_v<K, OpKind::LayerNorm>) return g.layer_norm(name, a, k.epsilon);
        if constexpr (std::is_same_v<K, OpKind::Softmax>) return g.softmax(name, a, k.axis);
        if constexpr (std::is_same_v<K, OpKind::Gelu>) return g.gelu(name, a);
      },
      kind.value);
}

}  // namespace

Graph graph_from_json(const JsonNode& root) {
  require_format(root, kGraphFormat, kGraphVersion);
  Graph g;
  // The operations are taken once so that the cursor next_op can index them.
  std::vector<JsonNode> ops = root.at("operations").elements();
  std::size_t next_op = 0;
  // Tensors are listed in id order; a produced tensor is built by its operation at that position,
  // so graphs whose leaves and operations interleave keep their ids.
  auto build_next_op = [&](const JsonNode& at) {
    // The error is reported at the node that asked for the operation: the tensor entry, or the
    // operation itself in the trailing loop.
    if (next_op >= ops.size()) at.fail("names an operation that does not exist");
    const JsonNode& op = ops[next_op];
    auto built = build_op(g, op);
    // The builder's message passes through one_line, so it stays on one line and stays bounded.
    if (!built) op.fail(one_line(built.error().to_string()));
    ++next_op;
    return *built;
  };
  // The tensor list is optional. Without it, every operation is built by the loop after it.
  if (root.has("tensors")) {
    for (const auto& t : root.at("tensors").elements()) {
      std::string kind = t.at("kind").as_string();
      const auto tensor_kind = zar::parse_tensor_kind(kind);
      if (!tensor_kind) t.at("kind").fail(fmt::format("unknown tensor kind {}", quote(kind)));
      // Leaves are built directly and do not move the operation cursor.
      if (tensor_kind == TensorKind::Input || tensor_kind == TensorKind::Weight) {
        std::string name = t.at("name").as_string();
        std::vector<std::size_t> shape = read_dims(t.at("shape"));
        auto id = tensor_kind == TensorKind::Input ? g.input(name, shape) : g.weight(name, shape);
        if (!id) t.fail(one_line(id.error().to_string()));
        continue;
      }
      // When given, the producer must equal the cursor. The first produced tensor must say 0, the
      // next 1, and so on.
      if (t.has("producer") && t.at("producer").as_uint() != next_op)
        t.at("producer").fail(fmt::format("expected operation {} (operations build their outputs in order)", next_op));
      TensorId id = build_next_op(t);
      // A shape on a produced tensor is optional. When given, it must equal the shape the builder
      // computed.
      if (t.has("shape") && read_dims(t.at("shape")) != g.tensors[id.value].shape)
        t.at("shape").fail(
            one_line(fmt::format("the operation produces shape {}", zar::format_shape(g.tensors[id.value].shape))));
    }
  }
  // Operations whose outputs the tensor list leaves out are built after it, in order.
  while (next_op < ops.size()) build_next_op(ops[next_op]);
  // Outputs may be names or ids. read_operand does not range-check ids, so the check is made here.
  for (const auto& o : root.at("outputs").elements()) {
    TensorId id = read_operand(g, o);
    if (id.value >= g.tensors.size()) o.fail(fmt::format("tensor {} does not exist", id.value));
    // This turns a leaf written as an Input back into an Output, matching what write_graph does.
    g.mark_output(id);
  }
  return g;
}

zar::CompilerOptions compiler_options_from_json(const JsonNode& root) {
  zar::CompilerOptions options;
  // Without an options member, every option keeps its default.
  if (!root.has("options")) return options;
  JsonNode o = root.at("options");
  o.require_object();
  // Each value is read at the width of the field it fills.
  if (o.has("tile_count")) options.tile_count = o.at("tile_count").as<std::uint16_t>();
  if (o.has("exchange_base")) options.exchange_base = o.at("exchange_base").as<std::uint32_t>();
  if (o.has("exchange_limit")) options.exchange_limit = o.at("exchange_limit").as<std::uint32_t>();
  if (o.has("data_arenas")) {
    // A given arena list replaces the defaults rather than adding to them, so an empty array
    // leaves no arenas.
    options.data_arenas.clear();
    for (const auto& a : o.at("data_arenas").elements())
      options.data_arenas.push_back({a.at("base").as<std::uint32_t>(), a.at("limit").as<std::uint32_t>()});
  }
  return options;
}

}  // namespace zarc
