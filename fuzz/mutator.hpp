#pragma once
// Deterministic mutations of JSON documents for the fuzzing runner. The same seed gives the same
// sequence of inputs on every machine: the generator is a fixed xorshift, not a standard
// distribution (whose results the library may choose).

#include <cstdint>
#include <string>
#include <string_view>

namespace zar::fuzz {

// xorshift64*: small, fast and fully specified.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  // A value in [0, n); n > 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

// Returns `document` changed by one to four mutations. Mutations that understand JSON (a number
// set to a boundary value or nudged, a value of another type, a member or element dropped,
// duplicated, swapped or moved, a string replaced by a format keyword or by control characters, a
// value wrapped in arrays) apply while the text still parses; byte mutations (flips, inserted
// tokens, deleted or repeated ranges, 100,000 opening brackets) apply to any text. The result is
// at most `max_size` bytes.
std::string mutate(std::string_view document, Random& random, std::size_t max_size = 1 << 20);

}  // namespace zar::fuzz
