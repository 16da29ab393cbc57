#pragma once
// Row-block tuning for blocked GEMMs: which row-block dimensions give distinct feasible row splits,
// and which of them keeps the busiest tile's work smallest.

#include <cstdint>
#include <optional>
#include <vector>

#include "zar/compiler/gemm/gemm_types.hpp"

namespace zar {

// Returns, strictly ascending, every row-block dimension from 12 up to the largest whose left block
// fits one exchange transfer and whose accumulator fits the interleaved memory, keeping only the
// smallest target of each row-shard count and only splits whose shards all have at least 12 rows.
// Empty when any argument is 0 or `columns` is not a multiple of `block_dimension`.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type);

// Returns the candidate with the smallest (largest shard rows x waves, waves, idle tile slots), the
// smallest target on ties; none when there is no candidate.
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type);

// gemm_row_block_candidates_for with F32 elements.
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count);

// choose_gemm_row_block_for with F32 elements.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count);

}  // namespace zar
