/*
 * Tests the compiler end to end. A 64x64 by 64x256 matmul is traced to its exact layouts,
 * transfers, commands, allocations, peaks and log events. Other tests cover option validation
 * order and the layout rules on edge shapes, and check that co-located operands skip exchange,
 * that oversized shares are reported, and that the default encoder compiles the same way twice.
 * Most cases go through must_compile, so each compiled schedule is also checked by
 * verify_schedule.
 */
#include "zar/compiler/schedule/compile.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/graph/encoder.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/log/capture.hpp"

namespace zar {
namespace {

using Shape = std::vector<std::size_t>;

// must_compile records a failure instead of aborting. On a compile error it returns an empty
// Schedule, so later expectations fail without crashing.
Schedule must_compile(const Graph& g, const CompilerOptions& options = {}) {
  auto r = compile(g, options);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  // verify_schedule is only reached with a value, because r.error() would be wrong to read on
  // success and *r wrong to read on failure.
  if (!r) return {};
  auto verified = verify_schedule(*r);
  EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
  return *std::move(r);
}

// x [64, 64] times w [64, 256] on the default 64 tiles.
struct MatMulExample {
  Graph graph;
  TensorId x, w, y;
  // At 4 bytes per element, x is 16384 bytes and gets 16 tiles, while w and y are 65536 bytes each
  // and get all 64 tiles. Every share is 1024 bytes.
  MatMulExample() {
    x = graph.input("x", Shape{64, 64}).value();
    w = graph.weight("w", Shape{64, 256}).value();
    y = graph.matmul("y", x, w).value();
    graph.mark_output(y);
  }
};

std::vector<std::uint16_t> tile_run(std::uint16_t n) {
  std::vector<std::uint16_t> tiles(n);
  for (std::uint16_t i = 0; i < n; ++i) tiles[i] = i;
  return tiles;
}

TEST(Compile, MatMulExampleGivesExactPhasesAllocationsAndPeaks) {
  const MatMulExample ex;
  const Schedule s = must_compile(ex.graph);

  EXPECT_EQ(s.tile_count, 64);
  EXPECT_EQ(s.layouts, (std::vector<Layout>{{ex.x, tile_run(16), Sharding::Rows, 16},
                                            {ex.w, tile_run(64), Sharding::Columns, 16},
                                            {ex.y, tile_run(64), Sharding::Rows, 16}}));

  ASSERT_EQ(s.phases.size(), 2u);
  std::vector<Transfer> transfers;
  // Tiles 16 to 63 each receive x's 1024-byte share from tile d % 16, which gives 48 transfers.
  // Tiles 0 to 15 already hold their share.
  for (std::uint16_t d = 16; d < 64; ++d) transfers.push_back({static_cast<std::uint16_t>(d % 16), d, ex.x, 1024});
  ASSERT_TRUE(s.phases[0].is_exchange());
  EXPECT_EQ(s.phases[0].exchange()->transfers, transfers);

  ASSERT_TRUE(s.phases[1].is_compute());
  const Phase::Compute& compute = *s.phases[1].compute();
  EXPECT_EQ(compute.op, OpId{0});
  ASSERT_EQ(compute.commands.size(), 64u);
  for (std::uint16_t t = 0; t < 64; ++t) {
    SCOPED_TRACE(t);
    const KernelCommand& c = compute.commands[t];
    KernelCommand expected;
    expected.tile = t;
    expected.output = ex.y;
    expected.inputs = {ex.x, ex.w};
    // y has 16384 elements, at least 96, so it gets 6 workers. Only tile 63 is the tail.
    expected.specialization = {"matmul", {64, 256}, 6, t == 63 ? CowString("tail") : CowString("body"), 16};
    EXPECT_EQ(c, expected);
    EXPECT_TRUE(c.specialization.operation.is_borrowed());
    EXPECT_TRUE(c.specialization.role.is_borrowed());
  }

  // Tiles 0-15 hold x, w and y back to back; tiles 16-63 hold w and y, and stage x at the window base.
  std::vector<Allocation> allocations;
  // Home shares run from 0x58000, the first arena's base. x is live over [0, 2) because the
  // compute phase at index 1 reads it.
  for (std::uint16_t t = 0; t < 16; ++t) allocations.push_back({ex.x, t, 0x58000, 1024, 0, 2, AllocationKind::Home{}});
  for (std::uint16_t t = 0; t < 64; ++t)
    allocations.push_back({ex.w, t, t < 16 ? 0x58400u : 0x58000u, 1024, 0, 2, AllocationKind::Home{}});
  for (std::uint16_t t = 0; t < 64; ++t)
    allocations.push_back({ex.y, t, t < 16 ? 0x58800u : 0x58400u, 1024, 1, 2, AllocationKind::Home{}});
  for (std::uint16_t t = 16; t < 64; ++t)
    allocations.push_back({ex.x, t, 0x50000, 1024, 0, 1, AllocationKind::ExchangeStaging{0}});
  EXPECT_EQ(s.allocations, allocations);

  std::map<std::uint16_t, std::uint32_t> peaks;
  // The peak is measured from 0x50000. Tiles 0 to 15 end at 0x58C00, giving 0x8C00 = 35840, and
  // the others end at 0x58800, giving 0x8800.
  for (std::uint16_t t = 0; t < 64; ++t) peaks[t] = t < 16 ? 0x8C00 : 0x8800;
  EXPECT_EQ(s.peak_sram, peaks);
}

TEST(Compile, EmitsThreeEventsWithTheirFields) {
  auto capture = std::make_shared<log::CapturingSubscriber>();
  log::ScopedSubscriber guard(capture);
  const MatMulExample ex;
  must_compile(ex.graph);
  const auto events = capture->events();
  // Exactly three events are expected, and the Debug event is captured too. There are 192
  // allocations: 16 for x, 64 for w, 64 for y and 48 staging buffers.
  ASSERT_EQ(events.size(), 3u);
  struct Expected {
    const char* message;
    log::Level level;
    std::vector<std::pair<std::string, std::string>> fields;
  } expected[] = {
      {"compiling graph", log::Level::Info, {{"operations", "1"}, {"tensors", "3"}, {"tiles", "64"}}},
      {"planned tile SRAM", log::Level::Debug, {{"peak_bytes", "35840"}}},
      {"graph compilation completed",
       log::Level::Info,
       {{"phases", "2"}, {"allocations", "192"}, {"peak_bytes", "35840"}}},
  };
  // Events are compared in emission order, and all carry the "zar_compiler" target.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].message);
    EXPECT_EQ(events[i].message, expected[i].message);
    EXPECT_EQ(events[i].level, expected[i].level);
    EXPECT_EQ(events[i].target, "zar_compiler");
    EXPECT_EQ(events[i].fields, expected[i].fields);
  }
}

// Each case both validates the options directly and compiles with them, so the two paths must
// agree. Invalid options must come back as exactly the graph error "invalid compiler options".
TEST(Compile, RejectsInvalidOptionsAfterGraphValidation) {
  struct Case {
    const char* what;
    void (*mutate)(CompilerOptions&);
    bool valid;
  } cases[] = {
      {"defaults", [](CompilerOptions&) {}, true},
      {"no tiles", [](CompilerOptions& o) { o.tile_count = 0; }, false},
      {"window below 0x50000", [](CompilerOptions& o) { o.exchange_base = 0x4FFF0; }, false},
      {"window above 0x58000", [](CompilerOptions& o) { o.exchange_limit = 0x58010; }, false},
      {"empty window", [](CompilerOptions& o) { o.exchange_base = o.exchange_limit; }, false},
      {"narrow window", [](CompilerOptions& o) { o.exchange_base = 0x54000; }, true},
      {"no arena", [](CompilerOptions& o) { o.data_arenas.clear(); }, false},
      {"empty arena",
       [](CompilerOptions& o) {
         // An arena whose base equals its limit is empty and fails the base < limit rule.
         o.data_arenas = {{0x60000, 0x60000}};
       },
       false},
      {"descending",
       [](CompilerOptions& o) {
         // Arenas must ascend, so listing the higher one first fails even though neither overlaps
         // the other.
         o.data_arenas = {{0x88000, 0xE0000}, {0x58000, 0x80000}};
       },
       false},
      {"overlapping",
       [](CompilerOptions& o) {
         // The second arena starts at 0x7F000, below the first one's limit of 0x80000, so the two
         // overlap and the options are rejected.
         o.data_arenas = {{0x58000, 0x80000}, {0x7F000, 0xE0000}};
       },
       false},
      {"touching",
       [](CompilerOptions& o) {
         // Touching arenas pass, because the rule only needs base >= previous limit.
         o.data_arenas = {{0x58000, 0x80000}, {0x80000, 0xE0000}};
       },
       true},
      {"below window",
       [](CompilerOptions& o) {
         // An arena starting at 0x57000 lies below the exchange limit of 0x58000 and would overlap
         // receive buffers.
         o.data_arenas = {{0x57000, 0x80000}};
       },
       false},
  };
  const MatMulExample ex;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompilerOptions options;
    c.mutate(options);
    auto r = compile(ex.graph, options);
    EXPECT_EQ(validate_compiler_options(options).has_value(), c.valid);
    if (c.valid) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(verify_schedule(*r).has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CompileError::graph("invalid compiler options"));
    }
  }
  // The graph is checked first: its own error comes back unchanged.
  Graph no_outputs = ex.graph;
  no_outputs.outputs.clear();
  CompilerOptions bad;
  bad.tile_count = 0;
  // The graph has no outputs and zero tiles. The graph error wins, which shows that compile
  // validates the graph before the options.
  EXPECT_EQ(compile(no_outputs, bad).error(), CompileError::graph("graph has no outputs"));
}

TEST(Compile, LayoutSharesWorkersAndKernelNames) {
  Graph g;
  struct Case {
    Shape shape;
    TensorKind kind;
    std::size_t tiles;
    Sharding sharding;
    std::size_t share;
    std::uint8_t workers;
  } cases[] = {
      {{256}, TensorKind::Input, 1, Sharding::Replicated, 1024, 6},
      {{257}, TensorKind::Input, 2, Sharding::Replicated, 514, 6},
      {{1000, 1000}, TensorKind::Input, 64, Sharding::Rows, 62500, 6},
      {{5, 19}, TensorKind::Weight, 1, Sharding::Columns, 380, 1},
      {{4, 24}, TensorKind::Intermediate, 1, Sharding::Rows, 384, 6},
      {{2, 3, 4}, TensorKind::Weight, 1, Sharding::Heads, 96, 1},
      {{3, 1001}, TensorKind::Output, 12, Sharding::Rows, 1001, 6},
  };
  // All cases go into one graph, each as a new tensor, and each is laid out for 64 tiles.
  for (const Case& c : cases) {
    SCOPED_TRACE(format_shape(c.shape));
    const TensorId id = g.tensor("t", c.shape, c.kind, std::nullopt);
    const Tensor& t = g.tensors[id.value];
    const Layout l = choose_layout(t, 64);
    EXPECT_EQ(l.tensor, id);
    EXPECT_EQ(l.tiles, tile_run(static_cast<std::uint16_t>(c.tiles)));
    EXPECT_EQ(l.sharding, c.sharding);
    EXPECT_EQ(l.alignment, 16u);
    // The shape cases trace the rules as follows. 257 elements make 1028 bytes, which needs 2
    // tiles of 514 bytes. A 5x19 weight has 95 elements, just below the 6-worker threshold, while
    // 4x24 has exactly 96. A rank-3 weight gets Heads. 3x1001 makes 12012 bytes, which needs 12
    // tiles of 1001 bytes.
    EXPECT_EQ(local_bytes(t, l), c.share);
    EXPECT_EQ(worker_count(t), c.workers);
  }
  // The pairs follow the OpKind alternatives, so a reordered name table shows up here.
  const std::pair<OpKind, const char*> names[] = {
      {OpKind::MatMul{}, "matmul"},
      {OpKind::Add{}, "add"},
      {OpKind::Mul{}, "mul"},
      {OpKind::Reshape{{4}}, "reshape"},
      {OpKind::Transpose{{1, 0}}, "transpose"},
      {OpKind::LayerNorm{1e-5f}, "layer_norm"},
      {OpKind::Softmax{1}, "softmax"},
      {OpKind::Gelu{}, "gelu"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(operation_name(kind), name);
}

TEST(Compile, OperandsOnTheOutputTilesNeedNoExchange) {
  Graph g;
  // gelu and layer_norm keep x's shape, so a and b get the same two tiles and Rows sharding and
  // need no exchange.
  TensorId x = g.input("x", Shape{8, 64}).value();  // 2 KiB: tiles 0 and 1
  TensorId a = g.gelu("a", x).value();
  TensorId b = g.layer_norm("b", a, 1e-5f).value();
  TensorId small = g.input("small", Shape{4}).value();
  TensorId c = g.gelu("c", small).value();
  g.mark_output(b);
  g.mark_output(c);
  const Schedule s = must_compile(g);
  // Three ops with no exchanges give three compute phases, and phase p belongs to op p.
  ASSERT_EQ(s.phases.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(s.phases[p].is_compute());
    EXPECT_EQ(s.phases[p].compute()->op, OpId{p});
  }
  const auto& two_tiles = s.phases[1].compute()->commands;
  ASSERT_EQ(two_tiles.size(), 2u);
  EXPECT_EQ(two_tiles[0].specialization.role.view(), "body");
  EXPECT_EQ(two_tiles[1].specialization.role.view(), "tail");
  const auto& one_tile = s.phases[2].compute()->commands;
  ASSERT_EQ(one_tile.size(), 1u);
  // The 4-element tensor gets one tile, and its only command is the tail. It has fewer than 96
  // elements, so it gets 1 worker.
  EXPECT_EQ(one_tile[0].specialization.role.view(), "tail");
  EXPECT_EQ(one_tile[0].specialization.worker_count, 1);
}

TEST(Compile, ReportsSharesThatFitNoArena) {
  Graph g;
  TensorId x = g.input("x", Shape{1024}).value();
  g.mark_output(g.gelu("y", x).value());
  CompilerOptions options;
  options.tile_count = 1;
  // The single tile must hold x's 4096-byte share, but the arenas hold only 0x400 and 0x800 bytes,
  // so no arena fits.
  options.data_arenas = {{0x58000, 0x58400}, {0x60000, 0x60800}};
  auto r = compile(g, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CompileError::memory("tile 0 has no arena for 4096 bytes allocating x"));
}

TEST(Compile, DefaultEncoderCompilesRepeatablyWithinSram) {
  const Graph g = encoder_graph(EncoderConfig{}).value();
  const Schedule first = must_compile(g);
  const Schedule second = must_compile(g);
  // Compiling the same graph twice must give equal schedules, so the output is deterministic.
  EXPECT_EQ(first, second);
  EXPECT_GE(first.phases.size(), g.ops.size());
  std::size_t staging = 0;
  for (const Allocation& a : first.allocations) {
    if (a.kind.is_staging()) {
      ++staging;
      EXPECT_GE(a.address, 0x50000u);
      EXPECT_LE(a.address + a.size, 0x58000u);
    } else {
      EXPECT_GE(a.address, 0x58000u);
    }
  }
  EXPECT_GT(staging, 0u);
  ASSERT_EQ(first.peak_sram.size(), 64u);
  // The default options give 64 tiles, and every tile holds at least one allocation, so each
  // appears in peak_sram.
  for (const auto& [tile, peak] : first.peak_sram) EXPECT_LT(peak, 0x8E000u) << "tile " << tile;
}

}  // namespace
}  // namespace zar
