#pragma once
// Tile numbering and route timing of the exchange fabric.
//
// The compiler numbers tiles logically (0 .. N-1); the exchange hardware addresses a tile by its
// physical id, a bit field: bits 0-1 lane within a group of four, bits 2-5 raw column (bit 5 is
// the chip half), bits 6-10 row. A Topology maps logical to physical ids; the free functions
// derive the route between two physical ids.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zar/exchange/error.hpp"
#include "zar/exchange/plans.hpp"

namespace zar::exchange {

// Number of tiles of the V420 card.
inline constexpr std::uint16_t V420_TILE_COUNT = 1472;

// Send direction codes.
inline constexpr std::uint32_t DIRECTION_POSITIVE = 1;
inline constexpr std::uint32_t DIRECTION_NEGATIVE = 2;
inline constexpr std::uint32_t DIRECTION_BOTH = 3;

// Returns the V420 physical id of a logical tile. Pairs of logical tiles share a position and
// differ in the lane bit 1; blocks of 23 pairs fill a column, odd blocks running rows backwards.
std::uint16_t v420_logical_to_physical(std::uint16_t logical);

// Returns the signed route displacement from physical tile `source` to `destination`.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// Returns DIRECTION_POSITIVE when the displacement is at least 1, else DIRECTION_NEGATIVE.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// The destination's share of time_to_mux, for every physical id (bits 0-10; higher bits play no
// part in the route): the terms that fall with its raw column, edge and row, and its column on the
// route, in steps of six, plus its lane's offset.
struct MuxDestinationTerms {
  std::int16_t falling = 0;
  std::int16_t route_column = 0;
};
extern const std::array<MuxDestinationTerms, 2048> MUX_DESTINATION_TERMS;

// time_to_mux of one sender towards any receiver, with the sender's terms worked out once (a
// multicast times every receiver from the same sender) and the receiver's looked up.
class MuxTimer {
 public:
  explicit MuxTimer(std::uint32_t source) {
    const auto s = static_cast<std::int32_t>(source);
    const std::int32_t source_raw = (s >> 2) & 0xF;
    const std::int32_t source_low = (s >> 2) & 7;
    const std::int32_t source_edge = source_raw <= 7 ? source_raw * 4 : (source_raw * 4) ^ 0x3C;
    // Physical bit 5 moves to bit 3, bits 3 and 4 to bits 0 and 1.
    const std::int32_t local = ((s >> 2) & 8) | ((s >> 3) & 3);
    const std::int32_t source_column = source_raw <= 7 ? source_raw : source_raw ^ 0xF;
    source_terms_ = local + ((source_low >> 1) ^ 3) + source_edge + 2 * ((s >> 6) & 0x1F) - 34;
    source_route_column_ = (source_column + ((source_raw >> 3) ^ (s & 1))) * 6;
    region_ = s & 0x20;
    turn_same_region_ = source_low + 1;
    turn_other_region_ = 16 - source_low;
  }

  // Equals time_to_mux(source, destination).
  std::int32_t operator()(std::uint32_t destination) const {
    // Every term is masked to a few bits, so plain 32-bit signed arithmetic cannot overflow.
    const MuxDestinationTerms terms = MUX_DESTINATION_TERMS[destination & 0x7FF];
    // route_displacement(source, destination), its source half taken from the constructor.
    const std::int32_t displacement = terms.route_column - source_route_column_;
    const std::int32_t turn =
        (static_cast<std::int32_t>(destination) & 0x20) == region_ ? turn_same_region_ : turn_other_region_;
    return source_terms_ - terms.falling + turn + (displacement < 0 ? -displacement : displacement);
  }

 private:
  std::int32_t source_terms_ = 0;
  std::int32_t source_route_column_ = 0;
  std::int32_t region_ = 0;
  std::int32_t turn_same_region_ = 0;
  std::int32_t turn_other_region_ = 0;
};

// Returns the cycles between the sender's send instruction and the cycle at which the receiver
// must select the sender; negative when the receiver selects first. On the V420 it lies in -78..=112.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// The logical-to-physical tile table of one card. `logical_to_physical` must be a permutation
// (no two logical tiles share a physical id); the operations do not check this.
struct Topology {
  std::vector<std::uint16_t> logical_to_physical;

  // Returns the topology of the V420 card: 1,472 tiles numbered by v420_logical_to_physical.
  static Topology v420();

  // Returns the number of tiles.
  std::size_t tile_count() const { return logical_to_physical.size(); }

  // Returns the physical id of `logical`, or Tile(logical) when it is not below tile_count().
  Result<std::uint16_t> physical(std::uint16_t logical) const {
    if (logical >= logical_to_physical.size()) return std::unexpected(ExchangeError::tile(logical));
    return logical_to_physical[logical];
  }

  // Plans a transfer of `count` words from one tile to another, the receive selecting the sender
  // at a fixed cycle. The receiver row is a template: pass it to finalize_point_receiver with the
  // sender's physical id. Both rows carry zero addresses. Errors, in this order: Count,
  // DuplicateTile, Tile (sender, then receiver), Schedule("sender delay"). Emits the debug event
  // "assembled point-to-point exchange".
  Result<Plan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical, std::uint32_t count) const;

  // Plans one send of `count` words to every tile of `receiver_logical` (non-empty, distinct, not
  // the sender), starting no earlier than needed for every receiver to select the sender at cycle
  // 0 or later, delayed further by `schedule_offset` cycles. Receiver rows come in list order and
  // already name the sender; all addresses are zero. Errors, in this order: Count, Tile (sender),
  // ReceiverSet, Schedule("multicast start cycle"), Schedule("multicast receive cycle"). Emits the
  // debug event "assembled multicast exchange".
  Result<MulticastPlan> multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
                                  std::uint32_t count, std::uint32_t schedule_offset) const;

  // The multicast of multicast(sender, receivers, count, 0), its rows then shifted by `shift`
  // cycles (offset_plan) and patched with `sender_byte_address` and the receivers' addresses in
  // list order, in one pass over each receiver row; the receivers come with their cycle counts.
  // Errors as those of that sequence of calls, in the same order (Schedule("multicast receiver
  // addresses") when the address list is not as long as the receiver list).
  Result<ScheduledMulticast> scheduled_multicast(std::uint16_t sender_logical,
                                                 std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
                                                 std::uint32_t shift, std::uint32_t sender_byte_address,
                                                 std::span<const std::uint32_t> receiver_byte_addresses) const;

  // As scheduled_multicast, written into the caller's lists (which keep their capacity from one
  // multicast to the next): the sender row into `sender`, and receiver row i and its cycle count
  // as receivers[i] and receiver_cycles[i], the lists holding nothing else. Returns the position
  // of the return word, which is the same in every receiver row. Fails as scheduled_multicast
  // does; the lists are then left partly written.
  Result<std::size_t> write_scheduled_multicast(std::uint16_t sender_logical,
                                                std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
                                                std::uint32_t shift, std::uint32_t sender_byte_address,
                                                std::span<const std::uint32_t> receiver_byte_addresses, Row& sender,
                                                std::vector<Row>& receivers,
                                                std::vector<std::uint32_t>& receiver_cycles) const;

  bool operator==(const Topology&) const = default;
};

}  // namespace zar::exchange
