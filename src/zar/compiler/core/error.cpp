/*
 * Renders CompileError as display text, a kind prefix before the message, and as debug text, the
 * kind name around the quoted message or the exchange error's own debug text, and implements the
 * string quoting that debug texts use.
 */
#include "zar/compiler/core/error.hpp"

namespace zar {

std::string CompileError::to_string() const {
  switch (kind_) {
    case Kind::Graph: return fmt::format("invalid graph: {}", message_);
    case Kind::Memory: return fmt::format("SRAM allocation failed: {}", message_);
    case Kind::Exchange: return fmt::format("exchange lowering failed: {}", exchange_.to_string());
  }
  // The switch covers all three kinds, so this line is reached only if kind_ holds a value outside
  // the enumeration.
  return message_;
}

std::string CompileError::debug_string() const {
  switch (kind_) {
    case Kind::Graph: return fmt::format("Graph({})", debug_quote(message_));
    case Kind::Memory: return fmt::format("Memory({})", debug_quote(message_));
    case Kind::Exchange: return fmt::format("Exchange({})", exchange_.debug_string());
  }
  return message_;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zar
