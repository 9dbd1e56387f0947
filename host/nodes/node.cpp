// JNode as a value type: shared storage with copy-on-write, reading and
// changing nodes, and the hash index over the member names of large objects.
#include <bit>
#include <chrono>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "nodes_internal.h"

using R = JNodeRep;

namespace {

// Member names are hashed with XXH3 over every byte, seeded once per process:
// names come from texts a peer sends, and without knowing the seed it cannot
// pick names that share buckets.
uint64_t process_seed() noexcept {
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  reinterpret_cast<uintptr_t>(&process_seed);
  try {
    std::random_device device;
    seed ^= (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy source: the clock and the load address still vary.
  }
  return seed;
}
const uint64_t kHashSeed = process_seed();

// The node that child() and friends hand out for a missing name, cleared on
// every hand-out so that what a caller stored there never shows again.
JNode& scratch_slot() noexcept {
  KES_STATIC_TLS static thread_local JNode node;
  return node;
}

JNode& scratch() noexcept {
  JNode& node = scratch_slot();
  R::release(node);
  R::init(node);
  return node;
}

size_t items_bytes(uint64_t capacity) {
  if (capacity > (SIZE_MAX - sizeof(JItems)) / sizeof(JNode)) throw std::bad_alloc();
  return sizeof(JItems) + static_cast<size_t>(capacity) * sizeof(JNode);
}

JItems* new_items(uint64_t capacity) {
  auto* c = static_cast<JItems*>(host_alloc(items_bytes(capacity)));
  c->refs = 1;
  c->home = 0;
  c->count = 0;
  c->capacity = capacity;
  c->index = nullptr;
  return c;
}

size_t index_bytes(uint64_t table_size, uint64_t slots) noexcept {
  return sizeof(JIndex) + table_size * sizeof(JIndexEntry) + slots * sizeof(uint32_t);
}

// A copy of c's index for a block holding the same children at the same
// slots, or null when c has none or there is no memory for it (the index is
// only a cache: it is built again on demand).
JIndex* copy_index(const JItems* c) noexcept {
  const JIndex* x = c->index;
  if (!x) return nullptr;
  const size_t bytes = index_bytes(uint64_t{x->mask} + 1, x->slots);
  void* block = nullptr;
  try {
    block = host_alloc_unzeroed(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::memcpy(block, x, bytes);
  return static_cast<JIndex*>(block);
}

// A private copy of the first n of c's children with room for `capacity`;
// c loses one owner. A copy of all of c's written children takes a copy of
// its name index too: the members sit at the same slots under the same
// names, so the copy's lookups need not hash them all again.
JItems* copy_items(JItems* c, uint64_t n, uint64_t capacity) {
  JItems* fresh = new_items(capacity < n ? n : capacity);
  if (n == c->count) fresh->index = copy_index(c);
  const uint8_t slot_bits = fresh->index ? R::kSlotBits : R::kInItems;
  const JNode* from = c->items();
  JNode* to = fresh->items();
  for (uint64_t i = 0; i < n; ++i) {
    R::retain(from[i]);
    std::memcpy(R::raw(to[i]), R::raw(from[i]), sizeof(JNode));
    R::set_bits(to[i], static_cast<uint8_t>((R::bits(to[i]) & ~R::kSlotBits) | slot_bits));
  }
  fresh->count = n;
  jref_drop(c->refs);  // c keeps other owners: it was shared
  return fresh;
}

// Gives back the children of c from slot n on, which c's only owner does
// not see (other owners appended them and went since). The name index may
// point past n: it goes, and is built again on demand.
void trim(JItems* c, uint64_t n) noexcept {
  JNode* it = c->items();
  for (uint64_t i = n; i < c->count; ++i) R::release(it[i]);
  c->count = n;
  if (c->index) {
    host_free(c->index);
    c->index = nullptr;
  }
}

// Storage n alone holds, with exactly its own children in it, for writing
// to them.
void unshare(JNode& n) {
  JItems* c = R::items(n);
  if (!c) return;
  const uint64_t length = R::length(n);
  if (c->refs > 1) {
    R::store(n, R::kValue, copy_items(c, length, length));
  } else if (c->count > length) {
    trim(c, length);
  }
}

// ---- member-name index ----------------------------------------------------

bool name_at(JItems* c, uint32_t slot, uint32_t hash, JIndex* x, std::string_view name) {
  return x->slot_hash()[slot] == hash && R::name(c->items()[slot]) == name;
}

// Enters `slot` under its name unless an earlier member holds that name.
void index_enter(JItems* c, JIndex* x, uint32_t slot, uint32_t hash, std::string_view name) {
  JIndexEntry* t = x->table();
  uint32_t p = hash & x->mask;
  while (t[p].slot_plus_one) {
    const uint32_t other = t[p].slot_plus_one - 1;
    if (t[p].hash == hash && R::name(c->items()[other]) == name) {
      if (slot < other) t[p].slot_plus_one = slot + 1;
      ++x->duplicates;
      return;
    }
    p = (p + 1) & x->mask;
  }
  t[p].hash = hash;
  t[p].slot_plus_one = slot + 1;
}

// A new index over c's members with room for `slots` members, or null when
// c is too large for 32-bit slots. Throws bad_alloc.
JIndex* build_index(JItems* c, uint64_t slots) {
  if (slots < c->count) slots = c->count;
  if (slots >= (uint64_t{1} << 31)) return nullptr;
  uint64_t size = 16;
  while (size < 2 * slots) size *= 2;
  auto* x = static_cast<JIndex*>(host_alloc(index_bytes(size, slots)));
  x->mask = static_cast<uint32_t>(size - 1);
  x->slots = static_cast<uint32_t>(slots);
  x->duplicates = 0;
  JNode* it = c->items();
  uint32_t* hashes = x->slot_hash();
  for (uint32_t i = 0; i < c->count; ++i) {
    const std::string_view name = R::name(it[i]);
    const uint32_t h = R::hash(name);
    hashes[i] = h;
    index_enter(c, x, i, h, name);
    R::set_bits(it[i], R::bits(it[i]) | R::kIndexed);
  }
  return x;
}

void drop_index(JItems* c) noexcept {
  host_free(c->index);
  c->index = nullptr;
}

// Brings c's index up to date with renames of its members after it was made.
void reindex(JItems* c, uint32_t slot) noexcept {
  JIndex* x = c->index;
  if (x->duplicates) {
    // Which member inherits a shadowed name is not known here; start over.
    drop_index(c);
    return;
  }
  JIndexEntry* t = x->table();
  uint32_t* hashes = x->slot_hash();
  uint32_t p = hashes[slot] & x->mask;
  while (t[p].slot_plus_one && t[p].slot_plus_one != slot + 1) p = (p + 1) & x->mask;
  if (t[p].slot_plus_one) {
    // Backward-shift deletion keeps every probe chain unbroken.
    uint32_t hole = p, q = p;
    for (;;) {
      q = (q + 1) & x->mask;
      if (!t[q].slot_plus_one) break;
      const uint32_t home = t[q].hash & x->mask;
      const bool stays = hole <= q ? (hole < home && home <= q) : (hole < home || home <= q);
      if (stays) continue;
      t[hole] = t[q];
      hole = q;
    }
    t[hole] = JIndexEntry{0, 0};
  }
  const std::string_view name = R::name(c->items()[slot]);
  hashes[slot] = R::hash(name);
  index_enter(c, x, slot, hashes[slot], name);
}

// The children block that n, a node with kInItems, lives in. Every node in a
// block has kInItems in its last byte (kBits), and the byte before the first
// node, the high byte of the header's capacity, never has it; so the walk
// back from n stops at the first node of its block.
static_assert(JNodeRep::kBits == sizeof(JNode) - 1);
static_assert(offsetof(JItems, capacity) + sizeof(JItems::capacity) == sizeof(JItems));
static_assert(std::endian::native == std::endian::little);
static_assert(SIZE_MAX / sizeof(JNode) >> 56 < JNodeRep::kInItems);  // capacity's high byte
JItems* owner(JNode& n) noexcept {
  const unsigned char* first = R::raw(n);
  while (first[-1] & R::kInItems) first -= sizeof(JNode);
  return reinterpret_cast<JItems*>(const_cast<unsigned char*>(first)) - 1;
}

// Parses the canonical decimal text of 1 <= k <= count; 0 when it is not one.
uint64_t element_number(std::string_view name, uint64_t count) noexcept {
  if (name.empty() || name.size() > 20 || name[0] < '1' || name[0] > '9') return 0;
  uint64_t k = 0;
  for (char ch : name) {
    if (ch < '0' || ch > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (k > (UINT64_MAX - digit) / 10) return 0;
    k = k * 10 + digit;
  }
  return k <= count ? k : 0;
}

int64_t find_slot(const JNode& n, std::string_view name) noexcept {
  JItems* c = R::items(n);
  switch (R::kind(n)) {
    case JNodeKind::Object:
      return c ? R::lookup(c, R::length(n), name) : -1;
    case JNodeKind::Array:
      if (c) {
        const uint64_t k = element_number(name, R::length(n));
        if (k) return static_cast<int64_t>(k - 1);
      }
      return -1;
    default:
      return -1;
  }
}

// The slots on the way from root's children down to target, through
// containers that root alone holds (only those can contain a node that a
// caller still has a mutable reference to). Empty when target is elsewhere.
struct Path {
  struct Step {
    JItems* items;
    uint64_t length;  // of the node holding items
    uint64_t next;
  };
  Step* steps = nullptr;
  size_t depth = 0, capacity = 0;
  ~Path() { host_free(steps); }
  void push(JItems* c, uint64_t length) {
    if (depth == capacity) {
      size_t grown = capacity ? capacity * 2 : 16;
      steps = static_cast<Step*>(host_realloc(steps, grown * sizeof(Step)));
      capacity = grown;
    }
    steps[depth++] = Step{c, length, 0};
  }
};

bool uniquely_held(const JNode& n) noexcept {
  JItems* c = R::is_container(n) ? R::items(n) : nullptr;
  return c && c->refs == 1 && R::length(n);
}

bool find_path(const JNode& root, const JNode* target, Path& path) {
  path.push(R::items(root), R::length(root));
  while (path.depth) {
    Path::Step& top = path.steps[path.depth - 1];
    JNode* it = top.items->items();
    if (top.next == 0 && target >= it && target < it + top.length) {
      top.next = static_cast<uint64_t>(target - it);
      return true;
    }
    while (top.next < top.length && !uniquely_held(it[top.next])) ++top.next;
    if (top.next == top.length) {
      --path.depth;
      if (path.depth) ++path.steps[path.depth - 1].next;
      continue;
    }
    path.push(R::items(it[top.next]), R::length(it[top.next]));
  }
  return false;
}

// A copy of source for storing at target. When target lies inside source,
// the containers between them are copied so the result cannot hold itself.
JNode copy_for(const JNode& source, const JNode& target) {
  if (!(R::bits(target) & R::kInItems) || !uniquely_held(source)) return JNode(source);
  Path path;
  if (!find_path(source, &target, path)) return JNode(source);
  JNode copy(source);
  JNode* cur = &copy;
  for (size_t level = 0; level < path.depth; ++level) {
    unshare(*cur);
    cur = &R::items(*cur)->items()[path.steps[level].next];
  }
  return copy;
}

// Whether target lies inside source's storage, where a move of source into
// target would make a tree that holds itself.
bool lies_inside(const JNode& source, const JNode& target) {
  if (!(R::bits(target) & R::kInItems) || !uniquely_held(source)) return false;
  Path path;
  return find_path(source, &target, path);
}

// Replaces what self holds with what src holds; src ends as a fresh node.
void take(JNode& self, JNode& src) noexcept {
  const uint8_t slot = R::bits(self) & R::kSlotBits;
  const bool renamed = (slot & R::kIndexed) && R::name(self) != R::name(src);
  R::release(self);
  std::memcpy(R::raw(self), R::raw(src), sizeof(JNode));
  R::set_bits(self, static_cast<uint8_t>((R::bits(self) & ~R::kSlotBits) | slot));
  R::init(src);
  if (renamed) R::note_rename(self);
}

// Whether `from`, or a node below it, holds c: such a node cannot go into
// c, which would then hold itself. Looks at about `budget` nodes and 64
// levels at most; past that the answer is yes.
bool may_hold(const JNode& from, const JItems* c, uint64_t budget) noexcept {
  if (!R::is_container(from) || !R::items(from)) return false;
  struct Level {
    const JNode* next;
    const JNode* end;
  };
  Level levels[64];
  size_t depth = 0;
  auto enter = [&](const JNode& n) {
    JItems* items = R::items(n);
    const uint64_t length = R::length(n);
    if (items == c || depth == 64 || length > budget) return false;
    budget -= length;
    levels[depth++] = Level{items->items(), items->items() + length};
    return true;
  };
  if (!enter(from)) return true;
  while (depth) {
    Level& top = levels[depth - 1];
    if (top.next == top.end) {
      --depth;
      continue;
    }
    const JNode& n = *top.next++;
    if (R::is_container(n) && R::items(n) && !enter(n)) return true;
  }
  return false;
}

// Room for one more child after n's own, in storage where n's children end
// its written part (strong guarantee: on bad_alloc nothing visible changed).
// Storage that n shares with other nodes takes the child in place when n
// sees all of it written and it has room: the others see only their own
// children, so none of them sees the new one, and a node appended to a
// shared member of a document costs no copy. The child `next` must not hold
// the storage, so that it cannot end up holding itself.
JItems* reserve_one(JNode& n, const JNode& next) {
  JItems* c = R::items(n);
  if (!c) {
    c = new_items(4);
    R::set_items(n, c, 0);
    return c;
  }
  const uint64_t length = R::length(n);
  if (length >= R::kMaxLength) throw std::bad_alloc();
  // Room grows geometrically from the element count. A shared block's
  // capacity says nothing of this copy (it may have been grown for another
  // owner), and sizing from it would double the room on every unshare.
  const uint64_t need = length + 1;
  const uint64_t grown = need < 4 ? 4 : 2 * length;
  const bool in_place = c->refs > 1 && length == c->count && c->capacity >= need &&
                        !may_hold(next, c, length < 64 ? 64 : length);
  if (in_place) {
    // Nothing to do but the index below.
  } else if (c->refs > 1) {
    c = copy_items(c, length, grown);
    R::store(n, R::kValue, c);
  } else {
    if (c->count > length) trim(c, length);
  }
  if (!in_place && c->capacity < need) {
    if (c->home) {
      // In a parser's chunk: the children move to a block of their own.
      JItems* fresh = new_items(grown);
      std::memcpy(static_cast<void*>(fresh->items()), c->items(), c->count * sizeof(JNode));
      fresh->count = c->count;
      fresh->index = c->index;
      jblock_free(c, c->home);
      c = fresh;
    } else {
      c = static_cast<JItems*>(host_realloc(c, items_bytes(grown)));
      c->capacity = grown;
    }
    R::store(n, R::kValue, c);
  }
  if (c->index && need > c->index->slots) {
    JIndex* x = build_index(c, grown);
    host_free(c->index);
    c->index = x;
  }
  return c;
}

void reset_value(JNode& n, JNodeKind kind) noexcept {
  R::release_value(n);
  unsigned char* r = R::raw(n);
  std::memset(r + R::kValue, 0, R::kBits - R::kValue);
  uint8_t b = static_cast<uint8_t>((r[R::kBits] & (R::kNameHeap | R::kSlotBits)) | static_cast<uint8_t>(kind));
  if (kind == JNodeKind::Number) b |= R::kInteger;
  r[R::kBits] = b;
}

template <class Int>
Int saturate(double d) noexcept {
  if (std::isnan(d)) return 0;
  constexpr double top = static_cast<double>(std::numeric_limits<Int>::max());  // 2^31-1 or 2^63 rounded up
  constexpr double bottom = static_cast<double>(std::numeric_limits<Int>::min());
  if (d >= top) return std::numeric_limits<Int>::max();
  if (d <= bottom) return std::numeric_limits<Int>::min();
  return static_cast<Int>(d);
}

}  // namespace

// ---- JNodeRep ---------------------------------------------------------------

JText* JNodeRep::new_text(const char* bytes, size_t length) {
  if (length > SIZE_MAX - sizeof(JText) - 1) throw std::bad_alloc();
  auto* t = static_cast<JText*>(host_alloc(sizeof(JText) + length + 1));
  t->refs = 1;
  t->home = 0;
  t->length = length;
  std::memcpy(t->bytes(), bytes, length);
  t->bytes()[length] = 0;
  return t;
}

void JNodeRep::release_items(JItems* c) noexcept {
  if (c->index) host_free(c->index);
  c->next_dead = nullptr;
  JItems* dead = c;
  while (dead) {
    JItems* cur = dead;
    dead = cur->next_dead;
    JNode* it = cur->items();
    for (uint64_t i = 0, n = cur->count; i < n; ++i) {
      const uint8_t b = bits(it[i]);
      if (b & kNameHeap) release_text(name_text(it[i]));
      if (b & kValueHeap) {
        release_text(value_text(it[i]));
      } else if ((b & kKindMask) >= 4) {
        JItems* sub = items(it[i]);
        if (sub && jref_drop(sub->refs)) {
          if (sub->index) host_free(sub->index);
          sub->next_dead = dead;
          dead = sub;
        }
      }
    }
    jblock_free(cur, cur->home);
  }
}

uint32_t JNodeRep::hash(std::string_view s) noexcept {
  return static_cast<uint32_t>(XXH3_64bits_withSeed(s.data(), s.size(), kHashSeed));
}

namespace {

// lookup for an Object with an index (or big enough for one); -2 when the
// index cannot be had, and the members are to be scanned.
KES_NOINLINE int64_t lookup_indexed(JItems* c, std::string_view name) noexcept {
  if (!c->index) {
    try {
      c->index = build_index(c, c->count);
    } catch (const std::bad_alloc&) {
      // Only a cache: without memory for it the members are scanned.
    }
  }
  JIndex* x = c->index;
  if (!x) return -2;
  const uint32_t h = R::hash(name);
  const JIndexEntry* t = x->table();
  for (uint32_t p = h & x->mask; t[p].slot_plus_one; p = (p + 1) & x->mask) {
    if (t[p].hash == h && name_at(c, t[p].slot_plus_one - 1, h, x, name)) return t[p].slot_plus_one - 1;
  }
  return -1;
}

}  // namespace

int64_t JNodeRep::lookup(JItems* c, uint64_t length, std::string_view name) noexcept {
  if (c->index || length >= kIndexThreshold) {
    // The index holds the first slot of each name over all the block's
    // written children: a first slot past this node's own is a name that
    // none of them has.
    const int64_t slot = lookup_indexed(c, name);
    if (slot != -2) return static_cast<uint64_t>(slot) < length || slot < 0 ? slot : -1;
  }
  const JNode* it = c->items();
  const uint64_t n = length;
  if (name.size() <= kNameInline) {
    // Such a name is always inline: its bytes at the start of the node, the
    // room left after them in byte kNameInline. One masked 8-byte
    // comparison a member, of the name's bytes and the room byte together,
    // without a call; a member whose name is a JText (a pointer in those
    // bytes) is told by its flag once the bytes match.
    static constexpr unsigned char kMasks[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const size_t size = name.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    // The wanted bytes are put together in a register (stored one by one
    // and read back as one word, they would wait on stores the processor
    // cannot forward), from loads inside the name: two 4-byte ones that
    // overlap for 4 to 7 bytes, the first, middle and last byte below.
    uint64_t want = 0;
    if (size >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, bytes, 4);
      std::memcpy(&tail, bytes + size - 4, 4);
      want = head | uint64_t{tail} << (8 * (size - 4));
    } else if (size > 0) {
      want = bytes[0] | uint64_t{bytes[size / 2]} << (8 * (size / 2)) | uint64_t{bytes[size - 1]} << (8 * (size - 1));
    }
    want |= uint64_t{kNameInline - size} << (8 * kNameInline);
    uint64_t mask;
    std::memcpy(&mask, kMasks + 8 - size, 8);  // 0xFF in the name's bytes
    mask |= uint64_t{0xFF} << (8 * kNameInline);
    for (uint64_t i = 0; i < n; ++i) {
      const unsigned char* r = raw(it[i]);
      uint64_t have;
      std::memcpy(&have, r, 8);
      if (((have ^ want) & mask) == 0 && !(r[kBits] & kNameHeap)) return static_cast<int64_t>(i);
    }
    return -1;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (JNodeRep::name(it[i]) == name) return static_cast<int64_t>(i);
  }
  return -1;
}

// The member may have been reached through a reference its object cannot
// see, on any thread: the object's index is brought up to date at once, in
// the object itself.
void JNodeRep::note_rename(JNode& n) noexcept {
  JItems* c = owner(n);
  if (c->index) reindex(c, static_cast<uint32_t>(&n - c->items()));
}

// ---- JNode ------------------------------------------------------------------

namespace {

// Moves what src holds into `fresh`, a node that holds nothing (a default
// node or the bytes of a slot being filled); src ends as a fresh node in
// its slot, as a move leaves it.
void move_into_fresh(JNode& fresh, JNode& src) noexcept {
  std::memcpy(R::raw(fresh), R::raw(src), sizeof(JNode));
  R::set_bits(fresh, static_cast<uint8_t>(R::bits(fresh) & ~R::kSlotBits));
  const uint8_t slot = R::bits(src) & R::kSlotBits;
  const bool renamed = (slot & R::kIndexed) && !R::name(src).empty();
  R::init(src, slot);
  if (renamed) R::note_rename(src);
}

}  // namespace

JNode::JNode(JNodeKind kind) noexcept {
  R::init(*this);
  if (static_cast<uint8_t>(kind) > static_cast<uint8_t>(JNodeKind::Object)) kind = JNodeKind::Null;
  rep_[R::kBits] = static_cast<uint8_t>(kind) | (kind == JNodeKind::Number ? R::kInteger : 0);
}

JNode::JNode(const JNode& other) noexcept {
  R::retain(other);
  std::memcpy(rep_, other.rep_, sizeof rep_);
  rep_[R::kBits] &= static_cast<uint8_t>(~R::kSlotBits);
}

JNode& JNode::operator=(const JNode& other) {
  if (this == &other) return *this;
  JNode copy = copy_for(other, *this);
  take(*this, copy);
  return *this;
}

JNode::~JNode() { R::release(*this); }

JNodeKind JNode::kind() const noexcept { return R::kind(*this); }

uint64_t JNode::child_count() const noexcept {
  if (!R::is_container(*this)) return 0;
  return R::length(*this);
}

namespace {

// A string with nothing to escape quoted straight into a block of its size.
char* quoted_plain_text(std::string_view t) {
  auto* text = static_cast<char*>(host_alloc_unzeroed(t.size() + 3));
  text[0] = '"';
  std::memcpy(text + 1, t.data(), t.size());
  text[t.size() + 1] = '"';
  text[t.size() + 2] = 0;
  return text;
}

}  // namespace

// A number's text, and a string's with nothing to escape, straight into a
// block of its size; anything else through the writer.
char* JNode::to_text() const {
  const JNodeKind kind = R::kind(*this);
  if (kind == JNodeKind::String) {
    const std::string_view t = R::text(*this);
    if (jscan::plain_end(t.data(), t.data() + t.size()) == t.data() + t.size()) return quoted_plain_text(t);
    return jn_to_text(*this, nullptr);
  }
  if (kind != JNodeKind::Number) return jn_to_text(*this, nullptr);
  char buffer[32];
  size_t length = 0;
  if (rep_[R::kBits] & R::kInteger) {
    length = R::format_integer(R::load<int64_t>(*this, R::kValue), buffer);
  } else if (KES_LIKELY(!R::number_kept(*this))) {
    length = R::format_real(R::load<double>(*this, R::kValue), buffer);
  } else {
    if (rep_[R::kBits] & R::kValueHeap) return jn_to_text(*this, nullptr);
    length = R::number_text(*this, buffer).size();  // unpacked in place
  }
  buffer[length] = 0;
  auto* text = static_cast<char*>(host_alloc_unzeroed(length + 1));
  jcopy_short(text, buffer, length + 1);
  return text;
}

char* JNode::string_value() const {
  if (R::kind(*this) != JNodeKind::String) return host_strdup("");
  const std::string_view t = R::text(*this);
  return host_strndup(t.data(), t.size());
}

int32_t JNode::int_value() const noexcept {
  if (R::kind(*this) != JNodeKind::Number) return 0;
  if (rep_[R::kBits] & R::kInteger) {
    const int64_t v = R::load<int64_t>(*this, R::kValue);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
  }
  return saturate<int32_t>(R::real(*this));
}

bool JNode::bool_value() const noexcept {
  return R::kind(*this) == JNodeKind::Boolean && rep_[R::kValue] != 0;
}

namespace {

// The length of a zero-terminated name: a short one, the common case, in a
// loop without a call.
size_t name_length(const char* name) noexcept {
  constexpr size_t kShort = 16;
  for (size_t n = 0; n < kShort; ++n) {
    if (name[n] == 0) return n;
  }
  return kShort + std::strlen(name + kShort);
}

}  // namespace

JNode& JNode::child(const char* name) {
  return jn_child(*this, name ? std::string_view(name, name_length(name)) : std::string_view());
}

bool JNode::holds_null() const noexcept { return this == &scratch_slot(); }

const char* JNode::node_name() const noexcept {
  if (rep_[R::kBits] & R::kNameHeap) return R::name_text(*this)->bytes();
  return reinterpret_cast<const char*>(rep_);
}

void JNode::rename(const char* name) { jn_rename(*this, name ? std::string_view(name) : std::string_view()); }

void JNode::append(const JNode& child) { jn_append(*this, child); }

void JNode::make_null() noexcept { reset_value(*this, JNodeKind::Null); }

void JNode::set_boolean(bool value) noexcept {
  reset_value(*this, JNodeKind::Boolean);
  rep_[R::kValue] = value ? 1 : 0;
}

void JNode::set_integer(int32_t value) noexcept { jn_set_integer64(*this, value); }

void JNode::set_real(double value) noexcept {
  reset_value(*this, JNodeKind::Number);
  rep_[R::kBits] &= static_cast<uint8_t>(~R::kInteger);
  R::store(*this, R::kValue, value);
}

void JNode::set_text(const char* text) { jn_set_text(*this, text ? std::string_view(text) : std::string_view()); }

void JNode::change_kind(JNodeKind kind) noexcept {
  if (static_cast<uint8_t>(kind) > static_cast<uint8_t>(JNodeKind::Object)) kind = JNodeKind::Null;
  if (kind == JNodeKind::Object && R::kind(*this) == JNodeKind::Array) {
    rep_[R::kBits] = static_cast<uint8_t>((rep_[R::kBits] & ~R::kKindMask) | static_cast<uint8_t>(kind));
    return;
  }
  reset_value(*this, kind);
}

// ---- the library's additions (kes_nodes_ext.h) --------------------------------

void jn_move_assign(JNode& node, JNode& source) {
  if (&node == &source) return;
  // Inside source: source keeps what holds this node, and this node a copy.
  if (lies_inside(source, node)) {
    node = source;
    return;
  }
  // Moved out first: source may live inside what this node releases.
  JNode moved;
  move_into_fresh(moved, source);
  take(node, moved);
}

JNode& jn_append(JNode& node, const JNode& child) {
  if (!R::is_container(node)) return scratch();
  JNode copy = copy_for(child, node);
  return jn_append_move(node, copy);
}

JNode& jn_append_move(JNode& node, JNode& child) {
  if (!R::is_container(node)) return scratch();
  JItems* c = R::items(node);
  if (c && &child >= c->items() && &child < c->items() + R::length(node)) {
    // One of this node's own children: growing would move it.
    JNode copy(child);
    return jn_append_move(node, copy);
  }
  if (lies_inside(child, node)) {
    // This node lies inside child: taking it would make it hold itself.
    JNode copy = copy_for(child, node);
    return jn_append_move(node, copy);
  }
  c = reserve_one(node, child);
  JNode& slot = c->items()[c->count];
  unsigned char* r = R::raw(slot);
  std::memcpy(r, R::raw(child), sizeof(JNode));
  const uint8_t was = R::bits(child) & R::kSlotBits;
  const bool renamed = (was & R::kIndexed) && !R::name(child).empty();
  R::init(child, was);
  r[R::kBits] = static_cast<uint8_t>((r[R::kBits] & ~R::kSlotBits) | R::kInItems | (c->index ? R::kIndexed : 0));
  if (JIndex* x = c->index) {
    const std::string_view name = R::name(slot);
    const uint32_t slot_number = static_cast<uint32_t>(c->count);
    x->slot_hash()[slot_number] = R::hash(name);
    index_enter(c, x, slot_number, x->slot_hash()[slot_number], name);
  }
  ++c->count;
  R::set_length(node, c->count);
  if (renamed) R::note_rename(child);
  return slot;
}

JNode& jn_child(JNode& node, std::string_view name) {
  const int64_t slot = find_slot(node, name);
  if (slot < 0) return scratch();
  unshare(node);
  return R::items(node)->items()[slot];
}

const JNode* jn_find(const JNode& node, std::string_view name) noexcept {
  const int64_t slot = find_slot(node, name);
  return slot < 0 ? nullptr : &R::items(node)->items()[slot];
}

const JNode& jn_at(const JNode& node, uint64_t index) noexcept {
  if (index >= node.child_count()) return scratch();
  return R::items(node)->items()[index];
}

JNode& jn_at(JNode& node, uint64_t index) {
  if (index >= node.child_count()) return scratch();
  unshare(node);
  return R::items(node)->items()[index];
}

uint64_t jn_child_capacity(const JNode& node) noexcept {
  if (!R::is_container(node)) return 0;
  JItems* c = R::items(node);
  return c ? c->capacity : 0;
}

std::string_view jn_name(const JNode& node) noexcept { return R::name(node); }

void jn_rename(JNode& node, std::string_view name) {
  if (R::name(node) == name) return;
  unsigned char* r = R::raw(node);
  JText* fresh = name.size() > R::kNameInline ? R::new_text(name.data(), name.size()) : nullptr;
  JText* old = (r[R::kBits] & R::kNameHeap) ? R::name_text(node) : nullptr;
  if (fresh) {
    R::store(node, R::kName, fresh);
    r[R::kBits] |= R::kNameHeap;
  } else {
    // The new name may be part of the old one.
    if (!name.empty()) std::memmove(r, name.data(), name.size());  // data may be null when empty
    r[name.size()] = 0;
    r[R::kNameInline] = static_cast<unsigned char>(R::kNameInline - name.size());
    r[R::kBits] &= static_cast<uint8_t>(~R::kNameHeap);
  }
  if (old) R::release_text(old);
  if (r[R::kBits] & R::kIndexed) R::note_rename(node);
}

bool jn_is_integer(const JNode& node) noexcept {
  return R::kind(node) == JNodeKind::Number && (R::bits(node) & R::kInteger);
}

int64_t jn_integer_value(const JNode& node) noexcept {
  if (R::kind(node) != JNodeKind::Number) return 0;
  if (R::bits(node) & R::kInteger) return R::load<int64_t>(node, R::kValue);
  return saturate<int64_t>(R::real(node));
}

double jn_real_value(const JNode& node) noexcept {
  if (R::kind(node) != JNodeKind::Number) return 0.0;
  return R::real(node);
}

std::string_view jn_string_view(const JNode& node) noexcept {
  if (R::kind(node) != JNodeKind::String) return std::string_view("", 0);
  return R::text(node);
}

void jn_set_integer64(JNode& node, int64_t value) noexcept {
  reset_value(node, JNodeKind::Number);
  R::store(node, R::kValue, value);
}

void jn_set_text(JNode& node, std::string_view text) {
  // Copied before the old value goes: text may point into it.
  unsigned char* r = R::raw(node);
  if (text.size() > R::kValueInline) {
    JText* fresh = R::new_text(text.data(), text.size());
    reset_value(node, JNodeKind::String);
    R::store(node, R::kValue, fresh);
    r[R::kBits] |= R::kValueHeap;
  } else {
    char buffer[R::kValueInline];
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());  // data may be null when empty
    reset_value(node, JNodeKind::String);
    std::memcpy(r + R::kValue, buffer, text.size());
    r[R::kValueLength] = static_cast<unsigned char>(text.size());
  }
}

// ---- heap nodes ---------------------------------------------------------------

JNode* jn_new(JNodeKind kind) {
  void* block = host_alloc(sizeof(JNode));
  return new (block) JNode(kind);
}

JNodeScalar jn_scalar(const JNode& node) noexcept {
  JNodeScalar s{};
  s.kind = R::kind(node);
  switch (s.kind) {
    case JNodeKind::Number:
      s.is_integer = (R::bits(node) & R::kInteger) != 0;
      if (s.is_integer) {
        s.integer = R::load<int64_t>(node, R::kValue);
      } else {
        s.real = R::real(node);
      }
      break;
    case JNodeKind::String:
      s.text = R::text(node);
      break;
    case JNodeKind::Boolean:
      s.boolean = R::raw(node)[R::kValue] != 0;
      break;
    default:
      break;
  }
  return s;
}

void jn_delete(JNode* node) noexcept {
  if (!node) return;
  node->~JNode();
  host_free(node);
}

JNode* jn_parse(const char* text) { return jn_parse(text, static_cast<JParseError*>(nullptr)); }
