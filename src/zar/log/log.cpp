/*
 * Keeps the single process-wide subscriber behind a mutex and mirrors in an atomic flag whether
 * one is installed, so silent emitters never take the lock. Readers copy the shared_ptr under the
 * lock and call the subscriber only after releasing it.
 */
#include "zar/log/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace zar::log {
namespace detail {
std::atomic<bool> active{false};
}  // namespace detail

namespace {
std::mutex install_mutex;
std::shared_ptr<Subscriber> installed;

// The installed subscriber, kept alive for the caller even if another thread replaces it.
std::shared_ptr<Subscriber> current_subscriber() {
  std::lock_guard lock(install_mutex);
  return installed;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a Level value outside the five named enumerators, such as one produced by a
  // cast.
  return "?";
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(install_mutex);
  std::shared_ptr<Subscriber> previous = std::move(installed);
  installed = std::move(subscriber);
  // The flag is stored while the lock is held, so it changes together with the pointer. Its
  // release store pairs with the acquire load in enabled().
  detail::active.store(installed != nullptr, std::memory_order_release);
  return previous;
}

bool detail::subscriber_enabled(Level level, std::string_view target) {
  std::shared_ptr<Subscriber> subscriber = current_subscriber();
  return subscriber != nullptr && subscriber->enabled(level, target);
}

void detail::dispatch(const Event& event) {
  if (std::shared_ptr<Subscriber> subscriber = current_subscriber()) subscriber->on_event(event);
}

void StderrSubscriber::on_event(const Event& event) {
  // "{:>5}" right-aligns the level name in five columns, so "INFO" becomes " INFO" and aligns with
  // "ERROR".
  std::string line = fmt::format("{:>5} {}: {}", level_name(event.level), event.target, event.message);
  for (const Field& f : event.fields) fmt::format_to(std::back_inserter(line), " {}={}", f.name, f.value);
  line.push_back('\n');
  // The whole line goes out in a single fwrite once its newline has been appended.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zar::log
