#include "zar/compiler/mlp/blocked_mlp.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zar/compiler/gemm/row_block.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/mlp/blocked_mlp_steps.hpp"
#include "zar/compiler/schedule/verify.hpp"
#include "zar/exchange/topology.hpp"

namespace zar {
namespace {

// Batch 64, width 128, blocks 64: 4 row shards of 16 rows x 2 column blocks = 8 output blocks, one
// wave on 8 tiles.
BlockedMlpConfig small_mlp(GemmDataType data_type = GemmDataType::F32{}) {
  return BlockedMlpConfig{.batch = 64,
                          .width = 128,
                          .layers = 3,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 16,
                          .tile_count = 8,
                          .data_base = 0xa0000,
                          .data_limit = 0xe8000,
                          .data_type = data_type};
}

std::map<std::string, std::string> metadata_map(const Metadata& metadata) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : metadata) out.emplace(key.str(), value);
  return out;
}

std::string value_of(const KernelCommand& command, std::string_view key) {
  const std::string* value = command.metadata.find(key);
  return value ? *value : "<missing>";
}

std::string_view first_operation(const Phase& phase) {
  const auto* compute = phase.compute();
  return compute && !compute->commands.empty() ? compute->commands.front().specialization.operation.view() : "";
}

// The invariants of every plan: verify_schedule passes, each compute phase's op is its own index, no
// layouts or peaks, input and output blocks pair up.
void expect_sound(const BlockedMlpConfig& config, const BlockedMlpPlan& plan) {
  const Schedule& s = plan.schedule;
  auto verified = verify_schedule(s);
  EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
  EXPECT_EQ(s.tile_count, config.tile_count);
  EXPECT_TRUE(s.layouts.empty());
  EXPECT_TRUE(s.peak_sram.empty());
  EXPECT_EQ(plan.weights.size(), config.layers);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* compute = s.phases[p].compute()) {
      EXPECT_EQ(compute->op.value, p);
    }
  }
  ASSERT_EQ(plan.input.size(), plan.output.size());
  for (std::size_t i = 0; i < plan.input.size(); ++i) {
    EXPECT_EQ(plan.input[i].row_start, plan.output[i].row_start);
    EXPECT_EQ(plan.input[i].rows, plan.output[i].rows);
    EXPECT_EQ(plan.input[i].column_start, plan.output[i].column_start);
    EXPECT_EQ(plan.input[i].columns, plan.output[i].columns);
  }
  for (const Allocation& a : s.allocations) {
    if (a.address >= config.data_base) {
      EXPECT_LE(std::uint64_t{a.address} + a.size, config.data_limit);
    }
  }
}

// ---- The chip-scale example: 8 layers of 2048 x 2048, F32, on 1,472 tiles ----

class ChipMlp : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    row_block_ = choose_gemm_row_block(512, 64, 2048, 64, 1472);
    ASSERT_TRUE(row_block_.has_value());
    config_ = BlockedMlpConfig{.batch = 512,
                               .width = 2048,
                               .layers = 8,
                               .block_dimension = 64,
                               .inner_block_dimension = 64,
                               .row_block_dimension = *row_block_,
                               .tile_count = 1472,
                               .data_base = 0xa0000,
                               .data_limit = 0xe8000,
                               .data_type = GemmDataType::F32{}};
    auto plan = plan_blocked_mlp(config_);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    plan_ = new BlockedMlpPlan(std::move(*plan));
  }
  static void TearDownTestSuite() {
    delete plan_;
    plan_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(plan_, nullptr); }

  // Ids of one layer's own plan: 1,280 left, 1,024 right and 1,280 output blocks, 1,280
  // accumulators, 1,280 widened-weight ids (unused with F32), then two evacuation ids per output
  // block, of which the last block's first (13 rows are one chunk) is the largest id used.
  static constexpr std::size_t kLayerIds = 1280 + 1024 + 3 * 1280 + 2 * 1279 + 1;
  // Phases: 32 inner blocks x (exchange, product), then evacuation and copy.
  static constexpr std::size_t kLayerPhases = 66;

  static inline std::optional<std::uint16_t> row_block_;
  static inline BlockedMlpConfig config_;
  static inline BlockedMlpPlan* plan_ = nullptr;
};

TEST_F(ChipMlp, GeometryAndPlacement) {
  EXPECT_EQ(*row_block_, 13);
  expect_sound(config_, *plan_);

  // 40 row shards (32 of 13 rows, then 8 of 12) x 32 column blocks.
  ASSERT_EQ(plan_->input.size(), 1280u);
  ASSERT_EQ(plan_->output.size(), 1280u);
  for (std::size_t i = 0; i < 1280; ++i) {
    EXPECT_EQ(plan_->input[i].rows, i < 32 * 32 ? 13 : 12) << i;
    EXPECT_EQ(plan_->input[i].tensor.value, i);
    EXPECT_EQ(plan_->input[i].address, 0xa0000u);
  }
  // Each layer needs 0x5a00 bytes on its fullest tile (tile 1: a left, a right and an output block),
  // so layer L starts at 0xa0000 + L x 0x5a00 and the output blocks above all eight.
  for (std::size_t layer = 0; layer < 8; ++layer) {
    const std::vector<BlockPlacement>& right = plan_->weights[layer];
    ASSERT_EQ(right.size(), 1024u);
    for (std::size_t j = 0; j < right.size(); ++j) EXPECT_EQ(right[j].tensor.value, layer * kLayerIds + 1280 + j);
    EXPECT_EQ(right.front().tile, 1280);
    EXPECT_EQ(right.front().address, 0xa0000u + layer * 0x5a00) << layer;
  }
  for (std::size_t i = 0; i < 1280; ++i) {
    const BlockPlacement& block = plan_->output[i];
    EXPECT_EQ(block.tensor.value, 8 * kLayerIds + i);
    EXPECT_EQ(block.tile, i);
    EXPECT_EQ(block.address, 0xcd000u);
  }
}

TEST_F(ChipMlp, PhasesAndTransitions) {
  const Schedule& s = plan_->schedule;
  ASSERT_EQ(s.phases.size(), 7 * kLayerPhases + kLayerPhases + 2);
  std::size_t gelu_phases = 0;
  std::size_t copy_phases = 0;
  for (const Phase& phase : s.phases) {
    gelu_phases += first_operation(phase) == "gelu_c16_to_a8";
    copy_phases += first_operation(phase) == "copy_u64";
  }
  EXPECT_EQ(gelu_phases, 8u);
  EXPECT_EQ(copy_phases, 1u);

  // Layer L < 7 runs without evacuation and copy (64 phases), then its transition (exchange, GELU).
  for (std::size_t layer = 0; layer < 7; ++layer) {
    const std::size_t exchange = layer * kLayerPhases + 64;
    SCOPED_TRACE(layer);
    ASSERT_TRUE(s.phases[exchange].is_exchange());
    EXPECT_TRUE(s.phases[exchange].exchange()->transfers.empty());
    const auto& gelu = s.phases[exchange + 1].compute()->commands;
    ASSERT_EQ(gelu.size(), 1280u);
    // The GELU reads accumulator k in place on tile k and writes left block k of the next layer.
    for (std::size_t k = 0; k < gelu.size(); k += 97) {
      EXPECT_EQ(gelu[k].tile, k);
      EXPECT_EQ(gelu[k].inputs.front().value, layer * kLayerIds + 1280 + 1024 + 1280 + k);
      EXPECT_EQ(gelu[k].output.value, (layer + 1) * kLayerIds + k);
    }
  }
  // The last layer is complete: its copy phase, then the final transition moves block k from the
  // last layer's output home on tile k + 1 to the MLP output block on tile k.
  EXPECT_EQ(first_operation(s.phases[7 * kLayerPhases + 65]), "copy_u64");
  const auto& transfers = s.phases[s.phases.size() - 2].exchange()->transfers;
  ASSERT_EQ(transfers.size(), 1280u);
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    const Transfer expected{static_cast<std::uint16_t>(k + 1), static_cast<std::uint16_t>(k),
                            TensorId{7 * kLayerIds + 1280 + 1024 + k}, std::uint32_t{plan_->output[k].rows} * 64 * 4};
    EXPECT_EQ(transfers[k], expected) << k;
  }
  const KernelCommand& last = s.phases.back().compute()->commands[5];
  EXPECT_EQ(last.tile, 5);
  EXPECT_EQ(last.output, plan_->output[5].tensor);
  EXPECT_EQ(last.inputs, (CommandInputs{transfers[5].tensor, transfers[5].tensor}));
  EXPECT_EQ(last.arguments, (CommandArguments{13, 2, 1}));
  EXPECT_EQ(last.specialization.operation.view(), "gelu_c16_to_a8");
  EXPECT_EQ(last.specialization.shape, (std::vector<std::size_t>{13, 64}));
  EXPECT_EQ(last.specialization.worker_count, 6);
  EXPECT_EQ(last.specialization.role.view(), "layer-7");
  EXPECT_EQ(last.specialization.alignment, 8u);
  EXPECT_EQ(metadata_map(last.metadata), (std::map<std::string, std::string>{{"columns", "64"},
                                                                             {"label", "MLP layer 7 GeLU"},
                                                                             {"layer", "7"},
                                                                             {"output_block_column", "5"},
                                                                             {"output_block_row", "0"},
                                                                             {"rows", "13"}}));
}

TEST_F(ChipMlp, CommandsCarryTheirLayer) {
  const Schedule& s = plan_->schedule;
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* compute = s.phases[p].compute();
    if (!compute) continue;
    // Phases of layer L, and the transition that reads its output, lie in [L x 66, (L + 1) x 66).
    const std::string layer = std::to_string(std::min<std::size_t>(p / kLayerPhases, 7));
    const bool gelu = first_operation(s.phases[p]).starts_with("gelu");
    const std::string prefix = "MLP layer " + layer + (gelu ? " GeLU" : ": ");
    for (const KernelCommand& command : compute->commands) {
      ASSERT_EQ(value_of(command, "layer"), layer) << p;
      ASSERT_TRUE(value_of(command, "label").starts_with(prefix)) << p << " " << value_of(command, "label");
    }
  }
  EXPECT_EQ(value_of(s.phases[3 * kLayerPhases + 1].compute()->commands.front(), "label"),
            "MLP layer 3: GEMM block (0, 0) inner block 0");
  EXPECT_EQ(value_of(s.phases[7 * kLayerPhases + 65].compute()->commands.front(), "label"),
            "MLP layer 7: store GEMM block (0, 0) rows 0..13");
}

// ---- Smaller plans, lowered ----
// (The chip-scale example takes over a second to lower here; bench W4 lowers it.)

TEST(PlanBlockedMlp, LowersForEveryDataType) {
  const struct {
    GemmDataType data_type;
    std::string_view gelu;
    std::uint32_t element_bytes;
    std::size_t product_phases;  // per layer: two inner blocks of exchange, [widening,] product
  } cases[] = {
      {GemmDataType::F32{}, "gelu_c16_to_a8", 4, 4},
      {GemmDataType::F16{}, "gelu_f16_c16_to_a16", 2, 4},
      {GemmDataType::F16F8Weights{-3}, "gelu_f16_c16_to_a16", 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.data_type));
    const BlockedMlpConfig config = small_mlp(c.data_type);
    auto plan = plan_blocked_mlp(config);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    expect_sound(config, *plan);
    const Schedule& s = plan->schedule;

    auto programs = s.lower_tile_programs(exchange::Topology::v420());
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    ASSERT_EQ(programs->size(), 8u);

    // Layers 0 and 1 with a transition each; layer 2 with its evacuation and copy; the final
    // transition.
    const std::size_t p = c.product_phases;
    ASSERT_EQ(s.phases.size(), 3 * p + 8);
    auto lowered_command = [&](std::uint16_t tile, std::size_t phase) -> const LoweredComputeCommand* {
      for (const LoweredTileStep& step : (*programs)[tile].steps) {
        const auto* compute = step.compute();
        if (compute && compute->command->phase == phase) return compute->command.get();
      }
      return nullptr;
    };

    // The GELU between layers 0 and 1 reads accumulator 3 in place at 0x80000 on tile 3, whose
    // recorded lifetime ended with the dropped evacuation, at the GELU's own phase, and writes left
    // block 3 of layer 1 in its resident home.
    EXPECT_TRUE(s.phases[p].exchange()->transfers.empty());
    EXPECT_EQ(first_operation(s.phases[p + 1]), c.gelu);
    const KernelCommand& gelu = s.phases[p + 1].compute()->commands[3];
    const Allocation* accumulator = nullptr;
    const Allocation* left_home = nullptr;
    for (const Allocation& a : s.allocations) {
      if (a.tile != 3 || !a.kind.is_home()) continue;
      if (a.tensor == gelu.inputs.front()) accumulator = &a;
      if (a.tensor == gelu.output) left_home = &a;
    }
    ASSERT_NE(accumulator, nullptr);
    ASSERT_NE(left_home, nullptr);
    EXPECT_EQ(accumulator->live_until, p + 1);
    EXPECT_EQ(left_home->live_until, kLiveForever);
    const LoweredComputeCommand* forwarded = lowered_command(3, p + 1);
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(forwarded->input_addresses[0], 0x80000u);
    EXPECT_EQ(forwarded->output_address, left_home->address);
    EXPECT_EQ(forwarded->arguments, (CommandArguments{16, 2, 4}));

    // The final GELU on tile 3 reads block 3 received from tile 4 and writes MLP output block 3.
    for (const Transfer& t : s.phases[3 * p + 6].exchange()->transfers) {
      EXPECT_EQ(t.source_tile, (t.destination_tile + 1) % 8);
      EXPECT_EQ(t.bytes, 16 * 64 * c.element_bytes);
    }
    const LoweredComputeCommand* final_gelu = lowered_command(3, 3 * p + 7);
    ASSERT_NE(final_gelu, nullptr);
    EXPECT_EQ(final_gelu->input_addresses[0], 0x50000u);
    EXPECT_EQ(final_gelu->output_address, plan->output[3].address);
  }
}

TEST(PlanBlockedMlp, FinalBlockAboveOneTransferFailsInLowering) {
  // 65 F32 rows x 64 columns = 16,640 bytes: planned, then refused by the verifier (its staging
  // runs past the exchange window) and by the exchange encoder.
  BlockedMlpConfig config = small_mlp();
  config.batch = 65;
  config.width = 64;
  config.layers = 1;
  config.row_block_dimension = 65;
  config.tile_count = 2;
  auto plan = plan_blocked_mlp(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  auto verified = verify_schedule(plan->schedule);
  ASSERT_FALSE(verified.has_value());
  EXPECT_TRUE(verified.error().is_memory()) << verified.error().to_string();
  auto programs = plan->schedule.lower_tile_programs(exchange::Topology::v420());
  ASSERT_FALSE(programs.has_value());
  EXPECT_EQ(programs.error(), CompileError(exchange::ExchangeError::count(16640 / 4)));
}

// ---- Errors ----

TEST(PlanBlockedMlp, Errors) {
  // Two tiles, 24 rows, 64 columns: tile 0 holds the 6,144-byte F32 left block, tile 1 the
  // 16,384-byte right block and the 6,144-byte output block.
  BlockedMlpConfig tiny = small_mlp();
  tiny.batch = 24;
  tiny.width = 64;
  tiny.layers = 1;
  tiny.row_block_dimension = 24;
  tiny.tile_count = 2;

  struct Case {
    const char* name;
    BlockedMlpConfig config;
    CompileError error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, BlockedMlpConfig config, auto&& change, CompileError error) {
    change(config);
    cases.push_back({name, config, std::move(error)});
  };
  const CompileError unsupported =
      CompileError::graph("blocked GEMM requires a supported column block and inner blocks divisible by 8");
  add(
      "no layers", small_mlp(), [](auto& c) { c.layers = 0; },
      CompileError::graph("blocked MLP requires at least one layer"));
  add(
      "no tiles", small_mlp(), [](auto& c) { c.tile_count = 0; }, unsupported);
  add(
      "no row block", small_mlp(), [](auto& c) { c.row_block_dimension = 0; }, unsupported);
  add(
      "two waves, two layers", small_mlp(), [](auto& c) { c.tile_count = 7; },
      CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM"));
  add(
      "two waves, one layer", small_mlp(),
      [](auto& c) {
        c.tile_count = 7;
        c.layers = 1;
      },
      CompileError::graph("MLP transition assigns multiple blocks to one destination tile"));
  add(
      "inner block differs", small_mlp(), [](auto& c) { c.inner_block_dimension = 32; },
      CompileError::graph("MLP activation block counts differ between layers"));
  add(
      "output blocks exhaust the range", tiny, [](auto& c) { c.data_limit = c.data_base + 0x5800; },
      CompileError::memory("MLP resident data exhausts tile 0: 0xa7000 exceeds 0xa5800"));
  add(
      "output address overflows", tiny,
      [](auto& c) {
        c.data_base = 0xffff9020;
        c.data_limit = 0xffffffff;
      },
      CompileError::memory("MLP output address overflow"));
  // FP8 right blocks count at two bytes per weight: the 4,096-byte block at the top reaches past 2^32.
  add(
      "resident range overflows", tiny,
      [](auto& c) {
        c.data_type = GemmDataType::F16F8Weights{0};
        c.data_base = 0xffffe020;
        c.data_limit = 0xffffffff;
      },
      CompileError::memory("MLP resident range overflow"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_blocked_mlp(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error) << plan.error().to_string();
  }
}

// ---- The composition steps on their own ----

TEST(BlockedMlpSteps, AppendScheduleShiftsPhases) {
  std::vector<Phase> phases(20, Phase(Phase::Exchange{}));
  std::vector<Allocation> allocations = {{TensorId{1}, 0, 0x60000, 32, 0, kLiveForever, AllocationKind::Home{}}};
  Schedule layer;
  layer.tile_count = 2;
  layer.allocations = {
      {TensorId{2}, 0, 0x60000, 32, 0, 5, AllocationKind::Home{}},
      {TensorId{3}, 1, 0x70000, 32, 0, kLiveForever, AllocationKind::Home{}},
      {TensorId{4}, 1, 0x50000, 32, 3, kLiveForever, AllocationKind::ExchangeStaging{3}},
  };
  layer.phases = {Phase::Exchange{}, Phase::Compute{OpId{1}, {}}};
  ASSERT_TRUE(detail::append_schedule(phases, allocations, layer).has_value());
  EXPECT_TRUE(layer.phases.empty());
  EXPECT_TRUE(layer.allocations.empty());
  ASSERT_EQ(phases.size(), 22u);
  EXPECT_EQ(phases[21].compute()->op, OpId{21});
  ASSERT_EQ(allocations.size(), 4u);
  EXPECT_EQ(allocations[1].live_from, 20u);
  EXPECT_EQ(allocations[1].live_until, 25u);
  EXPECT_EQ(allocations[2].live_from, 0u);  // resident: unchanged
  EXPECT_EQ(allocations[2].live_until, kLiveForever);
  EXPECT_EQ(allocations[3].live_from, 23u);
  EXPECT_EQ(allocations[3].live_until, kLiveForever);
  EXPECT_EQ(allocations[3].kind, AllocationKind(AllocationKind::ExchangeStaging{23}));

  const struct {
    Allocation allocation;
    std::size_t op;
    const char* error;
  } overflows[] = {
      {{TensorId{1}, 0, 0, 32, 0, kLiveForever - 1, AllocationKind::Home{}}, 0, "MLP allocation phase overflow"},
      {{TensorId{1}, 0, 0, 32, 0, 1, AllocationKind::ExchangeStaging{kLiveForever}}, 0, "MLP staging phase overflow"},
      {{TensorId{1}, 0, 0, 32, 0, 1, AllocationKind::Home{}}, kLiveForever, "MLP operation ID overflow"},
  };
  for (const auto& o : overflows) {
    SCOPED_TRACE(o.error);
    Schedule bad;
    bad.allocations = {o.allocation};
    bad.phases = {Phase::Compute{OpId{o.op}, {}}};
    auto result = detail::append_schedule(phases, allocations, bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(o.error));
    EXPECT_EQ(phases.size(), 22u);  // the composed lists are kept
  }
}

TEST(BlockedMlpSteps, DeferAndTransitionRejectUnexpectedPlans) {
  const BlockedGemmConfig gemm{.rows = 64,
                               .inner_dimension = 128,
                               .columns = 128,
                               .block_dimension = 64,
                               .inner_block_dimension = 64,
                               .row_block_dimension = 16,
                               .tile_count = 8,
                               .data_base = 0xa0000,
                               .data_limit = 0xe8000,
                               .data_type = GemmDataType::F32{},
                               .retain_profile_metadata = true};
  auto planned = plan_blocked_gemm(gemm);
  ASSERT_TRUE(planned.has_value());

  {
    BlockedGemmPlan plan = *planned;
    auto accumulators = detail::defer_single_wave_output(plan);
    ASSERT_TRUE(accumulators.has_value());
    ASSERT_EQ(accumulators->size(), 8u);
    EXPECT_EQ(plan.schedule.phases.size(), 4u);  // two inner blocks; evacuation and copy dropped
    for (std::size_t k = 0; k < 8; ++k) {
      const BlockPlacement& a = (*accumulators)[k];
      EXPECT_EQ(a.tensor.value, 20 + k);  // after 8 left, 4 right and 8 output ids
      EXPECT_EQ(a.tile, k);
      EXPECT_EQ(a.address, 0x80000u);
      EXPECT_EQ(a.rows, plan.output[k].rows);
      EXPECT_EQ(a.column_start, plan.output[k].column_start);
    }
    for (const Allocation& a : plan.schedule.allocations) {
      EXPECT_LT(a.live_from, 4u);
      EXPECT_FALSE(a.tensor.value >= 12 && a.tensor.value < 20) << "output home " << a.tensor.value;
    }
  }

  const auto defer_error = [&](auto&& change) {
    BlockedGemmPlan plan = *planned;
    change(plan);
    auto result = detail::defer_single_wave_output(plan);
    return result.has_value() ? std::string("ok") : result.error().message();
  };
  EXPECT_EQ(defer_error([](BlockedGemmPlan& p) { p.schedule.phases.resize(2, Phase(Phase::Exchange{})); }),
            "MLP accumulator forwarding requires a single-wave GEMM");
  EXPECT_EQ(defer_error([](BlockedGemmPlan& p) { p.schedule.tile_count = 7; }),
            "MLP accumulator forwarding requires a single-wave GEMM");
  EXPECT_EQ(defer_error([](BlockedGemmPlan& p) { p.schedule.phases[3] = Phase::Exchange{}; }),
            "MLP could not identify the final GEMM accumulator phase");
  EXPECT_EQ(defer_error([](BlockedGemmPlan& p) { p.schedule.phases[3].compute()->commands.pop_back(); }),
            "MLP could not identify the final GEMM accumulator phase");
  EXPECT_EQ(defer_error([](BlockedGemmPlan& p) {
              std::erase_if(p.schedule.allocations, [](const Allocation& a) { return a.tensor.value == 25; });
            }),
            "MLP accumulator has no home allocation");

  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::vector<BlockPlacement> shifted = planned->left;
  shifted[1].row_start += 1;
  auto transition =
      detail::append_activation_transition(phases, allocations, planned->left, shifted, 0, GemmDataType::F32{});
  ASSERT_FALSE(transition.has_value());
  EXPECT_EQ(transition.error(), CompileError::graph("MLP activation block layouts differ between layers"));

  EXPECT_EQ(detail::resident_end(BlockedGemmPlan{}, 4).error(), CompileError::graph("empty GEMM plan in MLP"));
  // Tile 1: left block 1, right block 9 and output block 0.
  EXPECT_EQ(detail::resident_end(*planned, 4).value(), 0xa0000u + 16 * 64 * 4 + 64 * 64 * 4 + 16 * 64 * 4);
}

}  // namespace
}  // namespace zar
