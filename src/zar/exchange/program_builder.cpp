// Per-tile exchange programs.
//
// Every row is planned against the epoch's absolute cycle 0, but a program runs its words one
// after another. Appending a row therefore subtracts the cycles already used on the tile from the
// row's first timed word, which must be a delay long enough to absorb them:
//
//   program so far   entry, delay(139), send(4 words)                      -> 144 cycles used
//   new row          entry, delay(199), send(4 words), return              first event at 200
//   appended as      ..., delay(55), send(4 words)                         -> 204 cycles used
//
// `finish` pads every tile of the epoch to the same horizon so all tiles leave the exchange
// together.

#include "zar/exchange/program_builder.hpp"

#include <algorithm>
#include <limits>

namespace zar::exchange {
namespace {

// Cycles one delay word can cover.
constexpr std::uint32_t MAX_DELAY_CYCLES = MAX_DELAY_FIELD + 1;
// Capacity reserved up front: a tile typically plays one or two roles per epoch.
constexpr std::size_t INITIAL_PROGRAM_WORDS = 16;

}  // namespace

Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  // Each advance is below 2^20, so a 64-bit sum cannot wrap for any slice that fits in memory.
  std::uint64_t cycles = 0;
  for (const std::uint32_t instruction : words) cycles += instruction_advance(instruction);
  if (cycles > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  return static_cast<std::uint32_t>(cycles);
}

PlanProgramBuilder::PlanProgramBuilder() {
  words_.reserve(INITIAL_PROGRAM_WORDS);
  words_.push_back(ENTRY_WORD);
}

Result<void> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != ENTRY_WORD) return std::unexpected(ExchangeError::schedule("exchange row entry"));
  const auto end = static_cast<std::size_t>(std::find(row.begin() + 1, row.end(), RETURN_WORD) - row.begin());
  if (end == ROW_WORDS) return std::unexpected(ExchangeError::schedule("exchange row return"));

  // Work on a copy of the body so that a failure leaves the builder untouched.
  Row body{};
  const std::size_t body_size = end - 1;
  std::copy(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end), body.begin());

  if (event_cycles_ != 0) {
    std::size_t first_timed = 0;
    while (first_timed < body_size && instruction_advance(body[first_timed]) == 0) ++first_timed;
    if (first_timed == body_size) {
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    const std::uint32_t first_advance = instruction_advance(body[first_timed]);
    if (first_advance <= event_cycles_) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    if (auto rewritten = set_instruction_advance(body[first_timed], first_advance - event_cycles_); !rewritten) {
      return rewritten;
    }
  }

  // The program's advance is the old total plus the body's; counting only the body keeps repeated
  // appends linear in the program length.
  std::uint64_t cycles = event_cycles_;
  for (std::size_t i = 0; i < body_size; ++i) cycles += instruction_advance(body[i]);
  if (cycles > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  words_.insert(words_.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(body_size));
  event_cycles_ = static_cast<std::uint32_t>(cycles);
  return {};
}

Result<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles_) {
    return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  }
  // One delay word covers at most MAX_DELAY_CYCLES; longer paddings (a tile that waits while
  // another sends many tensors in one epoch) are split into full delays and one remainder, so the
  // total advance is exactly `horizon`.
  std::uint32_t padding = horizon - event_cycles_;
  words_.reserve(words_.size() + padding / MAX_DELAY_CYCLES + 2);
  while (padding > MAX_DELAY_CYCLES) {
    words_.push_back(delay(MAX_DELAY_FIELD));
    padding -= MAX_DELAY_CYCLES;
  }
  if (padding > 0) words_.push_back(delay(padding - 1));
  words_.push_back(RETURN_WORD);
  return std::move(words_);
}

}  // namespace zar::exchange
