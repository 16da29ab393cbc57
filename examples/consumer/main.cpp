// Compiles the default encoder layer, prints a short summary, then shows how a CompileError reads.
#include <fmt/format.h>

#include "zar/compiler/zar.hpp"

int main() {
  auto graph = zar::encoder_graph(zar::EncoderConfig{});
  if (!graph) {
    fmt::print(stderr, "consumer: {}\n", graph.error());
    return 1;
  }
  auto schedule = zar::compile(*graph, zar::CompilerOptions{});
  if (!schedule) {
    fmt::print(stderr, "consumer: {}\n", schedule.error());
    return 1;
  }
  auto programs = schedule->lower_tile_programs(zar::exchange::Topology::v420());
  if (!programs) {
    fmt::print(stderr, "consumer: {}\n", programs.error());
    return 1;
  }
  fmt::print("encoder layer: {} phases, {} allocations, {} tile programs\n", schedule->phases.size(),
             schedule->allocations.size(), programs->size());

  // A caller's mistake comes back as a value; to_string() (or fmt's "{}") gives its fixed text.
  zar::BlockedGemmConfig config;  // all zero: rejected
  auto plan = zar::plan_blocked_gemm(config);
  if (!plan) fmt::print("expected error: {}\n", plan.error().to_string());
  return 0;
}
