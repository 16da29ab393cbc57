// Tests of the memory figures and the text, trace and SVG views on small plans.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "job.hpp"
#include "live_bytes.hpp"
#include "memory_summary.hpp"
#include "svg_view.hpp"
#include "text_view.hpp"
#include "trace_view.hpp"
#include "xml_check.hpp"
#include "zar/compiler/gemm/blocked_gemm.hpp"

namespace zarc {
namespace {

using zar::Allocation;
using zar::AllocationKind;
using zar::kLiveForever;
using zar::TensorId;

// A compute phase whose op id equals its phase index and which has no commands.
zar::Phase empty_compute(std::size_t phase) { return zar::Phase::Compute{zar::OpId{phase}, {}}; }

// Tile 0 holds x and sends it to tile 1, which applies one kernel into y; y has an alias and tile 0
// names bytes with an empty lifetime. Tile 2 holds nothing.
struct SmallPlan {
  zar::Schedule schedule;
  TensorNames names;
  SmallPlan() {
    schedule.tile_count = 3;
    // One transfer of tensor 0 (64 bytes) from tile 0 to tile 1.
    schedule.phases.emplace_back(zar::Phase::Exchange{{{0, 1, TensorId{0}, 64}}});
    // The command runs on tile 1, writing t1 from input t0 with argument 7; the text view prints
    // its specialization as "gelu body [4, 4]".
    zar::KernelCommand command{1, TensorId{1}, {TensorId{0}}, {7}, {"gelu", {4, 4}, 6, "body", 16}, {}};
    command.metadata.insert_or_assign("label", "demo");
    schedule.phases.emplace_back(zar::Phase::Compute{zar::OpId{1}, {command}});
    // Tile 0 has x at home and t3 with the empty lifetime [1, 1). Tile 1 has x staged for phase 0,
    // y at home, and t2 as an alias inside y's bytes.
    schedule.allocations = {
        {TensorId{0}, 0, 0x88000, 64, 0, kLiveForever, AllocationKind::Home{}},
        {TensorId{0}, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}},
        {TensorId{1}, 1, 0x88000, 32, 1, kLiveForever, AllocationKind::Home{}},
        {TensorId{2}, 1, 0x88010, 16, 1, 2, AllocationKind::HomeAlias{TensorId{1}}},
        {TensorId{3}, 0, 0x88000, 16, 1, 1, AllocationKind::Home{}},
    };
    names.set(TensorId{0}, "x");
    names.set(TensorId{1}, "y");
  }
  // With no lowered exchanges given, views fall back to nominal exchange costs.
  PlanView view(std::span<const zar::LoweredExchangePhase> exchanges = {}) const {
    return PlanView{"demo", schedule, names, exchanges};
  }
};

// A blocked GEMM on a few tiles, lowered for the V420, with its blocks named.
JobResult small_gemm(std::uint16_t tiles) {
  // Uses the same rows, inner, columns and row block as the CLI tests' kSmallGemm, on `tiles`
  // tiles.
  zar::BlockedGemmConfig config{26, 128, 128, 64, 64, 13, tiles, 0x88000, 0xE8000, zar::GemmDataType::F16{}, false};
  auto plan = zar::plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value());
  JobResult job;
  job.title = "small GEMM";
  job.schedule = std::move(plan->schedule);
  name_blocks(job.names, plan->left, "left");
  // Lowering fills job.exchanges, so trace exchange slices take their lengths from epochs.
  lower_job(job);
  return job;
}

// On tile 0, phase 0 holds 100 bytes and phase 1 holds 100 + 50 = 150, with the alias skipped.
// Phase 2 holds 100, plus 40 on tile 1, for a total of 140. The 999 bytes on tile 5, which is past
// the tile count, never count.
TEST(LiveBytes, SweepFollowsTheLifetimeRuleAndSkipsAliasesAndEmptyLifetimes) {
  zar::Schedule s;
  s.tile_count = 2;
  for (std::size_t p = 0; p < 3; ++p) s.phases.push_back(empty_compute(p));
  s.allocations = {
      {TensorId{0}, 0, 0x1000, 100, 0, 3, AllocationKind::Home{}},
      {TensorId{1}, 0, 0x2000, 50, 1, 2, AllocationKind::Home{}},
      {TensorId{2}, 0, 0x1000, 100, 1, 3, AllocationKind::HomeAlias{TensorId{0}}},
      {TensorId{3}, 0, 0x9000, 10, 2, 2, AllocationKind::Home{}},  // names bytes, claims none
      {TensorId{4}, 1, 0x3000, 40, 2, kLiveForever, AllocationKind::ExchangeStaging{1}},
      {TensorId{5}, 5, 0x9000, 999, 0, 3, AllocationKind::Home{}},  // beyond the tile count
  };
  const LiveBytesProfile profile(s);
  std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t>> runs;
  profile.for_each_run(
      0, [&](std::size_t from, std::size_t until, std::uint64_t bytes) { runs.emplace_back(from, until, bytes); });
  // Runs are maximal [from, until) spans over which tile 0's live bytes stay constant.
  EXPECT_EQ(runs, (decltype(runs){{0, 1, 100}, {1, 2, 150}, {2, 3, 100}}));
  EXPECT_EQ(profile.total_by_phase(), (std::vector<std::uint64_t>{100, 150, 140}));
  EXPECT_EQ(busiest_phase(profile), 1u);

  const std::vector<TileMemoryUse> use = measure_tile_memory(s, profile);
  ASSERT_EQ(use.size(), 2u);
  EXPECT_EQ(use[0].peak_live_bytes, 150u);
  EXPECT_EQ(use[0].peak_phase, 1u);
  // 0x2000 + 50 gives 0x2032, while the 0x9000 allocation and tile 5 are excluded.
  EXPECT_EQ(use[0].top_address, 0x2032u);  // the empty lifetime at 0x9000 claims nothing
  EXPECT_EQ(use[1].peak_live_bytes, 40u);
  EXPECT_EQ(use[1].peak_phase, 2u);
  const MemorySummary summary = summarize_memory(use);
  // The mean is (150 + 40) / 2 = 95 over the two tiles.
  EXPECT_EQ(summary.live, "max 150 bytes (0.0% of 928 KiB) on tile 0 in phase 1, mean 95 bytes (0.0%) over 2 tiles");
  // Tile 1 tops out at 0x3000 + 40 = 0x3028; the mean (0x2032 + 0x3028) / 2 = 0x282d.
  EXPECT_EQ(summary.top, "max 0x3028 (1.3% of 928 KiB) on tile 1, mean 0x282d (1.1%)");
}

// Checks the sweep against a brute-force sum of non-alias allocations live in each phase, for
// every tile.
TEST(LiveBytes, SweepAgreesWithSummingEveryPhaseOfAPlannedGemm) {
  const JobResult job = small_gemm(8);
  const zar::Schedule& s = job.schedule;
  const LiveBytesProfile profile(s);
  for (std::uint16_t t = 0; t < s.tile_count; ++t) {
    profile.for_each_run(t, [&](std::size_t from, std::size_t until, std::uint64_t bytes) {
      for (std::size_t p = from; p < until; ++p) {
        std::uint64_t expected = 0;
        for (const Allocation& a : s.allocations)
          if (a.tile == t && !a.kind.is_alias() && a.live_from <= p && p < a.live_until) expected += a.size;
        ASSERT_EQ(bytes, expected) << "tile " << t << " phase " << p;
      }
    });
  }
}

// Tile 1 peaks in phase 0 with the 64 staged bytes, since phase 1 holds only y's 32. Its top stays
// 0x88020 because the alias ends where y ends.
TEST(TextView, ListsPhasesAndTheMemoryMapWithHexAddresses) {
  const SmallPlan plan;
  EXPECT_EQ(render_text(plan.view()),
            "plan: demo\n"
            "schedule: 2 phases (1 exchange, 1 compute), 3 tiles, 1 transfers, 1 commands, 5 allocations\n"
            "\n"
            "phase 0: exchange, 1 transfers, 64 bytes\n"
            "  tile 0 -> 1  t0:x  64 bytes\n"
            "phase 1: compute op 1, 1 commands\n"
            "  tile 1  gelu body [4, 4]  out t1:y @0x88000  in t0:x @0x50000  args 7  meta label=demo\n"
            "\n"
            "memory map\n"
            "tile 0: 2 allocations, peak 64 live bytes in phase 0, top 0x88040\n"
            "  [0x88000, 0x88040)       64 bytes  t0:x  Home  live [0, end)\n"
            "  [0x88000, 0x88010)       16 bytes  t3  Home  live [1, 1) (claims no bytes)\n"
            "tile 1: 3 allocations, peak 64 live bytes in phase 0, top 0x88020\n"
            "  [0x50000, 0x50040)       64 bytes  t0:x  ExchangeStaging phase 0  live [0, 1)\n"
            "  [0x88000, 0x88020)       32 bytes  t1:y  Home  live [1, end)\n"
            "  [0x88010, 0x88020)       16 bytes  t2  HomeAlias of t1:y  live [1, 2)\n"
            "tile 2: no allocations\n");
}

// Lowering on the V420 topology gives phase 0 an epoch, so the text view appends its estimated
// cycles.
TEST(TextView, TileRangeKeepsTransfersTouchingItAndLowersShowCycles) {
  const SmallPlan plan;
  auto exchanges = plan.schedule.lower_exchanges(zar::exchange::Topology::v420());
  ASSERT_TRUE(exchanges.has_value()) << exchanges.error().to_string();
  const std::string text = render_text(plan.view(*exchanges), TileRange{1, 2});
  EXPECT_NE(text.find("listing tiles 1-2 only\n"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("phase 0: exchange, 1 transfers, 64 bytes, {} cycles (estimate)\n",
                                  (*exchanges)[0].cost.estimated_cycles)),
            std::string::npos)
      << text;
  // Transfer 0 -> 1 stays because its destination is in range, even though tile 0's memory map is
  // left out.
  EXPECT_NE(text.find("  tile 0 -> 1  t0:x  64 bytes\n"), std::string::npos) << text;  // destination listed
  EXPECT_EQ(text.find("tile 0:"), std::string::npos) << text;
  EXPECT_NE(text.find("tile 1: 3 allocations"), std::string::npos) << text;
  EXPECT_NE(text.find("tile 2: no allocations"), std::string::npos) << text;

  // With only tile 2 listed, neither the transfer nor the command on tile 1 appears.
  const std::string none = render_text(plan.view(), TileRange{2, 2});
  EXPECT_EQ(none.find("  tile 0 -> 1"), std::string::npos) << none;
  EXPECT_EQ(none.find("  tile 1  gelu"), std::string::npos) << none;
}

// All exchanges of the lowered GEMM have epochs, so every exchange slice must last its epoch's
// cycles. Tile slices must not overlap, and there must be one per tile per phase in which the tile
// works.
TEST(TraceView, EventsCarryTheRequiredFieldsAndTilesNeverOverlap) {
  const JobResult job = small_gemm(4);
  const PlanView view{job.title, job.schedule, job.names, job.exchanges};
  const nlohmann::json trace = nlohmann::json::parse(render_trace(view));
  ASSERT_TRUE(trace.at("traceEvents").is_array());
  EXPECT_EQ(trace.at("otherData").at("format"), "zar21-trace");

  std::map<std::size_t, std::uint64_t> epoch_cycles;
  for (const auto& e : job.exchanges) epoch_cycles[e.phase] = e.cost.estimated_cycles;
  // (tile, phase) pairs in which a tile sends, receives or runs a command.
  std::set<std::pair<std::uint64_t, std::uint64_t>> working;
  for (std::size_t p = 0; p < job.schedule.phases.size(); ++p) {
    if (const auto* e = job.schedule.phases[p].exchange()) {
      for (const auto& t : e->transfers) working.insert({t.source_tile, p}), working.insert({t.destination_tile, p});
    } else {
      for (const auto& c : job.schedule.phases[p].compute()->commands) working.insert({c.tile, p});
    }
  }
  std::set<std::pair<std::uint64_t, std::uint64_t>> sliced;
  std::map<std::uint64_t, std::uint64_t> track_end;  // tile -> end of its last slice
  std::set<std::uint64_t> named_tracks;
  for (const auto& e : trace.at("traceEvents")) {
    SCOPED_TRACE(e.dump());
    ASSERT_TRUE(e.at("name").is_string());
    ASSERT_TRUE(e.at("pid").is_number_unsigned());
    ASSERT_TRUE(e.at("tid").is_number_unsigned());
    ASSERT_TRUE(e.at("args").is_object());
    const std::string ph = e.at("ph");
    if (ph == "M") {
      // Only thread names in pid 0 are tile tracks; pid 1 names the phase track.
      if (e.at("name") == "thread_name" && e.at("pid") == 0) named_tracks.insert(e.at("tid").get<std::uint64_t>());
      continue;
    }
    ASSERT_EQ(ph, "X");
    ASSERT_TRUE(e.at("ts").is_number_unsigned());
    ASSERT_TRUE(e.at("dur").is_number_unsigned());
    ASSERT_TRUE(e.at("cat") == "exchange" || e.at("cat") == "compute");
    const auto phase = e.at("args").at("phase").get<std::uint64_t>();
    if (e.at("cat") == "exchange") {
      // epoch_cycles.at throws for any exchange phase without an epoch, which fails the test.
      EXPECT_EQ(e.at("dur").get<std::uint64_t>(), epoch_cycles.at(phase));
    }
    if (e.at("pid") != 0) continue;  // the phase track
    const auto tile = e.at("tid").get<std::uint64_t>();
    EXPECT_TRUE(named_tracks.contains(tile));
    // A slice may start no earlier than the previous slice on the same tile track ended.
    EXPECT_GE(e.at("ts").get<std::uint64_t>(), track_end[tile]);
    track_end[tile] = e.at("ts").get<std::uint64_t>() + e.at("dur").get<std::uint64_t>();
    // A second slice for the same tile and phase fails this insert.
    EXPECT_TRUE(sliced.insert({tile, phase}).second);
    if (e.at("cat") == "compute") {
      EXPECT_TRUE(e.at("args").at("kernel").is_string());
      EXPECT_TRUE(e.at("args").at("inputs").is_string());
      EXPECT_TRUE(e.at("args").at("bytes").is_number_unsigned());
    } else {
      EXPECT_TRUE(e.at("args").at("sent_bytes").is_number_unsigned());
      EXPECT_TRUE(e.at("args").at("received").is_string());
    }
  }
  EXPECT_EQ(sliced, working);
  EXPECT_EQ(named_tracks.size(), 4u);
  EXPECT_NE(trace.dump().find("left[0,0]"), std::string::npos);

  // With tiles 2-3 requested, tile-process events other than the process metadata (which use tid
  // 0) must be on tracks 2 or 3.
  const nlohmann::json limited = nlohmann::json::parse(render_trace(view, TileRange{2, 3}));
  for (const auto& e : limited.at("traceEvents"))
    if (e.at("pid") == 0 && e.at("name") != "process_name" && e.at("name") != "process_sort_index") {
      EXPECT_GE(e.at("tid").get<std::uint64_t>(), 2u) << e.dump();
    }
}

// The part of `svg` inside <g id="{id}" ...> ... </g>.
std::string group(const std::string& svg, const std::string& id) {
  // Returns the text from the opening tag up to the first "</g>" after it, or "" when there is no
  // such group.
  const std::size_t begin = svg.find("<g id=\"" + id + "\"");
  if (begin == std::string::npos) return "";
  return svg.substr(begin, svg.find("</g>", begin) - begin);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character past each match, so overlapping matches are counted too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(XmlCheck, RejectsMalformedDocuments) {
  struct Case {
    const char* xml;
    const char* problem;  // "" when well-formed
  } cases[] = {
      {R"(<?xml version="1.0"?><a x="1"><b/>t &amp; &#8592;</a>)", ""},
      {"<a><b></a></b>", "mismatched </a>"},
      {"<a x=1/>", "bad attribute"},
      {"<a>&nope;</a>", "bad text"},
      {"<a><b></b>", "unclosed <a>"},
      {"<a/><b/>", "second root element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    const std::string problem = testing::xml_problem(c.xml);
    // Problems are compared by prefix, since xml_problem may add details after the kind of
    // problem.
    EXPECT_EQ(problem.substr(0, std::string_view(c.problem).size()), c.problem);
    EXPECT_EQ(problem.empty(), std::string_view(c.problem).empty());
  }
}

TEST(SvgView, IsWellFormedAndMergesIdenticalTilesIntoOneBar) {
  // Tiles 0 and 1 hold the same two blocks; tile 2 receives a block; tile 3 holds nothing.
  zar::Schedule s;
  s.tile_count = 4;
  s.phases.emplace_back(zar::Phase::Exchange{{{0, 2, TensorId{0}, 1024}}});
  for (std::uint16_t t = 0; t < 2; ++t) {
    // Tiles 0 and 1 hold blocks of equal size at equal addresses, which is what lets the view
    // merge them into shared bars.
    s.allocations.push_back({TensorId{2u * t}, t, 0x88000, 1024, 0, kLiveForever, AllocationKind::Home{}});
    s.allocations.push_back({TensorId{2u * t + 1}, t, 0x88400, 1024, 0, kLiveForever, AllocationKind::Home{}});
  }
  s.allocations.push_back({TensorId{0}, 2, 0x50000, 1024, 0, 1, AllocationKind::ExchangeStaging{0}});
  const TensorNames names;
  // The title contains XML special characters to check that they are escaped.
  const std::string svg = render_svg(PlanView{"a <b> & \"c\"", s, names});
  std::map<std::string, int> elements;
  EXPECT_EQ(testing::xml_problem(svg, &elements), "") << svg;
  EXPECT_EQ(elements["svg"], 1);
  EXPECT_NE(svg.find("<title>SRAM of a &lt;b&gt; &amp; &quot;c&quot;</title>"), std::string::npos);
  EXPECT_NE(svg.find("SRAM occupancy in phase 0 (exchange, 1 transfers)"), std::string::npos);
  // Two bars spanning tiles 0-1, one staging bar on tile 2.
  const std::string bars = group(svg, "allocations");
  EXPECT_EQ(count(bars, "<rect"), 3u) << bars;
  EXPECT_EQ(count(bars, "fill=\"#4e79a7\""), 2u) << bars;
  EXPECT_EQ(count(bars, "fill=\"#f28e2b\""), 1u) << bars;
  // Heat map: the background, then one run for tiles 0-1 and one for tile 2.
  EXPECT_EQ(count(group(svg, "heat-map"), "<rect"), 3u) << group(svg, "heat-map");
  // The unused addresses between the staging and the blocks are cut out of the axis.
  EXPECT_NE(svg.find("unused [0x51000, 0x88000)"), std::string::npos);
}

TEST(SvgView, ChipScaleGemmBandsTilesAndStaysSmall) {
  // 1472 tiles is chip scale; the view must band the tiles and keep the rect count under 2000.
  zar::BlockedGemmConfig config{1024, 1024, 1024, 64, 64, 13, 1472, 0x88000, 0xE8000, zar::GemmDataType::F16{}, false};
  auto plan = zar::plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value());
  const TensorNames names;
  const PlanView view{"1024 cubed", plan->schedule, names};
  const std::string svg = render_svg(view, 5);
  std::map<std::string, int> elements;
  ASSERT_EQ(testing::xml_problem(svg, &elements), "");
  EXPECT_NE(svg.find("1472 tiles, 2 tiles per column"), std::string::npos);
  EXPECT_NE(svg.find("SRAM occupancy in phase 5 (compute"), std::string::npos);
  EXPECT_LT(elements["rect"], 2000);
  EXPECT_GT(count(group(svg, "allocations"), "<rect"), 0u);

  // rsvg-convert (librsvg2-bin) renders it: a real renderer accepts the document.
  if (std::system("command -v rsvg-convert > /dev/null 2>&1") != 0) GTEST_SKIP() << "rsvg-convert is not installed";
  // The directory name includes the process id, so concurrent test runs do not share files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zarc_views_svg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plan.svg") << svg;
  const std::string command = "rsvg-convert " + (dir / "plan.svg").string() + " -o " + (dir / "plan.png").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream png(dir / "plan.png", std::ios::binary);
  char signature[8] = {};
  png.read(signature, 8);
  // Bytes 1 to 3 of the PNG file signature spell "PNG".
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarc
