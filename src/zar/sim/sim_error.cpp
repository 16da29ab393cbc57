/*
 * Formats timing violations and errors with a text prefix chosen by kind, and makes copies of an
 * error with context added in front.
 */
#include "zar/sim/sim_error.hpp"

namespace zar::sim {

std::string TimingViolation::to_string() const {
  return fmt::format("exchange phase {} epoch {}, tile {}, word {}, cycle {}: {}; expected {}", phase, epoch, tile,
                     word, cycle, problem, expected);
}

SimError SimError::timing(TimingViolation violation) {
  SimError error(Kind::Timing, violation.to_string());
  // The structured violation is kept beside the text, so callers can still read its fields through
  // timing_violation().
  error.violation_ = std::move(violation);
  return error;
}

std::string SimError::to_string() const {
  switch (kind_) {
    case Kind::Timing: return fmt::format("exchange timing violation: {}", message_);
    case Kind::Memory: return fmt::format("tile memory fault: {}", message_);
    case Kind::Kernel: return fmt::format("kernel not executable: {}", message_);
    case Kind::Program: return fmt::format("programs not executable: {}", message_);
    case Kind::Compile: return fmt::format("compilation failed: {}", message_);
  }
  // Reached only when kind_ holds a value outside the enum; the bare message is returned then.
  return message_;
}

SimError SimError::with_context(std::string_view context) const {
  SimError out = *this;
  // The kind is kept, so to_string() gives e.g. "tile memory fault: <context>: <message>".
  out.message_ = fmt::format("{}: {}", context, message_);
  return out;
}

}  // namespace zar::sim
