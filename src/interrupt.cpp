/*
 * Keeps one thread-local state shared by PollScope, Region and requested(). A scope installs a
 * poll and restores the outer scope's fields on exit, and each Region raises a nesting count.
 * requested() calls the poll only inside a region and at most once per 20 ms, and latches a stop
 * until the scope ends.
 */
#include "interrupt.hpp"

#include <chrono>

namespace vizodozav::interrupt {

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long POLL_EVERY_NS = 20'000'000;

struct ThreadState {
  const std::function<bool()>* poll = nullptr;
  bool stopped = false;
  long long next_poll = 0;  // steady-clock nanoseconds; 0 polls at the first check
  int regions = 0;
};

thread_local ThreadState t_state;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// The region count is not saved, so a scope opened inside a Region still answers there.
PollScope::PollScope(const std::function<bool()>& poll)
    : previous_poll_(t_state.poll),
      previous_stopped_(t_state.stopped),
      previous_next_poll_(t_state.next_poll) {
  t_state.poll = &poll;
  t_state.stopped = false;
  t_state.next_poll = 0;
}

PollScope::~PollScope() {
  t_state.poll = previous_poll_;
  t_state.stopped = previous_stopped_;
  t_state.next_poll = previous_next_poll_;
}

bool PollScope::stopped() const {
  return t_state.stopped;
}

Region::Region() {
  ++t_state.regions;
}

Region::~Region() {
  --t_state.regions;
}

bool requested() {
  ThreadState& s = t_state;
  if (s.regions == 0 || s.poll == nullptr) return false;
  if (s.stopped) return true;
  const long long now = now_ns();
  // Polled at t, a check at t + 5 ms returns false without calling the poll; the next call comes
  // at t + 20 ms or later.
  if (now < s.next_poll) return false;
  s.next_poll = now + POLL_EVERY_NS;
  if ((*s.poll)()) s.stopped = true;
  return s.stopped;
}

UlvarenError error() {
  return UlvarenError::invalid_input("操作已被中断 (Operation interrupted)");
}

Result<void> check() {
  if (requested()) return fail(error());
  return {};
}

}  // namespace vizodozav::interrupt
