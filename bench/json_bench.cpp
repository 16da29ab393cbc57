// JSON workloads of zarc on W3 (plan_blocked_gemm 4096 x 4096 x 4096 F16 on 1,472 tiles): J1 writes
// the schedule and the lowered program through the tool's streaming writer into a sink that copies
// every piece (as a write into the page cache would), against handing the same bytes to that sink;
// J2 reads the schedule back from a file with the tool's streaming reader, against copying the
// file's bytes. Built only with the tool (it links zarc_lib).

#include "json_bench.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "schedule_json.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/lowering/exchange_lowering.hpp"
#include "lowered_json.hpp"
#include "json_writer.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/gemm/row_block.hpp"
#include "zar/exchange/topology.hpp"

namespace zar::bench {
namespace {

// Copies each piece into one scratch buffer of the writer's buffer size and counts the bytes.
class CopySink final : public zarc::ByteSink {
 public:
  void write(std::string_view bytes) override {
    for (std::size_t done = 0; done < bytes.size(); done += zarc::JsonWriter::kBufferBytes) {
      const std::size_t n = std::min(bytes.size() - done, zarc::JsonWriter::kBufferBytes);
      std::memcpy(scratch_.get(), bytes.data() + done, n);
      benchmark::DoNotOptimize(scratch_.get());
    }
    bytes_ += bytes.size();
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::unique_ptr<char[]> scratch_ = std::make_unique<char[]>(zarc::JsonWriter::kBufferBytes);
  std::size_t bytes_ = 0;
};

// The floor: `bytes` handed to a CopySink in buffer-sized pieces of an already formatted buffer.
double copy_floor_ms(std::size_t bytes, int repeats) {
  const auto source = std::make_unique<char[]>(zarc::JsonWriter::kBufferBytes);
  std::memset(source.get(), '1', zarc::JsonWriter::kBufferBytes);
  StageTimer timer;
  for (int r = 0; r < repeats; ++r) {
    timer.time([&] {
      CopySink sink;
      for (std::size_t done = 0; done < bytes; done += zarc::JsonWriter::kBufferBytes)
        sink.write(std::string_view(source.get(), std::min(bytes - done, zarc::JsonWriter::kBufferBytes)));
      return sink.bytes();
    });
  }
  return timer.best_ms();
}

void set_rate(benchmark::State& state, const std::string& name, std::size_t bytes, const StageTimer& timer,
              double floor_ms) {
  const double mb = static_cast<double>(bytes) / 1e6;
  set_counter(state, name + "_MB", mb);
  set_counter(state, name + "_ms", timer.best_ms());
  set_counter(state, name + "_MBps", mb / (timer.best_ms() / 1e3));
  set_counter(state, name + "_floor_ms", floor_ms);
  set_counter(state, name + "_floor_MBps", mb / (floor_ms / 1e3));
  set_counter(state, name + "_x_floor", timer.best_ms() / floor_ms);
}

void J1_json_write_w3(benchmark::State& state) {
  const std::optional<BlockedGemmConfig> config = gemm_config(4096, GemmDataType::F16{});
  if (!config) return state.SkipWithError("no row block");
  auto plan = plan_blocked_gemm(*config);
  if (!plan) return state.SkipWithError(plan.error().to_string().c_str());
  const Schedule& schedule = plan->schedule;
  const AllocationIndex index(schedule.allocations);
  auto exchanges = schedule.lower_exchanges_with_index(exchange::Topology::v420(), index);
  if (!exchanges) return state.SkipWithError(exchanges.error().to_string().c_str());
  auto programs = assemble_tile_programs(schedule, index, *exchanges);
  if (!programs) return state.SkipWithError(programs.error().to_string().c_str());
  // The writer should add no more than its buffer to what the records already hold.
  const double records_rss = peak_rss_mib();

  StageTimer schedule_timer, lowered_timer;
  std::size_t schedule_bytes = 0, lowered_bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    schedule_bytes = schedule_timer.time([&] {
      CopySink sink;
      zarc::JsonWriter out(sink);
      zarc::write_schedule(out, schedule);
      out.end_document();
      return sink.bytes();
    });
    lowered_bytes = lowered_timer.time([&] {
      CopySink sink;
      zarc::JsonWriter out(sink);
      zarc::write_lowered(out, schedule.tile_count, *exchanges, *programs);
      out.end_document();
      return sink.bytes();
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  set_counter(state, "records_rss_MiB", records_rss);
  set_counter(state, "peak_rss_MiB", peak_rss_mib());
  constexpr int kFloorRepeats = 3;
  set_rate(state, "schedule", schedule_bytes, schedule_timer, copy_floor_ms(schedule_bytes, kFloorRepeats));
  set_rate(state, "lowered", lowered_bytes, lowered_timer, copy_floor_ms(lowered_bytes, kFloorRepeats));
}

// The W3 schedule (4,096^3 F16 blocked GEMM on the whole chip) as the tool writes it.
std::optional<std::string> w3_schedule_text() {
  const std::optional<BlockedGemmConfig> config = gemm_config(4096, GemmDataType::F16{});
  if (!config) return std::nullopt;
  auto plan = plan_blocked_gemm(*config);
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

// J2: `zarc lower`'s reading of the W3 schedule from a file (in the page cache), timed against the
// floor of copying its bytes. The text is written once, before the first iteration; the peak
// memory is read after the reads, before the schedule of the last one is freed.
void J2_json_read_schedule_4096(benchmark::State& state) {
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
  benchmark::RegisterBenchmark("J1_json_write_w3", J1_json_write_w3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("J2_json_read_schedule_4096", J2_json_read_schedule_4096)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace zar::bench
