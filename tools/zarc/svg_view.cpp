/*
 * Renders a schedule's SRAM use as one standalone SVG image with two panels. SvgWriter's
 * constructor derives the geometry: tiles are grouped into bands that share a pixel column, and
 * phases into rows of the heat map. run emits the header, then the occupancy picture of one phase
 * (the busiest unless a phase is given) drawn against a segmented address axis, then the heat map
 * of peak live bytes per band and phase row. All of it is appended to one string. The live-byte
 * figures come from a LiveBytesProfile and the address rows from an AddressAxis, both built from
 * the same schedule.
 */
#include "svg_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "address_axis.hpp"
#include "memory_summary.hpp"

namespace zarc {

namespace {

// Picture geometry, in pixels.
constexpr std::size_t kMaxPlotWidth = 1024;  // tiles beyond this many share a column
constexpr std::size_t kMaxColumnWidth = 64;
constexpr std::size_t kMinPlotWidth = 256;
constexpr std::size_t kOccupancyHeight = 440;
constexpr std::size_t kMaxHeatHeight = 300;  // phases beyond this many share a row
constexpr std::size_t kMaxRowHeight = 14;
constexpr std::size_t kLeft = 90;
constexpr std::size_t kLegendWidth = 220;
constexpr std::size_t kMinWidth = 760;
constexpr double kMinTickSpacing = 30;  // pixels between address labels
// Address range shaded and labelled as the exchange window on the address axis.
constexpr std::uint32_t kExchangeWindowBase = 0x50000;
constexpr std::uint32_t kExchangeWindowLimit = 0x58000;

// Allocation kinds in drawing order: aliases over their sources, staging on top.
constexpr std::array<std::string_view, 3> kKindNames = {"Home", "HomeAlias", "ExchangeStaging"};
// Indexed like kKindNames; a bar uses its allocation kind's index into both arrays.
constexpr std::array<std::string_view, 3> kKindColours = {"#4e79a7", "#59a14f", "#f28e2b"};
constexpr std::string_view kEmptyCell = "#f4f4f4";
constexpr std::size_t kHeatLevels = 16;
// Room for the key: a 16-pixel label line, then 6-pixel swatches for the empty cell and for each
// of the 16 levels, 118 pixels in all.
constexpr std::size_t kHeatKeyHeight = 16 + 6 * (kHeatLevels + 1);

// Replaces &, <, > and " with entity references, so titles and phase descriptions can go into text
// content.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The heat map colour of level 1 .. kHeatLevels: light yellow through green and blue to navy.
std::string heat_colour(std::size_t level) {
  static constexpr std::array<std::array<double, 3>, 5> stops = {
      {{255, 255, 204}, {161, 218, 180}, {65, 182, 196}, {34, 94, 168}, {12, 44, 132}}};
  // Maps the level onto the five stops. Level 1 gives x = 0, the first stop exactly. Level 16
  // gives x = 4, where i is capped at 3 and f = 1 reaches the last stop. Level 8 gives x ≈ 1.87,
  // about 87% of the way from the second stop to the third.
  const double x = static_cast<double>(level - 1) / static_cast<double>(kHeatLevels - 1) * (stops.size() - 1);
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(x), stops.size() - 2);
  const double f = x - static_cast<double>(i);
  auto channel = [&](std::size_t c) {
    return static_cast<int>(std::lround(stops[i][c] + (stops[i + 1][c] - stops[i][c]) * f));
  };
  return fmt::format("#{:02x}{:02x}{:02x}", channel(0), channel(1), channel(2));
}

// A step of 1, 2 or 5 times a power of ten giving at most about `ticks` ticks over `span`.
std::size_t nice_step(std::size_t span, std::size_t ticks) {
  // raw is the smallest step that keeps the tick count. Span 1472 with 10 ticks gives raw 148, and
  // the first of 1, 2, 5, 10, ..., 100, 200 to reach it is 200.
  const std::size_t raw = std::max<std::size_t>(1, (span + ticks - 1) / ticks);
  for (std::size_t power = 1;; power *= 10)
    for (std::size_t m : {1uz, 2uz, 5uz})
      if (m * power >= raw) return m * power;
}

// One rectangle of the occupancy picture in band and pixel-row units.
struct Bar {
  // band_until is exclusive. row_from is the top pixel row, because rows grow downwards while
  // addresses grow upwards.
  std::size_t kind, band_from, band_until, row_from, row_until;
};
// An occupied pixel-row interval of one band.
struct Span {
  std::size_t band, kind, row_from, row_until;
  // The key compares spans across bands: equal keys in neighbouring bands join into one bar.
  auto key() const { return std::tuple(kind, row_from, row_until); }
};

class SvgWriter {
 public:
  SvgWriter(const PlanView& view, std::optional<std::size_t> phase)
      : view_(view),
        s_(view.schedule),
        profile_(s_),
        axis_(s_, kOccupancyHeight),
        phase_(phase.value_or(busiest_phase(profile_))) {
    const std::size_t tiles = std::max<std::size_t>(s_.tile_count, 1);
    // With 1472 tiles this gives a band size of 2, 736 bands, 1-pixel columns and a 736-pixel
    // plot. With 4 tiles it gives one tile per band, 64-pixel columns and a 256-pixel plot.
    band_size_ = (tiles + kMaxPlotWidth - 1) / kMaxPlotWidth;
    bands_ = (tiles + band_size_ - 1) / band_size_;
    // Few tiles get wider columns, up to kMaxColumnWidth, but the plot keeps kMinPlotWidth.
    column_px_ = std::clamp<std::size_t>(kMaxPlotWidth / bands_, 1, kMaxColumnWidth);
    column_px_ = std::max(column_px_, (kMinPlotWidth + bands_ - 1) / bands_);
    plot_width_ = bands_ * column_px_;
    // Wide enough for the plot, its legend and the title (about 10 pixels per bold character).
    width_ = std::max({kMinWidth, kLeft + plot_width_ + kLegendWidth, kLeft + 10 * title().size() + 20});
    const std::size_t phases = profile_.horizon();
    // 1000 phases give 4 phases per row and 250 rows of 1 pixel. 20 phases give one phase per row,
    // each row clamped to 14 pixels.
    phases_per_row_ = (phases + kMaxHeatHeight - 1) / kMaxHeatHeight;
    heat_rows_ = (phases + phases_per_row_ - 1) / phases_per_row_;
    row_px_ = std::clamp<std::size_t>(kMaxHeatHeight / heat_rows_, 1, kMaxRowHeight);
  }

  std::string run() {
    // Vertical layout: titles above 100, the occupancy panel down to 540, the heat map from 620.
    // write_occupancy and write_heat_map read these tops, so they are set before either runs.
    occupancy_top_ = 100;
    const std::size_t occupancy_bottom = occupancy_top_ + kOccupancyHeight;
    heat_top_ = occupancy_bottom + 80;
    const std::size_t heat_bottom = heat_top_ + heat_rows_ * row_px_;
    // Leave room for the heat map's colour key when the map itself is short.
    const std::size_t height = std::max(heat_bottom, heat_top_ + kHeatKeyHeight) + 56;
    put(R"(<?xml version="1.0" encoding="UTF-8"?>)"
        "\n"
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}" )"
        R"(font-family="DejaVu Sans, Arial, sans-serif" font-size="12">)"
        "\n",
        width_, height);
    put("<title>{}</title>\n", escape(title()));
    put(R"(<rect width="{}" height="{}" fill="#ffffff"/>)"
        "\n",
        width_, height);
    put(R"(<text x="{}" y="26" font-size="16" font-weight="bold">{}</text>)"
        "\n",
        kLeft, escape(title()));
    std::string bands = band_size_ == 1 ? "one tile per column" : fmt::format("{} tiles per column", band_size_);
    put(R"(<text x="{}" y="46">{} tiles, {}; tile SRAM {} KiB (addresses below {:#x})</text>)"
        "\n",
        kLeft, s_.tile_count, bands, kTileSramBytes / 1024, kTileSramBytes);
    write_occupancy();
    write_heat_map();
    put("</svg>\n");
    return std::move(out_);
  }

 private:
  template <typename... Args>
  void put(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out_), format, std::forward<Args>(args)...);
  }

  std::string title() const {
    return view_.title.empty() ? std::string("zar21 plan SRAM") : fmt::format("SRAM of {}", view_.title);
  }

  std::size_t column_x(std::size_t band) const { return kLeft + band * column_px_; }
  void write_tile_axis(std::size_t axis_y) {
    const std::size_t tiles = s_.tile_count;
    // Labels tiles at a round step. Each label sits at the centre of its tile's column, so with
    // two tiles per column tile 200 is drawn at column 100.
    const std::size_t step = nice_step(tiles, 10);
    for (std::size_t t = 0; t < tiles; t += step) {
      const std::size_t x = column_x(t / band_size_) + column_px_ / 2;
      put(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#444444"/>)"
          "\n",
          x, axis_y, axis_y + 4);
      put(R"(<text x="{}" y="{}" text-anchor="middle">{}</text>)"
          "\n",
          x, axis_y + 16, t);
    }
    put(R"(<text x="{}" y="{}" text-anchor="middle">tile</text>)"
        "\n",
        kLeft + plot_width_ / 2, axis_y + 32);
  }

  // Draws each kept address segment with its shaded fixed regions and address labels, and the
  // breaks between segments.
  void write_address_axis(std::size_t top, std::size_t legend_x) {
    struct Region {
      std::uint64_t base, limit;
      std::string_view fill, name;
    };
    const Region regions[] = {
        {kExchangeWindowBase, kExchangeWindowLimit, "#fde9d3", "exchange window"},
        {zar::ZAR21_INTERLEAVED_MEMORY_BASE, zar::ZAR21_INTERLEAVED_MEMORY_LIMIT, "#e4e4e4", "interleaved memory"}};
    // Converts an address to a pixel row below top; higher addresses give smaller y.
    auto y = [&](std::uint64_t address) { return top + static_cast<std::size_t>(std::lround(axis_.row(address))); };
    const auto segments = axis_.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const AddressAxis::Segment& seg = segments[i];
      put(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="#fbfbfb" stroke="#888888"/>)"
          "\n",
          kLeft, y(seg.limit), plot_width_, y(seg.base) - y(seg.limit));
      for (const Region& r : regions) {
        // Each fixed region is clipped to the segment, and one that misses it is skipped, so only
        // the visible part is shaded and labelled.
        const std::uint64_t base = std::max(r.base, seg.base), limit = std::min(r.limit, seg.limit);
        if (base >= limit) continue;
        put(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}"/>)"
            "\n",
            kLeft, y(limit), plot_width_, y(base) - y(limit), r.fill);
        put(R"(<text x="{}" y="{}" fill="#666666">{}</text>)"
            "\n",
            legend_x, (y(limit) + y(base)) / 2 + 4, r.name);
      }
      // Labels at both ends of the segment and at round addresses between them.
      const double bytes_per_pixel = static_cast<double>(seg.limit - seg.base) / seg.height;
      // The tick step starts at one granule and doubles until labels are at least kMinTickSpacing
      // pixels apart. Inner ticks closer than half that to either end are dropped so they stay
      // clear of the end labels.
      std::uint64_t step = AddressAxis::kGranule;
      while (static_cast<double>(step) < kMinTickSpacing * bytes_per_pixel) step *= 2;
      std::vector<std::uint64_t> ticks = {seg.base};
      for (std::uint64_t a = (seg.base / step + 1) * step; a < seg.limit; a += step)
        if (axis_.row(seg.base) - axis_.row(a) >= kMinTickSpacing / 2 &&
            axis_.row(a) - axis_.row(seg.limit) >= kMinTickSpacing / 2)
          ticks.push_back(a);
      // The limit label is left off a segment too short to keep two labels apart.
      if (seg.height >= kMinTickSpacing) ticks.push_back(seg.limit);
      for (std::uint64_t a : ticks) {
        put(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="#dddddd"/>)"
            "\n",
            kLeft - 4, y(a), kLeft + plot_width_, y(a));
        put(R"(<text x="{}" y="{}" text-anchor="end">{:#x}</text>)"
            "\n",
            kLeft - 6, y(a) + 4, a);
      }
      // gap_base is the previous segment's limit, and the gap is labelled [gap_base, seg.base), so
      // segments run from lower addresses to higher.
      if (i == 0) continue;
      // The break down to the next lower segment: unused addresses, cut out of the picture.
      const std::uint64_t gap_base = segments[i - 1].limit;
      const std::size_t gap_top = y(seg.base), gap_bottom = y(gap_base);
      put(R"(<text x="{}" y="{}" font-size="10" fill="#888888">unused [{:#x}, {:#x})</text>)"
          "\n",
          kLeft + 14, (gap_top + gap_bottom) / 2 + 4, gap_base, seg.base);
      put(R"(<path d="M{} {} l6 -4 l6 8 l6 -4" fill="none" stroke="#888888"/>)"
          "\n",
          kLeft - 9, (gap_top + gap_bottom) / 2);
    }
  }

  std::vector<Bar> occupancy_bars() const {
    std::vector<Span> spans;
    for (const zar::Allocation& a : s_.allocations) {
      // Draws only allocations on a drawn tile, with a nonzero size, and live in the shown phase;
      // live_until is exclusive.
      if (a.tile >= s_.tile_count || a.size == 0 || a.live_from > phase_ || phase_ >= a.live_until) continue;
      // An allocation two or more pixels high leaves its top row blank, so that neighbouring
      // allocations stay apart; a smaller one still gets one pixel.
      auto from = static_cast<std::size_t>(std::lround(axis_.row(std::uint64_t{a.address} + a.size)));
      const auto until = std::max(static_cast<std::size_t>(std::lround(axis_.row(a.address))), from + 1);
      // Rows 100 to 105 become 101 to 105; rows 100 to 101 stay one pixel.
      if (until - from >= 2) ++from;
      spans.push_back({a.tile / band_size_, a.kind.index(), from, until});
    }
    // Sorting by band, kind and top row puts overlapping spans of one band and kind next to each
    // other for the merge.
    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) {
      return std::tuple(x.band, x.kind, x.row_from) < std::tuple(y.band, y.kind, y.row_from);
    });
    // Merge overlapping spans of one band and kind: a column is drawn as the union of its tiles.
    std::vector<Span> merged;
    for (const Span& sp : spans) {
      if (!merged.empty() && merged.back().band == sp.band && merged.back().kind == sp.kind &&
          sp.row_from < merged.back().row_until) {
        merged.back().row_until = std::max(merged.back().row_until, sp.row_until);
      } else {
        merged.push_back(sp);
      }
    }
    // Extend a span into the next band when that band has the same span, so identical tiles
    // become one wide rectangle. `open` holds the spans still growing, sorted by key.
    std::vector<Bar> bars;
    std::vector<Bar> open, next;
    std::size_t i = 0;
    // The loop runs one band past the last, so that the final pass, which has no spans, closes
    // every open bar.
    for (std::size_t band = 0; band <= bands_; ++band) {
      const std::size_t begin = i;
      while (i < merged.size() && merged[i].band == band) ++i;
      next.clear();
      std::size_t o = 0, n = begin;
      auto bar_key = [](const Bar& b) { return std::tuple(b.kind, b.row_from, b.row_until); };
      // A merge join of the open bars and this band's spans, both in key order. An open bar
      // without a match ends at this band, a span without one starts a new bar, and a match
      // carries the bar on with band_until still unset.
      while (o < open.size() || n < i) {
        if (n == i || (o < open.size() && bar_key(open[o]) < merged[n].key())) {
          open[o].band_until = band;
          bars.push_back(open[o++]);
        } else if (o == open.size() || merged[n].key() < bar_key(open[o])) {
          next.push_back({merged[n].kind, band, band + 1, merged[n].row_from, merged[n].row_until});
          ++n;
        } else {
          next.push_back(open[o++]);
          ++n;
        }
      }
      std::swap(open, next);
    }
    // Kinds are emitted in index order, so bars of later kinds are drawn over earlier ones. Within
    // a kind, bars go left to right and then top to bottom.
    std::sort(bars.begin(), bars.end(), [](const Bar& x, const Bar& y) {
      return std::tuple(x.kind, x.band_from, x.row_from) < std::tuple(y.kind, y.band_from, y.row_from);
    });
    return bars;
  }

  std::string phase_description() const {
    // With phases present, phase_ indexes s_.phases, and a compute phase is described by its first
    // command's operation.
    if (s_.phases.empty()) return "no phases";
    if (const auto* e = s_.phases[phase_].exchange()) return fmt::format("exchange, {} transfers", e->transfers.size());
    const auto& commands = s_.phases[phase_].compute()->commands;
    if (commands.empty()) return "compute, no commands";
    return fmt::format("compute, {} commands of {}", commands.size(), commands.front().specialization.operation.view());
  }

  void write_occupancy() {
    const std::size_t top = occupancy_top_, bottom = top + kOccupancyHeight;
    // Total live bytes across all tiles in the shown phase, taken from the profile.
    const std::uint64_t live = profile_.total_by_phase()[phase_];
    put(R"(<text x="{}" y="{}" font-size="14" font-weight="bold">SRAM occupancy in phase {} ({})</text>)"
        "\n",
        kLeft, top - 22, phase_, escape(phase_description()));
    put(R"(<text x="{}" y="{}">{} live bytes on all tiles; addresses grow upwards, unused ranges cut out</text>)"
        "\n",
        kLeft, top - 6, live);
    put(R"(<g id="occupancy" shape-rendering="crispEdges">)"
        "\n");
    const std::size_t legend_x = kLeft + plot_width_ + 14;
    write_address_axis(top, legend_x);
    put("</g>\n");
    put(R"(<g id="allocations" shape-rendering="crispEdges">)"
        "\n");
    for (const Bar& b : occupancy_bars()) {
      put(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}"/>)"
          "\n",
          column_x(b.band_from), top + b.row_from, (b.band_until - b.band_from) * column_px_, b.row_until - b.row_from,
          kKindColours[b.kind]);
    }
    put("</g>\n");
    write_tile_axis(bottom);
    put(R"(<g id="occupancy-legend">)"
        "\n");
    for (std::size_t k = 0; k < kKindNames.size(); ++k) {
      const std::size_t y = top + 8 + 20 * k;
      put(R"(<rect x="{}" y="{}" width="14" height="14" fill="{}"/>)"
          "\n",
          legend_x, y, kKindColours[k]);
      put(R"(<text x="{}" y="{}">{}</text>)"
          "\n",
          legend_x + 20, y + 11, kKindNames[k]);
    }
    put("</g>\n");
  }

  void write_heat_map() {
    const std::size_t top = heat_top_, bottom = top + heat_rows_ * row_px_;
    // Largest live bytes of any tile of a band within the phases of a row.
    std::vector<std::uint64_t> cells(bands_ * heat_rows_, 0);
    for (std::uint16_t t = 0; t < s_.tile_count; ++t) {
      // Cells are stored band by band: the cell of band b and row r is at b * heat_rows_ + r.
      std::uint64_t* band = &cells[(t / band_size_) * heat_rows_];
      profile_.for_each_run(t, [&](std::size_t from, std::size_t until, std::uint64_t bytes) {
        if (bytes == 0) return;
        // A run covers phases [from, until) and marks every heat row it touches: phases 3 to 9
        // with 4 per row mark rows 0, 1 and 2.
        for (std::size_t r = from / phases_per_row_; r <= (until - 1) / phases_per_row_; ++r)
          band[r] = std::max(band[r], bytes);
      });
    }
    const std::uint64_t peak = cells.empty() ? 0 : *std::max_element(cells.begin(), cells.end());
    auto level = [&](std::uint64_t v) -> std::size_t {
      // Rounds up, so any nonzero value gets at least level 1. With peak 1000, 1 byte gives level
      // 1, 500 gives 8 and 1000 gives 16. A peak of 0 means every value is 0, which returns before
      // the division.
      return v == 0 ? 0 : static_cast<std::size_t>((v * kHeatLevels + peak - 1) / peak);
    };
    std::string rows = phases_per_row_ == 1 ? "" : fmt::format(", {} phases per row", phases_per_row_);
    put(R"(<text x="{}" y="{}" font-size="14" font-weight="bold">Live bytes per tile over phases</text>)"
        "\n",
        kLeft, top - 22);
    put(R"(<text x="{}" y="{}">darkest: {} bytes ({} of tile SRAM); time runs downwards{}</text>)"
        "\n",
        kLeft, top - 6, peak, sram_share(peak), rows);
    put(R"(<g id="heat-map" shape-rendering="crispEdges">)"
        "\n");
    // One background rectangle in the empty colour, so level-0 cells are simply not drawn.
    put(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}"/>)"
        "\n",
        kLeft, top, plot_width_, bottom - top, kEmptyCell);
    for (std::size_t r = 0; r < heat_rows_; ++r) {
      std::size_t band = 0;
      while (band < bands_) {
        const std::size_t l = level(cells[band * heat_rows_ + r]);
        // Neighbouring bands of equal level in one row share a single rectangle.
        std::size_t end = band + 1;
        while (end < bands_ && level(cells[end * heat_rows_ + r]) == l) ++end;
        if (l != 0) {
          put(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}"/>)"
              "\n",
              column_x(band), top + r * row_px_, (end - band) * column_px_, row_px_, heat_colour(l));
        }
        band = end;
      }
    }
    put("</g>\n");
    // The phase of the occupancy picture, outlined.
    const std::size_t marked = phase_ / phases_per_row_;
    put(R"(<rect id="shown-phase" x="{}" y="{}" width="{}" height="{}" fill="none" stroke="#d62728" )"
        R"(stroke-width="2"/>)"
        "\n",
        kLeft - 1, top + marked * row_px_, plot_width_ + 2, row_px_);
    const std::size_t legend_x = kLeft + plot_width_ + 14;
    put(R"(<text x="{}" y="{}" fill="#d62728">&#8592; phase {} (above)</text>)"
        "\n",
        legend_x, top + marked * row_px_ + row_px_ / 2 + 4, phase_);
    const std::size_t phases = profile_.horizon();
    const std::size_t step = nice_step(phases, 8);
    for (std::size_t p = 0; p < phases; p += step) {
      const std::size_t y = top + (p / phases_per_row_) * row_px_ + row_px_ / 2;
      put(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)"
          "\n",
          kLeft - 6, y + 4, p);
    }
    put(R"svg(<text x="{0}" y="{1}" text-anchor="middle" transform="rotate(-90 {0} {1})">phase</text>)svg"
        "\n",
        kLeft - 52, (top + bottom) / 2);
    write_tile_axis(bottom);
    // Colour key: levels from empty to the darkest cell, beside the phase label.
    put(R"(<g id="heat-legend" shape-rendering="crispEdges">)"
        "\n");
    const std::size_t key_x = legend_x + 140;
    put(R"(<text x="{}" y="{}">live bytes</text>)"
        "\n",
        key_x, top + 8);
    put(R"(<rect x="{}" y="{}" width="14" height="6" fill="{}"/>)"
        "\n",
        key_x, top + 16, kEmptyCell);
    // Swatches run down from the empty colour at top + 16 through levels 1 to 16, 6 pixels each,
    // labelled 0 at the top and peak at the bottom.
    for (std::size_t l = 1; l <= kHeatLevels; ++l)
      put(R"(<rect x="{}" y="{}" width="14" height="6" fill="{}"/>)"
          "\n",
          key_x, top + 16 + 6 * l, heat_colour(l));
    put(R"(<text x="{}" y="{}">0</text>)"
        "\n",
        key_x + 20, top + 23);
    put(R"(<text x="{}" y="{}">{}</text>)"
        "\n",
        key_x + 20, top + 23 + 6 * kHeatLevels, peak);
    put("</g>\n");
  }

  const PlanView& view_;
  const zar::Schedule& s_;
  LiveBytesProfile profile_;
  AddressAxis axis_;
  std::size_t phase_;
  // Geometry computed once in the constructor and read by the drawing methods.
  std::size_t band_size_ = 1, bands_ = 1, column_px_ = 1, plot_width_ = 1, width_ = kMinWidth;
  std::size_t phases_per_row_ = 1, heat_rows_ = 1, row_px_ = 1;
  std::size_t occupancy_top_ = 0, heat_top_ = 0;
  // run moves this text out, so each writer produces its image once.
  std::string out_;
};

}  // namespace

// Index of the first phase with the largest all-tile total; an empty profile gives 0.
std::size_t busiest_phase(const LiveBytesProfile& profile) {
  const std::vector<std::uint64_t> totals = profile.total_by_phase();
  return static_cast<std::size_t>(std::max_element(totals.begin(), totals.end()) - totals.begin());
}

// Each call builds a fresh writer, renders, and returns the SVG text.
std::string render_svg(const PlanView& view, std::optional<std::size_t> phase) { return SvgWriter(view, phase).run(); }

}  // namespace zarc
