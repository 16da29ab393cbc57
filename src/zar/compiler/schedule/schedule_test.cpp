/*
 * Tests the allocation conflict rule, the helpers of AllocationKind and order-sensitive Schedule
 * equality, the exact debug texts, CowString sharing, and that each kind name reads back as its
 * own value.
 */
#include "zar/compiler/schedule/schedule.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/schedule/lifetime.hpp"

namespace zar {
namespace {

// Every allocation it builds is a Home of tensor 0 on tile 1, so the cases differ only in address,
// size and phase span.
Allocation alloc(std::uint32_t address, std::uint32_t size, std::size_t from, std::size_t until) {
  return Allocation{TensorId{0}, 1, address, size, from, until, AllocationKind::Home{}};
}

// The cases rely on half-open spans: [0, 3) and [3, 5) share no phase, and bytes 0x100..0x110 and
// 0x110..0x120 share no byte.
TEST(Lifetime, ConflictRule) {
  struct Case {
    const char* what;
    Allocation a, b;
    bool conflict;
  } cases[] = {
      {"back to back phases", alloc(0x100, 16, 0, 3), alloc(0x100, 16, 3, 5), false},
      {"overlapping phases", alloc(0x100, 16, 0, 3), alloc(0x100, 16, 2, 5), true},
      {"adjacent bytes", alloc(0x100, 16, 0, 3), alloc(0x110, 16, 0, 3), false},
      {"reversed lifetime", alloc(0x100, 16, 4, 0), alloc(0x100, 16, 0, 10), false},
      {"empty lifetime inside", alloc(0x100, 16, 3, 3), alloc(0x100, 16, 0, 10), false},
  };
  // Each case runs in both argument orders, so the rule must give the same answer whichever
  // allocation comes first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(allocations_conflict(c.a, c.b), c.conflict);
    EXPECT_EQ(allocations_conflict(c.b, c.a), c.conflict);
  }
  // The same bytes over the same phases on another tile do not conflict, because only allocations
  // on one tile can collide.
  Allocation other_tile = alloc(0x100, 16, 0, 3);
  other_tile.tile = 2;
  EXPECT_FALSE(allocations_conflict(alloc(0x100, 16, 0, 3), other_tile));
  // The bare formula still reports an empty span inside another; only the conflict rule excludes it.
  EXPECT_TRUE(lifetimes_overlap(3, 3, 0, 10));
}

TEST(Schedule, KindsEqualityAndOrder) {
  EXPECT_TRUE(AllocationKind(AllocationKind::Home{}).has_home_address());
  EXPECT_TRUE(AllocationKind(AllocationKind::HomeAlias{TensorId{1}}).has_home_address());
  EXPECT_FALSE(AllocationKind(AllocationKind::ExchangeStaging{2}).has_home_address());
  Schedule a;
  a.allocations = {alloc(0, 16, 0, 1), alloc(16, 16, 0, 1)};
  Schedule b = a;
  EXPECT_EQ(a, b);
  // Equality compares the allocations in order, so the same two records in swapped order give a
  // different schedule, since lookups take the first match.
  std::swap(b.allocations[0], b.allocations[1]);
  EXPECT_NE(a, b);
}

TEST(Schedule, DebugTextsNameEveryField) {
  // Aggregate order: tile 3, output 2, inputs 0 and 1, arguments {7}, key {matmul, [4, 8], 6
  // workers, tail, alignment 16}, empty metadata.
  KernelCommand c{3, TensorId{2}, {TensorId{0}, TensorId{1}}, {7}, {"matmul", {4, 8}, 6, "tail", 16}, {}};
  c.metadata.insert_or_assign("row_start", "0");
  c.metadata.insert_or_assign("label", "x");
  // row_start was inserted first, yet the expected text lists label first, so metadata prints in
  // key order.
  EXPECT_EQ(debug_string(c),
            "KernelCommand { tile: 3, output: TensorId(2), inputs: [TensorId(0), TensorId(1)], arguments: [7], "
            "specialization: SpecializationKey { operation: \"matmul\", shape: [4, 8], worker_count: 6, role: "
            "\"tail\", alignment: 16 }, metadata: {\"label\": \"x\", \"row_start\": \"0\"} }");
  Allocation a{TensorId{5}, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}};
  // The same text comes from fmt::format, and the address 0x50000 prints in decimal as 327680.
  EXPECT_EQ(fmt::format("{}", a),
            "Allocation { tensor: TensorId(5), tile: 1, address: 327680, size: 64, live_from: 0, live_until: 1, "
            "kind: ExchangeStaging { phase: 0 } }");
  Phase p = Phase::Exchange{{Transfer{0, 1, TensorId{5}, 64}}};
  EXPECT_EQ(
      debug_string(p),
      "Exchange { transfers: [Transfer { source_tile: 0, destination_tile: 1, tensor: TensorId(5), bytes: 64 }] }");
  EXPECT_EQ(debug_string(AllocationKind(AllocationKind::HomeAlias{TensorId{1}})), "HomeAlias { source: TensorId(1) }");
  Schedule s;
  s.tile_count = 2;
  s.peak_sram[1] = 64;
  // Empty vectors print as [] and the map as {1: 64}.
  EXPECT_EQ(debug_string(s),
            "Schedule { layouts: [], phases: [], allocations: [], tile_count: 2, peak_sram: {1: 64} }");
}

// A literal is borrowed and text made with owned() is not, yet the two compare equal by content; a
// copy of an owned string points at the same buffer.
TEST(CowString, BorrowsLiteralsOwnsRuntimeTextComparesByContent) {
  CowString lit = "body";
  CowString own = CowString::owned("body");
  EXPECT_TRUE(lit.is_borrowed());
  EXPECT_FALSE(own.is_borrowed());
  EXPECT_EQ(lit, own);
  CowString copy = own;
  EXPECT_EQ(copy.view().data(), own.view().data());  // copies share the buffer
}

// The names are the schedule format's texts; every one reads back as its own value.
TEST(Schedule, KindNamesRoundTrip) {
  const std::vector<std::string_view> shardings = {"Replicated", "Rows", "Columns", "Heads"};
  for (std::size_t i = 0; i < shardings.size(); ++i) {
    // Casting the index to the enum relies on each enum value matching its position in the name
    // table.
    EXPECT_EQ(sharding_name(static_cast<Sharding>(i)), shardings[i]);
    EXPECT_EQ(parse_sharding(shardings[i]), static_cast<Sharding>(i));
  }
  const Phase phases[] = {Phase::Exchange{}, Phase::Compute{}};
  const std::string_view phase_names[] = {"Exchange", "Compute"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(phase_kind_name(phases[i].kind()), phase_names[i]);
    EXPECT_EQ(parse_phase_kind(phase_names[i]), phases[i].kind());
  }
  const AllocationKind kinds[] = {AllocationKind::Home{}, AllocationKind::HomeAlias{TensorId{3}},
                                  AllocationKind::ExchangeStaging{4}};
  const std::string_view kind_names[] = {"Home", "HomeAlias", "ExchangeStaging"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(allocation_kind_name(kinds[i].tag()), kind_names[i]);
    EXPECT_EQ(parse_allocation_kind(kind_names[i]), kinds[i].tag());
  }
  // Parsing needs an exact match, so an empty name, a name in lowercase, one with a trailing space
  // and a part of a name all fail for every kind.
  for (std::string_view bad : {"", "rows", "Exchange ", "Staging"}) {
    EXPECT_EQ(parse_sharding(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_phase_kind(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_allocation_kind(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zar
