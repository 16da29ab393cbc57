/*
 * Keeps each tile's SRAM as a lazily filled table of 4096-byte pages, each page carrying a bitmap
 * with one bit per byte that marks what was written. A write checks the range, creates pages as
 * needed, copies the bytes and sets their bits. A read checks the range and stops at the first
 * clear bit, so it never returns bytes that no write stored. A copy goes through one reused host
 * buffer.
 */
#include "zar/sim/tile_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace zar::sim {
namespace {

// Bits [lo, hi) of one 64-bit word, 0 <= lo < hi <= 64.
std::uint64_t bit_range(std::size_t lo, std::size_t hi) {
  // Shifting a 64-bit value by 64 is undefined, so hi == 64 takes all ones; for example, lo 3 and
  // hi 6 give 0x3F & ~0x7 = 0x38.
  const std::uint64_t upto = hi == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
  return upto & ~((std::uint64_t{1} << lo) - 1);
}

// Sets bits [from, to) of a bitmap; whole words in the middle at once.
void mark(std::span<std::uint64_t> bits, std::size_t from, std::size_t to) {
  if (from >= to) return;
  // first and last are the bitmap words that hold the first and last bit: for from 60 and to 70
  // they are 0 and 1, so word 0 gets bits 60..63 and word 1 gets bits 0..5.
  const std::size_t first = from / 64, last = (to - 1) / 64;
  if (first == last) {
    bits[first] |= bit_range(from % 64, (to - 1) % 64 + 1);
    return;
  }
  bits[first] |= bit_range(from % 64, 64);
  std::fill(bits.begin() + static_cast<std::ptrdiff_t>(first + 1), bits.begin() + static_cast<std::ptrdiff_t>(last),
            ~std::uint64_t{0});
  bits[last] |= bit_range(0, (to - 1) % 64 + 1);
}

// Returns the first clear bit in [from, to), or `to` when all are set.
std::size_t first_clear(std::span<const std::uint64_t> bits, std::size_t from, std::size_t to) {
  for (std::size_t word = from / 64; from < to; ++word) {
    const std::size_t lo = from % 64;
    // Each pass stops at the word end or at `to`: scanning [70, 200) looks at bits 6..63 of word
    // 1, all of word 2, then bits 0..7 of word 3.
    const std::size_t hi = std::min<std::size_t>(64, lo + (to - from));
    const std::uint64_t clear = ~bits[word] & bit_range(lo, hi);
    if (clear != 0) return word * 64 + static_cast<std::size_t>(std::countr_zero(clear));
    from += hi - lo;
  }
  return to;
}

}  // namespace

TileMemory::TileMemory(std::uint16_t tile_count, std::uint32_t sram_bytes)
    : sram_bytes_(sram_bytes), tiles_(tile_count) {}

Result<void> TileMemory::check_range(std::uint16_t tile, std::uint32_t address, std::size_t size,
                                     const char* verb) const {
  if (tile >= tiles_.size()) {
    return memory_failure(fmt::format("tile {} {} memory, but the model has {} tiles", tile, verb, tiles_.size()));
  }
  // The sum is taken in 64 bits, so address + size cannot wrap; a range that ends exactly at
  // sram_bytes_ is allowed.
  if (std::uint64_t{address} + size > sram_bytes_) {
    return memory_failure(fmt::format("tile {} {} {:#x}..{:#x}, beyond its {:#x} bytes of SRAM", tile, verb, address,
                                      std::uint64_t{address} + size, sram_bytes_));
  }
  return {};
}

Result<void> TileMemory::write(std::uint16_t tile, std::uint32_t address, std::span<const std::byte> bytes) {
  ZAR_TRY(check_range(tile, address, bytes.size(), "writes"));
  PageTable& pages = tiles_[tile];
  // The table gets one entry per page, rounded up; 0xE8000 bytes give 232 entries.
  if (pages.empty()) pages.resize((sram_bytes_ + kPageBytes - 1) / kPageBytes);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t at = std::uint64_t{address} + done;
    const std::size_t offset = at % kPageBytes;
    // Each pass stays inside one page: 6000 bytes written at 0x50F00 go as 0x100 bytes into page
    // 0x50, 4096 into page 0x51 and the remaining 1648 into page 0x52.
    const std::size_t n = std::min<std::size_t>(kPageBytes - offset, bytes.size() - done);
    std::unique_ptr<Page>& page = pages[at / kPageBytes];
    // page_count_ only grows here, so it counts the pages created over all tiles.
    if (!page) {
      page = std::make_unique<Page>();
      ++page_count_;
    }
    std::memcpy(page->bytes.data() + offset, bytes.data() + done, n);
    mark(page->written, offset, offset + n);
    done += n;
  }
  return {};
}

Result<void> TileMemory::read(std::uint16_t tile, std::uint32_t address, std::span<std::byte> out) const {
  ZAR_TRY(check_range(tile, address, out.size(), "reads"));
  const PageTable& pages = tiles_[tile];
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = std::uint64_t{address} + done;
    const std::size_t offset = at % kPageBytes;
    const std::size_t n = std::min<std::size_t>(kPageBytes - offset, out.size() - done);
    // A tile with an empty table and a missing page are treated alike: unwritten becomes offset,
    // so the chunk's first byte is the one reported.
    const Page* page = pages.empty() ? nullptr : pages[at / kPageBytes].get();
    const std::size_t unwritten = page ? first_clear(page->written, offset, offset + n) : offset;
    if (unwritten < offset + n) {
      return memory_failure(fmt::format("tile {} reads {:#x}..{:#x}, but byte {:#x} was never written", tile, address,
                                        std::uint64_t{address} + out.size(), at - offset + unwritten));
    }
    // Reached only when every byte of the chunk was written, which means the page exists.
    std::memcpy(out.data() + done, page->bytes.data() + offset, n);
    done += n;
  }
  return {};
}

Result<void> TileMemory::copy(std::uint16_t from_tile, std::uint32_t from_address, std::uint16_t to_tile,
                              std::uint32_t to_address, std::uint32_t bytes) {
  // Reading everything into the buffer before writing makes an overlapping copy within one tile
  // act as if the source were read first, and a failed read leaves the destination untouched.
  copy_buffer_.resize(bytes);
  ZAR_TRY(read(from_tile, from_address, copy_buffer_));
  return write(to_tile, to_address, copy_buffer_);
}

}  // namespace zar::sim
