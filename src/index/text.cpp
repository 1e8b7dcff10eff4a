#include "index/text.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "index/unicode_lower.hpp"

namespace vizodozav {

namespace {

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
      doc_lengths_(std::move(doc_lengths)) {}

void TextIndex::add_text(std::uint64_t id, std::string_view text) {
  const std::vector<std::string> tokens = tokenize(text);
  if (tokens.empty()) return;
  std::unordered_map<std::string_view, std::size_t> tf;
  tf.reserve(tokens.size());
  for (const auto& t : tokens) ++tf[t];
  doc_lengths_[id] = tokens.size();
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
  doc_count_ = doc_lengths_.size();
  std::uint64_t sum = 0;
  for (const auto& [id, len] : doc_lengths_) sum += len;
  avg_doc_len_ = doc_count_ == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(doc_count_);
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
    // Evaluated in f32 in exactly this order; the build forbids contraction into fused operations.
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (const auto& [id, tf_count] : it->second) {
      const auto dl_it = doc_lengths_.find(id);
      const float dl = dl_it == doc_lengths_.end() ? 0.0f : static_cast<float>(dl_it->second);
      const float tf = static_cast<float>(tf_count);
      const float numerator = (k1 + 1.0f) * tf;
      const float length_ratio = (b * dl) / avg_doc_len_;
      const float norm = (1.0f - b) + length_ratio;
      const float denominator = k1 * norm + tf;
      const float quotient = numerator / denominator;
      scores[id] += idf * quotient;
    }
  }
  return scores;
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
