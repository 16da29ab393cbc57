#pragma once
// Exchange instruction words: the 32-bit encodings a tile runs during an exchange, the number of
// cycles each word advances the tile's event timeline, and the nine-word row that carries them.
//
// Word kinds and their advance (cycles):
//   entry word   0x41800003                                  0
//   return word  0x43A00000                                  0
//   delay        0x40A00000 | cycles(19)                     cycles + 1        (1 ..= 524,288)
//   PIC delay    0x60000000 | a(7)<<19 | b<<18 | c(18)       a + 1             (1 ..= 128)
//   XPIC delay   0x64000000 | a(12)<<14 | b<<13 | c(13)      a + 1             (1 ..= 4,096)
//   send         0x78000000 | n(6)<<21 | base(18)<<3 | dir   n + 1             (1 ..= 64)
//   send off     0x70000000 | n[5:0]<<21 | n[11:6]<<14 | base(11)<<3 | dir    n + 1 (1 ..= 4,096)

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "zar/exchange/error.hpp"

namespace zar::exchange {

// First word of every row and program.
inline constexpr std::uint32_t ENTRY_WORD = 0x41800003;
// Last word of every row and program.
inline constexpr std::uint32_t RETURN_WORD = 0x43A00000;

// The largest `cycles` field of a delay word; such a delay advances 524,288 cycles.
inline constexpr std::uint32_t MAX_DELAY_FIELD = 0x7FFFF;

// Number of words in one plan row.
inline constexpr std::size_t ROW_WORDS = 9;
// A plan row: an executable row is the entry word, timed words, the return word, then zeros.
using Row = std::array<std::uint32_t, ROW_WORDS>;

// An allocator whose vectors leave new elements uninitialised where they would value-initialise
// them: a block of program words is written whole right after it is sized, so zeroing it first
// would write every word twice.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The words of the exchange programs of one epoch, one after another.
using ProgramWords = std::vector<std::uint32_t, DefaultInitAllocator<std::uint32_t>>;

// Returns Count(count) unless 1 <= count <= MAX_TRANSFER_WORDS.
Result<void> validate_count(std::uint32_t count);

// Encodes a delay of `cycles` + 1 cycles; bits of `cycles` above 18 are dropped.
constexpr std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000u | (cycles & 0x7FFFFu); }

// Encodes a PIC delay (advance `a` + 1); each field is truncated to its width.
constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000u | ((a << 19) & 0x3F80000u) | ((b << 18) & 0x40000u) | (c & 0x3FFFFu);
}

// Encodes an XPIC delay (advance `a` + 1); each field is truncated to its width.
constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x64000000u | ((a << 14) & 0x3FFC000u) | ((b << 13) & 0x2000u) | (c & 0x1FFFu);
}

// Encodes a send of `count_minus_one` + 1 words from word address `base_word`. Fails with
// Schedule("send instruction operand") when a field does not fit (63, 7, 0x3FFFF).
Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word);

// Encodes the send-off word that continues a long send; bits of `count_minus_one` above 11 and
// of `base_word` above 10 are dropped.
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return 0x70000000u | ((count_minus_one << 21) & 0x7E00000u) | (((count_minus_one >> 6) << 14) & 0xFC000u) |
         ((base_word << 3) & 0x3FF8u) | (direction & 7u);
}

// True for a plain delay word (not a PIC or XPIC delay).
constexpr bool is_delay(std::uint32_t instruction) { return (instruction & 0xFFF80000u) == 0x40A00000u; }

// Returns the number of cycles `instruction` advances the event timeline; 0 for words without
// timing (entry, return, zero and unknown words).
constexpr std::uint32_t instruction_advance(std::uint32_t instruction) {
  if (is_delay(instruction)) return (instruction & 0x7FFFFu) + 1;
  switch (instruction & 0xFC000000u) {
    case 0x60000000u: return ((instruction >> 19) & 0x7Fu) + 1;
    case 0x64000000u: return ((instruction >> 14) & 0xFFFu) + 1;
    case 0x70000000u:
    case 0x74000000u: return (((instruction >> 21) & 0x3Fu) | (((instruction >> 14) & 0x3Fu) << 6)) + 1;
    case 0x78000000u:
    case 0x7C000000u: return ((instruction >> 21) & 0x3Fu) + 1;
    default: return 0;
  }
}

// Rewrites the advance of a delay, PIC delay or XPIC delay word to `advance`, keeping its other
// fields. Fails with a Schedule error (zero advance, field overflow, or not a delay word) and then
// leaves `instruction` unchanged.
Result<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance);

}  // namespace zar::exchange
