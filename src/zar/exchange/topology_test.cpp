/*
 * Checks the V420 tile table and the route functions. The table must be a permutation that matches
 * spot-checked entries, and physical() must reject logical tiles past its end. route_displacement,
 * direction and time_to_mux must match hand-worked routes, and time_to_mux must span exactly
 * -78..112 over all distinct pairs of the card. MuxTimer must reproduce time_to_mux for every pair
 * of 11-bit ids.
 */
#include "zar/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zar::exchange {
namespace {

TEST(Topology, V420TableIsAPermutationWithTheKnownValues) {
  const Topology topology = Topology::v420();
  ASSERT_EQ(topology.tile_count(), 1472u);

  std::vector<std::uint16_t> sorted = topology.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, each entry equal to its index shows that every id 0..1471 appears exactly once.
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i) << "physical ids are not 0..1471";

  // 44 ends block 0 at row 22. 46 starts block 1 at row 22 in column 1, because odd blocks run
  // backwards. 90 ends block 1 at row 0. 92 starts block 2 in column 4.
  const std::pair<std::uint16_t, std::uint16_t> known[] = {
      {0, 0},     {1, 2},  {2, 64}, {3, 66}, {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411}, {90, 1}, {91, 3}, {92, 4}, {93, 6},    {1470, 61}, {1471, 63},
  };
  for (const auto& [logical, physical] : known) {
    SCOPED_TRACE(logical);
    EXPECT_EQ(v420_logical_to_physical(logical), physical);
    EXPECT_EQ(topology.physical(logical), physical);
  }
}

TEST(Topology, PhysicalRejectsTilesBeyondTheTable) {
  const Topology topology = Topology::v420();
  EXPECT_EQ(topology.physical(1471), 63);
  const Result<std::uint16_t> beyond = topology.physical(1472);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), ExchangeError::tile(1472));
  EXPECT_EQ(beyond.error().to_string(), "logical tile 1472 is out of range");
  // An empty table rejects even tile 0.
  EXPECT_EQ(Topology{}.physical(0).error(), ExchangeError::tile(0));
}

TEST(Topology, RouteExamples) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux_time;
  } cases[] = {
      {0, 2, 2, 1, -28}, {2, 0, 1, 1, -29}, {0, 64, 1, 1, -31}, {0, 1409, 5, 1, -69}, {1, 0, -5, 2, -25},
  };
  // In {1, 0}, the displacement -5 is below 1, so the direction is 2, the negative code.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux_time);
  }
}

TEST(Topology, MuxTimeExtremesOverAllRoutes) {
  EXPECT_EQ(time_to_mux(1440, 0), 112);
  EXPECT_EQ(time_to_mux(1, 1412), -78);
  // Both bounds start at 0, so the checks also show that some routes are negative and some
  // positive.
  std::int32_t lowest = 0, highest = 0;
  for (std::uint32_t source = 0; source < 1472; ++source) {
    for (std::uint32_t destination = 0; destination < 1472; ++destination) {
      if (source == destination) continue;
      const std::int32_t mux = time_to_mux(source, destination);
      lowest = std::min(lowest, mux);
      highest = std::max(highest, mux);
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

// The timer of one sender gives time_to_mux for every pair of physical ids, the card's and every
// other id a topology may use (the route reads bits 0-10 only).
TEST(Topology, MuxTimerMatchesTimeToMux) {
  std::size_t differing = 0;
  for (std::uint32_t source = 0; source < 2048; ++source) {
    const MuxTimer timer(source);
    for (std::uint32_t destination = 0; destination < 2048; ++destination) {
      if (timer(destination) != time_to_mux(source, destination)) ++differing;
    }
    // Ids with bits above 10 set must time the same way, since both sides mask each field they
    // read.
    if (timer(source | 0xF800) != time_to_mux(source, source | 0xF800)) ++differing;
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace zar::exchange
