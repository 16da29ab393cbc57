#pragma once
// The deterministic input zarc feeds the host reference evaluator, and the output checksum.

#include <cstdint>
#include <span>
#include <vector>

#include "zar/compiler/graph/encoder.hpp"

namespace zarc {

// S x H values; value i is ((37 i + 11) mod 101 - 50) / 25 as a 32-bit float, so inputs lie in [-2, 2].
std::vector<float> reference_input(const zar::EncoderConfig& config);

// FNV-1a (64-bit) over the little-endian bytes of every float's bit pattern, in order.
std::uint64_t checksum(std::span<const float> values);

}  // namespace zarc
