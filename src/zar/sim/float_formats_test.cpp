#include "zar/sim/float_formats.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace zar::sim {
namespace {

TEST(FloatFormats, RoundsToHalfPrecision) {
  struct Case {
    float value;
    std::uint16_t bits;
  } cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.1f, 0x2E66},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},             // halfway to 65536 rounds to even: infinity
      {1.0f + 0x1p-11f, 0x3C00},      // tie between 1 and 1 + 2^-10: even
      {1.0f + 3 * 0x1p-11f, 0x3C02},  // tie between odd and even: even
      {0x1p-14f, 0x0400},             // smallest normal
      {0x1p-24f, 0x0001},             // smallest subnormal
      {0x1p-25f, 0x0000},             // half of it: ties to even
      {1.5f * 0x1p-25f, 0x0001},
      {3 * 0x1p-25f, 0x0002},         // 1.5 units: even
      {0x1p-14f - 0x1p-25f, 0x0400},  // rounds up into the normals
      {-0.0f, 0x8000},
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.value));
    EXPECT_EQ(f32_to_f16(c.value), c.bits);
  }
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(std::numeric_limits<float>::quiet_NaN()))));
  // Every f16 value widens exactly and rounds back to itself.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const float f = f16_to_f32(static_cast<std::uint16_t>(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(f32_to_f16(f), h) << fmt::format("{:#06x}", h);
  }
  EXPECT_EQ(f16_to_f32(0x0001), 0x1p-24f);
  EXPECT_EQ(f16_to_f32(0x7BFF), 65504.0f);
}

TEST(FloatFormats, F143WeightsAndTheirExpansion) {
  struct Case {
    float value;
    std::uint8_t bits;
  } cases[] = {
      {1.0f, 0x38},
      {-1.5f, 0xBC},
      {448.0f, 0x7E},
      {500.0f, 0x7E},              // saturates
      {0x1p-9f, 0x01},             // smallest subnormal
      {0x1p-10f, 0x00},            // tie: even
      {3 * 0x1p-10f, 0x02},        // 1.5 units: even
      {0x1p-6f, 0x08},             // smallest normal
      {1.0f + 0x1p-4f, 0x38},      // tie between 1 and 1.125
      {1.0f + 3 * 0x1p-4f, 0x3A},  // tie: even mantissa
      {15.5f, 0x58},               // rounds up into the next binade
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.value));
    EXPECT_EQ(f32_to_f143(c.value), c.bits);
  }
  for (std::uint32_t b = 0; b < 256; ++b) {
    const float f = f143_to_f32(static_cast<std::uint8_t>(b));
    if ((b & 0x7F) == 0x7F) {
      EXPECT_TRUE(std::isnan(f));
      continue;
    }
    ASSERT_EQ(f32_to_f143(f), b) << fmt::format("{:#04x}", b);
  }
  EXPECT_EQ(f143_to_f32(0x7E), 448.0f);
  EXPECT_EQ(expand_f143_to_f16(0x38, -3), 0x3000);  // 1 * 2^-3
  EXPECT_EQ(expand_f143_to_f16(0x7E, 8), 0x7C00);   // 448 * 256 overflows f16
  EXPECT_EQ(expand_f143_to_f16(0xBC, 0), f32_to_f16(-1.5f));
}

}  // namespace
}  // namespace zar::sim
