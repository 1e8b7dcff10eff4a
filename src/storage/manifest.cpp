/*
 * Writes and checks the generation manifest, the JSON record of the files that make up one saved
 * state of a database. write_manifest finds which candidate files exist beside the main path and
 * checksums each one. It requires the main file and writes the pretty-printed text atomically.
 * parse_manifest reads text through KeyTracker, which refuses repeated declared keys and deep
 * nesting during the parse, then checks each field's type and range. validate_manifest parses the
 * file on disk, then compares version, completeness, dtype and dimension, the declared suffix set
 * against the files present, and every file's size and CRC-32.
 */
#include "storage/manifest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "io/file_crc.hpp"
#include "io/fs.hpp"
#include "json.hpp"

namespace vizodozav {

namespace {


// Any successful stat counts, whatever the file type. A stat that fails for any reason reads as
// absent.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Unicode White_Space, the characters a blank identifier may consist of.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the text is empty or every character is white space. Bytes that are not valid UTF-8 count
// as visible characters.
bool blank(std::string_view s) {
  // Decodes UTF-8 by hand: the lead byte gives the sequence length and its payload bits, and each
  // continuation byte adds six more. For example, bytes E3 80 80 give 0x3000, which is white
  // space, so that text is still blank.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned c = p[i];
    char32_t cp = 0;
    std::size_t n = 0;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, n = 4;
    } else {
      // A stray continuation byte or a lead byte of five or more bits makes the text count as
      // visible.
      return false;
    }
    // A sequence cut short at the end of the text also counts as visible.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

// Parser callback that refuses repeated declared keys and excessive nesting while the text is read
// (the value type keeps only the last of repeated keys, so repeats must be seen during the parse).
class KeyTracker {
 public:
  enum class Role : std::uint8_t { Manifest, FilesArray, FileObject, Other };

  // nlohmann's parser calls this for every event. It always returns true, so no value is dropped;
  // too deep a nesting is signalled by throwing TooDeep, which parse_manifest catches.
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        // Objects and arrays both count toward depth, and the check runs before a new frame is
        // pushed. Nesting therefore stops at JSON_MAX_DEPTH open frames.
        if (frames_.size() >= JSON_MAX_DEPTH) throw TooDeep{};
        // Roles are assigned as follows: the outermost object is the manifest, and an array opened
        // right after the manifest's files key is the files array. Objects directly inside that
        // array are file objects. Everything else is Other, and its keys are never checked for
        // repeats.
        Role role = Role::Other;
        if (event == E::object_start) {
          if (frames_.empty())
            role = Role::Manifest;
          else if (frames_.back().role == Role::FilesArray)
            role = Role::FileObject;
        } else if (!frames_.empty() && frames_.back().role == Role::Manifest &&
                   frames_.back().key == "files") {
          role = Role::FilesArray;
        }
        frames_.push_back(Frame{role, {}, {}});
        break;
      }
      case E::object_end:
      case E::array_end:
        // The guard keeps a stray end event from popping an empty stack.
        if (!frames_.empty()) frames_.pop_back();
        break;
      case E::key: {
        Frame& f = frames_.back();
        // The latest key is kept in the frame so that a following array_start can tell whether it
        // opens files.
        f.key = parsed.get<std::string>();
        const bool declared = (f.role == Role::Manifest && is_manifest_key(f.key)) ||
                              (f.role == Role::FileObject && is_file_key(f.key));
        if (declared) {
          // Only the first repeat is recorded and the parse goes on. Each object has its own seen
          // list, so the same key in two different file objects is not a repeat.
          if (std::find(f.seen.begin(), f.seen.end(), f.key) != f.seen.end() && duplicate_.empty()) {
            duplicate_ = f.key;
          }
          f.seen.push_back(f.key);
        }
        break;
      }
      case E::value:
        break;
    }
    return true;
  }

  const std::string& duplicate() const { return duplicate_; }
  struct TooDeep {};

 private:
  struct Frame {
    Role role;
    std::string key;
    std::vector<std::string> seen;
  };
  static bool is_manifest_key(std::string_view k) {
    return k == "format_version" || k == "generation_id" || k == "dtype" || k == "dim" || k == "node_count" ||
           k == "files" || k == "complete";
  }
  static bool is_file_key(std::string_view k) { return k == "suffix" || k == "size" || k == "crc32"; }

  std::vector<Frame> frames_;
  std::string duplicate_;
};

using Parsed = std::expected<GenerationManifest, std::string>;

std::unexpected<std::string> missing(std::string_view key) {
  return std::unexpected(fmt::format("missing field `{}`", key));
}
std::unexpected<std::string> mistyped(std::string_view key, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type for field `{}`: expected {}", key, expected));
}

// An unsigned integer field no larger than `max`.
std::expected<std::uint64_t, std::string> unsigned_field(const nlohmann::json& obj, std::string_view key,
                                                         std::uint64_t max, std::string_view expected) {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  // Negative, fractional and non-numeric values fail is_number_unsigned. A value above max is also
  // reported as mistyped; for example, crc32 4294967296 fails the u32 bound.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) return mistyped(key, expected);
  return it->get<std::uint64_t>();
}

std::expected<std::string, std::string> string_field(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key);
  if (!it->is_string()) return mistyped(key, "a string");
  return it->get<std::string>();
}

UlvarenError invalid(std::string text) {
  return UlvarenError::immutable_generation_invalid(std::move(text));
}

}  // namespace

// Repacks the io checksum as (size, crc32); an error from it passes through unchanged.
Result<std::pair<std::uint64_t, std::uint32_t>> checksum_file(const std::string& path) {
  auto sum = io::file_checksum(path);
  if (!sum) return fail(std::move(sum).error());
  return std::pair<std::uint64_t, std::uint32_t>{sum->size, sum->crc32};
}

// Tests every candidate suffix in GENERATION_SUFFIXES order, so the result keeps manifest order.
// The empty suffix tests the main file itself.
std::vector<std::string_view> generation_suffixes(const std::string& main_path) {
  std::vector<std::string_view> out;
  for (std::string_view s : GENERATION_SUFFIXES) {
    if (file_exists(main_path + std::string(s))) out.push_back(s);
  }
  return out;
}

// ordered_json keeps insertion order, so the text lists the keys in the declared order.
nlohmann::ordered_json manifest_to_json(const GenerationManifest& m) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : m.files) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["suffix"] = f.suffix;
    o["size"] = f.size;
    o["crc32"] = f.crc32;
    files.push_back(std::move(o));
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["format_version"] = m.format_version;
  j["generation_id"] = m.generation_id;
  j["dtype"] = m.dtype;
  j["dim"] = m.dim;
  j["node_count"] = m.node_count;
  j["files"] = std::move(files);
  j["complete"] = m.complete;
  return j;
}

std::string manifest_text(const GenerationManifest& m) {
  return manifest_to_json(m).dump(2);
}

std::expected<GenerationManifest, std::string> parse_manifest(std::string_view text) {
  KeyTracker tracker;
  nlohmann::json root;
  try {
    // std::ref hands the parser this very tracker, so its recorded repeat can still be read after
    // the parse returns.
    root = nlohmann::json::parse(text, std::ref(tracker));
  } catch (const KeyTracker::TooDeep&) {
    return std::unexpected(std::string(JSON_TOO_DEEP));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A repeat is reported even when the rest of the text is valid, and before any field is read.
  if (!tracker.duplicate().empty())
    return std::unexpected(fmt::format("duplicate field `{}`", tracker.duplicate()));
  if (!root.is_object()) return std::unexpected(std::string("invalid type: expected a manifest object"));

  GenerationManifest m;
  // Fields are read in declared order and the first failure is returned; format_version must fit
  // in 16 bits.
  auto version = unsigned_field(root, "format_version", std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!version) return std::unexpected(version.error());
  m.format_version = static_cast<std::uint16_t>(*version);
  auto id = string_field(root, "generation_id");
  if (!id) return std::unexpected(id.error());
  m.generation_id = std::move(*id);
  auto dtype = string_field(root, "dtype");
  if (!dtype) return std::unexpected(dtype.error());
  m.dtype = std::move(*dtype);
  auto dim = unsigned_field(root, "dim", std::numeric_limits<std::uint64_t>::max(), "an unsigned integer");
  if (!dim) return std::unexpected(dim.error());
  m.dim = *dim;
  auto nodes =
      unsigned_field(root, "node_count", std::numeric_limits<std::uint64_t>::max(), "an unsigned integer");
  if (!nodes) return std::unexpected(nodes.error());
  m.node_count = *nodes;

  auto files = root.find("files");
  if (files == root.end()) return missing("files");
  if (!files->is_array()) return mistyped("files", "an array");
  // An empty files array passes here. validate_manifest is what later demands the main-file entry.
  for (const auto& f : *files) {
    if (!f.is_object()) return mistyped("files", "an array of file objects");
    GenerationFile gf;
    auto suffix = string_field(f, "suffix");
    if (!suffix) return std::unexpected(suffix.error());
    gf.suffix = std::move(*suffix);
    auto size = unsigned_field(f, "size", std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!size) return std::unexpected(size.error());
    gf.size = *size;
    auto crc = unsigned_field(f, "crc32", std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!crc) return std::unexpected(crc.error());
    gf.crc32 = static_cast<std::uint32_t>(*crc);
    m.files.push_back(std::move(gf));
  }

  auto complete = root.find("complete");
  if (complete == root.end()) return missing("complete");
  if (!complete->is_boolean()) return mistyped("complete", "a boolean");
  m.complete = complete->get<bool>();
  return m;
}

Result<GenerationManifest> write_manifest(const std::string& main_path, const std::string& generation_id,
                                          std::string_view dtype, std::uint64_t dim,
                                          std::uint64_t node_count) {
  // Blank means empty or only Unicode white space, so an id made only of spaces or ideographic
  // spaces is refused.
  if (blank(generation_id)) return fail(UlvarenError::invalid_input("generation_id 不能为空"));
  GenerationManifest m;
  m.format_version = MANIFEST_FORMAT_VERSION;
  m.generation_id = generation_id;
  m.dtype = std::string(dtype);
  m.dim = dim;
  m.node_count = node_count;
  m.complete = true;
  // Only files that exist now are listed. A checksum error on any one of them returns before
  // anything is written.
  for (std::string_view suffix : generation_suffixes(main_path)) {
    auto sum = checksum_file(main_path + std::string(suffix));
    if (!sum) return fail(sum.error());
    m.files.push_back(GenerationFile{std::string(suffix), sum->first, sum->second});
  }
  const bool has_main =
      std::any_of(m.files.begin(), m.files.end(), [](const auto& f) { return f.suffix.empty(); });
  if (!has_main) return fail(invalid("manifest 缺少主数据库文件"));
  std::string text;
  // Dumping can throw, for instance on strings that are not valid UTF-8. That exception becomes an
  // ImmutableGenerationInvalid result instead of escaping.
  try {
    text = manifest_text(m);
  } catch (const std::exception& e) {
    return fail(invalid(e.what()));
  }
  VZ_TRY_VOID(fs::write_file_atomically(main_path + ".manifest.json", text));
  return m;
}

Result<GenerationManifest> validate_manifest(const std::string& main_path, std::string_view dtype,
                                             std::uint64_t dim) {
  const std::string manifest_path = main_path + ".manifest.json";
  auto raw = fs::read_file(manifest_path);
  if (!raw) return fail(invalid(fmt::format("无法读取 {}: {}", manifest_path, raw.error().text())));
  auto parsed = parse_manifest(*raw);
  if (!parsed) return fail(invalid(fmt::format("manifest JSON 无效: {}", parsed.error())));
  GenerationManifest& m = *parsed;

  // The header checks run before any file is touched, so a mismatched handle fails without reading
  // the data files.
  if (m.format_version != MANIFEST_FORMAT_VERSION || !m.complete || m.dtype != dtype || m.dim != dim) {
    return fail(invalid("manifest 版本、完成状态、dtype 或维度不匹配"));
  }
  if (std::none_of(m.files.begin(), m.files.end(), [](const auto& f) { return f.suffix.empty(); })) {
    return fail(invalid("manifest 未声明主数据库文件"));
  }
  // One flag per candidate suffix, in GENERATION_SUFFIXES order, marking which suffixes the
  // manifest lists.
  std::array<bool, GENERATION_SUFFIXES.size()> declared{};
  for (const auto& f : m.files) {
    const auto it = std::find(GENERATION_SUFFIXES.begin(), GENERATION_SUFFIXES.end(), f.suffix);
    const auto idx = static_cast<std::size_t>(it - GENERATION_SUFFIXES.begin());
    // An unknown suffix leaves it at end, and short-circuiting then keeps declared from being
    // indexed with it. A second entry with the same suffix is refused.
    if (it == GENERATION_SUFFIXES.end() || declared[idx]) {
      return fail(invalid(fmt::format("manifest 包含非法或重复文件后缀: {}", f.suffix)));
    }
    declared[idx] = true;
  }
  // The files on disk must match the declared set both ways: an unlisted file that is present
  // fails just as a listed file that is missing does.
  for (std::size_t i = 0; i < GENERATION_SUFFIXES.size(); ++i) {
    if (file_exists(main_path + std::string(GENERATION_SUFFIXES[i])) != declared[i]) {
      return fail(invalid(fmt::format("generation 文件集合与 manifest 不一致: {}", GENERATION_SUFFIXES[i])));
    }
  }
  // Contents are checked last because this step reads every file. Both the size and the CRC-32
  // must match the recorded values.
  for (const auto& f : m.files) {
    const std::string path = main_path + f.suffix;
    auto sum = checksum_file(path);
    if (!sum) return fail(invalid(fmt::format("无法验证 {}: {}", path, sum.error().text())));
    if (sum->first != f.size || sum->second != f.crc32)
      return fail(invalid(fmt::format("{} 大小或校验和不匹配", path)));
  }
  return std::move(m);
}

}  // namespace vizodozav
