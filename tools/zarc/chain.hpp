#pragma once
// A chain of appending planners: a schedule that starts from resident row shards or blocks and
// grows one planner step at a time, each step consuming placements that an input or an earlier
// step produced. The reader (chain_json.hpp) builds a Chain from a `zar21-chain` document and
// checks its names; run_chain calls the planners in order.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tensor_names.hpp"
#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"
#include "zar/compiler/rowwise/affine_layer_norm.hpp"
#include "zar/compiler/rowwise/row_shard.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zarc {

// What a named placement set holds; a step input accepts one kind. An attention set is the plan an
// attention step returns: where every task and key/value block lives.
enum class PlacementKind : std::uint8_t { RowShards, Blocks, Attention };

using RowShards = std::vector<zar::RowShardPlacement>;
using Blocks = std::vector<zar::BlockPlacement>;
using Placements = std::variant<RowShards, Blocks, zar::FlashAttentionPlan>;

PlacementKind kind_of(const Placements& placements);
// "row shards", "blocks" or "an attention plan", for messages.
std::string_view describe(PlacementKind kind);

// A placement set the chain starts from; every placement becomes one tensor with a resident Home
// allocation.
struct ChainInput {
  std::string name;
  Placements placements;
};

// A reference to a placement set: an input's name, or "STEP.SET" for a set of a named step (the
// reader turns a bare step name into "STEP.output"), with the JSON path it was read from.
struct PlacementRef {
  std::string name;
  std::string path;
};

// The planner steps. Fields that the document may leave out are resolved by the reader, except
// the GEMM shape fields, which default to what the input blocks show (see run_chain).
struct LayerNormStep {
  PlacementRef input;
  zar::AppendAffineLayerNormConfig config;
  std::vector<zar::MemoryArena> affine_arenas;  // empty: the affine rows go to the data range too
};
struct ResidualAddStep {
  PlacementRef destination;
  PlacementRef source;
};
struct BiasAddStep {
  PlacementRef input;
  std::vector<zar::MemoryArena> arenas;  // where the bias rows go
};
struct GeluStep {
  PlacementRef input;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
};
struct GemmStep {
  PlacementRef input;
  // A 0 in rows, inner_dimension, inner_block_dimension or row_block_dimension is taken from the
  // input blocks.
  zar::BlockedGemmConfig config;
  std::vector<zar::MemoryArena> resident_arenas;  // empty: weights share the data range
};
// end_tensor_lifetimes or make_tensors_resident over every tensor of the named sets.
struct LifetimeStep {
  bool retain = false;
  std::vector<PlacementRef> tensors;
};
struct AttentionStep {
  PlacementRef query, key, value;
  // A 0 in query_sequence_length, sequence_length or hidden_size is taken from the shards; the
  // block heights always are.
  zar::FlashAttentionConfig config;
};
struct AttentionOutputStep {
  PlacementRef attention;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
};
using ChainPlanner = std::variant<LayerNormStep, ResidualAddStep, BiasAddStep, GeluStep, GemmStep, AttentionStep,
                                  AttentionOutputStep, LifetimeStep>;

struct ChainStep {
  std::string name;  // empty when the document gives none
  std::string path;  // JSON path of the step, e.g. $.steps[2]
  ChainPlanner planner;
};

struct Chain {
  std::uint16_t tile_count = 0;
  std::vector<ChainInput> inputs;
  std::vector<ChainStep> steps;
};

// The grown schedule and every named placement set, inputs and step results alike.
struct ChainResult {
  zar::Schedule schedule;
  std::map<std::string, Placements, std::less<>> placements;
  std::vector<std::string> defined;  // the set names in the order the chain defined them
};

// The planner name a step is written with in a document ("layer_norm", "gemm", ...).
std::string_view planner_name(const ChainPlanner& planner);
// Every planner name a document may use, in the order the documentation lists them.
std::span<const std::string_view> chain_planner_names();

// The sets a step of this planner produces, by set name; the first is the one a bare step name
// refers to. The reader checks references against these before anything runs.
struct ProducedSet {
  std::string_view set;
  PlacementKind kind;
};
std::vector<ProducedSet> produced_sets(const ChainPlanner& planner);

// Names every tensor of every set after the set and its place in it: "x[2]" (row shard 2),
// "ffn1.right[0,3]" (block row 0, column 3), "attn.plan.query[0,1,6]" (batch 0, head 1, first row
// 6). A tensor in several sets (an in-place step returns its input) keeps the earliest set's name.
void name_chain_tensors(const ChainResult& result, TensorNames& names);

// Places the inputs as resident Home allocations (tensor ids in input order) and runs every step.
// A planner's refusal throws LibraryError naming `source`, the step's path, name and planner; a
// reference to a missing set or one of the wrong kind throws InputError at the reference's path
// (read_chain has already refused those, so only hand-built chains reach it).
ChainResult run_chain(const Chain& chain, std::string_view source);

}  // namespace zarc
