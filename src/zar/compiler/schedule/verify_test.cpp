#include "zar/compiler/schedule/verify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace zar {
namespace {

// A two-tile schedule: tile 0 sends x to tile 1 in phase 0; phase 1 computes y = f(x) on tile 1.
Schedule valid_schedule() {
  Schedule s;
  s.tile_count = 2;
  s.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}});
  KernelCommand cmd;
  cmd.tile = 1;
  cmd.output = TensorId{1};
  cmd.inputs = {TensorId{0}};
  s.phases.push_back(Phase::Compute{OpId{0}, {cmd}});
  s.allocations = {
      {TensorId{0}, 0, 0x58000, 64, 0, 1, AllocationKind::Home{}},
      {TensorId{1}, 1, 0x58000, 64, 1, kLiveForever, AllocationKind::Home{}},
      {TensorId{0}, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}},
  };
  return s;
}

TEST(VerifySchedule, AcceptsValidSchedulesWithAliasesAndEmptyLifetimes) {
  Schedule s = valid_schedule();
  ASSERT_TRUE(verify_schedule(s).has_value()) << verify_schedule(s).error().to_string();
  // Two views of y's storage, and an evacuation-style chunk with an empty lifetime inside it.
  s.allocations.push_back({TensorId{2}, 1, 0x58000, 32, 1, kLiveForever, AllocationKind::HomeAlias{TensorId{1}}});
  s.allocations.push_back({TensorId{3}, 1, 0x58020, 32, 1, kLiveForever, AllocationKind::HomeAlias{TensorId{1}}});
  s.allocations.push_back({TensorId{3}, 1, 0x58010, 32, 0, 1, AllocationKind::HomeAlias{TensorId{2}}});
  s.allocations.push_back({TensorId{4}, 1, 0x58000, 64, 5, 5, AllocationKind::Home{}});
  // Storage may end exactly at 4 GiB, and a receive buffer exactly at the window's end.
  s.allocations.push_back({TensorId{5}, 0, 0xFFFFFFC0, 64, 0, kLiveForever, AllocationKind::Home{}});
  s.allocations.push_back({TensorId{6}, 1, 0x57FC0, 64, 0, 1, AllocationKind::ExchangeStaging{0}});
  EXPECT_TRUE(verify_schedule(s).has_value()) << verify_schedule(s).error().to_string();
}

// Three tiles, tensor 0 homed on tile 0: phase 0 sends it to tile 1 (32 bytes), and tile 1 sends
// it on to tile 2 in the same phase, relaying that staging copy unless it has a home of the tensor
// (128 bytes); phase 2 sends it from tile 1 to tile 2 again, from the staging copy that is still
// live then, even when the home exists.
Schedule relay_schedule(std::uint32_t relay_bytes, std::uint32_t resend_bytes, bool home_on_tile_1) {
  Schedule s;
  s.tile_count = 3;
  s.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 32}, Transfer{1, 2, TensorId{0}, relay_bytes}}});
  s.phases.push_back(Phase::Compute{OpId{0}, {}});
  s.phases.push_back(Phase::Exchange{{Transfer{1, 2, TensorId{0}, resend_bytes}}});
  s.allocations = {
      {TensorId{0}, 0, 0x58000, 128, 0, kLiveForever, AllocationKind::Home{}},
      {TensorId{0}, 1, 0x50000, 32, 0, 3, AllocationKind::ExchangeStaging{0}},
      {TensorId{0}, 2, 0x50000, 128, 0, 1, AllocationKind::ExchangeStaging{0}},
      {TensorId{0}, 2, 0x50000, 128, 2, 3, AllocationKind::ExchangeStaging{2}},
  };
  if (home_on_tile_1) s.allocations.push_back({TensorId{0}, 1, 0x58000, 128, 0, kLiveForever, AllocationKind::Home{}});
  return s;
}

TEST(VerifySchedule, ReportsEachViolation) {
  struct Case {
    const char* what;
    void (*mutate)(Schedule&);
    CompileError expected;
  } cases[] = {
      {"allocation tile", [](Schedule& s) { s.allocations[1].tile = 2; },
       CompileError::graph("allocation 1 of tensor 1 is on tile 2 outside the schedule's 2 tiles")},
      {"transfer tile", [](Schedule& s) { s.phases[0].exchange()->transfers[0].destination_tile = 7; },
       CompileError::graph("phase 0 transfer of tensor 0 from tile 0 to tile 7 leaves the schedule's 2 tiles")},
      {"command tile", [](Schedule& s) { s.phases[1].compute()->commands[0].tile = 9; },
       CompileError::graph("phase 1 command writing tensor 1 runs on tile 9 outside the schedule's 2 tiles")},
      {"staging of compute phase", [](Schedule& s) { s.allocations[2].kind = AllocationKind::ExchangeStaging{1}; },
       CompileError::graph("staging allocation of tensor 0 on tile 1 names phase 1, which is not an exchange phase")},
      {"conflict",
       [](Schedule& s) {
         s.allocations.push_back({TensorId{9}, 1, 0x58030, 16, 0, 2, AllocationKind::Home{}});
       },
       CompileError::memory("tile 1: tensor 1 at 0x58000..0x58040 in phases [1, 18446744073709551615) conflicts "
                            "with tensor 9 at 0x58030..0x58040 in phases [0, 2)")},
      {"alias of another source",
       [](Schedule& s) {
         s.allocations.push_back({TensorId{9}, 1, 0x58000, 16, 1, 2, AllocationKind::HomeAlias{TensorId{5}}});
       },
       CompileError::memory("tile 1: tensor 1 at 0x58000..0x58040 in phases [1, 18446744073709551615) conflicts "
                            "with tensor 9 at 0x58000..0x58010 in phases [1, 2)")},
      {"missing staging", [](Schedule& s) { s.allocations.pop_back(); },
       CompileError::graph("phase 0 transfer of tensor 0 from tile 0 to tile 1 has no staging allocation for that "
                           "phase on the destination")},
      {"output without home",
       [](Schedule& s) {
         s.allocations[1].kind = AllocationKind::ExchangeStaging{0};
         s.allocations[1].address = 0x50040;
       },
       CompileError::graph("phase 1 command on tile 1 writes tensor 1, which has no home there")},
      {"input not live",
       [](Schedule& s) {
         s.allocations[2].live_from = 1;
         s.allocations[2].live_until = 2;
       },
       CompileError::graph("phase 1 command on tile 1 reads tensor 0, which has neither a live staging buffer nor a "
                           "home there")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s = valid_schedule();
    c.mutate(s);
    auto r = verify_schedule(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << r.error().to_string();
  }
}

// Faults the lowering would turn into silent wrong programs: bytes past 4 GiB, a receive buffer
// the exchange cannot fill whole, a transfer that overruns what it reads or fills.
TEST(VerifySchedule, ReportsAddressesAndTransferSizesTheLoweringCannotHonour) {
  struct Case {
    const char* what;
    Schedule schedule;
    CompileError expected;
  } cases[] = {
      {"home past 4 GiB",
       [] {
         Schedule s = valid_schedule();
         s.allocations[1].address = 0xFFFFFFF0;
         return s;
       }(),
       CompileError::memory("allocation 1 of tensor 1 on tile 1 ends at 0x100000030, past the 32-bit address space")},
      {"staging below the window",
       [] {
         Schedule s = valid_schedule();
         s.allocations[2].address = 0x4FFF0;
         return s;
       }(),
       CompileError::memory("staging allocation 2 of tensor 0 on tile 1 at 0x4fff0..0x50030 lies outside the exchange "
                            "receive window [0x50000, 0x58000)")},
      {"staging past the window",
       [] {
         Schedule s = valid_schedule();
         s.allocations[2].address = 0x57FF0;
         return s;
       }(),
       CompileError::memory("staging allocation 2 of tensor 0 on tile 1 at 0x57ff0..0x58030 lies outside the exchange "
                            "receive window [0x50000, 0x58000)")},
      {"transfer larger than its staging",
       [] {
         Schedule s = valid_schedule();
         s.allocations[2].size = 32;
         return s;
       }(),
       CompileError::memory("phase 0 transfer of tensor 0 from tile 0 to tile 1 moves 64 bytes into a staging "
                            "allocation of 32 bytes at 0x50000")},
      {"transfer larger than the home it reads",
       [] {
         Schedule s = valid_schedule();
         s.allocations[0].size = 48;
         return s;
       }(),
       CompileError::memory("phase 0 transfer of tensor 0 from tile 0 to tile 1 reads 64 bytes from an allocation of "
                            "48 bytes at 0x58000")},
      {"nothing to read",
       [] {
         Schedule s = valid_schedule();
         s.allocations.erase(s.allocations.begin());
         return s;
       }(),
       CompileError::graph("phase 0 transfer of tensor 0 from tile 0 to tile 1 has no allocation to read on the "
                           "source")},
      {"relay larger than the staging it forwards", relay_schedule(64, 32, false),
       CompileError::memory("phase 0 transfer of tensor 0 from tile 1 to tile 2 reads 64 bytes from an allocation of "
                            "32 bytes at 0x50000")},
      {"resend larger than the earlier staging copy", relay_schedule(64, 64, true),
       CompileError::memory("phase 2 transfer of tensor 0 from tile 1 to tile 2 reads 64 bytes from an allocation of "
                            "32 bytes at 0x50000")},
  };
  ASSERT_TRUE(verify_schedule(relay_schedule(32, 32, false)).has_value());
  ASSERT_TRUE(verify_schedule(relay_schedule(64, 32, true)).has_value());  // the relay sends its home
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = verify_schedule(c.schedule);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << r.error().to_string();
  }
}

// Tile 1 receives tensor 0 from tile 0 in each of `phases` exchange phases (2k), each into a new
// 64-byte buffer at the window's base, and reads it in the compute phase after (2k + 1): the
// reuse a chip-scale plan makes of its receive window.
Schedule reused_window_schedule(std::size_t phases) {
  Schedule s;
  s.tile_count = 3;
  s.allocations.push_back({TensorId{0}, 0, 0x58000, 64, 0, kLiveForever, AllocationKind::Home{}});
  s.allocations.push_back({TensorId{1}, 1, 0x58000, 64, 0, kLiveForever, AllocationKind::Home{}});
  for (std::size_t k = 0; k < phases; ++k) {
    s.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}});
    KernelCommand cmd;
    cmd.tile = 1;
    cmd.output = TensorId{1};
    cmd.inputs = {TensorId{0}};
    s.phases.push_back(Phase::Compute{OpId{0}, {cmd}});
    s.allocations.push_back({TensorId{0}, 1, 0x50000, 64, 2 * k, 2 * k + 2, AllocationKind::ExchangeStaging{2 * k}});
  }
  return s;
}

// Receive buffers reused phase after phase, in any order and at several sizes, are no conflict;
// the first conflict is still the one a sweep of the tiles in order meets first, and a tile
// violation of a transfer or command still comes before any other.
TEST(VerifySchedule, ReusedReceiveBuffersAndTheFirstViolation) {
  struct Case {
    const char* what;
    void (*mutate)(Schedule&);
    std::optional<CompileError> expected;
  } cases[] = {
      {"in order", [](Schedule&) {}, std::nullopt},
      {"out of order", [](Schedule& s) { std::swap(s.allocations[2], s.allocations[4]); }, std::nullopt},
      {"another size at one address",
       [](Schedule& s) {
         s.allocations[3].size = 32;
         s.phases[2].exchange()->transfers[0].bytes = 32;
       },
       std::nullopt},
      {"an alias on its source",
       [](Schedule& s) {
         s.allocations.push_back({TensorId{2}, 1, 0x58000, 64, 1, 2, AllocationKind::HomeAlias{TensorId{1}}});
       },
       std::nullopt},
      {"lifetimes that meet", [](Schedule& s) { s.allocations[3].live_until = 5; },
       CompileError::memory("tile 1: tensor 0 at 0x50000..0x50040 in phases [2, 5) conflicts with tensor 0 at "
                            "0x50000..0x50040 in phases [4, 6)")},
      {"an earlier tile's conflict comes first",
       [](Schedule& s) {
         s.allocations.push_back({TensorId{3}, 2, 0x58000, 64, 0, 1, AllocationKind::Home{}});
         s.allocations.push_back({TensorId{4}, 2, 0x58020, 64, 0, 1, AllocationKind::Home{}});
         s.allocations.push_back({TensorId{5}, 0, 0x58020, 64, 0, 1, AllocationKind::Home{}});
       },
       CompileError::memory("tile 0: tensor 0 at 0x58000..0x58040 in phases [0, 18446744073709551615) conflicts "
                            "with tensor 5 at 0x58020..0x58060 in phases [0, 1)")},
      {"a command's tile before a conflict",
       [](Schedule& s) {
         s.allocations[3].live_until = 5;
         s.phases[5].compute()->commands[0].tile = 3;
       },
       CompileError::graph("phase 5 command writing tensor 1 runs on tile 3 outside the schedule's 3 tiles")},
      {"a later transfer's tile before an earlier missing buffer",
       [](Schedule& s) {
         s.allocations.erase(s.allocations.begin() + 2);
         s.phases[4].exchange()->transfers[0].destination_tile = 7;
       },
       CompileError::graph("phase 4 transfer of tensor 0 from tile 0 to tile 7 leaves the schedule's 3 tiles")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s = reused_window_schedule(4);
    c.mutate(s);
    auto r = verify_schedule(s);
    if (!c.expected) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.expected) << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace zar
