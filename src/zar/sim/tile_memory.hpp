#pragma once
// The SRAM of every tile, byte for byte. Only the 4 KiB pages a program touches exist; each byte
// remembers whether it was ever written, so a read of bytes nobody stored is reported instead of
// returning whatever the host happened to hold.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zar/compiler/memory/memory_region.hpp"
#include "zar/sim/sim_error.hpp"

namespace zar::sim {

class TileMemory {
 public:
  static constexpr std::uint32_t kPageBytes = 4096;

  // Memory of `tile_count` tiles with `sram_bytes` bytes each (addresses 0 .. sram_bytes - 1);
  // the default is the highest data limit a ZAR21 tile offers.
  explicit TileMemory(std::uint16_t tile_count, std::uint32_t sram_bytes = ZAR21_MAX_DATA_LIMIT);

  std::uint16_t tile_count() const { return static_cast<std::uint16_t>(tiles_.size()); }
  std::uint32_t sram_bytes() const { return sram_bytes_; }

  // Stores `bytes` at `address` of `tile`. Fails with a Memory error when the range leaves the
  // tile's SRAM or the tile does not exist; nothing is written then.
  Result<void> write(std::uint16_t tile, std::uint32_t address, std::span<const std::byte> bytes);

  // Loads `out.size()` bytes from `address` of `tile`. Fails with a Memory error naming the first
  // byte that was never written, or when the range leaves the SRAM.
  Result<void> read(std::uint16_t tile, std::uint32_t address, std::span<std::byte> out) const;

  // Copies `bytes` bytes between two tiles (or within one), as one read and one write.
  Result<void> copy(std::uint16_t from_tile, std::uint32_t from_address, std::uint16_t to_tile,
                    std::uint32_t to_address, std::uint32_t bytes);

  // Number of pages that exist over all tiles.
  std::size_t pages() const { return page_count_; }

 private:
  struct Page {
    std::array<std::byte, kPageBytes> bytes{};
    std::array<std::uint64_t, kPageBytes / 64> written{};  // one bit per byte
  };
  using PageTable = std::vector<std::unique_ptr<Page>>;

  Result<void> check_range(std::uint16_t tile, std::uint32_t address, std::size_t size, const char* verb) const;

  std::uint32_t sram_bytes_;
  std::vector<PageTable> tiles_;  // a tile's table is sized on its first write
  std::size_t page_count_ = 0;
  std::vector<std::byte> copy_buffer_;
};

}  // namespace zar::sim
