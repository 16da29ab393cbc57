#include "targets.hpp"

#include <fmt/format.h>

#include <map>
#include <span>
#include <utility>
#include <vector>

#include "echo.hpp"
#include "graph_json.hpp"
#include "json_cursor.hpp"
#include "json_reader.hpp"
#include "schedule_json.hpp"
#include "zar/compiler/lowering/exchange_lowering.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/compile.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/plans.hpp"
#include "zar/exchange/topology.hpp"

namespace zar::fuzz {

namespace {

using Finding = std::optional<std::string>;

// An error zarc prints must already be one bounded line: a path, a reason and bounded echoes.
Finding check_message(const std::string& message) {
  if (message.size() > zarc::kMessageLimit + 512) return fmt::format("an error message of {} bytes", message.size());
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      return fmt::format("an error message with a control character: {}", zarc::one_line(message, 200));
  }
  return std::nullopt;
}

// Refusals of a schedule the verifier accepted that only a fault the verifier checks can cause.
Finding check_lowering_refusal(const CompileError& error) {
  const std::string text = error.to_string();
  for (std::string_view verified :
       {"missing home allocation", "missing source allocation", "missing staging allocation", "overruns its",
        "is outside the schedule's", "compute command tile", "staging lifetime removal underflow"}) {
    if (text.find(verified) != std::string::npos)
      return fmt::format("the lowering refuses a verified schedule: {}", zarc::one_line(text, 300));
  }
  return std::nullopt;
}

// The address a sender row reads from: the base word of its first send instruction.
std::optional<std::uint32_t> sent_from(std::span<const std::uint32_t> row) {
  for (std::uint32_t w : row)
    if ((w & 0xF8000000u) == 0x78000000u) return ((w >> 3) & 0x3FFFFu) * 4;
  return std::nullopt;
}

// The address a receiver row fills: the window word of its first PIC delay marked as a receive.
std::optional<std::uint32_t> received_at(std::span<const std::uint32_t> row) {
  for (std::uint32_t w : row)
    if ((w & 0xFC000000u) == 0x60000000u && (w & 0x14000u) == 0x14000u)
      return exchange::RECEIVE_WINDOW_BASE + (w & 0x1FFFu) * 4;
  return std::nullopt;
}

// The properties a wrong program breaks, checked from the words the lowering wrote rather than
// from the rules it followed: every group runs on tiles below the tile count and reads and fills
// whole allocations of its own tensor; the lowering refuses anything else even unverified. With
// `verified`, also what only the verifier refuses: bytes past 4 GiB and a receive buffer that runs
// past the receive window.
Finding check_program(const Schedule& s, std::span<const LoweredExchangePhase> exchanges, bool verified) {
  constexpr std::uint64_t kWindowEnd =
      exchange::RECEIVE_WINDOW_BASE + 4 * std::uint64_t{exchange::RECEIVE_WINDOW_WORDS};
  std::map<std::pair<std::size_t, std::uint16_t>, std::vector<const Allocation*>> at;
  for (const Allocation& a : s.allocations) {
    if (verified && std::uint64_t{a.address} + a.size > (std::uint64_t{1} << 32))
      return fmt::format("tensor {} on tile {} ends past 4 GiB", a.tensor.value, a.tile);
    at[{a.tensor.value, a.tile}].push_back(&a);
  }
  for (const LoweredExchangePhase& phase : exchanges) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      for (const LoweredExchangeGroup& g : epoch.groups) {
        const std::string group = fmt::format("phase {} group of tensor {} from tile {} ({} bytes)", phase.phase,
                                              g.tensor.value, g.source_tile, g.bytes);
        if (g.source_tile >= s.tile_count) return group + ": the source is past the tile count";
        const auto from = sent_from(g.sender);
        if (!from) return group + ": the sender row has no send";
        bool read_whole = false;
        for (const Allocation* a : at[{g.tensor.value, g.source_tile}])
          read_whole = read_whole || (a->address == *from && g.bytes <= a->size);
        if (!read_whole) return fmt::format("{}: reads 0x{:x}, which no allocation of it holds whole", group, *from);
        for (std::size_t i = 0; i < g.destination_tiles.size(); ++i) {
          const std::uint16_t d = g.destination_tiles[i];
          if (d >= s.tile_count) return fmt::format("{}: receiver tile {} is past the tile count", group, d);
          const auto to = received_at(g.receivers[i]);
          if (!to) return fmt::format("{}: the row of tile {} has no receive", group, d);
          bool filled_whole = false;
          for (const Allocation* a : at[{g.tensor.value, d}])
            filled_whole =
                filled_whole || (a->kind.staging_phase() == phase.phase && a->address == *to && g.bytes <= a->size &&
                                 (!verified || std::uint64_t{a->address} + a->size <= kWindowEnd));
          if (!filled_whole)
            return fmt::format("{}: tile {} receives at 0x{:x}, which no staging allocation of it holds whole", group,
                               d, *to);
        }
      }
    }
  }
  return std::nullopt;
}

// Lowers `s` as zarc does (exchange phases once, then the tile programs from them). A refusal is
// fine unless `s` was verified and the refusal is one the verifier should have made; a lowered
// program must pass check_program.
void lower_and_check(const Schedule& s, bool verified, Outcome& outcome) {
  const exchange::Topology topology = exchange::Topology::v420();
  const AllocationIndex index(s.allocations);
  auto exchanges = s.lower_exchanges_with_index(topology, index);
  if (!exchanges) {
    if (verified) outcome.finding = check_lowering_refusal(exchanges.error());
    return;
  }
  auto programs = assemble_tile_programs(s, index, *exchanges);
  if (!programs) {
    if (verified) outcome.finding = check_lowering_refusal(programs.error());
    return;
  }
  outcome.reached = Outcome::Stage::Lowered;
  if (Finding f = check_program(s, *exchanges, verified))
    outcome.finding = fmt::format("a{} schedule lowers wrongly: {}", verified ? " verified" : "n unverified", *f);
}

Finding schedule_round_trip(const Schedule& s) {
  const std::string written = zarc::schedule_to_json(s);
  try {
    if (zarc::parse_schedule(written, "written") != s) return std::string("the schedule changes in a round trip");
  } catch (const zarc::InputError& e) {
    return fmt::format("a written schedule does not read back: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace

Outcome run_graph(std::string_view text) {
  Outcome outcome;
  Graph graph;
  CompilerOptions options;
  try {
    const zarc::json doc = zarc::parse_json(text, "input");
    const zarc::JsonNode root(doc, "$");
    graph = zarc::graph_from_json(root);
    options = zarc::compiler_options_from_json(root);
  } catch (const zarc::InputError& e) {
    outcome.finding = check_message(e.what());
    return outcome;
  }
  outcome.reached = Outcome::Stage::Read;
  const std::string written = zarc::graph_to_json(graph);
  try {
    const zarc::json doc = zarc::parse_json(written, "written");
    if (zarc::graph_from_json(zarc::JsonNode(doc, "$")) != graph) {
      outcome.finding = "the graph changes in a round trip";
      return outcome;
    }
  } catch (const zarc::InputError& e) {
    outcome.finding = fmt::format("a written graph does not read back: {}", e.what());
    return outcome;
  }

  // Compile work grows with tiles x tensors; the properties do not need a big chip.
  options.tile_count = std::min<std::uint16_t>(options.tile_count, 64);
  if (graph.tensors.size() > 4000) return outcome;
  auto schedule = compile(graph, options);
  if (!schedule) return outcome;
  if (auto verified = verify_schedule(*schedule); !verified) {
    outcome.finding = fmt::format("a compiled schedule fails verification: {}", verified.error().to_string());
    return outcome;
  }
  outcome.reached = Outcome::Stage::Verified;
  if ((outcome.finding = schedule_round_trip(*schedule))) return outcome;
  lower_and_check(*schedule, true, outcome);
  return outcome;
}

// The streaming schedule reader refuses a document as not JSON (a syntax error, a number out of
// range, too deep a nesting) exactly when the tree parser does, with the same message.
Finding check_syntax_agrees(std::string_view text, const std::string* streaming_error) {
  std::optional<std::string> tree_error;
  try {
    zarc::parse_json(text, "input");
  } catch (const zarc::InputError& e) {
    tree_error = e.what();
  }
  if (!streaming_error && !tree_error) return std::nullopt;
  if (streaming_error && tree_error && *streaming_error == *tree_error) return std::nullopt;
  return fmt::format("the schedule reader and the tree parser disagree on the syntax: {} / {}",
                     streaming_error ? zarc::one_line(*streaming_error, 300) : "accepted",
                     tree_error ? zarc::one_line(*tree_error, 300) : "accepted");
}

Outcome run_schedule(std::string_view text) {
  Outcome outcome;
  Schedule schedule;
  try {
    schedule = zarc::parse_schedule(text, "input");
  } catch (const zarc::JsonParseError& e) {
    const std::string message = e.what();
    if (!(outcome.finding = check_syntax_agrees(text, &message))) outcome.finding = check_message(message);
    return outcome;
  } catch (const zarc::InputError& e) {
    if (!(outcome.finding = check_syntax_agrees(text, nullptr))) outcome.finding = check_message(e.what());
    return outcome;
  }
  if ((outcome.finding = check_syntax_agrees(text, nullptr))) return outcome;
  outcome.reached = Outcome::Stage::Read;
  if ((outcome.finding = schedule_round_trip(schedule))) return outcome;
  const bool verified = verify_schedule(schedule).has_value();
  if (verified) outcome.reached = Outcome::Stage::Verified;
  lower_and_check(schedule, verified, outcome);
  return outcome;
}

}  // namespace zar::fuzz
