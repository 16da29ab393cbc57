#pragma once
// What the fuzzing runner feeds its inputs to, and the properties every input must keep. A target
// reports the description of the first broken property, if any, and how far the input got; a
// crash, an abort or a sanitizer report ends the process instead.

#include <optional>
#include <string>
#include <string_view>

namespace zar::fuzz {

struct Outcome {
  enum class Stage { Refused, Read, Verified, Lowered };
  Stage reached = Stage::Refused;  // refused by the reader, read, verified (or compiled), lowered
  std::optional<std::string> finding;
};

// A graph document: read by the graph reader (refusals must be one-line input errors), written
// back and read again to an equal graph, then compiled (tile count capped at 64 to bound the work).
// A compiled schedule must pass verify_schedule, round-trip through the schedule format and lower
// to a program the exchange-address check accepts, or be refused by the exchange encoder.
Outcome run_graph(std::string_view text);

// A schedule document: read (refusals as above), round-tripped, checked with verify_schedule and
// lowered without it (as `zarc lower --no-verify` does). A schedule the verifier accepts must not
// meet the lowering's own refusals of what the verifier checks. Any lowered program must pass the
// exchange-address check: every group runs on tiles below the tile count, and every sender reads,
// and every receiver fills, an allocation of the group's tensor on its tile that holds all the
// group's bytes; for a verified schedule the receive buffer also lies inside the receive window
// and no allocation ends past 4 GiB.
Outcome run_schedule(std::string_view text);

}  // namespace zar::fuzz
