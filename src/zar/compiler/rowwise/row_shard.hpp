#pragma once
// RowShardPlacement: where one row shard of a row-sharded FP16 matrix lives. A shard is a run of
// consecutive rows, all columns, stored contiguously on one tile in panels of 16 columns: panel p
// (columns 16p .. 16p + 15) starts at byte offset p * rows * 32 from `address`.

#include <cstdint>
#include <string>

#include "zar/compiler/core/ids.hpp"

namespace zar {

struct RowShardPlacement {
  std::uint16_t tile = 0;       // the tile holding the shard
  std::uint16_t row_start = 0;  // first matrix row of the shard
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;  // the full matrix width
  TensorId tensor;            // the shard's own tensor
  std::uint32_t address = 0;  // SRAM address of the shard's first byte on `tile`
  bool operator==(const RowShardPlacement&) const = default;
};

// Bytes of a shard: rows x columns FP16 values (at most 2 x 65535 x 65535, so 64 bits).
constexpr std::uint64_t row_shard_bytes(const RowShardPlacement& shard) {
  return std::uint64_t{shard.rows} * shard.columns * 2;
}

std::string debug_string(const RowShardPlacement& shard);

}  // namespace zar
