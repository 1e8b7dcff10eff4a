// One capturing log sink for the whole test binary: a process installs at most one sink, so every test
// that checks a log line shares this one.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace vizodozav::test_support {

class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level, std::string_view, std::string_view message) override {
    std::lock_guard g(m_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard g(m_);
    return lines_;
  }
  std::size_t size() const {
    std::lock_guard g(m_);
    return lines_.size();
  }
  std::string back() const {
    std::lock_guard g(m_);
    return lines_.empty() ? std::string() : lines_.back();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// The process-wide capturing sink, installed on first use.
inline CaptureSink& capture_log() {
  static CaptureSink sink;
  static const bool installed = log::install(&sink);
  (void)installed;
  return sink;
}

}  // namespace vizodozav::test_support
