// End-to-end tests of `zarc simulate gemm` and `zarc verify --timing`.

#include <nlohmann/json.hpp>

#include "cli_test_support.hpp"

namespace zarc::cli_test {
namespace {

class ZarcSimulate : public TempDirTest {};

// 96 rows in 3 shards of 32, two column blocks each on different tiles: 6 output blocks, 2 waves.
constexpr const char* kShape = "--rows 96 --inner 128 --columns 128 --row-block 32 --tiles 4";

TEST_F(ZarcSimulate, GemmOfEveryTypeMatchesTheHostProduct) {
  for (const char* type : {"f16", "f32", "f16-f8:-3"}) {
    SCOPED_TRACE(type);
    const ZarcRun r = zarc(std::string("simulate gemm ") + kShape + " --type " + type);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "timing      holds: 6 epochs")) << r.out;
    EXPECT_TRUE(has(r.out, "equal to the reference (12288 elements")) << r.out;
    EXPECT_TRUE(has(r.out, "time        plan")) << r.out;
  }
  const ZarcRun sampled = zarc(std::string("simulate gemm ") + kShape + " --sample-rows 10");
  ASSERT_EQ(sampled.exit_code, 0) << sampled.out;
  EXPECT_TRUE(has(sampled.out, "(1408 elements")) << sampled.out;  // rows 0, 10, ..., 90 and 95
}

TEST_F(ZarcSimulate, VerifyTimingOfAWrittenLoweredProgram) {
  for (const char* emit : {"lowered", "all"}) {
    SCOPED_TRACE(emit);
    const std::string file = path(std::string(emit) + ".json");
    ASSERT_EQ(zarc(std::string("gemm ") + kShape + " --emit " + emit + " -o " + file).exit_code, 0);
    const ZarcRun r = zarc("verify --timing " + file);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "exchange timing holds: 6 epochs")) << r.out;
  }

  // Move one send of tile 0 a word higher in its tile program: exit 1, the violation on one line.
  nlohmann::json doc;
  std::ifstream(path("lowered.json")) >> doc;
  bool altered = false;
  for (auto& step : doc["tile_programs"][0]["steps"]) {
    if (step["kind"] != "Exchange") continue;
    for (auto& word : step["row"]) {
      const auto w = word.get<std::uint32_t>();
      if ((w & 0xF8000000u) == 0x78000000u) {
        word = w + 8;  // base word + 1
        altered = true;
        break;
      }
    }
    if (altered) break;
  }
  ASSERT_TRUE(altered);
  std::ofstream(path("altered.json")) << doc.dump();
  const ZarcRun r = zarc("verify --timing " + path("altered.json"));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "exchange timing violation: exchange phase 0 epoch 0, tile 0, word ")) << r.out;
  EXPECT_TRUE(has(r.out, ": sends ")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;

  // A schedule is not a lowered program.
  ASSERT_EQ(zarc(std::string("gemm ") + kShape + " --emit schedule -o " + path("schedule.json")).exit_code, 0);
  const ZarcRun wrong = zarc("verify --timing " + path("schedule.json"));
  EXPECT_EQ(wrong.exit_code, 2) << wrong.out;
}

}  // namespace
}  // namespace zarc::cli_test
