#pragma once
// Reading a `zar21-chain` document (docs/formats.md) into a Chain. Everything that can be checked
// without running a planner is checked here, with the JSON path of the offending value: names,
// references to earlier sets and their kinds, input layouts and their bounds.

#include "chain.hpp"
#include "json_reader.hpp"

namespace zarc {

inline constexpr std::string_view kChainFormat = "zar21-chain";
inline constexpr std::uint64_t kChainVersion = 1;

// Reads the document at `root`; throws InputError naming the JSON path of the first fault.
Chain chain_from_json(const JsonNode& root);

}  // namespace zarc
