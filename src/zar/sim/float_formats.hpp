#pragma once
// The element formats of the GEMM kernels: IEEE half precision (f16) and the 8-bit f143 format
// of FP8 weights, converted to and from f32 with round-to-nearest-even.
//
// f143: bit 7 sign, bits 6..3 exponent (bias 7), bits 2..0 mantissa; exponent 0 holds the
// subnormals m/8 * 2^-6; there are no infinities, and exponent 15 with mantissa 7 (0x7F, 0xFF) is
// NaN, so the largest finite value is 448.

#include <cstdint>

namespace zar::sim {

// Rounds to the nearest f16 (ties to even); overflow gives infinity, NaN stays NaN.
std::uint16_t f32_to_f16(float value);
// Widens an f16 exactly.
float f16_to_f32(std::uint16_t bits);

// Rounds to the nearest f143 (ties to even), saturating at +-448; NaN gives 0x7F.
std::uint8_t f32_to_f143(float value);
// Widens an f143 exactly.
float f143_to_f32(std::uint8_t bits);

// The widening of the FP8 expansion kernel: the f143 value times 2^scale, rounded to f16.
std::uint16_t expand_f143_to_f16(std::uint8_t bits, std::int8_t scale);

}  // namespace zar::sim
