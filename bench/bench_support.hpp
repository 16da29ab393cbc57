#pragma once
// Measuring helpers shared by the workloads: a per-stage minimum timer, the process's peak
// resident memory, output size counts, and the floors (one plain copy of a stage's output).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar::bench {

// Keeps the fastest of the runs of one stage.
class StageTimer {
 public:
  // Runs `f` once and records its wall time; returns what `f` returns.
  template <typename F>
  decltype(auto) time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    struct Record {
      StageTimer& timer;
      std::chrono::steady_clock::time_point start;
      ~Record() { timer.add(std::chrono::steady_clock::now() - start); }
    } record{*this, start};
    return f();
  }
  void add(std::chrono::steady_clock::duration d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    if (ms < best_ms_) best_ms_ = ms;
  }
  double best_ms() const { return best_ms_ == std::numeric_limits<double>::infinity() ? 0.0 : best_ms_; }

 private:
  double best_ms_ = std::numeric_limits<double>::infinity();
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
  std::size_t tile_row_words = 0;
};
ExchangeSize measure(const std::vector<LoweredExchangePhase>& phases);

// The floors: one copy of a stage's output in the output's own shape (every vector, every
// record, every word once; rows and commands shared between steps are copied once). Each runs
// `repeats` times and returns the fastest, in milliseconds.
double schedule_copy_ms(const Schedule& schedule, int repeats);
double exchange_copy_ms(const std::vector<LoweredExchangePhase>& phases, int repeats);
double program_copy_ms(const std::vector<LoweredTileProgram>& programs, int repeats);
double floats_copy_ms(const std::vector<float>& values, int repeats);

// Sets a plain counter.
inline void set_counter(benchmark::State& state, const std::string& name, double value) {
  state.counters[name] = benchmark::Counter(value);
}

// Sets `<stage>_ms`, and `<stage>_x_floor` when the floor is known.
void set_stage(benchmark::State& state, const std::string& stage, double ms, double floor_ms);

}  // namespace zar::bench
