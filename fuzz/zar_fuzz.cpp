// zar_fuzz: a deterministic mutation runner for the graph and schedule readers and for
// verify_schedule -> lowering. It first runs every corpus file as it is (the seeds zarc wrote and
// the regression cases of past findings), then `--runs` mutated inputs drawn from a fixed seed, so
// a run is repeatable anywhere. See fuzz/README.md.
//
//   zar_fuzz [--seed N] [--runs N] [--max-seconds S] [--out DIR] CORPUS_DIR...
//
// Files are fed to the target their directory names: .../graph/*.json or .../schedule/*.json.
// Files over 64 KiB (the deep-nesting and huge-shape regressions) run once and are not mutated:
// each mutation would mostly re-parse their bulk.
// A broken property is reported and the input saved as DIR/finding-<seed>-<run>.json; a crash or a
// sanitizer report saves the input being run as DIR/crash-<seed>-<run>.json before the process
// ends. Exit code 0 when nothing was found, 1 on findings, 2 on a usage error.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mutator.hpp"
#include "targets.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

namespace fs = std::filesystem;
using zar::fuzz::Outcome;

struct CorpusFile {
  std::string path;
  bool graph;  // else a schedule
  std::string text;
};

// The input being run and where to save it if the process dies on it. Kept in plain storage so
// that a signal handler may write it out.
std::string g_current;
char g_crash_path[4096];

extern "C" void save_current_input() {
  const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* data = g_current.data();
  std::size_t left = g_current.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

extern "C" void on_fatal_signal(int signal) {
  save_current_input();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void install_crash_capture() {
  for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, on_fatal_signal);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(save_current_input);
#endif
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool parse_count(const char* text, std::uint64_t& value) {
  const char* end = text + std::strlen(text);
  auto [at, error] = std::from_chars(text, end, value);
  return error == std::errc() && at == end;
}

struct Tally {
  std::uint64_t inputs = 0, graphs = 0, schedules = 0, read = 0, verified = 0, lowered = 0, findings = 0;
  void count(bool graph, const Outcome& outcome) {
    ++inputs;
    ++(graph ? graphs : schedules);
    read += outcome.reached >= Outcome::Stage::Read;
    verified += outcome.reached >= Outcome::Stage::Verified;
    lowered += outcome.reached >= Outcome::Stage::Lowered;
  }
};

Outcome run(bool graph, const std::string& input) {
  try {
    return graph ? zar::fuzz::run_graph(input) : zar::fuzz::run_schedule(input);
  } catch (const std::exception& e) {
    return Outcome{Outcome::Stage::Refused, fmt::format("an exception escaped: {}", e.what())};
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1, runs = 1000, max_seconds = 0;
  std::string out_dir = ".";
  std::vector<std::string> corpus_dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--seed" && has_value && parse_count(argv[i + 1], seed)) {
      ++i;
    } else if (arg == "--runs" && has_value && parse_count(argv[i + 1], runs)) {
      ++i;
    } else if (arg == "--max-seconds" && has_value && parse_count(argv[i + 1], max_seconds)) {
      ++i;
    } else if (arg == "--out" && has_value) {
      out_dir = argv[++i];
    } else if (!arg.starts_with("-")) {
      corpus_dirs.push_back(arg);
    } else {
      fmt::print(stderr, "usage: zar_fuzz [--seed N] [--runs N] [--max-seconds S] [--out DIR] CORPUS_DIR...\n");
      return 2;
    }
  }

  std::vector<CorpusFile> corpus;
  for (const std::string& dir : corpus_dirs) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file() || it->path().extension() != ".json") continue;
      const std::string kind = it->path().parent_path().filename().string();
      if (kind != "graph" && kind != "schedule") continue;
      corpus.push_back({it->path().string(), kind == "graph", slurp(it->path().string())});
    }
    if (error) {
      fmt::print(stderr, "zar_fuzz: {}: {}\n", dir, error.message());
      return 2;
    }
  }
  const auto mutable_seed = [](const CorpusFile& f) { return f.text.size() <= 64 * 1024; };
  if (std::none_of(corpus.begin(), corpus.end(), mutable_seed)) {
    fmt::print(stderr, "zar_fuzz: no graph/ or schedule/ JSON file of at most 64 KiB in the corpus directories\n");
    return 2;
  }
  // Directory order is the file system's; the sequence of inputs must not depend on it.
  std::sort(corpus.begin(), corpus.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<const CorpusFile*> seeds;
  for (const CorpusFile& file : corpus)
    if (mutable_seed(file)) seeds.push_back(&file);
  install_crash_capture();

  Tally tally;
  const auto start = std::chrono::steady_clock::now();
  auto report = [&](const Outcome& outcome, const std::string& input, const std::string& what,
                    const std::string& name) {
    if (!outcome.finding) return;
    ++tally.findings;
    const std::string saved = (fs::path(out_dir) / name).string();
    std::ofstream(saved, std::ios::binary) << input;
    fmt::print("zar_fuzz: finding in {}: {} (input saved as {})\n", what, *outcome.finding, saved);
  };

  for (const CorpusFile& file : corpus) {
    g_current = file.text;
    fmt::format_to_n(g_crash_path, sizeof g_crash_path - 1, "{}/crash-corpus-{}\0", out_dir,
                     fs::path(file.path).filename().string());
    const Outcome outcome = run(file.graph, file.text);
    tally.count(file.graph, outcome);
    report(outcome, file.text, file.path, "finding-corpus-" + fs::path(file.path).filename().string());
  }

  zar::fuzz::Random random(seed);
  std::uint64_t run_index = 0;
  bool out_of_time = false;
  for (; run_index < runs; ++run_index) {
    if (max_seconds > 0 && run_index % 16 == 0 &&
        std::chrono::steady_clock::now() - start > std::chrono::seconds(max_seconds)) {
      out_of_time = true;
      break;
    }
    const CorpusFile& file = *seeds[random.below(seeds.size())];
    g_current = zar::fuzz::mutate(file.text, random);
    fmt::format_to_n(g_crash_path, sizeof g_crash_path - 1, "{}/crash-{}-{}.json\0", out_dir, seed, run_index);
    const Outcome outcome = run(file.graph, g_current);
    tally.count(file.graph, outcome);
    report(outcome, g_current, fmt::format("run {} (from {})", run_index, file.path),
           fmt::format("finding-{}-{}.json", seed, run_index));
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print(
      "zar_fuzz: seed {}: {} corpus files and {} mutated inputs{} ({} graphs, {} schedules) in {:.1f} s; "
      "read {}, verified {}, lowered {}; {} findings\n",
      seed, corpus.size(), run_index, out_of_time ? " (stopped at the time limit)" : "", tally.graphs, tally.schedules,
      seconds, tally.read, tally.verified, tally.lowered, tally.findings);
  return tally.findings == 0 ? 0 : 1;
}
