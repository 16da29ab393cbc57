// Chip-scale workloads of the compiler, timed stage by stage. Each benchmark runs its whole
// pipeline once per iteration and reports, as counters, the fastest time of each stage, the
// floor (one copy of the stage's output, fastest of three), their ratio, the output sizes and the
// process's peak resident memory. The benchmark's own time is the pipeline's (plan + lowering).
// Run one workload per process (bench/run.sh does) so that the peak memory is that workload's.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "json_bench.hpp"
#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/gemm/row_block.hpp"
#include "zar/compiler/graph/encoder.hpp"
#include "zar/compiler/graph/reference.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"
#include "zar/compiler/lowering/exchange_lowering.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/mlp/blocked_mlp.hpp"
#include "zar/compiler/schedule/compile.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/topology.hpp"

namespace zar::bench {
namespace {

constexpr int kFloorRepeats = 3;
constexpr std::uint16_t kChipTiles = exchange::V420_TILE_COUNT;

// Plans a schedule with `plan` (stage `plan_stage`), then lowers it as a tool does: the exchange
// phases once (with the allocation index built for them), then the tile programs assembled from
// those phases, every iteration; reports the counters described above.
template <typename Plan>
void run_pipeline(benchmark::State& state, const std::string& plan_stage, Plan&& plan) {
  const exchange::Topology topology = exchange::Topology::v420();
  StageTimer plan_timer;
  StageTimer exchange_timer;
  StageTimer tiles_timer;
  StageTimer release_timer;
  std::optional<Schedule> schedule;
  std::optional<std::vector<LoweredExchangePhase>> exchanges;
  std::optional<std::vector<LoweredTileProgram>> programs;

  auto release = [&] {
    if (!schedule) return;
    release_timer.time([&] {
      programs.reset();
      exchanges.reset();
      schedule.reset();
      return 0;
    });
  };

  for (auto _ : state) {
    release();
    const auto start = std::chrono::steady_clock::now();
    Result<Schedule> planned = plan_timer.time(plan);
    if (!planned) {
      state.SkipWithError(("plan failed: " + planned.error().to_string()).c_str());
      return;
    }
    schedule = std::move(*planned);

    // The index lives through both stages, as in a tool that lowers the exchanges once.
    std::optional<AllocationIndex> index;
    auto lowered_exchanges = exchange_timer.time([&] {
      index.emplace(schedule->allocations);
      return schedule->lower_exchanges_with_index(topology, *index);
    });
    if (!lowered_exchanges) {
      state.SkipWithError(("lower_exchanges failed: " + lowered_exchanges.error().to_string()).c_str());
      return;
    }
    exchanges = std::move(*lowered_exchanges);
    auto lowered = tiles_timer.time([&] { return assemble_tile_programs(*schedule, *index, *exchanges); });
    const auto end = std::chrono::steady_clock::now();
    if (!lowered) {
      state.SkipWithError(("assemble_tile_programs failed: " + lowered.error().to_string()).c_str());
      return;
    }
    programs = std::move(*lowered);
    index.reset();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (!schedule || !programs) return;

  // Read before the floors, whose copies would raise it.
  set_counter(state, "peak_rss_MiB", peak_rss_mib());

  const ScheduleSize s = measure(*schedule);
  const ProgramSize p = measure(*programs);
  set_counter(state, "phases", static_cast<double>(s.phases));
  set_counter(state, "exchange_phases", static_cast<double>(s.exchange_phases));
  set_counter(state, "allocations", static_cast<double>(s.allocations));
  set_counter(state, "transfers", static_cast<double>(s.transfers));
  set_counter(state, "commands", static_cast<double>(s.commands));
  set_counter(state, "steps", static_cast<double>(p.steps));
  set_counter(state, "exchange_words", static_cast<double>(p.exchange_words));
  set_counter(state, "row_words", static_cast<double>(p.distinct_row_words));
  set_counter(state, "groups", static_cast<double>(measure(*exchanges).groups));

  set_stage(state, plan_stage, plan_timer, schedule_copy(*schedule, kFloorRepeats));
  set_stage(state, "exchanges", exchange_timer, exchange_copy(*exchanges, kFloorRepeats));
  set_counter(state, "exchanges_copy_ms", exchange_record_copy(*exchanges, kFloorRepeats).ms);
  set_stage(state, "tiles", tiles_timer, program_copy(*programs, kFloorRepeats));
  set_counter(state, "total_ms", plan_timer.best_ms() + exchange_timer.best_ms() + tiles_timer.best_ms());
  release();
  set_counter(state, "release_ms", release_timer.best_ms());
}

// ---- W1, W2: the encoder layer through the graph compiler ----

void run_encoder(benchmark::State& state, const EncoderConfig& config, std::uint16_t tiles) {
  Result<Graph> graph = encoder_graph(config);
  if (!graph) {
    state.SkipWithError(graph.error().to_string().c_str());
    return;
  }
  CompilerOptions options;
  options.tile_count = tiles;
  run_pipeline(state, "compile", [&] { return compile(*graph, options); });
}

void W1_encoder_default(benchmark::State& state) { run_encoder(state, EncoderConfig{}, CompilerOptions{}.tile_count); }

void W2_encoder_bert_large(benchmark::State& state) {
  run_encoder(state, EncoderConfig{.sequence = 384, .hidden = 1024, .heads = 16, .feed_forward = 4096}, kChipTiles);
}

// ---- W3, W3m, W3f8, W8 and the scaling family: blocked GEMMs on the whole chip ----

void run_gemm(benchmark::State& state, std::uint16_t dim, GemmDataType type, bool retain_profile_metadata) {
  const std::optional<BlockedGemmConfig> config = gemm_config(dim, type, retain_profile_metadata);
  if (!config) {
    state.SkipWithError("no row block");
    return;
  }
  set_counter(state, "row_block", config->row_block_dimension);
  run_pipeline(state, "plan", [&]() -> Result<Schedule> {
    ZAR_TRY_ASSIGN(BlockedGemmPlan plan, plan_blocked_gemm(*config));
    return std::move(plan.schedule);
  });
}

// FP8 weights with a widening scale of -3 (the scale changes no address or order).
const GemmDataType kF16F8 = GemmDataType::F16F8Weights{-3};

void W3_gemm_4096(benchmark::State& state) { run_gemm(state, 4096, GemmDataType::F16{}, false); }
void W3_gemm_4096_profile(benchmark::State& state) { run_gemm(state, 4096, GemmDataType::F16{}, true); }
void W3f8_gemm_4096_f8(benchmark::State& state) { run_gemm(state, 4096, kF16F8, false); }
void W8_gemm_8192(benchmark::State& state) { run_gemm(state, 8192, GemmDataType::F16{}, false); }

// The scaling family S_gemm_<dim>_<type> (not in run.sh's default list): the same GEMM at 1024,
// 4096 and 8192 for each element type, for counting instructions per step with callgrind.
template <std::uint16_t Dim, int Type>
void S_gemm(benchmark::State& state) {
  const GemmDataType types[] = {GemmDataType::F16{}, kF16F8, GemmDataType::F32{}};
  run_gemm(state, Dim, types[Type], false);
}

// ---- V3, V8: verify_schedule of the W3 and W8 plans, against their exchange lowering ----

// Plans once, then per iteration verifies the schedule (the benchmark's time) and lowers its
// exchange phases as run_pipeline does (index included), so `verify_x_exch` compares the two on
// the same plan in the same process.
void run_verify(benchmark::State& state, std::uint16_t dim) {
  const std::optional<BlockedGemmConfig> config = gemm_config(dim, GemmDataType::F16{}, false);
  if (!config) {
    state.SkipWithError("no row block");
    return;
  }
  StageTimer plan_timer;
  Result<BlockedGemmPlan> plan = plan_timer.time([&] { return plan_blocked_gemm(*config); });
  if (!plan) {
    state.SkipWithError(("plan failed: " + plan.error().to_string()).c_str());
    return;
  }
  const Schedule& schedule = plan->schedule;
  const exchange::Topology topology = exchange::Topology::v420();
  StageTimer verify_timer;
  StageTimer exchange_timer;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<void> verified = verify_timer.time([&] { return verify_schedule(schedule); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!verified) {
      state.SkipWithError(("verify_schedule failed: " + verified.error().to_string()).c_str());
      return;
    }
    auto lowered = exchange_timer.time([&] {
      AllocationIndex index(schedule.allocations);
      return schedule.lower_exchanges_with_index(topology, index);
    });
    if (!lowered) {
      state.SkipWithError(("lower_exchanges failed: " + lowered.error().to_string()).c_str());
      return;
    }
  }
  set_counter(state, "peak_rss_MiB", peak_rss_mib());
  const ScheduleSize s = measure(schedule);
  set_counter(state, "allocations", static_cast<double>(s.allocations));
  set_counter(state, "transfers", static_cast<double>(s.transfers));
  set_counter(state, "commands", static_cast<double>(s.commands));
  set_counter(state, "plan_ms", plan_timer.best_ms());
  set_counter(state, "verify_ms", verify_timer.best_ms());
  set_counter(state, "verify_allocs", static_cast<double>(verify_timer.allocations()));
  set_counter(state, "exchanges_ms", exchange_timer.best_ms());
  set_counter(state, "verify_x_exch",
              exchange_timer.best_ms() > 0 ? verify_timer.best_ms() / exchange_timer.best_ms() : 0.0);
}

void V3_verify_gemm_4096(benchmark::State& state) { run_verify(state, 4096); }
void V8_verify_gemm_8192(benchmark::State& state) { run_verify(state, 8192); }

// ---- W4: a blocked MLP of 8 layers 2048 x 2048 F32 at batch 512 ----

void W4_mlp_2048x8(benchmark::State& state) {
  constexpr std::uint16_t kBatch = 512;
  constexpr std::uint16_t kWidth = 2048;
  constexpr std::uint16_t kBlock = 64;
  const std::optional<std::uint16_t> row_block = choose_gemm_row_block(kBatch, kBlock, kWidth, kBlock, kChipTiles);
  if (!row_block) {
    state.SkipWithError("no row block");
    return;
  }
  const BlockedMlpConfig config{.batch = kBatch,
                                .width = kWidth,
                                .layers = 8,
                                .block_dimension = kBlock,
                                .inner_block_dimension = kBlock,
                                .row_block_dimension = *row_block,
                                .tile_count = kChipTiles,
                                .data_base = 0xA0000,
                                .data_limit = 0xE8000,
                                .data_type = GemmDataType::F32{}};
  set_counter(state, "row_block", *row_block);
  run_pipeline(state, "plan", [&]() -> Result<Schedule> {
    ZAR_TRY_ASSIGN(BlockedMlpPlan plan, plan_blocked_mlp(config));
    return std::move(plan.schedule);
  });
}

// ---- W5: flash attention, batch 8 x 16 heads x 256 rows, hidden 1024 ----

void W5_flash_attention(benchmark::State& state) {
  const FlashAttentionConfig config{.batch_size = 8,
                                    .sequence_length = 256,
                                    .hidden_size = 1024,
                                    .attention_heads = 16,
                                    .tile_count = kChipTiles,
                                    .data_base = 0x88000,
                                    .data_limit = 0xE8000};
  run_pipeline(state, "plan", [&]() -> Result<Schedule> {
    ZAR_TRY_ASSIGN(FlashAttentionPlan plan, plan_flash_attention(config));
    return std::move(plan.schedule);
  });
}

// ---- X1-X3: one exchange phase over the whole chip ----

constexpr std::uint32_t kExchangeBytes = 1024;
constexpr std::uint32_t kStagingAddress = 0x50000;
constexpr std::uint32_t kHomeAddress = 0x60000;

// One exchange phase with `transfers`: a Home of each sent tensor on its source (once per source
// tile; every source here sends one tensor) and a staging buffer of it on each destination.
Schedule exchange_schedule(std::vector<Transfer> transfers) {
  Schedule s;
  s.tile_count = kChipTiles;
  std::vector<char> has_home(kChipTiles, 0);
  s.allocations.reserve(2 * transfers.size());
  for (const Transfer& t : transfers) {
    if (!has_home[t.source_tile]) {
      has_home[t.source_tile] = 1;
      s.allocations.push_back(
          {t.tensor, t.source_tile, kHomeAddress, t.bytes, 0, kLiveForever, AllocationKind::Home{}});
    }
    s.allocations.push_back(
        {t.tensor, t.destination_tile, kStagingAddress, t.bytes, 0, 1, AllocationKind::ExchangeStaging{0}});
  }
  s.phases.push_back(Phase::Exchange{std::move(transfers)});
  return s;
}

std::vector<Transfer> pairs_transfers() {
  std::vector<Transfer> out;
  for (std::uint16_t t = 0; t + 1 < kChipTiles; t += 2) {
    out.push_back({t, static_cast<std::uint16_t>(t + 1), TensorId{t}, kExchangeBytes});
  }
  return out;
}

std::vector<Transfer> ring_transfers() {
  std::vector<Transfer> out;
  for (std::uint16_t t = 0; t < kChipTiles; ++t) {
    out.push_back({t, static_cast<std::uint16_t>((t + 1) % kChipTiles), TensorId{t}, kExchangeBytes});
  }
  return out;
}

std::vector<Transfer> multicast_transfers() {
  std::vector<Transfer> out;
  for (std::uint16_t t = 1; t < kChipTiles; ++t) out.push_back({0, t, TensorId{0}, kExchangeBytes});
  return out;
}

template <typename Pattern>
void run_exchange(benchmark::State& state, Pattern pattern) {
  run_pipeline(state, "build", [&]() -> Result<Schedule> { return exchange_schedule(pattern()); });
}

void X1_pairs(benchmark::State& state) { run_exchange(state, pairs_transfers); }
void X2_ring(benchmark::State& state) { run_exchange(state, ring_transfers); }
void X3_multicast(benchmark::State& state) { run_exchange(state, multicast_transfers); }

// ---- R1: the host reference evaluator at BERT-base dimensions ----

void R1_reference_bert_base(benchmark::State& state) {
  const EncoderConfig config{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<float>(static_cast<int>((i * 37) % 101) - 50) / 50.0f;

  StageTimer timer;
  std::optional<std::vector<float>> output;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = timer.time([&] { return encoder_reference(config, input, weights); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    output = std::move(*result);
  }
  if (!output) return;
  set_counter(state, "peak_rss_MiB", peak_rss_mib());
  const double s = static_cast<double>(config.sequence);
  const double h = static_cast<double>(config.hidden);
  const double f = static_cast<double>(config.feed_forward);
  // Multiply-adds of the projections, the feed-forward block and the attention products, x 2.
  const double flops = 2.0 * (4 * s * h * h + 2 * s * h * f + 2 * s * s * h);
  set_counter(state, "gflop_per_s", flops / (timer.best_ms() * 1e6));
  set_counter(state, "outputs", static_cast<double>(output->size()));
  set_stage(state, "eval", timer, floats_copy(*output, kFloorRepeats));
}

// ---- P1, P2: the lifetime planner with 100,000 tensors on one tile ----

// 100,000 one-element inputs (16 bytes each once aligned) all sit on tile 0 and are live together
// at phase 0, so every placement must skip every earlier one; the arena is widened to hold them.
// P1 reads only the first input (one GELU, the output); P2 sums them in a chain, one addition per
// phase, so input k lives until phase k and the sums reuse the bytes of the inputs already read.
constexpr std::size_t kPlannerInputs = 100000;

CompilerOptions planner_options() {
  CompilerOptions options;
  options.data_arenas = {{0x58000, 0x80000}, {0x88000, 0x300000}};
  return options;
}

void run_plan(benchmark::State& state, const Graph& graph) {
  const CompilerOptions options = planner_options();
  StageTimer timer;
  std::optional<Schedule> schedule;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto compiled = timer.time([&] { return compile(graph, options); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!compiled) {
      state.SkipWithError(compiled.error().to_string().c_str());
      return;
    }
    schedule = std::move(*compiled);
  }
  if (!schedule) return;
  set_counter(state, "peak_rss_MiB", peak_rss_mib());
  const ScheduleSize s = measure(*schedule);
  set_counter(state, "phases", static_cast<double>(s.phases));
  set_counter(state, "allocations", static_cast<double>(s.allocations));
  set_stage(state, "compile", timer, schedule_copy(*schedule, kFloorRepeats));
}

void P1_plan_100k_inputs(benchmark::State& state) {
  Graph g;
  std::vector<TensorId> inputs;
  for (std::size_t i = 0; i < kPlannerInputs; ++i)
    inputs.push_back(*g.input(fmt::format("x{}", i), std::vector<std::size_t>{1}));
  g.mark_output(*g.gelu("y", inputs[0]));
  run_plan(state, g);
}

void P2_plan_100k_sum_chain(benchmark::State& state) {
  Graph g;
  std::vector<TensorId> inputs;
  for (std::size_t i = 0; i < kPlannerInputs; ++i)
    inputs.push_back(*g.input(fmt::format("x{}", i), std::vector<std::size_t>{1}));
  TensorId sum = inputs[0];
  for (std::size_t i = 1; i < kPlannerInputs; ++i) sum = *g.add(fmt::format("s{}", i), sum, inputs[i]);
  g.mark_output(sum);
  run_plan(state, g);
}

double minimum(const std::vector<double>& v) {
  double m = v.empty() ? 0.0 : v.front();
  for (double x : v) m = std::min(m, x);
  return m;
}

void register_all() {
  struct Entry {
    const char* name;
    void (*run)(benchmark::State&);
  };
  const Entry entries[] = {
      {"W1_encoder_default", W1_encoder_default},
      {"W2_encoder_bert_large", W2_encoder_bert_large},
      {"W3_gemm_4096", W3_gemm_4096},
      {"W3m_gemm_4096_profile", W3_gemm_4096_profile},
      {"W3f8_gemm_4096_f8", W3f8_gemm_4096_f8},
      {"W8_gemm_8192", W8_gemm_8192},
      {"V3_verify_gemm_4096", V3_verify_gemm_4096},
      {"V8_verify_gemm_8192", V8_verify_gemm_8192},
      {"W4_mlp_2048x8", W4_mlp_2048x8},
      {"W5_flash_attention", W5_flash_attention},
      {"X1_pairs", X1_pairs},
      {"X2_ring", X2_ring},
      {"X3_multicast", X3_multicast},
      {"R1_reference_bert_base", R1_reference_bert_base},
      {"S_gemm_1024_f16", S_gemm<1024, 0>},
      {"S_gemm_1024_f8", S_gemm<1024, 1>},
      {"S_gemm_1024_f32", S_gemm<1024, 2>},
      {"S_gemm_4096_f16", S_gemm<4096, 0>},
      {"S_gemm_4096_f8", S_gemm<4096, 1>},
      {"S_gemm_4096_f32", S_gemm<4096, 2>},
      {"S_gemm_8192_f16", S_gemm<8192, 0>},
      {"S_gemm_8192_f8", S_gemm<8192, 1>},
      {"S_gemm_8192_f32", S_gemm<8192, 2>},
      {"P1_plan_100k_inputs", P1_plan_100k_inputs},
      {"P2_plan_100k_sum_chain", P2_plan_100k_sum_chain},
  };
  for (const Entry& e : entries) {
    benchmark::RegisterBenchmark(e.name, e.run)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", minimum);
  }
}

}  // namespace
}  // namespace zar::bench

int main(int argc, char** argv) {
  zar::bench::register_all();
#ifdef ZAR_BENCH_JSON
  zar::bench::register_json_benchmarks();
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
