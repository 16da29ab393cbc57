#pragma once
// The ZAR21 tile memory map: the address ranges planners may allocate from.
//
//   [ordinary_low_base, 0x80000)  OrdinaryLow    ordinary data below the interleaved memory
//   [0x80000, 0x88000)            Interleaved    32 KiB interleaved memory (GEMM accumulators)
//   [0x88000, data_limit)         OrdinaryHigh   ordinary data above it, data_limit <= 0xE8000

#include <cstdint>
#include <span>
#include <string>

#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zar {

inline constexpr std::uint32_t ZAR21_INTERLEAVED_MEMORY_BASE = kInterleavedMemoryBase;
inline constexpr std::uint32_t ZAR21_INTERLEAVED_MEMORY_LIMIT = kInterleavedMemoryLimit;
// The highest `data_limit` a ZAR21 tile can offer.
inline constexpr std::uint32_t ZAR21_MAX_DATA_LIMIT = kMaxDataLimit;

enum class Zar21MemoryRegion : std::uint8_t { OrdinaryLow = 0, Interleaved = 1, OrdinaryHigh = 2 };

// Returns the arena of `region`; the interleaved bounds are fixed, the ordinary regions take
// `ordinary_low_base` and `data_limit` as their outer bounds. Does not check the bounds.
MemoryArena arena(Zar21MemoryRegion region, std::uint32_t ordinary_low_base, std::uint32_t data_limit);

// Returns true when `regions` is non-empty and names no region twice.
bool unique_zar21_regions(std::span<const Zar21MemoryRegion> regions);

std::string debug_string(Zar21MemoryRegion region);

}  // namespace zar
