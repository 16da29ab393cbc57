#pragma once
// Plans: the timed instruction rows that move one block of words from a sending tile to one or
// more receiving tiles, and the operations that fill in addresses and shift rows in time.
//
// The builders are members of Topology (topology.hpp): `point_to_point` and `multicast`. Rows of
// one plan share cycle 0, the issue of their entry words; a word issues at the sum of the advances
// of the words before it. Plans come with zero addresses. Typical use:
//   point-to-point: point_to_point -> finalize_point_receiver(receiver, sender physical id)
//                   -> patch_sender_address(sender) -> patch_receiver_address(receiver row)
//   multicast:      multicast -> offset_plan(every row, when delayed)
//                   -> patch_sender_address(sender) -> patch_receiver_address(each receiver)
// The patches touch disjoint words, so their order does not change the result.

#include <cstdint>
#include <string>
#include <vector>

#include "zar/exchange/error.hpp"
#include "zar/exchange/words.hpp"

namespace zar::exchange {

// First byte address of the receive window, which holds RECEIVE_WINDOW_WORDS words.
inline constexpr std::uint32_t RECEIVE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t RECEIVE_WINDOW_WORDS = 8192;

// Result of Topology::point_to_point.
struct Plan {
  // Executable row of the sending tile.
  Row sender{};
  // Receiver template: word 0 is the patch index (the position, in the executable row, of the word
  // whose low 13 bits take the sender's physical id); words 1..8 are the row from its entry word on.
  Row receiver{};

  bool operator==(const Plan&) const = default;
};

// Result of Topology::multicast.
struct MulticastPlan {
  // Executable row of the sending tile.
  Row sender{};
  // Executable rows of the receivers, in the order of the receiver list; each names the sender.
  std::vector<Row> receivers;

  bool operator==(const MulticastPlan&) const = default;
};

// Result of Topology::scheduled_multicast: a multicast's rows shifted in time and patched with
// their addresses, each receiver row with its total advance.
struct ScheduledMulticast {
  Row sender{};
  std::vector<Row> receivers;
  // The cycles each receiver row advances, as plan_event_cycles counts them over its words.
  std::vector<std::uint32_t> receiver_cycles;

  bool operator==(const ScheduledMulticast&) const = default;
};

// Writes the sender's source address into the first send word of `row`. Fails with
// Address(byte_address), leaving `row` unchanged, when the address is unaligned, above the 18-bit
// word range, or the row has no send word.
Result<void> patch_sender_address(Row& row, std::uint32_t byte_address);

// Writes the destination address, as a receive-window word offset, into the first PIC delay of
// `row` and marks it as a receive. Fails with Address(byte_address), leaving `row` unchanged, when
// the address is unaligned or outside the receive window, or the row has no PIC delay.
Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address);

// Returns the executable row of a point receiver template, the patched word naming
// `source_physical`. Fails with Schedule("point receiver patch index") when the patch index is 8
// or more or the id does not fit 13 bits.
Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

// Delays every word after the entry word of an executable row by `cycles`, inserting one delay
// word. A zero offset leaves the row as is. Fails with Schedule("plan offset entry" / "plan offset
// return" / "plan offset range"), leaving `row` unchanged.
Result<void> offset_plan(Row& row, std::uint32_t cycles);

// Debug texts, e.g. `Plan { sender: [1098907651, ...], receiver: [...] }`.
std::string debug_string(const Plan& plan);
std::string debug_string(const MulticastPlan& plan);

}  // namespace zar::exchange
