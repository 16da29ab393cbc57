#pragma once
// Structured events: a level, a target (the library), a message and named fields.
// One process-wide subscriber receives them; with none installed, nothing is formatted or sent.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zar::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

std::string_view level_name(Level level);

// A named field; values are kept as text so subscribers need no knowledge of the emitter's types.
struct Field {
  std::string_view name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::vector<Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Returns whether events of this level and target are wanted; emitters skip formatting otherwise.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber (nullptr: silent) and returns the previous one.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);

namespace detail {
// True while a subscriber is installed: the silent case costs one atomic load.
extern std::atomic<bool> active;
bool subscriber_enabled(Level level, std::string_view target);
void dispatch(const Event& event);
}  // namespace detail

// Returns whether an event of this level and target would reach a subscriber. Safe against a
// concurrent set_subscriber: the subscriber asked is kept alive for the call.
inline bool enabled(Level level, std::string_view target) {
  return detail::active.load(std::memory_order_acquire) && detail::subscriber_enabled(level, target);
}

template <typename T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{name, std::string(std::string_view(value))};
  } else {
    return Field{name, std::to_string(value)};
  }
}

// Emits an event when enabled. The field list is built only then, so callers pass a lambda
// returning the fields to keep hot paths free of formatting.
template <typename MakeFields>
void emit(Level level, std::string_view target, std::string_view message, MakeFields&& make_fields) {
  if (!enabled(level, target)) return;
  detail::dispatch(Event{level, target, message, std::forward<MakeFields>(make_fields)()});
}

// Writes "LEVEL target: message field=value ..." lines to stderr for levels up to `max_level`.
class StderrSubscriber final : public Subscriber {
 public:
  explicit StderrSubscriber(Level max_level) : max_level_(max_level) {}
  bool enabled(Level level, std::string_view) const override { return level <= max_level_; }
  void on_event(const Event& event) override;

 private:
  Level max_level_;
};

}  // namespace zar::log
