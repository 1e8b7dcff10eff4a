/*
 * Maps a prefix of a file into memory and owns the mapping. The file is opened as a regular file
 * without blocking, its length is checked against the requested span, and the prefix is mapped
 * MAP_PRIVATE, so a writable mapping's changes stay in this process. reset releases the mapping
 * and is called by the destructor and by move assignment, and a move leaves its source empty.
 */
#include "io/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "io/fs.hpp"
#include "io/unique_fd.hpp"

namespace vizodozav {

MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    // Releases this object's own mapping first, so it does not leak when the source's mapping is
    // taken over.
    reset();
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  reset();
}

void MappedFile::reset() {
  if (addr_ != nullptr) ::munmap(addr_, len_);
  addr_ = nullptr;
  len_ = 0;
}

Result<MappedFile> MappedFile::open(const std::string& path, Mode mode, std::size_t length) {
  auto opened = fs::open_regular_for_read(path);  // a FIFO planted here must not block the open
  if (!opened) return fail(std::move(opened).error());
  const io::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(UlvarenError::io_errno(errno));
  const auto file_len = static_cast<std::uint64_t>(st.st_size);
  // With SIZE_MAX a 4096-byte file maps all 4096 bytes, while a request for 8192 bytes of it fails
  // on the next line.
  if (length == SIZE_MAX) length = static_cast<std::size_t>(file_len);
  if (length > file_len) return fail(UlvarenError::io_text("file shorter than the mapping length"));
  MappedFile m;
  // mmap refuses a zero length, so an empty file or a zero request gives an empty MappedFile whose
  // data() is null.
  if (length > 0) {
    const int prot = mode == Mode::ReadOnly ? PROT_READ : (PROT_READ | PROT_WRITE);
    // Under POSIX the mapping stays valid after its descriptor is closed, so fd may close when
    // open returns.
    void* p = ::mmap(nullptr, length, prot, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return fail(UlvarenError::io_errno(errno));
    m.addr_ = p;
    m.len_ = length;
  }
  return m;
}

void MappedFile::advise(Advice a) const {
  if (addr_ == nullptr) return;
  int adv = MADV_NORMAL;
  switch (a) {
    case Advice::Sequential:
      adv = MADV_SEQUENTIAL;
      break;
    case Advice::Random:
      adv = MADV_RANDOM;
      break;
      // Never MADV_DONTNEED: on a private mapping it silently drops modified pages.
#ifdef MADV_COLD
    case Advice::Cold:
      adv = MADV_COLD;
      break;
#else
    // Where MADV_COLD is missing, Cold does nothing rather than falling back to another hint.
    case Advice::Cold:
      return;
#endif
  }
  (void)::madvise(addr_, len_, adv);
}

}  // namespace vizodozav
