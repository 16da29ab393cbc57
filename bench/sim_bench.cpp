// The host model of the machine on W3's lowered program (plan_blocked_gemm 4096 x 4096 x 4096
// F16 on 1,472 tiles): the exchange timing check alone, and the whole simulation with the
// comparison against the host product. The plan and its lowering are built once, outside the
// timed stages. Registered here so that zar_bench.cpp stays as it is.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "bench_support.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/gemm/row_block.hpp"
#include "zar/compiler/lowering/exchange_lowering.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/exchange/topology.hpp"
#include "zar/sim/gemm_simulation.hpp"
#include "zar/sim/timing_check.hpp"

namespace zar::bench {
namespace {

// Output rows the simulation compares with the host product: every 64th and the last.
constexpr std::size_t kCompareRowStep = 64;

void W3t_gemm_4096_timing(benchmark::State& state) {
  const std::optional<BlockedGemmConfig> config = gemm_config(4096, GemmDataType::F16{});
  // An empty config becomes an error result, so the one check below skips on either a missing row
  // block or a failed plan.
  auto plan = config ? plan_blocked_gemm(*config)
                     : Result<BlockedGemmPlan>(std::unexpected(CompileError::graph("no row block")));
  if (!plan) return state.SkipWithError(plan.error().to_string().c_str());
  const exchange::Topology topology = exchange::Topology::v420();
  // The index and the lowering are built once, before the loop, and every iteration checks the
  // same programs and exchanges.
  const AllocationIndex index(plan->schedule.allocations);
  auto exchanges = plan->schedule.lower_exchanges_with_index(topology, index);
  if (!exchanges) return state.SkipWithError(exchanges.error().to_string().c_str());
  auto programs = assemble_tile_programs(plan->schedule, index, *exchanges);
  if (!programs) return state.SkipWithError(programs.error().to_string().c_str());

  StageTimer programs_timer, epochs_timer;
  sim::TimingSummary summary;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto checked = programs_timer.time([&] { return sim::check_tile_program_timing(*programs, *exchanges, topology); });
    // Only the tile-program check goes into the iteration time; the epoch check below has its own
    // timer and stays outside it.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The error check follows SetIterationTime, so a failing iteration still records its time
    // before the skip.
    if (!checked) return state.SkipWithError(checked.error().to_string().c_str());
    // Keeps the last iteration's summary for the counters read after the loop.
    summary = *checked;
    auto epochs = epochs_timer.time([&] { return sim::check_exchange_timing(*exchanges, topology); });
    if (!epochs) return state.SkipWithError(epochs.error().to_string().c_str());
  }
  set_counter(state, "check_programs_ms", programs_timer.best_ms());
  set_counter(state, "check_epochs_ms", epochs_timer.best_ms());
  set_counter(state, "epochs", static_cast<double>(summary.epochs));
  set_counter(state, "exchange_words", static_cast<double>(summary.words));
  set_counter(state, "sends", static_cast<double>(summary.sends));
  set_counter(state, "receives", static_cast<double>(summary.receives));
  // Read after all iterations, so it covers the plan, its lowering and every check.
  set_counter(state, "peak_rss_MiB", peak_rss_mib());
}

void W3s_gemm_4096_simulate(benchmark::State& state) {
  const std::optional<BlockedGemmConfig> config = gemm_config(4096, GemmDataType::F16{});
  auto plan = config ? plan_blocked_gemm(*config)
                     : Result<BlockedGemmPlan>(std::unexpected(CompileError::graph("no row block")));
  if (!plan) return state.SkipWithError(plan.error().to_string().c_str());
  std::optional<sim::GemmSimulationReport> report;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Lowering, timing, loading, execution and comparison all run inside this call; its report
    // carries a separate time for each stage, read below.
    auto simulated = sim::simulate_gemm_plan(*config, *plan, sim::GemmSimulationOptions{kCompareRowStep});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!simulated) return state.SkipWithError(simulated.error().to_string().c_str());
    // A result that fails the comparison against the host product skips the benchmark with the
    // comparison's own description.
    if (!simulated->comparison.passed()) return state.SkipWithError(simulated->comparison.describe().c_str());
    report = std::move(*simulated);
  }
  // Empty only when the loop ran no iteration.
  if (!report) return;
  const sim::GemmSimulationReport& r = *report;
  set_counter(state, "lower_ms", r.lower_ms);
  set_counter(state, "timing_ms", r.timing_ms);
  set_counter(state, "load_ms", r.load_ms);
  set_counter(state, "run_ms", r.execute_ms);
  set_counter(state, "compare_ms", r.compare_ms);
  set_counter(state, "commands", static_cast<double>(r.execution.commands));
  set_counter(state, "exchanged_GB", static_cast<double>(r.execution.bytes_moved) / 1e9);
  set_counter(state, "sram_pages", static_cast<double>(r.pages));
  set_counter(state, "compared", static_cast<double>(r.comparison.checked));
  set_counter(state, "largest_error", r.comparison.largest_error);
  const double multiply_adds = 4096.0 * 4096.0 * 4096.0;
  // 4096^3 multiply-adds divided by execute_ms * 1e6 gives GMAC/s: a 1,000 ms run yields
  // 68,719,476,736 / 1e9 ≈ 68.7.
  set_counter(state, "run_gmac_per_s", multiply_adds / (r.execute_ms * 1e6));
  set_counter(state, "peak_rss_MiB", peak_rss_mib());
}

// Five fixed iterations; best_ms keeps the fastest of them.
BENCHMARK(W3t_gemm_4096_timing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// One iteration, so the report read after the loop is that single run.
BENCHMARK(W3s_gemm_4096_simulate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zar::bench
