#pragma once
// The lowered program JSON format ("zar21-lowered", version 1); see docs/formats.md.

#include <span>
#include <string>

#include "json_writer.hpp"
#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"

namespace zarc {

inline constexpr std::string_view kLoweredFormat = "zar21-lowered";
inline constexpr std::uint64_t kLoweredVersion = 1;

// Writes the lowered exchange phases and tile programs as the value at the writer's position.
void write_lowered(JsonWriter& out, std::uint16_t tile_count, std::span<const zar::LoweredExchangePhase> exchanges,
                   std::span<const zar::LoweredTileProgram> programs);
std::string lowered_to_json(std::uint16_t tile_count, std::span<const zar::LoweredExchangePhase> exchanges,
                            std::span<const zar::LoweredTileProgram> programs);

}  // namespace zarc
