// The image loader's and saver's access to a store: the steps that put a store together from the files
// of an image (slots in file order, the vector pool, signatures, the sidecar indexes) and that record
// what a save wrote. Nothing else writes a store's parts directly; every other change goes through the
// store's own validated mutations.
//
// A builder either owns the store it fills (the loader: `finish()` hands it over) or works on one it is
// given (the sidecar loaders and the saver, under the store lock held exclusively).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "storage/memtable.hpp"

namespace vizodozav {

template <class T>
class MemTableBuilder {
 public:
  explicit MemTableBuilder(std::size_t dim) : owned_(std::in_place, dim), store_(&*owned_) {}
  explicit MemTableBuilder(MemTable<T>& store) : store_(&store) {}
  MemTableBuilder(const MemTableBuilder&) = delete;
  MemTableBuilder& operator=(const MemTableBuilder&) = delete;

  MemTable<T>& store() { return *store_; }
  // The built store (owning builders only).
  MemTable<T> finish() && { return std::move(*owned_); }

  void set_next_id(std::uint64_t id) { store_->next_id_ = id; }
  // Room for `n` slots in the per-slot containers; only a hint, so a failed allocation is ignored.
  void reserve_slots(std::size_t n) {
    try {
      store_->slot_ids_.reserve(n);
      store_->fast_tags_.reserve(n);
      store_->payloads_.reserve(n);
      store_->id_to_slot_.reserve(n);
    } catch (const std::exception&) {
      // The containers grow as records arrive.
    }
  }
  VecPool<T>& vectors() { return store_->vectors_; }
  // The next slot of the image, free.
  void add_free_slot(std::size_t slot) {
    store_->slot_ids_.push_back(0);
    store_->fast_tags_.push_back(0);
    store_->free_slots_.push_back(slot);
  }
  // The next slot of the image, holding `id` with its stored payload text. Its filter mask is the
  // conservative one: every filter test passes until the payload is next written.
  void add_live_slot(std::size_t slot, std::uint64_t id, PayloadEntry entry) {
    if (auto old = store_->payloads_.find(id); old != store_->payloads_.end())
      store_->count_payload_out(old->second);
    store_->count_payload_in(store_->payloads_.insert_or_assign(id, std::move(entry)).first->second);
    if (store_->id_to_slot_.contains(id)) ++store_->displaced_slots_;
    store_->slot_ids_.push_back(id);
    store_->fast_tags_.push_back(~std::uint64_t{0});
    store_->id_to_slot_[id] = slot;
  }
  // Signatures as the image stored them (current: bq_dirty cleared); the vector is resized first, so a
  // failed allocation throws before anything changes.
  SlotSignatures& signatures_for_restore(std::size_t count) {
    store_->bq_signatures_ = SlotSignatures(store_->dim_);
    store_->bq_signatures_.resize(count);
    store_->bq_dirty_ = false;
    return store_->bq_signatures_;
  }
  EdgeStore& edges() { return store_->edges_; }
  void set_property_indexes(PropertyIndexRegistry registry) {
    store_->property_indexes_ = std::move(registry);
    store_->property_index_bytes_.forget();
  }
  const PropertyIndexRegistry& property_indexes() const { return store_->property_indexes_; }
  void set_text_index(TextIndex index) {
    store_->text_index_ = std::move(index);
    store_->text_index_bytes_.forget();
  }
  void set_text_index_owned(bool owned) { store_->text_index_owned_ = owned; }
  void set_duroro(DuROro index) { store_->duroro_ = std::move(index); }
  void set_duroro_on_disk(std::optional<typename MemTable<T>::DuroroOnDisk> on_disk) {
    store_->duroro_on_disk_ = std::move(on_disk);
  }

 private:
  std::optional<MemTable<T>> owned_;
  MemTable<T>* store_;
};

}  // namespace vizodozav
