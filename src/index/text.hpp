// The store's text index: BM25 ranking over texts indexed per node, and keyword matching (every
// keyword attached to a node that occurs as a substring of a query text counts a hit for the node).
//
// The index knows only node ids and strings. It has no removal: the texts, lengths and keywords of
// a node stay after the node is deleted. It has no lock of its own: writers run under the store's
// write lock, searches under its read lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "index/aho_corasick.hpp"

namespace vizodozav {

// Splits text into index terms: the text is lowercased (full Unicode mapping); runs of ASCII letters
// and digits are words; runs of CJK-class characters (U+3400-U+9FFF, U+3040-U+30FF, U+AC00-U+D7AF)
// give their overlapping character pairs (a single character alone); every other character
// separates. No stop words, no stemming, no length limits.
std::vector<std::string> tokenize(std::string_view text);

// Hash for string-keyed maps that accepts string_view lookups without a copy.
struct TextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class TextIndex {
 public:
  // keyword (lowercased) -> node ids, in the order of the add_keyword calls, repeats kept.
  using KeywordIds =
      std::unordered_map<std::string, std::vector<std::uint64_t>, TextKeyHash, std::equal_to<>>;
  // term -> node id -> term frequency.
  using Postings = std::unordered_map<std::string, std::unordered_map<std::uint64_t, std::size_t>,
                                      TextKeyHash, std::equal_to<>>;
  // node id -> number of tokens of its last indexed text.
  using DocLengths = std::unordered_map<std::uint64_t, std::size_t>;
  using Scores = std::unordered_map<std::uint64_t, float>;

  TextIndex() = default;
  // An index over stored maps: its document count and mean length are set, the keyword matcher and the
  // flat postings are not yet (call rebuild_runtime()).
  TextIndex(KeywordIds keyword_ids, Postings postings, DocLengths doc_lengths);

  // Indexes `text` for the node. A text without tokens changes nothing. Term frequencies and the
  // document length replace earlier ones of the node; terms of an earlier text that the new one
  // lacks stay. The document count and mean length are updated at once (O(1)), so the text is found
  // by the next search, with the scores a rebuild would give.
  void add_text(std::uint64_t id, std::string_view text);
  // Attaches the lowercased keyword (the empty string allowed) to the node. Findable after the next
  // rebuild_runtime().
  void add_keyword(std::uint64_t id, std::string_view keyword);
  // Recompiles the keyword matcher (when there is at least one keyword), recomputes the document count
  // and mean length, and rebuilds the flat postings the fast BM25 path reads.
  void rebuild_runtime();

  // Okapi BM25 scores of every node containing at least one distinct query term, all in f32, with the
  // current document count and mean length.
  Scores search_bm25(std::string_view query, float k1, float b) const;
  // The same scores as search_bm25, as (node id, score) pairs in ascending id order, appended to `out`.
  // Bit for bit equal to search_bm25 (every document's sum is formed term by term in the same order); after
  // rebuild_runtime() and until the next add_text() it reads flat posting arrays, with the per-posting
  // term weights precomputed for the default k1 1.2 and b 0.75, instead of hash maps.
  void search_bm25_sorted(std::string_view query, float k1, float b,
                          std::vector<std::pair<std::uint64_t, float>>& out) const;
  // Keyword hits per node: the lowercased text is scanned for leftmost-longest, non-overlapping
  // keyword matches; each match adds 1 per listed id of that keyword. Empty without a matcher.
  Scores search_ac(std::string_view text) const;

  // Writes the persistent maps to `path` (format in text_file.hpp), through a temporary file and an
  // atomic replace; an index without keywords and postings writes no file and deletes an existing
  // one. Io on failure; `path` then keeps its previous content and no temporary file is left.
  // `before_replace`, when given, runs with the temporary's path once it is complete and forced to
  // disk, just before the rename (a caller stages what vouches for the new file there); its error
  // aborts the save (temporary removed, `path` untouched).
  Result<void> save_to_file(const std::string& path,
                            const std::function<Result<void>(const std::string& staged)>& before_replace = {}) const;
  // Reads an index written by save_to_file() and rebuilds its derived state. Io on failure,
  // including a wrong magic ("TextIndex 魔数无效"), an unsupported version ("TextIndex 版本不受支持")
  // and a truncated or undecodable body.
  static Result<TextIndex> load_from_file(const std::string& path);

  const KeywordIds& keyword_ids() const { return keyword_ids_; }
  const Postings& postings() const { return postings_; }
  const DocLengths& doc_lengths() const { return doc_lengths_; }
  const std::vector<std::string>& keyword_list() const { return keyword_list_; }
  bool has_matcher() const { return automaton_ != nullptr; }
  std::size_t doc_count() const { return doc_count_; }
  float avg_doc_len() const { return avg_doc_len_; }

 private:
  std::vector<std::string> keyword_list_;  // pattern i of the matcher, longest first
  std::shared_ptr<const AhoCorasick> automaton_;
  KeywordIds keyword_ids_;
  Postings postings_;
  DocLengths doc_lengths_;
  std::size_t doc_count_ = 0;
  float avg_doc_len_ = 0.0f;
  std::uint64_t doc_length_sum_ = 0;  // sum of doc_lengths_, kept by add_text
  void refresh_statistics();
  // Flat postings derived by rebuild_runtime(); dropped by add_text(), whose postings it would miss.
  struct FlatPostings;
  void build_flat_postings();
  std::shared_ptr<const FlatPostings> flat_;
};

}  // namespace vizodozav
