#pragma once
// Per-tile SRAM use computed from a schedule's allocations alone, so every job gets the same
// figures whether or not its planner records `peak_sram`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "live_bytes.hpp"
#include "zar/compiler/memory/memory_region.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zarc {

// The SRAM a share is taken of: every tile address below the highest data limit (928 KiB).
inline constexpr std::uint64_t kTileSramBytes = zar::ZAR21_MAX_DATA_LIMIT;

struct TileMemoryUse {
  std::uint64_t peak_live_bytes = 0;  // largest live bytes of any phase (see LiveBytesProfile)
  std::size_t peak_phase = 0;         // first phase that reaches it
  std::uint64_t top_address = 0;      // one past the highest byte of any allocation with a
                                      // non-empty lifetime and size; 0 for a tile without one
};

// Measures every tile 0 .. tile_count - 1 with one sweep over the lifetime events.
std::vector<TileMemoryUse> measure_tile_memory(const zar::Schedule& schedule, const LiveBytesProfile& profile);

// The two summary lines: live bytes and top address, each as max (with its tile), mean over all
// tiles, and share of kTileSramBytes.
struct MemorySummary {
  std::string live;
  std::string top;
};
MemorySummary summarize_memory(std::span<const TileMemoryUse> tiles);

// Both steps on a schedule: its lifetime events swept, each tile measured, the lines made.
MemorySummary measure_memory(const zar::Schedule& schedule);

// "12.5%": `part` as a share of the tile SRAM, one decimal.
std::string sram_share(std::uint64_t part);

}  // namespace zarc
