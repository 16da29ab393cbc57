// End-to-end tests of the zarc binary: exit codes, messages, files written or left alone.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ZarcRun {
  int exit_code = -1;
  std::string out;  // stdout and stderr together
};

ZarcRun zarc(const std::string& args) {
  std::string command = std::string(ZARC_BINARY) + " " + args + " 2>&1";
  ZarcRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ZarcCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zarc_cli_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  // Only the files the test wrote itself are in the directory.
  std::size_t file_count() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(ZarcCli, DefaultJobSummarisesTheEncoderLayer) {
  ZarcRun r = zarc("");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("encoder layer S=32 H=64 heads=4 F=256 on 64 tiles"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("22 tensors, 15 operations"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("64 tile programs"), std::string::npos) << r.out;
}

TEST_F(ZarcCli, ScheduleRoundTripLowersToTheSameResult) {
  struct Case {
    const char* name;
    const char* job;
  } cases[] = {
      {"encoder", "encoder"},
      {"gemm", "gemm --rows 256 --inner 128 --columns 128 --tiles 16 --type f16-f8:-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarcRun direct = zarc(std::string(c.job) + " --emit lowered -o " + path("direct.json"));
    ASSERT_EQ(direct.exit_code, 0) << direct.out;
    ZarcRun schedule = zarc(std::string(c.job) + " --emit schedule -o " + path("schedule.json"));
    ASSERT_EQ(schedule.exit_code, 0) << schedule.out;
    ZarcRun lowered = zarc("lower " + path("schedule.json") + " --emit lowered -o " + path("lowered.json"));
    ASSERT_EQ(lowered.exit_code, 0) << lowered.out;
    EXPECT_EQ(slurp(path("lowered.json")), slurp(path("direct.json")));
    ZarcRun again = zarc("lower " + path("schedule.json") + " --emit schedule");
    EXPECT_EQ(again.out, slurp(path("schedule.json")));
  }
}

TEST_F(ZarcCli, GraphRoundTripCompilesToTheSameSchedule) {
  ASSERT_EQ(zarc("encoder --emit graph -o " + path("graph.json")).exit_code, 0);
  ZarcRun direct = zarc("encoder --emit schedule");
  ZarcRun compiled = zarc("compile " + path("graph.json") + " --emit schedule");
  ASSERT_EQ(compiled.exit_code, 0) << compiled.out;
  EXPECT_EQ(compiled.out, direct.out);
}

TEST_F(ZarcCli, BadInputEndsWithOneLineAndNoOutputFile) {
  ASSERT_EQ(zarc("encoder --emit schedule -o " + path("good.json")).exit_code, 0);
  std::string good = slurp(path("good.json"));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  write("bad_syntax.json", "{\"format\": ");
  write("missing.json", replaced("\"tile_count\": 64,", ""));
  write("range.json", replaced("\"tile_count\": 64", "\"tile_count\": 65536"));
  // Tensor 99 claims tensor 0's bytes on tile 0 while tensor 0 is live.
  write("conflict.json",
        replaced("\"allocations\": [",
                 "\"allocations\": [{\"tensor\":99,\"tile\":0,\"address\":360448,\"size\":16,\"live_from\":0,"
                 "\"live_until\":1,\"kind\":{\"kind\":\"Home\"}},"));
  write("bad_graph.json", R"({"format": "zar21-graph", "version": 1,
      "tensors": [{"name": "x", "shape": [2, 3], "kind": "Input"}, {"name": "w", "shape": [4, 5], "kind": "Weight"}],
      "operations": [{"name": "y", "kind": "MatMul", "inputs": ["x", "w"]}], "outputs": ["y"]})");
  write("no_outputs.json", R"({"format": "zar21-graph", "version": 1,
      "tensors": [{"name": "x", "shape": [2, 3], "kind": "Input"}], "operations": [], "outputs": []})");
  write("self_send.json", replaced("\"source_tile\":0,\"destination_tile\":4", "\"source_tile\":0,\"destination_tile\":0"));
  const std::size_t files = file_count();
  struct Case {
    std::string args;
    int exit_code;
    std::string message;
  } cases[] = {
      {"lower " + path("bad_syntax.json"), 2, "bad_syntax.json: invalid JSON at byte 12"},
      {"lower " + path("missing.json"), 2, "missing.json: $: missing field \"tile_count\""},
      {"lower " + path("range.json"), 2, "range.json: $.tile_count: 65536 is out of range (at most 65535)"},
      {"lower " + path("conflict.json"), 1, "verify: SRAM allocation failed: tile "},
      {"verify " + path("conflict.json"), 1, "conflicts with"},
      {"lower --no-verify " + path("self_send.json"), 1, "invalid graph: invalid exchange transfer"},
      {"compile " + path("bad_graph.json"), 2,
       "bad_graph.json: $.operations[0]: invalid graph: y: incompatible matmul [2, 3] x [4, 5]"},
      {"compile " + path("no_outputs.json"), 1, "compile: invalid graph: graph has no outputs"},
      {"lower " + path("absent.json"), 3, "absent.json: cannot open"},
      {"encoder --tiles 0", 1, "compile: invalid graph: invalid compiler options"},
      {"encoder --tiles zero", 2, "--tiles: \"zero\" is not a number"},
      {"gemm --block 96 --row-block 64", 1,
       "blocked GEMM: invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 16"},
      {"exchange p2p --from 0 --to 0 --words 4", 1, "exchange endpoints must be distinct"},
      {"exchange p2p --from 0 --to 1 --words 5000", 1, "exchange count 5000 is outside 1..=4148"},
      {"--emit nonsense", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Subcommands that write no document take no -o.
    bool writes = c.args.find("verify") == std::string::npos && c.args.find("exchange") == std::string::npos;
    ZarcRun r = zarc(c.args + (writes ? " -o " + path("out.json") : ""));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(path("out.json")));
    EXPECT_EQ(file_count(), files);  // no temporary file left behind either
  }
  ZarcRun unwritable = zarc("encoder --emit schedule -o " + path("no/such/dir/out.json"));
  EXPECT_EQ(unwritable.exit_code, 3) << unwritable.out;
  EXPECT_NE(unwritable.out.find("cannot create a temporary file"), std::string::npos) << unwritable.out;
}

TEST_F(ZarcCli, ExchangeRowsAndDisassembly) {
  ZarcRun p2p = zarc("exchange p2p --from 0 --to 1 --words 4");
  ASSERT_EQ(p2p.exit_code, 0) << p2p.out;
  EXPECT_NE(p2p.out.find("0x41800003"), std::string::npos) << p2p.out;
  EXPECT_NE(p2p.out.find("send"), std::string::npos) << p2p.out;
  ZarcRun json = zarc("exchange multicast --from 0 --to 1,2 --words 4 --json");
  ASSERT_EQ(json.exit_code, 0) << json.out;
  EXPECT_NE(json.out.find("\"receivers\""), std::string::npos) << json.out;
  ZarcRun disasm = zarc("disasm 0x41800003 0x40A00004 0x43A00000");
  ASSERT_EQ(disasm.exit_code, 0) << disasm.out;
  EXPECT_NE(disasm.out.find("delay      cycles=4"), std::string::npos) << disasm.out;
  EXPECT_NE(disasm.out.find("total advance: 5 cycles"), std::string::npos) << disasm.out;
}

TEST_F(ZarcCli, ReferenceIsRepeatable) {
  ZarcRun a = zarc("reference --sequence 4 --hidden 8 --heads 2 --feed-forward 16");
  ZarcRun b = zarc("reference --sequence 4 --hidden 8 --heads 2 --feed-forward 16");
  ASSERT_EQ(a.exit_code, 0) << a.out;
  EXPECT_NE(a.out.find("checksum"), std::string::npos);
  auto checksum_line = [](const std::string& out) { return out.substr(out.find("checksum"), 40); };
  EXPECT_EQ(checksum_line(a.out), checksum_line(b.out));
  ASSERT_EQ(zarc("reference --emit values -o " + path("values.json")).exit_code, 0);
  EXPECT_NE(slurp(path("values.json")).find("\"zar21-reference\""), std::string::npos);
}

}  // namespace
