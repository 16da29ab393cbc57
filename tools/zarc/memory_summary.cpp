/*
 * Measures each tile's memory use from a schedule and reduces it to two summary lines.
 * measure_tile_memory takes the peak live bytes, and the phase where they are first reached, from
 * the LiveBytesProfile runs, and takes the highest end address from the allocations directly.
 * summarize_memory then picks the worst tile for each measure and their means.
 */
#include "memory_summary.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zarc {

std::vector<TileMemoryUse> measure_tile_memory(const zar::Schedule& schedule, const LiveBytesProfile& profile) {
  std::vector<TileMemoryUse> tiles(schedule.tile_count);
  for (std::uint16_t t = 0; t < schedule.tile_count; ++t) {
    TileMemoryUse& use = tiles[t];
    profile.for_each_run(t, [&](std::size_t from, std::size_t, std::uint64_t bytes) {
      // Strictly greater keeps the earliest run that reaches the peak, and a tile with nothing
      // live keeps its initial values.
      if (bytes > use.peak_live_bytes) {
        use.peak_live_bytes = bytes;
        use.peak_phase = from;
      }
    });
  }
  for (const zar::Allocation& a : schedule.allocations) {
    // Empty lifetimes and zero-sized allocations don't raise the top address, but aliases do,
    // unlike in the live-byte count.
    if (a.tile >= schedule.tile_count || a.live_from >= a.live_until || a.size == 0) continue;
    TileMemoryUse& use = tiles[a.tile];
    use.top_address = std::max<std::uint64_t>(use.top_address, std::uint64_t{a.address} + a.size);
  }
  return tiles;
}

std::string sram_share(std::uint64_t part) {
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(kTileSramBytes));
}

MemorySummary summarize_memory(std::span<const TileMemoryUse> tiles) {
  if (tiles.empty()) return {"no tiles", "no tiles"};
  std::size_t live_tile = 0, top_tile = 0;
  std::uint64_t live_sum = 0, top_sum = 0;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    // On ties the lowest tile index wins, and the means below are integer divisions that round
    // down.
    if (tiles[t].peak_live_bytes > tiles[live_tile].peak_live_bytes) live_tile = t;
    if (tiles[t].top_address > tiles[top_tile].top_address) top_tile = t;
    live_sum += tiles[t].peak_live_bytes;
    top_sum += tiles[t].top_address;
  }
  const TileMemoryUse& live = tiles[live_tile];
  const std::uint64_t live_mean = live_sum / tiles.size(), top_mean = top_sum / tiles.size();
  const std::uint64_t kib = kTileSramBytes / 1024;
  return {
      fmt::format("max {} bytes ({} of {} KiB) on tile {} in phase {}, mean {} bytes ({}) over {} tiles",
                  live.peak_live_bytes, sram_share(live.peak_live_bytes), kib, live_tile, live.peak_phase, live_mean,
                  sram_share(live_mean), tiles.size()),
      fmt::format("max {:#x} ({} of {} KiB) on tile {}, mean {:#x} ({})", tiles[top_tile].top_address,
                  sram_share(tiles[top_tile].top_address), kib, top_tile, top_mean, sram_share(top_mean)),
  };
}

MemorySummary measure_memory(const zar::Schedule& schedule) {
  return summarize_memory(measure_tile_memory(schedule, LiveBytesProfile(schedule)));
}

}  // namespace zarc
