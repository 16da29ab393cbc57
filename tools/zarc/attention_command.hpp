#pragma once
// zarc attention: one flash attention planned from nothing with plan_flash_attention, then lowered
// like every other job.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "job.hpp"
#include "zar/compiler/attention/flash_attention.hpp"

namespace zarc {

// One flag per FlashAttentionConfig field; the defaults are the chip-scale example (batch 8,
// 16 heads, 256 query and key rows, hidden 1024, block heights chosen by the planner).
struct AttentionFlags {
  // Kept as the text given, so that parse_number can name the flag of a bad value.
  std::string batch = "8";
  std::string query_rows = "256";  // 0: as many as --sequence
  std::string sequence = "256";
  std::string hidden = "1024";
  std::string heads = "16";
  std::string query_block = "0";  // 0: chosen by the planner
  std::string key_block = "0";    // 0: chosen by the planner
  std::string tiles = "1472";
  std::string data_base = "0x88000", data_limit = "0xE8000";
};

// Adds the `attention` subcommand with its planner flags to `app` and returns it; the caller adds
// the output flags.
CLI::App* add_attention_command(CLI::App& app, AttentionFlags& flags);

// The configuration the flags describe. Throws InputError for a bad value.
zar::FlashAttentionConfig attention_config(const AttentionFlags& flags);

// Plans the attention (the job is lowered when what it emits needs it). Throws InputError for a bad
// flag and LibraryError when the planner refuses the workload.
JobResult run_attention_job(const AttentionFlags& flags);

}  // namespace zarc
