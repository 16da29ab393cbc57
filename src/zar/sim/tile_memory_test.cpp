/*
 * Tests tile memory with three tiles of default SRAM. A write spanning three pages reads back
 * intact, a 16-byte copy reaches another tile, and reads of memory that is unwritten, partly
 * written, past the SRAM or on no tile fail with exact messages.
 */
#include "zar/sim/tile_memory.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zar::sim {
namespace {

std::vector<std::byte> ramp(std::size_t n, int start) {
  std::vector<std::byte> bytes(n);
  // Byte i is (start + i) mod 256, so any shift in a read-back shows up as a mismatch.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::byte>((start + static_cast<int>(i)) & 0xFF);
  return bytes;
}

TEST(TileMemory, StoresBytesAcrossPagesOnlyWhereWritten) {
  TileMemory memory(3);
  const std::vector<std::byte> data = ramp(6000, 7);
  ASSERT_TRUE(memory.write(2, 0x50F00, data).has_value());  // 0x50f00..0x52670: three pages
  EXPECT_EQ(memory.pages(), 3u);
  std::vector<std::byte> back(6000);
  ASSERT_TRUE(memory.read(2, 0x50F00, back).has_value());
  EXPECT_EQ(back, data);

  // Tile 1 got a copy; tile 0 never saw the bytes.
  ASSERT_TRUE(memory.copy(2, 0x51000, 1, 0x80000, 16).has_value());
  std::vector<std::byte> copied(16);
  ASSERT_TRUE(memory.read(1, 0x80000, copied).has_value());
  // 0x51000 lies 0x100 bytes past the write's start at 0x50F00, so the copy holds
  // data[0x100..0x110).
  EXPECT_EQ(copied, std::vector<std::byte>(data.begin() + 0x100, data.begin() + 0x110));

  struct Case {
    const char* name;
    std::uint16_t tile;
    std::uint32_t address;
    std::size_t size;
    std::string expected;
  } cases[] = {
      {"a tile never written", 0, 0x50F00, 4,
       "tile memory fault: tile 0 reads 0x50f00..0x50f04, but byte 0x50f00 was never written"},
      {"one byte short of the data", 2, 0x50EFF, 8,
       "tile memory fault: tile 2 reads 0x50eff..0x50f07, but byte 0x50eff was never written"},
      {"past the end of the data", 2, 0x52600, 0x100,
       "tile memory fault: tile 2 reads 0x52600..0x52700, but byte 0x52670 was never written"},
      {"beyond the SRAM", 2, 0xE7FFC, 8,
       "tile memory fault: tile 2 reads 0xe7ffc..0xe8004, beyond its 0xe8000 bytes of SRAM"},
      {"no such tile", 3, 0, 4, "tile memory fault: tile 3 reads memory, but the model has 3 tiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> out(c.size);
    auto read = memory.read(c.tile, c.address, out);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), c.expected);
  }
  // 0xE7FFF plus 2 bytes passes the SRAM's end, so this write fails. The count stays 4 (three
  // pages on tile 2 and one from the copy into tile 1), which shows that a failed write creates no
  // page.
  EXPECT_FALSE(memory.write(0, 0xE7FFF, ramp(2, 0)).has_value());
  EXPECT_EQ(memory.pages(), 4u);
}

}  // namespace
}  // namespace zar::sim
