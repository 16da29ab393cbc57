#include "zar/log/log.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace zar::log {
namespace detail {
std::atomic<Subscriber*> current{nullptr};
}  // namespace detail

namespace {
// Keeps the installed subscriber alive; `detail::current` is the lock-free view of it.
std::mutex install_mutex;
std::shared_ptr<Subscriber> installed;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(install_mutex);
  std::shared_ptr<Subscriber> previous = std::move(installed);
  installed = std::move(subscriber);
  detail::current.store(installed.get(), std::memory_order_release);
  return previous;
}

void detail::dispatch(const Event& event) {
  std::shared_ptr<Subscriber> subscriber;
  {
    std::lock_guard lock(install_mutex);
    subscriber = installed;
  }
  if (subscriber) subscriber->on_event(event);
}

void StderrSubscriber::on_event(const Event& event) {
  std::string line = fmt::format("{:>5} {}: {}", level_name(event.level), event.target, event.message);
  for (const Field& f : event.fields) fmt::format_to(std::back_inserter(line), " {}={}", f.name, f.value);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string CapturedEvent::field(std::string_view name) const {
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
