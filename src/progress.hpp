// Start, progress and end of long work (an index build, a migration) as info events: a start line with
// the amount of work, a progress line each time another tenth is done (only for work of at least
// `progress_from` units, so small runs stay quiet), and an end line with the count and the time taken, or
// a stopped line. Texts are "{zh}开始 ({en} started): …" and so on, as the engine's other events.
// Nothing is formatted when the target's info level is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vizodozav {

class ProgressLog {
 public:
  ProgressLog(std::string_view target, std::string_view zh, std::string_view en, std::uint64_t total,
              std::string_view unit, std::uint64_t progress_from = 10000);

  // Counts `n` more units done; logs when a tenth boundary is crossed.
  void advance(std::uint64_t n) {
    done_ += n;
    if (done_ >= next_) report();
  }
  // The end line: "{zh}完成 ({en} done): {done} {unit}, {s}s".
  void finish();
  // The line for work given up (interrupted or failed):
  // "{zh}已停止 ({en} stopped): {done}/{total} {unit}, {s}s".
  void stopped();
  double seconds() const;

 private:
  void report();

  std::string target_;
  std::string zh_;
  std::string en_;
  std::string unit_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t next_;  // the count at which the next progress line is due
  unsigned tenth_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace vizodozav
