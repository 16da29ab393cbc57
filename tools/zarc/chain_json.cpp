/*
 * Converts a parsed zar21-chain JSON document into a Chain, checking all it can before any planner
 * runs. ChainReader walks the document in order: the tile count, the default data window, every
 * input, then every step. An InputPlacer shared by all inputs records each tile's occupied bytes,
 * so generated layouts are placed around earlier inputs. Steps refer to earlier inputs and step
 * outputs by name, and the reader keeps each referable set with its kind so that a bad or forward
 * reference fails at its own JSON path.
 */
#include "chain_json.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "commands.hpp"
#include "echo.hpp"
#include "zar/compiler/attention/flash_attention.hpp"
#include "zar/compiler/core/tile_memory.hpp"
#include "zar/compiler/memory/occupancy.hpp"

namespace zarc {

namespace {

// Addresses and sizes are easier to write by hand in hexadecimal, so every number here may also
// be a string such as "0xA0000".
std::uint64_t read_uint(const JsonNode& node, std::uint64_t max) {
  // A string goes through parse_number with the same maximum, so "0x90000" and 589824 read alike.
  // Any other value must be a JSON unsigned integer no larger than `max`.
  if (node.value().is_string()) return parse_number(node.as_string(), node.path(), max);
  return node.as_uint(max);
}
std::uint16_t read_u16(const JsonNode& node) { return static_cast<std::uint16_t>(read_uint(node, 0xFFFF)); }
std::uint32_t read_u32(const JsonNode& node) { return static_cast<std::uint32_t>(read_uint(node, 0xFFFFFFFF)); }
std::uint16_t read_positive_u16(const JsonNode& node) {
  const std::uint16_t value = read_u16(node);
  // Used for counts that must not be zero, among them shard_rows, row_block and column_block,
  // which the generated layouts below divide by.
  if (value == 0) node.fail("must be at least 1");
  return value;
}

std::vector<zar::MemoryArena> read_arenas(const JsonNode& node) {
  std::vector<zar::MemoryArena> arenas;
  for (const JsonNode& arena : node.elements())
    arenas.push_back({read_u32(arena.at("base")), read_u32(arena.at("limit"))});
  if (arenas.empty()) node.fail("needs at least one arena");
  return arenas;
}

zar::GemmDataType read_gemm_type(const JsonNode& node) {
  const std::string text = node.as_string();
  if (auto type = zar::parse_gemm_data_type(text)) return *type;
  node.fail(fmt::format("{} is not f16, f32 or f16-f8:SCALE with a scale from -128 to 127", quote(text)));
}

// A name a reference can use: letters, digits, '_' and '-' (a '.' separates a step from its set).
std::string read_name(const JsonNode& node) {
  std::string name = node.as_string();
  // The empty string is rejected, and so is '.', because reference splits STEP.SET at the first
  // dot.
  const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!valid) node.fail(fmt::format("{} is not a name (letters, digits, '_' and '-')", quote(name)));
  return name;
}

// Bounds every explicitly placed input must keep: a tile of the chain and bytes below the data limit.
void check_placement(const JsonNode& at, std::uint16_t tile_count, std::uint16_t tile, std::uint32_t address,
                     std::uint64_t bytes) {
  if (tile >= tile_count) at.fail(fmt::format("tile {} is outside the chain's {} tiles", tile, tile_count));
  // `bytes` is 64-bit, so the sum is computed in 64 bits and cannot wrap. For example, 4096 bytes
  // at 0xE7F00 end at 0xE8F00, above the 0xE8000 limit the tests print.
  if (address + bytes > zar::kMaxDataLimit)
    at.fail(fmt::format("{} bytes at 0x{:x} on tile {} end above 0x{:x}", bytes, address, tile, zar::kMaxDataLimit));
}

// The bytes every input placed so far holds on each tile, so that generated layouts stack above
// earlier placements on a tile instead of overlapping them.
class InputPlacer {
 public:
  // One occupied list per tile, indexed by tile number; callers must pass tiles below the count
  // given here.
  explicit InputPlacer(std::uint16_t tile_count) : occupied_(tile_count) {}

  // Records an explicitly placed input.
  void claim(std::uint16_t tile, std::uint32_t address, std::uint64_t bytes) {
    // The range is stored as [address, address + bytes) with a 32-bit end, and the list is handed
    // to merge_occupied_list before any later lookup reads it.
    zar::OccupiedList& list = occupied_[tile];
    list.emplace_back(address, static_cast<std::uint32_t>(address + bytes));
    zar::merge_occupied_list(list);
  }

  // Returns the lowest 32-byte aligned address from `base` up where `bytes` fit below the data
  // limit on `tile`, and records it.
  std::uint32_t place(const JsonNode& at, std::uint16_t tile, std::uint32_t base, std::uint64_t bytes) {
    std::optional<std::uint32_t> address;
    // The guard keeps base + bytes within the data limit before anything is cast to 32 bits, so
    // the cast of bytes below is exact. A base at or above the limit, or a request larger than
    // what remains, goes straight to the failure.
    if (base < zar::kMaxDataLimit && bytes <= zar::kMaxDataLimit - base) {
      // The allocator wants every busy range inside its window, so clip them to [base, ...).
      zar::OccupiedList window;
      for (const auto& [first, end] : occupied_[tile])
        if (end > base) window.emplace_back(std::max(first, base), end);
      const zar::MemoryConstraint constraint{base, zar::kMaxDataLimit, 32, zar::MemoryPlacement::Low};
      if (auto found = zar::allocate_from_occupied(window, static_cast<std::uint32_t>(bytes), constraint))
        address = *found;
    }
    if (!address)
      at.fail(fmt::format("{} bytes do not fit on tile {} between 0x{:x} and 0x{:x}", bytes, tile, base,
                          zar::kMaxDataLimit));
    // Claiming at once makes the next call for the same tile place around this range.
    claim(tile, *address, bytes);
    return *address;
  }

 private:
  std::vector<zar::OccupiedList> occupied_;
};

RowShards read_row_shards(const JsonNode& node, std::uint16_t tile_count, InputPlacer& placer) {
  RowShards shards;
  // An array is a list of explicit shards; an object describes a generated balanced split.
  if (node.value().is_array()) {
    for (const JsonNode& s : node.elements()) {
      zar::RowShardPlacement shard{read_u16(s.at("tile")),
                                   read_u16(s.at("row_start")),
                                   read_positive_u16(s.at("rows")),
                                   read_positive_u16(s.at("columns")),
                                   zar::TensorId{},
                                   read_u32(s.at("address"))};
      // Each explicit shard is bounds-checked and then claimed in document order, so the generated
      // layouts of later inputs avoid it.
      check_placement(s, tile_count, shard.tile, shard.address, zar::row_shard_bytes(shard));
      placer.claim(shard.tile, shard.address, zar::row_shard_bytes(shard));
      shards.push_back(shard);
    }
    if (shards.empty()) node.fail("needs at least one row shard");
    return shards;
  }
  // The planners' balanced split: ceil(rows / shard_rows) shards whose heights differ by at most
  // one, the taller ones first, on consecutive tiles.
  const std::uint16_t rows = read_positive_u16(node.at("rows"));
  const std::uint16_t columns = read_positive_u16(node.at("columns"));
  const std::uint16_t shard_rows = read_positive_u16(node.at("shard_rows"));
  const std::uint16_t first_tile = node.has("first_tile") ? read_u16(node.at("first_tile")) : 0;
  if (first_tile >= tile_count) node.at("first_tile").fail(fmt::format("must be below the tile count {}", tile_count));
  const std::uint32_t base = read_u32(node.at("address"));
  // This is ceil(rows / shard_rows) in integer arithmetic: 40 rows in 16-row shards give (40 + 15)
  // / 16 = 3 shards, which balanced_partition sizes 14, 13 and 13.
  const auto count = static_cast<std::uint16_t>((rows + shard_rows - 1u) / shard_rows);
  for (std::uint16_t k = 0; k < count; ++k) {
    const zar::RowPartition part = zar::balanced_partition(rows, count, k);
    zar::RowShardPlacement shard{
        static_cast<std::uint16_t>((first_tile + k) % tile_count), part.start, part.count, columns, zar::TensorId{}, 0};
    shard.address = placer.place(node, shard.tile, base, zar::row_shard_bytes(shard));
    shards.push_back(shard);
  }
  return shards;
}

Blocks read_blocks(const JsonNode& node, std::uint16_t tile_count, InputPlacer& placer) {
  Blocks blocks;
  if (node.value().is_array()) {
    for (const JsonNode& b : node.elements()) {
      zar::BlockPlacement block{.tensor = {},
                                .tile = read_u16(b.at("tile")),
                                .address = read_u32(b.at("address")),
                                .block_row = read_u16(b.at("block_row")),
                                .block_column = read_u16(b.at("block_column")),
                                .row_start = read_u16(b.at("row_start")),
                                .rows = read_positive_u16(b.at("rows")),
                                .column_start = read_u16(b.at("column_start")),
                                .columns = read_positive_u16(b.at("columns"))};
      // Block bytes are rows x columns x 2, the same size the generated path uses; the product is
      // widened to 64 bits before multiplying.
      check_placement(b, tile_count, block.tile, block.address, std::uint64_t{block.rows} * block.columns * 2);
      placer.claim(block.tile, block.address, std::uint64_t{block.rows} * block.columns * 2);
      blocks.push_back(block);
    }
    if (blocks.empty()) node.fail("needs at least one block");
    return blocks;
  }
  // The blocked GEMM's own split: balanced row shards (the taller ones first) times column blocks,
  // row-shard-major, block n on tile first_tile + n (wrapping).
  const std::uint16_t rows = read_positive_u16(node.at("rows"));
  const std::uint16_t columns = read_positive_u16(node.at("columns"));
  const std::uint16_t row_block = read_positive_u16(node.at("row_block"));
  const std::uint16_t column_block = read_positive_u16(node.at("column_block"));
  // Column blocks must divide the columns exactly; rows need not, and are balanced instead.
  if (columns % column_block != 0)
    node.at("column_block")
        .fail(fmt::format("{} columns are not a whole number of {}-column blocks", columns, column_block));
  const std::uint16_t first_tile = node.has("first_tile") ? read_u16(node.at("first_tile")) : 0;
  if (first_tile >= tile_count) node.at("first_tile").fail(fmt::format("must be below the tile count {}", tile_count));
  const std::uint32_t base = read_u32(node.at("address"));
  // Rows 65 with row_block 64 give row_grid (65 + 63) / 64 = 2, base_rows 65 / 2 = 32 and larger
  // 65 % 2 = 1. So row shard 0 has 33 rows from row 0, and row shard 1 has 32 rows from row 33.
  const std::uint32_t row_grid = (rows + row_block - 1u) / row_block;
  const std::uint32_t base_rows = rows / row_grid;
  const std::uint32_t larger = rows % row_grid;
  const std::uint32_t column_grid = columns / column_block;
  for (std::uint32_t r = 0; r < row_grid; ++r) {
    for (std::uint32_t c = 0; c < column_grid; ++c) {
      // Blocks are numbered row-shard-major, n = r * column_grid + c, and block n sits on tile
      // (first_tile + n) mod tile_count. For example, 2 x 2 blocks on 3 tiles land on tiles 0, 1,
      // 2 and 0.
      const std::size_t n = std::size_t{r} * column_grid + c;
      zar::BlockPlacement block{.tensor = {},
                                .tile = static_cast<std::uint16_t>((first_tile + n) % tile_count),
                                .block_row = static_cast<std::uint16_t>(r),
                                .block_column = static_cast<std::uint16_t>(c),
                                .row_start = static_cast<std::uint16_t>(r * base_rows + std::min(r, larger)),
                                .rows = static_cast<std::uint16_t>(base_rows + (r < larger ? 1 : 0)),
                                .column_start = static_cast<std::uint16_t>(c * column_block),
                                .columns = column_block};
      const std::uint64_t bytes = std::uint64_t{block.rows} * block.columns * 2;
      // Each block goes at the lowest free 32-byte aligned address from base up on its own tile,
      // stacking above any earlier input there.
      block.address = placer.place(node, block.tile, base, bytes);
      blocks.push_back(block);
    }
  }
  return blocks;
}

// Reads a chain in document order, keeping the kind of every set defined so far so that each
// reference can be checked where it is written.
class ChainReader {
 public:
  explicit ChainReader(const JsonNode& root) : root_(root) {}

  Chain read() {
    // The format and version are checked before any other field is read, so a document of another
    // format fails on $.format.
    require_format(root_, kChainFormat, kChainVersion);
    chain_.tile_count = read_positive_u16(root_.at("tile_count"));
    // The placer needs the tile count, hence the optional.
    placer_.emplace(chain_.tile_count);
    // By default every step works in the ordinary high data, above the interleaved memory.
    data_base_ = root_.has("data_base") ? read_u32(root_.at("data_base")) : zar::kInterleavedMemoryLimit;
    data_limit_ = root_.has("data_limit") ? read_u32(root_.at("data_limit")) : zar::kMaxDataLimit;
    const JsonNode inputs = root_.at("inputs");
    // All inputs are read before any step, and in order, so each generated input is placed around
    // every input before it.
    for (const JsonNode& input : inputs.elements()) read_input(input);
    if (chain_.inputs.empty()) inputs.fail("needs at least one input");
    for (const JsonNode& step : root_.at("steps").elements()) read_step(step);
    return std::move(chain_);
  }

 private:
  void declare(const JsonNode& name_node, const std::string& name) {
    // Inputs and steps share one namespace; reusing any name fails at the later name's path.
    if (!names_.insert(name).second) name_node.fail(fmt::format("the name {} is already taken", quote(name)));
  }

  void read_input(const JsonNode& node) {
    const JsonNode name_node = node.at("name");
    ChainInput input{read_name(name_node), {}};
    declare(name_node, input.name);
    const bool shards = node.has("row_shards"), blocks = node.has("blocks");
    // shards == blocks holds exactly when both keys or neither key is present, and either way the
    // input is refused.
    if (shards == blocks) node.fail("needs exactly one of \"row_shards\" and \"blocks\"");
    if (shards) {
      input.placements = read_row_shards(node.at("row_shards"), chain_.tile_count, *placer_);
    } else {
      input.placements = read_blocks(node.at("blocks"), chain_.tile_count, *placer_);
    }
    sets_.insert_or_assign(input.name, kind_of(input.placements));
    chain_.inputs.push_back(std::move(input));
  }

  // A reference is an input, a step (its first set) or STEP.SET, defined before this step.
  PlacementRef reference(const JsonNode& node, std::optional<PlacementKind> expected) const {
    const std::string text = node.as_string();
    // A bare name that is a step with sets becomes STEP.FIRSTSET. Any other bare name is looked up
    // as it stands, which finds inputs. A dotted name is looked up whole.
    const std::size_t dot = text.find('.');
    const std::string owner = text.substr(0, dot);
    std::string name = text;
    if (dot == std::string::npos) {
      if (auto step = first_set_.find(text); step != first_set_.end()) name = step->second;
    }
    auto it = sets_.find(name);
    if (it == sets_.end()) {
      // Failures are told apart in order: an unknown owner, then a bare step name with no sets,
      // then a known step lacking the set. A step being read has not declared its name yet, so a
      // step naming itself gets the unknown-owner message.
      if (!names_.contains(owner)) node.fail(fmt::format("no input or earlier step is named {}", quote(owner)));
      if (dot == std::string::npos) node.fail(fmt::format("step {} produces no placements", quote(owner)));
      node.fail(fmt::format("{} has no set {}", quote(owner), quote(text.substr(dot + 1))));
    }
    // With no expected kind, as for end_lifetimes and retain, a set of any kind is accepted.
    if (expected && it->second != *expected)
      node.fail(
          fmt::format("{} holds {}; {} takes {}", quote(text), describe(it->second), planner_, describe(*expected)));
    // The reference stores the resolved set name rather than the written text, together with the
    // JSON path of the reference.
    return PlacementRef{std::move(name), node.path()};
  }

  std::uint32_t data_base(const JsonNode& step) const {
    return step.has("data_base") ? read_u32(step.at("data_base")) : data_base_;
  }
  std::uint32_t data_limit(const JsonNode& step) const {
    return step.has("data_limit") ? read_u32(step.at("data_limit")) : data_limit_;
  }

  ChainPlanner read_planner(const JsonNode& step) {
    using enum PlacementKind;
    if (planner_ == "layer_norm") {
      LayerNormStep s{reference(step.at("input"), RowShards), {data_base(step), data_limit(step), 0}, {}};
      const float epsilon = step.has("epsilon") ? step.at("epsilon").as_float() : 1e-5f;
      // The float epsilon is stored as its IEEE bit pattern; an omitted epsilon uses 1e-5.
      s.config.epsilon_bits = std::bit_cast<std::uint32_t>(epsilon);
      if (step.has("affine_arenas")) s.affine_arenas = read_arenas(step.at("affine_arenas"));
      return s;
    }
    if (planner_ == "residual_add")
      return ResidualAddStep{reference(step.at("destination"), RowShards), reference(step.at("source"), RowShards)};
    if (planner_ == "bias_add") {
      BiasAddStep s{reference(step.at("input"), Blocks), {}};
      // Without explicit arenas, bias_add gets a single arena spanning the step's data window.
      s.arenas = step.has("arenas") ? read_arenas(step.at("arenas"))
                                    : std::vector<zar::MemoryArena>{{data_base(step), data_limit(step)}};
      return s;
    }
    if (planner_ == "gelu") return GeluStep{reference(step.at("input"), Blocks), data_base(step), data_limit(step)};
    if (planner_ == "gemm") {
      GemmStep s{reference(step.at("input"), Blocks), {}, {}};
      zar::BlockedGemmConfig& c = s.config;
      auto optional = [&](std::string_view key, std::uint16_t fallback) {
        return step.has(key) ? read_u16(step.at(key)) : fallback;
      };
      // Shape fields default to 0 when omitted, and the chain test shows the GEMM then taking its
      // rows, inner dimension and row block from its input blocks. block_dimension defaults to 64.
      c.rows = optional("rows", 0);
      c.inner_dimension = optional("inner_dimension", 0);
      c.columns = read_u16(step.at("columns"));
      c.block_dimension = optional("block_dimension", 64);
      c.inner_block_dimension = optional("inner_block_dimension", 0);
      c.row_block_dimension = optional("row_block_dimension", 0);
      c.tile_count = chain_.tile_count;
      c.data_base = data_base(step);
      c.data_limit = data_limit(step);
      c.data_type = step.has("data_type") ? read_gemm_type(step.at("data_type")) : zar::GemmDataType::F16{};
      c.retain_profile_metadata = step.has("retain_profile_metadata") && step.at("retain_profile_metadata").as_bool();
      if (step.has("resident_arenas")) s.resident_arenas = read_arenas(step.at("resident_arenas"));
      return s;
    }
    if (planner_ == "attention") {
      AttentionStep s{reference(step.at("query"), RowShards),
                      reference(step.at("key"), RowShards),
                      reference(step.at("value"), RowShards),
                      {}};
      zar::FlashAttentionConfig& c = s.config;
      // Batch size defaults to 1, and the sequence lengths and hidden size default to 0. The chain
      // test shows the attention planner then taking its shape from the query shards.
      c.batch_size = step.has("batch_size") ? read_u16(step.at("batch_size")) : 1;
      c.query_sequence_length = step.has("query_sequence_length") ? read_u16(step.at("query_sequence_length")) : 0;
      c.sequence_length = step.has("sequence_length") ? read_u16(step.at("sequence_length")) : 0;
      c.hidden_size = step.has("hidden_size") ? read_u16(step.at("hidden_size")) : 0;
      c.attention_heads = read_positive_u16(step.at("attention_heads"));
      c.tile_count = chain_.tile_count;
      c.data_base = data_base(step);
      c.data_limit = data_limit(step);
      return s;
    }
    if (planner_ == "attention_output")
      return AttentionOutputStep{reference(step.at("attention"), Attention), data_base(step), data_limit(step)};
    if (planner_ == "end_lifetimes" || planner_ == "retain") {
      LifetimeStep s{planner_ == "retain", {}};
      const JsonNode tensors = step.at("tensors");
      for (const JsonNode& ref : tensors.elements()) s.tensors.push_back(reference(ref, std::nullopt));
      if (s.tensors.empty()) tensors.fail("names no placements");
      return s;
    }
    // Reached only when the planner name matches none of the branches above; the message lists
    // chain_planner_names().
    step.at("planner").fail(
        fmt::format("unknown planner {} (known: {})", quote(planner_), fmt::join(chain_planner_names(), ", ")));
  }

  void read_step(const JsonNode& node) {
    ChainStep step;
    step.path = node.path();
    // planner_ is set before read_planner both to pick the branch and because reference quotes it
    // in kind-mismatch messages.
    planner_ = node.at("planner").as_string();
    step.planner = read_planner(node);
    // The name is declared after the references are read, so a step cannot consume itself.
    if (node.has("name")) {
      const JsonNode name_node = node.at("name");
      step.name = read_name(name_node);
      declare(name_node, step.name);
      // Each produced set becomes referable as NAME.SET, and the first one also under the bare
      // NAME. An unnamed step produces nothing later steps can refer to.
      const std::vector<ProducedSet> sets = produced_sets(step.planner);
      for (const ProducedSet& set : sets) sets_.insert_or_assign(fmt::format("{}.{}", step.name, set.set), set.kind);
      if (!sets.empty()) first_set_.insert_or_assign(step.name, fmt::format("{}.{}", step.name, sets.front().set));
    }
    chain_.steps.push_back(std::move(step));
  }

  // Held by reference, so the root must outlive the reader; chain_from_json builds a temporary
  // reader and reads at once.
  const JsonNode& root_;
  Chain chain_;
  std::optional<InputPlacer> placer_;
  std::uint32_t data_base_ = 0, data_limit_ = 0;
  std::string planner_;                                        // of the step being read
  std::set<std::string, std::less<>> names_;                   // inputs and steps
  std::map<std::string, PlacementKind, std::less<>> sets_;     // every referable set
  std::map<std::string, std::string, std::less<>> first_set_;  // step name -> its first set
};

}  // namespace

Chain chain_from_json(const JsonNode& root) { return ChainReader(root).read(); }

}  // namespace zarc
