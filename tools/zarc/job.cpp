/*
 * Runs the lowering stage of a job and reports on it. lower_job fills in the memory summary, the
 * lowered exchanges and the tile programs, in that order, and sets lowered; summarize uses that
 * flag to decide whether to print the exchange and program lines. keep_until_exit moves finished
 * jobs into a list that lives until the process ends. summarize builds its text by counting over
 * the schedule, the exchanges and the programs.
 */
#include "job.hpp"

#include <fmt/format.h>

#include "memory_summary.hpp"
#include "zar/exchange/topology.hpp"

namespace zarc {

void lower_job(JobResult& job) {
  // Measured first: the sweep's lifetime events (two per allocation, 72 MiB at 8192^3) are freed
  // before the lowering allocates, instead of adding to the lowering's peak.
  if (!job.memory) job.memory = measure_memory(job.schedule);
  // The same topology is used for every job.
  const zar::exchange::Topology topology = zar::exchange::Topology::v420();
  // The exchanges are lowered once: they feed both --emit lowered and the tile programs.
  const zar::AllocationIndex index(job.schedule.allocations);
  job.exchanges =
      require(timed(job, "lower exchanges", [&] { return job.schedule.lower_exchanges_with_index(topology, index); }),
              "exchange lowering");
  // The tile programs are assembled from the exchanges lowered just above, so this step must come
  // second.
  job.programs = require(
      timed(job, "tile programs", [&] { return zar::assemble_tile_programs(job.schedule, index, job.exchanges); }),
      "tile program lowering");
  job.lowered = true;
}

void keep_until_exit(JobResult&& job) {
  // Reachable through this pointer to the end, so a leak checker does not report it.
  static auto* const kept = new std::vector<JobResult>();
  // The job is moved in, and the list is never freed.
  kept->push_back(std::move(job));
}

std::string summarize(const JobResult& job, bool with_times) {
  const zar::Schedule& s = job.schedule;
  std::size_t exchange_phases = 0, compute_phases = 0, transfers = 0, commands = 0;
  for (const auto& p : s.phases) {
    // A phase that is not an exchange is treated as compute, and its compute() is dereferenced
    // without a check.
    if (const auto* e = p.exchange()) {
      ++exchange_phases;
      transfers += e->transfers.size();
    } else {
      ++compute_phases;
      commands += p.compute()->commands.size();
    }
  }
  std::size_t epochs = 0;
  std::uint64_t launches = 0, payload = 0, cycles = 0;
  for (const auto& e : job.exchanges) {
    epochs += e.epochs.size();
    launches += e.cost.launches;
    payload += e.cost.payload_words;
    cycles += e.cost.estimated_cycles;
  }
  std::size_t steps = 0;
  for (const auto& p : job.programs) steps += p.steps.size();

  std::string out = fmt::format("zarc: {}\n", job.title);
  auto line = [&](std::string_view label, const std::string& text) {
    fmt::format_to(std::back_inserter(out), "  {:<12}{}\n", label, text);
  };
  if (job.graph)
    line("graph", fmt::format("{} tensors, {} operations", job.graph->tensors.size(), job.graph->ops.size()));
  line("schedule",
       fmt::format("{} phases ({} exchange, {} compute), {} transfers, {} commands, {} allocations", s.phases.size(),
                   exchange_phases, compute_phases, transfers, commands, s.allocations.size()));
  // When lower_job has run, its measurement is reused; otherwise the memory is measured now.
  const MemorySummary memory = job.memory ? *job.memory : measure_memory(s);
  line("live SRAM", memory.live);
  line("top address", memory.top);
  // The exchange and program lines appear only after lowering, since these lists are filled only
  // by lower_job.
  if (job.lowered) {
    line("exchange", fmt::format("{} epochs, {} launches, {} payload words, {} exchange cycles "
                                 "(estimate; compute not modelled)",
                                 epochs, launches, payload, cycles));
    line("programs", fmt::format("{} tile programs, {} steps", job.programs.size(), steps));
  }
  if (with_times) {
    std::string times;
    for (const auto& t : job.times)
      times += fmt::format("{}{} {:.3f} ms", times.empty() ? "" : ", ", t.name, t.milliseconds);
    line("time", times);
  }
  return out;
}

}  // namespace zarc
