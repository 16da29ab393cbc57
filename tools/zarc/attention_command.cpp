/*
 * Turns the attention subcommand's text flags into a FlashAttentionConfig, plans that workload in
 * one call, and packs the schedule into a JobResult. The job's title comes from both the config
 * and the plan, and every task and key/value tensor gets a readable name. attention_config runs
 * first inside run_attention_job, so a bad flag throws before any planning starts.
 */
#include "attention_command.hpp"

#include <fmt/format.h>

#include "commands.hpp"

namespace zarc {

// Every option writes into a std::string field of `flags`. Nothing is parsed here, so the values
// given on the command line stay as text until attention_config reads them.
CLI::App* add_attention_command(CLI::App& app, AttentionFlags& flags) {
  CLI::App* sub = app.add_subcommand("attention", "Plan a flash attention (all heads of every sequence) and lower it");
  sub->add_option("--batch", flags.batch, "Independent sequences (default 8)");
  sub->add_option("--query-rows", flags.query_rows,
                  "Query rows per sequence; 0 means as many as --sequence (default 256)");
  sub->add_option("--sequence", flags.sequence, "Key and value rows per sequence (default 256)");
  sub->add_option("--hidden", flags.hidden, "Model width, split evenly over the heads (default 1024)");
  sub->add_option("--heads", flags.heads, "Attention heads (default 16)");
  sub->add_option("--query-block", flags.query_block, "Rows per query block (default 0: chosen by the planner)");
  sub->add_option("--key-block", flags.key_block, "Rows per key block (default 0: chosen by the planner)");
  sub->add_option("--tiles", flags.tiles, "Number of tiles (default 1472)");
  sub->add_option("--data-base", flags.data_base, "First byte of the data range on every tile (default 0x88000)");
  sub->add_option("--data-limit", flags.data_limit, "End of the data range (default 0xE8000)");
  return sub;
}

// Each lambda passes parse_number the largest value of its target type as the limit, with the
// flag's name. A value that passes therefore survives the static_cast unchanged. Fields are filled
// in declaration order, and the first bad flag in that order is the one reported.
zar::FlashAttentionConfig attention_config(const AttentionFlags& flags) {
  const auto u16 = [](const std::string& text, const char* flag) {
    return static_cast<std::uint16_t>(parse_number(text, flag, 0xFFFF));
  };
  const auto u32 = [](const std::string& text, const char* flag) {
    return static_cast<std::uint32_t>(parse_number(text, flag, 0xFFFFFFFF));
  };
  return zar::FlashAttentionConfig{
      .batch_size = u16(flags.batch, "--batch"),
      .query_sequence_length = u16(flags.query_rows, "--query-rows"),
      .sequence_length = u16(flags.sequence, "--sequence"),
      .hidden_size = u16(flags.hidden, "--hidden"),
      .attention_heads = u16(flags.heads, "--heads"),
      .query_block_rows = u16(flags.query_block, "--query-block"),
      .key_block_rows = u16(flags.key_block, "--key-block"),
      .tile_count = u16(flags.tiles, "--tiles"),
      .data_base = u32(flags.data_base, "--data-base"),
      .data_limit = u32(flags.data_limit, "--data-limit"),
  };
}

JobResult run_attention_job(const AttentionFlags& flags) {
  const zar::FlashAttentionConfig config = attention_config(flags);
  JobResult job;
  // If the planner refuses the workload, require throws here, so the title and names below are
  // only built for a plan that exists.
  auto plan = require(timed(job, "plan", [&] { return zar::plan_flash_attention(config); }), "flash attention");
  // The title reports the block heights as planned, so a chosen height is visible.
  job.title = fmt::format(
      "flash attention batch {}, {} heads, {} query x {} key rows, hidden {} (query block {}, key block {}) on {} "
      "tiles",
      config.batch_size, config.attention_heads,
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length, config.sequence_length,
      config.hidden_size, plan.query_block_rows, plan.key_block_rows, config.tile_count);
  // Only the schedule is moved out, so plan.tasks and plan.key_values can still be read by the
  // naming loops below.
  job.schedule = std::move(plan.schedule);
  // Each task's five buffers are named by role, batch, head and first query row. For example, the
  // output of batch 0, head 3, starting at row 64 becomes "output[0,3,64]".
  for (const auto& t : plan.tasks) {
    for (auto [role, tensor] :
         {std::pair{"query", t.query}, std::pair{"accumulator", t.accumulator}, std::pair{"scores", t.scores},
          std::pair{"weights", t.weights}, std::pair{"output", t.output}})
      job.names.set(tensor, fmt::format("{}[{},{},{}]", role, t.batch, t.head, t.query_row_start));
  }
  // Key and value blocks are shared across query tasks, so they are named by their first key row
  // instead.
  for (const auto& kv : plan.key_values) {
    job.names.set(kv.key_tensor, fmt::format("key[{},{},{}]", kv.batch, kv.head, kv.key_row_start));
    job.names.set(kv.value_tensor, fmt::format("value[{},{},{}]", kv.batch, kv.head, kv.key_row_start));
  }
  return job;
}

}  // namespace zarc
