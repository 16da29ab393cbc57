#pragma once
// CompileError, the one error type of the compiler library, and the Result alias.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

#include "zar/exchange/error.hpp"

namespace zar {

class CompileError {
 public:
  enum class Kind : std::uint8_t { Graph = 0, Memory = 1, Exchange = 2 };

  // A malformed graph, request, configuration or planning precondition.
  static CompileError graph(std::string message) { return CompileError(Kind::Graph, std::move(message)); }
  // SRAM placement failed, or a memory range, address or size rule was broken.
  static CompileError memory(std::string message) { return CompileError(Kind::Memory, std::move(message)); }
  // The exchange encoder refused something; implicit so exchange results propagate with ZAR_TRY.
  CompileError(exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Exchange), exchange_(error) {}

  Kind kind() const { return kind_; }
  bool is_graph() const { return kind_ == Kind::Graph; }
  bool is_memory() const { return kind_ == Kind::Memory; }
  bool is_exchange() const { return kind_ == Kind::Exchange; }
  // The text of a Graph or Memory error; empty for Exchange.
  const std::string& message() const { return message_; }
  // The exchange error inside an Exchange error. REQUIRES: is_exchange().
  const exchange::ExchangeError& exchange_error() const { return exchange_; }

  // Display text, e.g. "invalid graph: graph has no outputs".
  std::string to_string() const;
  // Debug text, e.g. Graph("graph has no outputs") or Exchange(Tile(5)).
  std::string debug_string() const;

  bool operator==(const CompileError& other) const {
    return kind_ == other.kind_ && message_ == other.message_ &&
           (kind_ != Kind::Exchange || exchange_ == other.exchange_);
  }

 private:
  CompileError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  exchange::ExchangeError exchange_{exchange::ExchangeError::Kind::HostPacket};
};

template <typename T>
using Result = std::expected<T, CompileError>;

// Shorthands for returning errors: `return graph_error("...");`.
inline std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}
inline std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// Quotes a string the way debug texts show strings: in double quotes, with \ " and control
// characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace zar

template <>
struct fmt::formatter<zar::CompileError> : fmt::formatter<std::string_view> {
  auto format(const zar::CompileError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

#define ZAR_CONCAT_INNER_(a, b) a##b
#define ZAR_CONCAT_(a, b) ZAR_CONCAT_INNER_(a, b)

// Returns the error of a Result (CompileError or ExchangeError) from the enclosing function.
#define ZAR_TRY(expr)                                             \
  do {                                                            \
    auto&& zar_try_result_ = (expr);                              \
    if (!zar_try_result_) {                                       \
      return std::unexpected(std::move(zar_try_result_).error()); \
    }                                                             \
  } while (false)

// Evaluates a Result; on error returns it, else assigns the value to `lhs` (which may declare).
#define ZAR_TRY_ASSIGN(lhs, expr) ZAR_TRY_ASSIGN_IMPL_(ZAR_CONCAT_(zar_try_tmp_, __LINE__), lhs, expr)
#define ZAR_TRY_ASSIGN_IMPL_(tmp, lhs, expr)                \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
