#pragma once
// zarc chain CHAIN.json: runs a chain of appending planners read from a `zar21-chain` document,
// checks the grown schedule and emits it like every other job.

#include <CLI/CLI.hpp>

#include <string>

#include "job.hpp"

namespace zarc {

struct ChainFlags {
  std::string path;
  bool no_verify = false;
};

// Adds the `chain` subcommand with its file argument to `app` and returns it; the caller adds the
// output flags.
CLI::App* add_chain_command(CLI::App& app, ChainFlags& flags);

// Reads the chain, runs its steps and verifies the schedule (unless --no-verify); the job is
// lowered when what it emits needs it. Throws InputError for a bad document, LibraryError when a
// planner or the verifier refuses it, and std::runtime_error when the file cannot be read.
JobResult run_chain_job(const ChainFlags& flags);

}  // namespace zarc
