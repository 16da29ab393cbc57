/*
 * Builds small graphs through Graph's builder methods and checks the ids, shapes, kinds and
 * producers they record, the exact Graph error texts of failing builders and of validate, the
 * debug_string forms of a tensor and an op, and the round trip between kinds and their names. Each
 * test starts from its own empty Graph or a fresh copy, so no state carries between cases.
 */
#include "zar/compiler/graph/graph.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/core/debug.hpp"

namespace zar {
namespace {

using Shape = std::vector<std::size_t>;

// Unwraps a builder result; on failure it records a non-fatal failure with the error text and
// returns TensorId{SIZE_MAX}, so the test can go on to its other expectations.
TensorId must(Result<TensorId> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(TensorId{SIZE_MAX});
}

TEST(Graph, IdsAreConsecutiveAndOutputsStartIntermediate) {
  Graph g;
  TensorId a = must(g.input("a", Shape{4, 8}));
  TensorId w = must(g.weight("w", Shape{8, 2}));
  // [4, 8] x [8, 2] gives [4, 2]; tensors and ops are numbered in creation order, so the product
  // is tensor 2, made by op 0.
  TensorId y = must(g.matmul("y", a, w));
  EXPECT_EQ(a, TensorId{0});
  EXPECT_EQ(y, TensorId{2});
  EXPECT_EQ(g.ops[0].id, OpId{0});
  EXPECT_EQ(g.tensors[2].shape, (Shape{4, 2}));
  EXPECT_EQ(g.tensors[2].kind, TensorKind::Intermediate);
  EXPECT_EQ(g.tensors[2].producer, OpId{0});
  EXPECT_EQ(g.tensors[1].kind, TensorKind::Weight);
  // Marking the same tensor twice appends it both times, so duplicates are kept, as the expected
  // {y, y} shows.
  g.mark_output(y);
  g.mark_output(y);
  EXPECT_EQ(g.tensors[2].kind, TensorKind::Output);
  EXPECT_EQ(g.outputs, (std::vector<TensorId>{y, y}));
  EXPECT_TRUE(g.validate().has_value());
}

TEST(Graph, BuilderFailuresGiveExactTextsAndLeaveGraphUnchanged) {
  Graph g;
  TensorId r3 = must(g.input("r3", Shape{2, 3, 4}));
  TensorId a23 = must(g.input("a23", Shape{2, 3}));
  TensorId a45 = must(g.input("a45", Shape{4, 5}));
  TensorId a32 = must(g.input("a32", Shape{3, 2}));
  // Every case below runs its builder call while the array is initialised, before the loop;
  // comparing g with this copy afterwards shows that no failed call appended a tensor or an op.
  const Graph before = g;
  const TensorId unknown{99};
  // The unknown-input cases show that an unknown id is reported even when shapes would also fail.
  // The last case shows a shape rejected as too large even though its single dimension, SIZE_MAX /
  // 2, fits in a size_t.
  struct Case {
    const char* what;
    Result<TensorId> result;
    const char* text;
  } cases[] = {
      {"rank 3", g.matmul("m", r3, a32), "m: incompatible matmul [2, 3, 4] x [3, 2]"},
      {"inner differs", g.matmul("m", a23, a45), "m: incompatible matmul [2, 3] x [4, 5]"},
      {"add shapes", g.add("s", a23, a32), "s: binary shapes differ"},
      {"mul shapes", g.mul("p", a23, a32), "p: binary shapes differ"},
      {"perm repeat", g.transpose("t", a23, Shape{0, 0}), "t: invalid transpose permutation"},
      {"perm short", g.transpose("t", a23, Shape{0}), "t: invalid transpose permutation"},
      {"perm range", g.transpose("t", a23, Shape{0, 2}), "t: invalid transpose permutation"},
      {"softmax axis", g.softmax("sm", a23, 2), "sm: softmax axis out of range"},
      {"reshape count", g.reshape("rs", a23, Shape{7}), "rs: reshape to [7] changes the element count"},
      {"unknown before shape", g.matmul("u", unknown, r3), "u: unknown input"},
      {"unknown gelu", g.gelu("ug", unknown), "ug: unknown input"},
      {"unknown op", g.op("o", OpKind::Gelu{}, std::vector<TensorId>{unknown}, Shape{1}), "o: unknown input"},
      {"overflow", g.op("big", OpKind::Gelu{}, std::vector<TensorId>{a23}, Shape{SIZE_MAX / 2, 3}),
       "big: shape [9223372036854775807, 3] is too large"},
      {"byte overflow", g.input("x", Shape{SIZE_MAX / 2}), "x: shape [9223372036854775807] is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), CompileError::graph(c.text));
  }
  EXPECT_EQ(g, before);
}

TEST(Graph, SuccessfulShapeRules) {
  Graph g;
  TensorId a = must(g.input("a", Shape{4, 8}));
  // Each builder below takes the same [4, 8] input; permutation {1, 0} swaps the dimensions to [8,
  // 4], and reshape to [2, 16] keeps the 32 elements.
  EXPECT_EQ(g.tensors[must(g.transpose("t", a, Shape{1, 0})).value].shape, (Shape{8, 4}));
  EXPECT_EQ(g.tensors[must(g.add("s", a, a)).value].shape, (Shape{4, 8}));
  EXPECT_EQ(g.tensors[must(g.softmax("sm", a, 1)).value].shape, (Shape{4, 8}));
  EXPECT_EQ(g.tensors[must(g.reshape("r", a, Shape{2, 16})).value].shape, (Shape{2, 16}));
  EXPECT_EQ(g.ops.back().kind, OpKind(OpKind::Reshape{{2, 16}}));
  EXPECT_EQ(g.tensors[must(g.layer_norm("ln", a, 1e-5f)).value].shape, (Shape{4, 8}));
  EXPECT_EQ(g.tensors[must(g.mul("m", a, a)).value].shape, (Shape{4, 8}));
  EXPECT_EQ(g.tensors[must(g.gelu("g", a)).value].shape, (Shape{4, 8}));
  EXPECT_EQ(g.ops[0].kind.index(), 4u);  // Transpose in declaration order
}

TEST(Graph, ValidationFailures) {
  // Each case starts from a valid graph: input a [2, 2] as tensor 0, and gelu y as tensor 1, made
  // by op 0 and marked as output.
  auto base = [] {
    Graph g;
    TensorId a = *g.input("a", Shape{2, 2});
    g.mark_output(*g.gelu("y", a));
    return g;
  };
  struct Case {
    const char* what;
    void (*mutate)(Graph&);
    const char* text;
  } cases[] = {
      {"zero dimension",
       [](Graph& g) {
         g.tensors[0].shape = {2, 0};
       },
       "invalid tensor a"},
      {"empty shape", [](Graph& g) { g.tensors[0].shape = {}; }, "invalid tensor a"},
      {"wrong id", [](Graph& g) { g.tensors[1].id = TensorId{0}; }, "invalid tensor y"},
      {"op id", [](Graph& g) { g.ops[0].id = OpId{3}; }, "invalid op y"},
      {"op input", [](Graph& g) { g.ops[0].inputs = {TensorId{5}}; }, "invalid op y"},
      {"op output", [](Graph& g) { g.ops[0].output = TensorId{5}; }, "invalid op y"},
      {"producer", [](Graph& g) { g.tensors[1].producer.reset(); }, "invalid op y"},
      {"no outputs", [](Graph& g) { g.outputs.clear(); }, "graph has no outputs"},
  };
  // A zero dimension and an empty shape both make a invalid, while a cleared producer on y is
  // reported against op y rather than tensor y.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = base();
    c.mutate(g);
    auto r = g.validate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CompileError::graph(c.text));
  }
}

TEST(Graph, DebugTexts) {
  Graph g;
  TensorId a = *g.input("a", Shape{2});
  (void)*g.softmax("s", a, 0);
  EXPECT_EQ(debug_string(g.tensors[1]),
            "Tensor { id: TensorId(1), name: \"s\", dtype: F32, shape: [2], kind: Intermediate, producer: "
            "Some(OpId(0)) }");
  EXPECT_EQ(debug_string(g.ops[0]),
            "Op { id: OpId(0), name: \"s\", kind: Softmax { axis: 0 }, inputs: [TensorId(0)], output: TensorId(1) }");
}

// The names are the graph format's kind texts; every one reads back as its own value.
TEST(Graph, KindNamesRoundTrip) {
  const std::vector<std::string_view> tensor_kinds = {"Input", "Weight", "Intermediate", "Output"};
  for (std::size_t i = 0; i < tensor_kinds.size(); ++i) {
    // The cast relies on the TensorKind enumerators having the values 0 to 3 in the order listed.
    const auto kind = static_cast<TensorKind>(i);
    EXPECT_EQ(tensor_kind_name(kind), tensor_kinds[i]);
    EXPECT_EQ(parse_tensor_kind(tensor_kinds[i]), kind);
  }
  const std::vector<OpKind> ops = {OpKind::MatMul{},        OpKind::Add{},       OpKind::Mul{},
                                   OpKind::Reshape{{2, 3}}, OpKind::Transpose{}, OpKind::LayerNorm{1e-5f},
                                   OpKind::Softmax{1},      OpKind::Gelu{}};
  const std::vector<std::string_view> op_kinds = {"MatMul",    "Add",       "Mul",     "Reshape",
                                                  "Transpose", "LayerNorm", "Softmax", "Gelu"};
  // Fails if an alternative is added to the OpKind variant without extending both lists.
  ASSERT_EQ(ops.size(), std::variant_size_v<OpKind::Variant>);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(op_kind_name(ops[i].tag()), op_kinds[i]);
    EXPECT_EQ(parse_op_kind(op_kinds[i]), ops[i].tag());
  }
  // Parsing takes only the exact text: lowercase, a trailing space, a suffix and the empty string
  // are all rejected.
  for (std::string_view bad : {"", "matmul", "Input ", "Gelu2"}) {
    EXPECT_EQ(parse_tensor_kind(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_op_kind(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zar
