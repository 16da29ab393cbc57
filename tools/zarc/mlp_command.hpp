#pragma once
// zarc mlp: a stack of blocked GEMM layers joined by GELU transitions, planned from nothing with
// plan_blocked_mlp, then lowered like every other job.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "job.hpp"
#include "zar/compiler/mlp/blocked_mlp.hpp"

namespace zarc {

// One flag per BlockedMlpConfig field; the defaults are the chip-scale example: batch 512, width
// 2048, 8 F32 layers with 64-wide blocks on 1,472 tiles over [0xA0000, 0xE8000).
struct MlpFlags {
  // Numbers are kept as given and parsed with the flag's name, like every numeric flag of zarc.
  std::string batch = "512", width = "2048", layers = "8", block = "64", inner_block = "64", tiles = "1472";
  std::string row_block;  // empty: chosen by the row-block tuner for one layer's GEMM
  std::string data_base = "0xA0000", data_limit = "0xE8000", type = "f32";
};

// Adds the `mlp` subcommand with its planner flags to `app` and returns it; the caller adds the
// output flags.
CLI::App* add_mlp_command(CLI::App& app, MlpFlags& flags);

// The configuration the flags describe, the row block chosen by the tuner for one layer's GEMM when
// not given. Throws InputError for a bad flag, LibraryError when no row block fits.
zar::BlockedMlpConfig mlp_config(const MlpFlags& flags);

// Plans the MLP (the job is lowered when what it emits needs it). Throws InputError for a bad flag
// and LibraryError when the row-block tuner or the planner refuses the workload.
JobResult run_mlp_job(const MlpFlags& flags);

}  // namespace zarc
