// Tests' way into a store's private parts: to damage a store on purpose (a dangling edge, a missing
// payload, a stale signature) or to look at a cache, which no caller of the store may do.
#pragma once

#include "storage/memtable.hpp"

namespace vizodozav {

struct MemTableTestAccess {
  template <class T>
  static auto& payloads(MemTable<T>& s) { return s.payloads_; }
  template <class T>
  static auto& fast_tags(MemTable<T>& s) { return s.fast_tags_; }
  template <class T>
  static auto& next_id(MemTable<T>& s) { return s.next_id_; }
  template <class T>
  static auto& vectors(MemTable<T>& s) { return s.vectors_; }
  template <class T>
  static auto& bq_signatures(MemTable<T>& s) { return s.bq_signatures_; }
  // Writable access to an index may change its size: the store's memory estimate counts it again.
  template <class T>
  static auto& property_indexes(MemTable<T>& s) {
    s.property_index_bytes_.forget();
    return s.property_indexes_;
  }
  template <class T>
  static auto& text_index(MemTable<T>& s) {
    s.text_index_bytes_.forget();
    return s.text_index_;
  }
  // Whether the store holds the text index's memory figure (a forgotten one is recounted by the next reader).
  template <class T>
  static bool text_index_bytes_known(const MemTable<T>& s) { return s.text_index_bytes_.known(); }
  template <class T>
  static auto& edges(MemTable<T>& s) { return s.edges_; }
  template <class T>
  static auto& duroro(MemTable<T>& s) { return s.duroro_; }
  template <class T>
  static auto& fatigue(const MemTable<T>& s) { return s.fatigue_; }
  template <class T>
  static auto& fatigue_lock(const MemTable<T>& s) { return *s.fatigue_lock_; }
  template <class T>
  static auto& graph_stats_cache(const MemTable<T>& s) { return s.graph_stats_cache_; }
  template <class T>
  static auto& graph_stats_lock(const MemTable<T>& s) { return *s.graph_stats_lock_; }
  template <class T>
  static auto& pair_stats_cache(const MemTable<T>& s) { return s.pair_stats_cache_; }
  template <class T>
  static auto& cross_modal_cache(const MemTable<T>& s) { return s.cross_modal_cache_; }
};

}  // namespace vizodozav
