/*
 * Runs blocked GEMM plans on the host machine model and checks the exchange timing of lowered
 * programs read from a file. register_all attaches the subcommands and flags to a CLI::App; after
 * parsing, run dispatches to whichever of the two was given. Both paths time their stages with a
 * steady clock, print a summary, and throw LibraryError when a check fails.
 */
#include "simulate.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "commands.hpp"
#include "job.hpp"
#include "json_reader.hpp"
#include "lowered_reader.hpp"
#include "output_file.hpp"
#include "zar/exchange/topology.hpp"
#include "zar/sim/gemm_simulation.hpp"
#include "zar/sim/timing_check.hpp"

namespace zarc {
namespace {

using Clock = std::chrono::steady_clock;

// One line shared by both paths: t holds the counts from the timing check and ms holds its
// duration.
std::string timing_line(const zar::sim::TimingSummary& t, double ms) {
  return fmt::format("holds: {} epochs, {} exchange words, {} sends, {} receives, {} cycles ({:.1f} ms)", t.epochs,
                     t.words, t.sends, t.receives, t.cycles, ms);
}

// Writes the bytes as they are with fwrite, so braces or percent signs in text are not
// interpreted.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

// GemmFlags is only forward-declared in the header. Allocating it and defaulting the destructor
// here, where the type is complete, lets the unique_ptr own it.
SimulateCommands::SimulateCommands() : gemm_flags_(std::make_unique<GemmFlags>()) {}
SimulateCommands::~SimulateCommands() = default;

void SimulateCommands::register_all(CLI::App& app, CLI::App* verify) {
  CLI::App* simulate = app.add_subcommand("simulate", "Run a plan on the host model of the machine");
  simulate->require_subcommand(1);
  simulate_gemm_ = simulate->add_subcommand(
      "gemm",
      "Plan a blocked GEMM, check its exchange timing, run it on deterministic inputs and compare the "
      "output with a host product (exit 1 on a timing violation or an error outside the tolerance)");
  add_gemm_flags(simulate_gemm_, *gemm_flags_);
  simulate_gemm_
      ->add_option("--sample-rows", sample_rows_,
                   "Compare every N-th output row (and the last) with the host product (default 1: all)")
      ->check(CLI::PositiveNumber);
  verify_ = verify;
  verify_->add_flag("--timing", timing_,
                    "Read the file as a lowered program (--emit lowered) and check the timing of its exchange words");
}

bool SimulateCommands::run() {
  if (simulate_gemm_ != nullptr && simulate_gemm_->parsed()) {
    run_simulate_gemm();
    return true;
  }
  // verify runs the timing check only when --timing is set; otherwise returning false leaves
  // verify to another group.
  if (verify_ != nullptr && verify_->parsed() && timing_) {
    run_verify_timing();
    return true;
  }
  return false;
}

void SimulateCommands::run_simulate_gemm() {
  const zar::BlockedGemmConfig config = gemm_config(*gemm_flags_);
  print(fmt::format("zarc: simulate {}\n", gemm_title(*gemm_flags_, config)));
  const Clock::time_point start = Clock::now();
  auto plan = zar::plan_blocked_gemm(config);
  if (!plan) throw LibraryError("blocked GEMM: " + plan.error().to_string());
  const double plan_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  zar::sim::GemmSimulationOptions options;
  // 1 compares every row. N compares rows 0, N, 2N, ... and the last: 96 rows with N = 10 compare
  // rows 0, 10, ..., 90 and 95.
  options.row_step = sample_rows_;
  auto report = zar::sim::simulate_gemm_plan(config, *plan, options);
  if (!report) {
    const zar::sim::SimError& error = report.error();
    // A timing violation prints its message as a report line before throwing, so the output shows
    // which word failed; other simulation errors appear only in the exception.
    if (error.kind() == zar::sim::SimError::Kind::Timing) {
      print(fmt::format("  timing      violated: {}\n", error.message()));
      throw LibraryError("simulate: the exchange timing check failed");
    }
    throw LibraryError("simulate: " + error.to_string());
  }
  const zar::sim::GemmSimulationReport& r = *report;
  std::string out;
  // Pads each label to 12 columns, as in "timing      holds: ...". The lines are gathered and
  // printed in one write.
  auto line = [&](std::string_view label, const std::string& text) {
    fmt::format_to(std::back_inserter(out), "  {:<12}{}\n", label, text);
  };
  line("timing", timing_line(r.timing, r.timing_ms));
  line("execution", fmt::format("{} commands, {} bytes exchanged, {} SRAM pages ({:.1f} ms)", r.execution.commands,
                                r.execution.bytes_moved, r.pages, r.execute_ms));
  line("product", r.comparison.describe());
  line("reference", r.comparison.f32
                        ? "the f32 sum over the inner dimension in ascending order; equal means bit for bit"
                        : "f32 sums per inner block, the accumulator rounded to f16 after each; equal means bit "
                          "for bit; the bound on the exact product is g 2^-10 sum|a b| + g 2^-24 (g inner blocks)");
  line("time", fmt::format("plan {:.1f} ms, lower {:.1f} ms, timing {:.1f} ms, load {:.1f} ms, run {:.1f} ms, "
                           "compare {:.1f} ms",
                           plan_ms, r.lower_ms, r.timing_ms, r.load_ms, r.execute_ms, r.compare_ms));
  print(out);
  // The report is printed before this check, so a failing product still shows its comparison line.
  if (!r.comparison.passed()) throw LibraryError("simulate: the product is outside its tolerance");
}

void SimulateCommands::run_verify_timing() {
  const std::string path = verify_->get_option("schedule")->as<std::string>();
  const std::string text = read_file(path);
  const Clock::time_point start = Clock::now();
  LoweredExchangeSteps lowered;
  {
    // The parsed JSON lives only inside this block, so it is freed before the timing check runs.
    // Content errors are rethrown naming the file path.
    const json doc = parse_json(text, path);
    try {
      lowered = read_lowered_exchange_steps(JsonNode(doc, "$"));
    } catch (const InputError& e) {
      throw InputError(path, e.what());
    }
  }
  const double read_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const zar::exchange::Topology topology = zar::exchange::Topology::v420();
  const Clock::time_point check_start = Clock::now();
  // A lowered file without tile programs is checked from its exchanges alone; otherwise the
  // per-tile programs are checked against those exchanges.
  auto checked = lowered.programs.empty()
                     ? zar::sim::check_exchange_timing(lowered.exchanges, topology)
                     : zar::sim::check_tile_program_timing(lowered.programs, lowered.exchanges, topology);
  const double check_ms = std::chrono::duration<double, std::milli>(Clock::now() - check_start).count();
  if (!checked) throw LibraryError(fmt::format("{}: {}", path, checked.error().to_string()));
  print(fmt::format("{}: exchange timing {} (read {:.1f} ms)\n", path, timing_line(*checked, check_ms), read_ms));
}

}  // namespace zarc
