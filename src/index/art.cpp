/*
 * Implements ArtMap, an adaptive radix tree from byte-string keys to values, instantiated for
 * IdList. Each node holds a compressed prefix, an optional terminal with the full key and value,
 * and a Children set. That set switches among 4-, 16-, 48- and 256-slot layouts as its count
 * changes. Insert splits a prefix where keys diverge; remove prunes emptied children and merges
 * single-child chains back together. Scans, prefix queries and range queries walk the tree with an
 * explicit stack of child iterators, in ascending or descending byte order.
 */
#include "index/art.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <variant>

#include "error.hpp"

namespace vizodozav {

// Equal wants key == bound, Less wants key before bound, and Greater wants key after it;
// `inclusive` also admits equality for Less and Greater. E.g. key "ab" against bound "abc" with
// Less compares negative, so it passes.
bool art_range_test(std::string_view key, std::string_view bound, RangeOrdering wanted, bool inclusive) {
  const int c = key.compare(bound);  // char_traits<char> compares as unsigned bytes
  switch (wanted) {
    case RangeOrdering::Equal:
      return c == 0;
    case RangeOrdering::Less:
      return c < 0 || (inclusive && c == 0);
    case RangeOrdering::Greater:
      return c > 0 || (inclusive && c == 0);
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

namespace {

// The child set of a node, in one of four kinds chosen by the number of children. Node4 lives
// inline in the node (most nodes are leaves or sparse); the larger kinds are owned blocks.
template <class N>
class Children {
 public:
  using Ptr = std::unique_ptr<N>;

  // Keys are kept sorted, with the child for keys[i] in slots[i]; slots at or past count are null.
  template <int CAP>
  struct Small {
    std::array<std::uint8_t, CAP> keys{};
    std::array<Ptr, CAP> slots{};
    std::uint16_t count = 0;
  };
  struct Node48 {
    std::array<std::uint8_t, 256> index{};  // 0 = no child, else slot + 1
    // One bit per byte with a child, in four 64-bit words, so iteration can skip absent bytes word
    // by word.
    std::array<std::uint64_t, 4> present{};
    std::array<Ptr, 48> slots{};
    std::uint16_t count = 0;
  };
  // Indexed directly by byte; `present` mirrors which slots are non-null.
  struct Node256 {
    std::array<Ptr, 256> slots{};
    std::array<std::uint64_t, 4> present{};
    std::uint16_t count = 0;
  };
  using S4 = Small<4>;
  using S16 = Small<16>;

  Children() = default;
  // Leaves the source as an empty Node4 rather than a variant holding a null block pointer, so
  // count() and get() on it never dereference null.
  Children(Children&& o) noexcept : v_(std::move(o.v_)) { o.v_.template emplace<S4>(); }
  Children& operator=(Children&& o) noexcept {
    if (this != &o) {
      v_ = std::move(o.v_);
      o.v_.template emplace<S4>();
    }
    return *this;
  }

  // Moves the whole set out, leaving this one empty.
  Children take() { return Children(std::move(*this)); }

  // The cases follow the variant's alternative order: 0 Node4, 1 Node16, 2 Node48, 3 Node256.
  int capacity() const {
    switch (v_.index()) {
      case 0:
        return 4;
      case 1:
        return 16;
      case 2:
        return 48;
      default:
        return 256;
    }
  }

  std::size_t count() const {
    switch (v_.index()) {
      case 0:
        return std::get<0>(v_).count;
      case 1:
        return std::get<1>(v_)->count;
      case 2:
        return std::get<2>(v_)->count;
      default:
        return std::get<3>(v_)->count;
    }
  }

  // Returns nullptr when `b` has no child; the small kinds binary-search their sorted keys.
  N* get(std::uint8_t b) const {
    switch (v_.index()) {
      case 0:
        return small_get(std::get<0>(v_), b);
      case 1:
        return small_get(*std::get<1>(v_), b);
      case 2: {
        const Node48& n = *std::get<2>(v_);
        const std::uint8_t i = n.index[b];
        return i == 0 ? nullptr : n.slots[i - 1].get();
      }
      default:
        return std::get<3>(v_)->slots[b].get();
    }
  }

  // Adds or replaces the child for `b`.
  void insert(std::uint8_t b, Ptr child) {
    // A full small set grows to the next kind, and the insert is then retried. rebuild(5) only
    // fits Node16, and rebuild(17) only fits Node48.
    switch (v_.index()) {
      case 0:
        if (small_insert(std::get<0>(v_), b, child)) return;
        rebuild(5);
        break;
      case 1:
        if (small_insert(*std::get<1>(v_), b, child)) return;
        rebuild(17);
        break;
      case 2: {
        Node48& n = *std::get<2>(v_);
        if (n.index[b] != 0) {
          n.slots[n.index[b] - 1] = std::move(child);
          return;
        }
        // Removals leave holes anywhere among the 48 slots, and count < 48 guarantees the scan
        // below finds a free one.
        if (n.count < 48) {
          std::size_t s = 0;
          while (n.slots[s]) ++s;  // lowest free slot
          n.slots[s] = std::move(child);
          n.index[b] = static_cast<std::uint8_t>(s + 1);
          set_bit(n.present, b);
          ++n.count;
          return;
        }
        // 49 children only fit a Node256.
        rebuild(49);
        break;
      }
      default: {
        Node256& n = *std::get<3>(v_);
        if (!n.slots[b]) {
          ++n.count;
          set_bit(n.present, b);
        }
        n.slots[b] = std::move(child);
        return;
      }
    }
    // Recurses at most once, since the rebuilt kind has room for the new byte.
    insert(b, std::move(child));  // the set has grown to a kind with room
  }

  // Removes and discards the child for `b` (nothing when there is none), then shrinks to fit.
  void remove(std::uint8_t b) {
    // rebuild(count()) changes the kind only when the count has fallen into a smaller kind's
    // range. E.g. 16 children left in a Node48 move to a Node16, while 17 stay put.
    Ptr discarded = take_child(b);
    if (discarded) rebuild(count());
  }

  // When exactly one child is left, removes and returns it.
  std::optional<std::pair<std::uint8_t, Ptr>> take_only_child() {
    if (count() != 1) return std::nullopt;
    std::uint8_t b = 0;
    // The ascending iterator's first child is the only one, and its byte comes back through the
    // out parameter.
    Iter(*this, ScanDirection::Ascending).next(&b);
    Ptr p = take_child(b);
    // With no children left, the set returns to inline Node4 form and drops any larger block.
    rebuild(0);
    return std::make_pair(b, std::move(p));
  }

  // All (byte, child) pairs in ascending byte order, emptying the set.
  std::vector<std::pair<std::uint8_t, Ptr>> into_entries() {
    std::vector<std::pair<std::uint8_t, Ptr>> out;
    out.reserve(count());
    switch (v_.index()) {
      case 0:
        small_drain(std::get<0>(v_), out);
        break;
      case 1:
        small_drain(*std::get<1>(v_), out);
        break;
      case 2: {
        Node48& n = *std::get<2>(v_);
        // Walking bytes rather than slots yields ascending bytes, whatever slot each child landed
        // in.
        for (int b = 0; b < 256; ++b) {
          if (n.index[b] != 0)
            out.emplace_back(static_cast<std::uint8_t>(b), std::move(n.slots[n.index[b] - 1]));
        }
        break;
      }
      default: {
        Node256& n = *std::get<3>(v_);
        for (int b = 0; b < 256; ++b) {
          if (n.slots[b]) out.emplace_back(static_cast<std::uint8_t>(b), std::move(n.slots[b]));
        }
        break;
      }
    }
    // Replaces the drained kind with an empty Node4.
    v_.template emplace<S4>();
    return out;
  }

  // Converts to the kind fitting `n` children (4, 16, 48, 256); nothing when already of that kind.
  void rebuild(std::size_t n) {
    // E.g. n = 17 gives 48 and n = 3 gives 4. A count that already fits the current kind leaves it
    // untouched.
    const int target = n <= 4 ? 4 : n <= 16 ? 16 : n <= 48 ? 48 : 256;
    if (target == capacity()) return;
    // The children are drained and re-inserted into the new kind. The kind is chosen to hold n, so
    // these inserts never trigger another rebuild.
    auto pairs = into_entries();
    switch (target) {
      case 4:
        v_.template emplace<S4>();
        break;
      case 16:
        v_.template emplace<1>(std::make_unique<S16>());
        break;
      case 48:
        v_.template emplace<2>(std::make_unique<Node48>());
        break;
      default:
        v_.template emplace<3>(std::make_unique<Node256>());
        break;
    }
    for (auto& [b, c] : pairs) insert(b, std::move(c));
  }

  // Iteration state over the children in ascending or descending byte order. The Node48/Node256
  // form walks a copy of the presence set, word by word.
  class Iter {
   public:
    Iter(const Children& c, ScanDirection dir) : c_(&c), desc_(dir == ScanDirection::Descending) {
      switch (c.v_.index()) {
        case 0:
          init_small(std::get<0>(c.v_));
          break;
        case 1:
          init_small(*std::get<1>(c.v_));
          break;
        case 2:
          // A copy, so next_bit can clear bits as it hands them out without touching the set. The
          // set must not change while the iterator is in use.
          bits_ = std::get<2>(c.v_)->present;
          break;
        default:
          bits_ = std::get<3>(c.v_)->present;
          break;
      }
    }

    // The next child, or nullptr at the end.
    const N* next(std::uint8_t* byte = nullptr) {
      switch (c_->v_.index()) {
        case 0:
          return next_small(std::get<0>(c_->v_), "Node4 槽位必须存在", byte);
        case 1:
          return next_small(*std::get<1>(c_->v_), "Node16 槽位必须存在", byte);
        case 2: {
          int b = next_bit();
          if (b < 0) return nullptr;
          const Node48& n = *std::get<2>(c_->v_);
          const std::uint8_t i = n.index[b];
          // A set presence bit whose byte names no filled slot breaks the layout rule and is
          // reported as an internal fault.
          if (i == 0 || !n.slots[i - 1]) internal_fault("Node48 槽位必须存在");
          if (byte) *byte = static_cast<std::uint8_t>(b);
          return n.slots[i - 1].get();
        }
        default: {
          int b = next_bit();
          if (b < 0) return nullptr;
          if (byte) *byte = static_cast<std::uint8_t>(b);
          return std::get<3>(c_->v_)->slots[b].get();
        }
      }
    }

   private:
    template <class S>
    void init_small(const S& s) {
      // Descending starts at the last sorted entry; either direction ends once the position leaves
      // [0, count).
      pos_ = desc_ ? static_cast<int>(s.count) - 1 : 0;
      end_ = static_cast<int>(s.count);
    }
    template <class S>
    const N* next_small(const S& s, const char* what, std::uint8_t* byte) {
      if (pos_ < 0 || pos_ >= end_) return nullptr;
      const int p = pos_;
      pos_ += desc_ ? -1 : 1;
      if (!s.slots[p]) internal_fault(what);
      if (byte) *byte = s.keys[p];
      return s.slots[p].get();
    }
    int next_bit() {
      if (!desc_) {
        for (int w = 0; w < 4; ++w) {
          if (bits_[w] != 0) {
            // Ascending takes the lowest set bit and clears it with x & (x - 1). E.g. word 0b1010
            // yields bit 1 and leaves 0b1000.
            const int b = w * 64 + std::countr_zero(bits_[w]);
            bits_[w] &= bits_[w] - 1;
            return b;
          }
        }
      } else {
        for (int w = 3; w >= 0; --w) {
          if (bits_[w] != 0) {
            // Descending takes the highest set bit. E.g. 0b1010 has 60 leading zeros, so 63 - 60 =
            // 3.
            const int hi = 63 - std::countl_zero(bits_[w]);
            bits_[w] &= ~(std::uint64_t{1} << hi);
            return w * 64 + hi;
          }
        }
      }
      return -1;
    }

    const Children* c_;
    bool desc_;
    int pos_ = 0;
    int end_ = 0;
    std::array<std::uint64_t, 4> bits_{};
  };

  // Debug: the Node48 slot holding `b`, or -1.
  int node48_slot(std::uint8_t b) const {
    if (v_.index() != 2) return -1;
    const std::uint8_t i = std::get<2>(v_)->index[b];
    return i == 0 ? -1 : i - 1;
  }

  // Debug: "" when the layout invariants of the set hold.
  std::string check() const {
    switch (v_.index()) {
      case 0:
        return check_small(std::get<0>(v_));
      case 1:
        return check_small(*std::get<1>(v_));
      case 2: {
        const Node48& n = *std::get<2>(v_);
        std::size_t seen = 0;
        std::array<bool, 48> used{};
        for (int b = 0; b < 256; ++b) {
          // Reads byte b's presence bit: word b / 64, bit b % 64.
          const bool bit = (n.present[b >> 6] >> (b & 63)) & 1;
          if (bit != (n.index[b] != 0)) return "node48 presence/index disagree";
          if (n.index[b] != 0) {
            const int s = n.index[b] - 1;
            if (s >= 48 || !n.slots[s] || used[s]) return "node48 index names a bad slot";
            used[s] = true;
            ++seen;
          }
        }
        for (int s = 0; s < 48; ++s) {
          // A filled slot that no index entry names.
          if (n.slots[s] && !used[s]) return "node48 stray slot";
        }
        if (seen != n.count) return "node48 count";
        return "";
      }
      default: {
        const Node256& n = *std::get<3>(v_);
        std::size_t seen = 0;
        for (int b = 0; b < 256; ++b) {
          const bool bit = (n.present[b >> 6] >> (b & 63)) & 1;
          if (bit != static_cast<bool>(n.slots[b])) return "node256 presence/slot disagree";
          seen += bit;
        }
        if (seen != n.count) return "node256 count";
        return "";
      }
    }
  }

 private:
  static void set_bit(std::array<std::uint64_t, 4>& bits, std::uint8_t b) {
    bits[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  static void clear_bit(std::array<std::uint64_t, 4>& bits, std::uint8_t b) {
    bits[b >> 6] &= ~(std::uint64_t{1} << (b & 63));
  }

  template <class S>
  static N* small_get(const S& s, std::uint8_t b) {
    // Only the first `count` keys are searched; the rest are unused.
    const auto* end = s.keys.data() + s.count;
    const auto* it = std::lower_bound(s.keys.data(), end, b);
    return (it != end && *it == b) ? s.slots[it - s.keys.data()].get() : nullptr;
  }

  // Inserts or replaces; false when the set is full and `b` is new.
  template <class S>
  static bool small_insert(S& s, std::uint8_t b, Ptr& child) {
    auto* keys = s.keys.data();
    const std::size_t pos = std::lower_bound(keys, keys + s.count, b) - keys;
    if (pos < s.count && keys[pos] == b) {
      s.slots[pos] = std::move(child);
      return true;
    }
    if (s.count == s.keys.size()) return false;
    // Shifts from the end so nothing is overwritten. E.g. keys {2, 7} with 5 inserted: pos is 1, 7
    // moves to index 2, and 5 takes index 1.
    for (std::size_t i = s.count; i > pos; --i) {
      keys[i] = keys[i - 1];
      s.slots[i] = std::move(s.slots[i - 1]);
    }
    keys[pos] = b;
    s.slots[pos] = std::move(child);
    ++s.count;
    return true;
  }

  template <class S>
  static Ptr small_take(S& s, std::uint8_t b) {
    auto* keys = s.keys.data();
    const std::size_t pos = std::lower_bound(keys, keys + s.count, b) - keys;
    if (pos >= s.count || keys[pos] != b) return nullptr;
    Ptr out = std::move(s.slots[pos]);
    // Closing the gap from the front moves the last child out, which leaves its old slot null past
    // the new count.
    for (std::size_t i = pos + 1; i < s.count; ++i) {
      keys[i - 1] = keys[i];
      s.slots[i - 1] = std::move(s.slots[i]);
    }
    --s.count;
    return out;
  }

  template <class S>
  static void small_drain(S& s, std::vector<std::pair<std::uint8_t, Ptr>>& out) {
    for (std::size_t i = 0; i < s.count; ++i) out.emplace_back(s.keys[i], std::move(s.slots[i]));
    s.count = 0;
  }

  template <class S>
  static std::string check_small(const S& s) {
    for (std::size_t i = 0; i < s.count; ++i) {
      if (!s.slots[i]) return "small node empty slot";
      if (i > 0 && s.keys[i - 1] >= s.keys[i]) return "small node keys not ascending";
    }
    // Slots past count must be null, as small_take's left shift leaves them.
    for (std::size_t i = s.count; i < s.keys.size(); ++i) {
      if (s.slots[i]) return "small node slot beyond count";
    }
    return "";
  }

  // Takes the child for `b` out without resizing the set.
  Ptr take_child(std::uint8_t b) {
    // Unlike remove, this keeps the current kind even when the count drops, so callers choose when
    // to rebuild.
    switch (v_.index()) {
      case 0:
        return small_take(std::get<0>(v_), b);
      case 1:
        return small_take(*std::get<1>(v_), b);
      case 2: {
        Node48& n = *std::get<2>(v_);
        if (n.index[b] == 0) return nullptr;
        Ptr out = std::move(n.slots[n.index[b] - 1]);
        n.index[b] = 0;
        clear_bit(n.present, b);
        --n.count;
        return out;
      }
      default: {
        Node256& n = *std::get<3>(v_);
        if (!n.slots[b]) return nullptr;
        Ptr out = std::move(n.slots[b]);
        clear_bit(n.present, b);
        --n.count;
        return out;
      }
    }
  }

  // This alternative order is what every switch on index() relies on. Only Node4 lives inline; the
  // others are heap blocks.
  std::variant<S4, std::unique_ptr<S16>, std::unique_ptr<Node48>, std::unique_ptr<Node256>> v_;
};

}  // namespace

template <class V>
struct ArtMap<V>::Node {
  struct Terminal {
    std::string key;  // the whole key, so scans can hand out keys without rebuilding them
    V value;
  };
  // The bytes this node consumes after the byte that selected it from its parent. For the root,
  // this is the whole leading run of its keys.
  std::string prefix;
  std::optional<Terminal> terminal;
  Children<Node> children;

  bool is_empty() const { return !terminal && children.count() == 0; }
};

namespace {

// `prefix` is the rest of the key after the selecting byte, while the terminal stores the full
// key.
template <class Node, class V>
std::unique_ptr<Node> make_leaf(std::string_view prefix, std::string_view key, V&& value) {
  auto n = std::make_unique<Node>();
  n->prefix.assign(prefix);
  n->terminal.emplace(std::string(key), std::forward<V>(value));
  return n;
}

// A node with no terminal and one child absorbs it: prefix + byte + child prefix, and the child's
// terminal and children. Keeps single-child chains merged.
template <class Node>
void merge_single_child(Node* n) {
  // Only a node with no value and exactly one child merges. The root merges too, so its prefix can
  // grow.
  if (n->terminal || n->children.count() != 1) return;
  auto only = n->children.take_only_child();
  auto& [b, child] = *only;
  // E.g. prefix "ab" with its only child under 'c' holding prefix "de" becomes one node with
  // prefix "abcde". The emptied child is destroyed with `only`.
  n->prefix.push_back(static_cast<char>(b));
  n->prefix += child->prefix;
  n->terminal = std::move(child->terminal);
  n->children = child->children.take();
}

template <class Node>
const Node* first_node(const Node* n) {
  // A node's own key sorts before every key beneath it, so following first children to the first
  // terminal reaches the smallest key. Gives nullptr only when a terminal-less node has no
  // children.
  while (!n->terminal) {
    typename decltype(n->children)::Iter it(n->children, ScanDirection::Ascending);
    const Node* c = it.next();
    if (!c) return nullptr;
    n = c;
  }
  return n;
}

// The node holding the largest key: the last child's largest key, else the node's own terminal;
// that is the deepest node carrying a terminal along the chain of last children.
template <class Node>
const Node* last_node(const Node* n) {
  const Node* best = nullptr;
  while (n) {
    if (n->terminal) best = n;
    typename decltype(n->children)::Iter it(n->children, ScanDirection::Descending);
    n = it.next();
  }
  return best;
}

// Emits the values (or entries) of a subtree in key order of `dir`, stopping once `out` holds
// `limit` elements. Iterative, so deep trees cannot exhaust the stack.
template <class Node, class Out, class Emit>
void collect_subtree(const Node* start, ScanDirection dir, std::size_t limit, Out& out, Emit emit) {
  using Iter = typename decltype(start->children)::Iter;
  struct Frame {
    const Node* n;
    Iter it;
  };
  // Ascending order emits a node's terminal before its children, since a key sorts before its
  // extensions. Descending order emits it after them, when its frame is popped.
  const bool desc = dir == ScanDirection::Descending;
  if (out.size() >= limit) return;
  std::vector<Frame> stack;
  auto enter = [&](const Node* n) {
    if (!desc && n->terminal) emit(*n);
    stack.push_back(Frame{n, Iter(n->children, dir)});
  };
  enter(start);
  while (!stack.empty()) {
    // Checked before every step, and each step emits at most one element, so `out` stops at
    // `limit` when it started below it.
    if (out.size() >= limit) return;
    Frame& f = stack.back();
    if (const Node* c = f.it.next()) {
      enter(c);
    } else {
      if (desc && f.n->terminal) emit(*f.n);
      stack.pop_back();
    }
  }
}

}  // namespace

template <class V>
ArtMap<V>::ArtMap() = default;
template <class V>
ArtMap<V>::~ArtMap() = default;
template <class V>
ArtMap<V>::ArtMap(ArtMap&& o) noexcept : root_(std::move(o.root_)), length_(o.length_) {
  // Zeroing the source's count makes the moved-from map read as empty, matching its null root.
  o.length_ = 0;
}
template <class V>
ArtMap<V>& ArtMap<V>::operator=(ArtMap&& o) noexcept {
  if (this != &o) {
    root_ = std::move(o.root_);
    length_ = o.length_;
    o.length_ = 0;
  }
  return *this;
}

template <class V>
std::optional<V> ArtMap<V>::insert(std::string_view key, V value) {
  if (!root_) {
    // In the first key's leaf, the whole key is its prefix.
    root_ = make_leaf<Node>(key, key, std::move(value));
    length_ = 1;
    return std::nullopt;
  }
  Node* node = root_.get();
  std::size_t p = 0;
  for (;;) {
    const std::string_view rest = key.substr(p);
    const std::string_view pre = node->prefix;
    const std::size_t lim = std::min(pre.size(), rest.size());
    std::size_t i = 0;
    while (i < lim && pre[i] == rest[i]) ++i;
    if (i < pre.size()) {
      // The key leaves this node's prefix part-way: split the node at i.
      auto lower = std::make_unique<Node>();
      // E.g. prefix "abcd" with key rest "abxy" gives i = 2. The old contents move to a node with
      // prefix "d" under 'c', this node keeps "ab", and a leaf with prefix "y" goes under 'x'.
      lower->prefix.assign(pre.substr(i + 1));
      lower->terminal = std::move(node->terminal);
      node->terminal.reset();
      lower->children = node->children.take();
      // Read before the resize below, because `pre` views node->prefix.
      const auto split_byte = static_cast<std::uint8_t>(pre[i]);
      node->prefix.resize(i);
      node->children.insert(split_byte, std::move(lower));
      p += i;
      // The key ends at the split point, e.g. key "ab" against prefix "abcd", so this node takes
      // the terminal itself.
      if (p == key.size()) {
        node->terminal.emplace(std::string(key), std::move(value));
      } else {
        node->children.insert(static_cast<std::uint8_t>(key[p]),
                              make_leaf<Node>(key.substr(p + 1), key, std::move(value)));
      }
      ++length_;
      return std::nullopt;
    }
    p += pre.size();
    if (p == key.size()) {
      // For an existing key, the value is replaced and the old one returned. The stored key and
      // the length stay as they were.
      if (node->terminal) {
        std::optional<V> old(std::move(node->terminal->value));
        node->terminal->value = std::move(value);
        return old;
      }
      node->terminal.emplace(std::string(key), std::move(value));
      ++length_;
      return std::nullopt;
    }
    const auto b = static_cast<std::uint8_t>(key[p]);
    Node* child = node->children.get(b);
    if (!child) {
      node->children.insert(b, make_leaf<Node>(key.substr(p + 1), key, std::move(value)));
      ++length_;
      return std::nullopt;
    }
    node = child;
    // Steps past the byte that selected the child.
    p += 1;
  }
}

template <class V>
std::optional<V> ArtMap<V>::remove(std::string_view key) {
  if (!root_) return std::nullopt;
  std::vector<std::pair<Node*, std::uint8_t>> path;  // (node, byte of the step taken below it)
  Node* node = root_.get();
  std::size_t p = 0;
  for (;;) {
    // A prefix that does not match means the key is absent.
    if (!key.substr(p).starts_with(node->prefix)) return std::nullopt;
    p += node->prefix.size();
    if (p == key.size()) break;
    const auto b = static_cast<std::uint8_t>(key[p]);
    Node* child = node->children.get(b);
    if (!child) return std::nullopt;
    path.emplace_back(node, b);
    node = child;
    p += 1;
  }
  // The key ends inside the tree but only as a prefix of stored keys, not as a key.
  if (!node->terminal) return std::nullopt;
  std::optional<V> out(std::move(node->terminal->value));
  node->terminal.reset();
  // With its value gone, the node may now have one child to absorb, or none at all.
  merge_single_child(node);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    Node* parent = it->first;
    // Walking back up, a child left with neither value nor children is dropped. Its parent may
    // then merge with its remaining only child.
    if (parent->children.get(it->second)->is_empty()) parent->children.remove(it->second);
    merge_single_child(parent);
  }
  --length_;
  // An emptied root is released, since the invariant check rejects an empty root that is kept.
  if (root_->is_empty()) root_.reset();
  return out;
}

template <class V>
const V* ArtMap<V>::get(std::string_view key) const {
  const Node* node = root_.get();
  std::size_t p = 0;
  while (node) {
    if (!key.substr(p).starts_with(node->prefix)) return nullptr;
    p += node->prefix.size();
    // The key ends at this node; it is present only when the node carries a terminal.
    if (p == key.size()) return node->terminal ? &node->terminal->value : nullptr;
    node = node->children.get(static_cast<std::uint8_t>(key[p]));
    p += 1;
  }
  return nullptr;
}

template <class V>
V* ArtMap<V>::get_mut(std::string_view key) {
  // Reuses the const lookup; casting the result back is valid because this object is non-const
  // here.
  return const_cast<V*>(std::as_const(*this).get(key));
}

template <class V>
std::vector<std::pair<std::string_view, const V*>> ArtMap<V>::entries(std::size_t capacity_hint) const {
  std::vector<std::pair<std::string_view, const V*>> out;
  // The hint only reserves space; the result holds every entry, ascending.
  out.reserve(capacity_hint);
  collect_all(out);
  return out;
}

template <class V>
void ArtMap<V>::collect_all(std::vector<std::pair<std::string_view, const V*>>& out) const {
  if (!root_) return;
  collect_subtree(root_.get(), ScanDirection::Ascending, ART_NO_LIMIT, out,
                  [&](const Node& n) { out.emplace_back(n.terminal->key, &n.terminal->value); });
}

template <class V>
void ArtMap<V>::collect_all_values(ScanDirection dir, std::size_t limit, std::vector<const V*>& out) const {
  if (!root_) return;
  collect_subtree(root_.get(), dir, limit, out, [&](const Node& n) { out.push_back(&n.terminal->value); });
}

namespace {

// The node whose subtree holds exactly the keys beginning with `q`, or nullptr.
template <class Node>
const Node* prefix_root(const Node* node, std::string_view q) {
  // E.g. query "ab" meeting a node with prefix "abc" stops there: every key below starts with
  // "abc", hence with "ab".
  std::size_t p = 0;
  while (node) {
    const std::string_view rest = q.substr(p);
    const std::string_view pre = node->prefix;
    const std::size_t n = std::min(rest.size(), pre.size());
    if (rest.substr(0, n) != pre.substr(0, n)) return nullptr;  // a differing byte
    if (rest.size() <= pre.size()) return node;                 // the whole query matched
    p += pre.size();
    // `rest` is longer than `pre` here, so q[p] is in range.
    node = node->children.get(static_cast<std::uint8_t>(q[p]));
    p += 1;
  }
  return nullptr;
}

}  // namespace

template <class V>
std::vector<const V*> ArtMap<V>::prefix_values(std::string_view prefix) const {
  std::vector<const V*> out;
  // An empty tree or an unmatched prefix gives an empty result.
  if (const Node* start = root_ ? prefix_root(root_.get(), prefix) : nullptr) {
    collect_subtree(start, ScanDirection::Ascending, ART_NO_LIMIT, out,
                    [&](const Node& n) { out.push_back(&n.terminal->value); });
  }
  return out;
}

template <class V>
std::vector<std::pair<std::string_view, const V*>> ArtMap<V>::prefix_entries(std::string_view prefix) const {
  std::vector<std::pair<std::string_view, const V*>> out;
  if (const Node* start = root_ ? prefix_root(root_.get(), prefix) : nullptr) {
    collect_subtree(start, ScanDirection::Ascending, ART_NO_LIMIT, out,
                    [&](const Node& n) { out.emplace_back(n.terminal->key, &n.terminal->value); });
  }
  return out;
}

template <class V>
void ArtMap<V>::collect_range_values(std::string_view bound, RangeOrdering wanted, bool inclusive,
                                     ScanDirection dir, std::size_t limit, std::vector<const V*>& out) const {
  if (!root_) return;
  using Iter = typename decltype(root_->children)::Iter;
  struct Frame {
    const Node* n;
    Iter it;
  };
  const bool desc = dir == ScanDirection::Descending;
  auto pass = [&](std::string_view k) { return art_range_test(k, bound, wanted, inclusive); };
  auto take_all = [&](const Node* n) {
    // Hands a whole subtree to collect_subtree, which keeps to `dir` and stops at `limit`.
    collect_subtree(n, dir, limit, out, [&](const Node& t) { out.push_back(&t.terminal->value); });
  };
  std::vector<Frame> stack;
  // Enters a node: takes its whole subtree when its first and last keys bound it inside the range,
  // skips it when they bound it outside, otherwise descends.
  auto enter = [&](const Node* n) {
    if (out.size() >= limit) return;
    // The first and last keys of a subtree bound every key in it, which lets a whole subtree be
    // taken or skipped after two comparisons.
    const Node* fn = first_node(n);
    const Node* ln = last_node(n);
    if (fn && ln) {
      const std::string_view f = fn->terminal->key;
      const std::string_view l = ln->terminal->key;
      switch (wanted) {
        case RangeOrdering::Equal:
          // All keys can equal the bound only when the first and last both do, i.e. a single key.
          if (f == bound && l == bound) return take_all(n);
          if (bound < f || l < bound) return;  // the bound lies outside this subtree
          break;
        case RangeOrdering::Less:
          // Keys only grow from first to last. If the first fails Less, all fail; if the last
          // passes, all pass. E.g. with bound "m" exclusive, "a".."k" is taken whole, "n".."z"
          // skipped, and "h".."p" descended.
          if (!pass(f)) return;
          if (pass(l)) return take_all(n);
          break;
        case RangeOrdering::Greater:
          // The mirror of Less. If the first key passes Greater, every key does; if the last
          // fails, none does.
          if (pass(f)) return take_all(n);
          if (!pass(l)) return;
          break;
      }
    }
    // On descent, the node's own key is tested alone: in ascending order before its children, in
    // descending order after them.
    if (!desc && n->terminal && pass(n->terminal->key)) out.push_back(&n->terminal->value);
    stack.push_back(Frame{n, Iter(n->children, dir)});
  };
  enter(root_.get());
  while (!stack.empty()) {
    if (out.size() >= limit) return;
    Frame& f = stack.back();
    if (const Node* c = f.it.next()) {
      enter(c);
    } else {
      const Node* n = f.n;
      stack.pop_back();
      // Rechecks the limit, since the children just visited may have filled `out`.
      if (desc && n->terminal && out.size() < limit && pass(n->terminal->key))
        out.push_back(&n->terminal->value);
    }
  }
}

template <class V>
std::optional<std::string_view> ArtMap<V>::first_key() const {
  if (!root_) return std::nullopt;
  // first_node gives nullptr only for a root with no key anywhere below it.
  const Node* n = first_node(root_.get());
  if (!n) return std::nullopt;
  return std::string_view(n->terminal->key);
}

template <class V>
std::optional<std::string_view> ArtMap<V>::last_key() const {
  if (!root_) return std::nullopt;
  const Node* n = last_node(root_.get());
  if (!n) return std::nullopt;
  return std::string_view(n->terminal->key);
}

// Finds the node whose spelled path ends exactly at `path`, with or without a terminal, unlike
// get.
template <class V>
const typename ArtMap<V>::Node* ArtMap<V>::find_node(std::string_view path) const {
  const Node* node = root_.get();
  std::size_t p = 0;
  while (node) {
    if (!path.substr(p).starts_with(node->prefix)) return nullptr;
    p += node->prefix.size();
    if (p == path.size()) return node;
    node = node->children.get(static_cast<std::uint8_t>(path[p]));
    p += 1;
  }
  return nullptr;
}

template <class V>
int ArtMap<V>::debug_children_capacity(std::string_view path) const {
  const Node* n = find_node(path);
  return n ? n->children.capacity() : 0;
}

template <class V>
int ArtMap<V>::debug_node48_slot(std::string_view path, std::uint8_t byte) const {
  const Node* n = find_node(path);
  return n ? n->children.node48_slot(byte) : -1;
}

template <class V>
std::string ArtMap<V>::debug_check_invariants() const {
  // With no root, the tree is consistent only when its count is 0.
  if (!root_) return length_ == 0 ? "" : "length without root";
  std::uint64_t terminals = 0;
  struct Item {
    const Node* n;
    std::string spelled;  // key bytes before this node's prefix
  };
  std::vector<Item> stack{{root_.get(), std::string()}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    const Node* n = it.n;
    const bool is_root = n == root_.get();
    // The full path through the end of this node's prefix, which any terminal key here must equal.
    std::string here = it.spelled + n->prefix;
    if (std::string e = n->children.check(); !e.empty()) return e;
    const std::size_t cnt = n->children.count();
    // The kind must be the one rebuild picks for this count.
    const int want = cnt <= 4 ? 4 : cnt <= 16 ? 16 : cnt <= 48 ? 48 : 256;
    if (n->children.capacity() != want) return "child set of the wrong kind for its count";
    if (n->terminal) {
      ++terminals;
      if (n->terminal->key != here) return "terminal key differs from its path";
    }
    // The merge rule: a non-root node without a value keeps at least two children.
    if (!is_root && !n->terminal && cnt < 2)
      return "non-root node without terminal has fewer than two children";
    if (is_root && !n->terminal && cnt == 0) return "empty root kept";
    typename decltype(n->children)::Iter ci(n->children, ScanDirection::Ascending);
    std::uint8_t b = 0;
    while (const Node* c = ci.next(&b)) stack.push_back(Item{c, here + static_cast<char>(b)});
  }
  return terminals == length_ ? "" : "length differs from the number of terminals";
}

// The template members are defined only in this file, so this explicit instantiation is what
// provides them for IdList.
template class ArtMap<IdList>;

}  // namespace vizodozav
