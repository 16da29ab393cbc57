/*
 * Tests lowering a schedule into per-tile programs, built on a four-tile schedule with one
 * exchange phase and one compute phase. Each tile must get one exchange step and then a compute
 * step or an idle step. The tests also check that exchange rows are shared rather than copied,
 * that compute inputs resolve to the staging buffer written by the exchange, and that a tile's
 * commands keep their order and share one block. Error reporting and the info event are checked
 * too.
 */
#include "zar/compiler/lowering/tile_programs.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "zar/compiler/lowering/lowering_test_util.hpp"
#include "zar/exchange/topology.hpp"
#include "zar/log/capture.hpp"

namespace zar {
namespace {

// A function-local static builds the topology once, so every test lowers against the same object
// and the returned reference stays valid.
const exchange::Topology& v420() {
  static const exchange::Topology topology = exchange::Topology::v420();
  return topology;
}

constexpr TensorId X{0};
constexpr TensorId Y{1};

// Arguments, specialization and metadata are fixed values, so the tests can check that lowering
// passes them through unchanged.
KernelCommand command_on(std::uint16_t tile, TensorId output, CommandInputs inputs) {
  KernelCommand c;
  c.tile = tile;
  c.output = output;
  c.inputs = std::move(inputs);
  c.arguments = {7, 8};
  c.specialization.operation = CowString("add");
  c.specialization.role = CowString("body");
  c.metadata.insert_or_assign(CowString("label"), "y");
  return c;
}

// Four tiles: phase 0 moves X from tile 0 to tile 1; phase 1 computes Y from X on tile 1.
Schedule four_tiles() {
  Schedule s;
  s.tile_count = 4;
  s.phases.push_back(Phase::Exchange{{{0, 1, X, 16}}});
  s.phases.push_back(Phase::Compute{OpId{5}, {command_on(1, Y, {X, X})}});
  // Tile 1 holds X twice: a staging copy at 0x50000 tagged for exchange phase 0 and live from
  // phase 0 until 1, and a home copy at 0x58100. Y's home on tile 1 starts at phase 1, where it is
  // computed.
  s.allocations = {
      {X, 0, 0x58000, 16, 0, kLiveForever, AllocationKind::Home{}},
      {X, 1, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}},
      {X, 1, 0x58100, 16, 0, kLiveForever, AllocationKind::Home{}},
      {Y, 1, 0x58200, 16, 1, kLiveForever, AllocationKind::Home{}},
  };
  return s;
}

TEST(LowerTilePrograms, InterleavesExchangeRowsAndResolvedCommands) {
  const Schedule s = four_tiles();
  // lower_tile_programs lowers the exchanges itself. The separate lower_exchanges call gives an
  // independent lowering to compare rows against, and those rows compare by their words.
  auto programs = s.lower_tile_programs(v420());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  auto exchanges = s.lower_exchanges(v420());
  ASSERT_TRUE(exchanges.has_value());
  const LoweredExchangeEpoch& epoch = (*exchanges)[0].epochs.at(0);

  ASSERT_EQ(programs->size(), 4u);
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    SCOPED_TRACE(tile);
    const LoweredTileProgram& program = (*programs)[tile];
    EXPECT_EQ(program.tile, tile);
    ASSERT_EQ(program.steps.size(), 2u);
    const auto* exchange = program.steps[0].exchange();
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->phase, 0u);
    EXPECT_EQ(exchange->epoch, 0u);
    EXPECT_EQ(exchange->row, epoch.row_for(tile));
    // Only tile 1 has a command. Every other tile gets IdleCompute carrying the op and the
    // schedule's phase index 1.
    if (tile == 1) continue;
    EXPECT_EQ(program.steps[1], (LoweredTileStep{LoweredTileStep::IdleCompute{OpId{5}, 1}}));
  }
  // Tile 0 sends X, so it runs a row of its own from tile_rows rather than the idle row.
  EXPECT_EQ((*programs)[0].steps[0].exchange()->row, epoch.tile_rows.at(0));
  // Idle tiles share one row.
  EXPECT_EQ((*programs)[2].steps[0].exchange()->row.data(), (*programs)[3].steps[0].exchange()->row.data());
  // The idle row's words are pinned here, so any change to their encoding shows up in this test.
  EXPECT_EQ((*programs)[2].steps[0].exchange()->row,
            (std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));

  // X was received in phase 0, so phase 1 reads the staging buffer, not tile 1's home copy.
  const auto* compute = (*programs)[1].steps[1].compute();
  ASSERT_NE(compute, nullptr);
  const KernelCommand& source = s.phases[1].compute()->commands[0];
  // Output address 0x58200 is Y's home. X appears twice in the inputs, so it resolves twice, both
  // times to the staging address 0x50000.
  EXPECT_EQ(*compute->command, (LoweredComputeCommand{OpId{5},
                                                      1,
                                                      Y,
                                                      {X, X},
                                                      0x58200,
                                                      {0x50000, 0x50000},
                                                      source.arguments,
                                                      source.specialization,
                                                      source.metadata}));
}

TEST(LowerTilePrograms, CommandsOfOneTileKeepTheirOrder) {
  Schedule s = four_tiles();
  // Tensor 2 gets a home on tile 1 from phase 1 on. The command added for it has no inputs, so its
  // input_addresses stay empty.
  s.allocations.push_back({TensorId{2}, 1, 0x58300, 16, 1, kLiveForever, AllocationKind::Home{}});
  s.phases[1].compute()->commands.push_back(command_on(1, TensorId{2}, {}));
  auto programs = s.lower_tile_programs(v420());
  ASSERT_TRUE(programs.has_value());
  const auto& steps = (*programs)[1].steps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].compute()->command->output, Y);
  EXPECT_EQ(steps[2].compute()->command->output, TensorId{2});
  EXPECT_EQ(steps[2].compute()->command->output_address, 0x58300u);
  // The commands of one lowering sit in one block that their steps own together.
  const auto& first = steps[1].compute()->command;
  const auto& second = steps[2].compute()->command;
  // When neither pointer orders before the other, they share one control block: both commands live
  // in the same owned block.
  EXPECT_FALSE(first.owner_before(second) || second.owner_before(first));
  // Lowering is deterministic.
  EXPECT_EQ(s.lower_tile_programs(v420()), programs);
}

TEST(LowerTilePrograms, AssemblingFromLoweredExchangesKeepsThemWhole) {
  const Schedule s = four_tiles();
  // The index is built over s.allocations, which assemble_tile_programs requires.
  const AllocationIndex index(s.allocations);
  auto exchanges = s.lower_exchanges_with_index(v420(), index);
  ASSERT_TRUE(exchanges.has_value());
  // The copy taken here lets the test show that assembling leaves the lowered exchanges unchanged.
  const auto before = *exchanges;
  auto programs = assemble_tile_programs(s, index, *exchanges);
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  EXPECT_EQ(*programs, *s.lower_tile_programs(v420()));
  EXPECT_EQ(*exchanges, before);
  // The steps run the epoch's own rows, shared rather than copied.
  const LoweredExchangeEpoch& epoch = (*exchanges)[0].epochs.at(0);
  // Equal data pointers show the step holds the epoch's own row rather than a copy.
  EXPECT_EQ((*programs)[1].steps[0].exchange()->row.data(), epoch.tile_rows.at(1).data());
  // An exchange phase the caller left out is reported, not skipped.
  auto missing = assemble_tile_programs(s, index, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CompileError::graph("missing lowered exchange phase 0"));
}

// Each case breaks one thing in the base schedule. Tile 4 equals the tile count, so it is out of
// range. pop_back removes Y's home. Tensor 3 has no allocation at all. Removing index 1 drops X's
// staging, so the exchange lowering fails and its error passes through unchanged.
TEST(LowerTilePrograms, ReportsErrors) {
  struct Case {
    const char* what;
    void (*mutate)(Schedule&);
    CompileError expected;
  } cases[] = {
      {"command tile", [](Schedule& s) { s.phases[1].compute()->commands[0].tile = 4; },
       CompileError::graph("compute command tile 4 exceeds tile count 4")},
      {"output without home", [](Schedule& s) { s.allocations.pop_back(); },
       CompileError::memory("missing home allocation for tensor 1 on tile 1")},
      {"input without home or staging", [](Schedule& s) { s.phases[1].compute()->commands[0].inputs = {TensorId{3}}; },
       CompileError::memory("missing home allocation for tensor 3 on tile 1")},
      {"exchange errors pass through", [](Schedule& s) { s.allocations.erase(s.allocations.begin() + 1); },
       CompileError::memory("missing staging allocation for tensor 0 on tile 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s = four_tiles();
    c.mutate(s);
    auto programs = s.lower_tile_programs(v420());
    ASSERT_FALSE(programs.has_value());
    EXPECT_EQ(programs.error(), c.expected);
  }
}

TEST(LowerTilePrograms, EmitsEvent) {
  // Events emitted while the guard is in scope are recorded in capture, and with_message then
  // filters them.
  auto capture = std::make_shared<log::CapturingSubscriber>();
  log::ScopedSubscriber guard(capture);
  ASSERT_TRUE(four_tiles().lower_tile_programs(v420()).has_value());
  const auto events = capture->with_message("lowered per-tile programs");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "zar_compiler");
  // The field is rendered as text and equals the schedule's tile_count of 4.
  EXPECT_EQ(events[0].field("tiles"), "4");
}

}  // namespace
}  // namespace zar
