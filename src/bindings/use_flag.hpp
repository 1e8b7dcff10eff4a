// Per-object use flags: a method takes shared use of its object (reads, searches) or exclusive use
// (writes, settings, maintenance). Shared uses overlap; exclusive use excludes every other use.
//
// A conflict can only arise while a method has released the interpreter lock (a search) or while
// Python code runs inside a method (a hook, a conversion protocol) and calls back into the same
// object. The flag is only touched with the interpreter lock held, so a plain counter suffices.
// Taking a use fails before any argument is converted (args.hpp):
//   exclusive while any use is active  -> RuntimeError "Already borrowed"
//   shared while exclusive is active   -> RuntimeError "Already mutably borrowed"
#pragma once

#include "gil.hpp"
#include "py_ref.hpp"

namespace vizodozav::py {

class UseFlag {
 public:
  bool in_use() const { return state_ != 0; }
  bool exclusive() const { return state_ < 0; }

 private:
  friend class SharedUse;
  friend class ExclusiveUse;
  long state_ = 0;  // > 0: shared uses, -1: exclusive use
};

// Shared use also makes this thread wait for busy engine locks without the interpreter lock (gil.hpp):
// reads and searches never stall every Python thread behind a writer or a saving compaction thread.
// While such a method waits, a write from another thread meets "Already borrowed", as during a search.
class SharedUse {
 public:
  explicit SharedUse(UseFlag& f) : flag_(f) {
    if (f.state_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++f.state_;
  }
  ~SharedUse() { --flag_.state_; }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

 private:
  UseFlag& flag_;
  WaitWithoutGil waits_;
};

class ExclusiveUse {
 public:
  explicit ExclusiveUse(UseFlag& f) : flag_(f) {
    if (f.state_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
    f.state_ = -1;
  }
  ~ExclusiveUse() { flag_.state_ = 0; }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  UseFlag& flag_;
};

}  // namespace vizodozav::py
