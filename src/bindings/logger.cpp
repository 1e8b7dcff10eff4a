#include "logger.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace vizodozav::py {

namespace {

using log::Level;

// 0 silences a target; otherwise events up to this level pass.
using Threshold = int;
constexpr Threshold OFF = 0;

struct Directive {
  std::string target;  // empty for the catch-all
  Threshold level;
};

// The variable's value, or "" when unset or not valid UTF-8.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  std::string_view s(v);
  // Validate UTF-8: a value that is not valid text counts as empty.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {};
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return {};
    i += len;
  }
  return std::string(s);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Threshold> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (l == "off") return OFF;
  if (l == "error" || l == "err" || l == "critical") return static_cast<int>(Level::Error);
  if (l == "warn" || l == "warning") return static_cast<int>(Level::Warn);
  if (l == "info") return static_cast<int>(Level::Info);
  if (l == "debug") return static_cast<int>(Level::Debug);
  if (l == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

void note_skipped(std::string_view piece, const std::string& reason) {
  std::fprintf(stderr,
               "vizodozav: 忽略无法解析的日志过滤指令 '%.*s' (ignoring invalid SPDLOG_LEVEL directive): %s\n",
               static_cast<int>(piece.size()), piece.data(), reason.c_str());
  std::fflush(stderr);
}

// Parses the variable's directives in order, skipping (and noting) the ones that do not parse.
std::vector<Directive> parse_directives(std::string_view value) {
  std::vector<Directive> out;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view piece = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.rfind('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(piece)) {
        out.push_back({std::string(), *l});
      } else {
        note_skipped(piece, "未知的日志级别 '" + std::string(piece) + "' (unknown level)");
      }
      continue;
    }
    const std::string_view target = trim(piece.substr(0, eq));
    const std::string_view level = trim(piece.substr(eq + 1));
    if (!valid_target(target)) {
      note_skipped(piece, "无效的目标 '" + std::string(target) + "' (invalid target)");
      continue;
    }
    auto l = parse_level(level);
    if (!l) {
      note_skipped(piece, "未知的日志级别 '" + std::string(level) + "' (unknown level)");
      continue;
    }
    out.push_back({std::string(target), *l});
  }
  return out;
}

spdlog::level::level_enum spdlog_level(Level l) {
  switch (l) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// The level as five upper-case columns: "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::critical:
      case spdlog::level::err:
        text = "ERROR";
        break;
      case spdlog::level::warn:
        text = " WARN";
        break;
      case spdlog::level::info:
        text = " INFO";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      default:
        text = "TRACE";
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

class StdoutSink final : public log::Sink {
 public:
  StdoutSink(std::vector<Directive> targeted, bool colour)
      : targeted_(std::move(targeted)),
        sink_(std::make_unique<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never)) {
    // Longest target first, so the first match is the most specific; equal targets keep the
    // later directive first.
    std::reverse(targeted_.begin(), targeted_.end());
    std::stable_sort(targeted_.begin(), targeted_.end(), [](const Directive& a, const Directive& b) {
      return a.target.size() > b.target.size();
    });
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink_->set_formatter(std::move(formatter));
  }

  bool enabled(Level level, std::string_view target) const override {
    return static_cast<int>(level) <= threshold(target);
  }

  void write(Level level, std::string_view target, std::string_view message) override {
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), spdlog_level(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    try {
      sink_->log(msg);
    } catch (...) {
      // A log line that cannot be written is dropped; logging never fails the caller.
    }
  }

 private:
  Threshold threshold(std::string_view target) const {
    for (const Directive& d : targeted_)
      if (target.starts_with(d.target)) return d.level;
    return static_cast<int>(Level::Info);
  }

  std::vector<Directive> targeted_;
  std::unique_ptr<spdlog::sinks::stdout_color_sink_mt> sink_;
};

}  // namespace

void init_logger() {
  // Colour codes only on a terminal: a log written to a file or a pipe stays plain text.
  const std::string no_color = env_text("NO_COLOR");
  const bool colour = no_color.empty() && isatty(STDOUT_FILENO) == 1;
  std::vector<Directive> directives = parse_directives(env_text("SPDLOG_LEVEL"));
  // The catch-all level is always info: catch-all directives from the variable (or the default
  // error level an empty variable would give) are replaced; targeted ones stay.
  std::erase_if(directives, [](const Directive& d) { return d.target.empty(); });
  auto sink = std::make_unique<StdoutSink>(std::move(directives), colour);
  // The first installed sink stays for the life of the process (never freed: threads may log
  // while the process exits); a later one is dropped.
  if (log::install(sink.get())) sink.release();
}

}  // namespace vizodozav::py
