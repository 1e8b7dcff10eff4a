// The write-ahead log `P.wal`: every change of a writable database is appended here before it is
// applied to the in-memory store, and read back and replayed at the next open.
//
// File layout (all integers little-endian):
//   header   "UVWL", version u16 = 3                       (6 bytes; a bare header is an empty log)
//   records  u32 length L, L bytes of the encoded WalEntry, u32 CRC-32 of those L bytes
// Entries are encoded by the record encoder (io/record_codec.hpp) as a u32 variant index followed
// by the variant's fields. A transaction is a TxBegin record, its operations and a TxCommit record
// with the same tx_id; recovery keeps only committed transactions and operations written outside any
// transaction, up to a torn tail (damage followed by a whole record fails the read instead).
//
// Variant indexes: 0 TxBegin, 1 TxCommit, 2 Insert, 3 Link, 4 Delete, 5 Unlink, 6 UpdatePayload,
// 7 UpdateVector, 8 UnlinkLabel, and, added later (the version stays 3: a log without them reads as
// before), 9 CreateIndex {u32 kind, sequence of field names}, 10 DropIndex (same fields), 11 IndexText
// {u64 id, text}, 12 IndexKeyword {u64 id, keyword, u64 listed}. A reader that predates 9..12 refuses such a log
// with its undecodable-record error instead of cutting it.
//
// Durability: an append that reports an error leaves the log as it was before the append. Every
// entry's size is checked before anything is written, so nothing is written for an entry larger than
// the reader accepts; a single record is encoded whole, a batch is encoded and handed over in pieces
// (its commit record last). When a write or the sync fails, the file is cut back to its length before
// the append (and that cut is forced to disk) and the buffer keeps only earlier records. If the cut itself fails the log is closed, so later writes fail loudly with the log-closed
// error instead of landing behind a torn record that recovery would stop at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "f16.hpp"
#include "io/record_codec.hpp"
#include "storage/log_entry.hpp"

namespace vizodozav {

// What an append does after its bytes are in the log's buffer.
enum class SyncMode : std::uint8_t {
  Full = 0,    // write the buffer to the file and force it to disk
  Normal = 1,  // write the buffer to the file (handed to the operating system)
  Off = 2,     // nothing: bytes stay in the 8 KiB buffer until it fills or is pushed out
};

// Encoded size of an entry in bytes (without the 8 bytes of framing), known before encoding.
template <class T>
std::uint64_t wal_encoded_size(const WalEntry<T>& e);

// Appends the encoded entry (no framing) to `out`.
template <class T>
void wal_encode_entry(const WalEntry<T>& e, std::string& out);

// Appends one framed record (length, encoded entry, CRC-32) to `out`; returns its size in bytes
// (encoded length + 8).
template <class T>
std::uint64_t wal_write_record(const WalEntry<T>& e, std::string& out);

// Decodes one entry; bytes left over after it are ignored. The error is the decoder's description
// (input that ends early, a string that is not UTF-8, an unknown variant index).
template <class T>
std::expected<WalEntry<T>, std::string> wal_decode_entry(std::span<const std::uint8_t> bytes);

// Result of reading a log back.
template <class T>
struct WalRecovery {
  std::vector<WalEntry<T>> entries;  // data operations to replay, in log order
  std::uint64_t valid_offset = 0;    // end of the last record that counts
  // Where reading stopped before the end of the file (a torn or damaged record), and that record's
  // number (the count of records read before it); none when every byte was read as whole records.
  std::optional<std::uint64_t> damaged_at;
  std::uint64_t damaged_record = 0;
};

// ---------------------------------------------------------------------------------------------

// The handle of one log, owned by the database behind its log mutex; it has no locking of its own.
// A handle without a writer is closed: appends fail with UlvarenError::WalClosed.
class Wal {
 public:
  static constexpr char MAGIC[4] = {'U', 'V', 'W', 'L'};
  static constexpr std::uint16_t VERSION = 3;
  static constexpr std::size_t HEADER_LEN = 6;
  // The largest encoded entry the reader accepts; larger entries are refused at append time.
  static constexpr std::uint64_t MAX_ENTRY_BYTES = 0x10000000;
  static constexpr std::size_t BUFFER_BYTES = 8192;

  // "{P}.wal".
  static std::string wal_path(std::string_view db_path);

  // Opens P.wal for appending, creating it (mode 0666 before umask) when absent, and writes the
  // header (unbuffered, not forced) when the file is new, empty, or a cut-short prefix of the
  // header left by a crash while it was being created. Io on failure.
  static Result<Wal> open_with_sync(std::string_view db_path, SyncMode sync);

  // A closed handle, as read-only and immutable databases hold.
  static Wal closed_handle(std::string_view db_path, SyncMode sync);

  // Whether P.wal holds anything beyond a bare version-3 header. Absent, empty and cut-short
  // header prefixes do not; an unreadable file of header length does. Never fails.
  static bool needs_recovery(std::string_view db_path);

  // Rewrites an empty log whose header carries another version as an empty version-3 log, through
  // P.wal.upgrade.tmp and an atomic replace. True when it did. Io on read, write, sync or rename
  // failure (the temporary file is removed after a failed rename).
  static Result<bool> upgrade_empty_legacy_wal(std::string_view db_path);

  // Reads P.wal back: committed transactions and operations outside transactions, in log order, up
  // to the first torn or damaged record; `valid_offset` is the file offset to truncate the log to.
  // Only a torn tail may be cut: when a whole record (checksum and decoding hold) follows the damaged
  // one, the read fails with Corrupted naming the damaged record, its offset and the offset of the
  // intact record. A record whose checksum holds but that does not decode (an unknown kind, a node id
  // of 2^64-1, which no write path accepts) is Corrupted as well.
  // Absent file, or a file that is a cut-short prefix of the header: no entries, offset 0.
  // Errors: Io (open or read failure), UnsupportedWalVersion (fewer than 4 bytes or a wrong magic:
  // found 0; or a version other than 3), Corrupted "WAL 版本头被截断 (WAL header truncated)" (5 bytes:
  // the magic and a byte that does not start version 3).
  template <class T>
  static Result<WalRecovery<T>> read_entries(std::string_view db_path);

  // The record loop and the transaction framing over a reader positioned after the header; the
  // offset is counted from the reader's start (0 when no record counts). Io on a read failure other
  // than the end of the file.
  template <class T>
  static Result<WalRecovery<T>> read_entries_from_reader(BufferedFileReader& reader);

  // Appends one record and syncs by the sync mode. Errors: WalClosed; PayloadTooLarge when the
  // encoded entry exceeds MAX_ENTRY_BYTES (nothing written); Io on a write or sync failure (the log
  // is left as before the append, or closed when it cannot be cut back).
  template <class T>
  Result<void> append(const WalEntry<T>& entry);

  // Appends TxBegin{tx_id}, one record per operation, TxCommit{tx_id}, then syncs once. Errors as
  // append(); a failed batch leaves nothing of itself in the log. A large batch is encoded in pieces
  // on the data-parallel pool (isolated from other callers' tasks), so it never needs a second copy
  // of itself in memory.
  template <class T>
  Result<void> append_batch(std::uint64_t tx_id, std::span<const WalEntry<T>> ops);
  template <class T>
  Result<void> append_batch(std::uint64_t tx_id, const std::vector<WalEntry<T>>& ops) {
    return append_batch<T>(tx_id, std::span<const WalEntry<T>>(ops));
  }
  // The same batch held in consecutive chunks (a long transaction's list, which its commit frees a chunk
  // at a time as it applies it): written exactly as the entries of all chunks in order.
  template <class T>
  Result<void> append_batch_chunks(std::uint64_t tx_id, std::span<const std::vector<WalEntry<T>>> chunks);

  // Cuts the log back to a bare header (forced to disk) and reopens it for appending. The handle is
  // closed from the start; on any failure it stays closed and the error (Io) is returned.
  Result<void> clear();

  // Writes the buffer out and forces the file to disk, ignoring errors; nothing when closed.
  void flush_writer();

  bool is_open() const { return writer_ != nullptr; }
  // Whether the writer is a copy inherited through fork. The log, and the files it stands for, belong
  // to the process that opened the handle: a forked child's appends and clears are refused (WalClosed),
  // and its handle must not save, or it would replace the image and empty the log under the parent.
  bool inherited() const { return writer_ != nullptr && writer_->inherited(); }
  // Open, and nothing written (to the file or the buffer) beyond the bare header.
  bool holds_no_records() const { return writer_ != nullptr && writer_->logical_len() == HEADER_LEN; }
  const std::string& path() const { return path_; }
  SyncMode sync_mode() const { return sync_; }
  void set_sync_mode(SyncMode mode) { sync_ = mode; }
  // Statistics: bytes appended (including framing, and the header when open wrote it) and bytes of
  // encoded entries; both saturate.
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t payload_bytes() const { return payload_bytes_; }

  // Test seam: replaces the writer's write and fsync calls (kept across clear()).
  void set_faults_for_testing(FileFaults faults);

  Wal(Wal&&) noexcept = default;
  Wal& operator=(Wal&&) noexcept = default;
  ~Wal() = default;

 private:
  Wal(std::string path, SyncMode sync) : path_(std::move(path)), sync_(sync) {}

  // append_batch over `count` entries, entry(i) giving the i-th.
  template <class T, class EntryAt>
  Result<void> append_records(std::uint64_t tx_id, std::size_t count, EntryAt entry);

  // Writes prepared record bytes, syncs by the mode, and undoes everything on failure.
  Result<void> write_and_sync(std::uint64_t payload_bytes);
  // Ends an append whose bytes went out (err 0) or failed (errno): releases a grown scratch buffer,
  // cuts the log back to `before` on failure, otherwise counts the bytes written.
  Result<void> finish_append(std::uint64_t before, int err, std::uint64_t record_bytes, std::uint64_t payload);
  int sync_by_mode();
  void roll_back(std::uint64_t logical_len);

  std::string path_;
  std::unique_ptr<BufferedFileWriter> writer_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t payload_bytes_ = 0;
  SyncMode sync_;
  std::string scratch_;  // the records of one append, encoded before anything is written
  FileFaults faults_;
};

}  // namespace vizodozav
