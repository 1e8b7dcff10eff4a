/*
 * A single process-wide sink pointer, set by install and read atomically by every log call. Events
 * are dropped when no sink is installed or it declines the level and target.
 */
#include "log.hpp"

#include <atomic>

namespace vizodozav::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

bool install(Sink* sink) {
  Sink* expected = nullptr;
  // Succeeds only while no sink is set, so an installed sink is never replaced.
  return g_sink.compare_exchange_strong(expected, sink);
}

Sink* current() {
  return g_sink.load(std::memory_order_acquire);
}

bool enabled(Level level, std::string_view target) {
  Sink* s = current();
  return s != nullptr && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Sink* s = current();
  if (s == nullptr || !s->enabled(level, target)) return;
  // Without fields the message is passed through without building a copy.
  if (fields.size() == 0) {
    s->write(level, target, message);
    return;
  }
  std::string text(message);
  for (const auto& [k, v] : fields) {
    text += ' ';
    text += k;
    text += '=';
    text += v;
  }
  s->write(level, target, text);
}

}  // namespace vizodozav::log
