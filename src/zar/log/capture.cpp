/*
 * Implements the capturing subscriber. Each event is deep-copied into owned strings before the
 * lock is taken, then appended under the mutex. Both readers copy their results out under that
 * same mutex.
 */
#include "zar/log/capture.hpp"

namespace zar::log {

std::string CapturedEvent::field(std::string_view name) const {
  // With duplicate field names the first match wins.
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return {};
}

void CapturingSubscriber::on_event(const Event& event) {
  CapturedEvent copy{event.level, std::string(event.target), std::string(event.message), {}};
  copy.fields.reserve(event.fields.size());
  for (const Field& f : event.fields) copy.fields.emplace_back(std::string(f.name), f.value);
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(copy));
}

std::vector<CapturedEvent> CapturingSubscriber::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> CapturingSubscriber::with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const CapturedEvent& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

}  // namespace zar::log
