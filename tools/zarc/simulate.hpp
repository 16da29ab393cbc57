#pragma once
// The host model's subcommands: `zarc simulate gemm [gemm flags]` runs a blocked GEMM plan on
// the model and compares it with a host product; `zarc verify --timing LOWERED.json` checks the
// exchange timing of a written lowered program.

#include <CLI/CLI.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace zarc {

struct GemmFlags;

class SimulateCommands {
 public:
  SimulateCommands();
  ~SimulateCommands();

  // Adds `simulate gemm` to `app` and the --timing flag to the existing `verify` subcommand,
  // whose positional file is then read as a lowered program.
  void register_all(CLI::App& app, CLI::App* verify);
  // Runs the parsed subcommand of this group and returns true, or returns false when another
  // subcommand was given. Throws LibraryError (exit 1) when the timing check fails or the
  // product is outside its tolerance, InputError for a bad file.
  bool run();

 private:
  void run_simulate_gemm();
  void run_verify_timing();

  CLI::App* simulate_gemm_ = nullptr;
  CLI::App* verify_ = nullptr;
  bool timing_ = false;
  std::size_t sample_rows_ = 1;
  std::unique_ptr<GemmFlags> gemm_flags_;
};

}  // namespace zarc
