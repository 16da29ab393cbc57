/*
 * Round-trip and error tests for the JSON formats. A schedule and a graph are written and read
 * back equal, and bad schedules and raw documents are refused with messages naming their JSON
 * path. Floats are written in their shortest form and must read back bit for bit. The writer must
 * stream to a sink exactly the bytes it would collect. sample_schedule builds one schedule that
 * mixes both phase kinds, three allocation kinds and the kLiveForever end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "graph_json.hpp"
#include "schedule_json.hpp"

namespace zarc {
namespace {

using zar::TensorId;

// Values chosen to stress the writer: 0xFFFFFFFF as an argument, a label with a quote and a
// newline, the live-forever end, and addresses above 16 bits.
zar::Schedule sample_schedule() {
  zar::Schedule s;
  s.tile_count = 3;
  s.layouts.push_back({TensorId{0}, {0, 1}, zar::Sharding::Columns, 16});
  s.phases.emplace_back(zar::Phase::Exchange{{{0, 2, TensorId{0}, 64}}});
  zar::KernelCommand cmd{2, TensorId{1}, {TensorId{0}}, {7, 0xFFFFFFFFu}, {"gelu", {4, 4}, 1, "tail", 16}, {}};
  cmd.metadata.insert_or_assign("label", "a \"quoted\"\nlabel");
  s.phases.emplace_back(zar::Phase::Compute{zar::OpId{0}, {cmd}});
  s.allocations = {
      {TensorId{0}, 0, 0x58000, 64, 0, zar::kLiveForever, zar::AllocationKind::Home{}},
      {TensorId{1}, 2, 0x58000, 64, 1, zar::kLiveForever, zar::AllocationKind::Home{}},
      {TensorId{2}, 2, 0x58000, 32, 1, 1, zar::AllocationKind::HomeAlias{TensorId{1}}},
      {TensorId{0}, 2, 0x50000, 64, 0, 1, zar::AllocationKind::ExchangeStaging{0}},
  };
  s.peak_sram = {{0, 0x8040}, {2, 0x8040}};
  return s;
}

// The 64-bit maximum must appear as an exact integer, and the parse must equal the original, so
// the live-forever end is not rounded through a double.
TEST(ScheduleJson, RoundTripsEveryFieldIncludingLiveForever) {
  zar::Schedule s = sample_schedule();
  std::string text = schedule_to_json(s);
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
  EXPECT_EQ(parse_schedule(text, "t"), s);
}

TEST(ScheduleJson, RejectsBadInputNamingThePath) {
  std::string good = schedule_to_json(sample_schedule());
  // Patches the first occurrence in the written text, so each pattern must follow the writer's
  // exact spacing: "tile_count": 3 has a space, nested members such as "kind":"Home" have none.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"{", "t: invalid JSON at byte 2"},
      {"[]", "$: expected an object, found array"},
      {replaced("\"zar21-schedule\"", "\"other\""), "$.format: expected \"zar21-schedule\", found \"other\""},
      {replaced("\"tile_count\": 3", "\"tile_count\": 70000"), "$.tile_count: 70000 is out of range (at most 65535)"},
      {replaced("\"tile_count\": 3", "\"tile_count\": -1"), "$.tile_count: expected an unsigned integer, found -1"},
      {replaced("\"kind\":\"Home\"", "\"kind\":\"Away\""),
       "$.allocations[0].kind.kind: unknown allocation kind \"Away\""},
      {replaced("\"bytes\":64", "\"bytes\":\"64\""),
       "$.phases[0].transfers[0].bytes: expected an unsigned integer, found \"64\""},
      {replaced("\"sharding\":\"Columns\"", "\"shard\":\"Columns\""), "$.layouts[0]: missing field \"sharding\""},
  };
  // Messages must match whole; the "{" case shows that the end of a one-byte input counts as byte
  // 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      parse_schedule(c.text, "t");
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A weight declared after an operation, a leaf that is also an output, and a layer norm with the
// smallest subnormal epsilon must all rebuild into an equal graph.
TEST(GraphJson, RoundTripsThroughTheBuilders) {
  zar::Graph g;
  TensorId a = *g.input("a", std::vector<std::size_t>{4, 8});
  TensorId t = *g.transpose("t", a, std::vector<std::size_t>{1, 0});
  TensorId w = *g.weight("w", std::vector<std::size_t>{4, 4});  // a leaf after an operation keeps its id
  TensorId m = *g.matmul("m", t, w);
  TensorId n = *g.layer_norm("n", m, 1e-5f);
  TensorId s = *g.softmax("s", n, 1);
  TensorId r = *g.reshape("r", s, std::vector<std::size_t>{32});
  g.mark_output(r);
  g.mark_output(*g.add("sum", r, r));
  g.mark_output(w);  // a leaf that is an output too
  (void)*g.layer_norm("tiny", m, 1.4e-45f);
  std::string text = graph_to_json(g);
  json doc = json::parse(text);
  EXPECT_EQ(graph_from_json(JsonNode(doc, "$")), g);
}

TEST(JsonFloats, WriteShortestAndReadBackTheSameBits) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {1e-5f, "1e-05"},   {0.1f, "0.1"}, {16777216.0f, "16777216.0"}, {-0.0f, "-0.0"}, {3.4028235e38f, "3.4028235e+38"},
      {1.4e-45f, "1e-45"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonWriter out;
    EXPECT_EQ(out.value(c.value).finish(), std::string(c.text) + "\n");
  }
  // Bit patterns across every exponent: each reads back exactly, through the reader zarc uses.
  for (std::uint32_t bits = 1; bits < 0x7F800000u; bits += 0x00012345u) {
    // Stepping by 0x12345, well under one exponent's span of 2^23 patterns, samples subnormals and
    // each finite exponent below infinity's pattern; the negation must come back with only the
    // sign bit added.
    const float value = std::bit_cast<float>(bits);
    JsonWriter out;
    out.begin_array().value(value).value(-value).end_array();
    json doc = parse_json(out.finish(), "t");
    auto read = JsonNode(doc, "$").elements();
    ASSERT_EQ(std::bit_cast<std::uint32_t>(read[0].as_float()), bits);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(read[1].as_float()), bits | 0x80000000u);
  }
  JsonWriter out;
  // Infinity has no JSON form, so the writer throws instead of writing it.
  EXPECT_THROW(out.value(std::numeric_limits<float>::infinity()), std::domain_error);
}

TEST(JsonReader, RefusesWhatNoFieldCanHoldNamingThePath) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"a": [1, {"b": 1e400}]})", "t: $.a[1].b: number 1e400 is out of range"},
      {R"({"a": [0, -99999999999999999999]})", "t: $.a[1]: integer -99999999999999999999 does not fit 64 bits"},
      {R"({"odd key\n": [2e308]})", "t: $[\"odd key\\n\"][0]: number 2e308 is out of range"},
      {std::string(129, '[') + std::string(129, ']'), "t: $[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"},
      {"[1] x", "t: invalid JSON at byte 5"},
  };
  // Only the start of each message is compared, so the 129-level case checks the first part of a
  // path long enough for bounded_path to cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      parse_json(c.text, "t");
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message);
    }
  }
  // 128 levels, exactly kMaxJsonDepth, are still accepted.
  EXPECT_NO_THROW(parse_json(std::string(128, '[') + std::string(128, ']'), "t"));
  // as_float bounds: 1e39 overflows a float, 1e-50 would round to zero, the largest float and the
  // smallest subnormal fit, and a string is refused even when it holds a number.
  json doc = json::parse(R"([1e39, 1e-50, 3.4028235e38, 1e-45, "1"])");
  auto values = JsonNode(doc, "$").elements();
  EXPECT_THROW(values[0].as_float(), InputError);
  EXPECT_THROW(values[1].as_float(), InputError);
  EXPECT_EQ(values[2].as_float(), std::numeric_limits<float>::max());
  EXPECT_EQ(values[3].as_float(), std::numeric_limits<float>::denorm_min());
  EXPECT_THROW(values[4].as_float(), InputError);
}

TEST(GraphJson, BuilderErrorsNameTheOperation) {
  const char* text = R"({"format": "zar21-graph", "version": 1,
    "tensors": [{"name": "x", "shape": [2, 3], "kind": "Input"}, {"name": "w", "shape": [4, 5], "kind": "Weight"}],
    "operations": [{"name": "y", "kind": "MatMul", "inputs": ["x", "w"]}],
    "outputs": ["y"]})";
  // A [2, 3] by [4, 5] matmul is refused by the graph builder, and its message is prefixed with
  // the operation's JSON path.
  json doc = json::parse(text);
  try {
    graph_from_json(JsonNode(doc, "$"));
    ADD_FAILURE() << "accepted";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "$.operations[0]: invalid graph: y: incompatible matmul [2, 3] x [4, 5]");
  }
}

// A streamed document is the collected one, byte for byte, handed over in buffer-sized pieces;
// a string longer than the whole buffer passes through in one piece.
TEST(JsonWriter, StreamsTheSameBytesItCollects) {
  // Records each write's size, so the test can see how the output was cut.
  struct PieceSink final : ByteSink {
    void write(std::string_view bytes) override {
      text.append(bytes);
      pieces.push_back(bytes.size());
    }
    std::string text;
    std::vector<std::size_t> pieces;
  };
  // Three bytes more than the buffer, so this string fits no buffer, empty or partly filled.
  const std::string long_text(JsonWriter::kBufferBytes + 3, 'x');
  auto document = [&](JsonWriter& out) {
    out.begin_object().member("escapes", std::string_view("q\"b\\n\nr\rt\tc\x01\x1f."));
    out.member("min", std::numeric_limits<std::int64_t>::min())
        .member("max", std::numeric_limits<std::uint64_t>::max());
    out.key("rows").begin_array();
    // 200000 rows make the document many buffers long, so the stream must hand over several
    // pieces.
    for (std::uint32_t i = 0; i < 200'000; ++i) out.begin_array().value(i).value(-static_cast<int>(i)).end_array();
    out.end_array().member("long", std::string_view(long_text)).member("flag", true).end_object();
  };
  JsonWriter collected;
  document(collected);
  const std::string expected = collected.finish();
  EXPECT_NE(expected.find(R"("escapes": "q\"b\\n\nr\rt\tc\u0001\u001f.")"), std::string::npos);
  EXPECT_NE(expected.find(R"("min": -9223372036854775808,)"), std::string::npos);
  EXPECT_NE(expected.find(R"("max": 18446744073709551615,)"), std::string::npos);

  PieceSink sink;
  JsonWriter streamed(sink);
  document(streamed);
  // Once end_document closes the streamed document, the sink must hold the collected text byte for
  // byte.
  streamed.end_document();
  EXPECT_EQ(sink.text, expected);
  ASSERT_GE(sink.pieces.size(), 3u);
  // The long string arrives as one write of exactly its own length, not joined to its two quotes
  // (length plus 2); every other piece is at most one buffer.
  EXPECT_EQ(std::count(sink.pieces.begin(), sink.pieces.end(), long_text.size() + 2), 0);
  EXPECT_EQ(std::count(sink.pieces.begin(), sink.pieces.end(), long_text.size()), 1);
  for (std::size_t piece : sink.pieces) EXPECT_TRUE(piece <= JsonWriter::kBufferBytes || piece == long_text.size());
}

}  // namespace
}  // namespace zarc
