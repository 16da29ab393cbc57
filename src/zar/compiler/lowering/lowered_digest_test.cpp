// Lowered output pinned to digests: every field of the lowered exchange phases and tile programs of
// the default encoder layer and of 1024 x 1024 x 1024 blocked GEMMs of each element type, folded
// into one 64-bit hash per workload. Any change to a word, an address, an id or an order changes
// the digest; changes to how the records are stored do not. The encoder's digest also covers the
// debug texts of its records.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "zar/compiler/core/debug.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/gemm/row_block.hpp"
#include "zar/compiler/graph/encoder.hpp"
#include "zar/compiler/lowering/exchange_lowering.hpp"
#include "zar/compiler/lowering/tile_programs.hpp"
#include "zar/compiler/schedule/compile.hpp"
#include "zar/exchange/topology.hpp"

namespace zar {
namespace {

// FNV-1a over a stream of 64-bit values; sequences add their length first so that the boundaries
// between neighbouring sequences count.
class Digest {
 public:
  // Feeds the eight bytes lowest first by shifting, so the hash is the same whatever the host byte
  // order.
  void add(std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
      hash_ ^= (value >> (8 * byte)) & 0xFF;
      hash_ *= 0x100000001B3ull;
    }
  }
  // The length goes in as a full 64-bit value before the characters, so "ab" followed by "c"
  // hashes differently from "a" followed by "bc".
  void add(std::string_view text) {
    add(text.size());
    for (char c : text) {
      hash_ ^= static_cast<unsigned char>(c);
      hash_ *= 0x100000001B3ull;
    }
  }
  // Each element is widened to 64 bits before hashing, so a tile id and a word of equal value hash
  // alike; only the count added first keeps neighbouring sequences apart.
  template <typename Sequence>
  void add_all(const Sequence& values) {
    add(static_cast<std::uint64_t>(std::size(values)));
    for (const auto& v : values) add(static_cast<std::uint64_t>(v));
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

// Hashes counts before contents at every level, and the tile rows through their (tile, words)
// iteration, so the digest sees the words and their order but not how the shared blocks hold them.
void add_exchanges(Digest& d, const std::vector<LoweredExchangePhase>& phases) {
  d.add(phases.size());
  for (const LoweredExchangePhase& phase : phases) {
    d.add(phase.phase);
    d.add(phase.cost.launches);
    d.add(phase.cost.estimated_cycles);
    d.add(phase.cost.payload_words);
    d.add(phase.epochs.size());
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      d.add(epoch.cost.launches);
      d.add(epoch.cost.estimated_cycles);
      d.add(epoch.cost.payload_words);
      d.add(epoch.groups.size());
      for (const LoweredExchangeGroup& g : epoch.groups) {
        d.add(g.source_tile);
        d.add_all(g.destination_tiles);
        d.add(g.tensor.value);
        d.add(g.bytes);
        // The addressing is hashed by its underlying number, so renumbering the enum changes the
        // digest.
        d.add(static_cast<std::uint64_t>(g.addressing));
        d.add_all(g.sender);
        d.add(g.receivers.size());
        for (const exchange::Row& row : g.receivers) d.add_all(row);
      }
      d.add(epoch.tile_rows.size());
      for (const auto& [tile, words] : epoch.tile_rows) {
        d.add(tile);
        d.add_all(words);
      }
    }
  }
}

// Folds every field of one compute command; the metadata goes in key then value, in the order its
// container iterates.
void add_command(Digest& d, const LoweredComputeCommand& c) {
  d.add(c.op.value);
  d.add(c.phase);
  d.add(c.output.value);
  d.add(c.inputs.size());
  for (TensorId t : c.inputs) d.add(t.value);
  d.add(c.output_address);
  d.add_all(c.input_addresses);
  d.add_all(c.arguments);
  d.add(c.specialization.operation.view());
  d.add_all(c.specialization.shape);
  d.add(c.specialization.worker_count);
  d.add(c.specialization.role.view());
  d.add(c.specialization.alignment);
  d.add(c.metadata.size());
  for (const auto& [key, value] : c.metadata) {
    d.add(key.view());
    d.add(value);
  }
}

void add_programs(Digest& d, const std::vector<LoweredTileProgram>& programs) {
  d.add(programs.size());
  for (const LoweredTileProgram& program : programs) {
    d.add(program.tile);
    d.add(program.steps.size());
    for (const LoweredTileStep& step : program.steps) {
      // The variant index goes first, so steps of different kinds whose following values match
      // still hash apart.
      d.add(step.value.index());
      if (const auto* e = step.exchange()) {
        d.add(e->phase);
        d.add(e->epoch);
        d.add_all(e->row);
      } else if (const auto* c = step.compute()) {
        add_command(d, *c->command);
      } else {
        // A step that is neither exchange nor compute is taken as idle compute; only its op and
        // phase enter the digest.
        d.add(step.idle_compute()->op.value);
        d.add(step.idle_compute()->phase);
      }
    }
  }
}

struct Lowered {
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
};

// Lowers the exchanges once and assembles the programs from them, as a tool does.
Lowered lower(const Schedule& schedule) {
  // One topology and one allocation index serve both the exchange lowering and the program
  // assembly, as they must agree on addresses.
  const exchange::Topology topology = exchange::Topology::v420();
  const AllocationIndex index(schedule.allocations);
  Lowered out;
  auto exchanges = schedule.lower_exchanges_with_index(topology, index);
  // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void;
  // on failure an empty result is returned, whose digest then fails too.
  EXPECT_TRUE(exchanges.has_value()) << exchanges.error().to_string();
  if (!exchanges) return out;
  out.exchanges = std::move(*exchanges);
  auto programs = assemble_tile_programs(schedule, index, out.exchanges);
  EXPECT_TRUE(programs.has_value()) << programs.error().to_string();
  // If assembly fails, the exchanges are still kept in the result and only the programs stay
  // empty.
  if (programs) out.programs = std::move(*programs);
  return out;
}

std::uint64_t digest_of(const Lowered& lowered) {
  Digest d;
  add_exchanges(d, lowered.exchanges);
  add_programs(d, lowered.programs);
  return d.value();
}

TEST(LoweredDigest, DefaultEncoderLayer) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
  const Lowered lowered = lower(*schedule);
  // The actual digest is printed in hex on failure, so a new value can be read from the message.
  EXPECT_EQ(digest_of(lowered), 0xf97124eb1eedff96ull) << std::hex << digest_of(lowered);
  // The one-call lowering gives the same programs.
  EXPECT_EQ(schedule->lower_tile_programs(exchange::Topology::v420()), lowered.programs);

  // A separate digest over the debug texts, each hashed with its length first, so text changes are
  // caught apart from the record digest.
  Digest text;
  for (const LoweredExchangePhase& phase : lowered.exchanges) text.add(debug_string(phase));
  for (const LoweredTileProgram& program : lowered.programs) text.add(debug_string(program));
  EXPECT_EQ(text.value(), 0x64d877c4baba4691ull) << std::hex << text.value();
}

TEST(LoweredDigest, Gemm1024OfEveryDataType) {
  const struct {
    const char* name;
    GemmDataType type;
    std::uint64_t digest;
  } cases[] = {
      {"f16", GemmDataType::F16{}, 0x7c9df53481019d89ull},
      {"f16-f8", GemmDataType::F16F8Weights{-3}, 0x0091ba2eeb6b4a17ull},
      {"f32", GemmDataType::F32{}, 0x7383c26ec091240cull},
  };
  // The GEMMs are planned for the full tile count of the same topology the lowering uses.
  constexpr std::uint16_t kTiles = exchange::V420_TILE_COUNT;
  for (const auto& c : cases) {
    // Names the element type in any failure raised for this case.
    SCOPED_TRACE(c.name);
    // The row block is chosen for the same dimensions and tile count as the config below; ASSERT
    // here ends the whole test, skipping the remaining cases.
    const auto row_block = choose_gemm_row_block_for(1024, 64, 1024, 64, kTiles, c.type);
    ASSERT_TRUE(row_block.has_value());
    // retain_profile_metadata keeps the commands' metadata, so add_command hashes it as part of
    // the digest.
    const BlockedGemmConfig config{.rows = 1024,
                                   .inner_dimension = 1024,
                                   .columns = 1024,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = *row_block,
                                   .tile_count = kTiles,
                                   .data_base = 0x88000,
                                   .data_limit = 0xE8000,
                                   .data_type = c.type,
                                   .retain_profile_metadata = true};
    auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    const Lowered lowered = lower(plan->schedule);
    EXPECT_EQ(digest_of(lowered), c.digest) << std::hex << digest_of(lowered);
  }
}

}  // namespace
}  // namespace zar
