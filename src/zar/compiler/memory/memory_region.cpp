/*
 * Maps each ZAR21 region tag to its address arena, checks that a list of regions names each region
 * at most once, and names a region for debug output. The interleaved arena has fixed bounds, and
 * each ordinary arena takes one outer bound from the caller.
 */
#include "zar/compiler/memory/memory_region.hpp"

namespace zar {

MemoryArena arena(Zar21MemoryRegion region, std::uint32_t ordinary_low_base, std::uint32_t data_limit) {
  switch (region) {
    case Zar21MemoryRegion::OrdinaryLow: return {ordinary_low_base, ZAR21_INTERLEAVED_MEMORY_BASE};
    case Zar21MemoryRegion::Interleaved: return {ZAR21_INTERLEAVED_MEMORY_BASE, ZAR21_INTERLEAVED_MEMORY_LIMIT};
    case Zar21MemoryRegion::OrdinaryHigh: return {ZAR21_INTERLEAVED_MEMORY_LIMIT, data_limit};
  }
  return {};
}

bool unique_zar21_regions(std::span<const Zar21MemoryRegion> regions) {
  if (regions.empty()) return false;
  unsigned seen = 0;
  for (Zar21MemoryRegion region : regions) {
    const unsigned index = static_cast<unsigned>(region);
    if (index > 2) return false;  // not a region at all
    // Bit i of seen marks region i, so {OrdinaryLow, OrdinaryHigh, OrdinaryLow} sets bits 0 and 2,
    // then finds bit 0 already set and fails.
    const unsigned bit = 1u << index;
    if (seen & bit) return false;
    seen |= bit;
  }
  return true;
}

std::string debug_string(Zar21MemoryRegion region) {
  switch (region) {
    case Zar21MemoryRegion::OrdinaryLow: return "OrdinaryLow";
    case Zar21MemoryRegion::Interleaved: return "Interleaved";
    case Zar21MemoryRegion::OrdinaryHigh: return "OrdinaryHigh";
  }
  return "?";
}

}  // namespace zar
