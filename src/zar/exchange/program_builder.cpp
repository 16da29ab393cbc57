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
#include <cstring>
#include <limits>

namespace zar::exchange {

using program_builder_detail::RowBody;
namespace {

// Cycles one delay word can cover.
constexpr std::uint32_t MAX_DELAY_CYCLES = MAX_DELAY_FIELD + 1;
// The words of a row after its entry word, copied whole (a fixed-size copy, inlined) wherever only
// a body's length of them is kept.
constexpr std::size_t ROW_BODY_BYTES = (ROW_WORDS - 1) * sizeof(std::uint32_t);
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

namespace {

// Checks `row` and works out its body; `row_cycles`, when given, is the sum of the row's
// advances. The errors and their order are those append_scheduled_row documents.
[[gnu::always_inline]] inline Result<RowBody> scheduled_body(const Row& row, const std::uint32_t* row_cycles,
                                                             std::uint32_t event_cycles) {
  if (row[0] != ENTRY_WORD) return std::unexpected(ExchangeError::schedule("exchange row entry"));
  // One pass finds the return word and, unless the caller knows it, sums the body's advances. Each
  // advance is below 2^20, so the 64-bit sum cannot wrap.
  RowBody body;
  std::size_t end = 1;
  std::uint64_t cycles = 0;
  if (row_cycles != nullptr) {
    while (end < ROW_WORDS && row[end] != RETURN_WORD) ++end;
    cycles = *row_cycles;
  } else {
    for (; end < ROW_WORDS && row[end] != RETURN_WORD; ++end) cycles += instruction_advance(row[end]);
  }
  if (end == ROW_WORDS) return std::unexpected(ExchangeError::schedule("exchange row return"));
  body.end = end;
  body.first_timed = end;
  if (event_cycles != 0) {
    std::size_t first_timed = 1;
    while (first_timed < end && instruction_advance(row[first_timed]) == 0) ++first_timed;
    if (first_timed == end) return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    const std::uint32_t first_advance = instruction_advance(row[first_timed]);
    if (first_advance <= event_cycles) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    std::uint32_t first_word = row[first_timed];
    if (auto rewritten = set_instruction_advance(first_word, first_advance - event_cycles); !rewritten) {
      return std::unexpected(rewritten.error());
    }
    body.first_timed = first_timed;
    body.first_word = first_word;
  }
  // The shortened first delay takes exactly the cycles the tile already used, so the program's
  // advance becomes the body's own: its last event keeps its planned cycle.
  if (cycles > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  body.cycles = static_cast<std::uint32_t>(cycles);
  return body;
}

// Writes the padding delays that bring a program from `event_cycles` to exactly `horizon` cycles,
// then the return word. One delay word covers at most MAX_DELAY_CYCLES; longer paddings (a tile
// that waits while another sends many tensors in one epoch) are split into full delays and one
// remainder.
template <typename Push>
Result<void> pad_and_close(std::uint32_t event_cycles, std::uint32_t horizon, Push&& push) {
  if (horizon < event_cycles) return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  std::uint32_t padding = horizon - event_cycles;
  while (padding > MAX_DELAY_CYCLES) {
    push(delay(MAX_DELAY_FIELD));
    padding -= MAX_DELAY_CYCLES;
  }
  if (padding > 0) push(delay(padding - 1));
  push(RETURN_WORD);
  return {};
}

// The number of words pad_and_close writes.
std::size_t closing_words(std::uint32_t event_cycles, std::uint32_t horizon) {
  const std::uint32_t padding = horizon - event_cycles;
  return padding / MAX_DELAY_CYCLES + (padding % MAX_DELAY_CYCLES != 0 ? 1 : 0) + 1;
}

}  // namespace

Result<void> PlanProgramBuilder::append_scheduled_row(const Row& row) { return append_row(row, nullptr); }

Result<void> PlanProgramBuilder::append_scheduled_row(const Row& row, std::uint32_t row_cycles) {
  return append_row(row, &row_cycles);
}

Result<void> PlanProgramBuilder::append_row(const Row& row, const std::uint32_t* row_cycles) {
  // The body is checked whole before anything is written, so a failure leaves the builder as it was.
  const Result<RowBody> body = scheduled_body(row, row_cycles, event_cycles_);
  if (!body) return std::unexpected(body.error());
  const std::size_t at = words_.size();
  words_.insert(words_.end(), row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(body->end));
  if (body->first_timed != body->end) words_[at + body->first_timed - 1] = body->first_word;
  event_cycles_ = body->cycles;
  return {};
}

Result<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon >= event_cycles_) words_.reserve(words_.size() + closing_words(event_cycles_, horizon));
  if (auto closed = pad_and_close(event_cycles_, horizon, [&](std::uint32_t word) { words_.push_back(word); });
      !closed) {
    return std::unexpected(closed.error());
  }
  return std::move(words_);
}

EpochProgramAssembler::EpochProgramAssembler(std::size_t tile_count) : tiles_(tile_count) {}

Result<void> EpochProgramAssembler::append_scheduled_row(std::uint16_t tile, const Row& row) {
  return append(tile, row, nullptr);
}

Result<void> EpochProgramAssembler::append_scheduled_row(std::uint16_t tile, const Row& row, std::uint32_t row_cycles) {
  return append(tile, row, &row_cycles);
}

Result<void> EpochProgramAssembler::append_scheduled_rows(std::span<const std::uint16_t> tiles,
                                                          std::span<const Row> rows,
                                                          std::span<const std::uint32_t> row_cycles) {
  reserve_rows(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    std::size_t end = 1;
    while (end < ROW_WORDS && row[end] != RETURN_WORD) ++end;
    // A row without its entry or return word goes the checked way, which reports it.
    const Result<void> appended = row[0] == ENTRY_WORD && end < ROW_WORDS
                                      ? append_with_end(tiles[i], row, row_cycles[i], end)
                                      : append(tiles[i], row, &row_cycles[i]);
    if (!appended) return appended;
  }
  return {};
}

Result<void> EpochProgramAssembler::append_scheduled_rows(std::span<const std::uint16_t> tiles,
                                                          std::span<const Row> rows,
                                                          std::span<const std::uint32_t> row_cycles,
                                                          std::size_t row_end) {
  reserve_rows(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto appended = append_with_end(tiles[i], rows[i], row_cycles[i], row_end); !appended) return appended;
  }
  return {};
}

[[gnu::always_inline]] inline Result<void> EpochProgramAssembler::append_with_end(std::uint16_t tile, const Row& row,
                                                                                  std::uint32_t row_cycles,
                                                                                  std::size_t end) {
  // The two forms a multicast's receiver rows take skip the checks: a row on a tile without events
  // (copied as it is), and one whose first word is a plain delay that ends after the tile's events
  // (a later slot's shift, shortened by them). Every other row goes the checked way.
  RowBody body{end, end, 0, row_cycles};
  const std::uint32_t held = tiles_[tile].event_cycles;
  if (held != 0) {
    const std::uint32_t first = row[1];
    if (!is_delay(first) || instruction_advance(first) <= held) return append(tile, row, &row_cycles);
    body.first_timed = 1;
    body.first_word = delay(instruction_advance(first) - held - 1);
  }
  store(tile, row, body);
  return {};
}

[[gnu::always_inline]] inline Result<void> EpochProgramAssembler::append(std::uint16_t tile, const Row& row,
                                                                         const std::uint32_t* row_cycles) {
  const Result<RowBody> body = scheduled_body(row, row_cycles, tiles_[tile].event_cycles);
  if (!body) return std::unexpected(body.error());
  reserve_rows(1);
  store(tile, row, *body);
  return {};
}

[[gnu::always_inline]] inline void EpochProgramAssembler::store(std::uint16_t tile, const Row& row,
                                                                const RowBody& body) {
  TileProgram& program = tiles_[tile];
  // The arena grows in whole rows: the row's eight words after the entry word are copied at once
  // (a fixed-size copy) and only the body's length is kept.
  const auto at = static_cast<std::uint32_t>(arena_used_);
  std::memcpy(arena_.data() + at, row.data() + 1, ROW_BODY_BYTES);
  if (body.first_timed != body.end) arena_[at + body.first_timed - 1] = body.first_word;
  const auto length = static_cast<std::uint32_t>(body.end - 1);
  arena_used_ += length;
  const auto chunk = static_cast<std::uint32_t>(chunk_count_++);
  chunks_[chunk] = {at, length, kNone};
  if (program.first_chunk == kNone) {
    program.first_chunk = chunk;
    used_tiles_.push_back(tile);
  } else {
    chunks_[program.last_chunk].next = chunk;
  }
  program.last_chunk = chunk;
  program.body_words += length;
  program.event_cycles = body.cycles;
}

Result<void> EpochProgramAssembler::finish(std::uint32_t horizon, std::vector<std::uint16_t>& tiles,
                                           std::vector<std::size_t>& ends, ProgramWords& words) {
  // Ascending tiles: a sort of the few used ones, or a walk over all when most are used.
  if (used_tiles_.size() * 8 < tiles_.size()) {
    std::sort(used_tiles_.begin(), used_tiles_.end());
  } else {
    used_tiles_.clear();
    for (std::size_t t = 0; t < tiles_.size(); ++t) {
      if (tiles_[t].first_chunk != kNone) used_tiles_.push_back(static_cast<std::uint16_t>(t));
    }
  }
  // Every horizon is checked, and the programs' total length known, before a word is written.
  Result<void> result;
  std::size_t total = words.size();
  std::size_t finished = 0;
  for (; finished < used_tiles_.size(); ++finished) {
    const TileProgram& program = tiles_[used_tiles_[finished]];
    if (horizon < program.event_cycles) {
      result = pad_and_close(program.event_cycles, horizon, [](std::uint32_t) {});
      break;
    }
    total += 1 + program.body_words + closing_words(program.event_cycles, horizon);
  }
  tiles.reserve(tiles.size() + finished);
  ends.reserve(ends.size() + finished);
  std::size_t at = words.size();
  // Bodies are copied as whole rows of eight words (a fixed-size copy instead of a call per
  // body), each overwriting the spare words of the one before; the words after `total` give the
  // last one room and are dropped again, keeping the capacity.
  words.resize(total + ROW_WORDS - 1);
  for (std::size_t i = 0; i < finished; ++i) {
    const TileProgram& program = tiles_[used_tiles_[i]];
    std::uint32_t* out = words.data() + at;
    *out++ = ENTRY_WORD;
    for (std::uint32_t c = program.first_chunk; c != kNone; c = chunks_[c].next) {
      std::memcpy(out, arena_.data() + chunks_[c].begin, ROW_BODY_BYTES);
      out += chunks_[c].length;
    }
    // Cannot fail: the horizon was checked above.
    (void)pad_and_close(program.event_cycles, horizon, [&](std::uint32_t word) { *out++ = word; });
    at = static_cast<std::size_t>(out - words.data());
    tiles.push_back(used_tiles_[i]);
    ends.push_back(at);
  }
  words.resize(total);
  clear();
  return result;
}

void EpochProgramAssembler::clear() {
  for (const std::uint16_t tile : used_tiles_) tiles_[tile] = TileProgram{};
  used_tiles_.clear();
  chunk_count_ = 0;
  arena_used_ = 0;
}

}  // namespace zar::exchange
