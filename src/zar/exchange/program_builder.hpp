#pragma once
// Merging the timed plan rows of one tile into one exchange program.
//
// In one exchange epoch a tile may send in one group, receive in another and relay what it
// received. Each role arrives as a plan row timed from the epoch's cycle 0. The builder strips each
// row's entry and return words, shortens the row's first delay by the cycles already used on the
// tile, and finally pads the program to the epoch's common horizon and closes it.

#include <cstdint>
#include <span>
#include <vector>

#include "zar/exchange/error.hpp"
#include "zar/exchange/words.hpp"

namespace zar::exchange {

// Returns the sum of the advances of `words`, or Schedule("plan event horizon overflow") when it
// exceeds 32 bits. Untimed words (entry, return, zero) count 0.
Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// The exchange program of one tile in one epoch, built row by row.
class PlanProgramBuilder {
 public:
  // Starts a program holding only the entry word, with no events.
  PlanProgramBuilder();

  // Appends the body of an executable row (between its entry and first return word), whose events
  // are timed from the epoch's cycle 0. REQUIRES of the caller: rows of a tile come in the order
  // of their first events. When the tile already has events, the row's first timed word must be a
  // delay that ends after them; its advance is shortened so every event keeps its planned cycle.
  // Fails with Schedule("exchange row entry" / "exchange row return" / "exchange row has no timed
  // event" / "overlapping tile exchange roles" / an advance rewrite error / "plan event horizon
  // overflow"); the builder is then unchanged.
  Result<void> append_scheduled_row(const Row& row);

  // As append_scheduled_row, for a row whose words advance `row_cycles` cycles in total (as
  // plan_event_cycles counts them), which spares summing them again. REQUIRES: `row_cycles` is
  // that sum.
  Result<void> append_scheduled_row(const Row& row, std::uint32_t row_cycles);

  // Pads the program with delays to a total advance of exactly `horizon` cycles and closes it with
  // the return word. Paddings beyond one delay word's reach use several delay words. Fails with
  // Schedule("plan horizon precedes tile events") when the events already run past `horizon`.
  Result<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

  // The program so far: the entry word and the appended bodies, never a return word.
  const std::vector<std::uint32_t>& words() const { return words_; }
  // The total advance of words(): the cycle at which the tile's last placed event completes.
  std::uint32_t event_cycles() const { return event_cycles_; }

  bool operator==(const PlanProgramBuilder&) const = default;

 private:
  // Appends row[1..end), whose words advance `body_cycles`; row[end] is the return word.
  Result<void> append_body(const Row& row, std::size_t end, std::uint64_t body_cycles);

  std::vector<std::uint32_t> words_;
  std::uint32_t event_cycles_ = 0;
};

}  // namespace zar::exchange
