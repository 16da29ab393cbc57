/*
 * Reads a zar21-lowered document back into exchange phases and tile programs by walking the
 * JsonNode tree from the top. read_lowered_exchange_steps checks the format, reads each phase's
 * cost and epochs, then reads each tile program. Every field goes through JsonNode accessors that
 * fail with the element's path, so the first bad element stops the read. Compute steps are not
 * rebuilt: each run of Compute or IdleCompute steps with the same phase collapses into one
 * IdleCompute that keeps the first step's op.
 */
#include "lowered_reader.hpp"

#include <fmt/format.h>

#include <memory>

#include "zar/compiler/lowering/lowered_names.hpp"

namespace zarc {
namespace {

std::vector<std::uint32_t> read_words(const JsonNode& node) {
  if (!node.value().is_array()) node.fail("expected an array of 32-bit words");
  std::vector<std::uint32_t> words;
  words.reserve(node.value().size());
  for (const json& w : node.value()) {
    // Rows hold millions of words in large plans; a per-word JsonNode would cost a path string each.
    if (!w.is_number_unsigned() || w.get<std::uint64_t>() > 0xFFFFFFFFu) {
      node.fail(fmt::format("word {} is not a 32-bit unsigned integer: {}", words.size(), w.dump()));
    }
    words.push_back(static_cast<std::uint32_t>(w.get<std::uint64_t>()));
  }
  return words;
}

zar::exchange::Row read_row(const JsonNode& node) {
  const std::vector<std::uint32_t> words = read_words(node);
  // A row must hold exactly ROW_WORDS words before it is copied into the fixed-size Row.
  if (words.size() != zar::exchange::ROW_WORDS) node.fail(fmt::format("expected 9 words, found {}", words.size()));
  zar::exchange::Row row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

zar::ExchangeCost read_cost(const JsonNode& n) {
  return zar::ExchangeCost{n.at("launches").as<std::uint32_t>(), n.at("estimated_cycles").as_uint(),
                           n.at("payload_words").as_uint()};
}

zar::LoweredExchangeGroup read_group(const JsonNode& n) {
  zar::LoweredExchangeGroup g;
  g.source_tile = n.at("source_tile").as<std::uint16_t>();
  for (const JsonNode& d : n.at("destination_tiles").elements()) g.destination_tiles.push_back(d.as<std::uint16_t>());
  g.tensor = zar::TensorId{n.at("tensor").as_uint()};
  g.bytes = n.at("bytes").as<std::uint32_t>();
  const auto addressing = zar::parse_exchange_addressing(n.at("addressing").as_string());
  if (!addressing) n.at("addressing").fail("expected Absolute or Relative");
  g.addressing = *addressing;
  g.sender = read_row(n.at("sender"));
  for (const JsonNode& r : n.at("receivers").elements()) g.receivers.push_back(read_row(r));
  return g;
}

zar::LoweredExchangeEpoch read_epoch(const JsonNode& n) {
  zar::LoweredExchangeEpoch epoch;
  epoch.cost = read_cost(n.at("cost"));
  for (const JsonNode& g : n.at("groups").elements()) epoch.groups.push_back(read_group(g));
  std::vector<std::uint16_t> tiles;
  std::vector<std::vector<std::uint32_t>> rows;
  for (const JsonNode& r : n.at("tile_rows").elements()) {
    const auto tile = r.at("tile").as<std::uint16_t>();
    // Tiles must be strictly ascending because from_sorted takes them in that order; for example,
    // 3, 3 fails as listed twice, and 5, 4 fails as out of order.
    if (!tiles.empty() && tile == tiles.back()) r.at("tile").fail("tile listed twice");
    if (!tiles.empty() && tile < tiles.back()) r.at("tile").fail("tiles out of ascending order");
    tiles.push_back(tile);
    rows.push_back(read_words(r.at("words")));
  }
  epoch.tile_rows = zar::ExchangeTileRows::from_sorted(tiles, std::move(rows));
  return epoch;
}

zar::LoweredTileProgram read_program(const JsonNode& n) {
  zar::LoweredTileProgram program;
  program.tile = n.at("tile").as<std::uint16_t>();
  for (const JsonNode& step : n.at("steps").elements()) {
    const std::string kind = step.at("kind").as_string();
    const auto step_kind = zar::parse_lowered_step_kind(kind);
    if (step_kind == zar::LoweredStepKind::Exchange) {
      program.steps.push_back(zar::LoweredTileStep{
          zar::LoweredTileStep::Exchange{step.at("phase").as<std::uint32_t>(), step.at("epoch").as<std::uint32_t>(),
                                         zar::SharedExchangeRow(read_words(step.at("row")))}});
    } else if (step_kind) {  // Compute or IdleCompute
      const zar::OpId op{step.at("op").as_uint()};
      const std::size_t phase = step.at("phase").as_uint();
      // Only a directly preceding IdleCompute with the same phase absorbs this step; an exchange
      // step in between, or a new phase, starts a new one. For example, Compute 2, Compute 2,
      // Exchange, Compute 2 gives IdleCompute 2, Exchange, IdleCompute 2.
      const auto* last = program.steps.empty() ? nullptr : program.steps.back().idle_compute();
      if (last == nullptr || last->phase != phase) {
        program.steps.push_back(zar::LoweredTileStep{zar::LoweredTileStep::IdleCompute{op, phase}});
      }
    } else {
      step.at("kind").fail(fmt::format("expected Exchange, Compute or IdleCompute, found \"{}\"", kind));
    }
  }
  return program;
}

}  // namespace

LoweredExchangeSteps read_lowered_exchange_steps(const JsonNode& root) {
  root.require_object();
  // A zar21-all document has its own format checked, and then its lowered member is read by this
  // same function one level down.
  if (root.has("format") && root.at("format").value() == "zar21-all") {
    require_format(root, "zar21-all", 1);
    return read_lowered_exchange_steps(root.at("lowered"));
  }
  require_format(root, "zar21-lowered", 1);
  LoweredExchangeSteps out;
  for (const JsonNode& p : root.at("exchange_phases").elements()) {
    zar::LoweredExchangePhase phase;
    phase.phase = p.at("phase").as_uint();
    phase.cost = read_cost(p.at("cost"));
    for (const JsonNode& e : p.at("epochs").elements()) phase.epochs.push_back(read_epoch(e));
    out.exchanges.push_back(std::move(phase));
  }
  // Programs are read in document order; their tile values are not checked here for order or
  // duplicates.
  for (const JsonNode& p : root.at("tile_programs").elements()) out.programs.push_back(read_program(p));
  return out;
}

}  // namespace zarc
