#pragma once
// SimError, the one error type of the host model of the machine, and its Result alias. A timing
// violation carries where it happened (phase, epoch, tile, word, cycle) and what was expected.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zar/compiler/core/error.hpp"

namespace zar::sim {

// The first place where the exchange words of an epoch break the machine's timing.
struct TimingViolation {
  std::size_t phase = 0;    // exchange phase index in the schedule
  std::size_t epoch = 0;    // epoch within that phase
  std::uint16_t tile = 0;   // the tile whose exchange program holds the offending word
  std::size_t word = 0;     // index of that word in the tile's program (the entry word is 0)
  std::uint64_t cycle = 0;  // cycle at which the word issues, counted from the epoch's cycle 0
  std::string problem;      // what the word does wrong
  std::string expected;     // what the check expected instead

  // One line, e.g. "exchange phase 4 epoch 0, tile 17, word 5, cycle 175: selects tile 2, whose
  // data does not arrive then; expected a send of tile 2 issued at cycle 204".
  std::string to_string() const;
  bool operator==(const TimingViolation&) const = default;
};

class SimError {
 public:
  enum class Kind : std::uint8_t {
    Timing = 0,   // the exchange words break the machine's timing
    Memory = 1,   // a tile reads bytes never written, or touches bytes outside its SRAM
    Kernel = 2,   // a command names a kernel the model lacks, or carries arguments it refuses
    Program = 3,  // the programs, plan or inputs handed to the model do not fit together
    Compile = 4,  // planning or lowering the workload failed
  };

  static SimError timing(TimingViolation violation);
  static SimError memory(std::string message) { return SimError(Kind::Memory, std::move(message)); }
  static SimError kernel(std::string message) { return SimError(Kind::Kernel, std::move(message)); }
  static SimError program(std::string message) { return SimError(Kind::Program, std::move(message)); }
  static SimError compile(const CompileError& error) { return SimError(Kind::Compile, error.to_string()); }

  Kind kind() const { return kind_; }
  // The text without the kind's prefix.
  const std::string& message() const { return message_; }
  // The violation of a Timing error; nullptr otherwise.
  const TimingViolation* timing_violation() const { return violation_ ? &*violation_ : nullptr; }

  // Display text: the kind's prefix and the message, e.g. "exchange timing violation: ...".
  std::string to_string() const;

  // Returns a copy whose message starts with `context` and ": " (for Timing, only the text changes).
  SimError with_context(std::string_view context) const;

  bool operator==(const SimError&) const = default;

 private:
  SimError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<TimingViolation> violation_;
};

template <typename T>
using Result = std::expected<T, SimError>;

// Shorthands: `return memory_failure("...");`.
inline std::unexpected<SimError> memory_failure(std::string message) {
  return std::unexpected(SimError::memory(std::move(message)));
}
inline std::unexpected<SimError> kernel_failure(std::string message) {
  return std::unexpected(SimError::kernel(std::move(message)));
}
inline std::unexpected<SimError> program_failure(std::string message) {
  return std::unexpected(SimError::program(std::move(message)));
}

}  // namespace zar::sim

template <>
struct fmt::formatter<zar::sim::SimError> : fmt::formatter<std::string_view> {
  auto format(const zar::sim::SimError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
