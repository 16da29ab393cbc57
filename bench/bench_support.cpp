/*
 * Replaces the global allocation functions with counting ones, and builds the shared measuring
 * helpers on that count: a whole-chip GEMM configuration, size tallies of schedules, lowered
 * exchange phases and tile programs, and the floors. Each floor times repeated copies of a stage's
 * output through StageTimer, keeping the fastest run and the last run's allocations. The program
 * and exchange floors call measure first, so their flat vectors are reserved to exact size before
 * any element is copied. set_stage then turns a stage timer and its floor into benchmark counters.
 */
#include "bench_support.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "zar/compiler/gemm/row_block.hpp"
#include "zar/exchange/topology.hpp"

// A counting global operator new: every figure of heap allocations comes from here. The
// benchmark is single-threaded, so a plain counter serves.
namespace {
// Counts calls, not live blocks: nothing decrements it on delete, and every allocation in the
// process, the benchmark library's included, adds to it.
std::uint64_t g_heap_allocations = 0;

void* counted_allocation(std::size_t size) {
  ++g_heap_allocations;
  // malloc(0) may return null, so a zero-byte request asks for one byte; a null result then always
  // means failure, which is reported as bad_alloc as operator new requires.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* counted_aligned_allocation(std::size_t size, std::align_val_t alignment) {
  ++g_heap_allocations;
  const auto a = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 100
  // bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_aligned_allocation(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_aligned_allocation(size, a); }
// Every form releases with free, which takes blocks from both malloc and aligned_alloc; the size
// and alignment arguments are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace zar::bench {

std::optional<BlockedGemmConfig> gemm_config(std::uint16_t dim, GemmDataType type, bool retain_profile_metadata) {
  constexpr std::uint16_t kChipTiles = exchange::V420_TILE_COUNT;
  constexpr std::uint16_t kBlock = 64;
  // dim is passed for both extents and kBlock for both block sizes, matching the square
  // configuration built below.
  const std::optional<std::uint16_t> row_block = choose_gemm_row_block_for(dim, kBlock, dim, kBlock, kChipTiles, type);
  if (!row_block) return std::nullopt;
  return BlockedGemmConfig{.rows = dim,
                           .inner_dimension = dim,
                           .columns = dim,
                           .block_dimension = kBlock,
                           .inner_block_dimension = kBlock,
                           .row_block_dimension = *row_block,
                           .tile_count = kChipTiles,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = type,
                           .retain_profile_metadata = retain_profile_metadata};
}
namespace {
// True for the idle row, the one row many steps share (a real row starts with the entry word).
bool is_idle_row(std::span<const std::uint32_t> row) {
  // std::equal over both ranges compares lengths too, so a row matches only when it holds exactly
  // the idle row's words in the same order.
  return std::equal(row.begin(), row.end(), kIdleExchangeRow.begin(), kIdleExchangeRow.end());
}
}  // namespace

std::uint64_t heap_allocations() { return g_heap_allocations; }

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

ScheduleSize measure(const Schedule& schedule) {
  ScheduleSize size;
  size.phases = schedule.phases.size();
  size.allocations = schedule.allocations.size();
  for (const Phase& phase : schedule.phases) {
    // A phase that is not an exchange is taken to be compute: compute() is dereferenced directly,
    // so each phase must be one of the two.
    if (const auto* e = phase.exchange()) {
      ++size.exchange_phases;
      size.transfers += e->transfers.size();
    } else {
      size.commands += phase.compute()->commands.size();
    }
  }
  return size;
}

ProgramSize measure(const std::vector<LoweredTileProgram>& programs) {
  ProgramSize size;
  size.programs = programs.size();
  // Set at the first idle row; after that, idle rows add only to exchange_words. For example,
  // steps holding a 4-word idle row, a 10-word row and the idle row again give exchange_words 18
  // and distinct_row_words 14.
  bool idle_counted = false;
  for (const LoweredTileProgram& program : programs) {
    size.steps += program.steps.size();
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* e = step.exchange()) {
        size.exchange_words += e->row.size();
        // Only the idle row is shared between steps.
        if (!is_idle_row(e->row.words()) || !idle_counted) size.distinct_row_words += e->row.size();
        if (is_idle_row(e->row.words())) idle_counted = true;
      } else if (step.compute() != nullptr) {
        ++size.compute_steps;
      }
    }
  }
  return size;
}

ExchangeSize measure(const std::vector<LoweredExchangePhase>& phases) {
  ExchangeSize size;
  for (const LoweredExchangePhase& phase : phases) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      ++size.epochs;
      size.groups += epoch.groups.size();
      size.tile_rows += epoch.tile_rows.size();
      for (const auto& [tile, words] : epoch.tile_rows) size.tile_row_words += words.size();
    }
  }
  return size;
}

namespace {

// Times `make` (the copy) `repeats` times; the copy is destroyed outside the timed part.
template <typename Make>
Floor fastest_copy(int repeats, Make&& make) {
  StageTimer timer;
  for (int r = 0; r < repeats; ++r) {
    // The copy is returned out of time() and dies at the end of this loop body, after Record's
    // destructor has stopped the clock; DoNotOptimize keeps the copy from being elided.
    auto copy = timer.time(make);
    benchmark::DoNotOptimize(copy);
  }
  // allocations() is overwritten on each run, so this is the last copy's count, which the counters
  // report as the floor's allocations.
  return {timer.best_ms(), timer.allocations()};
}

// One copy of what lowered tile programs hold, whatever cells they keep it in: every step record,
// every command (deeply) and the words of every distinct row, into flat vectors.
struct ProgramCopy {
  std::vector<std::vector<LoweredTileStep>> steps;
  std::vector<LoweredComputeCommand> commands;
  std::vector<std::uint32_t> words;
};

ProgramCopy copy_programs(const std::vector<LoweredTileProgram>& programs) {
  ProgramCopy copy;
  // Measuring runs inside the timed copy, so the floor includes one pass over the programs to size
  // the reserves; with those reserves, words and commands never regrow.
  const ProgramSize size = measure(programs);
  copy.steps.reserve(programs.size());
  copy.commands.reserve(size.compute_steps);
  copy.words.reserve(size.distinct_row_words);
  bool idle_copied = false;
  for (const LoweredTileProgram& program : programs) {
    copy.steps.emplace_back(program.steps);
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* e = step.exchange()) {
        if (is_idle_row(e->row.words())) {
          // Later idle rows are skipped, mirroring distinct_row_words, so the reserve above is
          // exact.
          if (idle_copied) continue;
          idle_copied = true;
        }
        copy.words.insert(copy.words.end(), e->row.begin(), e->row.end());
      } else if (const auto* c = step.compute()) {
        // Copies the command the step's cell points to, one per compute step, matching the
        // compute_steps reserve.
        copy.commands.push_back(*c->command);
      }
    }
  }
  return copy;
}

// One copy of what lowered exchange phases hold, whatever cells they keep it in: every epoch's
// groups (deeply) and cost, and the words of every tile row into one flat vector.
struct ExchangeCopy {
  std::vector<std::vector<LoweredExchangeGroup>> groups;
  std::vector<ExchangeCost> costs;
  std::vector<std::pair<std::uint16_t, std::size_t>> rows;  // tile, end of its words
  std::vector<std::uint32_t> words;
};

ExchangeCopy copy_exchanges(const std::vector<LoweredExchangePhase>& phases) {
  ExchangeCopy copy;
  const ExchangeSize size = measure(phases);
  copy.groups.reserve(size.epochs);
  copy.costs.reserve(size.epochs);
  copy.rows.reserve(size.tile_rows);
  copy.words.reserve(size.tile_row_words);
  for (const LoweredExchangePhase& phase : phases) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      copy.groups.emplace_back(epoch.groups);
      copy.costs.push_back(epoch.cost);
      for (const auto& [tile, words] : epoch.tile_rows) {
        copy.words.insert(copy.words.end(), words.begin(), words.end());
        // Each row keeps its tile and the end of its words; a row starts where the previous one
        // ended, so rows of 3 and then 5 words store ends 3 and 8.
        copy.rows.emplace_back(tile, copy.words.size());
      }
    }
  }
  return copy;
}

}  // namespace

Floor schedule_copy(const Schedule& schedule, int repeats) {
  return fastest_copy(repeats, [&] { return Schedule(schedule); });
}

Floor exchange_copy(const std::vector<LoweredExchangePhase>& phases, int repeats) {
  return fastest_copy(repeats, [&] { return copy_exchanges(phases); });
}

Floor exchange_record_copy(const std::vector<LoweredExchangePhase>& phases, int repeats) {
  // Unlike exchange_copy, this goes through the phases' own copy constructor, so its cost follows
  // how the records hold their cells.
  return fastest_copy(repeats, [&] { return std::vector<LoweredExchangePhase>(phases); });
}

Floor program_copy(const std::vector<LoweredTileProgram>& programs, int repeats) {
  return fastest_copy(repeats, [&] { return copy_programs(programs); });
}

Floor floats_copy(const std::vector<float>& values, int repeats) {
  return fastest_copy(repeats, [&] { return std::vector<float>(values); });
}

void set_stage(benchmark::State& state, const std::string& stage, const StageTimer& timer, const Floor& floor) {
  set_counter(state, stage + "_ms", timer.best_ms());
  set_counter(state, stage + "_allocs", static_cast<double>(timer.allocations()));
  set_counter(state, stage + "_floor_ms", floor.ms);
  set_counter(state, stage + "_floor_allocs", static_cast<double>(floor.allocations));
  // The ratio is skipped when the floor is 0, which best_ms() also returns when no run was timed;
  // 12 ms against a 3 ms floor gives 4.
  if (floor.ms > 0) set_counter(state, stage + "_x_floor", timer.best_ms() / floor.ms);
}

}  // namespace zar::bench
