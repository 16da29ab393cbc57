// The umbrella header compiles on its own and gives a user the whole pipeline.
#include "zar/compiler/zar.hpp"

#include <gtest/gtest.h>

namespace zar {
namespace {

TEST(Umbrella, EncoderFromGraphToTilePrograms) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  ASSERT_TRUE(verify_schedule(*schedule).has_value());
  auto programs = schedule->lower_tile_programs(exchange::Topology::v420());
  ASSERT_TRUE(programs.has_value());
  EXPECT_EQ(programs->size(), 64u);
}

}  // namespace
}  // namespace zar
