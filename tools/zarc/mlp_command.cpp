/*
 * Turns the `mlp` subcommand's text flags into a BlockedMlpConfig and plans it into a JobResult.
 * add_mlp_command only binds each option to a field of the caller's MlpFlags, so the flags are
 * read after parsing. mlp_config then recasts them as one layer's GemmFlags, so gemm_config
 * resolves the block, tile, data-range and type flags and the row block, while batch, width and
 * layers are parsed here. run_mlp_job plans from that config and names the plan's blocks for the
 * views.
 */
#include "mlp_command.hpp"

#include <fmt/format.h>

#include "commands.hpp"

namespace zarc {

// Nothing is parsed or checked here, only bound as text. The subcommand is returned so the caller
// can attach the output flags to it.
CLI::App* add_mlp_command(CLI::App& app, MlpFlags& flags) {
  CLI::App* sub =
      app.add_subcommand("mlp", "Plan a blocked MLP (square GEMM layers joined by GELU transitions) and lower it");
  sub->add_option("--batch", flags.batch, "Rows of the activations (default 512)");
  sub->add_option("--width", flags.width, "Features; every layer is width x width (default 2048)");
  sub->add_option("--layers", flags.layers, "Number of layers (default 8)");
  sub->add_option("--block", flags.block, "Column block width: 64 or 128 (default 64)");
  sub->add_option("--inner-block", flags.inner_block,
                  "Inner block width; equal to --block when there is more than one layer (default 64)");
  sub->add_option("--row-block", flags.row_block, "Row shard height (default: chosen by the row-block tuner)");
  sub->add_option("--tiles", flags.tiles, "Number of tiles (default 1472)");
  sub->add_option("--data-base", flags.data_base, "First byte of the resident data range (default 0xA0000)");
  sub->add_option("--data-limit", flags.data_limit, "End of the resident data range (default 0xE8000)");
  sub->add_option("--type", flags.type, "Element type: f16, f32 or f16-f8:SCALE (default f32)");
  return sub;
}

zar::BlockedMlpConfig mlp_config(const MlpFlags& flags) {
  // Every layer is the same width x width GEMM over the batch, so the GEMM flags' parsing and
  // row-block choice serve the MLP as they stand.
  const GemmFlags layer{.rows = flags.batch,
                        .inner = flags.width,
                        .columns = flags.width,
                        .block = flags.block,
                        .inner_block = flags.inner_block,
                        .tiles = flags.tiles,
                        .row_block = flags.row_block,
                        .data_base = flags.data_base,
                        .data_limit = flags.data_limit,
                        .type = flags.type,
                        .profile_metadata = false};
  // parse_number is given 0xFFFF as its bound, so the cast never truncates: `--width 70000` fails
  // with "out of range (at most 65535)" instead of wrapping.
  const auto u16 = [](const std::string& text, const char* flag) {
    return static_cast<std::uint16_t>(parse_number(text, flag, 0xFFFF));
  };
  // Each value is parsed with its own flag name, so an error names --batch, --width or --layers.
  const std::uint16_t batch = u16(flags.batch, "--batch");
  const std::uint16_t width = u16(flags.width, "--width");
  const std::uint16_t layers = u16(flags.layers, "--layers");
  const zar::BlockedGemmConfig gemm = gemm_config(layer);
  return zar::BlockedMlpConfig{.batch = batch,
                               .width = width,
                               .layers = layers,
                               .block_dimension = gemm.block_dimension,
                               .inner_block_dimension = gemm.inner_block_dimension,
                               .row_block_dimension = gemm.row_block_dimension,
                               .tile_count = gemm.tile_count,
                               .data_base = gemm.data_base,
                               .data_limit = gemm.data_limit,
                               .data_type = gemm.data_type};
}

JobResult run_mlp_job(const MlpFlags& flags) {
  const zar::BlockedMlpConfig config = mlp_config(flags);
  JobResult job;
  // With `--batch 24 --width 128 --layers 2 --tiles 16` and the other defaults this reads "blocked
  // MLP 24 x 128, 2 layers f32 (blocks 64/64, row block 12) on 16 tiles". The type is shown as
  // typed and the dimensions as resolved.
  job.title = fmt::format("blocked MLP {} x {}, {} layers {} (blocks {}/{}, row block {}) on {} tiles", config.batch,
                          config.width, config.layers, flags.type, config.block_dimension, config.inner_block_dimension,
                          config.row_block_dimension, config.tile_count);
  // The planner call is timed under "plan". A refusal surfaces as an error headed "blocked MLP".
  auto plan = require(timed(job, "plan", [&] { return zar::plan_blocked_mlp(config); }), "blocked MLP");
  job.schedule = std::move(plan.schedule);
  name_blocks(job.names, plan.input, "in");
  // Weight blocks are named w0, w1, … in the order of plan.weights, between the "in" and "out"
  // blocks.
  for (std::size_t layer_index = 0; layer_index < plan.weights.size(); ++layer_index)
    name_blocks(job.names, plan.weights[layer_index], fmt::format("w{}", layer_index));
  name_blocks(job.names, plan.output, "out");
  return job;
}

}  // namespace zarc
