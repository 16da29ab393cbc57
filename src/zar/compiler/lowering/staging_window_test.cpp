#include "zar/compiler/lowering/staging_window.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zar {
namespace {

// The first allocation of `location`, scanning the whole allocation list in order, that is a
// staging allocation satisfying `accept`: what a window lookup must return.
template <typename Accept>
std::optional<std::size_t> scan(std::span<const Allocation> allocations, Location location, Accept accept) {
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (a.tensor != location.tensor || a.tile != location.tile || !a.kind.is_staging()) continue;
    const StagingEntry e = StagingEntry::of(a, i);
    if (accept(e)) return i;
  }
  return std::nullopt;
}

// A deterministic jumble of allocations over few tensors and tiles: staging buffers with short,
// long and endless lives, written before, at or after they become live, out of phase order in the
// list, several per pair, and a crowd of them on tile 0 (more than a tile keeps unsorted); homes
// and aliases in between.
std::vector<Allocation> jumble() {
  std::vector<Allocation> out;
  std::uint64_t state = 12345;
  auto next = [&](std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  for (std::uint32_t k = 0; k < 3000; ++k) {
    const TensorId tensor{next(12)};
    const auto tile = static_cast<std::uint16_t>(k % 5 == 0 ? 0 : next(6));
    const std::uint32_t address = 0x50000 + 16 * k;
    const std::size_t phase = next(40);
    switch (next(10)) {
      case 0: out.push_back({tensor, tile, address, 16, 0, kLiveForever, AllocationKind::Home{}}); break;
      case 1:
        out.push_back({tensor, tile, address, 16, 0, kLiveForever, AllocationKind::HomeAlias{TensorId{99}}});
        break;
      case 2:
        out.push_back({tensor, tile, address, 16, phase, kLiveForever, AllocationKind::ExchangeStaging{phase}});
        break;
      case 3:  // written by an earlier phase than its life starts, or a later one
        out.push_back({tensor, tile, address, 16, phase, phase + 1 + next(3),
                       AllocationKind::ExchangeStaging{next(2) == 0 ? phase / 2 : phase + 2}});
        break;
      default:
        out.push_back({tensor, tile, address, 16, phase, phase + 1 + next(2), AllocationKind::ExchangeStaging{phase}});
    }
  }
  return out;
}

// For every phase a walk visits and every pair of the list, each lookup of the lowering gives
// through the window what a scan of the whole list gives: the compute operand, the staging the
// phase fills, and a source's earlier staging. Walks that visit every phase and walks that skip
// phases agree.
TEST(StagingWindow, AnswersLikeAScanOfEveryAllocation) {
  const std::vector<Allocation> allocations = jumble();
  const AllocationIndex index(allocations);
  std::set<std::pair<std::size_t, std::uint16_t>> pairs;
  for (const Allocation& a : allocations) pairs.emplace(a.tensor.value, a.tile);

  for (const std::size_t stride : {1uz, 3uz, 7uz}) {
    SCOPED_TRACE(stride);
    StagingWindow window(index);
    for (std::size_t phase = 0; phase < 50; phase += stride) {
      SCOPED_TRACE(phase);
      window.enter_phase(phase);
      for (const auto& [tensor, tile] : pairs) {
        const Location location{TensorId{tensor}, tile};
        EXPECT_EQ(window.compute_input_address(location.tensor, tile),
                  index.compute_input_address(location.tensor, tile, phase));
        const auto written_here = [&](const StagingEntry& e) { return e.written_by == phase; };
        const auto earlier_live = [&](const StagingEntry& e) {
          return e.written_by < phase && e.live_from <= phase && phase < e.live_until;
        };
        for (const auto& accept : {std::function<bool(const StagingEntry&)>(written_here),
                                   std::function<bool(const StagingEntry&)>(earlier_live)}) {
          const StagingEntry* found = window.find(location, accept);
          const std::optional<std::size_t> expected = scan(allocations, location, accept);
          ASSERT_EQ(found != nullptr, expected.has_value()) << "tensor " << tensor << " tile " << tile;
          if (found) {
            EXPECT_EQ(found->index, *expected);
          }
        }
      }
    }
  }
}

// A tile holds a tensor before a phase while some staging buffer of it, written by an earlier
// phase, is live: overlapping buffers of one location, a buffer written before its life starts,
// one never forwardable, and a home (which is no staging).
TEST(StagingWindow, EarlierStagingHoldsTheTensorBeforeThePhase) {
  const TensorId t{1};
  const std::vector<Allocation> allocations = {
      // Tile 1: two buffers written by phase 0, available [1, 3) and [1, 5).
      {t, 1, 0x50000, 16, 0, 3, AllocationKind::ExchangeStaging{0}},
      {t, 1, 0x50010, 16, 0, 5, AllocationKind::ExchangeStaging{0}},
      // Tile 2: live from phase 3 although written by phase 2, until the end.
      {t, 2, 0x50000, 16, 3, kLiveForever, AllocationKind::ExchangeStaging{2}},
      // Tile 3: never forwardable (written by phase 2, dead at 3), and a home.
      {t, 3, 0x50000, 16, 2, 3, AllocationKind::ExchangeStaging{2}},
      {t, 3, 0x60000, 16, 0, kLiveForever, AllocationKind::Home{}},
  };
  const AllocationIndex index(allocations);
  StagingWindow window(index);
  const struct {
    std::uint16_t tile;
    const char* by_phase;  // one character per phase 0..5: '+' held before the phase, '.' not
  } cases[] = {{1, ".++++."}, {2, "...+++"}, {3, "......"}};
  std::string seen[4];
  for (std::size_t p = 0; p < 6; ++p) {
    window.enter_phase(p);
    for (const auto& c : cases) seen[c.tile] += window.earlier_staging(Location{t, c.tile}) ? '+' : '.';
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    EXPECT_EQ(seen[c.tile], c.by_phase);
  }
  // The home makes tile 3 present all the same.
  EXPECT_TRUE(location_present(window, index, Location{t, 3}));
  EXPECT_FALSE(location_present(window, index, Location{t, 0}));
}

TEST(StagingWindow, StagingByFirstPhaseOrdersArrivals) {
  // Listed out of phase order; a staging allocation written before its life starts arrives with
  // its writing phase.
  const std::vector<Allocation> allocations = {
      {TensorId{1}, 0, 0x50000, 16, 4, 5, AllocationKind::ExchangeStaging{4}},
      {TensorId{2}, 0, 0x60000, 16, 0, kLiveForever, AllocationKind::Home{}},
      {TensorId{3}, 1, 0x50010, 16, 6, 8, AllocationKind::ExchangeStaging{2}},
      {TensorId{4}, 2, 0x50020, 16, 1, 2, AllocationKind::ExchangeStaging{1}},
      {TensorId{5}, 1, 0x50030, 16, 2, 3, AllocationKind::ExchangeStaging{2}},
  };
  const AllocationIndex index(allocations);
  EXPECT_EQ(std::vector<std::size_t>(index.staging_by_first_phase().begin(), index.staging_by_first_phase().end()),
            (std::vector<std::size_t>{3, 2, 4, 0}));
  EXPECT_EQ(index.staging_tile_bound(), 3u);
  // Far-off phases take the sorting path and give the same order rule.
  const std::vector<Allocation> far = {
      {TensorId{1}, 0, 0x50000, 16, 1'000'000, kLiveForever, AllocationKind::ExchangeStaging{1'000'000}},
      {TensorId{2}, 0, 0x50010, 16, 7, 9, AllocationKind::ExchangeStaging{7}},
  };
  const AllocationIndex far_index(far);
  EXPECT_EQ(
      std::vector<std::size_t>(far_index.staging_by_first_phase().begin(), far_index.staging_by_first_phase().end()),
      (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace zar
