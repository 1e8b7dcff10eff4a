// Logging facade. Every engine component logs through these functions; nothing is written until
// the process installs a sink (the Python module's init_logger does). Targets are module paths such
// as "vizodozav::storage::wal"; structured fields are rendered after the message as key=value.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vizodozav::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Field = std::pair<std::string_view, std::string>;

// The receiver of log events. enabled() is asked first so disabled events cost no formatting.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide sink once; later calls return false and change nothing.
bool install(Sink* sink);
// The installed sink or nullptr.
Sink* current();

bool enabled(Level level, std::string_view target);
// Writes one event; `fields` are appended as " key=value".
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) emit(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) emit(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) emit(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) emit(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vizodozav::log
