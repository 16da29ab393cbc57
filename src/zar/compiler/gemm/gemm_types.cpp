/*
 * Gives GEMM data types their kernel operation names and their text forms. F16 and F32 are written
 * as bare names, while the FP8-weight type is written as a prefix followed by its signed decimal
 * scale. The parser accepts what the name function writes, and the debug form is a separate
 * structured rendering.
 */
#include "zar/compiler/gemm/gemm_types.hpp"

#include <fmt/format.h>

#include <charconv>

#include "zar/compiler/core/debug.hpp"

namespace zar {

namespace {
constexpr std::string_view kF8WeightsPrefix = "f16-f8:";
}  // namespace

std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  // Indexed by [single precision][initialize][small_rows].
  static constexpr std::string_view kNames[2][2][2] = {
      {{"gemm_f16_accumulate_large_rows", "gemm_f16_accumulate_small_rows"},
       {"gemm_f16_init_large_rows", "gemm_f16_init_small_rows"}},
      {{"gemm_f32_accumulate_large_rows", "gemm_f32_accumulate_small_rows"},
       {"gemm_f32_init_large_rows", "gemm_f32_init_small_rows"}},
  };
  // Only F32 selects the second row, so the FP8-weight type uses the f16 kernels; for example F32
  // with initialize set and small_rows clear gives "gemm_f32_init_large_rows".
  return kNames[std::holds_alternative<F32>(value)][initialize][small_rows];
}

std::string gemm_data_type_name(const GemmDataType& data_type) {
  if (std::holds_alternative<GemmDataType::F16>(data_type.value)) return "f16";
  if (std::holds_alternative<GemmDataType::F32>(data_type.value)) return "f32";
  // The int cast makes the int8 scale print as a number rather than a character: scale -7 gives
  // "f16-f8:-7".
  return fmt::format("{}{}", kF8WeightsPrefix, static_cast<int>(data_type.weight_scale()));
}

std::optional<GemmDataType> parse_gemm_data_type(std::string_view text) {
  if (text == "f16") return GemmDataType::F16{};
  if (text == "f32") return GemmDataType::F32{};
  if (!text.starts_with(kF8WeightsPrefix)) return std::nullopt;
  text.remove_prefix(kF8WeightsPrefix.size());
  int scale = 0;
  // Parsing into int and then range-checking rejects values such as "200" instead of letting them
  // wrap. The end check rejects trailing text such as "3x", and from_chars rejects a leading '+'.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scale);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || scale < -128 || scale > 127)
    return std::nullopt;
  return GemmDataType::F16F8Weights{static_cast<std::int8_t>(scale)};
}

std::string debug_string(const GemmDataType& data_type) {
  if (std::holds_alternative<GemmDataType::F16>(data_type.value)) return "F16";
  if (std::holds_alternative<GemmDataType::F32>(data_type.value)) return "F32";
  // Reaching here means the value is neither F16 nor F32, so weight_scale is read for the
  // FP8-weight type.
  return DebugStruct("F16F8Weights").field("scale", static_cast<int>(data_type.weight_scale())).finish();
}

}  // namespace zar
