#include "storage/column_pair_stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "f16.hpp"
#include "storage/memtable.hpp"

namespace vizodozav {

namespace {

std::pair<std::string, std::string> ordered_pair(const std::string& a, const std::string& b) {
  return b < a ? std::make_pair(b, a) : std::make_pair(a, b);
}

template <class V>
void append_raw(std::string& out, V v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A stand-in for the value's compact JSON text that is cheaper to build: two values get equal stand-ins
// exactly when their compact texts are equal (payload strings are valid UTF-8, integers print by value
// whatever their signedness, every finite float prints differently, a non-finite one as null).
void encode_value(const Json& v, std::string& out) {
  out.clear();
  switch (v.type()) {
    case Json::value_t::string:
      out.push_back('s');
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::number_unsigned:
      out.push_back('u');
      append_raw(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer: {
      const std::int64_t x = v.get<std::int64_t>();
      out.push_back(x >= 0 ? 'u' : 'i');
      append_raw(out, x);
      return;
    }
    case Json::value_t::number_float: {
      const double x = v.get<double>();
      if (!std::isfinite(x)) {
        out.push_back('n');
        return;
      }
      out.push_back('f');
      append_raw(out, std::bit_cast<std::uint64_t>(x));
      return;
    }
    case Json::value_t::boolean:
      out.push_back(v.get<bool>() ? 'T' : 'F');
      return;
    case Json::value_t::null:
      out.push_back('n');
      return;
    default:
      out.push_back('j');
      out += json_compact(v);
      return;
  }
}

}  // namespace

ColumnPairStatsMap compute_column_pair_stats(
    std::vector<std::vector<std::string>> defs,
    const std::function<void(const std::function<void(const Json&)>&)>& for_each_payload) {
  // The registry lists its composite indexes in no defined order; sorted, the record that wins for a
  // pair two definitions share is the same on every call.
  std::sort(defs.begin(), defs.end());

  // Each field's values are interned once per payload (one hash lookup of a short stand-in); the pairs
  // then count distinct codes, which hash as integers.
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
      return std::hash<std::uint64_t>{}(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
    }
  };
  struct Accumulator {
    std::size_t left = 0, right = 0;     // indexes into `fields`
    std::vector<char> left_seen, right_seen;  // by value code
    std::uint64_t left_distinct = 0, right_distinct = 0, rows = 0;
    std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash> pairs;
  };
  std::vector<std::string> fields;
  std::unordered_map<std::string, std::size_t> field_index;
  auto index_of = [&](const std::string& f) {
    auto [it, fresh] = field_index.try_emplace(f, fields.size());
    if (fresh) fields.push_back(f);
    return it->second;
  };
  std::vector<Accumulator> acc;
  for (const auto& def : defs) {
    for (std::size_t i = 0; i < def.size(); ++i) {
      for (std::size_t j = i + 1; j < def.size(); ++j) {
        Accumulator a;
        a.left = index_of(def[i]);
        a.right = index_of(def[j]);
        acc.push_back(std::move(a));
      }
    }
  }
  if (acc.empty()) return {};

  auto mark = [](std::vector<char>& seen, std::uint64_t code, std::uint64_t& distinct) {
    if (code >= seen.size()) seen.resize(std::max<std::size_t>(code + 1, seen.size() * 2), 0);
    if (!seen[code]) {
      seen[code] = 1;
      ++distinct;
    }
  };
  std::vector<std::unordered_map<std::string, std::uint64_t>> interned(fields.size());
  std::vector<std::uint64_t> code(fields.size(), 0);
  std::vector<char> present(fields.size(), 0);
  std::string buffer;
  for_each_payload([&](const Json& payload) {
    if (!payload.is_object()) return;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      auto it = payload.find(fields[f]);
      present[f] = it != payload.end();
      if (!present[f]) continue;
      encode_value(*it, buffer);
      code[f] = interned[f].try_emplace(buffer, interned[f].size()).first->second;
    }
    for (Accumulator& a : acc) {
      if (!present[a.left] || !present[a.right]) continue;
      ++a.rows;
      mark(a.left_seen, code[a.left], a.left_distinct);
      mark(a.right_seen, code[a.right], a.right_distinct);
      a.pairs.emplace(code[a.left], code[a.right]);
    }
  });

  ColumnPairStatsMap out;
  for (const Accumulator& a : acc) {
    ColumnPairStats s{fields[a.left], fields[a.right], a.left_distinct, a.right_distinct, a.pairs.size(), a.rows};
    out.insert_or_assign(ordered_pair(s.left_field, s.right_field), std::move(s));
  }
  return out;
}

template <class T>
ColumnPairStatsMap MemTable<T>::column_pair_stats() const {
  std::vector<std::vector<std::string>> defs = property_indexes.composite_definitions();
  std::sort(defs.begin(), defs.end());
  {
    ReadGuard g(*pair_stats_lock);
    if (pair_stats_cache && pair_stats_cache->change_counter == change_counter &&
        pair_stats_cache->definitions == defs) {
      return pair_stats_cache->stats;
    }
  }
  // Computed without the cache lock; two readers that miss together compute the same record.
  ColumnPairStatsMap stats = compute_column_pair_stats(defs, [this](const std::function<void(const Json&)>& visit) {
    for (const auto& [id, entry] : payloads) visit(entry.get());
  });
  WriteGuard g(*pair_stats_lock);
  pair_stats_cache = ColumnPairStatsCache{change_counter, std::move(defs), stats};
  return stats;
}

template ColumnPairStatsMap MemTable<float>::column_pair_stats() const;
template ColumnPairStatsMap MemTable<f16>::column_pair_stats() const;
template ColumnPairStatsMap MemTable<std::uint64_t>::column_pair_stats() const;

}  // namespace vizodozav
