#pragma once
// The address axis of the SRAM occupancy picture. Plans use a few small parts of a tile's 928 KiB
// (the exchange window, the accumulators, a resident block range), so a linear axis would draw
// them as hairlines. The axis keeps only the address segments some allocation touches, each
// scaled linearly, and cuts the unused ranges between them down to a fixed-height break:
//
//   0x8b000 ┬  resident blocks      segments: [0x88000, 0x8b000)
//   0x88000 ┴                                 [0x80000, 0x81000)
//   ~~~~~~~~~  break                          [0x50000, 0x53000)
//   0x81000 ┬  accumulators
//   0x80000 ┴
//   ~~~~~~~~~  break
//   0x53000 ┬  exchange staging
//   0x50000 ┴

#include <cstdint>
#include <span>
#include <vector>

#include "zar/compiler/schedule/schedule.hpp"

namespace zarc {

class AddressAxis {
 public:
  // One kept address range [base, limit) drawn over [top, top + height) pixels from the plot top;
  // higher addresses are higher up.
  struct Segment {
    std::uint64_t base = 0, limit = 0;
    double top = 0, height = 0;
  };

  // Address ranges are rounded out to kGranule; gaps up to kMergeGap stay on the axis.
  static constexpr std::uint64_t kGranule = 0x1000;
  static constexpr std::uint64_t kMergeGap = 0x4000;
  static constexpr double kBreakHeight = 18;
  static constexpr double kMinSegmentHeight = 24;
  static constexpr std::size_t kMaxSegments = 10;

  // Builds the axis over `height` pixels from the allocations with non-empty lifetimes on tiles
  // below tile_count (all phases, so every phase of a plan gets the same axis). Without any, the
  // axis shows [0x50000, 0xe8000).
  AddressAxis(const zar::Schedule& schedule, double height);

  // Ascending by address.
  std::span<const Segment> segments() const { return segments_; }
  // The pixel row of `address`, which must lie in a segment or at its limit.
  double row(std::uint64_t address) const;

 private:
  std::vector<Segment> segments_;
};

}  // namespace zarc
