// End-to-end tests of `zarc attention`, `zarc mlp` and `zarc chain` through the binary: each job
// runs with the summary and every view, a chain's schedule lowers as written, and faults end with
// the documented exit code, one line naming where, and no output file.

#include "cli_test_support.hpp"

namespace zarc::cli_test {
namespace {

// ZARC_EXAMPLES_DIR comes from the build. The chain example drives both the view test and the
// lowering round trip.
const std::string kExample = std::string(ZARC_EXAMPLES_DIR) + "/encoder-chain.json";
const std::string kSmallAttention =
    "attention --batch 1 --heads 4 --hidden 64 --sequence 24 --query-rows 24 --tiles 16";
// These sizes are small enough for 16 tiles. The tuner picks row block 12 for this MLP, as the
// expected title below shows.
const std::string kSmallMlp = "mlp --batch 24 --width 128 --layers 2 --tiles 16";

class PlannerCommands : public TempDirTest {};

// Each job runs once for the summary, then once per view written to a file, so every view is
// checked on every planner.
TEST_F(PlannerCommands, EveryJobSummarisesAndRendersEveryView) {
  struct Case {
    std::string job;
    std::string title;
  } cases[] = {
      {kSmallAttention,
       "flash attention batch 1, 4 heads, 24 query x 24 key rows, hidden 64 (query block 6, key block 24) on 16 tiles"},
      {kSmallMlp, "blocked MLP 24 x 128, 2 layers f32 (blocks 64/64, row block 12) on 16 tiles"},
      {"chain " + kExample, "chain " + kExample + ": 2 inputs, 12 steps on 32 tiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    ZarcRun summary = zarc(c.job);
    ASSERT_EQ(summary.exit_code, 0) << summary.out;
    EXPECT_TRUE(has(summary.out, "zarc: " + c.title + "\n")) << summary.out;
    // The live-SRAM line shows the summary measured the job's memory.
    EXPECT_TRUE(has(summary.out, "  live SRAM   max ")) << summary.out;
    struct View {
      const char* emit;
      const char* start;
    } views[] = {{"text", "plan: "}, {"trace", "{\n  \"traceEvents\""}, {"svg", "<?xml"}};
    for (const View& v : views) {
      SCOPED_TRACE(v.emit);
      ZarcRun run = zarc(c.job + " --emit " + v.emit + " -o " + path("view"));
      ASSERT_EQ(run.exit_code, 0) << run.out;
      // rfind(start, 0) == 0 checks that the file begins with the view's opening text.
      EXPECT_EQ(slurp(path("view")).rfind(v.start, 0), 0u);
    }
  }
}

// Emitting lowered output directly must match, byte for byte, emitting the schedule and lowering
// that file with `zarc lower`. So the schedule JSON loses nothing the lowering needs.
TEST_F(PlannerCommands, ChainScheduleLowersAsWritten) {
  ASSERT_EQ(zarc("chain " + kExample + " --emit lowered -o " + path("direct.json")).exit_code, 0);
  ASSERT_EQ(zarc("chain " + kExample + " --emit schedule -o " + path("schedule.json")).exit_code, 0);
  ZarcRun lowered = zarc("lower " + path("schedule.json") + " --emit lowered -o " + path("lowered.json"));
  ASSERT_EQ(lowered.exit_code, 0) << lowered.out;
  EXPECT_EQ(slurp(path("lowered.json")), slurp(path("direct.json")));
}

// The exit codes seen here are 2 for a bad flag or document, 1 when a planner or the verifier
// refuses, and 3 when the input cannot be opened.
TEST_F(PlannerCommands, FaultsEndWithTheirExitCodeAndNoOutputFile) {
  // This is the shared head of two chain documents: one 24 x 64 input h on 4 tiles, in 12-row,
  // 64-column blocks at 0x90000.
  const std::string inputs = R"("format": "zar21-chain", "version": 1, "tile_count": 4,
      "inputs": [{ "name": "h", "blocks": { "rows": 24, "columns": 64, "row_block": 12, "column_block": 64,
                                             "address": "0x90000" } }])";
  // The step's input names nothing defined earlier, which is caught while reading the document.
  write("reference.json", "{" + inputs + R"(, "steps": [{ "planner": "gelu", "input": "nope" }]})");
  write("refused.json", "{" + inputs + R"(, "steps": [{ "name": "g", "planner": "gemm", "input": "h",
      "columns": 64, "data_type": "f32" }]})");
  // Two explicit inputs on the same bytes: only the verifier sees it.
  write("overlap.json", R"({"format": "zar21-chain", "version": 1, "tile_count": 2, "steps": [],
      "inputs": [{ "name": "a", "row_shards": [{ "tile": 1, "row_start": 0, "rows": 4, "columns": 16, "address": 589824 }] },
                 { "name": "b", "row_shards": [{ "tile": 1, "row_start": 0, "rows": 4, "columns": 16, "address": 589856 }] }]})");
  // overlap.json's two 4 x 16 shards on tile 1 start 32 bytes apart, fewer than their 64 elements
  // take at even one byte each, so they share bytes. The count is taken after the inputs are
  // written, so any output file a failing run leaves raises it.
  const std::size_t files = file_count();
  struct Case {
    std::string args;
    int exit_code;
    std::string message;
  } cases[] = {
      {"chain " + path("reference.json"), 2,
       "reference.json: $.steps[0].input: no input or earlier step is named \"nope\""},
      {"chain " + path("refused.json"), 1,
       "refused.json: $.steps[0] step \"g\" (gemm): invalid graph: A16 block composition requires an FP16 GEMM"},
      {"chain " + path("overlap.json"), 1, "verify: SRAM allocation failed: tile 1: tensor 0"},
      {"chain " + path("absent.json"), 3, "absent.json: cannot open"},
      {"attention --tiles 10", 1,
       "flash attention: invalid graph: attention needs at least 128 tiles, one for each batch/head"},
      {"attention --data-limit 0xE8000x", 2, "--data-limit: \"0xE8000x\" is not a number"},
      {"mlp --batch 24 --width 128 --layers 0 --tiles 16", 1,
       "blocked MLP: invalid graph: blocked MLP requires at least one layer"},
      {kSmallMlp + " --type f64", 2, "--type: \"f64\" is not f16, f32 or f16-f8:SCALE"},
      {"mlp --width 70000", 2, "--width: 70000 is out of range (at most 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Every case asks for a schedule file, so a failed run that still wrote one would show in
    // file_count.
    ZarcRun r = zarc(c.args + " --emit schedule -o " + path("out.json"));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    // Every failure is reported on a line starting "zarc: ".
    EXPECT_TRUE(has(r.out, "zarc: ")) << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << r.out;
    EXPECT_EQ(file_count(), files);
  }
}

}  // namespace
}  // namespace zarc::cli_test
