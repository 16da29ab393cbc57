#pragma once
// The tensor graph JSON format ("zar21-graph", version 1); see docs/formats.md. Reading goes
// through the library's shape-checking builders, so their errors reach the user unchanged.

#include <string>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "zar/compiler/graph/graph.hpp"
#include "zar/compiler/schedule/compile.hpp"

namespace zarc {

inline constexpr std::string_view kGraphFormat = "zar21-graph";
inline constexpr std::uint64_t kGraphVersion = 1;

// Writes the graph as the value at the writer's position (a whole document when it is empty).
void write_graph(JsonWriter& out, const zar::Graph& graph);
std::string graph_to_json(const zar::Graph& graph);

// Builds the graph of a document; throws InputError naming the JSON path of the first bad element
// (a builder's error is reported at the operation that caused it).
zar::Graph graph_from_json(const JsonNode& root);

// The compiler options of a graph document's optional "options" member (the defaults for the
// members it leaves out); throws InputError naming the JSON path of a bad member.
zar::CompilerOptions compiler_options_from_json(const JsonNode& root);

}  // namespace zarc
