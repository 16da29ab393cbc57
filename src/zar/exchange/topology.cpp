/*
 * Maps V420 logical tiles to physical ids and times routes between physical ids using only their
 * bit fields. route_displacement gives the signed distance along the route, and direction takes
 * its sign. time_to_mux adds the absolute displacement to terms drawn from the source and from the
 * destination. The destination terms are also computed ahead of time for all 2048 ids into
 * MUX_DESTINATION_TERMS, which MuxTimer reads.
 */
#include "zar/exchange/topology.hpp"

#include <cstdlib>

namespace zar::exchange {

// Example: logical 46 gives pair 23, lane 0 and block 1, so row 22-0=22 and column 1, which is
// physical 22*64+1=1409.
std::uint16_t v420_logical_to_physical(std::uint16_t logical) {
  const unsigned pair = logical / 2u;
  const unsigned lane = logical % 2u;
  const unsigned block = pair / 23u;
  unsigned row = pair % 23u;
  // Odd blocks run their rows backwards, so consecutive blocks form a snake.
  if (block % 2u == 1u) row = 22u - row;
  // Even blocks take columns 0, 4, 8 and so on, and odd blocks take the column one above. The lane
  // adds 2, so the two tiles of a pair sit in columns c and c+2.
  const unsigned column = (block / 2u) * 4u + block % 2u;
  return static_cast<std::uint16_t>(row * 64u + column + lane * 2u);
}

Topology Topology::v420() {
  Topology topology;
  topology.logical_to_physical.resize(V420_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < V420_TILE_COUNT; ++logical) {
    topology.logical_to_physical[logical] = v420_logical_to_physical(logical);
  }
  return topology;
}

// Example: source 1 to destination 0 gives source_mux 0+(0^1)=1 and base (0-1)*6=-6. Lane 0
// matches half 0, so the result is -6+1=-5.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::uint32_t source_raw = (source >> 2) & 0xFu;
  const std::uint32_t destination_raw = (destination >> 2) & 0xFu;
  // Raw columns 8..15 fold back onto 7..0: the two chip halves face each other.
  const std::uint32_t source_column = source_raw <= 7 ? source_raw : source_raw ^ 0xFu;
  const std::uint32_t destination_column = destination_raw <= 7 ? destination_raw : destination_raw ^ 0xFu;
  // The source's route column is one past its folded column when its half bit differs from its
  // lane bit 0.
  const std::uint32_t source_mux = source_column + ((source_raw >> 3) ^ (source & 1u));
  const std::int32_t base = (static_cast<std::int32_t>(destination_column) - static_cast<std::int32_t>(source_mux)) * 6;
  const std::uint32_t destination_lane = destination & 3u;
  const std::uint32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) return destination_half == destination_lane ? base + 1 : base + 5;
  return destination_half == (destination & 1u) ? base + 2 : base + 4;
}

// A displacement of zero or less counts as negative.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? DIRECTION_POSITIVE : DIRECTION_NEGATIVE;
}

namespace {

// Computed at compile time: for each d in 0..2047, the destination-only terms of time_to_mux, so a
// lookup replaces them.
constexpr std::array<MuxDestinationTerms, 2048> mux_destination_terms() {
  std::array<MuxDestinationTerms, 2048> table{};
  for (std::int32_t d = 0; d < 2048; ++d) {
    const std::int32_t raw = (d >> 2) & 0xF;
    const std::int32_t edge = raw <= 7 ? raw * 4 : (raw * 4) ^ 0x3C;
    const std::int32_t column = raw <= 7 ? raw : raw ^ 0xF;
    const std::int32_t lane = d & 3;
    const std::int32_t half = raw >> 3;
    const std::int32_t lane_offset = lane <= 1 ? (half == lane ? 1 : 5) : (half == (d & 1) ? 2 : 4);
    // falling is raw+edge+2*row, the exact destination terms that time_to_mux subtracts (in
    // crossing, destination_edge and group_delta). route_column is route_displacement's
    // destination half.
    table[static_cast<std::size_t>(d)] = {static_cast<std::int16_t>(raw + edge + 2 * ((d >> 6) & 0x1F)),
                                          static_cast<std::int16_t>(column * 6 + lane_offset)};
  }
  return table;
}

}  // namespace

constexpr std::array<MuxDestinationTerms, 2048> MUX_DESTINATION_TERMS = mux_destination_terms();

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  // Every term is masked to a few bits, so plain 32-bit signed arithmetic cannot overflow.
  const auto s = static_cast<std::int32_t>(source);
  const auto d = static_cast<std::int32_t>(destination);
  const std::int32_t source_raw = (s >> 2) & 0xF;
  const std::int32_t destination_raw = (d >> 2) & 0xF;
  const std::int32_t source_low = (s >> 2) & 7;
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t source_edge = source_raw <= 7 ? source_raw * 4 : (source_raw * 4) ^ 0x3C;
  const std::int32_t destination_edge = destination_raw <= 7 ? destination_raw * 4 : (destination_raw * 4) ^ 0x3C;
  // Physical bit 5 moves to bit 3, bits 3 and 4 to bits 0 and 1.
  const std::int32_t local = ((s >> 2) & 8) | ((s >> 3) & 3);
  const std::int32_t crossing = (local - destination_raw) + ((source_low >> 1) ^ 3);
  // Bit 5 is the chip half, so the turn term depends on whether the two tiles share it.
  const bool same_region = ((s ^ d) & 0x20) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = 2 * (((s >> 6) & 0x1F) - ((d >> 6) & 0x1F));
  // Example: 0 to 2 gives crossing 0+((0>>1)^3)=3, turn 1, displacement 2 and zero edges and rows,
  // so 3+1+2-34=-28.
  return crossing + source_edge + turn - destination_edge + group_delta + std::abs(displacement) - 34;
}

}  // namespace zar::exchange
