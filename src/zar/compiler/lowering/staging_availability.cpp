#include "zar/compiler/lowering/staging_availability.hpp"

#include <algorithm>
#include <optional>

namespace zar {
namespace {

struct StagingSpan {
  std::size_t available_from;
  std::size_t live_until;
};

// The span in which a staging allocation's data can be forwarded, when that span touches a phase.
std::optional<StagingSpan> forwardable_span(const Allocation& a, std::size_t phase_count) {
  auto written_by = a.kind.staging_phase();
  if (!written_by) return std::nullopt;
  // The writing phase fills the buffer, so its data is usable from the next phase on.
  const std::size_t after_write = *written_by == kLiveForever ? kLiveForever : *written_by + 1;
  const std::size_t available_from = std::max(a.live_from, after_write);
  if (available_from >= a.live_until || available_from >= phase_count) return std::nullopt;
  return StagingSpan{available_from, a.live_until};
}

}  // namespace

StagingAvailability::StagingAvailability(const Schedule& schedule) {
  const std::size_t phase_count = schedule.phases.size();
  const std::size_t lists = phase_count + 1;
  additions_.begin.assign(lists + 1, 0);
  removals_.begin.assign(lists + 1, 0);

  // Two passes in compressed-row form: count the events of each phase, then place them, keeping
  // allocation order within a phase.
  for (const Allocation& a : schedule.allocations) {
    auto span = forwardable_span(a, phase_count);
    if (!span) continue;
    ++additions_.begin[span->available_from + 1];
    if (span->live_until < lists) ++removals_.begin[span->live_until + 1];
  }
  for (std::size_t p = 0; p < lists; ++p) {
    additions_.begin[p + 1] += additions_.begin[p];
    removals_.begin[p + 1] += removals_.begin[p];
  }
  additions_.locations.resize(additions_.begin[lists]);
  removals_.locations.resize(removals_.begin[lists]);
  std::vector<std::size_t> add_cursor(additions_.begin.begin(), additions_.begin.end() - 1);
  std::vector<std::size_t> remove_cursor(removals_.begin.begin(), removals_.begin.end() - 1);
  for (const Allocation& a : schedule.allocations) {
    auto span = forwardable_span(a, phase_count);
    if (!span) continue;
    const Location location{a.tensor, a.tile};
    additions_.locations[add_cursor[span->available_from]++] = location;
    if (span->live_until < lists) removals_.locations[remove_cursor[span->live_until]++] = location;
  }
}

Result<void> StagingAvailability::enter_phase(std::size_t phase_index) {
  if (phase_index + 1 >= additions_.begin.size()) return {};
  for (std::size_t i = removals_.begin[phase_index]; i < removals_.begin[phase_index + 1]; ++i) {
    auto it = counts_.find(removals_.locations[i]);
    if (it == counts_.end()) return graph_error("staging lifetime removal underflow");
    if (--it->second == 0) counts_.erase(it);
  }
  for (std::size_t i = additions_.begin[phase_index]; i < additions_.begin[phase_index + 1]; ++i) {
    ++counts_[additions_.locations[i]];
  }
  return {};
}

}  // namespace zar
