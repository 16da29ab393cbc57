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
  // One pass finds the return word and sums the body's advances. Each advance is below 2^20, so
  // the 64-bit sum cannot wrap.
  std::size_t end = 1;
  std::uint64_t body_cycles = 0;
  for (; end < ROW_WORDS && row[end] != RETURN_WORD; ++end) body_cycles += instruction_advance(row[end]);
  if (end == ROW_WORDS) return std::unexpected(ExchangeError::schedule("exchange row return"));
  return append_body(row, end, body_cycles);
}

Result<void> PlanProgramBuilder::append_scheduled_row(const Row& row, std::uint32_t row_cycles) {
  if (row[0] != ENTRY_WORD) return std::unexpected(ExchangeError::schedule("exchange row entry"));
  std::size_t end = 1;
  while (end < ROW_WORDS && row[end] != RETURN_WORD) ++end;
  if (end == ROW_WORDS) return std::unexpected(ExchangeError::schedule("exchange row return"));
  return append_body(row, end, row_cycles);
}

Result<void> PlanProgramBuilder::append_body(const Row& row, std::size_t end, std::uint64_t body_cycles) {
  // The rewritten first timed word is kept aside until every check has passed, so that a failure
  // leaves the builder untouched.
  std::size_t first_timed = end;
  std::uint32_t first_word = 0;
  if (event_cycles_ != 0) {
    first_timed = 1;
    while (first_timed < end && instruction_advance(row[first_timed]) == 0) ++first_timed;
    if (first_timed == end) return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    const std::uint32_t first_advance = instruction_advance(row[first_timed]);
    if (first_advance <= event_cycles_) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    first_word = row[first_timed];
    if (auto rewritten = set_instruction_advance(first_word, first_advance - event_cycles_); !rewritten) {
      return rewritten;
    }
  }

  // The shortened first delay takes exactly the cycles the tile already used, so the program's
  // advance becomes the body's own: its last event keeps its planned cycle.
  if (body_cycles > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  const std::size_t at = words_.size();
  words_.insert(words_.end(), row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end));
  if (first_timed != end) words_[at + first_timed - 1] = first_word;
  event_cycles_ = static_cast<std::uint32_t>(body_cycles);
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
