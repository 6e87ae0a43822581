// Memtable: skiplist nodes and entries live in one arena, freed all at once.
#include "memtable/memtable.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace varnel {

// Entry layout after the node's next pointers is kept in the node header:
// key (user key + 8-byte trailer) and value, copied into the arena.
struct Memtable::Node {
  const char* key;  // internal key bytes
  std::uint32_t key_len;
  std::uint32_t value_len;
  const char* value;
  // Declared with one link, but new_node allocates height - 1 more right behind the node, so this
  // must stay the last field.
  std::atomic<Node*> next_[1];

  // Acquire pairs with the release in set_next: a reader that sees a node also sees the key, value
  // and links written before it was published.
  Node* next(int level) const { return next_[level].load(std::memory_order_acquire); }
  void set_next(int level, Node* n) { next_[level].store(n, std::memory_order_release); }
  std::string_view ikey() const { return {key, key_len}; }
};

namespace {
constexpr std::size_t kBlockSize = 4 << 20;
}

ArenaBlock::ArenaBlock(std::size_t size) : size_(size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

ArenaBlock::~ArenaBlock() {
  // data_ is null in a block that was moved from, as happens when blocks_ grows.
  if (data_ != nullptr) ::munmap(data_, size_);
}

Memtable::Memtable() {
  head_ = new_node({}, 0, {}, kMaxHeight);
  for (int i = 0; i < kMaxHeight; ++i) head_->set_next(i, nullptr);
}

Memtable::~Memtable() = default;

char* Memtable::allocate(std::size_t n) {
  // Rounds up to a multiple of 8 to keep nodes aligned: 13 becomes 16.
  n = (n + 7) & ~std::size_t{7};
  if (n > alloc_left_) {
    // A request above 1 MiB that does not fit gets its own mapping, and the current block keeps
    // its remaining room for later ones.
    if (n > kBlockSize / 4) {
      blocks_.emplace_back(n);
      size_.fetch_add(n, std::memory_order_relaxed);
      return blocks_.back().data();
    }
    // The rest of the old block is given up; that is under 1 MiB, since it was too small for n.
    blocks_.emplace_back(kBlockSize);
    alloc_ptr_ = blocks_.back().data();
    alloc_left_ = kBlockSize;
  }
  char* p = alloc_ptr_;
  alloc_ptr_ += n;
  alloc_left_ -= n;
  return p;
}

Memtable::Node* Memtable::new_node(std::string_view user_key, std::uint64_t trailer,
                                   std::string_view value, int height) {
  std::size_t node_size = sizeof(Node) + sizeof(std::atomic<Node*>) * (height - 1);
  // Node, links, key and value share one allocation, so the arena frees them together.
  char* mem = allocate(node_size + user_key.size() + 8 + value.size());
  Node* n = new (mem) Node;
  for (int i = 1; i < height; ++i) new (&n->next_[i]) std::atomic<Node*>(nullptr);
  char* kp = mem + node_size;
  if (!user_key.empty()) std::memcpy(kp, user_key.data(), user_key.size());
  std::memcpy(kp + user_key.size(), &trailer, 8);
  char* vp = kp + user_key.size() + 8;
  if (!value.empty()) std::memcpy(vp, value.data(), value.size());
  n->key = kp;
  n->key_len = static_cast<std::uint32_t>(user_key.size() + 8);
  n->value = vp;
  n->value_len = static_cast<std::uint32_t>(value.size());
  return n;
}

// Each further level is reached with a chance of 1 in 4, so about 3/4 of nodes have height 1 and
// 3/16 height 2.
int Memtable::random_height() {
  int h = 1;
  while (h < kMaxHeight) {
    rnd_ ^= rnd_ << 13;
    rnd_ ^= rnd_ >> 7;
    rnd_ ^= rnd_ << 17;
    if ((rnd_ & 3) != 0) break;
    ++h;
  }
  return h;
}

// Moves right while the next key is smaller, otherwise drops a level, and returns null when no key
// is >= ikey. prev is filled only for levels below max_height_.
Memtable::Node* Memtable::find_greater_or_equal(std::string_view ikey, Node** prev) const {
  Node* x = head_;
  int level = max_height_.load(std::memory_order_relaxed) - 1;
  while (true) {
    Node* next = x->next(level);
    if (next != nullptr && compare_internal(next->ikey(), ikey) < 0) {
      x = next;
    } else {
      if (prev != nullptr) prev[level] = x;
      if (level == 0) return next;
      --level;
    }
  }
}

void Memtable::add(std::uint64_t seq, ValueType type, std::string_view key,
                   std::string_view value) {
  std::string ikey;
  ikey.reserve(key.size() + 8);
  append_internal_key(ikey, key, seq, type);
  Node* prev[kMaxHeight];
  find_greater_or_equal(ikey, prev);
  int height = random_height();
  int cur = max_height_.load(std::memory_order_relaxed);
  if (height > cur) {
    // The search left prev unset at these levels. A reader that sees the new height early finds
    // null links in head_ and just drops down.
    for (int i = cur; i < height; ++i) prev[i] = head_;
    max_height_.store(height, std::memory_order_relaxed);
  }
  Node* n = new_node(key, pack_trailer(seq, type), value, height);
  // Links from the bottom up, setting the node's own link before the store that publishes it. A
  // reader arriving at level i therefore finds the links at i and below ready to follow.
  for (int i = 0; i < height; ++i) {
    n->next_[i].store(prev[i]->next(i), std::memory_order_relaxed);
    prev[i]->set_next(i, n);
  }
  size_.fetch_add(key.size() + value.size() + 8 + sizeof(Node) + 8 * height,
                  std::memory_order_relaxed);
  if (seq > max_seq_.load(std::memory_order_relaxed))
    max_seq_.store(seq, std::memory_order_release);
  count_.fetch_add(1, std::memory_order_release);
}

bool Memtable::get(std::string_view key, Found* out) const {
  std::string ikey;
  ikey.reserve(key.size() + 8);
  append_internal_key(ikey, key, kMaxSeqno, ValueType::Value);
  // The trailer of the lookup key sorts before every real entry of the same user key.
  ikey.replace(ikey.size() - 8, 8, std::string(8, '\xff'));
  Node* n = find_greater_or_equal(ikey, nullptr);
  // The search may stop at a larger user key, which means `key` has no entry. A tombstone counts
  // as found, so callers must look at out->type.
  if (n == nullptr || compare_user(user_key_of(n->ikey()), key) != 0) return false;
  out->type = type_of(n->ikey());
  // Points into the arena, so it is valid only while the memtable lives.
  out->value = std::string_view(n->value, n->value_len);
  return true;
}

void Memtable::Iter::seek_to_first() { node_ = m_->head_->next(0); }
void Memtable::Iter::seek(std::string_view internal_key) {
  node_ = m_->find_greater_or_equal(internal_key, nullptr);
}
void Memtable::Iter::next() { node_ = static_cast<const Node*>(node_)->next(0); }
std::string_view Memtable::Iter::internal_key() const {
  return static_cast<const Node*>(node_)->ikey();
}
std::string_view Memtable::Iter::value() const {
  auto n = static_cast<const Node*>(node_);
  return {n->value, n->value_len};
}

}  // namespace varnel
