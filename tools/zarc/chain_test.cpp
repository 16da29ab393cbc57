// Tests of zar21-chain documents: the examples under docs/examples run end to end, inputs are laid
// out as documented, references resolve to the right sets, and every fault names its JSON path or
// its step.

#include "chain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "chain_json.hpp"
#include "job.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/topology.hpp"

namespace zarc {
namespace {

namespace fs = std::filesystem;

// Wraps a parsed document in a JsonNode rooted at "$", the prefix every expected error message
// below begins with.
Chain read(const json& doc) { return chain_from_json(JsonNode(doc, "$")); }

// Four tiles; x is 40 x 32 in row shards of 16 rows from tile 3, h is 65 x 128 in blocks of (at
// most) 64 rows and 64 columns from tile 0.
json small_document() {
  // Both inputs start at 0x90000: x's address is written in hex, and h's 589824 is the same value
  // in decimal, so both number forms are exercised.
  return json::parse(R"({
    "format": "zar21-chain", "version": 1, "tile_count": 4,
    "inputs": [
      { "name": "x", "row_shards": { "rows": 40, "columns": 32, "shard_rows": 16, "first_tile": 3, "address": "0x90000" } },
      { "name": "h", "blocks": { "rows": 65, "columns": 128, "row_block": 64, "column_block": 64, "address": 589824 } }
    ],
    "steps": [] })");
}

// Returns the InputError message, or "no error" when the document reads cleanly, so a failing case
// shows a readable difference.
std::string read_error(const json& doc) {
  try {
    read(doc);
  } catch (const InputError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ChainExamples, EveryExampleRunsVerifiesAndLowersAndTogetherTheyUseEveryPlanner) {
  std::set<std::string_view> used;
  std::size_t examples = 0;
  // Only files whose format field is zar21-chain count; other documents in the directory are
  // skipped.
  for (const auto& entry : fs::directory_iterator(ZARC_EXAMPLES_DIR)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const json doc = json::parse(text.str());
    if (doc.value("format", "") != kChainFormat) continue;
    SCOPED_TRACE(entry.path().string());
    ++examples;
    const Chain chain = read(doc);
    // The planners used across all examples must together equal chain_planner_names(), checked
    // after the loop.
    for (const ChainStep& step : chain.steps) used.insert(planner_name(step.planner));
    ChainResult result = run_chain(chain, entry.path().string());
    // Every example must pass the verifier and then lower for the v420 topology.
    auto verified = zar::verify_schedule(result.schedule);
    EXPECT_TRUE(verified) << verified.error().to_string();
    auto programs = result.schedule.lower_tile_programs(zar::exchange::Topology::v420());
    ASSERT_TRUE(programs) << programs.error().to_string();
    // Lowering must yield one tile program per tile of the chain.
    EXPECT_EQ(programs->size(), chain.tile_count);
  }
  // At least one example must have been found, or the loop would pass without checking anything.
  EXPECT_GE(examples, 1u);
  const auto names = chain_planner_names();
  EXPECT_EQ(used, std::set<std::string_view>(names.begin(), names.end()));
}

TEST(ChainInputs, GeneratedLayoutsFollowThePlannersSplitsAndStackPerTile) {
  json doc = small_document();
  // With 3 tiles and x starting at tile 2, x's shards and h's blocks share tiles, which exercises
  // per-tile stacking.
  doc["tile_count"] = 3;
  doc["inputs"][0]["row_shards"]["first_tile"] = 2;
  const ChainResult result = run_chain(read(doc), "t");
  // Row shards: the balanced split of 40 rows into ceil(40 / 16) = 3 shards, 14, 13 and 13 rows,
  // on tiles 2, 0, 1, each the first placement on its tile.
  const auto& x = std::get<RowShards>(result.placements.at("x"));
  // The fields in order are tile, row_start, rows, columns, tensor and address. Shard bytes are 14
  // x 32 x 2 = 0x380 and 13 x 32 x 2 = 0x340.
  const std::vector<zar::RowShardPlacement> expected_x = {
      {2, 0, 14, 32, zar::TensorId{0}, 0x90000},
      {0, 14, 13, 32, zar::TensorId{1}, 0x90000},
      {1, 27, 13, 32, zar::TensorId{2}, 0x90000},
  };
  EXPECT_EQ(x, expected_x);
  // Blocks: balanced row shards of 33 and 32 rows, two column blocks each, on tiles 0, 1, 2, 0,
  // each at the lowest 32-byte aligned address from 0x90000 up that is free on its tile:
  //   tile 0: x[1] 0x90000..0x90340, h[0] ..0x913c0 (33 x 64 x 2 bytes), h[3] above it
  //   tile 1: x[2] 0x90000..0x90340, h[1] above it
  //   tile 2: x[0] 0x90000..0x90380, h[2] above it
  const auto& h = std::get<Blocks>(result.placements.at("h"));
  ASSERT_EQ(h.size(), 4u);
  const std::uint16_t rows[] = {33, 33, 32, 32}, row_starts[] = {0, 0, 33, 33}, tiles[] = {0, 1, 2, 0};
  // h[0] holds 33 x 64 x 2 = 4224 = 0x1080 bytes above 0x90340, so it ends at 0x913c0, where h[3]
  // lands on the same tile.
  const std::uint32_t addresses[] = {0x90340, 0x90340, 0x90380, 0x913c0};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h[i].rows, rows[i]);
    EXPECT_EQ(h[i].row_start, row_starts[i]);
    EXPECT_EQ(h[i].tile, tiles[i]);
    EXPECT_EQ(h[i].address, addresses[i]);
    EXPECT_EQ(h[i].block_row, i / 2);
    EXPECT_EQ(h[i].column_start, 64 * (i % 2));
    // Tensor ids follow placement order across inputs: x's three shards take 0 to 2, so h's blocks
    // take 3 to 6.
    EXPECT_EQ(h[i].tensor, zar::TensorId{3 + i});
  }
  // A schedule built from inputs alone must still verify.
  EXPECT_TRUE(zar::verify_schedule(result.schedule));
  // One resident Home allocation per placement, in tensor order.
  ASSERT_EQ(result.schedule.allocations.size(), 7u);
  // Inputs are resident for the whole schedule, live from 0 until kLiveForever.
  for (std::size_t i = 0; i < 7; ++i) {
    const zar::Allocation& a = result.schedule.allocations[i];
    EXPECT_EQ(a.tensor, zar::TensorId{i});
    EXPECT_EQ(a.live_from, 0u);
    EXPECT_EQ(a.live_until, zar::kLiveForever);
  }
  // The last allocation is h[3]: 32 rows of 64 columns at two bytes each.
  EXPECT_EQ(result.schedule.allocations[6].size, 32u * 64 * 2);
}

TEST(ChainInputs, GeneratedLayoutsStepAroundExplicitPlacements) {
  json doc = small_document();
  doc["tile_count"] = 1;
  // The explicit input e comes first, so its 32 bytes from 0x90020 to 0x90040 are claimed before
  // x's generated shards are placed.
  doc["inputs"] = json::parse(R"([
    { "name": "e", "row_shards": [{ "tile": 0, "row_start": 0, "rows": 1, "columns": 16, "address": "0x90020" }] },
    { "name": "x", "row_shards": { "rows": 3, "columns": 16, "shard_rows": 1, "address": "0x90000" } }])");
  const ChainResult result = run_chain(read(doc), "t");
  // 32-byte shards: one below the explicit one at 0x90020, the next two above it.
  const auto& x = std::get<RowShards>(result.placements.at("x"));
  // Each 1 x 16 shard is 32 bytes. The first fits the gap below e, and the other two must go above
  // 0x90040.
  EXPECT_EQ(x[0].address, 0x90000u);
  EXPECT_EQ(x[1].address, 0x90040u);
  EXPECT_EQ(x[2].address, 0x90060u);
}

TEST(ChainSteps, StepsConsumeNamedSetsAndGemmShapesFollowTheirInput) {
  json doc = small_document();
  // The steps chain gemm, bias_add and gelu on h, end two lifetimes, then run layer_norm and
  // residual_add on x. The bare names g, b and x resolve to first sets or to the input.
  doc["steps"] = json::parse(R"([
    { "name": "g", "planner": "gemm", "input": "h", "columns": 64 },
    { "name": "b", "planner": "bias_add", "input": "g" },
    { "name": "a", "planner": "gelu", "input": "b" },
    { "planner": "end_lifetimes", "tensors": ["h", "b.bias"] },
    { "name": "n", "planner": "layer_norm", "input": "x", "epsilon": 0.0001 },
    { "name": "r", "planner": "residual_add", "destination": "x", "source": "n.output" }
  ])");
  const ChainResult result = run_chain(read(doc), "t");
  EXPECT_TRUE(zar::verify_schedule(result.schedule));
  const auto& h = std::get<Blocks>(result.placements.at("h"));
  const auto& g = std::get<Blocks>(result.placements.at("g.output"));
  // The GEMM took its rows, inner dimension, row block and inner block from h: one 64-column
  // output block per row shard of h.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].rows, h[0].rows);
  // h[2] is the first block of h's second row shard, because blocks are numbered row-shard-major.
  EXPECT_EQ(g[1].row_start, h[2].row_start);
  EXPECT_EQ(std::get<Blocks>(result.placements.at("g.right")).size(), 2u);
  // bias_add works in place: its output is the GEMM output; the GELU read those blocks.
  EXPECT_EQ(std::get<Blocks>(result.placements.at("b.output")), g);
  const auto& bias = std::get<Blocks>(result.placements.at("b.bias"));
  ASSERT_EQ(bias.size(), 1u);
  const auto& a = std::get<Blocks>(result.placements.at("a.output"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].tile, g[1].tile);
  // end_lifetimes ran after the GELU, at that phase count: it ended h and the bias.
  std::size_t gelu_end = 0;
  for (std::size_t p = 0; p < result.schedule.phases.size(); ++p) {
    const auto* compute = result.schedule.phases[p].compute();
    // gelu_end becomes one past the index of the last compute phase whose first command is the
    // GELU operation, the phase count at which end_lifetimes ran.
    if (compute && compute->commands.front().specialization.operation.view() == "gelu_f16_c16_to_a16") gelu_end = p + 1;
  }
  ASSERT_GT(gelu_end, 0u);
  for (const zar::Allocation& alloc : result.schedule.allocations) {
    // Only the Home allocations of h's first block and of the bias are checked, through the
    // tensors of h[0] and bias[0].
    if ((alloc.tensor == h[0].tensor || alloc.tensor == bias[0].tensor) && alloc.kind.is_home()) {
      EXPECT_EQ(alloc.live_until, gelu_end);
    }
  }
  // A bare step name means its first set; residual_add returns its destination.
  EXPECT_EQ(std::get<RowShards>(result.placements.at("r.output")), std::get<RowShards>(result.placements.at("x")));
  EXPECT_EQ(std::get<RowShards>(result.placements.at("n.affine")).size(), 2u);
}

TEST(ChainSteps, AttentionTakesItsShapeFromTheShardsAndGathersBackIntoRowShards) {
  json doc = small_document();
  doc["tile_count"] = 32;
  doc["inputs"] = json::parse(R"([
    { "name": "x", "row_shards": { "rows": 17, "columns": 96, "shard_rows": 6, "address": "0x90000" } }])");
  // Each step gets its own data_base, keeping the attention work at 0xA0000 and the gathered
  // output at 0xC0000 apart from x at 0x90000.
  doc["steps"] = json::parse(R"([
    { "name": "a", "planner": "attention", "query": "x", "key": "x", "value": "x", "attention_heads": 4,
      "data_base": "0xA0000" },
    { "name": "o", "planner": "attention_output", "attention": "a", "data_base": "0xC0000" },
    { "planner": "end_lifetimes", "tensors": ["a"] }
  ])");
  const ChainResult result = run_chain(read(doc), "t");
  EXPECT_TRUE(zar::verify_schedule(result.schedule));
  EXPECT_TRUE(result.schedule.lower_tile_programs(zar::exchange::Topology::v420()));
  // One query block per shard (6, 6, 5 rows) times four heads; the gathered shards cover x again.
  const auto& plan = std::get<zar::FlashAttentionPlan>(result.placements.at("a.plan"));
  // 17 rows in 6-row shards give 3 shards of 6, 6 and 5 rows. One query block per shard times 4
  // heads makes 12 tasks, and 96 columns over 4 heads gives a head dimension of 24.
  EXPECT_EQ(plan.tasks.size(), 12u);
  EXPECT_EQ(plan.head_dimension, 24u);
  const auto& x = std::get<RowShards>(result.placements.at("x"));
  const auto& o = std::get<RowShards>(result.placements.at("o.output"));
  ASSERT_EQ(o.size(), x.size());
  for (std::size_t k = 0; k < o.size(); ++k) {
    EXPECT_EQ(o[k].row_start, x[k].row_start);
    EXPECT_EQ(o[k].rows, x[k].rows);
    EXPECT_EQ(o[k].columns, 96u);
    EXPECT_GE(o[k].address, 0xC0000u);
  }
  TensorNames names;
  name_chain_tensors(result, names);
  // Attention output labels carry the set name and then a leading 0, the head and the query row
  // start. Row shard labels carry the shard index, as the next check shows.
  EXPECT_EQ(names.label(plan.tasks[5].output), fmt::format("t{}:a.plan.output[0,{},{}]", plan.tasks[5].output.value,
                                                           plan.tasks[5].head, plan.tasks[5].query_row_start));
  EXPECT_EQ(names.label(o[2].tensor), fmt::format("t{}:o.output[2]", o[2].tensor.value));
}

TEST(ChainSteps, PlannerRefusalNamesFileStepAndPlanner) {
  json doc = small_document();
  doc["steps"] = json::parse(R"([
    { "name": "g", "planner": "gemm", "input": "h", "columns": 64, "data_type": "f32" }])");
  try {
    run_chain(read(doc), "chain.json");
    ADD_FAILURE() << "no error";
  } catch (const LibraryError& e) {
    // A refusal names the file, the step's JSON path, its name when it has one, and the planner in
    // parentheses, followed by the planner's own message.
    EXPECT_STREQ(
        e.what(),
        "chain.json: $.steps[0] step \"g\" (gemm): invalid graph: A16 block composition requires an FP16 GEMM");
  }
  // This step has no name, so the message goes straight from the path to the planner.
  doc["steps"] = json::parse(R"([{ "planner": "gelu", "input": "h", "data_base": 12 }])");
  try {
    run_chain(read(doc), "chain.json");
    ADD_FAILURE() << "no error";
  } catch (const LibraryError& e) {
    EXPECT_STREQ(e.what(),
                 "chain.json: $.steps[0] (gelu): invalid graph: blocked C16-to-A16 GeLU requires 64-column blocks "
                 "and aligned SRAM");
  }
}

TEST(ChainReader, FaultsNameTheirJsonPath) {
  // The two above-the-limit cases differ: the generated path reports a failed fit over the whole
  // range, while the explicit path reports where the placement ends.
  struct Case {
    const char* what;
    const char* patch;  // a JSON merge patch over the small document
    const char* error;
  } cases[] = {
      {"wrong format", R"({"format": "zar21-graph"})", "$.format: expected \"zar21-chain\", found \"zar21-graph\""},
      {"no tiles", R"({"tile_count": 0})", "$.tile_count: must be at least 1"},
      {"hex that is not", R"({"inputs": [{"name": "x", "row_shards": {"rows": 4, "columns": 16, "shard_rows": 4,
          "address": "0xZZ"}}]})",
       "$.inputs[0].row_shards.address: \"0xZZ\" is not a number"},
      {"tile outside", R"({"inputs": [{"name": "x", "row_shards": [{"tile": 4, "row_start": 0, "rows": 4,
          "columns": 16, "address": 0}]}]})",
       "$.inputs[0].row_shards[0]: tile 4 is outside the chain's 4 tiles"},
      {"above the data limit", R"({"inputs": [{"name": "x", "row_shards": {"rows": 64, "columns": 32,
          "shard_rows": 64, "address": "0xE7F00"}}]})",
       "$.inputs[0].row_shards: 4096 bytes do not fit on tile 0 between 0xe7f00 and 0xe8000"},
      {"explicit above the data limit", R"({"inputs": [{"name": "x", "row_shards": [{"tile": 0, "row_start": 0,
          "rows": 64, "columns": 32, "address": "0xE7F00"}]}]})",
       "$.inputs[0].row_shards[0]: 4096 bytes at 0xe7f00 on tile 0 end above 0xe8000"},
      {"ragged blocks", R"({"inputs": [{"name": "h", "blocks": {"rows": 12, "columns": 100, "row_block": 12,
          "column_block": 64, "address": 0}}]})",
       "$.inputs[0].blocks.column_block: 100 columns are not a whole number of 64-column blocks"},
      {"both kinds", R"({"inputs": [{"name": "x", "row_shards": [], "blocks": []}]})",
       "$.inputs[0]: needs exactly one of \"row_shards\" and \"blocks\""},
      {"dotted name", R"({"steps": [{"name": "a.b", "planner": "gelu", "input": "h"}]})",
       "$.steps[0].name: \"a.b\" is not a name (letters, digits, '_' and '-')"},
      {"taken name", R"({"steps": [{"name": "x", "planner": "gelu", "input": "h"}]})",
       "$.steps[0].name: the name \"x\" is already taken"},
      {"unknown planner", R"({"steps": [{"planner": "softmax", "input": "x"}]})",
       "$.steps[0].planner: unknown planner \"softmax\" (known: layer_norm, residual_add, bias_add, gelu, gemm, "
       "attention, attention_output, end_lifetimes, retain)"},
      {"plan where shards go", R"({"steps": [{"name": "a", "planner": "attention", "query": "x", "key": "x",
          "value": "x", "attention_heads": 2}, {"planner": "residual_add", "destination": "x", "source": "a"}]})",
       "$.steps[1].source: \"a\" holds an attention plan; residual_add takes row shards"},
      {"wrong kind", R"({"steps": [{"planner": "layer_norm", "input": "h"}]})",
       "$.steps[0].input: \"h\" holds blocks; layer_norm takes row shards"},
      {"unknown set", R"({"steps": [{"name": "n", "planner": "layer_norm", "input": "x"},
          {"planner": "gelu", "input": "n.bias"}]})",
       "$.steps[1].input: \"n\" has no set \"bias\""},
      {"later step", R"({"steps": [{"planner": "gelu", "input": "g"},
          {"name": "g", "planner": "gemm", "input": "h", "columns": 64}]})",
       "$.steps[0].input: no input or earlier step is named \"g\""},
      {"itself", R"({"steps": [{"name": "n", "planner": "layer_norm", "input": "n"}]})",
       "$.steps[0].input: no input or earlier step is named \"n\""},
      {"no placements", R"({"steps": [{"name": "e", "planner": "retain", "tensors": ["x"]},
          {"planner": "end_lifetimes", "tensors": ["e"]}]})",
       "$.steps[1].tensors[0]: step \"e\" produces no placements"},
      {"bad type", R"({"steps": [{"planner": "gemm", "input": "h", "columns": 64, "data_type": "f16-f8:200"}]})",
       "$.steps[0].data_type: \"f16-f8:200\" is not f16, f32 or f16-f8:SCALE with a scale from -128 to 127"},
      {"missing field", R"({"steps": [{"planner": "residual_add", "destination": "x"}]})",
       "$.steps[0]: missing field \"source\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json doc = small_document();
    // A merge patch replaces arrays whole, so a patch that sets inputs or steps defines the
    // complete list.
    doc.merge_patch(json::parse(c.patch));
    EXPECT_EQ(read_error(doc), c.error);
  }
}

}  // namespace
}  // namespace zarc
