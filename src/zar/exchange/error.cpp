/*
 * Renders an ExchangeError in two ways, driven by its kind and payload: as a sentence for users
 * and as a constructor-like debug form.
 */
#include "zar/exchange/error.hpp"

namespace zar::exchange {

std::string ExchangeError::to_string() const {
  // The Count message quotes MAX_TRANSFER_WORDS, so changing that limit changes this text; Address
  // prints hexadecimal here but decimal in the debug form.
  switch (kind) {
    case Kind::Tile: return fmt::format("logical tile {} is out of range", value);
    case Kind::DuplicateTile: return "exchange endpoints must be distinct";
    case Kind::Count: return fmt::format("exchange count {} is outside 1..={}", value, MAX_TRANSFER_WORDS);
    case Kind::ReceiverSet: return "invalid multicast receiver set";
    case Kind::Schedule: return fmt::format("exchange schedule is not encodable: {}", text);
    case Kind::Address: return fmt::format("tile address 0x{:x} is not encodable", value);
    case Kind::HostPacket: return "host exchange address or length is not encodable";
  }
  // Reached only when kind holds a value outside the enumeration.
  return "unknown exchange error";
}

std::string ExchangeError::debug_string() const {
  switch (kind) {
    case Kind::Tile: return fmt::format("Tile({})", value);
    case Kind::DuplicateTile: return "DuplicateTile";
    case Kind::Count: return fmt::format("Count({})", value);
    case Kind::ReceiverSet: return "ReceiverSet";
    case Kind::Schedule: return fmt::format("Schedule(\"{}\")", text);
    case Kind::Address: return fmt::format("Address({})", value);
    case Kind::HostPacket: return "HostPacket";
  }
  return "Unknown";
}

}  // namespace zar::exchange
