#include "storage/wal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "checked.hpp"
#include "crc32.hpp"
#include "io/fs.hpp"
#include "io/le_cursor.hpp"
#include "io/mapped_file.hpp"
#include "io/unique_fd.hpp"
#include "log.hpp"
#include "storage/file_format.hpp"
#include "vector.hpp"

namespace vizodozav {

namespace {

constexpr std::string_view TARGET = "vizodozav::storage::wal";
constexpr std::uint8_t HEADER[Wal::HEADER_LEN] = {'U', 'V', 'W', 'L', Wal::VERSION & 0xFF, Wal::VERSION >> 8};
constexpr std::uint32_t MIN_ENTRY_BYTES = 12;
// Scratch buffers larger than this are released after the append that needed them.
constexpr std::size_t SCRATCH_KEEP_BYTES = std::size_t{1} << 20;
// A batch hands its encoded records to the writer in groups of about this size, encoding up to
// BATCH_WAVE_GROUPS groups at once.
constexpr std::size_t BATCH_CHUNK_BYTES = std::size_t{256} << 10;
constexpr std::size_t BATCH_WAVE_GROUPS = 32;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A file shorter than the header whose bytes start the version-3 header: what a crash while the log
// was being created leaves behind. It holds no record, so it is an empty log.
bool is_header_prefix(std::string_view bytes) {
  return bytes.size() < Wal::HEADER_LEN && std::memcmp(bytes.data(), HEADER, bytes.size()) == 0;
}

// An index definition: the kind as u32, then the field names as a sequence of strings.
template <class Sink>
void encode_index_definition(RecordEncoder<Sink>& enc, std::uint32_t kind, const std::vector<std::string>& fields) {
  enc.u32(kind);
  enc.len(fields.size());
  for (const std::string& f : fields) enc.str(f);
}

std::uint64_t index_definition_size(const std::vector<std::string>& fields) {
  std::uint64_t n = 4 + 4 + 8;  // variant, kind, count
  for (const std::string& f : fields) n += 8 + f.size();
  return n;
}

template <class Sink, class T>
void encode_entry(RecordEncoder<Sink>& enc, const WalEntry<T>& entry) {
  enc.variant(static_cast<std::uint32_t>(entry.index()));
  std::visit(Overloaded{
                 [&](const WalTxBegin& e) { enc.u64(e.tx_id); },
                 [&](const WalTxCommit& e) { enc.u64(e.tx_id); },
                 [&](const WalInsert<T>& e) {
                   enc.u64(e.id);
                   enc.template sequence<T>(e.vector);
                   enc.str(e.payload);
                 },
                 [&](const WalLink& e) {
                   enc.u64(e.src);
                   enc.u64(e.dst);
                   enc.str(e.label);
                   enc.f32(e.weight);
                   enc.str(e.metadata);
                 },
                 [&](const WalDelete& e) { enc.u64(e.id); },
                 [&](const WalUnlink& e) {
                   enc.u64(e.src);
                   enc.u64(e.dst);
                 },
                 [&](const WalUpdatePayload& e) {
                   enc.u64(e.id);
                   enc.str(e.payload);
                 },
                 [&](const WalUpdateVector<T>& e) {
                   enc.u64(e.id);
                   enc.template sequence<T>(e.vector);
                 },
                 [&](const WalUnlinkLabel& e) {
                   enc.u64(e.src);
                   enc.u64(e.dst);
                   enc.str(e.label);
                 },
                 [&](const WalCreateIndex& e) { encode_index_definition(enc, e.kind, e.fields); },
                 [&](const WalDropIndex& e) { encode_index_definition(enc, e.kind, e.fields); },
                 [&](const WalIndexText& e) {
                   enc.u64(e.id);
                   enc.str(e.text);
                 },
                 [&](const WalIndexKeyword& e) {
                   enc.u64(e.id);
                   enc.str(e.keyword);
                   enc.u64(e.listed);
                 },
             },
             entry);
}

// Reads up to n bytes, retrying short and interrupted reads; returns the count or -errno.
ssize_t read_up_to(int fd, std::uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, dst + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry encoding

template <class T>
std::uint64_t wal_encoded_size(const WalEntry<T>& entry) {
  const auto vec_bytes = [](const LogVector<T>& v) {
    return static_cast<std::uint64_t>(v.size()) * sizeof(T);
  };
  return std::visit(
      Overloaded{
          [](const WalTxBegin&) -> std::uint64_t { return 12; },
          [](const WalTxCommit&) -> std::uint64_t { return 12; },
          [&](const WalInsert<T>& e) -> std::uint64_t { return 28 + vec_bytes(e.vector) + e.payload.size(); },
          [](const WalLink& e) -> std::uint64_t { return 40 + e.label.size() + e.metadata.size(); },
          [](const WalDelete&) -> std::uint64_t { return 12; },
          [](const WalUnlink&) -> std::uint64_t { return 20; },
          [](const WalUpdatePayload& e) -> std::uint64_t { return 20 + e.payload.size(); },
          [&](const WalUpdateVector<T>& e) -> std::uint64_t { return 20 + vec_bytes(e.vector); },
          [](const WalUnlinkLabel& e) -> std::uint64_t { return 28 + e.label.size(); },
          [](const WalCreateIndex& e) -> std::uint64_t { return index_definition_size(e.fields); },
          [](const WalDropIndex& e) -> std::uint64_t { return index_definition_size(e.fields); },
          [](const WalIndexText& e) -> std::uint64_t { return 20 + e.text.size(); },
          [](const WalIndexKeyword& e) -> std::uint64_t { return 28 + e.keyword.size(); },
      },
      entry);
}

template <class T>
void wal_encode_entry(const WalEntry<T>& entry, std::string& out) {
  StringSink sink(out);
  RecordEncoder enc(sink);
  encode_entry(enc, entry);
}

template <class T>
std::uint64_t wal_write_record(const WalEntry<T>& entry, std::string& out) {
  const std::uint64_t size = wal_encoded_size(entry);
  out.reserve(out.size() + static_cast<std::size_t>(size) + 8);
  const std::uint32_t len32 = static_cast<std::uint32_t>(size);  // callers refuse larger entries
  out.append(reinterpret_cast<const char*>(&len32), 4);
  const std::size_t body = out.size();
  wal_encode_entry(entry, out);
  const std::uint32_t crc = crc32(out.data() + body, out.size() - body);
  out.append(reinterpret_cast<const char*>(&crc), 4);
  return (out.size() - body) + 8;
}

namespace {

template <class T>
std::expected<WalEntry<T>, std::string> decode_entry(SpanSource& src);

// A record's vector written with another element size: the size other than `own` (2, 4 or 8) for
// which the insert or vector-update record `body` decodes exactly, or 0 when none does or the record
// holds no vector.
std::size_t other_vector_element_size(std::span<const std::uint8_t> body, std::size_t own) {
  if (body.size() < 20) return 0;
  const auto index = io::load_le<std::uint32_t>(body.data());
  const auto count = io::load_le<std::uint64_t>(body.data() + 12);
  if ((index != 2 && index != 7) || count == 0) return 0;
  for (const std::size_t size : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    if (size == own) continue;
    std::uint64_t end;
    if (__builtin_mul_overflow(count, std::uint64_t{size}, &end) || __builtin_add_overflow(end, 20, &end))
      continue;
    if (index == 7) {
      if (end == body.size()) return size;
      continue;
    }
    if (end > body.size() || body.size() - end < 8) continue;
    const auto text_len = io::load_le<std::uint64_t>(body.data() + end);
    if (text_len == body.size() - end - 8) return size;
  }
  return 0;
}

// What the search for a whole record after damage found: the offset of the first one, none, or (not
// settled) that the bytes after the damage were too many to check.
struct IntactSearch {
  std::optional<std::uint64_t> at;
  bool settled = true;
};

// The first record at or after `from` that is whole: a plausible length, its CRC-32 matching and an entry
// that decodes for this element type. Each offset whose length looks plausible costs a checksum over that
// length, so bytes laid out to look like long records at many offsets would take time quadratic in the
// file's size (a 16 MB log, an hour); the search gives up, unsettled, once it has checksummed many times
// the bytes it searches. Records a crash or a torn write leaves behind come nowhere near that.
template <class T>
IntactSearch find_intact_record(std::span<const std::uint8_t> bytes, std::uint64_t from) {
  const std::uint64_t size = bytes.size();
  std::uint64_t budget = saturating_add(saturating_mul(size, 16), std::uint64_t{64} << 20);
  for (std::uint64_t p = from; p + 8 + MIN_ENTRY_BYTES <= size; ++p) {
    const auto len = io::load_le<std::uint32_t>(bytes.data() + p);
    if (len < MIN_ENTRY_BYTES || len > Wal::MAX_ENTRY_BYTES || len > size - p - 8) continue;
    if (io::load_le<std::uint32_t>(bytes.data() + p + 4) > 12) continue;  // no such variant
    if (len > budget) return IntactSearch{std::nullopt, false};
    budget -= len;
    const std::uint8_t* body = bytes.data() + p + 4;
    if (crc32(body, len) != io::load_le<std::uint32_t>(body + len)) continue;
    SpanSource src(std::span<const std::uint8_t>(body, len));
    if (decode_entry<T>(src)) return IntactSearch{p, true};
  }
  return IntactSearch{};
}

}  // namespace

template <class T>
std::expected<WalEntry<T>, std::string> wal_decode_entry(std::span<const std::uint8_t> bytes) {
  SpanSource src(bytes);
  return decode_entry<T>(src);
}

namespace {

constexpr std::uint32_t MAX_INDEX_KIND = 3;
constexpr std::uint64_t RESERVED_ID = ~std::uint64_t{0};

// The reserved id when a node id field of the entry holds it. Unlinks are let through: no edge ends at
// that id, so an unlink naming it removes nothing when replayed, and the unlink calls used to log one
// when asked to unlink towards it (answering success), leaving logs that must still open.
template <class T>
std::optional<std::uint64_t> reserved_id_in(const WalEntry<T>& entry) {
  const auto any_reserved = [](std::initializer_list<std::uint64_t> ids) {
    for (const std::uint64_t id : ids)
      if (id == RESERVED_ID) return true;
    return false;
  };
  const bool reserved = std::visit(
      Overloaded{
          [](const WalTxBegin&) { return false; },
          [](const WalTxCommit&) { return false; },
          [](const WalCreateIndex&) { return false; },
          [](const WalDropIndex&) { return false; },
          [&](const WalLink& e) { return any_reserved({e.src, e.dst}); },
          [](const WalUnlink&) { return false; },
          [](const WalUnlinkLabel&) { return false; },
          [&](const auto& e) { return any_reserved({e.id}); },
      },
      entry);
  if (reserved) return RESERVED_ID;
  return std::nullopt;
}

template <class T>
std::expected<WalEntry<T>, std::string> decode_entry(SpanSource& src) {
  RecordDecoder dec(src);
  const std::uint32_t index = dec.variant();
  if (!dec.ok()) return std::unexpected(dec.error());
  WalEntry<T> out;
  switch (index) {
    case 0:
      out = WalTxBegin{dec.u64()};
      break;
    case 1:
      out = WalTxCommit{dec.u64()};
      break;
    case 2: {
      WalInsert<T> e;
      e.id = dec.u64();
      e.vector = dec.template sequence<T>();
      e.payload = dec.str();
      out = std::move(e);
      break;
    }
    case 3: {
      WalLink e;
      e.src = dec.u64();
      e.dst = dec.u64();
      e.label = dec.str();
      e.weight = dec.f32();
      e.metadata = dec.str();
      out = std::move(e);
      break;
    }
    case 4:
      out = WalDelete{dec.u64()};
      break;
    case 5: {
      WalUnlink e;
      e.src = dec.u64();
      e.dst = dec.u64();
      out = e;
      break;
    }
    case 6: {
      WalUpdatePayload e;
      e.id = dec.u64();
      e.payload = dec.str();
      out = std::move(e);
      break;
    }
    case 7: {
      WalUpdateVector<T> e;
      e.id = dec.u64();
      e.vector = dec.template sequence<T>();
      out = std::move(e);
      break;
    }
    case 8: {
      WalUnlinkLabel e;
      e.src = dec.u64();
      e.dst = dec.u64();
      e.label = dec.str();
      out = std::move(e);
      break;
    }
    case 9:
    case 10: {
      const std::uint32_t kind = dec.u32();
      std::vector<std::string> fields;
      const std::uint64_t count = dec.len();
      // Every name takes at least its 8-byte length: a count the bytes cannot hold is damage.
      if (dec.ok() && count > src.remaining() / 8) return std::unexpected(std::string("unexpected end of input"));
      for (std::uint64_t i = 0; dec.ok() && i < count; ++i) fields.push_back(dec.str());
      if (dec.ok() && kind > MAX_INDEX_KIND)
        return std::unexpected(fmt::format("unknown property index kind {}", kind));
      if (dec.ok() && fields.empty()) return std::unexpected(std::string("index definition without fields"));
      if (index == 9) {
        out = WalCreateIndex{kind, std::move(fields)};
      } else {
        out = WalDropIndex{kind, std::move(fields)};
      }
      break;
    }
    case 11: {
      WalIndexText e;
      e.id = dec.u64();
      e.text = dec.str();
      out = std::move(e);
      break;
    }
    case 12: {
      WalIndexKeyword e;
      e.id = dec.u64();
      e.keyword = dec.str();
      e.listed = dec.u64();
      out = std::move(e);
      break;
    }
    default:
      return std::unexpected(fmt::format("unknown variant index {}, expected 0..=12", index));
  }
  if (!dec.ok()) return std::unexpected(dec.error());
  // No write path accepts the largest id (the id counter could not move past it): a record that would
  // act on it was not written by this system, and replaying it would plant a node no call can reach.
  if (const auto reserved = reserved_id_in(out))
    return std::unexpected(fmt::format("node id {} is reserved and never written", *reserved));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

std::string Wal::wal_path(std::string_view db_path) {
  return fmt::format("{}.wal", db_path);
}

Result<Wal> Wal::open_with_sync(std::string_view db_path, SyncMode sync) {
  Wal wal(wal_path(db_path), sync);
  const std::int64_t size = fs::file_size_or_neg(wal.path_);
  bool need_header = size <= 0;
  bool cut_first = false;
  if (size > 0 && size < static_cast<std::int64_t>(HEADER_LEN)) {
    auto bytes = fs::read_file(wal.path_);
    if (bytes && is_header_prefix(*bytes)) need_header = cut_first = true;
  }
  io::UniqueFd fd(fs::open_for_write(wal.path_, O_WRONLY | O_APPEND | O_CREAT));
  if (!fd) return fail(UlvarenError::io_errno(errno));
  if (cut_first) {
    if (const int err = fs::truncate_fd(fd.get(), 0); err != 0) return fail(UlvarenError::io_errno(err));
  }
  if (need_header) {
    if (const int err = fs::write_all(fd.get(), HEADER, HEADER_LEN); err != 0)
      return fail(UlvarenError::io_errno(err));
    wal.bytes_written_ = HEADER_LEN;
  }
  // A log created here is new to its directory, and until the first save no renamed file forces that
  // directory: the writes a "full" (or "normal") log acknowledges would live in a file whose name a power
  // loss could take with it. The header and the new name go to disk once, now.
  if (size < 0 && sync != SyncMode::Off) {
    if (const int err = fs::fsync_retry(fd.get()); err != 0) return fail(UlvarenError::io_errno(err));
    VZ_TRY_VOID(fs::sync_parent_directory(wal.path_));
  }
  struct stat st {};
  const std::uint64_t len = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  wal.writer_ = std::make_unique<BufferedFileWriter>(std::move(fd), len, BUFFER_BYTES);
  return wal;
}

Wal Wal::closed_handle(std::string_view db_path, SyncMode sync) {
  return Wal(wal_path(db_path), sync);
}

bool Wal::needs_recovery(std::string_view db_path) {
  const std::string path = wal_path(db_path);
  const std::int64_t size = fs::file_size_or_neg(path);
  if (size <= 0) return false;
  if (size > static_cast<std::int64_t>(HEADER_LEN)) return true;
  auto bytes = fs::read_file(path);
  if (!bytes) return true;
  if (bytes->size() < HEADER_LEN) return !is_header_prefix(*bytes);
  return bytes->size() != HEADER_LEN || std::memcmp(bytes->data(), HEADER, HEADER_LEN) != 0;
}

Result<bool> Wal::upgrade_empty_legacy_wal(std::string_view db_path) {
  const std::string path = wal_path(db_path);
  if (fs::file_size_or_neg(path) != static_cast<std::int64_t>(HEADER_LEN)) return false;
  auto bytes = fs::read_file(path);
  if (!bytes) return fail(std::move(bytes).error());
  if (bytes->size() != HEADER_LEN || std::memcmp(bytes->data(), MAGIC, 4) != 0) return false;
  const auto found = io::load_le<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()) + 4);
  if (found == VERSION) return false;

  const std::string tmp = fmt::format("{}.upgrade.tmp", path);
  VZ_TRY_VOID(fs::write_file_synced(tmp, std::span<const std::uint8_t>(HEADER, HEADER_LEN)));
  if (auto r = fs::robust_rename_and_sync(tmp, path); !r) {
    (void)fs::remove_file(tmp);
    return fail(std::move(r).error());
  }
  log::emit(log::Level::Info, TARGET,
            "已原子升级空旧 WAL 版本头 (Atomically upgraded empty legacy WAL header)",
            {{"found_version", std::to_string(found)},
             {"current_version", std::to_string(VERSION)},
             {"wal_path", path}});
  return true;
}

Result<void> Wal::clear() {
  if (inherited()) return fail(UlvarenError::wal_closed());
  if (writer_) {
    (void)writer_->close();  // pushes out what the buffer holds; an error here is ignored
    writer_.reset();
  }
  {
    const io::UniqueFd fd(fs::open_for_write(path_, O_WRONLY | O_TRUNC));
    if (!fd) return fail(UlvarenError::io_errno(errno, path_));
    int err = fs::write_all(fd.get(), HEADER, HEADER_LEN);
    if (err == 0) err = fs::fsync_retry(fd.get());
    if (err != 0) return fail(UlvarenError::io_errno(err, path_));
  }
  io::UniqueFd afd(fs::open_for_write(path_, O_WRONLY | O_APPEND | O_CREAT));
  if (!afd) return fail(UlvarenError::io_errno(errno, path_));
  struct stat st {};
  const std::uint64_t len =
      ::fstat(afd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : HEADER_LEN;
  writer_ = std::make_unique<BufferedFileWriter>(std::move(afd), len, BUFFER_BYTES);
  writer_->set_faults(faults_);
  return {};
}

void Wal::flush_writer() {
  // A handle released in a forked child: its buffer is a copy of the parent's, which the parent writes.
  if (!writer_ || writer_->inherited()) return;
  (void)writer_->flush();
  (void)writer_->sync();
}

void Wal::set_faults_for_testing(FileFaults faults) {
  faults_ = std::move(faults);
  if (writer_) writer_->set_faults(faults_);
}

// ---------------------------------------------------------------------------------------------
// Appends

int Wal::sync_by_mode() {
  switch (sync_) {
    case SyncMode::Full:
      if (int err = writer_->flush(); err != 0) return err;
      return writer_->sync();
    case SyncMode::Normal:
      return writer_->flush();
    case SyncMode::Off:
      return 0;
  }
  return 0;
}

// Restores the log to `logical_len` bytes (file plus buffer) as they were before the failed append.
// When bytes of the failed append reached the file, the file is cut back and the cut forced to disk,
// so the failed records can neither be replayed after a crash nor hide later records behind a torn
// one. If that is impossible the log is closed.
void Wal::roll_back(std::uint64_t logical_len) {
  BufferedFileWriter& w = *writer_;
  int err = 0;
  if (w.file_len() >= logical_len) {
    const bool cut = w.file_len() > logical_len;
    w.drop_buffer();
    err = w.truncate(logical_len);
    if (err == 0 && cut) err = w.sync();
  } else {
    // Nothing of the failed append reached the file; keep the earlier records still buffered.
    w.drop_buffered_after(static_cast<std::size_t>(logical_len - w.file_len()));
    err = w.truncate(w.file_len());
  }
  if (err != 0) {
    log::error(TARGET, "WAL 回滚失败，日志已关闭 (WAL rollback failed, log closed): {} (os error {})",
               std::strerror(err), err);
    w.abandon();
    writer_.reset();
  }
}

Result<void> Wal::write_and_sync(std::uint64_t payload) {
  BufferedFileWriter& w = *writer_;
  const std::uint64_t before = w.logical_len();
  int err = w.write(scratch_.data(), scratch_.size());
  if (err == 0) err = sync_by_mode();
  return finish_append(before, err, scratch_.size(), payload);
}

Result<void> Wal::finish_append(std::uint64_t before, int err, std::uint64_t record_bytes,
                                std::uint64_t payload) {
  if (scratch_.capacity() > SCRATCH_KEEP_BYTES) {
    std::string().swap(scratch_);
  } else {
    scratch_.clear();
  }
  if (err != 0) {
    roll_back(before);
    return fail(UlvarenError::io_errno(err));
  }
  bytes_written_ = saturating_add(bytes_written_, record_bytes);
  payload_bytes_ = saturating_add(payload_bytes_, payload);
  return {};
}

template <class T>
Result<void> Wal::append(const WalEntry<T>& entry) {
  if (!writer_ || writer_->inherited()) return fail(UlvarenError::wal_closed());
  const std::uint64_t size = wal_encoded_size(entry);
  if (size > MAX_ENTRY_BYTES) return fail(UlvarenError::payload_too_large(size, MAX_ENTRY_BYTES));
  scratch_.clear();
  wal_write_record(entry, scratch_);
  return write_and_sync(size);
}

template <class T>
Result<void> Wal::append_batch(std::uint64_t tx_id, std::span<const WalEntry<T>> ops) {
  return append_records<T>(tx_id, ops.size(), [&](std::size_t i) -> const WalEntry<T>& { return ops[i]; });
}

template <class T>
Result<void> Wal::append_batch_chunks(std::uint64_t tx_id, std::span<const std::vector<WalEntry<T>>> chunks) {
  // ends[c]: the index one past chunk c's last entry.
  std::vector<std::size_t> ends;
  ends.reserve(chunks.size());
  std::size_t count = 0;
  for (const auto& chunk : chunks) ends.push_back(count += chunk.size());
  return append_records<T>(tx_id, count, [&](std::size_t i) -> const WalEntry<T>& {
    const std::size_t c = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
    return chunks[c][i - (c == 0 ? 0 : ends[c - 1])];
  });
}

template <class T, class EntryAt>
Result<void> Wal::append_records(std::uint64_t tx_id, std::size_t count, EntryAt entry) {
  if (!writer_ || writer_->inherited()) return fail(UlvarenError::wal_closed());
  // Groups of consecutive records of about BATCH_CHUNK_BYTES each: [starts[g], starts[g + 1]).
  std::vector<std::size_t> starts{0};
  std::uint64_t payload = 0;
  std::uint64_t group_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t size = wal_encoded_size(entry(i));
    if (size > MAX_ENTRY_BYTES) return fail(UlvarenError::payload_too_large(size, MAX_ENTRY_BYTES));
    payload += size;
    group_bytes += size + 8;
    if (group_bytes >= BATCH_CHUNK_BYTES && i + 1 < count) {
      starts.push_back(i + 1);
      group_bytes = 0;
    }
  }
  starts.push_back(count);
  const std::size_t groups = starts.size() - 1;

  // The records are encoded and handed to the writer a group at a time, so a large batch never holds a
  // second copy of itself in memory; a record's encoding and checksum depend on that record alone, so
  // the groups of one wave are encoded on the data-parallel pool (isolated: the calling thread may hold
  // the store lock and must run no other caller's tasks) and then written in order. A failed write or
  // sync cuts the log back to where the batch began, so nothing of a failed batch stays; a crash
  // part-way leaves a begin record without its commit record, which recovery drops.
  BufferedFileWriter& w = *writer_;
  const std::uint64_t before = w.logical_len();
  std::uint64_t record_bytes = 0;
  const auto write_out = [&](std::string& bytes) {
    record_bytes += bytes.size();
    const int err = w.write(bytes.data(), bytes.size());
    bytes.clear();
    return err;
  };
  const auto encode_group = [&](std::size_t g, std::string& out) {
    for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) wal_write_record(entry(i), out);
  };
  scratch_.clear();
  payload += wal_write_record(WalEntry<T>{WalTxBegin{tx_id}}, scratch_) - 8;
  int err = 0;
  if (groups == 1) {
    encode_group(0, scratch_);
  } else {
    err = write_out(scratch_);
    // Made on this thread, so that the buffers come from and go back to its allocator.
    std::vector<std::string> wave(std::min<std::size_t>(groups, BATCH_WAVE_GROUPS));
    for (std::string& buffer : wave) buffer.reserve(BATCH_CHUNK_BYTES + BATCH_CHUNK_BYTES / 4);
    for (std::size_t first = 0; err == 0 && first < groups; first += wave.size()) {
      const std::size_t in_wave = std::min(wave.size(), groups - first);
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, in_wave, [&](std::size_t k) { encode_group(first + k, wave[k]); });
      });
      for (std::size_t k = 0; err == 0 && k < in_wave; ++k) err = write_out(wave[k]);
    }
  }
  if (err == 0) {
    payload += wal_write_record(WalEntry<T>{WalTxCommit{tx_id}}, scratch_) - 8;
    err = write_out(scratch_);
  }
  if (err == 0) err = sync_by_mode();
  return finish_append(before, err, record_bytes, payload);
}

// ---------------------------------------------------------------------------------------------
// Reading and recovery

template <class T>
Result<WalRecovery<T>> Wal::read_entries(std::string_view db_path) {
  const std::string path = wal_path(db_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return WalRecovery<T>{};
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(UlvarenError::io_errno(errno));
  std::uint8_t head[HEADER_LEN];
  const ssize_t n = read_up_to(fd.get(), head, HEADER_LEN);
  if (n < 0) return fail(UlvarenError::io_errno(static_cast<int>(-n)));
  const auto got = static_cast<std::size_t>(n);
  if (got < HEADER_LEN && is_header_prefix(std::string_view(reinterpret_cast<const char*>(head), got)))
    return WalRecovery<T>{};
  if (got < 4 || std::memcmp(head, MAGIC, 4) != 0)
    return fail(UlvarenError::unsupported_wal_version(0, VERSION));
  if (got < HEADER_LEN) return fail(UlvarenError::corrupted("WAL 版本头被截断 (WAL header truncated)"));
  const auto version = io::load_le<std::uint16_t>(head + 4);
  if (version != VERSION) return fail(UlvarenError::unsupported_wal_version(version, VERSION));
  BufferedFileReader reader(std::move(fd), BUFFER_BYTES);
  auto result = read_entries_from_reader<T>(reader);
  if (!result) return result;
  result->valid_offset += HEADER_LEN;
  if (result->damaged_at) {
    // Reading stopped before the end of the file. Only a torn tail may be cut: when an intact record
    // still follows, the damage lies in the middle, and cutting there would drop acknowledged writes.
    const std::uint64_t at = *result->damaged_at + HEADER_LEN;
    result->damaged_at = at;
    auto map = MappedFile::open(path, MappedFile::Mode::ReadOnly);
    if (!map) return fail(map.error());
    const std::span<const std::uint8_t> bytes(map->data(), map->size());
    const IntactSearch search = find_intact_record<T>(bytes, at + 1);
    if (!search.settled) {
      return fail(UlvarenError::corrupted(fmt::format(
          "WAL 第 {} 条记录（偏移 {}）损坏，其后的内容太多，无法确认是否仍有完整记录；日志未改动 (WAL record {} at "
          "offset {} is damaged and too much follows it to tell whether an intact record does; the log was "
          "left unchanged): {}",
          result->damaged_record, at, result->damaged_record, at, path)));
    }
    if (const auto next = search.at) {
      return fail(UlvarenError::corrupted(fmt::format(
          "WAL 第 {} 条记录（偏移 {}）损坏，但偏移 {} 处之后仍有完整记录；日志未改动 (WAL record {} at offset {} "
          "is damaged but an intact record follows at offset {}; the log was left unchanged): {}",
          result->damaged_record, at, *next, result->damaged_record, at, *next, path)));
    }
  }
  return result;
}

template <class T>
Result<WalRecovery<T>> Wal::read_entries_from_reader(BufferedFileReader& reader) {
  struct Kept {
    WalEntry<T> entry;
    std::uint64_t end;
  };
  std::vector<Kept> kept;
  std::vector<std::uint8_t> body;
  std::uint64_t offset = 0;
  std::uint64_t record = 0;
  const std::uint64_t total = reader.remaining();
  for (;;) {
    std::uint8_t word[4];
    const auto st = reader.read_exact(word, 4);
    if (st == BufferedFileReader::Status::Eof) break;
    if (st == BufferedFileReader::Status::Error) return fail(UlvarenError::io_errno(reader.last_errno()));
    const auto len = io::load_le<std::uint32_t>(word);
    if (len > MAX_ENTRY_BYTES) break;
    // No entry encodes shorter than its variant index and one 64-bit field; a shorter length (zeros a
    // crash left behind the last write, whose CRC-32 of nothing is 0 as well) is a torn tail.
    if (len < MIN_ENTRY_BYTES) break;
    // A length beyond the end of the file cannot be complete; stop without allocating for it.
    if (len > reader.remaining()) break;
    body.assign(len, 0);
    if (reader.read_exact(body.data(), len) != BufferedFileReader::Status::Ok) break;
    if (reader.read_exact(word, 4) != BufferedFileReader::Status::Ok) break;
    const auto stored = io::load_le<std::uint32_t>(word);
    const std::uint32_t computed = crc32(body.data(), body.size());
    if (stored != computed) {
      log::error(TARGET,
                 "WAL CRC 校验不匹配 (CRC mismatch)，第 {} 条记录: 存储=0x{:08x}, 计算=0x{:08x}。停止恢复 "
                 "(Stopping recovery)",
                 record, stored, computed);
      break;
    }
    // The checksum holds, so the record is whole as it was written: one that does not decode exactly
    // for this store (another element type, a newer writer) is no torn tail and must not be cut.
    // Bytes left after an entry are ignored, except that a vector record which decodes exactly with
    // another element size was written by a store of that type.
    SpanSource src(body);
    auto decoded = decode_entry<T>(src);
    if (!decoded || src.remaining() != 0) {
      if (const std::size_t found = other_vector_element_size(body, sizeof(T)); found != 0)
        return fail(file_format::element_type_mismatch(found, sizeof(T)));
    }
    if (!decoded) {
      log::error(TARGET,
                 "WAL 反序列化错误 (Deserialize error)，第 {} 条记录: {}。停止恢复 (Stopping recovery)",
                 record, decoded.error());
      return fail(UlvarenError::corrupted(fmt::format(
          "WAL 第 {} 条记录校验和正确但无法解码 (WAL record {} passes its checksum but cannot be decoded): {}",
          record, record, decoded.error())));
    }
    offset += static_cast<std::uint64_t>(len) + 8;
    kept.push_back(Kept{std::move(*decoded), offset});
    ++record;
  }

  // Transaction framing: only committed transactions and operations outside any transaction count.
  WalRecovery<T> out;
  if (total != std::numeric_limits<std::uint64_t>::max() && offset < total) {
    out.damaged_at = offset;
    out.damaged_record = record;
  }
  bool open = false;
  std::uint64_t current = 0;
  std::vector<WalEntry<T>> pending;
  std::uint64_t last_good = 0;
  for (auto& k : kept) {
    if (const auto* b = std::get_if<WalTxBegin>(&k.entry)) {
      pending.clear();
      current = b->tx_id;
      open = true;
    } else if (const auto* c = std::get_if<WalTxCommit>(&k.entry)) {
      if (open && c->tx_id == current) {
        for (auto& e : pending) out.entries.push_back(std::move(e));
        pending.clear();
        last_good = k.end;
        open = false;
      }
    } else if (open) {
      pending.push_back(std::move(k.entry));
    } else {
      out.entries.push_back(std::move(k.entry));
      last_good = k.end;
    }
  }
  if (open && !pending.empty()) {
    log::warn(
        TARGET,
        "丢弃了一个不完整事务 ({} 个操作)，缺少 TxCommit (Discarded partial transaction, {} ops, missing "
        "TxCommit)。WAL 截断至偏移 {}",
        pending.size(), pending.size(), last_good);
  }
  out.valid_offset = last_good;
  return out;
}

// ---------------------------------------------------------------------------------------------

#define VZ_WAL_INSTANTIATE(T)                                                                          \
  template std::uint64_t wal_encoded_size<T>(const WalEntry<T>&);                                      \
  template void wal_encode_entry<T>(const WalEntry<T>&, std::string&);                                 \
  template std::uint64_t wal_write_record<T>(const WalEntry<T>&, std::string&);                        \
  template std::expected<WalEntry<T>, std::string> wal_decode_entry<T>(std::span<const std::uint8_t>); \
  template Result<WalRecovery<T>> Wal::read_entries<T>(std::string_view);                              \
  template Result<WalRecovery<T>> Wal::read_entries_from_reader<T>(BufferedFileReader&);               \
  template Result<void> Wal::append<T>(const WalEntry<T>&);                                            \
  template Result<void> Wal::append_batch<T>(std::uint64_t, std::span<const WalEntry<T>>);           \
  template Result<void> Wal::append_batch_chunks<T>(std::uint64_t, std::span<const std::vector<WalEntry<T>>>);
VZ_FOR_EACH_ELEMENT(VZ_WAL_INSTANTIATE)
#undef VZ_WAL_INSTANTIATE

}  // namespace vizodozav
