// The compiled default encoder layer, lowered end to end.

#include <gtest/gtest.h>

#include "zar/compiler/graph/encoder.hpp"
#include "zar/compiler/lowering/lowering_test_util.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/compile.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/topology.hpp"

namespace zar {
namespace {

// Builds the default encoder graph, compiles it with default options and verifies the schedule. It
// uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
Schedule compiled_encoder() {
  auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value()) << schedule.error().to_string();
  EXPECT_TRUE(verify_schedule(*schedule).has_value());
  return std::move(*schedule);
}

TEST(EncoderLowering, LowersToOneNonEmptyProgramPerTile) {
  const Schedule schedule = compiled_encoder();
  const exchange::Topology topology = exchange::Topology::v420();

  auto exchanges = schedule.lower_exchanges(topology);
  ASSERT_TRUE(exchanges.has_value()) << exchanges.error().to_string();
  ASSERT_FALSE(exchanges->empty());
  for (const LoweredExchangePhase& phase : *exchanges) {
    SCOPED_TRACE(phase.phase);
    // Each lowered exchange phase must have consistent rows.
    lowering_test::expect_rows_consistent(phase);
  }

  auto programs = schedule.lower_tile_programs(topology);
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  // Expects 64 programs, one per tile.
  ASSERT_EQ(programs->size(), 64u);
  // Every tile walks through every epoch and every compute phase, in phase order.
  std::vector<std::size_t> expected_phases;
  // Expected phases are every compute phase and every exchange phase with at least one transfer.
  // Exchange phases without transfers are excluded.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].is_compute() || !schedule.phases[p].exchange()->transfers.empty())
      expected_phases.push_back(p);
  }
  for (const LoweredTileProgram& program : *programs) {
    SCOPED_TRACE(program.tile);
    EXPECT_FALSE(program.steps.empty());
    std::vector<std::size_t> phases;
    for (const LoweredTileStep& step : program.steps) {
      // A step's phase comes from whichever variant it holds: exchange, compute or idle compute.
      const std::size_t p = step.exchange()  ? step.exchange()->phase
                            : step.compute() ? step.compute()->command->phase
                                             : step.idle_compute()->phase;
      // Consecutive steps of one phase collapse into a single entry, so the list records the order
      // in which phases are visited.
      if (phases.empty() || phases.back() != p) phases.push_back(p);
    }
    EXPECT_EQ(phases, expected_phases);
  }
  // Lowering the same schedule a second time must give equal programs.
  EXPECT_EQ(schedule.lower_tile_programs(topology), programs);
}

}  // namespace
}  // namespace zar
