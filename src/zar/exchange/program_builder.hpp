#pragma once
// Merging the timed plan rows of one tile into one exchange program.
//
// In one exchange epoch a tile may send in one group, receive in another and relay what it
// received. Each role arrives as a plan row timed from the epoch's cycle 0. The builder strips each
// row's entry and return words, shortens the row's first delay by the cycles already used on the
// tile, and finally pads the program to the epoch's common horizon and closes it.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "zar/exchange/error.hpp"
#include "zar/exchange/words.hpp"

namespace zar::exchange {

namespace program_builder_detail {
// One row's body as a program that already used `event_cycles` cycles takes it: row[1 .. end),
// the word at `first_timed` (unless that is `end`) replaced by `first_word`, advancing `cycles`.
struct RowBody {
  std::size_t end = 0;
  std::size_t first_timed = 0;
  std::uint32_t first_word = 0;
  std::uint32_t cycles = 0;
};
}  // namespace program_builder_detail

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
  // Both appends; `row_cycles` is null when the row's advances are to be summed.
  Result<void> append_row(const Row& row, const std::uint32_t* row_cycles);

  std::vector<std::uint32_t> words_;
  std::uint32_t event_cycles_ = 0;
};

// The exchange programs of every tile of one epoch, built together: the same words and errors as
// one PlanProgramBuilder per tile, without a builder and its heap block per tile. Appended bodies
// go to one arena, chained per tile, and finish() writes each program once at its final size. One
// assembler serves epoch after epoch and keeps its memory.
class EpochProgramAssembler {
 public:
  // An empty epoch over tiles 0 .. tile_count - 1.
  explicit EpochProgramAssembler(std::size_t tile_count);

  // As PlanProgramBuilder::append_scheduled_row on the program of `tile` (a tile's program starts
  // with its first append). REQUIRES: tile < tile_count.
  Result<void> append_scheduled_row(std::uint16_t tile, const Row& row);
  Result<void> append_scheduled_row(std::uint16_t tile, const Row& row, std::uint32_t row_cycles);
  // append_scheduled_row(tiles[i], rows[i], row_cycles[i]) for each i in order, stopping at the
  // first failure: a multicast's receiver rows in one call. REQUIRES: the three are as long.
  Result<void> append_scheduled_rows(std::span<const std::uint16_t> tiles, std::span<const Row> rows,
                                     std::span<const std::uint32_t> row_cycles);
  // As above, for rows whose first return word is at `row_end` in every row (the receiver rows of
  // one Topology::write_scheduled_multicast), which spares finding it. REQUIRES: each row starts
  // with the entry word and its first return word is at row_end.
  Result<void> append_scheduled_rows(std::span<const std::uint16_t> tiles, std::span<const Row> rows,
                                     std::span<const std::uint32_t> row_cycles, std::size_t row_end);

  // As PlanProgramBuilder::event_cycles of the tile's program; 0 for a tile without one.
  std::uint32_t event_cycles(std::uint16_t tile) const { return tiles_[tile].event_cycles; }

  // Appends every tile with a program, ascending, to `tiles`, its program as
  // PlanProgramBuilder::finish(horizon) gives it to `words`, and the end of the program in `words`
  // to `ends`, then empties the assembler for the next epoch. Fails with the error of the lowest
  // tile that fails, having written the programs of the tiles below it (the assembler is emptied
  // all the same).
  Result<void> finish(std::uint32_t horizon, std::vector<std::uint16_t>& tiles, std::vector<std::size_t>& ends,
                      ProgramWords& words);

  // Drops every program begun, as after finish.
  void clear();

 private:
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  struct TileProgram {
    std::uint32_t event_cycles = 0;
    std::uint32_t body_words = 0;  // appended words, the entry word not counted
    std::uint32_t first_chunk = kNone;
    std::uint32_t last_chunk = kNone;
  };
  // Words arena_[begin .. begin + length) of one appended body; `next` chains a tile's bodies.
  struct Chunk {
    std::uint32_t begin = 0;
    std::uint32_t length = 0;
    std::uint32_t next = kNone;
  };
  Result<void> append(std::uint16_t tile, const Row& row, const std::uint32_t* row_cycles);
  // append() for a row that starts with the entry word and has its first return word at `end`.
  Result<void> append_with_end(std::uint16_t tile, const Row& row, std::uint32_t row_cycles, std::size_t end);
  // Writes a checked body to the arena and chains it to the tile's program. REQUIRES: room for a
  // row in the arena.
  void store(std::uint16_t tile, const Row& row, const program_builder_detail::RowBody& body);
  // The arena and the chunk list hold room for `rows` more rows.
  void reserve_rows(std::size_t rows) {
    if (arena_.size() < arena_used_ + rows * (ROW_WORDS - 1)) {
      arena_.resize(std::max(2 * arena_.size(), arena_used_ + rows * (ROW_WORDS - 1) + 4096));
    }
    if (chunks_.size() < chunk_count_ + rows) chunks_.resize(std::max(2 * chunks_.size(), chunk_count_ + rows + 512));
  }

  std::vector<TileProgram> tiles_;
  std::vector<std::uint16_t> used_tiles_;  // tiles with a program, in order of first append
  std::vector<Chunk> chunks_;              // the first chunk_count_ are taken
  std::size_t chunk_count_ = 0;
  std::vector<std::uint32_t> arena_;  // the first arena_used_ words are taken
  std::size_t arena_used_ = 0;
};

}  // namespace zar::exchange
