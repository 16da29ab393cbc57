#pragma once
// The ZAR21 tile memory map and the transfer limits every planner and the tool share.
//
//   [0x50000, 0x58000)   exchange receive window: staging buffers written by exchange phases
//   below 0x80000        ordinary low data
//   [0x80000, 0x88000)   interleaved memory (GEMM accumulators, attention scratch)
//   [0x88000, 0xE8000)   ordinary high data; no tile offers data above 0xE8000

#include <cstdint>

#include "zar/exchange/error.hpp"
#include "zar/exchange/plans.hpp"

namespace zar {

inline constexpr std::uint32_t kExchangeWindowBase = exchange::RECEIVE_WINDOW_BASE;
inline constexpr std::uint32_t kExchangeWindowLimit =
    exchange::RECEIVE_WINDOW_BASE + exchange::RECEIVE_WINDOW_WORDS * 4;
inline constexpr std::uint32_t kInterleavedMemoryBase = 0x80000;
inline constexpr std::uint32_t kInterleavedMemoryLimit = 0x88000;
// The highest `data_limit` a ZAR21 tile can offer.
inline constexpr std::uint32_t kMaxDataLimit = 0xE8000;
// The largest single transfer: 4,148 words.
inline constexpr std::uint32_t kMaxTransferBytes = exchange::MAX_TRANSFER_WORDS * 4;
// The fewest rows a balanced row shard of a blocked GEMM may have.
inline constexpr std::uint32_t kMinimumShardRows = 12;

static_assert(kExchangeWindowBase == 0x50000 && kExchangeWindowLimit == 0x58000);
static_assert(kMaxTransferBytes == 16592);

}  // namespace zar
