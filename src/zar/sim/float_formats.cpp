#include "zar/sim/float_formats.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace zar::sim {

std::uint16_t f32_to_f16(float value) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t magnitude = x & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu));
  // 65520 lies halfway between the largest f16, 65504, and 65536; ties to even round it up.
  if (magnitude >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (magnitude >= 0x38800000u) {
    // Normal: rebias the exponent by 127 - 15 and round away the 13 low mantissa bits; a carry
    // into the exponent is the correct rounding.
    const std::uint32_t rounded = magnitude + 0xFFFu + ((magnitude >> 13) & 1u);
    return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
  }
  // Subnormal: the value in units of 2^-24, rounded to an integer.
  const std::uint32_t exponent = magnitude >> 23;
  if (exponent < 102) return sign;  // below 2^-25, half the smallest subnormal
  const std::uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
  const std::uint32_t shift = 126 - exponent;
  const std::uint32_t half = 1u << (shift - 1);
  const std::uint32_t remainder = mantissa & ((1u << shift) - 1);
  std::uint32_t units = mantissa >> shift;
  if (remainder > half || (remainder == half && (units & 1u))) ++units;
  return static_cast<std::uint16_t>(sign | units);
}

float f16_to_f32(std::uint16_t bits) {
  const std::uint32_t sign = std::uint32_t{bits & 0x8000u} << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  const std::uint32_t mantissa = bits & 0x3FFu;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign ? -magnitude : magnitude;
  }
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

std::uint8_t f32_to_f143(float value) {
  if (std::isnan(value)) return 0x7F;
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
  const float magnitude = std::fabs(value);
  if (magnitude >= 448.0f) return sign | 0x7E;
  if (magnitude < 0x1p-6f) {
    // Subnormals are multiples of 2^-9; 8 units round up to the smallest normal, code 0x08.
    return static_cast<std::uint8_t>(sign | static_cast<std::uint8_t>(std::nearbyint(magnitude * 0x1p9f)));
  }
  int exponent = 0;
  std::frexp(magnitude, &exponent);  // magnitude = f * 2^exponent, f in [0.5, 1)
  int unbiased = exponent - 1;
  // Eight mantissa steps per binade; the scaling by a power of two is exact.
  auto steps = static_cast<int>(std::nearbyint(std::ldexp(magnitude, 3 - unbiased)));
  if (steps == 16) {
    steps = 8;
    ++unbiased;
  }
  const int code = ((unbiased + 7) << 3) | (steps - 8);
  return static_cast<std::uint8_t>(sign | (code > 0x7E ? 0x7E : code));
}

float f143_to_f32(std::uint8_t bits) {
  const int exponent = (bits >> 3) & 0xF;
  const int mantissa = bits & 7;
  if (exponent == 15 && mantissa == 7) return std::numeric_limits<float>::quiet_NaN();
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -9)
                                        : std::ldexp(static_cast<float>(8 + mantissa), exponent - 10);
  return (bits & 0x80) ? -magnitude : magnitude;
}

std::uint16_t expand_f143_to_f16(std::uint8_t bits, std::int8_t scale) {
  return f32_to_f16(std::ldexp(f143_to_f32(bits), scale));
}

}  // namespace zar::sim
