/*
 * Tests the scale patcher on a real blocked FP8 GEMM plan. One helper plans a 320 x 64 x 64 GEMM
 * with a chosen uniform scale, and another collects the expansion commands inside a window of
 * phases. The tests cover patching every wave, limiting the patch to a phase range, and each error
 * path, including whether the failed call left the schedule equal to the planned one.
 */
#include "zar/compiler/gemm/f8_weight_scales.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/schedule/verify.hpp"

namespace zar {
namespace {

// 320 x 64 x 64 with FP8 weights on 4 tiles: five output blocks in two waves, each wave
// exchange, widening, product, evacuation and copy phases.
BlockedGemmPlan fp8_plan(bool metadata, std::int8_t scale = 0) {
  auto plan = plan_blocked_gemm(BlockedGemmConfig{
      .rows = 320,
      .inner_dimension = 64,
      .columns = 64,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = 64,
      .tile_count = 4,
      .data_base = 0xa0000,
      .data_limit = 0xe8000,
      .data_type = GemmDataType::F16F8Weights{scale},
      .retain_profile_metadata = metadata,
  });
  // EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
  // value.
  EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
  EXPECT_TRUE(verify_schedule(plan->schedule).has_value());
  return std::move(*plan);
}

// `to` defaults to SIZE_MAX and is clamped to the phase count, so the default collects up to the
// last phase.
std::vector<const KernelCommand*> expansions(const Schedule& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  std::vector<const KernelCommand*> out;
  for (std::size_t p = from; p < std::min(to, s.phases.size()); ++p)
    if (const auto* c = s.phases[p].compute())
      for (const KernelCommand& command : c->commands)
        if (command.specialization.operation.view() == "expand_f8_f143_to_f16") out.push_back(&command);
  return out;
}

TEST(SetF8WeightBlockScales, PatchesEveryExpansionOfEveryWave) {
  BlockedGemmPlan plan = fp8_plan(true);
  // -7 should appear as argument byte 249 and as the metadata text "-7".
  const std::vector<std::int8_t> scales(plan.right.size(), -7);
  ASSERT_TRUE(set_f8_weight_block_scales(plan.schedule, plan.right, scales).has_value());
  const auto patched = expansions(plan.schedule);
  ASSERT_EQ(patched.size(), 5u);  // one per output block, in both waves
  for (const KernelCommand* command : patched) {
    EXPECT_EQ(command->arguments[1], 249u);
    ASSERT_NE(command->metadata.find("f143_scale"), nullptr);
    EXPECT_EQ(*command->metadata.find("f143_scale"), "-7");
  }
  for (const BlockPlacement& right : plan.right) {
    for (const Allocation& a : plan.schedule.allocations)
      if (a.tensor == right.tensor && a.kind.is_home()) {
        EXPECT_EQ(a.size, 64u * 64u);  // one byte a weight
      }
  }
  EXPECT_TRUE(verify_schedule(plan.schedule).has_value());

  // Without profile metadata only the argument changes.
  BlockedGemmPlan bare = fp8_plan(false);
  // A single scale succeeds, which shows plan.right holds exactly one block: the 64 x 64 weights
  // form one block that all five expansions read.
  ASSERT_TRUE(set_f8_weight_block_scales(bare.schedule, bare.right, std::vector<std::int8_t>{100}).has_value());
  for (const KernelCommand* command : expansions(bare.schedule)) {
    EXPECT_EQ(command->arguments[1], 100u);
    EXPECT_TRUE(command->metadata.empty());
  }
}

TEST(SetF8WeightBlockScales, PhaseRangeLimitsThePatch) {
  // The planned scale 3 marks the commands the patch must leave alone.
  BlockedGemmPlan plan = fp8_plan(true, 3);
  // The second wave starts at phase 5.
  ASSERT_TRUE(set_f8_weight_block_scales_in_phases(plan.schedule, {5, 10}, plan.right, std::vector<std::int8_t>{-1})
                  .has_value());
  // The first wave keeps the planned byte, and planning alone adds no "f143_scale" entry even
  // though metadata is kept.
  for (const KernelCommand* command : expansions(plan.schedule, 0, 5)) {
    EXPECT_EQ(command->arguments[1], 3u);
    EXPECT_EQ(command->metadata.find("f143_scale"), nullptr);
  }
  // -1 is stored as byte 255.
  for (const KernelCommand* command : expansions(plan.schedule, 5)) EXPECT_EQ(command->arguments[1], 255u);
}

TEST(SetF8WeightBlockScales, Failures) {
  const BlockedGemmPlan original = fp8_plan(true);
  const BlockPlacement& right = original.right[0];
  const BlockPlacement& left = original.left[0];
  // `unchanged` says whether the failed call must leave the schedule equal to the original. It is
  // false only for the left block: the right block's expansions are rewritten before the final
  // count finds that no expansion reads the left block. Phases 3 to 5 hold no expansions, so that
  // case fails without patching anything.
  struct Case {
    const char* what;
    PhaseRange range;
    std::vector<BlockPlacement> blocks;
    std::vector<std::int8_t> scales;
    const char* message;
    bool unchanged;
  } cases[] = {
      {"one scale fewer", {0, 10}, {right}, {}, "FP8 weight block and scale counts differ", true},
      {"same block twice", {0, 10}, {right, right}, {1, 2}, "FP8 weight block tensors are not unique", true},
      {"range beyond the last phase",
       {0, 11},
       {right},
       {1},
       "FP8 scale patch phase range is outside the schedule",
       true},
      {"inverted range", {4, 3}, {}, {}, "FP8 scale patch phase range is outside the schedule", true},
      {"a block no expansion reads",
       {0, 10},
       {right, left},
       {1, 2},
       "some FP8 weight blocks have no expansion command",
       false},
      {"range without expansions", {3, 5}, {right}, {1}, "some FP8 weight blocks have no expansion command", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so a partly patched schedule does not leak into the next
    // case.
    Schedule schedule = original.schedule;
    auto result = set_f8_weight_block_scales_in_phases(schedule, c.range, c.blocks, c.scales);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.message));
    if (c.unchanged) {
      EXPECT_EQ(schedule, original.schedule);
    }
  }

  Schedule schedule = original.schedule;
  // An empty range at the schedule's end with no blocks succeeds and changes nothing; {0, 11}
  // failing above shows there are 10 phases.
  EXPECT_TRUE(set_f8_weight_block_scales_in_phases(schedule, {10, 10}, {}, {}).has_value());
  EXPECT_EQ(schedule, original.schedule);

  // Drops the last argument of a command that the expected error shows is an expansion, leaving it
  // with fewer than two arguments.
  schedule.phases[1].compute()->commands[2].arguments.pop_back();
  auto missing = set_f8_weight_block_scales(schedule, original.right, std::vector<std::int8_t>{1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CompileError::graph("FP8 expansion command has no scale argument"));
}

}  // namespace
}  // namespace zar
