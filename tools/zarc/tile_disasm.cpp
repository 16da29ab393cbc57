/*
 * Prints one tile's program from a lowered JSON document. disassemble_tile parses with a callback
 * that drops other tiles' programs and exchange groups during parsing, and it records where the
 * kept program stood in the original array. It then checks the format and tile count and hands off
 * to decode_program. decode_program collects the surviving groups per (phase, epoch) through
 * read_epochs. It then walks the program's steps, printing exchange steps with cost, groups and
 * disassembled row words, and compute steps through write_compute. Document read errors are
 * rethrown naming the source file.
 */
#include "tile_disasm.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "disasm.hpp"
#include "json_reader.hpp"

namespace zarc {

namespace {

constexpr std::string_view kLoweredFormat = "zar21-lowered";
constexpr std::uint64_t kLoweredVersion = 1;
constexpr int kTileProgramDepth = 2;  // $.tile_programs[i]

bool is_unsigned(const json& v) {
  // A non-negative value can arrive typed as signed, so it is accepted alongside true unsigned
  // numbers; negatives are rejected.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// True when `object` has member `key` holding an unsigned integer other than `tile`.
bool other_tile(const json& object, std::string_view key, std::uint16_t tile) {
  auto it = object.find(key);
  // A missing or non-unsigned member reads as "not another tile", so such objects are kept.
  return it != object.end() && is_unsigned(*it) && it->get<std::uint64_t>() != tile;
}

// Whether a group neither comes from nor goes to `tile`; a malformed group is kept for the reader.
bool foreign_group(const json& group, std::uint16_t tile) {
  // A group is dropped only when its source and every destination are readable and different from
  // the tile. Example: for tile 2, source 0 with destinations [1, 3] is dropped, while
  // destinations [1, 2] is kept.
  if (!other_tile(group, "source_tile", tile)) return false;
  auto destinations = group.find("destination_tiles");
  if (destinations == group.end() || !destinations->is_array()) return false;
  for (const json& d : *destinations)
    if (!is_unsigned(d) || d.get<std::uint64_t>() == tile) return false;
  return true;
}

std::string hex_list(const std::vector<std::uint64_t>& values) {
  std::string out;
  // The # flag adds the "0x" prefix; an empty vector gives "[]".
  for (std::uint64_t v : values) out += fmt::format("{}{:#x}", out.empty() ? "" : ", ", v);
  return "[" + out + "]";
}

std::vector<std::uint64_t> uints(const JsonNode& array, std::uint64_t max = UINT64_MAX) {
  std::vector<std::uint64_t> out;
  for (const JsonNode& n : array.elements()) out.push_back(n.as_uint(max));
  return out;
}

std::string cost_text(const JsonNode& cost) {
  return fmt::format("launches={} estimated_cycles={} payload_words={}", cost.at("launches").as_uint(),
                     cost.at("estimated_cycles").as_uint(), cost.at("payload_words").as_uint());
}

// The kept groups and cost of each (phase, epoch).
struct EpochInfo {
  std::string cost;
  std::vector<std::string> groups;
};

// Epochs carry no index in the document, so e counts them in array order within each phase to
// match a step's (phase, epoch). Only the groups left by the parse callback are listed.
std::map<std::pair<std::uint64_t, std::uint64_t>, EpochInfo> read_epochs(const JsonNode& root, std::uint16_t tile) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, EpochInfo> epochs;
  for (const JsonNode& phase : root.at("exchange_phases").elements()) {
    const std::uint64_t index = phase.at("phase").as_uint();
    std::uint64_t e = 0;
    for (const JsonNode& epoch : phase.at("epochs").elements()) {
      EpochInfo& info = epochs[{index, e++}];
      info.cost = cost_text(epoch.at("cost"));
      for (const JsonNode& g : epoch.at("groups").elements()) {
        // A group whose source is this tile is listed as "sends"; any other group still present is
        // listed as "receives".
        const std::uint64_t source = g.at("source_tile").as_uint(0xFFFF);
        info.groups.push_back(fmt::format(
            "{}: source_tile={} destination_tiles=[{}] tensor={} bytes={} addressing={}",
            source == tile ? "sends" : "receives", source, fmt::join(uints(g.at("destination_tiles"), 0xFFFF), ", "),
            g.at("tensor").as_uint(), g.at("bytes").as_uint(0xFFFFFFFF), g.at("addressing").as_string()));
      }
    }
  }
  return epochs;
}

void write_compute(std::string& out, const JsonNode& step) {
  auto o = std::back_inserter(out);
  fmt::format_to(o, "Compute op={} phase={}\n", step.at("op").as_uint(), step.at("phase").as_uint());
  fmt::format_to(o, "    output={} output_address={:#x}\n", step.at("output").as_uint(),
                 step.at("output_address").as_uint(0xFFFFFFFF));
  fmt::format_to(o, "    inputs=[{}] input_addresses={}\n", fmt::join(uints(step.at("inputs")), ", "),
                 hex_list(uints(step.at("input_addresses"), 0xFFFFFFFF)));
  fmt::format_to(o, "    arguments=[{}]\n", fmt::join(uints(step.at("arguments"), 0xFFFFFFFF), ", "));
  const JsonNode k = step.at("specialization");
  fmt::format_to(o, "    specialization: operation={} shape=[{}] worker_count={} role={} alignment={}\n",
                 k.at("operation").as_string(), fmt::join(uints(k.at("shape")), ", "),
                 k.at("worker_count").as_uint(0xFF), k.at("role").as_string(), k.at("alignment").as_uint(0xFFFFFFFF));
  const JsonNode metadata = step.at("metadata");
  // Checked as an object before items() is walked.
  metadata.require_object();
  fmt::format_to(o, "    metadata: {{");
  bool first = true;
  for (const auto& [key, value] : metadata.value().items()) {
    // Each value is read through a JsonNode whose path ends in the key, so a non-string value is
    // reported at that key.
    fmt::format_to(o, "{}{}={}", first ? "" : ", ", key, JsonNode(value, metadata.path() + "." + key).as_string());
    first = false;
  }
  fmt::format_to(o, "}}\n");
}

std::string decode_program(const JsonNode& root, const std::string& source, std::uint16_t tile,
                           std::uint64_t tile_count, std::size_t program_position) {
  const auto epochs = read_epochs(root, tile);
  const JsonNode programs = root.at("tile_programs");
  // The callback removed every other tile's program, so this tile's program, if present, is
  // element 0. An empty array means the document has none for it.
  if (programs.array_size() == 0) programs.fail(fmt::format("no program for tile {}", tile));
  // The path uses the program's index in the original file, not 0, so errors point where the user
  // looks.
  const JsonNode program(programs.value()[0], fmt::format("$.tile_programs[{}]", program_position));
  // Read only to check that the tile field fits 16 bits.
  program.at("tile").as_uint(0xFFFF);
  const std::vector<JsonNode> steps = program.at("steps").elements();
  std::string out = fmt::format("tile {} of {} from {}: {} steps\n", tile, tile_count, source, steps.size());
  auto o = std::back_inserter(out);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const JsonNode& step = steps[i];
    fmt::format_to(o, "step {}: ", i);
    const std::string kind = step.at("kind").as_string();
    if (kind == "Exchange") {
      const std::uint64_t phase = step.at("phase").as_uint(), epoch = step.at("epoch").as_uint();
      fmt::format_to(o, "Exchange phase={} epoch={}\n", phase, epoch);
      // An exchange step with no matching epoch still prints its row, just without cost or groups.
      if (auto it = epochs.find({phase, epoch}); it != epochs.end()) {
        fmt::format_to(o, "    cost: {}\n", it->second.cost);
        for (const std::string& g : it->second.groups) fmt::format_to(o, "    {}\n", g);
      }
      std::vector<std::uint32_t> row;
      // Each word is bounded to 32 bits before narrowing, so the cast cannot truncate.
      for (std::uint64_t w : uints(step.at("row"), 0xFFFFFFFF)) row.push_back(static_cast<std::uint32_t>(w));
      fmt::format_to(o, "    row:\n");
      // Indent the shared word listing under its step.
      const std::string words = disassemble(row);
      // Each newline-terminated line of the disassembly gets four spaces of indent.
      for (std::size_t start = 0; start < words.size();) {
        const std::size_t end = words.find('\n', start);
        out += "    " + words.substr(start, end - start + 1);
        start = end + 1;
      }
    } else if (kind == "Compute") {
      write_compute(out, step);
    } else if (kind == "IdleCompute") {
      fmt::format_to(o, "IdleCompute op={} phase={}\n", step.at("op").as_uint(), step.at("phase").as_uint());
    } else {
      // An unknown kind fails at the kind field's own path.
      step.at("kind").fail(fmt::format("unknown step kind \"{}\"", kind));
    }
  }
  return out;
}

}  // namespace

std::string disassemble_tile(std::string_view text, const std::string& source, std::uint16_t tile) {
  // Keep the tile's own program and the groups it takes part in; drop every row of other tiles.
  std::size_t programs_seen = 0, program_position = 0;
  json doc;
  try {
    doc = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      // Keys sender, receivers and tile_rows are discarded with their values, whichever object
      // holds them.
      if (event == json::parse_event_t::key)
        return !(parsed == "sender" || parsed == "receivers" || parsed == "tile_rows");
      if (event != json::parse_event_t::object_end) return true;
      // A program object is kept only when its tile is this one or unreadable; a malformed one is
      // left for the decoder to report.
      if (depth == kTileProgramDepth && parsed.contains("steps")) {
        const std::size_t position = programs_seen++;
        if (other_tile(parsed, "tile", tile)) return false;
        program_position = position;
        return true;
      }
      // Any other object with destination_tiles is dropped when foreign_group finds it excludes
      // the tile; all remaining objects are kept.
      return !(parsed.contains("destination_tiles") && foreign_group(parsed, tile));
    });
  } catch (const json::parse_error& e) {
    // Only the byte offset of the parse error is reported, under the source name.
    throw InputError(source, fmt::format("invalid JSON at byte {}", e.byte));
  }
  const JsonNode root(doc, "$");
  // Path errors of the document name the file; a tile beyond the program names the flag.
  auto in_document = [&](auto&& read) {
    try {
      return read();
    } catch (const InputError& e) {
      throw InputError(source, e.what());
    }
  };
  const std::uint64_t tile_count = in_document([&] {
    require_format(root, kLoweredFormat, kLoweredVersion);
    return root.at("tile_count").as_uint(0xFFFF);
  });
  // Checked after the format, against the document's tile_count, and reported against the --tile
  // flag rather than the file.
  if (tile >= tile_count)
    throw InputError("--tile", fmt::format("tile {} is out of range (the program has {} tiles)", tile, tile_count));
  return in_document([&] { return decode_program(root, source, tile, tile_count, program_position); });
}

}  // namespace zarc
