// The logs of the read-write databases open in this process. When the interpreter ends, objects it
// never releases (those a live daemon thread can still reach) never run their release, which is what
// pushes the records that sync mode "off" keeps in a log's buffer to the file. The module's exit
// function pushes every registered log instead.
#pragma once

#include <memory>

#include "storage/shared_state.hpp"

namespace vizodozav::wal_registry {

// Registers a log; the registry holds it weakly, so a released database drops out by itself.
void add(const std::shared_ptr<SharedWal>& wal);

// Writes out the buffer of every registered log still alive and forces it to disk. A log whose mutex
// another thread holds right now (a thread stopped at exit in the middle of its work) or that is
// poisoned is passed over; so is a log inherited through fork (Wal::flush_writer). Never fails.
void push_all() noexcept;

}  // namespace vizodozav::wal_registry
