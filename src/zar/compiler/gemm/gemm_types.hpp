#pragma once
// GemmDataType: the element types of a blocked matrix product, and the names of the device GEMM
// kernels the planners write into their commands (the contract with the kernel library).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zar {

// Kernel names of the GEMM family besides the products of GemmDataType::kernel_operation.
// Widens one stored FP8 (f143) weight block to half precision; arguments [elements, scale byte].
inline constexpr char kExpandF8WeightsKernel[] = "expand_f8_f143_to_f16";
// Moves a finished output chunk in 8-byte units; arguments [units, units / 6, units % 6].
inline constexpr char kCopyU64Kernel[] = "copy_u64";

struct GemmDataType {
  // Half-precision activations, weights and outputs.
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  // Half-precision activations and outputs; weights stored as 8-bit f143 floats and widened to half
  // precision before each product, with `scale` handed to the widening kernel.
  struct F16F8Weights {
    std::int8_t scale = 0;
    bool operator==(const F16F8Weights&) const = default;
  };
  // Single-precision activations, weights and outputs.
  struct F32 {
    bool operator==(const F32&) const = default;
  };

  std::variant<F16, F16F8Weights, F32> value;

  GemmDataType() = default;
  GemmDataType(F16 v) : value(v) {}           // NOLINT(google-explicit-constructor)
  GemmDataType(F16F8Weights v) : value(v) {}  // NOLINT(google-explicit-constructor)
  GemmDataType(F32 v) : value(v) {}           // NOLINT(google-explicit-constructor)

  // Bytes of an activation, output, accumulator or widened weight element: 2, or 4 for F32.
  std::uint32_t element_bytes() const { return std::holds_alternative<F32>(value) ? 4 : 2; }
  // Bytes of a stored weight element: 2 for F16, 1 for F16F8Weights, 4 for F32.
  std::uint32_t weight_element_bytes() const {
    return std::holds_alternative<F16F8Weights>(value) ? 1 : element_bytes();
  }
  // True when weights are stored as FP8 and must be widened before a product.
  bool expands_weights() const { return std::holds_alternative<F16F8Weights>(value); }
  // The FP8 widening scale; 0 for the other types.
  std::int8_t weight_scale() const {
    const auto* f8 = std::get_if<F16F8Weights>(&value);
    return f8 ? f8->scale : std::int8_t{0};
  }
  // The product kernel's name (static storage): `initialize` starts the accumulator, `small_rows`
  // selects the variant for blocks of exactly the base row count. F16F8Weights uses the f16 kernels.
  std::string_view kernel_operation(bool initialize, bool small_rows) const;

  bool operator==(const GemmDataType&) const = default;
};

// The name of a data type in flags and documents: "f16", "f32", or "f16-f8:SCALE" with the scale in
// decimal ("f16-f8:-3").
std::string gemm_data_type_name(const GemmDataType& data_type);
// Parses a name written as gemm_data_type_name writes it (a scale from -128 to 127, an optional
// leading '-', no '+'); nullopt for any other text.
std::optional<GemmDataType> parse_gemm_data_type(std::string_view text);

std::string debug_string(const GemmDataType& data_type);

}  // namespace zar
