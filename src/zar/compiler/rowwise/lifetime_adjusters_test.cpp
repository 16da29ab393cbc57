#include "zar/compiler/rowwise/lifetime_adjusters.hpp"

#include <gtest/gtest.h>

#include <ranges>

namespace zar {
namespace {

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from = 0,
                std::size_t until = kLiveForever) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::Home{}};
}

Schedule one_phase_schedule(std::vector<Allocation> allocations) {
  Schedule s;
  s.tile_count = 4;
  s.phases.push_back(Phase::Compute{OpId{0}, {}});
  s.allocations = std::move(allocations);
  return s;
}

TEST(MakeTensorsResident, WidensHomeLifetimes) {
  Schedule s = one_phase_schedule({home(4, 0, 0x80000, 128, 1, 2),
                                   Allocation{TensorId{4}, 1, 0x50000, 128, 1, 2, AllocationKind::ExchangeStaging{0}}});
  ASSERT_TRUE(make_tensors_resident(s, {TensorId{4}, TensorId{4}}).has_value());
  EXPECT_EQ(s.allocations[0], home(4, 0, 0x80000, 128));
  EXPECT_EQ(s.allocations[1].live_from, 1u);  // staging keeps its lifetime
  EXPECT_EQ(s.allocations[1].live_until, 2u);
}

TEST(MakeTensorsResident, UnknownTensorChangesNothing) {
  Schedule s = one_phase_schedule({home(4, 0, 0x80000, 128, 1, 2),
                                   Allocation{TensorId{5}, 1, 0x50000, 128, 1, 2, AllocationKind::ExchangeStaging{0}}});
  const Schedule before = s;
  auto result = make_tensors_resident(s, {TensorId{4}, TensorId{5}, TensorId{6}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("cannot retain unknown tensor 5"));
  EXPECT_EQ(s, before);
}

TEST(EndTensorLifetimes, EndsNamedStorageAndResidentsInsideIt) {
  // Tile 0:  0xa0000 [tensor 0 ..........) [tensor 1 ....)   0xb0000 [tensor 2]
  //                   [3 inside 0]  [4 straddles 0|1]        [5 partly over 0 and beyond]
  Schedule s = one_phase_schedule({
      home(0, 0, 0xa0000, 0x100), home(1, 0, 0xa0100, 0x80), home(2, 0, 0xb0000, 128), home(3, 0, 0xa0040, 0x40),
      home(4, 0, 0xa00c0, 0x80), home(5, 0, 0xa0140, 0x80), home(6, 1, 0xa0000, 0x100),  // same bytes, other tile
      home(7, 0, 0xa0000, 0x40, 0, 5),                                                   // already finite
  });
  ASSERT_TRUE(end_tensor_lifetimes(s, {TensorId{0}, TensorId{1}}).has_value());
  const std::size_t until[] = {1, 1, kLiveForever, 1, 1, kLiveForever, kLiveForever, 5};
  for (std::size_t i = 0; i < std::size(until); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.allocations[i].live_until, until[i]);
  }
}

TEST(EndTensorLifetimes, AcceptsPlacementRanges) {
  Schedule s = one_phase_schedule({home(0, 0, 0xa0000, 128), home(1, 0, 0xb0000, 128)});
  const std::vector<BlockPlacement> placements = {BlockPlacement{TensorId{0}, 0, 0xa0000}};
  ASSERT_TRUE(end_tensor_lifetimes(s, placements | std::views::transform(&BlockPlacement::tensor)).has_value());
  EXPECT_EQ(s.allocations[0].live_until, 1u);
  EXPECT_EQ(s.allocations[1].live_until, kLiveForever);
}

TEST(EndTensorLifetimes, StagingOnlyTensorChangesNothing) {
  Schedule s = one_phase_schedule(
      {home(0, 0, 0x50000, 128), Allocation{TensorId{1}, 0, 0x50000, 128, 0, 1, AllocationKind::ExchangeStaging{0}}});
  const Schedule before = s;
  ASSERT_TRUE(end_tensor_lifetimes(s, {TensorId{1}}).has_value());
  EXPECT_EQ(s, before);
}

TEST(EndTensorLifetimes, ErrorsChangeNothing) {
  Schedule s =
      one_phase_schedule({home(0, 0, 0xa0000, 128), home(1, 0, 0xa0000, 64), home(2, 0, 0xa0000, 64, 1, kLiveForever)});
  const Schedule before = s;

  auto unknown = end_tensor_lifetimes(s, {TensorId{9}, TensorId{0}, TensorId{8}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), CompileError::graph("cannot end unknown tensor 9"));
  EXPECT_EQ(s, before);

  // Tensor 2 starts at phase 1, the current phase count: it cannot be ended. Tensors 0 and 1 come
  // first and would be ended, but a failure leaves every lifetime as it was.
  auto alias = end_tensor_lifetimes(s, {TensorId{0}});
  ASSERT_FALSE(alias.has_value());
  EXPECT_EQ(alias.error(), CompileError::graph("tensor cannot end before an alias becomes live"));
  EXPECT_EQ(s, before);
}

TEST(EndTensorLifetimes, StorageReusedAfterNamedTensorDiedStaysLive) {
  // Tensor 0 lived [0, 2) at 0xa0000; tensor 1 reused those bytes from phase 2 and stays resident.
  // Ending tensor 0 at phase 4 must not end tensor 1, whose data later phases still read.
  Schedule s;
  s.tile_count = 1;
  for (std::size_t p = 0; p < 4; ++p) s.phases.push_back(Phase::Compute{OpId{p}, {}});
  s.allocations = {home(0, 0, 0xa0000, 128, 0, 2), home(1, 0, 0xa0000, 128, 2, kLiveForever),
                   home(2, 0, 0xa0000, 64, 1, kLiveForever)};
  ASSERT_TRUE(end_tensor_lifetimes(s, {TensorId{0}}).has_value());
  EXPECT_EQ(s.allocations[0].live_until, 2u);            // finite already: unchanged
  EXPECT_EQ(s.allocations[1].live_until, kLiveForever);  // began after tensor 0 died
  EXPECT_EQ(s.allocations[2].live_until, 4u);            // overlaps tensor 0's lifetime
}

}  // namespace
}  // namespace zar
