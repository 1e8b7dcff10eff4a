/*
 * Builds, parses and checks the small fixed-size records that tie P to P.vec (flush marker),
 * P.text (text metadata) and P.duroro (index metadata), using file sizes and whole-file CRC-32s.
 * Writers measure the files as they are on disk, encode the record, and either replace the final
 * file atomically or stage it in a .tmp file that a later commit renames into place. Readers
 * decode the record and compare it with fresh measurements, answering with a plain yes/no or an
 * optional. find_vouched_image and settle_image use the staged and committed names together to
 * recover an image after a save was interrupted between its renames.
 */
#include "storage/flush_marker.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "crc32.hpp"
#include "io/file_crc.hpp"
#include "io/fs.hpp"
#include "io/le_cursor.hpp"

namespace vizodozav::file_format {

namespace {

// Fallbacks that the validators compare against a recorded field when P or P.duroro cannot be
// measured or read, so an unreadable file is compared rather than returned as an error.
constexpr std::uint64_t SIZE_UNREADABLE = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t CRC_UNREADABLE = 0xFFFFFFFFu;

// Size from the file's metadata, or the platform error.
Result<std::uint64_t> stat_size(const std::string& path) {
  // Reports the size the metadata shows now; the file can still change between this call and any
  // later CRC read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(UlvarenError::io_errno(errno, path));
  return static_cast<std::uint64_t>(st.st_size);
}

// Size, or `fallback` when the metadata cannot be read (a missing file included).
std::uint64_t size_or(const std::string& path, std::uint64_t fallback) {
  auto s = stat_size(path);
  // A failed stat becomes the fallback, so callers that pass 0 treat a missing file as an empty
  // one.
  return s ? *s : fallback;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  // Views the string's bytes without copying; the span is valid only while `s` is alive and
  // unmodified.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<void> write_record(const std::string& target, std::span<const std::uint8_t> bytes) {
  // One write into target.tmp, fsync, close, atomic rename, directory sync.
  return fs::write_file_atomically(target, bytes);
}

}  // namespace

// ---- flush marker --------------------------------------------------------------------------------

std::array<std::uint8_t, FLUSH_MARKER_V2_SIZE> encode_flush_marker(const FlushMarker& m) {
  // Layout: magic 0..3, version 4, generation 5..12, udb_size 13..20, vec_size 21..28, udb_crc32
  // 29..32, vec_crc32 33..36, checksum 37..40; 37 + 4 = 41 bytes.
  std::array<std::uint8_t, FLUSH_MARKER_V2_SIZE> b{};
  std::memcpy(b.data(), "UFMK", 4);
  b[4] = 2;
  io::store_le<std::uint64_t>(b.data() + 5, m.generation);
  io::store_le<std::uint64_t>(b.data() + 13, m.udb_size);
  io::store_le<std::uint64_t>(b.data() + 21, m.vec_size);
  // A marker without CRCs is still written as version 2, with zeros in both CRC fields.
  io::store_le<std::uint32_t>(b.data() + 29, m.udb_crc32.value_or(0));
  io::store_le<std::uint32_t>(b.data() + 33, m.vec_crc32.value_or(0));
  // The checksum covers bytes 0..36, so it must be stored after every other field.
  io::store_le<std::uint32_t>(b.data() + 37, vizodozav::crc32(b.data(), 37));
  return b;
}

Result<FlushMarker> decode_flush_marker(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  // Only 29 or 41 bytes are accepted before anything is read, so the fixed offsets below stay in
  // bounds.
  if (len != FLUSH_MARKER_V1_SIZE && len != FLUSH_MARKER_V2_SIZE) {
    return fail(UlvarenError::corrupted(fmt::format("flush marker 长度无效：实际 {} 字节", len)));
  }
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, "UFMK", 4) != 0) return fail(UlvarenError::corrupted("flush marker 魔数无效"));
  const std::uint8_t version = p[4];
  if (version != 1 && version != 2) {
    return fail(
        UlvarenError::corrupted(fmt::format("flush marker 版本无效：支持 1..={}，实际 {}", 2, version)));
  }
  // Each version must have its own length: 41 bytes labelled version 1 or 29 bytes labelled
  // version 2 are refused.
  if (version == 1 && len == FLUSH_MARKER_V2_SIZE)
    return fail(UlvarenError::corrupted("flush marker v1 长度无效"));
  if (version == 2 && len == FLUSH_MARKER_V1_SIZE)
    return fail(UlvarenError::corrupted("flush marker v2 长度无效"));
  // Version 1 has no trailer, so only version 2 is checked against its checksum.
  if (version == 2 && !io::crc32_trailer_matches(bytes)) {
    return fail(UlvarenError::corrupted("flush marker CRC 不匹配"));
  }
  FlushMarker m;
  m.version = version;
  // The length was checked against the version above: every field lies inside it.
  m.generation = io::load_le<std::uint64_t>(p + 5);
  m.udb_size = io::load_le<std::uint64_t>(p + 13);
  m.vec_size = io::load_le<std::uint64_t>(p + 21);
  // The CRC fields are set only for version 2; a version 1 marker leaves both optionals empty,
  // which the callers rely on to tell the versions apart.
  if (version == 2) {
    m.udb_crc32 = io::load_le<std::uint32_t>(p + 29);
    m.vec_crc32 = io::load_le<std::uint32_t>(p + 33);
  }
  return m;
}

std::optional<std::uint64_t> flush_marker_vec_prefix(const std::string& marker_path,
                                                     const std::string& main_path,
                                                     const std::string& vec_path) {
  // An unreadable or malformed marker gives none; no error is reported.
  auto raw = fs::read_file_capped(marker_path, FLUSH_MARKER_V2_SIZE);
  if (!raw) return std::nullopt;
  auto marker = decode_flush_marker(as_bytes(*raw));
  if (!marker) return std::nullopt;
  // Missing files measure as 0, so a marker that recorded 0 bytes matches an absent file.
  const std::uint64_t udb_size = size_or(main_path, 0);
  const std::uint64_t vec_size = size_or(vec_path, 0);
  if (marker->udb_size != udb_size) return std::nullopt;
  // An exact vector file size, or (version 2 only, checked by CRC below) a longer file whose first
  // vec_size bytes are the image the marker describes.
  const bool longer_vec = vec_size > marker->vec_size;
  // Example: marker vec_size 1000. A file of 1000 bytes matches exactly; one of 1200 bytes is
  // accepted only for version 2, and only if the CRC of its first 1000 bytes matches; one of 900
  // bytes is refused.
  if (vec_size < marker->vec_size) return std::nullopt;
  if (longer_vec && marker->version != 2) return std::nullopt;
  // Version 1 is judged on sizes alone.
  if (marker->version == 1) return marker->vec_size;

  auto udb_crc = io::file_crc32(main_path);
  // Dereferencing the optional is sound here because only version 2 reaches this point, and
  // decoding fills both CRCs for it.
  if (!udb_crc || *udb_crc != *marker->udb_crc32) return std::nullopt;
  auto vec_crc =
      longer_vec ? io::file_crc32_prefix(vec_path, marker->vec_size) : io::file_crc32_or_empty(vec_path);
  if (!vec_crc || *vec_crc != *marker->vec_crc32) return std::nullopt;
  return marker->vec_size;
}

bool validate_flush_marker(const std::string& marker_path, const std::string& main_path,
                           const std::string& vec_path) {
  return flush_marker_vec_prefix(marker_path, main_path, vec_path).has_value();
}

// Works for both versions, since the generation sits at the same offset in each.
std::optional<std::uint64_t> read_marker_generation(const std::string& marker_path) {
  auto raw = fs::read_file_capped(marker_path, FLUSH_MARKER_V2_SIZE);
  if (!raw) return std::nullopt;
  auto marker = decode_flush_marker(as_bytes(*raw));
  if (!marker) return std::nullopt;
  return marker->generation;
}

namespace {
// The marker for `measured_main` (P itself, or the finished P.tmp about to replace it) and P.vec.
Result<FlushMarker> measure_flush_marker(const std::string& main_path, const std::string& measured_main,
                                         const std::string& vec_path) {
  FlushMarker m;
  // A newly measured marker always has version 2 and carries both CRCs.
  m.version = 2;
  m.udb_size = size_or(measured_main, 0);
  m.vec_size = size_or(vec_path, 0);
  // The generation follows the committed marker even when staging, so a staged marker is one
  // higher than the marker it replaces; with no readable marker it starts at 1.
  const auto previous = read_marker_generation(main_path + ".flush_ok");
  m.generation = previous ? *previous + 1 : 1;
  // A missing P.vec is measured as size 0, but a main file whose CRC cannot be read makes the
  // whole measurement fail.
  auto udb_crc = io::file_crc32(measured_main);
  if (!udb_crc) return fail(udb_crc.error());
  auto vec_crc = io::file_crc32_or_empty(vec_path);
  if (!vec_crc) return fail(vec_crc.error());
  m.udb_crc32 = *udb_crc;
  m.vec_crc32 = *vec_crc;
  return m;
}
}  // namespace

Result<FlushMarker> write_flush_marker(const std::string& main_path) {
  auto m = measure_flush_marker(main_path, main_path, main_path + ".vec");
  if (!m) return m;
  // The record goes through P.flush_ok.tmp and a rename, so a failed write leaves the previous
  // marker in place.
  VZ_TRY_VOID(write_record(main_path + ".flush_ok", encode_flush_marker(*m)));
  return m;
}

Result<FlushMarker> stage_flush_marker(const std::string& main_path, const std::string& staged_main_path,
                                       const std::string& measured_vec) {
  auto m = measure_flush_marker(main_path, staged_main_path, measured_vec);
  if (!m) return m;
  // The staged marker is only written and synced here; P.flush_ok itself changes only in
  // commit_flush_marker.
  VZ_TRY_VOID(fs::write_file_synced(main_path + ".flush_ok.tmp", encode_flush_marker(*m)));
  return m;
}

Result<void> commit_flush_marker(const std::string& main_path) {
  // Renames the staged marker over the committed one and syncs the directory so that the rename
  // survives a crash.
  return fs::robust_rename_and_sync(main_path + ".flush_ok.tmp", main_path + ".flush_ok");
}

std::optional<VouchedImage> find_vouched_image(const std::string& main_path) {
  const std::string marker = main_path + ".flush_ok";
  const std::string staged_marker = marker + ".tmp";
  const std::string vec = main_path + ".vec";
  const std::string staged_vec = vec + ".tmp";
  struct stat st {};
  // Existence is checked up front so that pairs whose files are absent are skipped without being
  // read.
  const bool staged_marker_exists = ::stat(staged_marker.c_str(), &st) == 0;
  const bool staged_vec_exists = ::stat(staged_vec.c_str(), &st) == 0;
  const bool vec_exists = ::stat(vec.c_str(), &st) == 0;
  if (vec_exists) {
    // Pairs are tried in a fixed order and the first match wins; the committed marker with the
    // final vector file comes first, so a settled image never reports staged files.
    if (auto p = flush_marker_vec_prefix(marker, main_path, vec)) return VouchedImage{false, false, *p};
    if (staged_marker_exists) {
      if (auto p = flush_marker_vec_prefix(staged_marker, main_path, vec))
        return VouchedImage{true, false, *p};
    }
  }
  if (staged_vec_exists) {
    // Reached when P.vec is absent or no marker matches it; a marker may vouch for the staged
    // vector file of a full rewrite.
    if (auto p = flush_marker_vec_prefix(marker, main_path, staged_vec)) return VouchedImage{false, true, *p};
    if (staged_marker_exists) {
      if (auto p = flush_marker_vec_prefix(staged_marker, main_path, staged_vec))
        return VouchedImage{true, true, *p};
    }
  }
  return std::nullopt;
}

Result<void> settle_image(const std::string& main_path, const VouchedImage& image) {
  // Marker before vectors: after the first rename, P.flush_ok with P.vec.tmp still matches, so a
  // crash between the two renames stays recoverable.
  if (image.staged_marker) VZ_TRY_VOID(commit_flush_marker(main_path));
  if (image.staged_vectors)
    VZ_TRY_VOID(fs::robust_rename_and_sync(main_path + ".vec.tmp", main_path + ".vec"));
  return {};
}

// ---- text-index metadata -------------------------------------------------------------------------

namespace {
// The 28 bytes of text-index metadata for P and the text file at `text_path`.
Result<std::array<std::uint8_t, TEXT_INDEX_META_SIZE>> measure_text_index_meta(const std::string& main_path,
                                                                               const std::string& text_path) {
  // P.text is measured before P; the first size, or the CRC, that cannot be read becomes the
  // error.
  auto text_size = stat_size(text_path);
  if (!text_size) return fail(text_size.error());
  auto udb_size = stat_size(main_path);
  if (!udb_size) return fail(udb_size.error());
  auto text_crc = io::file_crc32(text_path);
  if (!text_crc) return fail(text_crc.error());
  std::array<std::uint8_t, TEXT_INDEX_META_SIZE> b{};
  // Layout: magic 0..3, u32 version 4..7, size of P 8..15, size of the text file 16..23, its
  // CRC-32 24..27.
  std::memcpy(b.data(), "UMET", 4);
  io::store_le<std::uint32_t>(b.data() + 4, 1);
  io::store_le<std::uint64_t>(b.data() + 8, *udb_size);
  io::store_le<std::uint64_t>(b.data() + 16, *text_size);
  io::store_le<std::uint32_t>(b.data() + 24, *text_crc);
  return b;
}
}  // namespace

Result<void> write_text_index_meta(const std::string& main_path) {
  auto b = measure_text_index_meta(main_path, main_path + ".text");
  if (!b) return fail(std::move(b).error());
  // Unchanged P and P.text give the same record: then the file that already vouches for them stays.
  auto written = fs::write_file_atomically_if_changed(main_path + ".text.meta", *b);
  if (!written) return fail(std::move(written).error());
  return {};
}


Result<void> stage_text_index_meta(const std::string& main_path, const std::string& staged_text_path) {
  auto b = measure_text_index_meta(main_path, staged_text_path);
  if (!b) return fail(std::move(b).error());
  // Synced to P.text.meta.tmp only; commit_text_index_meta publishes it.
  return fs::write_file_synced(main_path + ".text.meta.tmp", *b);
}

Result<void> commit_text_index_meta(const std::string& main_path) {
  return fs::robust_rename_and_sync(main_path + ".text.meta.tmp", main_path + ".text.meta");
}

bool text_meta_vouches_for(const std::string& meta_path, const std::string& text_path) {
  // A text file that cannot be measured cannot be vouched for.
  auto text_size = stat_size(text_path);
  if (!text_size) return false;
  auto raw = fs::read_file_capped(meta_path, TEXT_INDEX_META_SIZE);
  if (!raw || raw->size() != TEXT_INDEX_META_SIZE) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(raw->data());
  // Bytes 8..15 (the size of P) are not compared here, only the text file's size and CRC.
  if (std::memcmp(p, "UMET", 4) != 0 || io::load_le<std::uint32_t>(p + 4) != 1) return false;
  if (io::load_le<std::uint64_t>(p + 16) != *text_size) return false;
  auto crc = io::file_crc32(text_path);
  // An unreadable text file gives false.
  return crc && io::load_le<std::uint32_t>(p + 24) == *crc;
}

bool text_index_file_intact(const std::string& main_path) {
  const std::string text_path = main_path + ".text";
  // The committed metadata is tried first, then the staged file left by an interrupted save.
  return text_meta_vouches_for(main_path + ".text.meta", text_path) ||
         text_meta_vouches_for(main_path + ".text.meta.tmp", text_path);
}

bool validate_text_index_meta(const std::string& main_path) {
  const std::string text_path = main_path + ".text";
  auto raw = fs::read_file_capped(main_path + ".text.meta", TEXT_INDEX_META_SIZE);
  if (!raw) return false;
  auto text_size = stat_size(text_path);
  if (!text_size) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(raw->data());
  if (raw->size() != TEXT_INDEX_META_SIZE || std::memcmp(p, "UMET", 4) != 0) return false;
  if (io::load_le<std::uint32_t>(p + 4) != 1) return false;
  // Unlike text_meta_vouches_for, this also binds the record to the current size of P; an
  // unmeasurable P is compared as the sentinel.
  if (io::load_le<std::uint64_t>(p + 8) != size_or(main_path, SIZE_UNREADABLE)) return false;
  if (io::load_le<std::uint64_t>(p + 16) != *text_size) return false;
  auto crc = io::file_crc32(text_path);
  // An unreadable P.text is compared as the sentinel CRC instead of returning early.
  return io::load_le<std::uint32_t>(p + 24) == (crc ? *crc : CRC_UNREADABLE);
}

// ---- index metadata ------------------------------------------------------------------------------

std::array<std::uint8_t, DURORO_META_SIZE> encode_duroro_meta(const DuroroMeta& m) {
  std::array<std::uint8_t, DURORO_META_SIZE> b{};
  // Layout: magic 0..3, u32 version 4..7, then sizes of P, P.vec and P.duroro at 8, 16 and 24,
  // live nodes at 32, dim at 40, CRC-32 of P.duroro at 44; 48 bytes in total.
  std::memcpy(b.data(), "QMET", 4);
  io::store_le<std::uint32_t>(b.data() + 4, 1);
  io::store_le<std::uint64_t>(b.data() + 8, m.udb_size);
  io::store_le<std::uint64_t>(b.data() + 16, m.vec_size);
  io::store_le<std::uint64_t>(b.data() + 24, m.duroro_size);
  io::store_le<std::uint64_t>(b.data() + 32, m.live_nodes);
  io::store_le<std::uint32_t>(b.data() + 40, m.dim);
  io::store_le<std::uint32_t>(b.data() + 44, m.duroro_crc32);
  return b;
}

std::optional<DuroroMeta> decode_duroro_meta(std::span<const std::uint8_t> bytes) {
  // Any length other than 48, a wrong magic or a version other than 1 gives none, never an error.
  if (bytes.size() != DURORO_META_SIZE) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, "QMET", 4) != 0 || io::load_le<std::uint32_t>(p + 4) != 1) return std::nullopt;
  DuroroMeta m;
  m.udb_size = io::load_le<std::uint64_t>(p + 8);
  m.vec_size = io::load_le<std::uint64_t>(p + 16);
  m.duroro_size = io::load_le<std::uint64_t>(p + 24);
  m.live_nodes = io::load_le<std::uint64_t>(p + 32);
  m.dim = io::load_le<std::uint32_t>(p + 40);
  m.duroro_crc32 = io::load_le<std::uint32_t>(p + 44);
  return m;
}

Result<DuroroMeta> write_duroro_meta(const std::string& main_path, std::uint64_t live_nodes,
                                     std::uint32_t dim) {
  const std::string index_path = main_path + ".duroro";
  DuroroMeta m;
  // P and P.duroro must both be measurable, while a missing P.vec is recorded as size 0.
  auto udb_size = stat_size(main_path);
  if (!udb_size) return fail(udb_size.error());
  m.udb_size = *udb_size;
  m.vec_size = size_or(main_path + ".vec", 0);
  auto index_size = stat_size(index_path);
  if (!index_size) return fail(index_size.error());
  m.duroro_size = *index_size;
  auto crc = io::file_crc32(index_path);
  if (!crc) return fail(crc.error());
  m.duroro_crc32 = *crc;
  m.live_nodes = live_nodes;
  m.dim = dim;
  // Written only after every measurement succeeded, through P.duroro.meta.tmp and a rename.
  VZ_TRY_VOID(write_record(main_path + ".duroro.meta", encode_duroro_meta(m)));
  return m;
}

bool validate_duroro_meta(const std::string& main_path, std::uint64_t live_nodes, std::uint32_t dim) {
  const std::string index_path = main_path + ".duroro";
  auto raw = fs::read_file_capped(main_path + ".duroro.meta", DURORO_META_SIZE);
  if (!raw) return false;
  auto m = decode_duroro_meta(as_bytes(*raw));
  if (!m) return false;
  // A missing P.vec is measured as 0 on both sides, so it still matches, while an unmeasurable P
  // or P.duroro is compared as the sentinel.
  if (m->udb_size != size_or(main_path, SIZE_UNREADABLE)) return false;
  if (m->vec_size != size_or(main_path + ".vec", 0)) return false;
  if (m->duroro_size != size_or(index_path, SIZE_UNREADABLE)) return false;
  // The caller's live node count and dimension must equal the recorded ones exactly.
  if (m->live_nodes != live_nodes || m->dim != dim) return false;
  auto crc = io::file_crc32(index_path);
  return m->duroro_crc32 == (crc ? *crc : CRC_UNREADABLE);
}

}  // namespace vizodozav::file_format
