// The records a log entry is made of: transaction frames and the data operations, one variant per
// kind. The log (storage/wal.hpp) encodes and decodes them; the write paths build them and hand them
// to the apply path (database/apply.hpp) once they are logged.
//
// A record's vector is a LogVector: while an entry lives inside the call that wrote it (a single write,
// a commit) it only views the caller's elements, so logging a vector copies it once, into the log's
// buffer; an entry read back from the log owns its elements.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vizodozav {

// The elements of a logged vector: a view of elements the caller keeps alive for as long as the entry,
// or elements of its own. Copies of an owning LogVector own copies; copies of a view view the same
// elements.
template <class T>
class LogVector {
 public:
  LogVector() = default;
  // Owns the elements (an entry decoded from the log, or a caller that hands its vector over).
  LogVector(std::vector<T> owned) : owned_(std::move(owned)), view_(owned_), owns_(true) {}
  LogVector(std::initializer_list<T> items) : LogVector(std::vector<T>(items)) {}
  // Views elements the caller keeps alive and unchanged while the entry exists.
  static LogVector view_of(std::span<const T> elements) {
    LogVector v;
    v.view_ = elements;
    return v;
  }

  LogVector(const LogVector& o) : owned_(o.owned_), view_(o.owns_ ? std::span<const T>(owned_) : o.view_), owns_(o.owns_) {}
  // A moved std::vector keeps its buffer, so the view stays valid.
  LogVector(LogVector&& o) noexcept : owned_(std::move(o.owned_)), view_(o.view_), owns_(o.owns_) {
    o.view_ = {};
    o.owns_ = false;
  }
  LogVector& operator=(LogVector o) noexcept {
    owned_ = std::move(o.owned_);
    view_ = o.view_;
    owns_ = o.owns_;
    o.view_ = {};
    o.owns_ = false;
    return *this;
  }
  ~LogVector() = default;

  std::span<const T> span() const { return view_; }
  operator std::span<const T>() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const T* data() const { return view_.data(); }
  const T& operator[](std::size_t i) const { return view_[i]; }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }
  bool owns_elements() const { return owns_; }
  // The elements as a vector of their own (moved out when owned).
  std::vector<T> take() && {
    if (owns_) {
      view_ = {};
      owns_ = false;
      return std::move(owned_);
    }
    return std::vector<T>(view_.begin(), view_.end());
  }

 private:
  std::vector<T> owned_;
  std::span<const T> view_;
  bool owns_ = false;
};

// ---------------------------------------------------------------------------------------------
// Log records. The variant index of WalEntry is the encoded variant index.

struct WalTxBegin {
  std::uint64_t tx_id = 0;
};
struct WalTxCommit {
  std::uint64_t tx_id = 0;
};
template <class T>
struct WalInsert {
  std::uint64_t id = 0;
  LogVector<T> vector;
  std::string payload;  // compact JSON text
};
struct WalLink {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string label;
  float weight = 1.0f;
  std::string metadata;  // compact JSON text
};
struct WalDelete {
  std::uint64_t id = 0;
};
struct WalUnlink {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
};
struct WalUpdatePayload {
  std::uint64_t id = 0;
  std::string payload;  // compact JSON text
};
template <class T>
struct WalUpdateVector {
  std::uint64_t id = 0;
  LogVector<T> vector;
};
struct WalUnlinkLabel {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string label;
};

// Index definitions and the text index. These kinds were added after the first nine: older logs hold
// none of them, so an older log reads as before. `kind` is the property index kind (0 hash, 1 ordered,
// 2 composite, 3 bitmap); `fields` holds one name, or the ordered list of a composite index.
struct WalCreateIndex {
  std::uint32_t kind = 0;
  std::vector<std::string> fields;
};
struct WalDropIndex {
  std::uint32_t kind = 0;
  std::vector<std::string> fields;
};
struct WalIndexText {
  std::uint64_t id = 0;
  std::string text;
};
// `listed`: the length of the keyword's id list once this call's id is in it. A keyword may be listed
// for a node more than once, so adding it again is not harmless: replay adds it only while the list is
// shorter, which skips the records a save interrupted before the log was cleared had already written.
struct WalIndexKeyword {
  std::uint64_t id = 0;
  std::string keyword;
  std::uint64_t listed = 0;
};

// One log record of element type T (float, f16 or std::uint64_t).
template <class T>
using WalEntry = std::variant<WalTxBegin, WalTxCommit, WalInsert<T>, WalLink, WalDelete, WalUnlink,
                              WalUpdatePayload, WalUpdateVector<T>, WalUnlinkLabel, WalCreateIndex, WalDropIndex,
                              WalIndexText, WalIndexKeyword>;

// Transaction frames are written only by Wal::append_batch; every other kind is a data operation.
template <class T>
bool wal_is_data_op(const WalEntry<T>& e) {
  return e.index() >= 2;
}

}  // namespace vizodozav
