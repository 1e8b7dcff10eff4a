/*
 * Keeps a per-thread count of hook calls in progress. HookDepthGuard raises and lowers it, and a
 * nonzero count becomes the reentrant-write refusal.
 */
#include "hook.hpp"

namespace vizodozav {

namespace {
thread_local std::size_t g_hook_read_depth = 0;
}

std::size_t hook_read_depth() noexcept {
  return g_hook_read_depth;
}

HookDepthGuard::HookDepthGuard() noexcept {
  ++g_hook_read_depth;
}

HookDepthGuard::~HookDepthGuard() {
  if (g_hook_read_depth > 0) --g_hook_read_depth;
}

Result<void> ensure_not_in_hook() {
  if (g_hook_read_depth != 0) return fail(UlvarenError::invalid_input(HOOK_REENTRANT_WRITE));
  return {};
}

}  // namespace vizodozav
