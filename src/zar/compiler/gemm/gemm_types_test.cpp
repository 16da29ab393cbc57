/*
 * Checks GemmDataType's size queries, its product kernel names and its text form, using tables of
 * cases and an exhaustive round trip through gemm_data_type_name and parse_gemm_data_type.
 */
#include "zar/compiler/gemm/gemm_types.hpp"

#include <gtest/gtest.h>

namespace zar {
namespace {

TEST(GemmDataType, Queries) {
  struct Case {
    GemmDataType type;
    std::uint32_t element_bytes, weight_element_bytes;
    bool expands;
    std::int8_t scale;
  } cases[] = {
      {GemmDataType::F16{}, 2, 2, false, 0},
      {GemmDataType::F16F8Weights{-3}, 2, 1, true, -3},
      {GemmDataType::F32{}, 4, 4, false, 0},
  };
  for (const Case& c : cases) {
    // Each failure is labelled with the type's debug form, since the case rows carry no names.
    SCOPED_TRACE(debug_string(c.type));
    EXPECT_EQ(c.type.element_bytes(), c.element_bytes);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight_element_bytes);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    EXPECT_EQ(c.type.weight_scale(), c.scale);
  }
  // Pins the type at two bytes; no alternative holds more than one int8_t scale.
  EXPECT_EQ(sizeof(GemmDataType), 2u);
  // Defaulted equality compares the scale as well, so two F8 types that differ only in scale are
  // unequal.
  EXPECT_NE(GemmDataType(GemmDataType::F16F8Weights{1}), GemmDataType(GemmDataType::F16F8Weights{2}));
  EXPECT_EQ(debug_string(GemmDataType::F16F8Weights{-7}), "F16F8Weights { scale: -7 }");
}

TEST(GemmDataType, KernelOperationNames) {
  struct Case {
    bool initialize, small_rows;
    const char* f16;
    const char* f32;
  } cases[] = {
      {false, false, "gemm_f16_accumulate_large_rows", "gemm_f32_accumulate_large_rows"},
      {false, true, "gemm_f16_accumulate_small_rows", "gemm_f32_accumulate_small_rows"},
      {true, false, "gemm_f16_init_large_rows", "gemm_f32_init_large_rows"},
      {true, true, "gemm_f16_init_small_rows", "gemm_f32_init_small_rows"},
  };
  const GemmDataType f16 = GemmDataType::F16{}, f8 = GemmDataType::F16F8Weights{5}, f32 = GemmDataType::F32{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f16);
    EXPECT_EQ(f16.kernel_operation(c.initialize, c.small_rows), c.f16);
    // The F8-weight type must name the f16 products, because its weights are widened to half
    // precision before each one.
    EXPECT_EQ(f8.kernel_operation(c.initialize, c.small_rows), c.f16);
    EXPECT_EQ(f32.kernel_operation(c.initialize, c.small_rows), c.f32);
  }
}

// The names are the --type flag's and the chain format's texts; every scale reads back.
TEST(GemmDataType, NamesRoundTrip) {
  EXPECT_EQ(gemm_data_type_name(GemmDataType::F16{}), "f16");
  EXPECT_EQ(gemm_data_type_name(GemmDataType::F32{}), "f32");
  EXPECT_EQ(gemm_data_type_name(GemmDataType::F16F8Weights{-3}), "f16-f8:-3");
  std::vector<GemmDataType> types = {GemmDataType::F16{}, GemmDataType::F32{}};
  // Covers the whole int8 range, both ends included, so every scale must read back.
  for (int scale = -128; scale <= 127; ++scale)
    types.push_back(GemmDataType::F16F8Weights{static_cast<std::int8_t>(scale)});
  for (const GemmDataType& type : types) EXPECT_EQ(parse_gemm_data_type(gemm_data_type_name(type)), type);
  // Leading zeros are accepted even though the writer never emits them, so parsing is looser than
  // naming.
  EXPECT_EQ(parse_gemm_data_type("f16-f8:03"), GemmDataType(GemmDataType::F16F8Weights{3}));
  // Rejects empty text, wrong case, a trailing space or trailing characters, an empty scale,
  // scales one past either end of int8, and an explicit plus sign.
  for (std::string_view bad : {"", "F16", "f16 ", "f16-f8:", "f16-f8:128", "f16-f8:-129", "f16-f8:+3", "f16-f8:3x"})
    EXPECT_EQ(parse_gemm_data_type(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace zar
