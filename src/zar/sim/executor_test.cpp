/*
 * Tests execute_tile_programs end to end on the v420 topology, using a two-tile schedule that the
 * compiler lowers: tile 0 sends 16 bytes to tile 1, then tile 1 runs one command on them. One test
 * checks that the bytes arrive and that the copy reproduces them. The other checks the exact error
 * text for a missing kernel, for refused arguments, and for a send of bytes never written.
 */
#include "zar/sim/executor.hpp"

#include <gtest/gtest.h>

#include "zar/compiler/lowering/exchange_lowering.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/sim/gemm_kernels.hpp"

namespace zar::sim {
namespace {

// The topology is built once and shared, because every lowering and execution call takes it by
// reference.
const exchange::Topology& v420() {
  static const exchange::Topology topology = exchange::Topology::v420();
  return topology;
}

// Tile 0 sends tensor 0 (16 bytes at 0x1000) to tile 1 (staging 0x50000); tile 1 then runs one
// command of `operation` that reads it and writes tensor 1 at 0x2000.
Schedule send_then_compute(const char* operation, CommandArguments arguments) {
  Schedule s;
  s.tile_count = 2;
  s.allocations = {
      {TensorId{0}, 0, 0x1000, 16, 0, kLiveForever, AllocationKind::Home{}},
      {TensorId{0}, 1, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}},
      {TensorId{1}, 1, 0x2000, 16, 0, kLiveForever, AllocationKind::Home{}},
  };
  s.phases.push_back(Phase::Exchange{{{0, 1, TensorId{0}, 16}}});
  KernelCommand command;
  command.tile = 1;
  command.output = TensorId{1};
  command.inputs = {TensorId{0}, TensorId{0}};
  command.arguments = std::move(arguments);
  command.specialization.operation = CowString::borrowed(operation);
  s.phases.push_back(Phase::Compute{OpId{1}, {command}});
  return s;
}

// Only the copy kernel is registered, so any other operation is reported as lacking a host kernel.
Result<ExecutionSummary> run(const Schedule& s, TileMemory& memory) {
  auto exchanges = s.lower_exchanges(v420());
  auto programs = s.lower_tile_programs(v420());
  EXPECT_TRUE(exchanges && programs);
  KernelRegistry kernels;
  add_copy_kernel(kernels);
  return execute_tile_programs(*programs, *exchanges, v420(), kernels, memory);
}

TEST(ExecuteTilePrograms, MovesBytesThenRunsTheCommand) {
  TileMemory memory(2);
  std::vector<std::byte> data(16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 3 + 1);
  ASSERT_TRUE(memory.write(0, 0x1000, data).has_value());
  // The 16 bytes are 2 units of u64, and the copy arguments are [units, units / 6, units % 6],
  // which gives [2, 0, 2].
  auto summary = run(send_then_compute("copy_u64", {2, 0, 2}), memory);
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->commands, 1u);
  // One receive of 4 words at 4 bytes each accounts for all 16 bytes.
  EXPECT_EQ(summary->bytes_moved, 16u);
  EXPECT_EQ(summary->timing.epochs, 1u);
  std::vector<std::byte> out(16);
  ASSERT_TRUE(memory.read(1, 0x2000, out).has_value());
  // The bytes reach tile 1's output only by way of the exchange to staging and then the copy.
  EXPECT_EQ(out, data);
}

TEST(ExecuteTilePrograms, ReportsWhatItCannotRun) {
  struct Case {
    const char* name;
    Schedule schedule;
    bool load;
    std::string expected;
  } cases[] = {
      {"a kernel the model lacks", send_then_compute("gelu_f16", {}), true,
       "kernel not executable: no host kernel for \"gelu_f16\" (tile 1, compute phase 1)"},
      {"arguments the kernel refuses", send_then_compute("copy_u64", {2, 1, 0}), true,
       "kernel not executable: compute phase 1, tile 1, \"copy_u64\" writing tensor 1: \"copy_u64\" on tile 1 takes "
       "an input and the arguments [units, units / 6, units % 6], not [2, 1, 0]"},
      {"a send of bytes never stored", send_then_compute("copy_u64", {2, 0, 2}), false,
       "tile memory fault: exchange phase 0 epoch 0: tile 0 reads 0x1000..0x1010, but byte 0x1000 was never written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileMemory memory(2);
    if (c.load) {
      // Zeros are enough here, because the read only needs the bytes to have been written.
      ASSERT_TRUE(memory.write(0, 0x1000, std::vector<std::byte>(16)).has_value());
    }
    auto summary = run(c.schedule, memory);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().to_string(), c.expected);
  }
}

}  // namespace
}  // namespace zar::sim
