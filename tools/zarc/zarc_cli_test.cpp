// End-to-end tests of the zarc binary: exit codes, messages, files written or left alone. Every
// file a test writes lives in a temporary directory of its own.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// exit_code stays -1 when the pipe cannot be opened or when the process ended other than by
// exiting, for example when a signal killed it.
struct ZarcRun {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Reads the whole file as bytes; on a FIFO this blocks until every writer has closed its end.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ZarcCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Joining the process id and the test name keeps concurrent test processes, and the different
    // tests within one process, out of each other's directories.
    dir_ = fs::temp_directory_path() / ("zarc_cli_" + std::to_string(::getpid()) + "_" + name);
    // The stderr capture lives beside dir_ rather than inside it, so file_count never counts it.
    err_ = fs::temp_directory_path() / ("zarc_cli_" + std::to_string(::getpid()) + "_" + name + ".stderr");
    // Clears anything left by an earlier run that happened to get the same pid and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove(err_);
  }

  // Runs zarc through the shell, so `args` may hold redirections; standard error is kept apart.
  ZarcRun zarc(const std::string& args) const {
    // ZARC_BINARY must expand to the binary's path. The stderr redirection is appended after
    // `args`, so any redirection of standard output that `args` carries is applied before it.
    std::string command = std::string(ZARC_BINARY) + " " + args + " 2>" + err_.string();
    ZarcRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after pclose, by which time the child has finished writing the file.
    run.err = slurp(err_);
    return run;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream is flushed and closed at the end of the full expression, before any later
  // zarc run reads the file.
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  // Counts only the entries directly inside dir_, without recursion; the tests use it to show that
  // a run left no file behind.
  std::size_t file_count() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
  fs::path err_;
};

// One error line starting with "zarc: " that contains `message`.
void expect_one_error_line(const ZarcRun& r, const std::string& message) {
  EXPECT_TRUE(r.err.starts_with("zarc: ")) << r.err;
  // Exactly one newline, so the message must be a single line that ends in '\n'.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

// Two tiles: tile 0 sends tensor 0 (64 bytes) to tile 1 in phase 0, and phase 1 computes tensor 1
// from it on tile 1.
const std::string kSchedule = R"({"format": "zar21-schedule", "version": 1, "tile_count": 2, "layouts": [],
  "phases": [
    {"kind": "Exchange", "transfers": [{"source_tile": 0, "destination_tile": 1, "tensor": 0, "bytes": 64}]},
    {"kind": "Compute", "op": 1, "commands": [{"tile": 1, "output": 1, "inputs": [0], "arguments": [],
      "specialization": {"operation": "gelu", "shape": [16], "worker_count": 1, "role": "tail", "alignment": 16},
      "metadata": {}}]}],
  "allocations": [
    {"tensor": 0, "tile": 0, "address": 360448, "size": 64, "live_from": 0, "live_until": 1, "kind": {"kind": "Home"}},
    {"tensor": 1, "tile": 1, "address": 360448, "size": 64, "live_from": 1, "live_until": 2, "kind": {"kind": "Home"}},
    {"tensor": 0, "tile": 1, "address": 327680, "size": 64, "live_from": 0, "live_until": 2,
     "kind": {"kind": "ExchangeStaging", "phase": 0}}],
  "peak_sram": []})";

// Replaces only the first occurrence. A `from` that does not occur fails the test but returns the
// text unchanged, so the remaining setup still runs.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The outputs are fixed to [0], which refers to the first tensor by its index.
std::string graph_with(const std::string& tensors, const std::string& operations) {
  return R"({"format": "zar21-graph", "version": 1, "tensors": [)" + tensors + R"(], "operations": [)" + operations +
         R"(], "outputs": [0]})";
}

TEST_F(ZarcCli, DefaultJobSummarisesTheEncoderLayer) {
  // With no arguments the encoder job runs and only its summary is printed.
  ZarcRun r = zarc("");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("encoder layer S=32 H=64 heads=4 F=256 on 64 tiles"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("22 tensors, 15 operations"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("64 tile programs"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(ZarcCli, VersionNamesCommitAndFormats) {
  ZarcRun r = zarc("--version");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("zarc 0.1.0 (commit ")) << r.out;
  EXPECT_NE(r.out.find("formats: zar21-graph 1, zar21-schedule 1, zar21-lowered 1, zar21-all 1, zar21-reference 1\n"),
            std::string::npos)
      << r.out;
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
    // Both cases write to the same file names, so each case overwrites the files of the one before
    // it.
    ZarcRun direct = zarc(std::string(c.job) + " --emit lowered -o " + path("direct.json"));
    ASSERT_EQ(direct.exit_code, 0) << direct.err;
    ZarcRun schedule = zarc(std::string(c.job) + " --emit schedule -o " + path("schedule.json"));
    ASSERT_EQ(schedule.exit_code, 0) << schedule.err;
    // The schedule is written without lowering, so the summary beside it is the lowered job's
    // without the exchange and programs lines.
    std::string unlowered = direct.out;
    // Each erase runs from the newline before the label up to the newline that ends the line: "a\n
    // exchange x\n  b" becomes "a\n  b".
    for (const char* label : {"\n  exchange ", "\n  programs "}) {
      const std::size_t at = unlowered.find(label);
      ASSERT_NE(at, std::string::npos) << direct.out;
      unlowered.erase(at, unlowered.find('\n', at + 1) - at);
    }
    EXPECT_EQ(schedule.out, unlowered);
    ZarcRun lowered = zarc("lower " + path("schedule.json") + " --emit lowered -o " + path("lowered.json"));
    ASSERT_EQ(lowered.exit_code, 0) << lowered.err;
    // The lowered documents must match byte for byte, whether lowered directly or through the
    // written schedule.
    EXPECT_EQ(slurp(path("lowered.json")), slurp(path("direct.json")));
    // "-" reads standard input and writes standard output, without the summary.
    ZarcRun again = zarc("lower - --emit schedule -o - < " + path("schedule.json"));
    EXPECT_EQ(again.out, slurp(path("schedule.json")));
  }
}

TEST_F(ZarcCli, GraphRoundTripCompilesToTheSameSchedule) {
  ASSERT_EQ(zarc("encoder --emit graph -o " + path("graph.json")).exit_code, 0);
  // epsilon is the 32-bit value written shortest, not its double expansion
  EXPECT_NE(slurp(path("graph.json")).find("\"epsilon\":1e-05,"), std::string::npos);
  ZarcRun direct = zarc("encoder --emit schedule");
  // Compiling the emitted graph must give exactly the schedule that the built-in encoder job
  // gives.
  ZarcRun compiled = zarc("compile " + path("graph.json") + " --emit schedule");
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
  EXPECT_EQ(compiled.out, direct.out);
}

TEST_F(ZarcCli, LeavesMarkedAsOutputsRoundTrip) {
  // x is an input that is also an output, w a weight that is one; y is computed from both.
  write("leaves.json", R"({"format": "zar21-graph", "version": 1,
      "tensors": [{"name": "x", "shape": [4, 8], "kind": "Input"}, {"name": "w", "shape": [8, 4], "kind": "Weight"}],
      "operations": [{"name": "y", "kind": "MatMul", "inputs": ["x", "w"]}], "outputs": ["x", "y", "w"]})");
  ZarcRun first = zarc("compile " + path("leaves.json") + " --emit graph -o " + path("written.json"));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ZarcRun second = zarc("compile " + path("written.json") + " --emit graph");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Re-emitting the written graph must reproduce it exactly, so the leaf outputs survive a second
  // round trip.
  EXPECT_EQ(second.out, slurp(path("written.json")));
}

TEST_F(ZarcCli, BadInputEndsWithOneLineAndNoOutputFile) {
  write("good.json", kSchedule);
  // Lowering the unedited schedule succeeds, so each failure below comes from its single edit; its
  // output is then removed so that `files` counts only the inputs.
  ASSERT_EQ(zarc("lower " + path("good.json") + " -o " + path("good_lowered.json")).exit_code, 0);
  fs::remove(path("good_lowered.json"));

  write("bad_syntax.json", "{\"format\": ");
  write("missing.json", replaced(kSchedule, "\"tile_count\": 2,", ""));
  write("range.json", replaced(kSchedule, "\"tile_count\": 2", "\"tile_count\": 65536"));
  // 100000 nested arrays test the parser's nesting limit; the expected message reports the path
  // down the first elements.
  write("deep.json", replaced(kSchedule, "\"tile_count\": 2",
                              "\"tile_count\": " + std::string(100000, '[') + std::string(100000, ']')));
  write("huge_number.json", replaced(kSchedule, "\"tile_count\": 2", "\"tile_count\": 1e400"));
  // 2^64, one more than an unsigned 64-bit integer can hold.
  write("huge_integer.json", replaced(kSchedule, "\"live_until\": 1,", "\"live_until\": 18446744073709551616,"));
  // Tensor 9 takes the same tile 0 address as tensor 0 (360448 = 0x58000) for 16 bytes over an
  // overlapping live range, giving 0x58000..0x58010 in the message.
  write("conflict.json", replaced(kSchedule, "\"allocations\": [",
                                  "\"allocations\": [{\"tensor\": 9, \"tile\": 0, \"address\": 360448, \"size\": 16, "
                                  "\"live_from\": 0, \"live_until\": 1, \"kind\": {\"kind\": \"Home\"}},"));
  write("oversized.json", replaced(kSchedule, "\"bytes\": 64", "\"bytes\": 128"));
  // 360416 is 0x57fe0, so the 64-byte staging buffer ends at 0x58020, across the 0x58000 end of
  // the receive window.
  write("window.json", replaced(kSchedule, "\"address\": 327680", "\"address\": 360416"));
  // The first match is tensor 1's allocation; 4294967280 is 0xfffffff0, and adding 64 bytes gives
  // an end of 0x100000030.
  write("past_4g.json",
        replaced(kSchedule, "\"tile\": 1, \"address\": 360448", "\"tile\": 1, \"address\": 4294967280"));
  write("far_transfer.json", replaced(kSchedule, "\"destination_tile\": 1", "\"destination_tile\": 5"));
  // The second replacement moves the staging allocation, the only one matching "tensor": 0,
  // "tile": 1, so allocation 2 lies on tile 5 as well.
  write("far_tile.json", replaced(replaced(kSchedule, "\"destination_tile\": 1", "\"destination_tile\": 5"),
                                  "\"tensor\": 0, \"tile\": 1", "\"tensor\": 0, \"tile\": 5"));
  write("self_send.json", replaced(kSchedule, "\"destination_tile\": 1", "\"destination_tile\": 0"));
  // The JSON escapes decode to a newline and a bell character; the expected message shows them
  // escaped again in the kind's quoted form.
  write("kind.json", graph_with(R"({"name": "x", "shape": [2], "kind": "Input"})",
                                R"({"name": "y", "kind": "Ge\nlu\u0007", "inputs": [0]})"));
  // 1e39 is larger than the largest finite 32-bit float, about 3.4e38.
  write("epsilon.json", graph_with(R"({"name": "x", "shape": [2, 2], "kind": "Input"})",
                                   R"({"name": "y", "kind": "LayerNorm", "epsilon": 1e39, "inputs": [0]})"));
  std::string dims = "4";
  // 100001 dimensions. Two cases check the start and the "more bytes)" end of the shortened shape
  // in the message, and "deep.json" is likewise checked by two fragments.
  for (int i = 0; i < 100000; ++i) dims += ", 4";
  write("huge_shape.json", graph_with(R"({"name": "x", "shape": [)" + dims + R"(], "kind": "Input"})", ""));
  write("bad_graph.json", R"({"format": "zar21-graph", "version": 1,
      "tensors": [{"name": "x", "shape": [2, 3], "kind": "Input"}, {"name": "w", "shape": [4, 5], "kind": "Weight"}],
      "operations": [{"name": "y", "kind": "MatMul", "inputs": ["x", "w"]}], "outputs": ["y"]})");
  write("no_outputs.json", R"({"format": "zar21-graph", "version": 1,
      "tensors": [{"name": "x", "shape": [2, 3], "kind": "Input"}], "operations": [], "outputs": []})");
  const std::size_t files = file_count();
  struct Case {
    std::string args;
    // In this table, malformed input or arguments exit with 2, rejected graphs, schedules and
    // options with 1, and files that cannot be opened or read with 3.
    int exit_code;
    std::string message;
  } cases[] = {
      {"lower " + path("bad_syntax.json"), 2, "bad_syntax.json: invalid JSON at byte 12"},
      {"lower " + path("missing.json"), 2, "missing.json: $: missing field \"tile_count\""},
      {"lower " + path("range.json"), 2, "range.json: $.tile_count: 65536 is out of range (at most 65535)"},
      {"lower " + path("deep.json"), 2, "deep.json: $.tile_count[0][0][0]"},
      {"lower " + path("deep.json"), 2, "[0][0]: nesting deeper than 128 levels"},
      {"lower " + path("huge_number.json"), 2, "huge_number.json: $.tile_count: number 1e400 is out of range"},
      {"lower " + path("huge_integer.json"), 2,
       "huge_integer.json: $.allocations[0].live_until: integer 18446744073709551616 does not fit 64 bits"},
      {"compile " + path("kind.json"), 2, "kind.json: $.operations[0].kind: unknown operation kind \"Ge\\nlu\\u0007\""},
      {"compile " + path("epsilon.json"), 2,
       "epsilon.json: $.operations[0].epsilon: 1e+39 does not fit a 32-bit float"},
      {"compile " + path("huge_shape.json"), 2, "huge_shape.json: $.tensors[0]: invalid graph: x: shape [4, 4, 4,"},
      {"compile " + path("huge_shape.json"), 2, "more bytes)"},
      {"compile " + path("bad_graph.json"), 2,
       "bad_graph.json: $.operations[0]: invalid graph: y: incompatible matmul [2, 3] x [4, 5]"},
      {"compile " + path("no_outputs.json"), 1, "compile: invalid graph: graph has no outputs"},
      {"lower " + path("conflict.json"), 1, "verify: SRAM allocation failed: tile 0: tensor 9 at 0x58000..0x58010"},
      {"verify " + path("conflict.json"), 1, "conflicts with"},
      {"lower " + path("oversized.json"), 1,
       "verify: SRAM allocation failed: phase 0 transfer of tensor 0 from tile 0 to tile 1 reads 128 bytes from an "
       "allocation of 64 bytes at 0x58000"},
      {"lower --no-verify " + path("oversized.json"), 1,
       "exchange lowering: SRAM allocation failed: tensor 0 exchange of 128 bytes overruns its 64-byte source "
       "allocation on tile 0"},
      {"verify " + path("window.json"), 1,
       "staging allocation 2 of tensor 0 on tile 1 at 0x57fe0..0x58020 lies outside the exchange receive window "
       "[0x50000, 0x58000)"},
      {"verify " + path("past_4g.json"), 1,
       "allocation 1 of tensor 1 on tile 1 ends at 0x100000030, past the 32-bit address space"},
      {"verify " + path("far_transfer.json"), 1,
       "phase 0 transfer of tensor 0 from tile 0 to tile 5 leaves the schedule's 2 tiles"},
      {"verify " + path("far_tile.json"), 1, "allocation 2 of tensor 0 is on tile 5 outside the schedule's 2 tiles"},
      {"lower --no-verify " + path("far_tile.json"), 1,
       "exchange phase 0 transfer of tensor 0 from tile 0 to tile 5 is outside the schedule's 2 tiles"},
      {"lower --no-verify " + path("self_send.json"), 1, "invalid graph: invalid exchange transfer"},
      {"lower " + path("absent.json"), 3, "absent.json: cannot open: No such file or directory"},
      {"lower " + dir_.string(), 3, ": cannot read: Is a directory"},
      {"encoder --tiles 0", 1, "compile: invalid graph: invalid compiler options"},
      {"encoder --tiles zero", 2, "--tiles: \"zero\" is not a number"},
      {"encoder --sequence -1", 2, "--sequence: -1 is negative"},
      {"encoder --tiles 65536", 2, "--tiles: 65536 is out of range (at most 65535)"},
      {"encoder --hidden 99999999999999999999999", 2, "--hidden: 99999999999999999999999 is out of range"},
      {"gemm --rows -0x10", 2, "--rows: -0x10 is negative"},
      {"reference --sequence 100000 --hidden 100000", 1,
       "reference: invalid graph: encoder reference needs 180076800000 values, more than the 268435456"},
      {"gemm --block 96 --row-block 64", 1,
       "blocked GEMM: invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 16"},
      {"exchange p2p --from -1 --to 1 --words 4", 2, "--from: -1 is negative"},
      {"exchange p2p --from 0 --to 0 --words 4", 1, "exchange endpoints must be distinct"},
      {"exchange p2p --from 0 --to 1 --words 5000", 1, "exchange count 5000 is outside 1..=4148"},
      {"--emit nonsense", 2, "The following arguments were not expected"},
      {"encoder -o ''", 2, "needs a file name"},
      {"compile ''", 2, "needs a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Subcommands that write no document take no -o.
    const bool writes = c.args.find("verify") == std::string::npos && c.args.find("exchange") == std::string::npos &&
                        c.args.find("-o") == std::string::npos;
    ZarcRun r = zarc(c.args + (writes ? " -o " + path("out.json") : ""));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    expect_one_error_line(r, c.message);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(file_count(), files);  // no output file, and no temporary file left behind either
  }
  // A missing directory fails when the temporary file is created next to the target, before any
  // output, and exits with 3.
  ZarcRun unwritable = zarc("encoder --emit schedule -o " + path("no/such/dir/out.json"));
  EXPECT_EQ(unwritable.exit_code, 3);
  expect_one_error_line(unwritable, "out.json: cannot create a temporary file: No such file or directory");
}

TEST_F(ZarcCli, WritesIntoFifosAndThroughLinks) {
  // A FIFO is written in place: the reader gets the document and the FIFO stays a FIFO.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::string received;
  // Opening the FIFO for reading blocks until some writer opens it.
  std::thread reader([&] { received = slurp(path("fifo")); });
  ZarcRun to_fifo = zarc("encoder --emit schedule -o " + path("fifo"));
  // Should zarc not have opened the FIFO, this lets the reader's open return instead of hanging.
  if (const int unblock = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK); unblock >= 0) ::close(unblock);
  reader.join();
  ASSERT_EQ(to_fifo.exit_code, 0) << to_fifo.err;
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  EXPECT_TRUE(received.starts_with("{\n  \"format\": \"zar21-schedule\"")) << received.substr(0, 80);
  EXPECT_NE(to_fifo.out.find("zarc: encoder layer"), std::string::npos);  // the summary goes to stdout

  // A link is followed: its target is replaced, keeping its mode, and the link stays a link.
  write("target.json", "old");
  ::chmod(path("target.json").c_str(), 0604);
  // The relative target is resolved against the link's directory, dir_.
  fs::create_symlink("target.json", path("link.json"));
  ASSERT_EQ(zarc("encoder --emit graph -o " + path("link.json")).exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  EXPECT_TRUE(slurp(path("target.json")).starts_with("{\n  \"format\": \"zar21-graph\""));
  // Mode 0604, set above, must survive the replacement of the target.
  EXPECT_EQ(fs::status(path("target.json")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Only the FIFO, the target and the link exist, so no temporary file was left after the
  // replacement.
  EXPECT_EQ(file_count(), 3u);

  // The system's null device was never touched by these tests; it must still be one.
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  EXPECT_TRUE(S_ISCHR(null_device.st_mode));
}

TEST_F(ZarcCli, StandardOutputThatCannotBeWrittenIsAnIoError) {
  write("ro", "");
  // Closed, and open for reading only: the document (or summary) cannot be written.
  for (const std::string& redirect : {std::string(">&-"), "1<" + path("ro")}) {
    SCOPED_TRACE(redirect);
    ZarcRun summary = zarc("encoder " + redirect);
    EXPECT_EQ(summary.exit_code, 3);
    expect_one_error_line(summary, "zarc: standard output: cannot write: Bad file descriptor");
    // Help output, which goes to the same descriptor, fails the same way.
    ZarcRun help = zarc("--help " + redirect);
    EXPECT_EQ(help.exit_code, 3);
    // With -o, the file is written and the summary is not: still a failure.
    ZarcRun beside = zarc("encoder --emit schedule -o " + path("out.json") + " " + redirect);
    EXPECT_EQ(beside.exit_code, 3);
    // The document still reaches its file, even though the run fails on the summary.
    EXPECT_TRUE(fs::exists(path("out.json")));
    fs::remove(path("out.json"));
  }
}

TEST_F(ZarcCli, ExchangeRowsAndDisassembly) {
  ZarcRun p2p = zarc("exchange p2p --from 0 --to 1 --words 4");
  ASSERT_EQ(p2p.exit_code, 0) << p2p.err;
  EXPECT_NE(p2p.out.find("0x41800003"), std::string::npos) << p2p.out;
  EXPECT_NE(p2p.out.find("send"), std::string::npos) << p2p.out;
  ZarcRun json = zarc("exchange multicast --from 0 --to 1,2 --words 4 --json");
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"receivers\""), std::string::npos) << json.out;
  // Three encoded words are disassembled, and the expected total advance is the sum of their
  // cycles.
  ZarcRun disasm = zarc("disasm 0x41800003 0x40A00004 0x43A00000");
  ASSERT_EQ(disasm.exit_code, 0) << disasm.err;
  EXPECT_NE(disasm.out.find("delay      cycles=4"), std::string::npos) << disasm.out;
  EXPECT_NE(disasm.out.find("total advance: 5 cycles"), std::string::npos) << disasm.out;
}

TEST_F(ZarcCli, ReferenceIsRepeatable) {
  ZarcRun a = zarc("reference --sequence 4 --hidden 8 --heads 2 --feed-forward 16");
  ZarcRun b = zarc("reference --sequence 4 --hidden 8 --heads 2 --feed-forward 16");
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_NE(a.out.find("checksum"), std::string::npos);
  // Compares the 40 characters that start at the first "checksum" in each output.
  auto checksum_line = [](const std::string& out) { return out.substr(out.find("checksum"), 40); };
  EXPECT_EQ(checksum_line(a.out), checksum_line(b.out));
  // Without size options, the default reference shape is emitted as a values document.
  ASSERT_EQ(zarc("reference --emit values -o " + path("values.json")).exit_code, 0);
  EXPECT_NE(slurp(path("values.json")).find("\"zar21-reference\""), std::string::npos);
}

}  // namespace
