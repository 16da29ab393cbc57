// End-to-end tests of the views through the zarc binary: repeatable output, the summary of every
// kind of job, view flags and their errors, and disasm --tile on a lowered file.

#include "cli_test_support.hpp"

namespace zarc::cli_test {
namespace {

// The fixture supplies a temporary directory, used through path().
class ZarcViews : public TempDirTest {};

// A GEMM small enough to run quickly on 4 tiles; the disasm test below depends on its exact
// decoded output.
constexpr const char* kSmallGemm = "gemm --rows 26 --inner 128 --columns 128 --tiles 4 --row-block 13";

// Two identical runs must print identical bytes, and only --time adds stage times to the summary.
TEST_F(ZarcViews, SameInputGivesTheSameBytesUnlessTimesAreAsked) {
  ZarcRun first = zarc("encoder --emit all");
  ZarcRun second = zarc("encoder --emit all");
  ASSERT_EQ(first.exit_code, 0) << first.out;
  EXPECT_EQ(first.out, second.out);
  // The " ms" suffix would only appear if stage times were embedded in the output.
  EXPECT_FALSE(has(first.out, " ms")) << "the summary embeds stage times";
  ZarcRun timed = zarc("encoder --time");
  EXPECT_TRUE(has(timed.out, "  time        build graph ")) << timed.out;
  // A run with no arguments must also be repeatable.
  EXPECT_EQ(zarc("").out, zarc("").out);
}

TEST_F(ZarcViews, EveryKindOfJobSummarisesItsSramAndViews) {
  // Writes the schedule first, so that the third job can lower it from a file.
  ASSERT_EQ(zarc(std::string(kSmallGemm) + " --emit schedule -o " + path("schedule.json")).exit_code, 0);
  // Covers the three job kinds: the built-in encoder, a generated GEMM, and lowering a schedule
  // file.
  const std::string jobs[] = {"encoder", kSmallGemm, "lower " + path("schedule.json")};
  for (const std::string& job : jobs) {
    SCOPED_TRACE(job);
    ZarcRun summary = zarc(job);
    ASSERT_EQ(summary.exit_code, 0) << summary.out;
    EXPECT_TRUE(has(summary.out, "  live SRAM   max ")) << summary.out;
    EXPECT_TRUE(has(summary.out, "  top address max 0x")) << summary.out;
    EXPECT_TRUE(has(summary.out, " exchange cycles (estimate; compute not modelled)\n")) << summary.out;
    ZarcRun text = zarc(job + " --emit text --tile-range 0-1");
    EXPECT_EQ(text.exit_code, 0) << text.out;
    EXPECT_TRUE(has(text.out, "\nmemory map\ntile 0: ")) << text.out;
    ZarcRun trace = zarc(job + " --emit trace");
    EXPECT_EQ(trace.exit_code, 0) << trace.out;
    EXPECT_TRUE(trace.out.starts_with("{\n  \"traceEvents\": [")) << trace.out.substr(0, 200);
    ZarcRun svg = zarc(job + " --emit svg -o " + path("plan.svg"));
    EXPECT_EQ(svg.exit_code, 0) << svg.out;
    EXPECT_TRUE(slurp(path("plan.svg")).ends_with("</svg>\n"));
  }
  // The GEMM names its blocks, the encoder its graph tensors.
  EXPECT_TRUE(has(zarc(std::string(kSmallGemm) + " --emit text").out, "  tile 0 -> 1  t0:left[0,0]  1664 bytes\n"));
  // The encoder's tensors take their names from its graph, since the job carries no block names.
  EXPECT_TRUE(has(zarc("encoder --emit text --tile-range 0").out, "out t7:norm1 @0x59c00  in t0:input @0x58000\n"));
}

// Every bad flag exits with status 2 and prints exactly "zarc: FLAG: MESSAGE", with nothing else
// on stdout.
TEST_F(ZarcViews, ViewFlagErrorsNameTheFlag) {
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"encoder --emit text --tile-range 5-2", "--tile-range: \"5-2\" does not name FIRST-LAST with FIRST <= LAST"},
      {"encoder --emit text --tile-range 0-64", "--tile-range: tile 64 is out of range (the plan has 64 tiles)"},
      {"encoder --emit text --tile-range x", "--tile-range: \"x\" is not a number"},
      {"encoder --emit svg --phase 17", "--phase: phase 17 is out of range (the plan has 17 phases)"},
      {"encoder --emit text --phase 1", "--phase: applies only to --emit svg"},
      {"encoder --emit svg --tile-range 1-2", "--tile-range: applies only to --emit text and --emit trace"},
      {"encoder --tile-range 1-2", "--tile-range: applies only to --emit text and --emit trace"},
  };
  // The last case has no --emit; --tile-range is still rejected, because the summary is not the
  // text or trace view.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ZarcRun r = zarc(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_EQ(r.out, "zarc: " + c.message + "\n");
  }
  // Phase 16 is the last valid phase of the encoder's 17, so it must render.
  EXPECT_EQ(zarc("encoder --emit svg --phase 16 -o " + path("p.svg")).exit_code, 0);
  EXPECT_TRUE(has(slurp(path("p.svg")), "SRAM occupancy in phase 16 "));
}

TEST_F(ZarcViews, DisasmDecodesOneTileOfALoweredFile) {
  ASSERT_EQ(zarc(std::string(kSmallGemm) + " --emit lowered -o " + path("lowered.json")).exit_code, 0);
  ZarcRun r = zarc("disasm --tile 1 " + path("lowered.json"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("tile 1 of 4 from ")) << r.out;
  // Pins the decoded first exchange step, including its cost, its receive and send groups, and the
  // first word of its row.
  EXPECT_TRUE(has(r.out,
                  "step 0: Exchange phase=0 epoch=0\n"
                  "    cost: launches=1 estimated_cycles=2697 payload_words=4928\n"
                  "    receives: source_tile=0 destination_tiles=[1] tensor=0 bytes=1664 addressing=Absolute\n"
                  "    sends: source_tile=1 destination_tiles=[3] tensor=5 bytes=8192 addressing=Absolute\n"
                  "    row:\n"
                  "        0  0x41800003  entry"))
      << r.out;
  // The row's total advance must equal the epoch's estimated_cycles shown above.
  EXPECT_TRUE(has(r.out, "      total advance: 2697 cycles\n")) << r.out;
  EXPECT_TRUE(has(r.out,
                  "step 1: Compute op=1 phase=1\n"
                  "    output=13 output_address=0x80000\n"
                  "    inputs=[0, 5] input_addresses=[0x50000, 0x88680]\n"
                  "    arguments=[]\n"
                  "    specialization: operation=gemm_f16_init_small_rows shape=[] worker_count=6 "
                  "role=blocked-gemm alignment=32\n"
                  "    metadata: {}\n"))
      << r.out;
  // Tile 1 stores the chunk that tile 0 evacuated to it in the last phase.
  EXPECT_TRUE(has(r.out, "step 5: Compute op=5 phase=5\n")) << r.out;

  // Rewrites the format name (13 is the length of "zar21-lowered") so disasm meets an otherwise
  // valid document of the wrong kind.
  std::string other = slurp(path("lowered.json"));
  other.replace(other.find("zar21-lowered"), 13, "zar21-schedule");
  std::ofstream(path("schedule.json")) << other;
  // Exit code 2 marks bad input or arguments and 3 a file that cannot be opened; messages are
  // matched as substrings because file paths precede them.
  struct Case {
    std::string args;
    int exit_code;
    std::string message;
  } cases[] = {
      {"disasm --tile 4 " + path("lowered.json"), 2, "zarc: --tile: tile 4 is out of range (the program has 4 tiles)"},
      {"disasm --tile 1 " + path("schedule.json"), 2, "schedule.json: $.format: expected \"zar21-lowered\""},
      {"disasm --tile 1 " + path("absent.json"), 3, "absent.json: cannot open"},
      {"disasm --tile 1 a.json b.json", 2, "zarc: disasm --tile: takes exactly one LOWERED.json file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ZarcRun e = zarc(c.args);
    EXPECT_EQ(e.exit_code, c.exit_code) << e.out;
    EXPECT_TRUE(has(e.out, c.message)) << e.out;
  }
}

}  // namespace
}  // namespace zarc::cli_test
