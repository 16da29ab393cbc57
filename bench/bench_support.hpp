#pragma once
// Measuring helpers shared by the workloads: a per-stage minimum timer, the process's peak
// resident memory, output size counts, and the floors (one plain copy of a stage's output).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar::bench {

// A blocked GEMM dim x dim x dim on 1,472 tiles: blocks and inner blocks of 64, the row block from
// choose_gemm_row_block_for, resident data in [0x88000, 0xE8000). Empty when no row block fits.
// W3 is gemm_config(4096, GemmDataType::F16{}).
std::optional<BlockedGemmConfig> gemm_config(std::uint16_t dim, GemmDataType type,
                                             bool retain_profile_metadata = false);

// Calls of the global operator new so far (bench_support.cpp replaces it with a counting one).
std::uint64_t heap_allocations();

// Keeps the fastest of the runs of one stage, and the heap allocations of the last run.
class StageTimer {
 public:
  // Runs `f` once and records its wall time; returns what `f` returns.
  template <typename F>
  decltype(auto) time(F&& f) {
    struct Record {
      StageTimer& timer;
      std::uint64_t allocations = heap_allocations();
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      ~Record() {
        timer.add(std::chrono::steady_clock::now() - start);
        timer.allocations_ = heap_allocations() - allocations;
      }
    } record{*this};
    return f();
  }
  void add(std::chrono::steady_clock::duration d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    if (ms < best_ms_) best_ms_ = ms;
  }
  double best_ms() const { return best_ms_ == std::numeric_limits<double>::infinity() ? 0.0 : best_ms_; }
  std::uint64_t allocations() const { return allocations_; }

 private:
  double best_ms_ = std::numeric_limits<double>::infinity();
  std::uint64_t allocations_ = 0;
};

// The process's peak resident set so far, in MiB (getrusage; it never goes down).
double peak_rss_mib();

// Output sizes of a schedule.
struct ScheduleSize {
  std::size_t phases = 0;
  std::size_t exchange_phases = 0;
  std::size_t allocations = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
};
ScheduleSize measure(const Schedule& schedule);

// Output sizes of lowered tile programs. `exchange_words` counts every word each tile runs
// (idle rows included, once per tile and epoch); `distinct_row_words` counts each shared row once.
struct ProgramSize {
  std::size_t programs = 0;
  std::size_t steps = 0;
  std::size_t compute_steps = 0;
  std::size_t exchange_words = 0;
  std::size_t distinct_row_words = 0;
};
ProgramSize measure(const std::vector<LoweredTileProgram>& programs);

// Output sizes of lowered exchange phases.
struct ExchangeSize {
  std::size_t epochs = 0;
  std::size_t groups = 0;
  std::size_t tile_rows = 0;
  std::size_t tile_row_words = 0;
};
ExchangeSize measure(const std::vector<LoweredExchangePhase>& phases);

// The floor of a stage: one copy of its output, fastest of a few, and that copy's heap allocations.
struct Floor {
  double ms = 0;
  std::uint64_t allocations = 0;
};

// The floors: one copy of a stage's output. A schedule is copied as it is; lowered exchange phases
// as their groups (deeply) and the words of every tile row in one flat vector; tile programs as
// their step records, their commands (deeply) and the words of each distinct row, into flat
// vectors. So the floors of the lowering do not depend on how it shares its cells. Each runs
// `repeats` times.
Floor schedule_copy(const Schedule& schedule, int repeats);
Floor exchange_copy(const std::vector<LoweredExchangePhase>& phases, int repeats);
// The lowered exchange phases copied with their copy constructor: what a caller pays to copy them
// as they are stored.
Floor exchange_record_copy(const std::vector<LoweredExchangePhase>& phases, int repeats);
Floor program_copy(const std::vector<LoweredTileProgram>& programs, int repeats);
Floor floats_copy(const std::vector<float>& values, int repeats);

// Sets a plain counter.
inline void set_counter(benchmark::State& state, const std::string& name, double value) {
  state.counters[name] = benchmark::Counter(value);
}

// Sets `<stage>_ms`, `<stage>_allocs`, `<stage>_floor_ms`, `<stage>_floor_allocs` and
// `<stage>_x_floor`.
void set_stage(benchmark::State& state, const std::string& stage, const StageTimer& timer, const Floor& floor);

}  // namespace zar::bench
