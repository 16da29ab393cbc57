#include "zar/compiler/lowering/staging_availability.hpp"

#include <gtest/gtest.h>

namespace zar {
namespace {

TEST(StagingAvailability, CountsOverlappingBuffersOfOneLocation) {
  const TensorId t{1};
  Schedule s;
  s.tile_count = 4;
  for (int p = 0; p < 6; ++p) {
    if (p % 2 == 0) {
      s.phases.push_back(Phase::Exchange{});
    } else {
      s.phases.push_back(Phase::Compute{OpId{static_cast<std::size_t>(p)}, {}});
    }
  }
  s.allocations = {
      // Tile 1: two buffers written by phase 0, available [1, 3) and [1, 5).
      {t, 1, 0x50000, 16, 0, 3, AllocationKind::ExchangeStaging{0}},
      {t, 1, 0x50010, 16, 0, 5, AllocationKind::ExchangeStaging{0}},
      // Tile 2: live from phase 3 although written by phase 2, until the end.
      {t, 2, 0x50000, 16, 3, kLiveForever, AllocationKind::ExchangeStaging{2}},
      // Tile 3: never forwardable (written by phase 2, dead at 3), and a home, which is no staging.
      {t, 3, 0x50000, 16, 2, 3, AllocationKind::ExchangeStaging{2}},
      {t, 3, 0x60000, 16, 0, kLiveForever, AllocationKind::Home{}},
  };
  StagingAvailability available(s);
  const struct {
    std::uint16_t tile;
    const char* by_phase;  // one character per phase 0..5: '+' available, '.' not
  } cases[] = {{1, ".++++."}, {2, "...+++"}, {3, "......"}};
  std::string seen[4];
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    ASSERT_TRUE(available.enter_phase(p).has_value());
    for (const auto& c : cases) seen[c.tile] += available.contains(Location{t, c.tile}) ? '+' : '.';
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    EXPECT_EQ(seen[c.tile], c.by_phase);
  }
}

}  // namespace
}  // namespace zar
