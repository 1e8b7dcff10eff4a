#include "threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <new>

#include <fmt/format.h>
#include <tbb/task_scheduler_observer.h>

namespace vizodozav {

std::size_t online_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return online_cpus();
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : online_cpus();
}

namespace {

thread_local std::string g_thread_name;

// Linux keeps 15 bytes plus the terminator; cut before a UTF-8 continuation byte so the OS name stays
// valid text.
std::string os_thread_name(const std::string& full) {
  constexpr std::size_t kLimit = 15;
  if (full.size() <= kLimit) return full;
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80) --cut;
  return full.substr(0, cut);
}

}  // namespace

const std::string& current_thread_name() { return g_thread_name; }

void set_current_thread_name(std::string name) {
  std::string os = os_thread_name(name);
  // A refused name changes nothing but the OS view; the full name is still kept for logs.
  (void)::pthread_setname_np(::pthread_self(), os.c_str());
  g_thread_name = std::move(name);
}

// Renames every TBB worker when it joins the arena. TBB workers move between arenas, so the name is set
// on each entry; threads that call execute() themselves keep their own names.
class NamedArena::Namer : public tbb::task_scheduler_observer {
 public:
  Namer(tbb::task_arena& arena, std::string prefix) : tbb::task_scheduler_observer(arena), prefix_(std::move(prefix)) {
    observe(true);
  }
  ~Namer() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    try {
      int slot = tbb::this_task_arena::current_thread_index();
      set_current_thread_name(fmt::format("{}{}", prefix_, slot < 0 ? 0 : slot));
    } catch (...) {
      // Naming is cosmetic: an allocation failure here must not take the worker down.
    }
  }

 private:
  std::string prefix_;
};

NamedArena::NamedArena(std::string prefix, std::size_t threads, bool keep_entry_slot)
    : prefix_(std::move(prefix)), threads_(threads), keep_entry_slot_(keep_entry_slot) {}

NamedArena::~NamedArena() {
  // The observer refers to the arena: stop observing before the arena goes.
  namer_.reset();
  arena_.reset();
}

std::expected<std::shared_ptr<NamedArena>, std::string> NamedArena::create(std::string name_prefix,
                                                                           std::size_t threads,
                                                                           bool keep_entry_slot) {
  std::size_t n = threads == 0 ? 1 : threads;
  if (n > kMaxThreads) {
    return std::unexpected(fmt::format("requested {} threads, at most {} are supported", threads, kMaxThreads));
  }
  try {
    std::shared_ptr<NamedArena> a(new NamedArena(std::move(name_prefix), n, keep_entry_slot));
    a->arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(n), keep_entry_slot ? 1u : 0u);
    a->arena_->initialize();
    a->namer_ = std::make_unique<Namer>(*a->arena_, a->prefix_);
    return a;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace vizodozav
