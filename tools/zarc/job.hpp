#pragma once
// A zarc job: the stages from a workload to tile programs, with the time each stage took, and the
// readable summary of the result.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "memory_summary.hpp"
#include "tensor_names.hpp"
#include "zar/compiler/graph/graph.hpp"
#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zarc {

struct StageTime {
  std::string name;
  double milliseconds = 0;
};

struct JobResult {
  std::string title;  // e.g. "encoder layer S=32 H=64 heads=4 F=256 on 64 tiles"
  std::optional<zar::Graph> graph;
  TensorNames names;  // names a planner's tensors; the views fall back to the graph's names
  zar::Schedule schedule;
  std::vector<zar::LoweredExchangePhase> exchanges;
  std::vector<zar::LoweredTileProgram> programs;
  bool lowered = false;  // exchanges and programs hold the lowering (set by lower_job)
  // The summary's memory lines, measured by lower_job before it lowers (see there); summarize
  // measures them itself when they are missing.
  std::optional<MemorySummary> memory;
  std::vector<StageTime> times;
};

// Runs `f`, records its wall time under `name` and returns its result.
template <typename F>
auto timed(JobResult& job, std::string name, F&& f) {
  auto start = std::chrono::steady_clock::now();
  auto result = f();
  auto end = std::chrono::steady_clock::now();
  job.times.push_back({std::move(name), std::chrono::duration<double, std::milli>(end - start).count()});
  return result;
}

// Lowers job.schedule for the V420 into exchange phases and tile programs, timing both stages.
// Throws LibraryError on failure.
void lower_job(JobResult& job);

// Keeps the job's records until the process exits instead of freeing them: at chip scale they are
// millions of heap blocks, and freeing them one by one costs a noticeable share of a run for memory
// the process hands back whole when it ends. Only the tool does this; the library frees normally.
void keep_until_exit(JobResult&& job);

// The short readable summary of a job; the stage times only `with_times`, so that the same input
// gives the same text on every run. The exchange and program lines only once the job is lowered.
std::string summarize(const JobResult& job, bool with_times);

// A library call failed: its CompileError text, with the stage that failed.
class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the value of a library Result or throws LibraryError naming the stage.
template <typename T>
T require(zar::Result<T> result, std::string_view stage) {
  if (!result) throw LibraryError(std::string(stage) + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace zarc
