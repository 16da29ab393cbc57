#pragma once
// The generic graph compiler: lays every tensor out in equal byte shares over a run of tiles from
// tile 0, turns every operation into one compute phase (preceded by one exchange phase when operand
// shares must move) and places every share and receive buffer with the lifetime SRAM planner.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zar/compiler/core/error.hpp"
#include "zar/compiler/graph/graph.hpp"
#include "zar/compiler/schedule/schedule.hpp"
#include "zar/compiler/schedule/transfers.hpp"

namespace zar {

struct CompilerOptions {
  std::uint16_t tile_count = 64;
  // Exchange receive buffers are placed in [exchange_base, exchange_limit).
  std::uint32_t exchange_base = 0x50000;
  std::uint32_t exchange_limit = 0x58000;
  // Tensor shares are placed in these arenas, tried in order; ascending and disjoint.
  std::vector<MemoryArena> data_arenas = {{0x58000, 0x80000}, {0x88000, 0xE0000}};
  bool operator==(const CompilerOptions&) const = default;
};

std::string debug_string(const CompilerOptions& options);

// Checks the option rules (tiles present, exchange window inside [0x50000, 0x58000) and non-empty,
// data arenas non-empty, ascending, disjoint and above the window); fails with "invalid compiler options".
Result<void> validate_compiler_options(const CompilerOptions& options);

// Spreads `tensor` over tiles 0, 1, ... one tile per started KiB, at most `tile_count` tiles and at
// least one; the sharding only describes the tensor's role, alignment is 16.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Returns the bytes one tile of `layout` holds: the tensor's F32 bytes divided by the tile count,
// rounded up. REQUIRES: `layout.tiles` is non-empty and the byte count fits a machine word.
std::size_t local_bytes(const Tensor& tensor, const Layout& layout);

// Returns the kernel name commands use for an operation kind ("matmul", "add", ...).
std::string_view operation_name(const OpKind& kind);

// Returns the workers a kernel writing `tensor` uses: 6 from 96 elements on, else 1.
std::uint8_t worker_count(const Tensor& tensor);

// Compiles `graph` for `options.tile_count` tiles. Validates the graph and the options, then lays
// out tensors, emits phases, plans SRAM and records each tile's peak above the lowest memory base.
// Returns the schedule or the first error; nothing is returned partially.
Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

}  // namespace zar
