#pragma once
// Reading a tile's exchange program of one epoch as the machine runs it: word by word on the
// epoch's cycle timeline, into the sends and receives it performs.
//
// The timeline. The entry word issues at cycle 0 and every word issues when the words before it
// have advanced the tile's timeline (instruction_advance). A send word issues at cycle t and puts
// its words on the fabric one per cycle from t; a send-off right after a send of 64 words carries
// the rest of the same transfer from the next address on. A receive is four words: an XPIC delay
// naming the sender's physical id in its `c` field selects that sender in the delay's last cycle
// (issue + advance - 1), and three words whose shape depends on the word count `n` and the
// receiver phase `p` (twice the receiver's row on the chip):
//
//   n <= 51:  XPIC(n - 1, c = 0x640)  PIC(51 - n + p, window)  delay(n + 4)
//   n == 52:  PIC(p + 50, window)      XPIC(0, c = 0x640)       delay(56)
//   n >= 53:  PIC(p + 51, window)      XPIC(n - 53, c = 0x640)  delay(56)
//
// where `window` is 0x14000 | the receive window word (the bytes land at 0x50000 + 4 * word).
// The three words advance 57 + p + n cycles whatever the shape. Anything else is a fault.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zar::sim {

// The constant an XPIC delay carries in `c` when it counts a receive instead of selecting a sender.
inline constexpr std::uint32_t kReceiveCountMarker = 0x640;

// Returns twice the chip row of a physical tile: the receive timing of that row.
constexpr std::uint32_t receiver_phase(std::uint16_t physical) { return (std::uint32_t{physical} >> 6) * 2; }

// One send as a tile's program issues it: `words` words from byte `address` on, one per cycle
// from `cycle`.
struct ExchangeSend {
  std::uint16_t tile = 0;
  std::uint32_t word = 0;                   // index of the send word in the program
  std::uint64_t cycle = 0;                  // its issue cycle
  std::uint32_t words = 0;                  // with a send-off, 64 plus the send-off's count
  std::uint32_t address = 0;                // byte address of the first word sent
  std::uint8_t direction = 0;               // of the send word
  std::uint8_t continuation_direction = 0;  // of the send-off word; 0 without one
  std::uint32_t receivers = 0;              // receives that take this send (set by the timing check)
};

inline constexpr std::size_t kNoSend = static_cast<std::size_t>(-1);

// One receive: the tile selects `source_physical` in `select_cycle` and takes `words` words into
// byte `address` onward.
struct ExchangeReceive {
  std::uint16_t tile = 0;
  std::uint32_t word = 0;          // index of the selecting XPIC delay
  std::uint32_t address_word = 0;  // index of the PIC delay that carries the window word
  std::uint64_t select_cycle = 0;
  std::uint16_t source_physical = 0;
  std::uint32_t words = 0;
  std::uint32_t address = 0;
  std::uint64_t end_cycle = 0;  // cycle after the receive's last word
  // Set by the timing check: the send this receive takes, and the cycle from which its bytes are
  // in memory (the later of end_cycle and the end of that send).
  std::size_t send = kNoSend;
  std::uint64_t landing_cycle = 0;
  bool intended = false;  // a group of the lowered epoch delivers it
};

// The exchange program one tile runs in an epoch.
struct TileRow {
  std::uint16_t tile = 0;
  std::span<const std::uint32_t> words;
};

// Where a program breaks the form of an exchange program, and what was expected there.
struct ProgramFault {
  std::size_t word = 0;
  std::uint64_t cycle = 0;
  std::string problem;
  std::string expected;
};

struct DecodedProgram {
  bool idle = false;         // the idle row: the tile takes no part in the epoch
  std::uint64_t cycles = 0;  // total advance
  std::size_t return_word = 0;
};

// Decodes the exchange program of logical `tile` (physical id `physical`), appending its sends
// and receives in program order. Words after the return word must be zero. On a fault the events
// appended so far stay; the caller drops the epoch.
std::expected<DecodedProgram, ProgramFault> decode_exchange_program(std::span<const std::uint32_t> words,
                                                                    std::uint16_t tile, std::uint16_t physical,
                                                                    std::vector<ExchangeSend>& sends,
                                                                    std::vector<ExchangeReceive>& receives);

// Returns the index of the word that issues at or spans `cycle`, and its issue cycle (the return
// word once the program has ended); for pointing a report at a place in a program.
std::pair<std::size_t, std::uint64_t> word_at_cycle(std::span<const std::uint32_t> words, std::uint64_t cycle);

}  // namespace zar::sim
