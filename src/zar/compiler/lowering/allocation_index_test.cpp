/*
 * Tests AllocationIndex on small hand-built lists. They check three behaviours. The chains from
 * `at` follow list order for each (tensor, tile). Home lookup takes the first Home or HomeAlias
 * and ignores staging entries. compute_input_address picks a staging buffer only when live_from <
 * phase <= live_until, and otherwise falls back to the home address. Each test keeps its vector in
 * a named local because the index borrows the list.
 */
#include "zar/compiler/lowering/allocation_index.hpp"

#include <gtest/gtest.h>

namespace zar {
namespace {

std::vector<std::size_t> chain(const AllocationIndex& index, TensorId tensor, std::uint16_t tile) {
  std::vector<std::size_t> out;
  const AllocationCandidates candidates = index.at(tensor, tile);
  // Collects the list positions through iterator::index(), not the records, so chain order can be
  // compared as indices.
  for (auto it = candidates.begin(); it != candidates.end(); ++it) out.push_back(it.index());
  return out;
}

// A (tensor 0 tile 1 home), B (tensor 5 tile 1), C (tensor 0 tile 1 staging of phase 2, live [2, 4)),
// D (tensor 0 tile 1 alias).
std::vector<Allocation> sample() {
  return {
      {TensorId{0}, 1, 100, 16, 0, kLiveForever, AllocationKind::Home{}},
      {TensorId{5}, 1, 400, 16, 0, kLiveForever, AllocationKind::Home{}},
      {TensorId{0}, 1, 200, 16, 2, 4, AllocationKind::ExchangeStaging{2}},
      {TensorId{0}, 1, 300, 16, 0, kLiveForever, AllocationKind::HomeAlias{TensorId{9}}},
  };
}

TEST(AllocationIndex, ChainsFollowScheduleOrder) {
  const std::vector<Allocation> allocations = sample();
  const AllocationIndex index(allocations);
  // Tensor 0 on tile 1 owns A, C and D at positions 0, 2 and 3. B at position 1 belongs to tensor
  // 5, so the chain skips it.
  EXPECT_EQ(chain(index, TensorId{0}, 1), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(chain(index, TensorId{5}, 1), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(index.at(TensorId{0}, 2).empty());
  // Range iteration yields the records themselves.
  std::vector<std::uint32_t> addresses;
  for (const Allocation& a : index.at(TensorId{0}, 1)) addresses.push_back(a.address);
  EXPECT_EQ(addresses, (std::vector<std::uint32_t>{100, 200, 300}));

  // An index over an empty list has no chains and no homes, so `at` is empty and home_address
  // reports the missing home.
  const AllocationIndex empty(std::span<const Allocation>{});
  EXPECT_TRUE(empty.at(TensorId{0}, 0).empty());
  EXPECT_EQ(empty.home_address(TensorId{0}, 0).error(),
            CompileError::memory("missing home allocation for tensor 0 on tile 0"));
}

TEST(AllocationIndex, ComputeOperandsReadStagingInsideItsAsymmetricBounds) {
  const std::vector<Allocation> allocations = sample();
  const AllocationIndex index(allocations);
  const struct {
    std::size_t phase;
    std::uint32_t address;
  } cases[] = {{2, 100}, {3, 200}, {4, 200}, {5, 100}, {0, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(index.compute_input_address(TensorId{0}, 1, c.phase), c.address);
  }
  EXPECT_EQ(index.home_address(TensorId{0}, 1), 100u);
}

TEST(AllocationIndex, HomeAddressSkipsStagingAndFallsBackToAliases) {
  const std::vector<Allocation> allocations = {
      {TensorId{7}, 3, 0x50000, 16, 0, 2, AllocationKind::ExchangeStaging{0}},
      {TensorId{7}, 3, 0x50010, 16, 2, 4, AllocationKind::ExchangeStaging{2}},
      {TensorId{8}, 3, 0x60000, 16, 0, 2, AllocationKind::ExchangeStaging{0}},
      {TensorId{8}, 3, 0x61000, 16, 0, kLiveForever, AllocationKind::HomeAlias{TensorId{1}}},
  };
  const AllocationIndex index(allocations);
  // Tensor 7 has only staging allocations, so home_address fails even though the pair has entries.
  EXPECT_EQ(index.home_address(TensorId{7}, 3).error(),
            CompileError::memory("missing home allocation for tensor 7 on tile 3"));
  // Outside every staging span the operand rule falls through to the (missing) home.
  EXPECT_EQ(index.compute_input_address(TensorId{7}, 3, 5).error(),
            CompileError::memory("missing home allocation for tensor 7 on tile 3"));
  // Phase 1 lies inside the first staging buffer, since 0 < 1 <= 2.
  EXPECT_EQ(index.compute_input_address(TensorId{7}, 3, 1), 0x50000u);
  // A HomeAlias counts as the home, even when it follows a staging entry of the same pair.
  EXPECT_EQ(index.home_address(TensorId{8}, 3), 0x61000u);
}

// A widened weight tensor has one home per inner block on its tile; the operand rule still finds
// the staging buffer behind them, and `at` still lists every allocation.
TEST(AllocationIndex, StagingBehindManyHomesOfOnePair) {
  std::vector<Allocation> allocations;
  for (std::uint32_t k = 0; k < 100; ++k) {
    allocations.push_back({TensorId{4}, 2, 0x90000 + 0x100 * k, 16, k, k + 1, AllocationKind::Home{}});
  }
  allocations.push_back({TensorId{4}, 2, 0x50000, 16, 7, 9, AllocationKind::ExchangeStaging{7}});
  const AllocationIndex index(allocations);
  EXPECT_EQ(index.home_address(TensorId{4}, 2), 0x90000u);
  // Phase 8 satisfies 7 < 8 <= 9 for the staging buffer, even behind 100 homes.
  EXPECT_EQ(index.compute_input_address(TensorId{4}, 2, 8), 0x50000u);
  // At phase 10 the fallback is the first home (k = 0), because home lookups ignore the homes' own
  // live ranges.
  EXPECT_EQ(index.compute_input_address(TensorId{4}, 2, 10), 0x90000u);
  // The chain holds all 100 homes plus the one staging buffer.
  EXPECT_EQ(chain(index, TensorId{4}, 2).size(), 101u);
}

}  // namespace
}  // namespace zar
