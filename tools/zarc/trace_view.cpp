/*
 * Turns a schedule into a Chrome trace-event document, walking phases in order and placing each
 * one where the previous phase ended. For each phase, the transfers or commands are first folded
 * into per-tile TileWork through touch. Then one slice goes on the phase track, and drain writes
 * one slice per listed tile that worked and resets that tile's record. The JsonWriter is filled
 * strictly in order: metadata events, then phase and tile slices, then the otherData block with
 * the format name and total cycles. Exchange lengths come from lowered epochs when present;
 * compute lengths come from the nominal per-command cost.
 */
#include "trace_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "json_writer.hpp"
#include "zar/compiler/lowering/allocation_index.hpp"

namespace zarc {

namespace {

// Trace process ids: tile tracks live in process 0 and the single phase track in process 1; the
// tests pick out tile slices by pid 0.
constexpr std::uint64_t kTilesProcess = 0;
constexpr std::uint64_t kPhasesProcess = 1;
// Caps how many tensors a slice names, so a tile that touches many tensors still yields a short
// "args" string.
constexpr std::size_t kListedTensors = 8;

// Distinct tensors of one tile in one phase, the first kListedTensors of them by name.
class TensorList {
 public:
  // Skips a tensor already kept. Once the cap is reached, any further new tensor only sets more_,
  // so it is neither stored nor named.
  void add(zar::TensorId tensor) {
    if (std::find(tensors_.begin(), tensors_.end(), tensor) != tensors_.end()) return;
    if (tensors_.size() < kListedTensors) {
      tensors_.push_back(tensor);
    } else {
      more_ = true;
    }
  }
  std::string text(const TensorNames& names) const {
    std::string out;
    // Prefixes ", " on every name but the first; an empty list yields an empty string.
    for (zar::TensorId t : tensors_) out += (out.empty() ? "" : ", ") + names.label(t);
    if (more_) out += ", and more";
    return out;
  }
  void clear() {
    tensors_.clear();
    more_ = false;
  }

 private:
  std::vector<zar::TensorId> tensors_;
  bool more_ = false;
};

// What one tile does in the current phase.
struct TileWork {
  // Set by touch the first time a tile works in a phase; it keeps touched_ free of duplicates
  // until drain resets the record.
  bool active = false;
  std::uint64_t sent_bytes = 0, received_bytes = 0;   // exchange
  std::uint64_t commands = 0, bytes = 0, cycles = 0;  // compute
  std::vector<std::string> kernels;
  TensorList first, second;  // exchange: sent, received; compute: outputs, inputs
};

class TraceWriter {
 public:
  // lowered_ is indexed by phase number and holds null for every phase without a lowered epoch.
  // work_ has one record per tile, reused across phases.
  TraceWriter(const PlanView& view, std::optional<TileRange> tiles)
      : view_(view),
        s_(view.schedule),
        range_(tiles.value_or(TileRange{})),
        index_(s_.allocations),
        work_(s_.tile_count),
        lowered_(s_.phases.size(), nullptr) {
    // Lowered phases whose number is past the schedule are ignored; if two share a phase, the
    // later one wins.
    for (const zar::LoweredExchangePhase& e : view.exchanges)
      if (e.phase < lowered_.size()) lowered_[e.phase] = &e;
  }

  std::string run() {
    out_.begin_object().key("traceEvents").begin_array();
    write_metadata();
    std::uint64_t start = 0;
    // start is the running sum of phase lengths, so each phase begins exactly where the previous
    // one ended, and the final value becomes total_cycles.
    for (std::size_t p = 0; p < s_.phases.size(); ++p) {
      std::uint64_t length = 0;
      // A phase that is not an exchange is treated as compute and its compute() is dereferenced
      // directly.
      if (const auto* e = s_.phases[p].exchange()) {
        length = write_exchange(p, *e, start);
      } else {
        length = write_compute(p, *s_.phases[p].compute(), start);
      }
      start += length;
    }
    out_.end_array().key("otherData").begin_object();
    out_.member("format", "zar21-trace").member("version", std::uint64_t{1}).member("title", view_.title);
    out_.member("time_unit", "1 us = 1 cycle").member("total_cycles", start);
    out_.member("compute_cost", fmt::format("nominal: {} cycles + 1 cycle per {} bytes of output and inputs",
                                            kCommandLaunchCycles, kCommandBytesPerCycle));
    out_.end_object().end_object();
    return out_.finish();
  }

 private:
  // A tile gets a track and slices only if it exists in the plan and lies in the requested range;
  // work on other tiles is still counted toward phase lengths.
  bool listed(std::uint16_t tile) const { return tile < s_.tile_count && range_.contains(tile); }

  // Writes one "M" (metadata) event whose args object holds a single key/value pair; Perfetto uses
  // these to name and order processes and threads.
  void metadata_event(std::string_view name, std::uint64_t pid, std::uint64_t tid, std::string_view key, auto value) {
    out_.begin_object().member("name", name).member("ph", "M").member("pid", pid).member("tid", tid);
    out_.key("args").begin_object().member(key, value).end_object().end_object();
  }

  void write_metadata() {
    metadata_event("process_name", kPhasesProcess, 0, "name", std::string_view("phases"));
    metadata_event("process_sort_index", kPhasesProcess, 0, "sort_index", std::uint64_t{0});
    metadata_event("thread_name", kPhasesProcess, 0, "name", std::string_view("phase"));
    metadata_event("process_name", kTilesProcess, 0, "name", std::string_view("tiles"));
    metadata_event("process_sort_index", kTilesProcess, 0, "sort_index", std::uint64_t{1});
    // Each listed tile gets a thread named "tile N" with sort index N, so tracks appear in tile
    // order.
    for (std::uint32_t t = 0; t < s_.tile_count; ++t) {
      if (!listed(static_cast<std::uint16_t>(t))) continue;
      metadata_event("thread_name", kTilesProcess, t, "name", std::string_view(fmt::format("tile {}", t)));
      metadata_event("thread_sort_index", kTilesProcess, t, "sort_index", std::uint64_t{t});
    }
  }

  // Leaves the args object open so the caller can add its own members; every call must be followed
  // by end_slice, which closes both args and the event.
  void begin_slice(std::string_view name, std::string_view category, std::uint64_t pid, std::uint64_t tid,
                   std::uint64_t start, std::uint64_t length, std::size_t phase) {
    out_.begin_object().member("name", name).member("cat", category).member("ph", "X");
    out_.member("pid", pid).member("tid", tid).member("ts", start).member("dur", length);
    out_.key("args").begin_object().member("phase", std::uint64_t{phase});
  }
  void end_slice() { out_.end_object().end_object(); }

  // Returns the tile's record for the current phase, recording the tile in touched_ only on first
  // use.
  TileWork& touch(std::uint16_t tile) {
    TileWork& w = work_[tile];
    if (!w.active) {
      w.active = true;
      touched_.push_back(tile);
    }
    return w;
  }

  // Sorts the tiles that worked in this phase and hands each to `visit`, then resets them.
  template <typename Visit>
  void drain(Visit&& visit) {
    // touched_ is in first-touch order, so sorting makes the tile slices come out in ascending
    // tile order regardless of transfer order. Every touched tile is reset, including ones that
    // are not listed.
    std::sort(touched_.begin(), touched_.end());
    for (std::uint16_t t : touched_) {
      if (listed(t)) visit(t, work_[t]);
      work_[t] = TileWork{};
    }
    touched_.clear();
  }

  std::uint64_t write_exchange(std::size_t p, const zar::Phase::Exchange& exchange, std::uint64_t start) {
    std::uint64_t busiest_words = 0;
    for (const zar::Transfer& t : exchange.transfers) {
      // A transfer that names a tile outside the plan is dropped entirely, so it counts toward
      // neither endpoint nor the busiest tile.
      if (t.source_tile >= s_.tile_count || t.destination_tile >= s_.tile_count) continue;
      TileWork& from = touch(t.source_tile);
      from.sent_bytes += t.bytes;
      from.first.add(t.tensor);
      TileWork& to = touch(t.destination_tile);
      to.received_bytes += t.bytes;
      to.second.add(t.tensor);
      // Running maximum, in 4-byte words, of any endpoint's sent plus received bytes so far. For
      // example, a tile that sends 64 and receives 64 bytes gives 128/4 = 32 words, so an
      // unlowered phase lasts 128 + 32 = 160 cycles.
      busiest_words = std::max(
          {busiest_words, (from.sent_bytes + from.received_bytes) / 4, (to.sent_bytes + to.received_bytes) / 4});
    }
    // A lowered epoch's estimate takes precedence over the nominal formula; an unlowered exchange
    // with no transfers lasts 0 cycles.
    const zar::LoweredExchangePhase* lowered = lowered_[p];
    std::uint64_t length = 0;
    if (lowered != nullptr) {
      length = lowered->cost.estimated_cycles;
    } else if (!exchange.transfers.empty()) {
      length = kNominalRouteCycles + busiest_words;
    }
    begin_slice("exchange", "exchange", kPhasesProcess, 0, start, length, p);
    out_.member("transfers", std::uint64_t{exchange.transfers.size()}).member("estimated_cycles", length);
    out_.member("cycles_from", lowered != nullptr ? "lowered epoch" : "nominal");
    end_slice();
    // Every tile slice of an exchange spans the whole phase length, not a length of its own.
    drain([&](std::uint16_t tile, const TileWork& w) {
      begin_slice("exchange", "exchange", kTilesProcess, tile, start, length, p);
      out_.member("sent_bytes", w.sent_bytes).member("received_bytes", w.received_bytes);
      out_.member("sent", w.first.text(view_.names)).member("received", w.second.text(view_.names));
      end_slice();
    });
    return length;
  }

  // Size of the allocation of `tensor` on `tile` that starts at `address`; returns 0 when the
  // address lookup failed or no allocation matches it.
  std::uint64_t operand_bytes(zar::TensorId tensor, std::uint16_t tile,
                              const zar::Result<std::uint32_t>& address) const {
    if (!address) return 0;
    for (const zar::Allocation& a : index_.at(tensor, tile))
      if (a.address == *address) return a.size;
    return 0;
  }

  // Each command adds kCommandLaunchCycles plus its operand bytes divided by
  // kCommandBytesPerCycle, rounded up, to its tile. The phase length is the largest per-tile
  // total. For example, 100 bytes gives 64 + (100 + 15) / 16 = 64 + 7 = 71 cycles.
  std::uint64_t write_compute(std::size_t p, const zar::Phase::Compute& compute, std::uint64_t start) {
    std::uint64_t length = 0;
    for (const zar::KernelCommand& c : compute.commands) {
      if (c.tile >= s_.tile_count) continue;
      TileWork& w = touch(c.tile);
      // The output is sized at its home address, while each input is sized at the address compute
      // reads it from in phase p.
      std::uint64_t bytes = operand_bytes(c.output, c.tile, index_.home_address(c.output, c.tile));
      for (zar::TensorId input : c.inputs)
        bytes += operand_bytes(input, c.tile, index_.compute_input_address(input, c.tile, p));
      const std::string_view kernel = c.specialization.operation.view();
      // Kernel names are kept once each, in first-use order, and joined to form the tile slice's
      // name.
      if (std::find(w.kernels.begin(), w.kernels.end(), kernel) == w.kernels.end()) w.kernels.emplace_back(kernel);
      ++w.commands;
      w.bytes += bytes;
      w.cycles += kCommandLaunchCycles + (bytes + kCommandBytesPerCycle - 1) / kCommandBytesPerCycle;
      w.first.add(c.output);
      for (zar::TensorId input : c.inputs) w.second.add(input);
      length = std::max(length, w.cycles);
    }
    // The phase slice is named after the first command's operation; a phase with no commands is
    // named "compute" and lasts 0 cycles.
    const std::string phase_name = compute.commands.empty()
                                       ? std::string("compute")
                                       : std::string(compute.commands.front().specialization.operation.view());
    begin_slice(phase_name, "compute", kPhasesProcess, 0, start, length, p);
    out_.member("op", std::uint64_t{compute.op.value}).member("commands", std::uint64_t{compute.commands.size()});
    end_slice();
    drain([&](std::uint16_t tile, const TileWork& w) {
      const std::string kernels = fmt::format("{}", fmt::join(w.kernels, ", "));
      // Unlike exchange slices, a compute tile slice lasts only that tile's own cycles, so it can
      // end before the phase does.
      begin_slice(kernels, "compute", kTilesProcess, tile, start, w.cycles, p);
      out_.member("op", std::uint64_t{compute.op.value}).member("kernel", kernels).member("commands", w.commands);
      out_.member("outputs", w.first.text(view_.names)).member("inputs", w.second.text(view_.names));
      out_.member("bytes", w.bytes).member("nominal_cycles", w.cycles);
      end_slice();
    });
    return length;
  }

  const PlanView& view_;
  const zar::Schedule& s_;
  TileRange range_;
  zar::AllocationIndex index_;
  std::vector<TileWork> work_;
  std::vector<std::uint16_t> touched_;
  std::vector<const zar::LoweredExchangePhase*> lowered_;
  JsonWriter out_{2};
};

}  // namespace

// Each call builds a fresh writer, so there is no state shared between renders.
std::string render_trace(const PlanView& view, std::optional<TileRange> tiles) {
  return TraceWriter(view, tiles).run();
}

}  // namespace zarc
