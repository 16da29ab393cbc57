#include "zar/compiler/schedule/verify.hpp"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(verify_schedule(s).has_value()) << verify_schedule(s).error().to_string();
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
      {"output without home", [](Schedule& s) { s.allocations[1].kind = AllocationKind::ExchangeStaging{0}; },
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

}  // namespace
}  // namespace zar
