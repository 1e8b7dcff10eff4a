#include "index/text.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>

#include "index/unicode_lower.hpp"

namespace vizodozav {

// Every posting list as one flat run of (document, term frequency, document length), documents numbered
// densely in ascending id order, plus the BM25 quotient of each posting for the default parameters.
struct TextIndex::FlatPostings {
  std::vector<std::uint64_t> doc_ids;  // dense number → node id, ascending
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>, TextKeyHash, std::equal_to<>> terms;  // [begin, end)
  std::vector<std::uint32_t> doc;
  std::vector<float> tf;
  std::vector<float> dl;
  std::vector<float> quotient;  // for k1 = DEFAULT_K1, b = DEFAULT_B
  static constexpr float DEFAULT_K1 = 1.2f;
  static constexpr float DEFAULT_B = 0.75f;
};

namespace {

// The BM25 term-frequency quotient of one posting, evaluated in f32 in exactly this order (the build forbids
// contraction into fused operations).
inline float bm25_quotient(float tf, float dl, float k1, float b, float avg_doc_len) {
  const float numerator = (k1 + 1.0f) * tf;
  const float length_ratio = (b * dl) / avg_doc_len;
  const float norm = (1.0f - b) + length_ratio;
  const float denominator = k1 * norm + tf;
  return numerator / denominator;
}

inline float bm25_idf(float n, float df) { return std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f); }

// Per-thread accumulators of search_bm25_sorted, sized to the largest index searched on the thread.
struct Bm25Scratch {
  std::vector<float> acc;
  std::vector<std::uint8_t> seen;
  std::vector<std::uint32_t> touched;
};
thread_local Bm25Scratch t_bm25_scratch;

bool is_cjk_class(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Streams the tokens of `text` to emit(std::string&&) in text order. Lowercasing is done per
// character: the only context-dependent mapping (final sigma) yields a separator either way.
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
  std::string word;
  std::string prev;  // last character of the current CJK run, UTF-8
  std::size_t run = 0;
  const auto flush_word = [&] {
    if (!word.empty()) {
      emit(std::move(word));
      word.clear();
    }
  };
  const auto flush_run = [&] {
    if (run == 1) emit(std::move(prev));
    prev.clear();
    run = 0;
  };
  const auto take = [&](char32_t c) {
    if (is_ascii_alnum(c)) {
      flush_run();
      word.push_back(static_cast<char>(c));
    } else if (is_cjk_class(c)) {
      flush_word();
      std::string cur;
      utf8_append(cur, c);
      if (run >= 1) emit(prev + cur);  // overlapping pairs, in order
      prev = std::move(cur);
      ++run;
    } else {
      flush_word();
      flush_run();
    }
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      take((b >= 'A' && b <= 'Z') ? b + 32 : b);
      continue;
    }
    const char32_t c = utf8_decode_next(text, pos);
    char32_t lowered[3];
    const std::size_t k = unicode_lower_char(c, lowered);
    for (std::size_t i = 0; i < k; ++i) take(lowered[i]);
  }
  flush_word();
  flush_run();
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string&& t) { out.push_back(std::move(t)); });
  return out;
}

TextIndex::TextIndex(KeywordIds keyword_ids, Postings postings, DocLengths doc_lengths)
    : keyword_ids_(std::move(keyword_ids)),
      postings_(std::move(postings)),
      doc_lengths_(std::move(doc_lengths)) {
  for (const auto& [id, len] : doc_lengths_) doc_length_sum_ += len;
  refresh_statistics();
}

void TextIndex::refresh_statistics() {
  doc_count_ = doc_lengths_.size();
  avg_doc_len_ =
      doc_count_ == 0 ? 0.0f : static_cast<float>(doc_length_sum_) / static_cast<float>(doc_count_);
}

void TextIndex::add_text(std::uint64_t id, std::string_view text) {
  const std::vector<std::string> tokens = tokenize(text);
  if (tokens.empty()) return;
  flat_.reset();
  std::unordered_map<std::string_view, std::size_t> tf;
  tf.reserve(tokens.size());
  for (const auto& t : tokens) ++tf[t];
  // The collection statistics follow every text, so the next search scores with them exactly as it
  // would after a rebuild; keeping the sum makes that O(1) per call.
  const auto [len_it, inserted] = doc_lengths_.try_emplace(id, tokens.size());
  if (!inserted) {
    doc_length_sum_ -= len_it->second;
    len_it->second = tokens.size();
  }
  doc_length_sum_ += tokens.size();
  refresh_statistics();
  for (const auto& [term, freq] : tf) {
    auto it = postings_.find(term);
    if (it == postings_.end())
      it = postings_.emplace(std::string(term), std::unordered_map<std::uint64_t, std::size_t>{}).first;
    it->second[id] = freq;
  }
}

void TextIndex::add_keyword(std::uint64_t id, std::string_view keyword) {
  std::string lowered = unicode_lowercase(keyword);
  auto it = keyword_ids_.find(std::string_view(lowered));
  if (it == keyword_ids_.end())
    it = keyword_ids_.emplace(std::move(lowered), std::vector<std::uint64_t>{}).first;
  it->second.push_back(id);
}

void TextIndex::rebuild_runtime() {
  if (!keyword_ids_.empty()) {
    std::vector<std::string> list;
    list.reserve(keyword_ids_.size());
    for (const auto& [k, ids] : keyword_ids_) list.push_back(k);
    std::stable_sort(list.begin(), list.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // A matcher beyond its limits keeps the previous list and matcher.
    if (auto ac = AhoCorasick::build(list)) {
      automaton_ = std::make_shared<const AhoCorasick>(std::move(*ac));
      keyword_list_ = std::move(list);
    }
  }
  doc_length_sum_ = 0;
  for (const auto& [id, len] : doc_lengths_) doc_length_sum_ += len;
  refresh_statistics();
  build_flat_postings();
}

void TextIndex::build_flat_postings() {
  flat_.reset();
  auto f = std::make_shared<FlatPostings>();
  std::size_t total = 0;
  for (const auto& [term, list] : postings_) {
    total += list.size();
    for (const auto& [id, tf] : list) f->doc_ids.push_back(id);
  }
  std::sort(f->doc_ids.begin(), f->doc_ids.end());
  f->doc_ids.erase(std::unique(f->doc_ids.begin(), f->doc_ids.end()), f->doc_ids.end());
  // Dense numbers must fit the 32-bit posting cells; a larger index keeps the hash-map path.
  if (f->doc_ids.size() > 0xFFFFFFFFu) return;
  std::unordered_map<std::uint64_t, std::uint32_t> dense;
  dense.reserve(f->doc_ids.size());
  for (std::size_t i = 0; i < f->doc_ids.size(); ++i) dense.emplace(f->doc_ids[i], static_cast<std::uint32_t>(i));
  f->doc.reserve(total);
  f->tf.reserve(total);
  f->dl.reserve(total);
  f->quotient.reserve(total);
  f->terms.reserve(postings_.size());
  std::vector<std::pair<std::uint32_t, std::size_t>> run;
  for (const auto& [term, list] : postings_) {
    run.clear();
    for (const auto& [id, tf] : list) run.emplace_back(dense.at(id), tf);
    std::sort(run.begin(), run.end());
    const std::size_t begin = f->doc.size();
    for (const auto& [d, tf_count] : run) {
      const auto dl_it = doc_lengths_.find(f->doc_ids[d]);
      const float dl = dl_it == doc_lengths_.end() ? 0.0f : static_cast<float>(dl_it->second);
      const float tf = static_cast<float>(tf_count);
      f->doc.push_back(d);
      f->tf.push_back(tf);
      f->dl.push_back(dl);
      f->quotient.push_back(bm25_quotient(tf, dl, FlatPostings::DEFAULT_K1, FlatPostings::DEFAULT_B, avg_doc_len_));
    }
    f->terms.emplace(term, std::make_pair(begin, f->doc.size()));
  }
  flat_ = std::move(f);
}

TextIndex::Scores TextIndex::search_bm25(std::string_view query, float k1, float b) const {
  Scores scores;
  if (doc_count_ == 0) return scores;
  std::vector<std::string> terms = tokenize(query);
  if (terms.empty()) return scores;
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const float n = static_cast<float>(doc_count_);
  for (const auto& term : terms) {
    const auto it = postings_.find(std::string_view(term));
    if (it == postings_.end()) continue;
    const float df = static_cast<float>(it->second.size());
    const float idf = bm25_idf(n, df);
    for (const auto& [id, tf_count] : it->second) {
      const auto dl_it = doc_lengths_.find(id);
      const float dl = dl_it == doc_lengths_.end() ? 0.0f : static_cast<float>(dl_it->second);
      scores[id] += idf * bm25_quotient(static_cast<float>(tf_count), dl, k1, b, avg_doc_len_);
    }
  }
  return scores;
}

void TextIndex::search_bm25_sorted(std::string_view query, float k1, float b,
                                   std::vector<std::pair<std::uint64_t, float>>& out) const {
  if (!flat_) {
    const Scores scores = search_bm25(query, k1, b);
    const std::size_t first = out.size();
    out.insert(out.end(), scores.begin(), scores.end());
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    return;
  }
  if (doc_count_ == 0) return;
  std::vector<std::string> terms = tokenize(query);
  if (terms.empty()) return;
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const FlatPostings& f = *flat_;
  const std::size_t docs = f.doc_ids.size();
  Bm25Scratch& s = t_bm25_scratch;
  if (s.acc.size() < docs) {
    s.acc.assign(docs, 0.0f);
    s.seen.assign(docs, 0);
  }
  s.touched.clear();
  // Leaves the scratch zeroed on every path, an exception included.
  struct Reset {
    Bm25Scratch& s;
    ~Reset() {
      for (const std::uint32_t d : s.touched) {
        s.acc[d] = 0.0f;
        s.seen[d] = 0;
      }
      s.touched.clear();
    }
  } reset{s};
  const bool defaults = std::bit_cast<std::uint32_t>(k1) == std::bit_cast<std::uint32_t>(FlatPostings::DEFAULT_K1) &&
                        std::bit_cast<std::uint32_t>(b) == std::bit_cast<std::uint32_t>(FlatPostings::DEFAULT_B);
  const float n = static_cast<float>(doc_count_);
  // Terms in sorted order, as search_bm25 adds them: each document's sum takes its terms in the same order.
  for (const std::string& term : terms) {
    const auto it = f.terms.find(std::string_view(term));
    if (it == f.terms.end()) continue;
    const auto [begin, end] = it->second;
    const float idf = bm25_idf(n, static_cast<float>(end - begin));
    float* const acc = s.acc.data();
    std::uint8_t* const seen = s.seen.data();
    std::vector<std::uint32_t>& touched = s.touched;
    const auto add = [acc, seen, idf, &touched](std::uint32_t d, float q) {
      acc[d] += idf * q;
      if (!seen[d]) {
        seen[d] = 1;
        touched.push_back(d);
      }
    };
    if (defaults)
      for (std::size_t p = begin; p < end; ++p) add(f.doc[p], f.quotient[p]);
    else
      for (std::size_t p = begin; p < end; ++p) add(f.doc[p], bm25_quotient(f.tf[p], f.dl[p], k1, b, avg_doc_len_));
  }
  out.reserve(out.size() + s.touched.size());
  if (s.touched.size() > docs / 32) {
    // Many documents matched: one pass over the flags in document order beats sorting them.
    for (std::size_t d = 0; d < docs; ++d)
      if (s.seen[d]) out.emplace_back(f.doc_ids[d], s.acc[d]);
  } else {
    std::sort(s.touched.begin(), s.touched.end());
    for (const std::uint32_t d : s.touched) out.emplace_back(f.doc_ids[d], s.acc[d]);
  }
}

TextIndex::Scores TextIndex::search_ac(std::string_view text) const {
  Scores hits;
  if (!automaton_) return hits;
  const std::string lowered = unicode_lowercase(text);
  automaton_->for_each_match(lowered, [&](const AcMatch& m) {
    const auto it = keyword_ids_.find(std::string_view(keyword_list_[m.pattern]));
    if (it == keyword_ids_.end()) return;
    for (const std::uint64_t id : it->second) hits[id] += 1.0f;
  });
  return hits;
}

}  // namespace vizodozav
