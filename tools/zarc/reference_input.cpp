/*
 * Builds the fixed, index-derived input fed to the host reference evaluator, and hashes float
 * outputs so that a run can be compared by a single number.
 */
#include "reference_input.hpp"

#include <bit>

namespace zarc {

std::vector<float> reference_input(const zar::EncoderConfig& config) {
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<float>(static_cast<std::int64_t>((37 * i + 11) % 101) - 50) / 25.0f;
  return input;
}

std::uint64_t checksum(std::span<const float> values) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (float v : values) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) {
      hash ^= (bits >> (8 * b)) & 0xFFu;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

}  // namespace zarc
