#include "index/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "index/text.hpp"
#include "io/fs.hpp"
#include "io/le_cursor.hpp"
#include "io/record_codec.hpp"

namespace vizodozav {

namespace {
// A header read that failed: the operating system's error, or the end of the file.
UlvarenError header_error(const BufferedFileReader& in, BufferedFileReader::Status st) {
  if (st == BufferedFileReader::Status::Error) return UlvarenError::io_errno(in.last_errno());
  return UlvarenError::io_text("unexpected end of file");
}
}  // namespace

namespace {
// Pointers to the entries of a map, in ascending key order.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}
}  // namespace

std::string text_index_temp_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(name_start);
  const std::size_t dot = name.rfind('.');
  // A leading dot (".text") or the names "." and ".." carry no extension.
  if (name.empty() || name == ".." || dot == std::string_view::npos || dot == 0) {
    return std::string(path) + ".text.tmp";
  }
  return std::string(path.substr(0, name_start + dot)) + ".text.tmp";
}

Result<void> TextIndex::save_to_file(
    const std::string& path, const std::function<Result<void>(const std::string& staged)>& before_replace) const {
  if (keyword_ids_.empty() && postings_.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (::unlink(path.c_str()) != 0) return fail(UlvarenError::io_errno(errno, path));
    return {};
  }
  const std::string tmp = text_index_temp_path(path);
  io::UniqueFd fd(fs::create_staged(tmp));
  if (!fd) return fail(fs::staged_create_error(tmp, errno));
  BufferedFileWriter out(std::move(fd), 0);
  RecordEncoder enc(out);
  out.put(TEXT_INDEX_MAGIC, 4);
  enc.u32(TEXT_INDEX_VERSION);
  // Entries are written in key order, not in the hash maps' order: an index loaded and saved again
  // without a change (a read-write session that only searched) must give the same bytes, or a published
  // generation that lists this file would no longer open.
  enc.len(keyword_ids_.size());
  for (const auto* entry : sorted_entries(keyword_ids_)) {
    enc.str(entry->first);
    enc.len(entry->second.size());
    for (const std::uint64_t id : entry->second) enc.u64(id);
  }
  enc.len(postings_.size());
  std::vector<std::pair<std::uint64_t, std::size_t>> docs;
  for (const auto* entry : sorted_entries(postings_)) {
    enc.str(entry->first);
    enc.len(entry->second.size());
    docs.assign(entry->second.begin(), entry->second.end());
    std::sort(docs.begin(), docs.end());
    for (const auto& [id, tf] : docs) {
      enc.u64(id);
      enc.u64(tf);
    }
  }
  enc.len(doc_lengths_.size());
  docs.assign(doc_lengths_.begin(), doc_lengths_.end());
  std::sort(docs.begin(), docs.end());
  for (const auto& [id, len] : docs) {
    enc.u64(id);
    enc.u64(len);
  }
  int err = out.sticky_error();
  if (err == 0) err = out.flush();
  if (err == 0) err = out.sync();
  const int close_err = out.close();
  if (err == 0) err = close_err;
  // On failure the partial temporary file is removed; the target is untouched.
  if (err != 0) {
    (void)fs::remove_file(tmp);
    return fail(UlvarenError::io_errno(err, tmp));
  }
  if (before_replace) {
    if (auto staged = before_replace(tmp); !staged) {
      (void)fs::remove_file(tmp);
      return staged;
    }
  }
  auto moved = fs::robust_rename_and_sync(tmp, path);
  if (!moved) (void)fs::remove_file(tmp);  // nothing there once the rename itself happened
  return moved;
}

Result<TextIndex> TextIndex::load_from_file(const std::string& path) {
  auto opened = fs::open_regular_for_read(path);
  if (!opened) return fail(std::move(opened).error());
  BufferedFileReader in(std::move(*opened));
  char magic[4];
  std::uint8_t version_bytes[4];
  if (auto st = in.read_exact(magic, 4); st != BufferedFileReader::Status::Ok)
    return fail(header_error(in, st));
  if (std::memcmp(magic, TEXT_INDEX_MAGIC, 4) != 0) return fail(UlvarenError::io_text("TextIndex 魔数无效"));
  if (auto st = in.read_exact(version_bytes, 4); st != BufferedFileReader::Status::Ok)
    return fail(header_error(in, st));
  if (io::load_le<std::uint32_t>(version_bytes) != TEXT_INDEX_VERSION) return fail(UlvarenError::io_text("TextIndex 版本不受支持"));

  RecordDecoder dec(in);
  KeywordIds keyword_ids;
  Postings postings;
  DocLengths doc_lengths;
  // Counts come from the file: reserve at most about 1 MiB ahead and grow as entries arrive.
  const std::uint64_t k = dec.len();
  keyword_ids.reserve(dec.reserve_hint(k, 64));
  for (std::uint64_t i = 0; i < k && dec.ok(); ++i) {
    std::string keyword = dec.str();
    const std::uint64_t c = dec.len();
    std::vector<std::uint64_t> ids;
    ids.reserve(dec.reserve_hint(c, sizeof(std::uint64_t)));
    for (std::uint64_t j = 0; j < c && dec.ok(); ++j) ids.push_back(dec.u64());
    if (dec.ok()) keyword_ids.insert_or_assign(std::move(keyword), std::move(ids));
  }
  const std::uint64_t t = dec.len();
  postings.reserve(dec.reserve_hint(t, 64));
  for (std::uint64_t i = 0; i < t && dec.ok(); ++i) {
    std::string term = dec.str();
    const std::uint64_t f = dec.len();
    std::unordered_map<std::uint64_t, std::size_t> docs;
    docs.reserve(dec.reserve_hint(f, 32));
    for (std::uint64_t j = 0; j < f && dec.ok(); ++j) {
      const std::uint64_t id = dec.u64();
      const std::uint64_t tf = dec.u64();
      if (dec.ok()) docs.insert_or_assign(id, static_cast<std::size_t>(tf));
    }
    if (dec.ok()) postings.insert_or_assign(std::move(term), std::move(docs));
  }
  const std::uint64_t d = dec.len();
  doc_lengths.reserve(dec.reserve_hint(d, 32));
  for (std::uint64_t i = 0; i < d && dec.ok(); ++i) {
    const std::uint64_t id = dec.u64();
    const std::uint64_t len = dec.u64();
    if (dec.ok()) doc_lengths.insert_or_assign(id, static_cast<std::size_t>(len));
  }
  if (!dec.ok()) return fail(UlvarenError::io_text(dec.error()));

  TextIndex index(std::move(keyword_ids), std::move(postings), std::move(doc_lengths));
  index.rebuild_runtime();
  return index;
}

}  // namespace vizodozav
