/*
 * Writes lowered exchange phases and tile programs in the zar21-lowered layout through a
 * JsonWriter, with helpers for a cost, an epoch with its groups and per-tile rows, and one tile
 * step. write_lowered emits a single object at the writer's current position, so it can sit inside
 * a larger document. lowered_to_json wraps it with a collecting writer and returns the finished
 * text. Each helper closes every container it opens, so the calls chain in order.
 */
#include "lowered_json.hpp"

#include "schedule_json.hpp"
#include "zar/compiler/lowering/lowered_names.hpp"

namespace zarc {

namespace {

void write_cost(JsonWriter& out, const zar::ExchangeCost& cost) {
  out.begin_object()
      .member("launches", cost.launches)
      .member("estimated_cycles", cost.estimated_cycles)
      .member("payload_words", cost.payload_words)
      .end_object();
}

void write_epoch(JsonWriter& out, const zar::LoweredExchangeEpoch& epoch) {
  // key("cost") leaves the writer expecting a value, and write_cost supplies it as a nested
  // object.
  out.begin_object().key("cost");
  write_cost(out, epoch.cost);
  out.key("groups").begin_array();
  for (const auto& g : epoch.groups) {
    out.begin_object()
        .member("source_tile", g.source_tile)
        .key("destination_tiles")
        .array(g.destination_tiles)
        .member("tensor", g.tensor.value)
        .member("bytes", g.bytes)
        .member("addressing", zar::exchange_addressing_name(g.addressing))
        .key("sender")
        .array(g.sender)
        .key("receivers")
        .begin_array();
    // Receivers are written as an array of rows, with each row itself an array of words.
    for (const auto& row : g.receivers) out.array(row);
    out.end_array().end_object();
  }
  out.end_array().key("tile_rows").begin_array();
  for (const auto& [tile, words] : epoch.tile_rows)
    out.begin_object().member("tile", tile).key("words").array(words).end_object();
  out.end_array().end_object();
}

void write_step(JsonWriter& out, const zar::LoweredTileStep& step) {
  out.begin_object().member("kind", zar::lowered_step_kind_name(zar::lowered_step_kind(step)));
  // A step is handled as exactly one of exchange, compute or idle compute; the last branch relies
  // on idle_compute() being non-null once the other two are null.
  if (const auto* e = step.exchange()) {
    out.member("phase", e->phase).member("epoch", e->epoch).key("row").array(e->row);
  } else if (const auto* c = step.compute()) {
    const zar::LoweredComputeCommand& cmd = *c->command;
    out.member("op", cmd.op.value).member("phase", cmd.phase);
    out.member("output", cmd.output.value).key("inputs").begin_array();
    // Tensor ids are written one by one as their raw values inside an explicit array.
    for (zar::TensorId t : cmd.inputs) out.value(t.value);
    out.end_array().member("output_address", cmd.output_address).key("input_addresses").array(cmd.input_addresses);
    out.key("arguments").array(cmd.arguments).key("specialization");
    write_specialization(out, cmd.specialization);
    out.key("metadata");
    write_metadata(out, cmd.metadata);
  } else {
    const auto* idle = step.idle_compute();
    out.member("op", idle->op.value).member("phase", idle->phase);
  }
  out.end_object();
}

}  // namespace

void write_lowered(JsonWriter& out, std::uint16_t tile_count, std::span<const zar::LoweredExchangePhase> exchanges,
                   std::span<const zar::LoweredTileProgram> programs) {
  out.begin_object().member("format", kLoweredFormat).member("version", kLoweredVersion);
  out.member("tile_count", tile_count).key("exchange_phases").begin_array();
  for (const auto& phase : exchanges) {
    out.begin_object().member("phase", phase.phase).key("cost");
    write_cost(out, phase.cost);
    out.key("epochs").begin_array();
    for (const auto& epoch : phase.epochs) write_epoch(out, epoch);
    out.end_array().end_object();
  }
  out.end_array().key("tile_programs").begin_array();
  for (const auto& program : programs) {
    out.begin_object().member("tile", program.tile).key("steps").begin_array();
    for (const auto& step : program.steps) write_step(out, step);
    out.end_array().end_object();
  }
  out.end_array().end_object();
}

std::string lowered_to_json(std::uint16_t tile_count, std::span<const zar::LoweredExchangePhase> exchanges,
                            std::span<const zar::LoweredTileProgram> programs) {
  // A writer without a sink collects the document, and finish() appends the final newline and
  // returns it.
  JsonWriter out;
  write_lowered(out, tile_count, exchanges, programs);
  return out.finish();
}

}  // namespace zarc
