/*
 * Decodes one tile's exchange program word by word into send and receive records, tracking the
 * cycle at which each word starts. The first malformed word is reported as a ProgramFault carrying
 * its index, cycle, problem and expectation. decode_exchange_program runs a fresh ProgramDecoder,
 * whose run method checks for the entry word or the idle row and then dispatches on each decoded
 * word. Records are appended to caller-owned vectors, so those from earlier words stay even when a
 * later word faults. word_at_cycle maps a cycle back to the word executing at it.
 */
#include "zar/sim/exchange_events.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zar/compiler/lowering/lowered_exchange.hpp"
#include "zar/exchange/decode.hpp"
#include "zar/exchange/plans.hpp"
#include "zar/exchange/words.hpp"

namespace zar::sim {
namespace {

using exchange::DecodedInstruction;
using exchange::InstructionKind;

// The bits of a receive PIC delay's `c` field besides the 13-bit window word: 14 and 16 set,
// 13, 15 and 17 clear.
constexpr std::uint32_t kReceiveMarkMask = 0x3E000;
// Both the mark bits and the mask leave the low 13 bits free, so any window word passes the mark
// check.
constexpr std::uint32_t kReceiveMarks = 0x14000;

std::string word_text(const DecodedInstruction& d) {
  return fmt::format("{} {:#010x}", exchange::instruction_kind_name(d.kind), d.word);
}

bool is_idle_row(std::span<const std::uint32_t> words) {
  // A program must hold at least three words, and the first three must equal the idle row, before
  // the remaining words are checked for zero.
  if (words.size() < 3 || !std::equal(words.begin(), words.begin() + 3, kIdleExchangeRow.begin())) return false;
  return std::all_of(words.begin() + 3, words.end(), [](std::uint32_t w) { return w == 0; });
}

class ProgramDecoder {
 public:
  // phase_ is derived from the physical tile number and shifts the PIC a values that every receive
  // must carry.
  ProgramDecoder(std::span<const std::uint32_t> words, std::uint16_t tile, std::uint16_t physical,
                 std::vector<ExchangeSend>& sends, std::vector<ExchangeReceive>& receives)
      : words_(words), tile_(tile), phase_(receiver_phase(physical)), sends_(sends), receives_(receives) {}

  std::expected<DecodedProgram, ProgramFault> run() {
    if (words_.empty()) return fault(0, "the program is empty", "the entry word 0x41800003");
    if (words_[0] == kIdleExchangeRow[0]) {
      // The third value is 2, the index of the idle row's return word, which matches the return
      // index that finish reports.
      if (is_idle_row(words_)) return DecodedProgram{true, 0, 2};
      return fault(0, "the program starts like the idle row but differs from it",
                   "the idle row 0x40c00000, 0x41800001, 0x43a00000 and zeros, or an exchange program");
    }
    if (words_[0] != exchange::ENTRY_WORD) {
      return fault(0, fmt::format("the program starts with {:#010x}", words_[0]),
                   "the entry word 0x41800003 (or the idle row)");
    }
    // Decoding starts after the entry word at cycle 0, since the entry word has an advance of 0.
    i_ = 1;
    while (i_ < words_.size()) {
      const DecodedInstruction d = exchange::decode_instruction(words_[i_]);
      switch (d.kind) {
        case InstructionKind::Return: return finish();
        case InstructionKind::Delay:
          // A plain delay adds no record; it only moves the timeline forward.
          cycle_ += d.advance;
          ++i_;
          break;
        case InstructionKind::Send:
          if (auto f = send(d); !f) return std::unexpected(std::move(f).error());
          break;
        case InstructionKind::XpicDelay:
          // A select is an XPIC delay whose c names the sending physical tile. A c equal to the
          // count marker therefore cannot start a receive.
          if (d.c == kReceiveCountMarker) {
            return fault(i_, "a receive count marker without a select before it",
                         "an XPIC delay naming the sending tile first");
          }
          if (auto f = receive(d); !f) return std::unexpected(std::move(f).error());
          break;
        case InstructionKind::SendOff:
          // send consumes a valid send-off itself, so a send-off reached here never followed a
          // send.
          return fault(i_, "a send-off without a send before it", "a send of 64 words right before every send-off");
        case InstructionKind::PicDelay:
          return fault(i_, "a PIC delay without a select before it", "an XPIC delay naming the sending tile first");
        case InstructionKind::Entry: return fault(i_, "a second entry word", "the entry word only at the start");
        case InstructionKind::Zero:
        case InstructionKind::Unknown:
          return fault(i_, fmt::format("word {:#010x} is no exchange instruction", d.word),
                       "a delay, send, send-off, PIC or XPIC delay, or the return word");
      }
    }
    // The words ran out without a return word, so the fault points at the last word.
    return fault(words_.size() - 1, "the program has no return word", "the return word 0x43a00000 at its end");
  }

 private:
  std::unexpected<ProgramFault> fault(std::size_t word, std::string problem, std::string expected) const {
    return std::unexpected(ProgramFault{word, cycle_, std::move(problem), std::move(expected)});
  }

  std::expected<DecodedProgram, ProgramFault> finish() {
    // Zero words after the return are allowed because they are row padding, but any non-zero word
    // is not.
    for (std::size_t j = i_ + 1; j < words_.size(); ++j) {
      if (words_[j] != 0) {
        return fault(j, fmt::format("word {:#010x} follows the return word", words_[j]),
                     "nothing but zero words after the return word");
      }
    }
    // Reports the total cycle count and the index of the return word.
    return DecodedProgram{false, cycle_, i_};
  }

  std::expected<void, ProgramFault> send(const DecodedInstruction& d) {
    // The start cycle is the cycle before the send's own advance. The base word is scaled by 4,
    // and the last two fields start at 0.
    ExchangeSend s{tile_,           static_cast<std::uint32_t>(i_),         cycle_, d.count_minus_one + 1,
                   d.base_word * 4, static_cast<std::uint8_t>(d.direction), 0,      0};
    std::uint64_t advance = d.advance;
    ++i_;
    if (i_ < words_.size()) {
      const DecodedInstruction off = exchange::decode_instruction(words_[i_]);
      if (off.kind == InstructionKind::SendOff) {
        // Only a full 64-word send may be continued. Example: a send of 64 words followed by
        // send_off(35, ...) gives 64 + 36 = 100 words and an advance of 100.
        if (s.words != 64) {
          return std::unexpected(ProgramFault{i_, cycle_ + advance,
                                              fmt::format("a send-off follows a send of {} words", s.words),
                                              "a send-off only after a send of 64 words"});
        }
        // A continuation carries base word 0 because it goes on from where the send stopped.
        if (off.base_word != 0) {
          return std::unexpected(ProgramFault{i_, cycle_ + advance,
                                              fmt::format("the send-off carries base word {:#x}", off.base_word),
                                              "base word 0: a send-off continues where its send stopped"});
        }
        s.words += off.count_minus_one + 1;
        s.continuation_direction = static_cast<std::uint8_t>(off.direction);
        advance += off.advance;
        ++i_;
      }
    }
    sends_.push_back(s);
    // The timeline advances only after the record is stored, so s keeps the cycle at which the
    // send started.
    cycle_ += advance;
    return {};
  }

  // Decodes the select at i_ and the three words of its receive (see the header's table).
  std::expected<void, ProgramFault> receive(const DecodedInstruction& select) {
    ExchangeReceive r;
    r.tile = tile_;
    r.word = static_cast<std::uint32_t>(i_);
    // select_cycle is the last cycle of the select. Example: with cycle_ at 10 and a select
    // advance of 3, the select ends at 12 and w1 starts at 13.
    r.select_cycle = cycle_ + select.advance - 1;
    r.source_physical = static_cast<std::uint16_t>(select.c);
    std::uint64_t t = cycle_ + select.advance;
    const std::size_t first = i_ + 1;
    // The three receive words need indices first to first + 2 to exist. The fault index is clamped
    // so it always names a real word.
    if (first + 2 >= words_.size()) {
      return std::unexpected(
          ProgramFault{std::min(first, words_.size() - 1), t,
                       fmt::format("the select of physical tile {} is not followed by a receive", select.c),
                       "three receive words after the select"});
    }
    const DecodedInstruction w1 = exchange::decode_instruction(words_[first]);
    const DecodedInstruction w2 = exchange::decode_instruction(words_[first + 1]);
    const DecodedInstruction w3 = exchange::decode_instruction(words_[first + 2]);
    // t, t2 and t3 are the start cycles of w1, w2 and w3.
    const std::uint64_t t2 = t + w1.advance;
    const std::uint64_t t3 = t2 + w2.advance;
    auto bad = [&](std::size_t word, std::uint64_t cycle, std::string problem, std::string expected) {
      return std::unexpected(ProgramFault{word, cycle, std::move(problem), std::move(expected)});
    };
    const bool w1_marker = w1.kind == InstructionKind::XpicDelay && w1.c == kReceiveCountMarker;
    const bool w2_marker = w2.kind == InstructionKind::XpicDelay && w2.c == kReceiveCountMarker;
    // Receives of 52 or more words end with delay(56); shorter ones replace this with words + 4
    // below.
    std::uint32_t trailing_cycles = 56;
    const DecodedInstruction* pic = nullptr;
    if (w1_marker) {
      // n <= 51: the count marker first.
      r.words = w1.advance;
      if (r.words > 51) {
        return bad(first, t,
                   fmt::format("a receive count marker of {} words comes before the receive address", r.words),
                   "a marker of at most 51 words here; longer receives put the PIC delay first");
      }
      if (w2.kind != InstructionKind::PicDelay) {
        return bad(first + 1, t2, fmt::format("{} follows the count marker", word_text(w2)), "the receive's PIC delay");
      }
      // Example: a 10-word receive on phase 2 needs a = 51 - 10 + 2 = 43, and its closing word
      // must be delay(14).
      if (w2.a != 51 - r.words + phase_) {
        return bad(
            first + 1, t2,
            fmt::format("the receive's PIC delay has a={} for {} words on receiver phase {}", w2.a, r.words, phase_),
            fmt::format("a={}", 51 - r.words + phase_));
      }
      pic = &w2;
      r.address_word = static_cast<std::uint32_t>(first + 1);
      trailing_cycles = r.words + 4;
    } else if (w1.kind == InstructionKind::PicDelay) {
      // n >= 52: the PIC delay first, then the count marker.
      pic = &w1;
      r.address_word = static_cast<std::uint32_t>(first);
      if (!w2_marker) {
        return bad(first + 1, t2, fmt::format("{} follows the receive's PIC delay", word_text(w2)),
                   "the receive count marker (an XPIC delay with c=0x640)");
      }
      // a = phase + 50 encodes exactly 52 words, and the count marker must then hold 0.
      if (w1.a == phase_ + 50) {
        if (w2.a != 0) {
          return bad(first + 1, t2, fmt::format("the count marker has a={} after a 52-word PIC delay", w2.a), "a=0");
        }
        r.words = 52;
      } else if (w1.a == phase_ + 51) {
        // Example: a marker with a = 0 gives 53 words, and a = 4,095 gives 4,148.
        r.words = w2.a + 53;
      } else {
        return bad(
            first, t,
            fmt::format("the receive's PIC delay has a={}, which times no receive on receiver phase {}", w1.a, phase_),
            fmt::format("a={} for 52 words or a={} for more", phase_ + 50, phase_ + 51));
      }
    } else {
      return bad(first, t, fmt::format("the select of physical tile {} is followed by {}", select.c, word_text(w1)),
                 "a receive count marker (an XPIC delay with c=0x640) or the receive's PIC delay");
    }
    if (pic->b != 0 || (pic->c & kReceiveMarkMask) != kReceiveMarks) {
      // The reported cycle is the start cycle of whichever word holds the PIC delay: t when it
      // came first, t2 when it followed the marker.
      return bad(r.address_word, r.address_word == first ? t : t2,
                 fmt::format("the receive's PIC delay has b={} c={:#x}", pic->b, pic->c),
                 "b=0 and c = 0x14000 | window word");
    }
    const std::uint32_t window_word = pic->c & 0x1FFF;
    // The receive must fit inside the window: window_word + words may not exceed
    // RECEIVE_WINDOW_WORDS.
    if (window_word + r.words > exchange::RECEIVE_WINDOW_WORDS) {
      return bad(
          r.address_word, r.address_word == first ? t : t2,
          fmt::format("a receive of {} words at window word {:#x} runs past the receive window", r.words, window_word),
          fmt::format("at most {} words from that window word", exchange::RECEIVE_WINDOW_WORDS - window_word));
    }
    // delay(n) advances n + 1 cycles, so the closing word must advance trailing_cycles + 1.
    if (w3.kind != InstructionKind::Delay || w3.advance != trailing_cycles + 1) {
      return bad(first + 2, t3, fmt::format("{} ends the {}-word receive", word_text(w3), r.words),
                 fmt::format("delay({})", trailing_cycles));
    }
    // The window word is scaled by 4 and added to the window base to give the receive address.
    r.address = exchange::RECEIVE_WINDOW_BASE + 4 * window_word;
    r.end_cycle = t3 + w3.advance;
    receives_.push_back(r);
    // The timeline jumps to the end of the closing delay, and decoding resumes after the select
    // and its three words.
    cycle_ = r.end_cycle;
    i_ = first + 3;
    return {};
  }

  std::span<const std::uint32_t> words_;
  std::uint16_t tile_;
  std::uint32_t phase_;
  std::vector<ExchangeSend>& sends_;
  std::vector<ExchangeReceive>& receives_;
  // i_ is the index of the word being decoded, and cycle_ is the cycle at which that word starts.
  std::size_t i_ = 0;
  std::uint64_t cycle_ = 0;
};

}  // namespace

std::expected<DecodedProgram, ProgramFault> decode_exchange_program(std::span<const std::uint32_t> words,
                                                                    std::uint16_t tile, std::uint16_t physical,
                                                                    std::vector<ExchangeSend>& sends,
                                                                    std::vector<ExchangeReceive>& receives) {
  // Each call gets a fresh decoder, so no index or cycle state carries over between programs.
  return ProgramDecoder(words, tile, physical, sends, receives).run();
}

// Returns the index and start cycle of the word that executes at `cycle`. Zero-advance words are
// skipped, except the return word, which is returned as soon as it is reached. Example: for entry,
// delay(4), a 4-word send and return, cycle 6 gives {2, 5}, while cycle 20 gives {3, 9}.
std::pair<std::size_t, std::uint64_t> word_at_cycle(std::span<const std::uint32_t> words, std::uint64_t cycle) {
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t advance = exchange::instruction_advance(words[i]);
    if (words[i] == exchange::RETURN_WORD || (advance > 0 && cycle < t + advance)) return {i, t};
    t += advance;
  }
  // With no return word and `cycle` past the last word's end, the result is the last index and the
  // total advance.
  return {words.empty() ? 0 : words.size() - 1, t};
}

}  // namespace zar::sim
