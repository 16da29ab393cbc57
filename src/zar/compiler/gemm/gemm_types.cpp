#include "zar/compiler/gemm/gemm_types.hpp"

#include "zar/compiler/core/debug.hpp"

namespace zar {

std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  // Indexed by [single precision][initialize][small_rows].
  static constexpr std::string_view kNames[2][2][2] = {
      {{"gemm_f16_accumulate_large_rows", "gemm_f16_accumulate_small_rows"},
       {"gemm_f16_init_large_rows", "gemm_f16_init_small_rows"}},
      {{"gemm_f32_accumulate_large_rows", "gemm_f32_accumulate_small_rows"},
       {"gemm_f32_init_large_rows", "gemm_f32_init_small_rows"}},
  };
  return kNames[std::holds_alternative<F32>(value)][initialize][small_rows];
}

std::string debug_string(const GemmDataType& data_type) {
  if (std::holds_alternative<GemmDataType::F16>(data_type.value)) return "F16";
  if (std::holds_alternative<GemmDataType::F32>(data_type.value)) return "F32";
  return DebugStruct("F16F8Weights").field("scale", static_cast<int>(data_type.weight_scale())).finish();
}

}  // namespace zar
