// The exchange timing check. Per epoch, in four passes over flat vectors:
//   1. decode every tile's program into sends and receives (exchange_events.hpp);
//   2. check each program's length against the epoch's horizon;
//   3. match every receive to the send it selects: the sender's sends are in cycle order, so the
//      send issued exactly one mux time before the select is found by binary search;
//   4. per tile, check that forwarded bytes have landed before they are sent and that no two
//      receives write the same bytes; then, when the lowered epoch is known, check each group's
//      planned send and receives against what the programs do.
// Findings are collected and the earliest is reported, so the message points at the first thing
// on the epoch's timeline that goes wrong rather than at whichever tile was read first.

#include "zar/sim/timing_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>

namespace zar::sim {

// One problem found in an epoch; first() reports the finding with the smallest (cycle, tile,
// word).
struct ExchangeTimingChecker::Finding {
  std::uint16_t tile = 0;
  std::size_t word = 0;
  std::uint64_t cycle = 0;
  std::string problem;
  std::string expected;
};

namespace {

std::string byte_range(std::uint32_t address, std::uint32_t words) {
  // Lengths are in 4-byte words: address 0x100 with 3 words gives "0x100..0x10c".
  return fmt::format("{:#x}..{:#x}", address, std::uint64_t{address} + 4ull * words);
}

bool bytes_overlap(std::uint32_t a, std::uint32_t a_words, std::uint32_t b, std::uint32_t b_words) {
  // Half-open ranges overlap when each starts before the other ends; ranges that only touch, like
  // 0x0..0x8 and 0x8..0x10, do not overlap.
  return std::uint64_t{a} < std::uint64_t{b} + 4ull * b_words && std::uint64_t{b} < std::uint64_t{a} + 4ull * a_words;
}

std::uint64_t cycle_of_word(std::span<const std::uint32_t> words, std::size_t index) {
  std::uint64_t t = 0;
  // Sums the cycles that each earlier word advances; an index past the end gives the program's
  // total.
  for (std::size_t i = 0; i < index && i < words.size(); ++i) t += exchange::instruction_advance(words[i]);
  return t;
}

}  // namespace

void TimingSummary::add(const EpochTraffic& traffic) {
  // Each epoch adds its horizon, so cycles counts epoch horizons, not the lengths of the tiles'
  // programs.
  ++epochs;
  words += traffic.words;
  sends += traffic.sends.size();
  receives += traffic.receives.size();
  cycles += traffic.horizon;
}

// Checks one epoch using the checker's reusable vectors. One instance lives for one check_epoch
// call, and its decoded traffic is left in the checker's traffic_.
class ExchangeTimingChecker::EpochCheck {
 public:
  EpochCheck(ExchangeTimingChecker& checker, std::size_t phase, std::size_t epoch, std::span<const TileRow> rows,
             const LoweredExchangeEpoch* intent)
      : c_(checker), t_(checker.traffic_), phase_(phase), epoch_(epoch), rows_(rows), intent_(intent) {}

  // Leaves the tile lookup clean for the next epoch, whatever path the check took.
  ~EpochCheck() {
    // Only rows below marked_ can have set an entry, so resetting them returns row_of_tile_ to all
    // -1 without scanning the whole topology.
    for (std::size_t r = 0; r < marked_; ++r) c_.row_of_tile_[rows_[r].tile] = -1;
  }

  Result<const EpochTraffic*> run() {
    // The shared buffers are cleared first because the checker reuses them across epochs; the
    // returned pointer aims at traffic_ and is valid only until the next check.
    t_.sends.clear();
    t_.receives.clear();
    t_.horizon = 0;
    t_.words = 0;
    c_.send_begin_.clear();
    c_.receive_begin_.clear();
    programs_.clear();
    ZAR_TRY(decode());
    // Findings from decoding end the check before the other passes, so no later pass runs over a
    // program that failed to decode.
    if (!findings_.empty()) return first();
    check_horizon();
    match();
    check_hazards();
    if (intent_ != nullptr) check_intent();
    if (!findings_.empty()) return first();
    return &t_;
  }

 private:
  void find(std::uint16_t tile, std::size_t word, std::uint64_t cycle, std::string problem, std::string expected) {
    findings_.push_back(Finding{tile, word, cycle, std::move(problem), std::move(expected)});
  }

  std::unexpected<SimError> first() const {
    // Ties in cycle go to the lower tile, then to the lower word, so the same inputs always
    // produce the same report.
    const Finding& f = *std::min_element(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) {
      return std::tie(a.cycle, a.tile, a.word) < std::tie(b.cycle, b.tile, b.word);
    });
    return std::unexpected(
        SimError::timing(TimingViolation{phase_, epoch_, f.tile, f.word, f.cycle, f.problem, f.expected}));
  }

  std::uint16_t physical(std::uint16_t tile) const { return c_.topology_.logical_to_physical[tile]; }

  Result<void> decode() {
    const std::size_t tile_count = c_.topology_.tile_count();
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const TileRow& row = rows_[r];
      // Strictly ascending rows keep each tile at one row and let row positions index the begin
      // vectors in order.
      if (r > 0 && row.tile <= rows_[r - 1].tile) {
        return program_failure(
            fmt::format("exchange phase {} epoch {}: the rows of tile {} and tile {} are not in "
                        "ascending tile order",
                        phase_, epoch_, rows_[r - 1].tile, row.tile));
      }
      // Each row gets one entry in send_begin_ and receive_begin_, plus one closing entry after
      // the loop, so row r's sends are sends[send_begin_[r] .. send_begin_[r + 1]).
      c_.send_begin_.push_back(t_.sends.size());
      c_.receive_begin_.push_back(t_.receives.size());
      t_.words += row.words.size();
      if (row.tile >= tile_count) {
        // A tile outside the topology still gets an idle program entry and begin entries, so every
        // vector stays indexed by row.
        programs_.push_back(DecodedProgram{true, 0, 0});
        find(row.tile, 0, 0, fmt::format("tile {} is outside the topology", row.tile),
             fmt::format("tiles below {}", tile_count));
        continue;
      }
      // row_of_tile_ is sized by the topology, so only in-range tiles are recorded; marked_ tells
      // the destructor how far to reset.
      c_.row_of_tile_[row.tile] = static_cast<std::int32_t>(r);
      marked_ = r + 1;
      // Decoding appends this row's sends and receives to the shared vectors, right after the
      // begin entries recorded above.
      auto decoded = decode_exchange_program(row.words, row.tile, physical(row.tile), t_.sends, t_.receives);
      if (!decoded) {
        // A failed decode is kept as an idle program and reported at the word and cycle the
        // decoder names.
        programs_.push_back(DecodedProgram{true, 0, 0});
        find(row.tile, decoded.error().word, decoded.error().cycle, std::move(decoded.error().problem),
             std::move(decoded.error().expected));
        continue;
      }
      programs_.push_back(*decoded);
    }
    c_.send_begin_.push_back(t_.sends.size());
    c_.receive_begin_.push_back(t_.receives.size());
    return {};
  }

  // Every busy program ends at the common horizon, so all tiles leave the exchange together.
  void check_horizon() {
    // reference becomes the first non-idle row, or rows_.size() when every row is idle.
    std::size_t reference = rows_.size();
    for (std::size_t r = 0; r < rows_.size() && reference == rows_.size(); ++r) {
      if (!programs_[r].idle) reference = r;
    }
    if (intent_ != nullptr) {
      // With a lowered epoch, its estimated cycles set the horizon, and even the first busy
      // program is checked against it. Without one, the first busy program sets it: programs of
      // 120, 120 and 118 cycles flag only the third.
      t_.horizon = intent_->cost.estimated_cycles;
    } else if (reference < rows_.size()) {
      t_.horizon = programs_[reference].cycles;
    }
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const DecodedProgram& p = programs_[r];
      if (p.idle || p.cycles == t_.horizon) continue;
      find(rows_[r].tile, p.return_word, p.cycles, fmt::format("the program advances {} cycles", p.cycles),
           intent_ != nullptr ? fmt::format("the epoch's horizon of {} cycles", t_.horizon)
                              : fmt::format("{} cycles, as the program of tile {}", t_.horizon, rows_[reference].tile));
    }
  }

  std::optional<std::size_t> row_of(std::uint16_t tile) const {
    // A tile outside the lookup, or one with no row this epoch, gives nullopt, and callers treat
    // that as no sends or receives.
    if (tile >= c_.row_of_tile_.size() || c_.row_of_tile_[tile] < 0) return std::nullopt;
    return static_cast<std::size_t>(c_.row_of_tile_[tile]);
  }

  std::size_t find_send(std::uint16_t tile, std::int64_t cycle) const {
    const std::optional<std::size_t> r = row_of(tile);
    // A negative cycle would be a send issued before the epoch starts, so it matches nothing.
    if (!r || cycle < 0) return kNoSend;
    const auto begin = t_.sends.begin() + static_cast<std::ptrdiff_t>(c_.send_begin_[*r]);
    const auto end = t_.sends.begin() + static_cast<std::ptrdiff_t>(c_.send_begin_[*r + 1]);
    // Finds the first send at or after `cycle` in this row's slice, and only an exact cycle
    // counts; the index returned is into the whole of t_.sends.
    const auto it = std::lower_bound(begin, end, static_cast<std::uint64_t>(cycle),
                                     [](const ExchangeSend& s, std::uint64_t c) { return s.cycle < c; });
    return it != end && it->cycle == static_cast<std::uint64_t>(cycle) ? static_cast<std::size_t>(it - t_.sends.begin())
                                                                       : kNoSend;
  }

  std::size_t find_receive(std::uint16_t tile, std::uint64_t select_cycle) const {
    const std::optional<std::size_t> r = row_of(tile);
    if (!r) return kNoSend;
    const auto begin = t_.receives.begin() + static_cast<std::ptrdiff_t>(c_.receive_begin_[*r]);
    const auto end = t_.receives.begin() + static_cast<std::ptrdiff_t>(c_.receive_begin_[*r + 1]);
    const auto it = std::lower_bound(begin, end, select_cycle,
                                     [](const ExchangeReceive& x, std::uint64_t c) { return x.select_cycle < c; });
    // A row's receives are searched by select cycle the same way; kNoSend also marks a missing
    // receive.
    return it != end && it->select_cycle == select_cycle ? static_cast<std::size_t>(it - t_.receives.begin()) : kNoSend;
  }

  // "tile 2 issues sends at cycles 31, 204" or "tile 2 sends nothing in this epoch".
  std::string sends_of(std::uint16_t tile) const {
    const std::optional<std::size_t> r = row_of(tile);
    if (!r || c_.send_begin_[*r] == c_.send_begin_[*r + 1])
      return fmt::format("tile {} sends nothing in this epoch", tile);
    std::vector<std::uint64_t> cycles;
    // At most four cycles are listed, with ", ..." added when the tile has more sends.
    for (std::size_t s = c_.send_begin_[*r]; s < c_.send_begin_[*r + 1] && cycles.size() < 4; ++s) {
      cycles.push_back(t_.sends[s].cycle);
    }
    const bool more = c_.send_begin_[*r + 1] - c_.send_begin_[*r] > cycles.size();
    return fmt::format("tile {} issues sends at cycles {}{}", tile, fmt::join(cycles, ", "), more ? ", ..." : "");
  }

  // The word of `tile`'s program that runs at `cycle`, for reports about something missing there.
  std::size_t locate(std::uint16_t tile, std::uint64_t cycle) const {
    const std::optional<std::size_t> r = row_of(tile);
    // A tile with no row, or with an idle program, is reported at word 0.
    return !r || programs_[*r].idle ? 0 : word_at_cycle(rows_[*r].words, cycle).first;
  }

  bool runs_idle(std::uint16_t tile) const {
    const std::optional<std::size_t> r = row_of(tile);
    return !r || programs_[*r].idle;
  }

  void match() {
    for (ExchangeReceive& r : t_.receives) {
      const std::uint16_t source_physical = r.source_physical;
      const std::int32_t source =
          source_physical < c_.logical_of_physical_.size() ? c_.logical_of_physical_[source_physical] : -1;
      if (source < 0) {
        find(r.tile, r.word, r.select_cycle,
             fmt::format("selects physical tile {}, which is no tile of the topology", source_physical),
             "the physical id of a sending tile");
        continue;
      }
      const auto source_tile = static_cast<std::uint16_t>(source);
      if (source_tile == r.tile) {
        find(r.tile, r.word, r.select_cycle, "selects its own tile", "the physical id of another tile");
        continue;
      }
      const std::uint16_t destination_physical = physical(r.tile);
      const std::int32_t mux = exchange::time_to_mux(source_physical, destination_physical);
      // The send must have issued mux cycles before the select: a select at cycle 40 from a source
      // whose mux time is 9 needs a send at cycle 31.
      const std::int64_t send_cycle = static_cast<std::int64_t>(r.select_cycle) - mux;
      const std::size_t s = find_send(source_tile, send_cycle);
      if (s == kNoSend) {
        find(r.tile, r.word, r.select_cycle,
             fmt::format("selects tile {} (physical {}), but no data of tile {} arrives in this cycle", source_tile,
                         source_physical, source_tile),
             fmt::format("a send of tile {} issued at cycle {} (mux time {}); {}", source_tile, send_cycle, mux,
                         sends_of(source_tile)));
        continue;
      }
      ExchangeSend& send = t_.sends[s];
      // A word-count mismatch is reported, but the pair stays matched so that the later checks
      // still run on it.
      if (send.words != r.words) {
        find(r.tile, r.word, r.select_cycle, fmt::format("receives {} words from tile {}", r.words, source_tile),
             fmt::format("{} words, as the send of tile {} at word {} carries", send.words, source_tile, send.word));
      }
      const std::uint32_t route = exchange::direction(source_physical, destination_physical);
      // A direction reaches the receiver when it is DIRECTION_BOTH or equals the route; a nonzero
      // continuation direction must reach it too.
      auto reaches = [route](std::uint8_t d) { return d == exchange::DIRECTION_BOTH || d == route; };
      if (!reaches(send.direction) || (send.continuation_direction != 0 && !reaches(send.continuation_direction))) {
        find(send.tile, send.word, send.cycle,
             send.continuation_direction != 0
                 ? fmt::format("sends in directions {} and {} to tile {}, whose route runs in direction {}",
                               send.direction, send.continuation_direction, r.tile, route)
                 : fmt::format("sends in direction {} to tile {}, whose route runs in direction {}", send.direction,
                               r.tile, route),
             fmt::format("direction {} or 3", route));
      }
      // Linking the receive to its send lets check_hazards and check_intent use the pair; the
      // receiver count lets the loop below find sends that nobody selected.
      r.send = s;
      ++send.receivers;
      // Bytes have landed once the receive has ended and the send's last word has arrived at one
      // word per cycle: a 16-word send at cycle 31 lands no earlier than 47.
      r.landing_cycle = std::max(r.end_cycle, send.cycle + send.words);
    }
    // Sends that no receive matched are reported at the send.
    for (const ExchangeSend& s : t_.sends) {
      if (s.receivers > 0) continue;
      find(s.tile, s.word, s.cycle,
           fmt::format("sends {} words from {:#x}, but no tile selects tile {} when they arrive", s.words, s.address,
                       s.tile),
           "a receiver selecting the sender at this cycle plus the route's mux time");
    }
  }

  // A tile's own sends and receives in one epoch: forwarded bytes must have landed before they are
  // sent, a send must have read its bytes before a receive overwrites them, and two receives must
  // not write the same bytes. Tiles play few roles per epoch, so the pairs are few.
  void check_hazards() {
    for (std::size_t row = 0; row < rows_.size(); ++row) {
      const std::size_t sb = c_.send_begin_[row], se = c_.send_begin_[row + 1];
      const std::size_t rb = c_.receive_begin_[row], re = c_.receive_begin_[row + 1];
      // Rows with no receives, or with fewer than two events in all, have no pairs to check.
      if ((se - sb) + (re - rb) < 2 || re == rb) continue;
      for (std::size_t i = rb; i < re; ++i) {
        const ExchangeReceive& a = t_.receives[i];
        for (std::size_t j = i + 1; j < re; ++j) {
          const ExchangeReceive& b = t_.receives[j];
          // Each overlapping pair is reported once, at the receive that comes later in decode
          // order.
          if (!bytes_overlap(a.address, a.words, b.address, b.words)) continue;
          find(b.tile, b.word, b.select_cycle,
               fmt::format("receives into {}, bytes its receive at word {} also writes in this epoch",
                           byte_range(b.address, b.words), a.word),
               "receive buffers of one epoch that do not overlap");
        }
      }
      for (std::size_t k = sb; k < se; ++k) {
        const ExchangeSend& s = t_.sends[k];
        for (std::size_t i = rb; i < re; ++i) {
          const ExchangeReceive& r = t_.receives[i];
          // A receive matched to no send has no landing cycle, so it is skipped here.
          if (r.send == kNoSend || !bytes_overlap(s.address, s.words, r.address, r.words)) continue;
          const std::uint64_t send_end = s.cycle + s.words;
          // The send reads during [s.cycle, send_end) and the receive writes during [select_cycle,
          // landing_cycle); windows that do not meet are fine. A receive selected at 10 that lands
          // at 30 and a 4-word send at 8 meet, because 8 < 30 and 12 > 10.
          if (s.cycle >= r.landing_cycle || send_end <= r.select_cycle) continue;
          // A send issued at or after the select goes out before the incoming bytes land. One
          // issued before the select, like the send at 8 above, still reads bytes being
          // overwritten, so that receive is asked to select at 12 or later.
          if (s.cycle >= r.select_cycle) {
            find(s.tile, s.word, s.cycle,
                 fmt::format("sends {} while its receive at word {} fills those bytes until cycle {}",
                             byte_range(s.address, s.words), r.word, r.landing_cycle),
                 fmt::format("the send to issue at cycle {} or later", r.landing_cycle));
          } else {
            find(r.tile, r.word, r.select_cycle,
                 fmt::format("receives into {} while its send at word {} still reads those bytes until cycle {}",
                             byte_range(r.address, r.words), s.word, send_end),
                 fmt::format("the select at cycle {} or later", send_end));
          }
        }
      }
    }
  }

  // Decodes a row of the lowered epoch into scratch; true when it holds exactly the events asked.
  bool decode_planned(const exchange::Row& row, std::uint16_t tile, std::size_t sends, std::size_t receives) {
    // The scratch vectors belong to the checker and are reused for every planned row, so each call
    // overwrites the previous result.
    c_.scratch_sends_.clear();
    c_.scratch_receives_.clear();
    auto decoded = decode_exchange_program(row, tile, physical(tile), c_.scratch_sends_, c_.scratch_receives_);
    return decoded && c_.scratch_sends_.size() == sends && c_.scratch_receives_.size() == receives;
  }

  void check_intent() {
    const std::size_t tile_count = c_.topology_.tile_count();
    for (std::size_t g = 0; g < intent_->groups.size(); ++g) {
      const LoweredExchangeGroup& group = intent_->groups[g];
      const std::uint16_t source = group.source_tile;
      if (source >= tile_count) {
        find(source, 0, 0, fmt::format("group {} sends from tile {}, outside the topology", g, source),
             fmt::format("tiles below {}", tile_count));
        continue;
      }
      // A planned sender row must decode to exactly one send and no receive.
      if (!decode_planned(group.sender, source, 1, 0)) {
        find(source, 0, 0, fmt::format("the sender row of group {} (tensor {}) is not one send", g, group.tensor.value),
             "the sender row of a point-to-point or multicast plan");
        continue;
      }
      // Copied, because the next decode_planned call clears the scratch vectors.
      const ExchangeSend planned = c_.scratch_sends_[0];
      // Formatted only for a report: the check runs over every group of a chip-scale plan.
      auto planned_send = [&] {
        return fmt::format("the send of group {} (tensor {}): {} words from {:#x} at cycle {}", g, group.tensor.value,
                           planned.words, planned.address, planned.cycle);
      };
      // The group's byte count must equal the planned words times 4: 64 bytes need 16 words.
      if (std::uint64_t{planned.words} * 4 != group.bytes) {
        find(source, 0, planned.cycle,
             fmt::format("the sender row of group {} sends {} words for {} bytes", g, planned.words, group.bytes),
             fmt::format("{} words", group.bytes / 4));
      }
      // The planned send is looked up in the actual program at the planned cycle; an address or
      // size mismatch below is reported, and the receivers are still checked.
      const std::size_t s = find_send(source, static_cast<std::int64_t>(planned.cycle));
      if (s == kNoSend) {
        find(source, locate(source, planned.cycle), planned.cycle,
             runs_idle(source) ? "runs the idle row" : fmt::format("issues no send at cycle {}", planned.cycle),
             planned_send());
        continue;
      }
      const ExchangeSend& send = t_.sends[s];
      if (send.address != planned.address || send.words != planned.words) {
        find(source, send.word, send.cycle, fmt::format("sends {} words from {:#x}", send.words, send.address),
             planned_send());
      }
      // Destination tiles and receiver rows are paired by index, so differing counts skip all of
      // this group's receives.
      if (group.receivers.size() != group.destination_tiles.size()) {
        find(source, send.word, send.cycle,
             fmt::format("group {} lists {} destination tiles but {} receiver rows", g, group.destination_tiles.size(),
                         group.receivers.size()),
             "one receiver row per destination tile");
        continue;
      }
      for (std::size_t d = 0; d < group.destination_tiles.size(); ++d) {
        check_planned_receive(g, group, send, s, group.destination_tiles[d], group.receivers[d]);
      }
    }
    // Receives that check_planned_receive did not mark are surplus; the unmatched ones were
    // already reported during matching.
    for (const ExchangeReceive& r : t_.receives) {
      if (r.intended || r.send == kNoSend) continue;
      const ExchangeSend& s = t_.sends[r.send];
      find(r.tile, r.word, r.select_cycle,
           fmt::format("receives the send of tile {} at word {}, which no group of the epoch delivers to tile {}",
                       s.tile, s.word, r.tile),
           "receives only of the epoch's groups");
    }
  }

  void check_planned_receive(std::size_t g, const LoweredExchangeGroup& group, const ExchangeSend& send,
                             std::size_t send_index, std::uint16_t tile, const exchange::Row& row) {
    if (tile >= c_.topology_.tile_count()) {
      find(tile, 0, 0, fmt::format("group {} delivers to tile {}, outside the topology", g, tile),
           fmt::format("tiles below {}", c_.topology_.tile_count()));
      return;
    }
    if (!decode_planned(row, tile, 0, 1)) {
      find(tile, 0, 0,
           fmt::format("the receiver row of tile {} in group {} (tensor {}) is not one receive", tile, g,
                       group.tensor.value),
           "the receiver row of a point-to-point or multicast plan");
      return;
    }
    const ExchangeReceive planned = c_.scratch_receives_[0];
    auto planned_receive = [&] {
      return fmt::format("the receive of group {} (tensor {}): {} words into {:#x}, selecting tile {} at cycle {}", g,
                         group.tensor.value, planned.words, planned.address, group.source_tile, planned.select_cycle);
    };
    // The actual receive must select at exactly the planned select cycle.
    const std::size_t i = find_receive(tile, planned.select_cycle);
    if (i == kNoSend) {
      find(tile, locate(tile, planned.select_cycle), planned.select_cycle,
           runs_idle(tile)
               ? "runs the idle row"
               : fmt::format("does not select tile {} at cycle {}", group.source_tile, planned.select_cycle),
           planned_receive());
      return;
    }
    ExchangeReceive& r = t_.receives[i];
    if (r.send != send_index) {
      // A receive matched to no send has been reported by the matching already.
      if (r.send != kNoSend) {
        find(tile, r.word, r.select_cycle, fmt::format("selects physical tile {}", r.source_physical),
             planned_receive());
      }
      return;
    }
    if (r.address != planned.address) {
      const std::size_t row_index = *row_of(tile);  // the tile has a receive, so it has a row
      // The address mismatch is reported at the word that sets the address, with that word's cycle
      // recomputed from the program.
      find(tile, r.address_word, cycle_of_word(rows_[row_index].words, r.address_word),
           fmt::format("receives into {:#x}", r.address), planned_receive());
    }
    // Both sides must carry the planned word count; a wrongly sized send was reported above and is
    // reported again here at the receive.
    if (r.words != planned.words || send.words != planned.words) {
      find(tile, r.word, r.select_cycle, fmt::format("receives {} words", r.words), planned_receive());
    }
    // Marking the receive as planned keeps it out of the surplus check at the end of check_intent.
    r.intended = true;
  }

  ExchangeTimingChecker& c_;
  EpochTraffic& t_;
  std::size_t phase_;
  std::size_t epoch_;
  std::span<const TileRow> rows_;
  const LoweredExchangeEpoch* intent_;
  std::size_t marked_ = 0;  // rows_[0 .. marked_) may have set row_of_tile_
  // One entry per row in row order, including rows that failed to decode or lie outside the
  // topology.
  std::vector<DecodedProgram> programs_;
  std::vector<Finding> findings_;
};

// Builds the inverse of logical_to_physical; physical ids that no logical tile uses stay -1.
ExchangeTimingChecker::ExchangeTimingChecker(const exchange::Topology& topology) : topology_(topology) {
  std::size_t largest = 0;
  for (std::uint16_t p : topology.logical_to_physical) largest = std::max<std::size_t>(largest, p);
  // The table holds the largest physical id plus one entries; a topology with no tiles gives an
  // empty table.
  logical_of_physical_.assign(topology.tile_count() == 0 ? 0 : largest + 1, -1);
  for (std::size_t l = 0; l < topology.tile_count(); ++l) {
    logical_of_physical_[topology.logical_to_physical[l]] = static_cast<std::int32_t>(l);
  }
  // row_of_tile_ starts at all -1 and each EpochCheck resets the entries it sets, so it is never
  // cleared per epoch.
  row_of_tile_.assign(topology.tile_count(), -1);
}

Result<const EpochTraffic*> ExchangeTimingChecker::check_epoch(std::size_t phase, std::size_t epoch,
                                                               std::span<const TileRow> rows,
                                                               const LoweredExchangeEpoch* intent) {
  // The temporary EpochCheck is destroyed at the end of this statement, after run() has produced
  // the result, so its destructor's reset always happens.
  return EpochCheck(*this, phase, epoch, rows, intent).run();
}

Result<TimingSummary> check_exchange_timing(std::span<const LoweredExchangePhase> exchanges,
                                            const exchange::Topology& topology) {
  // Checks every lowered epoch against its own tile rows, with the epoch itself as the intent; the
  // first epoch with a violation ends the check.
  ExchangeTimingChecker checker(topology);
  TimingSummary summary;
  std::vector<TileRow> rows;
  for (const LoweredExchangePhase& phase : exchanges) {
    for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
      const LoweredExchangeEpoch& epoch = phase.epochs[e];
      rows.clear();
      // The rows are taken in the order tile_rows iterates; check_epoch refuses them unless the
      // tiles ascend.
      for (const auto& [tile, words] : epoch.tile_rows) rows.push_back(TileRow{tile, words});
      ZAR_TRY_ASSIGN(const EpochTraffic* traffic, checker.check_epoch(phase.phase, e, rows, &epoch));
      summary.add(*traffic);
    }
  }
  return summary;
}

// Phases are indexed by their phase number, with gaps left null; epochs_ totals the epochs of all
// phases given.
LoweredEpochLookup::LoweredEpochLookup(std::span<const LoweredExchangePhase> exchanges) : empty_(exchanges.empty()) {
  for (const LoweredExchangePhase& phase : exchanges) {
    if (phase.phase >= by_phase_.size()) by_phase_.resize(phase.phase + 1, nullptr);
    by_phase_[phase.phase] = &phase;
    epochs_ += phase.epochs.size();
  }
}

Result<const LoweredExchangeEpoch*> LoweredEpochLookup::find(const ProgramUnit& unit) const {
  // With no lowered exchanges at all, every exchange unit is checked without intent.
  if (empty_) return nullptr;
  const LoweredExchangePhase* phase = unit.phase < by_phase_.size() ? by_phase_[unit.phase] : nullptr;
  // Otherwise every exchange unit the programs run must exist among the lowered epochs.
  if (phase == nullptr || unit.epoch >= phase->epochs.size()) {
    return program_failure(fmt::format("the tile programs run {}, which the lowered exchanges lack", describe(unit)));
  }
  return &phase->epochs[unit.epoch];
}

Result<TimingSummary> check_tile_program_timing(std::span<const LoweredTileProgram> programs,
                                                std::span<const LoweredExchangePhase> exchanges,
                                                const exchange::Topology& topology) {
  // The layout is built first, so programs that disagree on their units fail before any timing is
  // checked.
  ZAR_TRY_ASSIGN(const ProgramLayout layout, ProgramLayout::of(programs));
  const LoweredEpochLookup lowered(exchanges);
  ExchangeTimingChecker checker(topology);
  TimingSummary summary;
  std::vector<TileRow> rows;
  rows.reserve(programs.size());
  for (std::size_t u = 0; u < layout.units().size(); ++u) {
    const ProgramUnit& unit = layout.units()[u];
    // Compute units have no exchange words, so only exchange units are checked.
    if (!unit.exchange) continue;
    ZAR_TRY(layout.exchange_rows(u, rows));
    ZAR_TRY_ASSIGN(const LoweredExchangeEpoch* intent, lowered.find(unit));
    ZAR_TRY_ASSIGN(const EpochTraffic* traffic, checker.check_epoch(unit.phase, unit.epoch, rows, intent));
    summary.add(*traffic);
  }
  // The number of epochs the programs run must equal the number lowered, so programs that skip
  // epochs fail even when every epoch they run passes.
  if (!exchanges.empty() && summary.epochs != lowered.epochs()) {
    return program_failure(
        fmt::format("the tile programs run {} exchange epochs of the {} lowered", summary.epochs, lowered.epochs()));
  }
  return summary;
}

}  // namespace zar::sim
