// Binary-quantisation signatures.
//
// Two kinds exist. The two-plane signature of the graph index: one `pos` bit per component (set when the
// component is > 0) and one `strong` bit (set when its magnitude is above the vector's mean magnitude),
// compared by a weighted distance or, for cheap navigation, by an unweighted Hamming count. And the
// one-plane `BqSignature` of 48 words that the store keeps per slot. All signature arithmetic works on
// 32-bit float components; callers widen f16 exactly and read u64 words as numbers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "f16.hpp"

namespace vizodozav {

// Largest dimension a signature covers: 48 words of 64 components.
inline constexpr std::size_t kBqMaxWords = 48;
inline constexpr std::size_t kBqMaxDim = kBqMaxWords * 64;

// 64-byte aligned allocator, so that a signature record never straddles more cache lines than it must.
template <class T>
struct CacheAlignedAllocator {
  using value_type = T;
  CacheAlignedAllocator() = default;
  template <class U>
  CacheAlignedAllocator(const CacheAlignedAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }
  template <class U>
  bool operator==(const CacheAlignedAllocator<U>&) const {
    return true;
  }
};

using SignatureWords = std::vector<std::uint64_t, CacheAlignedAllocator<std::uint64_t>>;

// The signature of one query vector: 48 `pos` words followed by 48 `strong` words; words beyond the ones
// the dimension uses are 0. Bit k of word j stands for component 64·j + k.
struct Bq2Signature {
  std::array<std::uint64_t, 2 * kBqMaxWords> words{};

  const std::uint64_t* pos() const { return words.data(); }
  const std::uint64_t* strong() const { return words.data() + kBqMaxWords; }

  // Query form: fills the first min(ceil(n/64), 48) words of both planes from the n components of x.
  static Bq2Signature from_vector(std::span<const float> x);
  friend bool operator==(const Bq2Signature&, const Bq2Signature&) = default;
};

// The two-plane signatures of the graph index, one per position. Signature i occupies words
// i·words_per_vec .. (i+1)·words_per_vec − 1 of each plane; bits for components at or beyond the
// dimension are 0. In memory the two planes of a signature are kept side by side (its `pos` words, then
// its `strong` words) so that one signature is one contiguous read; pos(i) and strong(i) give the planes.
class Bq2Store {
 public:
  // An empty store for `dim` components: ceil(dim/64) words per plane, 1 when dim is 0.
  explicit Bq2Store(std::size_t dim = 0);

  // Takes two planes of equal length (fatal "pos/strong 长度必须一致" otherwise); count is
  // length / words_per_vec (0 when words_per_vec is 0).
  static Bq2Store from_raw(std::vector<std::uint64_t> pos, std::vector<std::uint64_t> strong,
                           std::size_t words_per_vec);

  void reserve(std::size_t signatures);
  // Appends the signature of x: exactly words_per_vec words per plane, no 48-word cap.
  void push_from_vector(std::span<const float> x);
  // Appends a signature given as its first words_per_vec words of each plane.
  void push_words(const std::uint64_t* pos, const std::uint64_t* strong);

  // Weighted distance between stored signatures i and j over the first `dim` components
  // (dim ≤ 64·words_per_vec; i, j < count). A value from 0 to 8·dim.
  std::uint32_t distance(std::size_t i, std::size_t j, std::size_t dim) const;
  // Weighted distance between stored signature i and a query signature (dim ≤ 3072).
  std::uint32_t distance_to_sig(std::size_t i, const Bq2Signature& q, std::size_t dim) const;
  // Unweighted Hamming navigation score: popcount of both planes' XOR over the first ceil(dim/64) words.
  std::uint32_t navigation_score(std::size_t i, const Bq2Signature& q, std::size_t dim) const;

  std::span<const std::uint64_t> pos(std::size_t i) const { return {record(i), words_per_vec_}; }
  std::span<const std::uint64_t> strong(std::size_t i) const {
    return {record(i) + words_per_vec_, words_per_vec_};
  }
  // The stored record of signature i: words_per_vec `pos` words then words_per_vec `strong` words.
  const std::uint64_t* record(std::size_t i) const { return words_.data() + i * 2 * words_per_vec_; }
  // Signature i as a query signature.
  Bq2Signature signature(std::size_t i) const;

  std::size_t words_per_vec() const { return words_per_vec_; }
  std::size_t count() const { return count_; }
  // Words in each plane: count · words_per_vec.
  std::size_t plane_words() const { return count_ * words_per_vec_; }
  const SignatureWords& records() const { return words_; }

  friend bool operator==(const Bq2Store& a, const Bq2Store& b) {
    return a.words_per_vec_ == b.words_per_vec_ && a.count_ == b.count_ && a.words_ == b.words_;
  }

 private:
  SignatureWords words_;  // count × 2·words_per_vec, interleaved per signature
  std::size_t words_per_vec_ = 1;
  std::size_t count_ = 0;
};

// The word kernel behind both distances: the weighted distance between (pos_a, strong_a) and
// (pos_b, strong_b) over the first `dim` components (each span holds at least ceil(dim/64) words).
std::uint32_t bq2_distance_raw_neon(std::span<const std::uint64_t> pos_a,
                                    std::span<const std::uint64_t> strong_a,
                                    std::span<const std::uint64_t> pos_b,
                                    std::span<const std::uint64_t> strong_b, std::size_t dim);

// True exactly when DORURIR_ARIVOZU_384_VUDIZE is "1": searches of 384-dimension indexes then avoid their
// specialised navigation kernel. Read once, on first use.
bool force_no_384_kernel();

// The one-plane signature kept per store slot: bit k of word j is set when component 64·j + k is greater
// than 0 (u64: non-zero). Only the first 3072 components are represented.
struct BqSignature {
  std::array<std::uint64_t, kBqMaxWords> words{};
  friend bool operator==(const BqSignature&, const BqSignature&) = default;
};

// The BqSignature of a vector of element type T (float, f16, std::uint64_t).
template <class T>
BqSignature bq_signature_of(std::span<const T> v);

// One BqSignature per store slot, each kept as only the words its dimension can set (2 of the 48 for 128
// components): reading a slot gives back the whole 48-word record, the words past the kept ones 0. A
// record with a bit past the kept words (only a stored image can hold one) widens every slot, so what is
// pushed or restored always reads back unchanged.
class SlotSignatures {
 public:
  explicit SlotSignatures(std::size_t dim = 0)
      : width_(dim == 0 ? 1 : std::min((dim + 63) / 64, kBqMaxWords)) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Words kept per slot.
  std::size_t width() const { return width_; }
  void clear() {
    words_.clear();
    count_ = 0;
  }
  void reserve(std::size_t n) { words_.reserve(n * width_); }
  // Appends slots holding all-zero records.
  void resize(std::size_t n) {
    words_.resize(n * width_, 0);
    count_ = n;
  }
  void push_back(const BqSignature& sig) {
    fit(sig.words.data());
    words_.insert(words_.end(), sig.words.begin(), sig.words.begin() + static_cast<std::ptrdiff_t>(width_));
    ++count_;
  }
  // Slot i's record from 48 words.
  void set(std::size_t i, const std::uint64_t* words) {
    fit(words);
    std::copy_n(words, width_, words_.begin() + static_cast<std::ptrdiff_t>(i * width_));
  }
  BqSignature operator[](std::size_t i) const {
    BqSignature s;
    std::copy_n(words_.begin() + static_cast<std::ptrdiff_t>(i * width_), width_, s.words.begin());
    return s;
  }
  operator std::vector<BqSignature>() const {  // NOLINT(google-explicit-constructor)
    std::vector<BqSignature> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  void fit(const std::uint64_t* words) {
    std::size_t need = width_;
    for (std::size_t j = width_; j < kBqMaxWords; ++j) {
      if (words[j] != 0) need = j + 1;
    }
    if (need == width_) return;
    std::vector<std::uint64_t> wider(count_ * need, 0);
    for (std::size_t i = 0; i < count_; ++i)
      std::copy_n(words_.begin() + static_cast<std::ptrdiff_t>(i * width_), width_,
                  wider.begin() + static_cast<std::ptrdiff_t>(i * need));
    words_.swap(wider);
    width_ = need;
  }

  std::vector<std::uint64_t> words_;
  std::size_t width_;
  std::size_t count_ = 0;
};

}  // namespace vizodozav
