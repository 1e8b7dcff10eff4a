// The process-wide logger that init_logger() installs: an environment-driven level filter and a
// formatter writing one line per event to standard output.
//
// Filter: SPDLOG_LEVEL holds comma-separated directives, each a level ("debug") or a target and a
// level ("vizodozav::storage::wal=debug"); levels are off, error, warn, info, debug and trace. An
// event's target is matched against the longest directive target that is a prefix of it; other
// events use the catch-all level, which is always info (a bare level in the variable is replaced
// by it). A directive that does not parse is skipped with a note on standard error.
// Colour: escape sequences around the level unless NO_COLOR is set to a non-empty text.
// The environment is read on each call; only the first installation in the process takes effect.
#pragma once

namespace vizodozav::py {

void init_logger();

}  // namespace vizodozav::py
