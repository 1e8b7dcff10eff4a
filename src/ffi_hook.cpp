#include "ffi_hook.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "checked.hpp"
#include "log.hpp"

namespace vizodozav {

namespace {

void* lookup(void* library, const char* name) {
  ::dlerror();  // a missing symbol is not an error: forget any earlier text
  void* sym = ::dlsym(library, name);
  ::dlerror();
  return sym;
}

// Hits built from the first `count` buffer entries: empty entries and non-finite scores dropped,
// payloads null.
std::vector<SearchHit> hits_from_buffer(const HookHit* buffer, std::size_t count) {
  std::vector<SearchHit> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const HookHit& e = buffer[i];
    if (e.id == 0 || !std::isfinite(e.score)) continue;
    out.push_back(SearchHit{e.id, e.score, Json()});
  }
  return out;
}

// A zeroed buffer from calloc: large legacy recall buffers are mapped lazily instead of being written
// through, and a size the allocator refuses comes back as null instead of ending the process.
struct FreeDeleter {
  void operator()(HookHit* p) const noexcept { std::free(p); }
};
using HitBuffer = std::unique_ptr<HookHit[], FreeDeleter>;

HitBuffer zeroed_buffer(std::size_t n) {
  return HitBuffer(static_cast<HookHit*>(std::calloc(n == 0 ? 1 : n, sizeof(HookHit))));
}

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
using ElfHeader = Elf64_Ehdr;
using ElfProgramHeader = Elf64_Phdr;
constexpr unsigned char HOST_ELF_CLASS = ELFCLASS64;
#else
using ElfHeader = Elf32_Ehdr;
using ElfProgramHeader = Elf32_Phdr;
constexpr unsigned char HOST_ELF_CLASS = ELFCLASS32;
#endif
constexpr unsigned char HOST_ELF_DATA =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

// Reads exactly `len` bytes at `offset`; false on a short read or an error.
bool read_at(int fd, void* out, std::size_t len, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (len > 0) {
    const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The ELF machine of the running program, as the loader would demand it of a library.
std::uint16_t host_elf_machine() {
  static const std::uint16_t machine = [] {
    ElfHeader own{};
    const Fd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0 || !read_at(fd.fd, &own, sizeof own, 0)) return std::uint16_t{EM_NONE};
    return static_cast<std::uint16_t>(own.e_machine);
  }();
  return machine;
}

// Why `path` cannot be handed to the dynamic loader, or nothing. The loader maps the segments the
// program headers describe and touches them: a file cut short (a copy interrupted, a full disk) ends
// the process with SIGBUS there instead of failing the load, and a FIFO blocks it forever. So only a
// regular file holding a shared object of this machine whose program headers and loadable segments
// lie wholly inside the file is passed on.
std::optional<std::string> plugin_file_fault(const std::string& path) {
  // Opened without blocking: a FIFO would otherwise wait for a writer with the caller's locks held.
  const Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;  // missing or unreadable: the loader reports it in its own words
  const int fd = file.fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "不是普通文件 (not a regular file)";
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ElfHeader h{};
  if (size < sizeof h || !read_at(fd, &h, sizeof h, 0) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
    return "不是 ELF 文件 (not an ELF file)";
  if (h.e_ident[EI_CLASS] != HOST_ELF_CLASS || h.e_ident[EI_DATA] != HOST_ELF_DATA ||
      h.e_ident[EI_VERSION] != EV_CURRENT)
    return "ELF 类别或字节序与本机不符 (ELF class or byte order of another machine)";
  if (h.e_type != ET_DYN) return "不是 ELF 共享库 (not an ELF shared object)";
  const std::uint16_t machine = host_elf_machine();
  if (machine != EM_NONE && h.e_machine != machine)
    return fmt::format("ELF 机器类型 {} 与本机 {} 不符 (ELF machine of another architecture)", h.e_machine,
                       machine);
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(ElfProgramHeader))
    return "ELF 程序头表无效 (invalid ELF program header table)";
  const std::optional<std::uint64_t> table_end =
      checked_add(std::uint64_t{h.e_phoff}, std::uint64_t{h.e_phnum} * sizeof(ElfProgramHeader));
  if (!table_end || *table_end > size)
    return "ELF 程序头超出文件末尾 (ELF program headers lie past the end of the file)";
  std::vector<ElfProgramHeader> headers(h.e_phnum);
  if (!read_at(fd, headers.data(), headers.size() * sizeof(ElfProgramHeader), h.e_phoff))
    return "ELF 程序头无法读取 (ELF program headers cannot be read)";
  for (const ElfProgramHeader& ph : headers) {
    if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC && ph.p_type != PT_INTERP) continue;
    const std::optional<std::uint64_t> end =
        checked_add(std::uint64_t{ph.p_offset}, std::uint64_t{ph.p_filesz});
    if (!end || *end > size)
      return fmt::format("ELF 段超出文件末尾，文件可能被截断 (an ELF segment ends at {} past the file size {}; the "
                         "file is truncated)",
                         end ? *end : std::numeric_limits<std::uint64_t>::max(), size);
  }
  return std::nullopt;
}

UlvarenError library_load_error(const std::string& path, std::string_view reason) {
  return UlvarenError::hook_load(
      fmt::format("无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '{}': {}", path, reason));
}

}  // namespace

Result<std::shared_ptr<FfiHook>> FfiHook::load(const std::string& path) {
  // An empty path would make the loader hand back the main program itself.
  if (path.empty()) return fail(library_load_error(path, "路径为空 (empty path)"));
  // A bare file name is searched for by the loader in the system's library directories; any path with a
  // directory part names the very file that is checked here.
  if (path.find('/') != std::string::npos) {
    if (auto fault = plugin_file_fault(path)) return fail(library_load_error(path, *fault));
  }
  void* library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* err = ::dlerror();
    return fail(UlvarenError::hook_load(
        fmt::format("无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '{}': {}", path,
                    err != nullptr ? err : "dlopen failed, but system did not report the error")));
  }
  std::optional<std::uint32_t> version;
  if (void* f = lookup(library, "ulvaren_hook_abi_version"))
    version = reinterpret_cast<HookAbiVersionFn>(f)();
  auto* v2 = reinterpret_cast<HookInvokeV2Fn>(lookup(library, "ulvaren_hook_invoke_v2"));
  if (v2 != nullptr && version != FFI_HOOK_ABI_VERSION) {
    ::dlclose(library);
    return fail(UlvarenError::hook_load(fmt::format("FFI Hook ABI 版本不匹配：期望 {}，实际 {}", FFI_HOOK_ABI_VERSION,
                                                    version ? fmt::format("Some({})", *version) : "None")));
  }
  auto* recall = reinterpret_cast<HookRecallFn>(lookup(library, "ulvaren_recall"));
  auto* rerank = reinterpret_cast<HookRerankFn>(lookup(library, "ulvaren_rerank"));
  log::info(HOOK_LOG_TARGET, "已加载外置 Hook 模块 (FFI Hook loaded): {} (recall={}, rerank={})", path,
            recall != nullptr, rerank != nullptr);
  return std::shared_ptr<FfiHook>(new FfiHook(library, v2, recall, rerank));
}

FfiHook::~FfiHook() {
  if (library_ != nullptr) ::dlclose(library_);
}

void FfiHook::invoke_v2(HookStage stage, std::span<const float> query, std::vector<SearchHit>& hits,
                        std::size_t hint, HookContext& ctx) const {
  if (v2_ == nullptr) return;
  const std::size_t capacity = std::clamp<std::size_t>(std::max(hits.size(), hint), 1, FFI_HOOK_MAX_CAPACITY);
  std::vector<HookHit> buffer(capacity);
  std::size_t length = std::min(hits.size(), capacity);
  for (std::size_t i = 0; i < length; ++i) buffer[i] = HookHit{hits[i].id, hits[i].score, 0};
  const auto stage_no = static_cast<std::uint32_t>(stage);
  const std::int32_t code = v2_(stage_no, query.empty() ? nullptr : query.data(), query.size(), buffer.data(),
                                capacity, &length);
  if (code != 0) {
    ctx.abort_reason = fmt::format("FFI Hook v2 阶段 {} 返回错误码 {}", stage_no, code);
    return;
  }
  if (length > capacity) {
    ctx.abort_reason = fmt::format("FFI Hook v2 阶段 {} 返回数量 {} 超过容量 {}", stage_no, length, capacity);
    return;
  }
  hits = hits_from_buffer(buffer.data(), length);
}

void FfiHook::on_pre_search(std::vector<float>& query, SearchConfig&, HookContext& ctx) {
  if (v2_ == nullptr) return;
  std::vector<SearchHit> scratch;  // what the plug-in returns here is discarded
  invoke_v2(HookStage::PreSearch, query, scratch, 1, ctx);
}

std::optional<std::vector<SearchHit>> FfiHook::on_custom_recall(std::span<const float> query,
                                                                const SearchConfig& config, HookContext& ctx) {
  if (v2_ != nullptr) {
    std::vector<SearchHit> hits;
    const std::uint64_t hint = saturating_mul(config.top_k, 2);
    invoke_v2(HookStage::CustomRecall, query, hits, static_cast<std::size_t>(hint), ctx);
    return hits;  // even empty or failed: built-in recall never runs beside a v2 plug-in
  }
  if (recall_ != nullptr) return legacy_recall(query, config.top_k);
  return std::nullopt;
}

void FfiHook::on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx) {
  invoke_v2(HookStage::PostRecall, {}, seeds, seeds.size(), ctx);
}

void FfiHook::on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx) {
  invoke_v2(HookStage::PreGraphExpand, {}, seeds, seeds.size(), ctx);
}

std::optional<std::vector<SearchHit>> FfiHook::on_rerank(std::vector<SearchHit>& hits, HookContext& ctx) {
  if (v2_ != nullptr) {
    invoke_v2(HookStage::Rerank, {}, hits, hits.size(), ctx);
    return hits;
  }
  if (rerank_ != nullptr) return legacy_rerank(hits);
  return std::nullopt;
}

void FfiHook::on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) {
  invoke_v2(HookStage::PostSearch, {}, hits, hits.size(), ctx);
}

std::optional<std::vector<SearchHit>> FfiHook::legacy_recall(std::span<const float> query,
                                                             std::uint64_t top_k) const {
  // The plug-in is told only top_k and must find room for 2 × top_k entries: a buffer that cannot be
  // sized or allocated is never replaced by a smaller one; the plug-in is skipped as if it had failed.
  const std::optional<std::uint64_t> entries = checked_mul(top_k, 2);
  HitBuffer buffer;
  if (entries && checked_mul(*entries, sizeof(HookHit))) buffer = zeroed_buffer(static_cast<std::size_t>(*entries));
  if (!buffer) {
    log::warn(HOOK_LOG_TARGET,
              "FFI recall 缓冲区无法分配 2 × {} 项，已跳过插件召回 (FFI recall buffer of 2 x {} entries cannot be "
              "allocated; plug-in recall skipped)",
              top_k, top_k);
    return std::nullopt;
  }
  std::size_t count = 0;
  const std::int32_t code = recall_(query.empty() ? nullptr : query.data(), query.size(),
                                    static_cast<std::size_t>(top_k), buffer.get(), &count);
  if (code != 0) {
    log::warn(HOOK_LOG_TARGET, "FFI recall 函数返回错误码 (FFI recall returned error code): {}", code);
    return std::nullopt;
  }
  return hits_from_buffer(buffer.get(), std::min<std::uint64_t>(*entries, count));
}

std::optional<std::vector<SearchHit>> FfiHook::legacy_rerank(const std::vector<SearchHit>& hits) const {
  std::vector<HookHit> buffer(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) buffer[i] = HookHit{hits[i].id, hits[i].score, 0};
  const std::int32_t code = rerank_(buffer.empty() ? nullptr : buffer.data(), buffer.size());
  if (code != 0) {
    log::warn(HOOK_LOG_TARGET, "FFI rerank 函数返回错误码 (FFI rerank returned error code): {}", code);
    return std::nullopt;
  }
  // The plug-in rescores positions: the ids it writes only say whether a position stays.
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (buffer[i].id == 0 || !std::isfinite(buffer[i].score)) continue;
    out.push_back(SearchHit{hits[i].id, buffer[i].score, hits[i].payload});
  }
  std::stable_sort(out.begin(), out.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  return out;
}

}  // namespace vizodozav
