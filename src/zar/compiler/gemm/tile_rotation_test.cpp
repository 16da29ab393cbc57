/*
 * Checks the rotation choice, the plan rotation and the tensor renumbering. The rotation choice is
 * compared with hand-worked cases, with a brute-force evaluation of its definition on random
 * parents, and with a chip-sized dense child. Rotation and renumbering run on one small blocked
 * plan and are checked record by record, including that a failure leaves the plan unchanged.
 */
#include "zar/compiler/gemm/tile_rotation.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "zar/compiler/schedule/verify.hpp"

namespace zar {
namespace {

// A Home allocation live from step 0 to kLiveForever, so it counts toward its tile's parent bytes.
Allocation resident(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t tensor = 0) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, kLiveForever, AllocationKind::Home{}};
}

// A child block with only its tile and shape set, which are the only fields the rotation choice
// reads.
BlockPlacement block_on(std::uint16_t tile, std::uint16_t rows, std::uint16_t columns) {
  BlockPlacement b;
  b.tile = tile;
  b.rows = rows;
  b.columns = columns;
  return b;
}

Schedule parent_of(std::uint16_t tile_count, std::vector<Allocation> allocations) {
  Schedule s;
  s.tile_count = tile_count;
  s.allocations = std::move(allocations);
  return s;
}

TEST(ChooseResidentTileRotation, WorkedCases) {
  const std::vector<MemoryArena> arena = {{0xA0000, 0xE8000}};
  const Schedule one_resident = parent_of(4, {resident(0, 0xA0000, 128)});
  const std::vector<BlockPlacement> two_blocks = {block_on(0, 1, 32), block_on(1, 1, 32)};
  struct Case {
    const char* name;
    Schedule parent;
    std::vector<MemoryArena> arenas;
    std::size_t allocation_start;
    std::uint16_t expected;
  };
  // In every case the child is two 64-byte blocks (1 x 32 elements at 2 bytes) on tiles 0 and 1.
  // When no parent bytes count, every rotation ties and the smallest, 0, is returned.
  const Case cases[] = {
      // Rotations 1 and 2 both peak at 128 bytes with equal square sums; the smaller wins.
      {"peak then evenness then smallest", one_resident, arena, 0, 1},
      {"empty parent", parent_of(4, {}), arena, 0, 0},
      {"allocation_start past the end", one_resident, arena, 1, 0},
      {"allocation_start far past the end", one_resident, arena, 99, 0},
      {"parent storage outside the arenas", parent_of(4, {resident(0, 0x90000, 128)}), arena, 0, 0},
      {"no arenas", one_resident, {}, 0, 0},
      {"no tiles", parent_of(0, {}), arena, 0, 0},
      // Only storage never live (live_until 0) is left out, whatever else its lifetime.
      {"never-live storage does not count",
       parent_of(4, {Allocation{TensorId{0}, 0, 0xA0000, 128, 0, 0, AllocationKind::Home{}}}), arena, 0, 0},
      {"dead storage counts",
       parent_of(4, {Allocation{TensorId{0}, 0, 0xA0000, 128, 3, 4, AllocationKind::ExchangeStaging{3}}}), arena, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_resident_tile_rotation_in_arenas(c.parent, two_blocks, 2, c.arenas, c.allocation_start),
              c.expected);
  }
}

// The key of every rotation evaluated tile by tile, byte by byte: the definition, without the
// range queries of the implementation.
std::uint16_t rotation_by_definition(const Schedule& parent, const std::vector<BlockPlacement>& child,
                                     std::uint32_t element_bytes, const std::vector<MemoryArena>& arenas,
                                     std::size_t allocation_start) {
  __extension__ typedef unsigned __int128 U128;
  const std::size_t n = parent.tile_count;
  // A set per tile merges overlapping allocations, so bytes held by several allocations count
  // once.
  std::vector<std::set<std::uint32_t>> bytes_held(n);
  for (std::size_t i = allocation_start; i < parent.allocations.size(); ++i) {
    const Allocation& a = parent.allocations[i];
    // Only never-live storage is skipped, matching the implementation's count over the whole
    // lifetime range.
    if (a.live_until == 0) continue;
    for (std::uint32_t byte = a.address; byte < a.address + a.size; ++byte) bytes_held[a.tile].insert(byte);
  }
  std::vector<std::uint64_t> parent_bytes(n, 0);
  // A byte counts once for each arena that holds it, so the overlap of two arenas counts twice.
  for (std::size_t t = 0; t < n; ++t)
    for (std::uint32_t byte : bytes_held[t])
      for (const MemoryArena& arena : arenas) parent_bytes[t] += arena.base <= byte && byte < arena.limit;
  std::vector<std::uint64_t> child_bytes(n, 0);
  for (const BlockPlacement& b : child) child_bytes[b.tile] += std::uint64_t{b.rows} * b.columns * element_bytes;
  // The peak starts at the largest value, so the first rotation always replaces it. Tuple minimum
  // then prefers the smaller peak, then the smaller square sum, then the smaller r.
  std::tuple<std::uint64_t, U128, std::size_t> best{UINT64_MAX, 0, 0};
  for (std::size_t r = 0; r < n; ++r) {
    std::uint64_t peak = 0;
    U128 squares = 0;
    for (std::size_t t = 0; t < n; ++t) {
      // Tile t receives the child bytes that sat on tile t - r before the rotation.
      const std::uint64_t load = parent_bytes[t] + child_bytes[(t + n - r) % n];
      peak = std::max(peak, load);
      squares += U128{load} * load;
    }
    best = std::min(best, std::make_tuple(peak, squares, r));
  }
  return static_cast<std::uint16_t>(std::get<2>(best));
}

TEST(ChooseResidentTileRotation, AgreesWithTheDefinitionOnRandomParents) {
  // A fixed seed keeps the 200 trials reproducible.
  std::mt19937 random(14);
  // The first two arenas overlap and the third leaves a gap, so both the double count and bytes
  // lying between arenas come up.
  const std::vector<MemoryArena> arenas = {{0x1000, 0x1300}, {0x1200, 0x1400}, {0x1800, 0x1900}};
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const auto n = static_cast<std::uint16_t>(1 + random() % 23);
    Schedule parent = parent_of(n, {});
    const std::size_t allocations = random() % 40;
    for (std::size_t i = 0; i < allocations; ++i) {
      const std::size_t from = random() % 4;
      // Some allocations get live_until 0 and must be ignored by both sides.
      const std::size_t until = random() % 5 == 0 ? 0 : from + random() % 3;
      // Addresses from 0xF00 with sizes up to 0x200 let allocations straddle the arena edges and
      // overlap each other.
      parent.allocations.push_back(Allocation{
          TensorId{0}, static_cast<std::uint16_t>(random() % n), 0xF00 + static_cast<std::uint32_t>(random() % 0xB00),
          1 + static_cast<std::uint32_t>(random() % 0x200), from, until, AllocationKind::Home{}});
    }
    std::vector<BlockPlacement> child;
    // Either a run of equal blocks on consecutive tiles, as the planner makes them, or scattered.
    const bool scattered = trial % 2 == 1;
    // Up to 2n consecutive blocks can wrap around every tile, so the run case also produces a
    // child with two byte values.
    const std::size_t blocks = random() % (2u * n + 1);
    const auto first = static_cast<std::uint16_t>(random() % n);
    for (std::size_t i = 0; i < blocks; ++i) {
      const auto tile = static_cast<std::uint16_t>(scattered ? random() % n : (first + i) % n);
      child.push_back(block_on(tile, scattered ? 1 + random() % 4 : 2, 16));
    }
    // About one trial in four starts counting part way into the allocations, sometimes past their
    // end.
    const std::size_t start = random() % 4 == 0 ? random() % (allocations + 2) : 0;
    EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, start),
              rotation_by_definition(parent, child, 2, arenas, start));
  }
}

// Every tile holds the child's blocks, so each rotation moves bytes onto every tile: the dense case.
// One tile holds less parent data than the rest, and the one heavy block must land there.
TEST(ChooseResidentTileRotation, ChipScaleDenseChild) {
  constexpr std::uint16_t kTiles = 1472;
  Schedule parent = parent_of(kTiles, {});
  // Every tile holds 0x2800 parent bytes except tile 1000, which holds 0x1800.
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    parent.allocations.push_back(resident(t, 0xA0000, t == 1000 ? 0x1000 : 0x2000));
    parent.allocations.push_back(resident(t, 0xB0000, 0x800));
  }
  std::vector<BlockPlacement> child;
  // The block on tile 0 holds 128 x 64 x 2 = 0x4000 bytes and every other block 0x800. Rotating by
  // 1000 puts the heavy block on the light tile for a peak of 0x5800, and every other tile gets
  // 0x3000. Any other rotation peaks at 0x6800.
  for (std::uint16_t t = 0; t < kTiles; ++t) child.push_back(block_on(t, t == 0 ? 128 : 16, 64));
  const std::vector<MemoryArena> arenas = {{0x88000, 0xE8000}};
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0), 1000);
}

BlockedGemmPlan four_tile_plan() {
  // 320 rows in 64-row blocks make five row blocks for only four tiles.
  auto plan = plan_blocked_gemm(BlockedGemmConfig{
      .rows = 320,
      .inner_dimension = 64,
      .columns = 64,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = 64,
      .tile_count = 4,
      .data_base = 0xA0000,
      .data_limit = 0xE8000,
      .data_type = GemmDataType::F16F8Weights{-3},
      .retain_profile_metadata = true,
  });
  EXPECT_TRUE(plan.has_value());
  return *plan;
}

// Every tile number of the plan, in a fixed order.
std::vector<std::uint16_t> tiles_of(const BlockedGemmPlan& plan) {
  // The order matches the walk in rotate_gemm_plan_tiles, so entry i before and after a rotation
  // is the same field.
  std::vector<std::uint16_t> tiles;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output})
    for (const BlockPlacement& b : *blocks) tiles.push_back(b.tile);
  for (const Allocation& a : plan.schedule.allocations) tiles.push_back(a.tile);
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& t : exchange->transfers) {
        tiles.push_back(t.source_tile);
        tiles.push_back(t.destination_tile);
      }
    } else {
      for (const KernelCommand& c : phase.compute()->commands) tiles.push_back(c.tile);
    }
  }
  return tiles;
}

TEST(RotateGemmPlanTiles, MovesEveryTileAndRotatesBack) {
  const BlockedGemmPlan original = four_tile_plan();
  BlockedGemmPlan plan = original;
  // A layout and peak_sram entries are added so the test can see that layouts stay put while
  // peak_sram keys move.
  plan.schedule.layouts.push_back(Layout{TensorId{0}, {3}, Sharding::Rows, 32});
  plan.schedule.peak_sram = {{0, 10}, {3, 40}};
  BlockedGemmPlan annotated = plan;

  ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 1).has_value());
  const std::vector<std::uint16_t> before = tiles_of(annotated);
  const std::vector<std::uint16_t> after = tiles_of(plan);
  ASSERT_EQ(before.size(), after.size());
  // With four tiles, rotation 1 sends tile 3 to 0 and every other tile t to t + 1.
  for (std::size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], before[i] == 3 ? 0 : before[i] + 1) << i;
  // Key 3 wraps to 0 and key 0 moves to 1, each keeping its value.
  EXPECT_EQ(plan.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 40}, {1, 10}}));
  EXPECT_EQ(plan.schedule.layouts, annotated.schedule.layouts);
  // The rotated plan must still pass the schedule verifier.
  EXPECT_TRUE(verify_schedule(plan.schedule).has_value());

  // Rotating by 1 and then 3 adds to 4, a full turn of four tiles, so the plan must equal its copy
  // from before rotation.
  ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 3).has_value());
  EXPECT_EQ(plan, annotated);
  // Rotation 0 returns before touching anything.
  ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 0).has_value());
  EXPECT_EQ(plan, annotated);
}

TEST(RotateGemmPlanTiles, DuplicatePeakEntriesFailAndChangeNothing) {
  BlockedGemmPlan plan = four_tile_plan();
  plan.schedule.peak_sram = {{1, 10}, {5, 20}};  // 1 + 1 and 5 + 1 both land on tile 2 of 4
  // The snapshot shows the duplicate is found while keys are moved into a separate map, before any
  // tile number of the plan changes.
  const BlockedGemmPlan before = plan;
  auto rotated = rotate_gemm_plan_tiles(plan, 1);
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error(), CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries"));
  EXPECT_EQ(plan, before);
}

TEST(RemapGemmTensors, AddsTheBaseToEveryTensorId) {
  const BlockedGemmPlan original = four_tile_plan();
  BlockedGemmPlan plan = original;
  // Base 10 is small enough that no id can overflow.
  ASSERT_TRUE(remap_gemm_tensors(plan, 10).has_value());

  // Same records with every id shifted: compare field by field against a hand shift.
  ASSERT_EQ(plan.left.size(), original.left.size());
  // The first left block is tensor 0, so its shifted id equals the base itself.
  EXPECT_EQ(original.left[0].tensor, TensorId{0});
  EXPECT_EQ(plan.left[0].tensor, TensorId{10});
  for (std::size_t i = 0; i < plan.right.size(); ++i)
    EXPECT_EQ(plan.right[i].tensor.value, original.right[i].tensor.value + 10);
  for (std::size_t i = 0; i < plan.output.size(); ++i)
    EXPECT_EQ(plan.output[i].tensor.value, original.output[i].tensor.value + 10);
  std::size_t aliases = 0;
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
    Allocation expected = original.schedule.allocations[i];
    expected.tensor.value += 10;
    if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&expected.kind.value)) {
      alias->source.value += 10;
      ++aliases;
    }
    EXPECT_EQ(plan.schedule.allocations[i], expected);
  }
  // The plan must contain HomeAlias allocations, or the alias-source branch would go unchecked.
  EXPECT_GT(aliases, 0u);
  bool saw_tensor_zero_input = false;
  for (std::size_t p = 0; p < plan.schedule.phases.size(); ++p) {
    const Phase& phase = plan.schedule.phases[p];
    const Phase& old = original.schedule.phases[p];
    if (const auto* exchange = phase.exchange()) {
      for (std::size_t i = 0; i < exchange->transfers.size(); ++i) {
        Transfer expected = old.exchange()->transfers[i];
        expected.tensor.value += 10;
        EXPECT_EQ(exchange->transfers[i], expected);
      }
      continue;
    }
    // Op ids are compared unchanged, because only tensor ids move.
    EXPECT_EQ(phase.compute()->op, old.compute()->op);
    for (std::size_t i = 0; i < phase.compute()->commands.size(); ++i) {
      KernelCommand expected = old.compute()->commands[i];
      expected.output.value += 10;
      for (TensorId& input : expected.inputs) {
        saw_tensor_zero_input |= input == TensorId{0};
        input.value += 10;
      }
      EXPECT_EQ(phase.compute()->commands[i], expected);
    }
  }
  // At least one command input must be tensor 0, so input shifting is seen on a known id.
  EXPECT_TRUE(saw_tensor_zero_input);
}

TEST(RemapGemmTensors, OverflowFailsAndChangesNothing) {
  BlockedGemmPlan plan = four_tile_plan();
  const BlockedGemmPlan before = plan;
  // Ids above the last output block overflow (the evacuation chunks); smaller ones would still fit.
  auto remapped = remap_gemm_tensors(plan, kLiveForever - plan.output.back().tensor.value);
  ASSERT_FALSE(remapped.has_value());
  EXPECT_EQ(remapped.error(), CompileError::graph("GEMM tensor ID overflow"));
  // The plan is unchanged because the overflow check runs in a read-only pass over every id before
  // any id is shifted.
  EXPECT_EQ(plan, before);
}

}  // namespace
}  // namespace zar
