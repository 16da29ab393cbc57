#include "json_bench.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "schedule_json.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/gemm/row_block.hpp"
#include "zar/exchange/topology.hpp"

namespace zar::bench {
namespace {

// The W3 schedule (4,096^3 F16 blocked GEMM on the whole chip) as the tool writes it.
std::optional<std::string> w3_schedule_text() {
  constexpr std::uint16_t kDim = 4096, kBlock = 64;
  const std::uint16_t tiles = exchange::V420_TILE_COUNT;
  const auto row_block = choose_gemm_row_block_for(kDim, kBlock, kDim, kBlock, tiles, GemmDataType::F16{});
  if (!row_block) return std::nullopt;
  const BlockedGemmConfig config{.rows = kDim,
                                 .inner_dimension = kDim,
                                 .columns = kDim,
                                 .block_dimension = kBlock,
                                 .inner_block_dimension = kBlock,
                                 .row_block_dimension = *row_block,
                                 .tile_count = tiles,
                                 .data_base = 0x88000,
                                 .data_limit = 0xE8000,
                                 .data_type = GemmDataType::F16{}};
  auto plan = plan_blocked_gemm(config);
  if (!plan) return std::nullopt;
  return zarc::schedule_to_json(plan->schedule);
}

// Reads the file through a buffer of the reader's chunk size: the bytes copied once, the floor of
// any reader of the file.
std::size_t copy_file(const std::string& path) {
  std::vector<char> chunk(zarc::JsonCursor::kChunkBytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  benchmark::DoNotOptimize(chunk.data());
  return total;
}

// J1: `zarc lower`'s reading of the W3 schedule from a file (in the page cache), timed against the
// floor of copying its bytes. The text is written once, before the first iteration; the peak
// memory is read after the reads, before the schedule of the last one is freed.
void J1_json_read_schedule_4096(benchmark::State& state) {
  std::string path;
  {
    const std::optional<std::string> text = w3_schedule_text();
    if (!text) {
      state.SkipWithError("W3 plan failed");
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "zar_bench_json.XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0 || ::write(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) {
      state.SkipWithError("cannot write the schedule file");
      return;
    }
    ::close(fd);
    path = pattern;
  }
  const auto bytes = static_cast<double>(std::filesystem::file_size(path));
  StageTimer read_timer;
  std::optional<Schedule> schedule;
  for (auto _ : state) {
    schedule.reset();
    const auto start = std::chrono::steady_clock::now();
    schedule = read_timer.time([&] { return zarc::read_schedule_file(path, "w3.json"); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  set_counter(state, "peak_rss_MiB", peak_rss_mib());
  set_counter(state, "file_MB", bytes / 1e6);
  double floor_ms = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(copy_file(path));
    floor_ms =
        std::min(floor_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  set_counter(state, "read_ms", read_timer.best_ms());
  set_counter(state, "read_MBps", bytes / 1e3 / read_timer.best_ms());
  set_counter(state, "floor_ms", floor_ms);
  set_counter(state, "floor_MBps", bytes / 1e3 / floor_ms);
  set_counter(state, "read_x_floor", read_timer.best_ms() / floor_ms);
  set_counter(state, "allocations", static_cast<double>(schedule->allocations.size()));
  std::filesystem::remove(path);
}

}  // namespace

void register_json_benchmarks() {
  benchmark::RegisterBenchmark("J1_json_read_schedule_4096", J1_json_read_schedule_4096)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace zar::bench
