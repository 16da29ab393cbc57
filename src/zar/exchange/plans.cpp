// Point-to-point and multicast plans.
//
// Timing model. Every row of a plan starts at cycle 0. The sender's send word issues at cycle
// `sender_delay` + 1 (cycle 0 without a leading delay). A receiver must select the sender exactly
// `time_to_mux` cycles after the send issues, so its first XPIC delay advances
//   send cycle + mux time + 1
// cycles. The words after it run the receive itself and always advance 57 + receiver_phase + count
// cycles, receiver_phase being twice the receiver's chip row.
//
//   point_to_point: the send issues at 112 - mux, so the first XPIC delay is always 113 cycles and
//                   only its `c` field (the sender's physical id) is left to fill in.
//   multicast:      the send issues at the earliest cycle at which no receiver selects before
//                   cycle 0 (plus the caller's offset); each receiver waits for its own mux time.

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "zar/exchange/topology.hpp"
#include "zar/log/log.hpp"

namespace zar::exchange {
namespace {

constexpr std::uint32_t SEND_MASK = 0xF8000000u;
constexpr std::uint32_t SEND_PATTERN = 0x78000000u;
constexpr std::uint32_t PIC_MASK = 0xFC000000u;
constexpr std::uint32_t PIC_PATTERN = 0x60000000u;
// `c` value of the XPIC delay that runs the receive of the words themselves.
constexpr std::uint32_t RECEIVE_XPIC_C = 0x640;
// Bits 14 and 16 of a PIC delay mark it as the receive that writes into the window.
constexpr std::uint32_t PIC_RECEIVE_MARK = 0x14000u;
// Largest cycle a multicast send or receive selection may be placed at: the XPIC advance field
// holds 12 bits.
constexpr std::int64_t MULTICAST_LAST_CYCLE = 4095;

std::uint32_t receiver_phase(std::uint16_t physical) { return (static_cast<std::uint32_t>(physical) >> 6) * 2; }

// Builds the sender row. REQUIRES: -1 <= sender_delay <= MAX_DELAY_FIELD, count validated,
// directions <= 7.
Row sender_row(std::int64_t sender_delay, std::uint32_t send_direction, std::uint32_t send_off_direction,
               std::uint32_t count) {
  Row row{};
  std::size_t at = 0;
  row[at++] = ENTRY_WORD;
  if (sender_delay >= 0) row[at++] = delay(static_cast<std::uint32_t>(sender_delay));
  // The operands are in range by construction (count - 1 <= 63, direction <= 7, base 0).
  row[at++] = *encode_send(std::min<std::uint32_t>(count, 64) - 1, send_direction, 0);
  if (count > 64) row[at++] = send_off(count - 65, send_off_direction, 0);
  // Short sends are padded so that the sender row spans at least six cycles.
  const std::int64_t trailing_delay = 4 - sender_delay - static_cast<std::int64_t>(count);
  if (trailing_delay >= 0) row[at++] = delay(static_cast<std::uint32_t>(trailing_delay));
  row[at] = RETURN_WORD;
  return row;
}

// Writes the receive words after the first XPIC delay, starting at row[at], then the return word.
// `pic_mark` is OR-ed into the PIC delay (0 leaves that to patch_receiver_address). For a single
// word, `single_word_pic` replaces the XPIC receive by a longer PIC delay (the multicast form).
// Every form advances 57 + phase + count cycles.
[[gnu::always_inline]] inline void write_receive_tail(Row& row, std::size_t at, std::uint32_t count,
                                                      std::uint32_t phase, std::uint32_t pic_mark,
                                                      bool single_word_pic) {
  if (count == 1 && single_word_pic) {
    row[at++] = delay_pic(phase + 51, 0, 0) | pic_mark;
    row[at++] = delay(5);
  } else if (count <= 51) {
    row[at++] = delay_xpic(count - 1, 0, RECEIVE_XPIC_C);
    row[at++] = delay_pic(51 - count + phase, 0, 0) | pic_mark;
    row[at++] = delay(count + 4);
  } else if (count == 52) {
    row[at++] = delay_pic(phase + 50, 0, 0) | pic_mark;
    row[at++] = delay_xpic(0, 0, RECEIVE_XPIC_C);
    row[at++] = delay(56);
  } else {
    row[at++] = delay_pic(phase + 51, 0, 0) | pic_mark;
    row[at++] = delay_xpic(count - 53, 0, RECEIVE_XPIC_C);
    row[at++] = delay(56);
  }
  row[at] = RETURN_WORD;
}

// Membership of logical tiles, kept in bits; V420-sized sets need no heap.
class TileSet {
 public:
  explicit TileSet(std::size_t tile_count) {
    const std::size_t words = (tile_count + 63) / 64;
    if (words > inline_bits_.size()) {
      heap_bits_.assign(words, 0);
      bits_ = heap_bits_.data();
    } else {
      std::fill_n(inline_bits_.begin(), words, 0);
    }
  }
  TileSet(const TileSet&) = delete;
  TileSet& operator=(const TileSet&) = delete;

  // Adds `tile` and returns whether it was absent. REQUIRES: tile < tile_count.
  bool insert(std::uint16_t tile) {
    std::uint64_t& word = bits_[tile / 64];
    const std::uint64_t bit = std::uint64_t{1} << (tile % 64);
    const bool absent = (word & bit) == 0;
    word |= bit;
    return absent;
  }

 private:
  std::array<std::uint64_t, 24> inline_bits_;
  std::vector<std::uint64_t> heap_bits_;
  std::uint64_t* bits_ = inline_bits_.data();
};

}  // namespace

Result<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  const Result<std::uint16_t> sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const Result<std::uint16_t> receiver = physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  const std::uint32_t route_direction = direction(*sender, *receiver);
  const std::int32_t mux_time = time_to_mux(*sender, *receiver);
  const std::int64_t sender_delay = 111 - static_cast<std::int64_t>(mux_time);
  if (sender_delay < -1 || sender_delay > MAX_DELAY_FIELD) {
    return std::unexpected(ExchangeError::schedule("sender delay"));
  }

  Plan plan;
  plan.sender = sender_row(sender_delay, route_direction, route_direction, count);
  plan.receiver[0] = 1;  // patch index: the first XPIC delay of the executable row
  plan.receiver[1] = ENTRY_WORD;
  plan.receiver[2] = delay_xpic(0x70, 0, 0);
  write_receive_tail(plan.receiver, 3, count, receiver_phase(*receiver), 0, false);

  log::emit(log::Level::Debug, "zar_exchange", "assembled point-to-point exchange", [&] {
    return std::vector<log::Field>{log::field("sender_logical", sender_logical),
                                   log::field("receiver_logical", receiver_logical), log::field("count", count)};
  });
  return plan;
}

namespace {

// The validated timing of one multicast: the send's start cycle and each receiver's mux time.
struct MulticastTiming {
  std::uint16_t source = 0;
  std::int64_t start_cycle = 0;
  std::uint32_t send_direction = 0;
  absl::InlinedVector<std::int32_t, 64> mux_times;
};

// Checks a multicast and times it, with the errors (and their order) Topology::multicast names.
Result<MulticastTiming> time_multicast(const Topology& topology, std::uint16_t sender_logical,
                                       std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
                                       std::uint32_t schedule_offset) {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const Result<std::uint16_t> source = topology.physical(sender_logical);
  if (!source) return std::unexpected(source.error());
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());

  // One pass validates the receiver set and finds each receiver's mux time and their range; the
  // rows are written only once every check has passed. The mux times are kept (inline up to 64
  // receivers) so that the route arithmetic runs once per receiver.
  MulticastTiming timing;
  timing.source = *source;
  TileSet used(topology.tile_count());
  used.insert(sender_logical);
  const MuxTimer mux(*source);
  timing.mux_times.resize(receiver_logical.size());
  std::int32_t* const mux_times = timing.mux_times.data();
  const std::uint16_t* const physical = topology.logical_to_physical.data();
  const std::size_t tile_count = topology.tile_count();
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  std::int32_t maximum_mux = std::numeric_limits<std::int32_t>::min();
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::uint16_t receiver = receiver_logical[i];
    if (receiver >= tile_count || !used.insert(receiver)) return std::unexpected(ExchangeError::receiver_set());
    const std::int32_t mux_time = mux(physical[receiver]);
    mux_times[i] = mux_time;
    minimum_mux = std::min(minimum_mux, mux_time);
    maximum_mux = std::max(maximum_mux, mux_time);
  }

  const std::int64_t natural_start = std::max<std::int64_t>(-static_cast<std::int64_t>(minimum_mux), 0);
  timing.start_cycle = natural_start + schedule_offset;
  if (timing.start_cycle > MULTICAST_LAST_CYCLE) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  // start_cycle >= -minimum_mux, so no receive cycle is negative; only the latest can be too late.
  if (timing.start_cycle + maximum_mux > MULTICAST_LAST_CYCLE) {
    return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
  }

  // A single receiver gets the route's own direction; several receivers need both ways. A
  // send-off word always goes both ways.
  timing.send_direction = receiver_logical.size() == 1
                              ? direction(*source, topology.logical_to_physical[receiver_logical[0]])
                              : DIRECTION_BOTH;
  return timing;
}

// The receive-window word offset of `byte_address`, or the Address error patch_receiver_address
// gives for it.
Result<std::uint32_t> receive_window_word(std::uint32_t byte_address) {
  if (byte_address < RECEIVE_WINDOW_BASE || byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const std::uint32_t window_word = (byte_address - RECEIVE_WINDOW_BASE) / 4;
  if (window_word >= RECEIVE_WINDOW_WORDS) return std::unexpected(ExchangeError::address(byte_address));
  return window_word;
}

void log_multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
                   std::uint32_t schedule_offset) {
  log::emit(log::Level::Debug, "zar_exchange", "assembled multicast exchange", [&] {
    return std::vector<log::Field>{log::field("sender_logical", sender_logical),
                                   log::field("receiver_logical", fmt::format("{}", receiver_logical)),
                                   log::field("count", count), log::field("schedule_offset", schedule_offset)};
  });
}

}  // namespace

Result<MulticastPlan> Topology::multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count, std::uint32_t schedule_offset) const {
  const Result<MulticastTiming> timed = time_multicast(*this, sender_logical, receiver_logical, count, schedule_offset);
  if (!timed) return std::unexpected(timed.error());
  const MulticastTiming& timing = *timed;
  MulticastPlan plan;
  plan.sender = sender_row(timing.start_cycle - 1, timing.send_direction, DIRECTION_BOTH, count);
  plan.receivers.resize(receiver_logical.size());
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::uint16_t receiver = logical_to_physical[receiver_logical[i]];
    const auto receive_cycle = static_cast<std::uint32_t>(timing.start_cycle + timing.mux_times[i]);
    Row& row = plan.receivers[i];
    row[0] = ENTRY_WORD;
    row[1] = delay_xpic(receive_cycle, 0, timing.source);
    write_receive_tail(row, 2, count, receiver_phase(receiver), PIC_RECEIVE_MARK, true);
  }
  log_multicast(sender_logical, receiver_logical, count, schedule_offset);
  return plan;
}

Result<ScheduledMulticast> Topology::scheduled_multicast(std::uint16_t sender_logical,
                                                         std::span<const std::uint16_t> receiver_logical,
                                                         std::uint32_t count, std::uint32_t shift,
                                                         std::uint32_t sender_byte_address,
                                                         std::span<const std::uint32_t> receiver_byte_addresses) const {
  ScheduledMulticast plan;
  if (auto written =
          write_scheduled_multicast(sender_logical, receiver_logical, count, shift, sender_byte_address,
                                    receiver_byte_addresses, plan.sender, plan.receivers, plan.receiver_cycles);
      !written) {
    return std::unexpected(written.error());
  }
  return plan;
}

Result<std::size_t> Topology::write_scheduled_multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
    std::uint32_t shift, std::uint32_t sender_byte_address, std::span<const std::uint32_t> receiver_byte_addresses,
    Row& sender, std::vector<Row>& receivers, std::vector<std::uint32_t>& receiver_cycles) const {
  const Result<MulticastTiming> timed = time_multicast(*this, sender_logical, receiver_logical, count, 0);
  if (!timed) return std::unexpected(timed.error());
  const MulticastTiming& timing = *timed;
  log_multicast(sender_logical, receiver_logical, count, 0);
  Row sender_words = sender_row(timing.start_cycle - 1, timing.send_direction, DIRECTION_BOTH, count);
  // Shifting a receiver row cannot fail once the sender's shift passed: the shift's range is the
  // same and a receiver row leaves room for the inserted delay.
  if (auto shifted = offset_plan(sender_words, shift); !shifted) return std::unexpected(shifted.error());
  if (auto patched = patch_sender_address(sender_words, sender_byte_address); !patched) {
    return std::unexpected(patched.error());
  }
  if (receiver_byte_addresses.size() != receiver_logical.size()) {
    return std::unexpected(ExchangeError::schedule("multicast receiver addresses"));
  }
  sender = sender_words;

  // Every receiver row, shifted and patched, has one shape: entry, the shift's delay, the XPIC
  // delay that selects the sender, then the receive tail. Only two words differ from receiver to
  // receiver: the XPIC delay (the receive cycle) and the tail's PIC delay (the receiver's phase, and
  // its window offset once that has passed). The row advances the shift, the receive cycle + 1, and
  // 57 + phase + count for the tail.
  Row shape{};
  std::size_t select_at = 0;
  shape[select_at++] = ENTRY_WORD;
  if (shift != 0) shape[select_at++] = delay(shift - 1);
  write_receive_tail(shape, select_at + 1, count, 0, 0, true);
  std::size_t pic_at = select_at + 1;
  while ((shape[pic_at] & PIC_MASK) != PIC_PATTERN) ++pic_at;
  const std::uint32_t pic_advance = (shape[pic_at] >> 19) & 0x7F;  // the PIC delay's field at phase 0
  const auto row_end = static_cast<std::size_t>(std::find(shape.begin() + 1, shape.end(), RETURN_WORD) - shape.begin());

  // The list is sized first (a plain fill) and each row then stored whole: cheaper than growing
  // the list row by row.
  receivers.resize(receiver_logical.size());
  receiver_cycles.resize(receiver_logical.size());
  Row* const rows = receivers.data();
  std::uint32_t* const cycles = receiver_cycles.data();
  const std::int32_t* const mux_times = timing.mux_times.data();
  const std::uint32_t tail_cycles = shift + 1 + 57 + count;
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const Result<std::uint32_t> window_word = receive_window_word(receiver_byte_addresses[i]);
    if (!window_word) return std::unexpected(window_word.error());
    const std::uint32_t phase = receiver_phase(logical_to_physical[receiver_logical[i]]);
    const auto receive_cycle = static_cast<std::uint32_t>(timing.start_cycle + mux_times[i]);
    Row& row = rows[i];
    row = shape;
    row[select_at] = delay_xpic(receive_cycle, 0, timing.source);
    row[pic_at] = delay_pic(pic_advance + phase, 0, 0) | PIC_RECEIVE_MARK | *window_word;
    cycles[i] = receive_cycle + phase + tail_cycles;
  }
  return row_end;
}

Result<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / 4;
  if (byte_address % 4 != 0 || word_address > 0x3FFFF) return std::unexpected(ExchangeError::address(byte_address));
  for (std::uint32_t& word : row) {
    // Only the send word carries the source; a following send-off word continues from it.
    if ((word & SEND_MASK) == SEND_PATTERN) {
      word = (word & 0xFFE00007u) | (word_address << 3);
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  if (byte_address < RECEIVE_WINDOW_BASE || byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const std::uint32_t window_word = (byte_address - RECEIVE_WINDOW_BASE) / 4;
  if (window_word >= RECEIVE_WINDOW_WORDS) return std::unexpected(ExchangeError::address(byte_address));
  for (std::uint32_t& word : row) {
    if ((word & PIC_MASK) == PIC_PATTERN) {
      word = (word & 0xFFFEA000u) | PIC_RECEIVE_MARK | window_word;
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  if (patch_index >= ROW_WORDS - 1 || source_physical > 0x1FFF) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  Row executable{};
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] = (executable[patch_index] & 0xFFFFE000u) | source_physical;
  return executable;
}

Result<void> offset_plan(Row& row, std::uint32_t cycles) {
  if (cycles == 0) return {};
  if (row[0] != ENTRY_WORD) return std::unexpected(ExchangeError::schedule("plan offset entry"));
  const auto end = static_cast<std::size_t>(std::find(row.begin() + 1, row.end(), RETURN_WORD) - row.begin());
  if (end == ROW_WORDS) return std::unexpected(ExchangeError::schedule("plan offset return"));
  // The inserted delay needs one free word after the return word, and its field reaches
  // MAX_DELAY_FIELD + 1 cycles.
  if (end + 1 >= ROW_WORDS || cycles > MAX_DELAY_FIELD + 1) {
    return std::unexpected(ExchangeError::schedule("plan offset range"));
  }
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(end) + 2);
  row[1] = delay(cycles - 1);
  return {};
}

std::string debug_string(const Plan& plan) {
  return fmt::format("Plan {{ sender: {}, receiver: {} }}", plan.sender, plan.receiver);
}

std::string debug_string(const MulticastPlan& plan) {
  return fmt::format("MulticastPlan {{ sender: {}, receivers: {} }}", plan.sender, plan.receivers);
}

}  // namespace zar::exchange
