/*
 * Writes the four kinds of line a ProgressLog emits and keeps tenth_ and next_ in step, so advance
 * calls report only when done_ reaches the next tenth, and each report names the highest tenth
 * reached.
 */
#include "progress.hpp"

#include <limits>

#include "log.hpp"

namespace vizodozav {

namespace {
constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();

// The count at which tenth `k` (1..9) of `total` is reached.
std::uint64_t tenth_of(std::uint64_t total, unsigned k) {
  // Multiplies in 128 bits so total * k cannot overflow: total 25 and k 3 give 75 / 10 = 7.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * k / 10);
}
}  // namespace

// Work under progress_from units or under ten units starts with next_ at NEVER, so it logs no
// progress lines.
ProgressLog::ProgressLog(std::string_view target, std::string_view zh, std::string_view en,
                         std::uint64_t total, std::string_view unit, std::uint64_t progress_from)
    : target_(target),
      zh_(zh),
      en_(en),
      unit_(unit),
      total_(total),
      next_(total >= progress_from && total >= 10 ? tenth_of(total, 1) : NEVER),
      started_(std::chrono::steady_clock::now()) {
  log::info(target_, "{}开始 ({} started): {} {}", zh_, en_, total_, unit_);
}

double ProgressLog::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void ProgressLog::report() {
  // One line for the highest tenth reached (a big step may cross several).
  while (tenth_ < 9 && done_ >= tenth_of(total_, tenth_ + 1)) ++tenth_;
  next_ = tenth_ < 9 ? tenth_of(total_, tenth_ + 1) : NEVER;
  log::info(target_, "{}进度 ({} progress): {}%, {}/{} {}, {:.1f}s", zh_, en_, tenth_ * 10, done_, total_,
            unit_, seconds());
}

void ProgressLog::finish() {
  log::info(target_, "{}完成 ({} done): {} {}, {:.2f}s", zh_, en_, done_, unit_, seconds());
}

void ProgressLog::stopped() {
  log::info(target_, "{}已停止 ({} stopped): {}/{} {}, {:.2f}s", zh_, en_, done_, total_, unit_, seconds());
}

}  // namespace vizodozav
