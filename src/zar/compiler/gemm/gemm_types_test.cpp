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
    SCOPED_TRACE(debug_string(c.type));
    EXPECT_EQ(c.type.element_bytes(), c.element_bytes);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight_element_bytes);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    EXPECT_EQ(c.type.weight_scale(), c.scale);
  }
  EXPECT_EQ(sizeof(GemmDataType), 2u);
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
    EXPECT_EQ(f8.kernel_operation(c.initialize, c.small_rows), c.f16);
    EXPECT_EQ(f32.kernel_operation(c.initialize, c.small_rows), c.f32);
  }
}

}  // namespace
}  // namespace zar
