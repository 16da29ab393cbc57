#pragma once
// Test support: a subscriber that records every event, and a guard that installs a subscriber for
// one scope. Not for production code, which installs its subscriber once with set_subscriber.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zar/log/log.hpp"

namespace zar::log {

// An owned copy of an event, for tests.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // Returns the value of the named field, or an empty string when absent.
  std::string field(std::string_view name) const;
};

// Records every event (all levels and targets) for inspection in tests.
class CapturingSubscriber final : public Subscriber {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void on_event(const Event& event) override;
  std::vector<CapturedEvent> events() const;
  // Returns the captured events whose message equals `message`.
  std::vector<CapturedEvent> with_message(std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Installs a subscriber for the lifetime of the guard and restores the previous one after.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
      : previous_(set_subscriber(std::move(subscriber))) {}
  ~ScopedSubscriber() { set_subscriber(std::move(previous_)); }
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

}  // namespace zar::log
