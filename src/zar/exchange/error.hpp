#pragma once
// The error type of the exchange encoding library.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace zar::exchange {

// The largest number of 32-bit words one transfer may carry (16,592 bytes).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

struct ExchangeError {
  // Discriminants are part of the format: they fit in 16 bits and never change.
  enum class Kind : std::uint16_t {
    Tile = 0,
    DuplicateTile = 1,
    Count = 2,
    ReceiverSet = 3,
    Schedule = 4,
    Address = 5,
    HostPacket = 6,
  };

  Kind kind;
  // Payload: the tile (Tile), the word count (Count) or the byte address (Address); 0 otherwise.
  std::uint32_t value = 0;
  // Payload of Schedule: a static text.
  std::string_view text{};

  static ExchangeError tile(std::uint16_t logical) { return {Kind::Tile, logical, {}}; }
  static ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  static ExchangeError count(std::uint32_t words) { return {Kind::Count, words, {}}; }
  static ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  static ExchangeError schedule(std::string_view static_text) { return {Kind::Schedule, 0, static_text}; }
  static ExchangeError address(std::uint32_t byte_address) { return {Kind::Address, byte_address, {}}; }
  static ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  std::uint16_t discriminant() const { return static_cast<std::uint16_t>(kind); }

  // Display text, e.g. "logical tile 5 is out of range".
  std::string to_string() const;
  // Debug text, e.g. Tile(5), DuplicateTile, Schedule("...").
  std::string debug_string() const;

  bool operator==(const ExchangeError& other) const {
    return kind == other.kind && value == other.value && text == other.text;
  }
};

template <typename T>
using Result = std::expected<T, ExchangeError>;

}  // namespace zar::exchange

template <>
struct fmt::formatter<zar::exchange::ExchangeError> : fmt::formatter<std::string_view> {
  auto format(const zar::exchange::ExchangeError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
