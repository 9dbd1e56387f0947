// The JNode representation shared by the library's sources: the 24-byte node
// layout, shared texts, shared children, the parser's chunks and the
// member-name index.
#pragma once

#include <bit>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

#include "kes_compiler.h"
#include "kes_core.h"
#include "kes_core_ext.h"
#include "kes_nodes.h"
#include "kes_nodes_ext.h"
#include "kes_text.h"

// Scanning text 16 bytes at a time where the machine has SSE2 (every x86-64
// does), a byte at a time elsewhere. The 16-byte steps never read past `end`.
namespace jscan {

// Bytes that end a plain run of string content: '"', '\\' and controls.
inline constexpr auto kStop = [] {
  struct Table {
    bool stop[256];
  } t{};
  for (int i = 0; i < 0x20; ++i) t.stop[i] = true;
  t.stop[static_cast<unsigned char>('"')] = t.stop[static_cast<unsigned char>('\\')] = true;
  return t;
}();

inline bool is_space(unsigned char ch) noexcept { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t'; }

#if defined(__SSE2__)
// Bit i set when byte i of the block is '"', '\\' or below 0x20.
inline unsigned stop_mask(__m128i x) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first byte at or after p that ends a plain run, or end.
inline const char* plain_end(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned m = stop_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (m) return p + std::countr_zero(m);
    p += 16;
  }
#endif
  while (p < end && !kStop.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The first byte at or after p that is not JSON white space, or end.
inline const char* space_end(const char* p, const char* end) noexcept {
  if (p == end || !is_space(static_cast<unsigned char>(*p))) return p;
  ++p;
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')),
                                                    _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
                                       _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')),
                                                    _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(space)) ^ 0xFFFFu;
    if (m) return p + std::countr_zero(m);
    p += 16;
  }
#endif
  while (p < end && is_space(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace jscan

// Copies n bytes, 1 <= n <= 32, as two fixed-size moves that may overlap:
// a short text without a call.
inline void jcopy_short(char* to, const char* from, size_t n) noexcept {
  if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Reference counts are plain 32-bit integers (a document and its copies
// belong to one thread at a time). A count that reaches its maximum stays
// there and its block is never released: that takes 2^32 nodes holding it,
// far more memory than any document has.
inline void jref_add(uint32_t& refs) noexcept {
  if (refs != UINT32_MAX) ++refs;
}
// Drops one reference; true when it was the last one.
inline bool jref_drop(uint32_t& refs) noexcept {
  if (refs == UINT32_MAX) return false;
  return --refs == 0;
}

// A block of the parser's storage: the texts and children of a parsed
// document are cut from a few chunks instead of one host block each. A chunk
// counts the blocks in it that are still held (and the parser's own hold
// while it fills it) and goes back to the host with the last of them.
struct JChunk {
  size_t live;
  size_t pad;
};

// Where a text or children block lives: `home` is 0 for a host block of its
// own, else the block's byte offset from the start of its JChunk.
inline void jblock_free(void* block, uint32_t home) noexcept {
  if (home == 0) {
    host_free(block);
    return;
  }
  auto* chunk = reinterpret_cast<JChunk*>(static_cast<char*>(block) - home);
  if (--chunk->live == 0) host_free(chunk);
}

// A shared, immutable byte string; the bytes follow the header and end with a
// zero byte that is not part of the length.
struct JText {
  uint32_t refs;
  uint32_t home;
  size_t length;
  char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
};

struct JIndex;

// The children of an Array or Object, shared copy-on-write; the nodes follow
// the header. `count` is how far the block has been written: each node that
// holds the block sees its own first JNodeRep::length() of them (so one
// block serves copies that were appended to since), and every node below
// `count` holds its references until the block goes. A block being released reuses `index` as the link of the
// release list, so releasing a deep tree needs no memory. A block in a chunk
// never grows in place: it moves to a host block of its own first.
struct JItems {
  uint32_t refs;
  uint32_t home;
  uint64_t count;
  union {
    JIndex* index;     // name lookup for a large Object, built on demand
    JItems* next_dead;
  };
  uint64_t capacity;   // last: a member finds its block by it (node.cpp owner())
  JNode* items() noexcept { return reinterpret_cast<JNode*>(this + 1); }
};

// A bump arena over shared chunks: cuts text and children blocks from them, for the parser and the
// builder: the first chunk of `first` bytes (small documents stay small),
// each later one up to kChunk; blocks above kOwnBlock get a host block of
// their own, so a chunk's unused end and what a shared block keeps alive
// stay bounded. The arena holds its current chunk until drop().
struct JChunkArena {
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kOwnBlock = 8 * 1024;
  JChunk* chunk = nullptr;
  char* bump = nullptr;
  char* limit = nullptr;
  size_t next = 1024;  // size of the next chunk

  // `bytes` (a multiple of 8); `home` receives where the block lives.
  // Throws bad_alloc.
  void* carve(size_t bytes, uint32_t& home) {
    if (bytes > kOwnBlock) {
      home = 0;
      return host_alloc_unzeroed(bytes);  // text() and items() write every byte read
    }
    if (static_cast<size_t>(limit - bump) < bytes) fresh_chunk(bytes);
    char* block = bump;
    bump += bytes;
    ++chunk->live;
    home = static_cast<uint32_t>(block - reinterpret_cast<char*>(chunk));
    return block;
  }
  void fresh_chunk(size_t bytes) {
    size_t size = next < bytes + sizeof(JChunk) ? bytes + sizeof(JChunk) : next;
    auto* fresh = static_cast<JChunk*>(host_alloc_unzeroed(size));
    fresh->live = 1;
    drop();
    chunk = fresh;
    bump = reinterpret_cast<char*>(fresh + 1);
    limit = reinterpret_cast<char*>(fresh) + size;
    next = size * 4 < kChunk ? size * 4 : kChunk;
  }
  void drop() noexcept {
    if (chunk && --chunk->live == 0) host_free(chunk);
    chunk = nullptr;
    bump = limit = nullptr;
  }

  JText* text(const char* bytes, size_t length) {
    if (length > SIZE_MAX / 2) throw std::bad_alloc();
    uint32_t home;
    auto* t = static_cast<JText*>(carve((sizeof(JText) + length + 1 + 7) & ~size_t{7}, home));
    t->refs = 1;
    t->home = home;
    t->length = length;
    if (length) std::memcpy(t->bytes(), bytes, length);
    t->bytes()[length] = 0;
    return t;
  }
  // A block holding the n > 0 nodes at `nodes` (moved in bitwise).
  JItems* items(const JNode* nodes, size_t n) {
    uint32_t home;
    auto* c = static_cast<JItems*>(carve(sizeof(JItems) + n * sizeof(JNode), home));
    c->refs = 1;
    c->home = home;
    c->count = n;
    c->capacity = n;
    c->index = nullptr;
    std::memcpy(static_cast<void*>(c->items()), nodes, n * sizeof(JNode));
    return c;
  }
};

// Names too long for a node, shared within one parse or build: documents
// repeat their member names, so each distinct one is stored once. The table
// holds a reference on each text until release(), and stops taking new
// names at kMax.
struct JNameTable {
  struct Entry {
    uint32_t hash;
    JText* text;
  };
  static constexpr uint32_t kMax = 4096;
  Entry* slots = nullptr;
  uint32_t mask = 0;
  uint32_t used = 0;

  // The shared text for the name (longer than 7 bytes, with a reference for
  // the caller), made by arena when new. Throws bad_alloc.
  template <class Arena>
  JText* get(Arena& arena, const char* bytes, size_t length);
  void release() noexcept;
};

// Open addressing from name hash to the first member of that name.
struct JIndexEntry {
  uint32_t hash;
  uint32_t slot_plus_one;  // 0: empty
};

struct JIndex {
  uint32_t mask;         // table size - 1
  uint32_t slots;        // length of slot_hash (>= member count)
  uint32_t duplicates;   // members shadowed by an earlier one of the same name
  uint32_t pad;
  JIndexEntry* table() noexcept { return reinterpret_cast<JIndexEntry*>(this + 1); }
  uint32_t* slot_hash() noexcept { return reinterpret_cast<uint32_t*>(table() + mask + 1); }
};

// Objects with at least this many members are looked up through a JIndex.
inline constexpr uint64_t kIndexThreshold = 16;

struct JNodeRep {
  // Layout of JNode::rep_.
  static constexpr size_t kName = 0;       // 8 bytes
  static constexpr size_t kValue = 8;      // 14 bytes
  static constexpr size_t kLength = 16;     // 6 bytes: a container's own child count
  static constexpr size_t kValueLength = 22;
  static constexpr size_t kBits = 23;
  static constexpr size_t kNameInline = 7;
  static constexpr size_t kValueInline = 14;

  // kBits: kind in the low three bits, then flags.
  static constexpr uint8_t kKindMask = 0x07;
  static constexpr uint8_t kInteger = 0x08;      // Number holding an int64
  static constexpr uint8_t kNameHeap = 0x10;     // name is a JText
  static constexpr uint8_t kValueHeap = 0x20;    // value is a JText: a String, or a Number's text
  static constexpr uint8_t kInItems = 0x40;      // node lives inside a JItems
  static constexpr uint8_t kIndexed = 0x80;      // its JItems may have a JIndex
  static constexpr uint8_t kSlotBits = kInItems | kIndexed;

  static unsigned char* raw(JNode& n) noexcept { return n.rep_; }
  static const unsigned char* raw(const JNode& n) noexcept { return n.rep_; }

  static uint8_t bits(const JNode& n) noexcept { return n.rep_[kBits]; }
  static void set_bits(JNode& n, uint8_t b) noexcept { n.rep_[kBits] = b; }
  static JNodeKind kind(const JNode& n) noexcept { return static_cast<JNodeKind>(n.rep_[kBits] & kKindMask); }
  static bool is_container(const JNode& n) noexcept { return (n.rep_[kBits] & kKindMask) >= 4; }

  template <class T>
  static T load(const JNode& n, size_t at) noexcept {
    T v;
    std::memcpy(&v, n.rep_ + at, sizeof v);
    return v;
  }
  template <class T>
  static void store(JNode& n, size_t at, T v) noexcept {
    std::memcpy(n.rep_ + at, &v, sizeof v);
  }

  static JItems* items(const JNode& n) noexcept { return load<JItems*>(n, kValue); }
  static JText* value_text(const JNode& n) noexcept { return load<JText*>(n, kValue); }

  // A container's children are the first length() nodes of its JItems
  // (0 without one); lengths below 2^48 fit.
  static constexpr uint64_t kMaxLength = (uint64_t{1} << 48) - 1;
  // One 8-byte load, to the node's end, masked to its low 6 bytes: a copy of
  // 6 bytes into a local would be read back through a store the processor
  // cannot forward, a stall on every lookup.
  static uint64_t length(const JNode& n) noexcept { return load<uint64_t>(n, kLength) & kMaxLength; }
  // The same way: a later 8-byte load then reads what one store wrote.
  static void set_length(JNode& n, uint64_t v) noexcept {
    store<uint64_t>(n, kLength, (load<uint64_t>(n, kLength) & ~kMaxLength) | (v & kMaxLength));
  }
  static void set_items(JNode& n, JItems* c, uint64_t len) noexcept {
    store(n, kValue, c);
    set_length(n, len);
  }
  static JText* name_text(const JNode& n) noexcept { return load<JText*>(n, kName); }

  // A fresh Null node with an empty name and the given slot flags.
  static void init(JNode& n, uint8_t slot_bits = 0) noexcept {
    std::memset(n.rep_, 0, sizeof n.rep_);
    n.rep_[kNameInline] = kNameInline;
    n.rep_[kBits] = slot_bits;
  }

  static std::string_view name(const JNode& n) noexcept {
    if (n.rep_[kBits] & kNameHeap) {
      JText* t = name_text(n);
      return {t->bytes(), t->length};
    }
    return {reinterpret_cast<const char*>(n.rep_), kNameInline - n.rep_[kNameInline]};
  }
  static std::string_view text(const JNode& n) noexcept {
    if (n.rep_[kBits] & kValueHeap) {
      JText* t = value_text(n);
      return {t->bytes(), t->length};
    }
    return {reinterpret_cast<const char*>(n.rep_ + kValue), n.rep_[kValueLength]};
  }

  static JText* new_text(const char* bytes, size_t length);
  static void release_text(JText* t) noexcept {
    if (jref_drop(t->refs)) jblock_free(t, t->home);
  }
  // Releases the container of a node whose JItems count dropped to zero,
  // and everything only it held, without recursion.
  static void release_items(JItems* c) noexcept;

  // Releases what the node holds (name and value) and leaves the bytes stale.
  static void release(JNode& n) noexcept {
    const uint8_t b = n.rep_[kBits];
    if (b & kNameHeap) release_text(name_text(n));
    release_value(n);
  }
  static void release_value(JNode& n) noexcept {
    const uint8_t b = n.rep_[kBits];
    if (b & kValueHeap) {
      release_text(value_text(n));
    } else if ((b & kKindMask) >= 4) {
      JItems* c = items(n);
      if (c && jref_drop(c->refs)) release_items(c);
    }
  }
  // Takes one more reference on what the node holds (for a bitwise copy).
  static void retain(const JNode& n) noexcept {
    const uint8_t b = n.rep_[kBits];
    if (b & kNameHeap) jref_add(name_text(n)->refs);
    if (b & kValueHeap) {
      jref_add(value_text(n)->refs);
    } else if ((b & kKindMask) >= 4) {
      if (JItems* c = items(n)) jref_add(c->refs);
    }
  }

  // Copies the 0 to 16 bytes of an inline name or value without a call:
  // two loads and stores of 8 or 4 bytes that may overlap, or three single
  // bytes, all inside [bytes, bytes + length).
  static void copy_short(unsigned char* out, const char* bytes, size_t length) noexcept {
    if (length >= 8) {
      uint64_t head, last;
      std::memcpy(&head, bytes, 8);
      std::memcpy(&last, bytes + length - 8, 8);
      std::memcpy(out, &head, 8);
      std::memcpy(out + length - 8, &last, 8);
    } else if (length >= 4) {
      uint32_t head, last;
      std::memcpy(&head, bytes, 4);
      std::memcpy(&last, bytes + length - 4, 4);
      std::memcpy(out, &head, 4);
      std::memcpy(out + length - 4, &last, 4);
    } else if (length) {
      out[0] = static_cast<unsigned char>(bytes[0]);
      out[length / 2] = static_cast<unsigned char>(bytes[length / 2]);
      out[length - 1] = static_cast<unsigned char>(bytes[length - 1]);
    }
  }

  // Setting the name of a fresh node (no name held yet); a name too long to
  // sit in the node goes to make(bytes, length), which returns a JText and
  // may throw bad_alloc.
  template <class Make>
  static void put_name(JNode& n, const char* bytes, size_t length, Make&& make) {
    if (length <= kNameInline) {
      copy_short(n.rep_, bytes, length);  // bytes may be null when empty
      n.rep_[length] = 0;
      n.rep_[kNameInline] = static_cast<unsigned char>(kNameInline - length);
    } else {
      store(n, kName, make(bytes, length));
      n.rep_[kBits] |= kNameHeap;
    }
  }
  // Setting the String value of a node that holds no value, the same way.
  template <class Make>
  static void put_text(JNode& n, const char* bytes, size_t length, Make&& make) {
    uint8_t b = static_cast<uint8_t>((n.rep_[kBits] & ~(kKindMask | kInteger | kValueHeap)) |
                                     static_cast<uint8_t>(JNodeKind::String));
    if (length <= kValueInline) {
      copy_short(n.rep_ + kValue, bytes, length);
      n.rep_[kValueLength] = static_cast<unsigned char>(length);
    } else {
      store(n, kValue, make(bytes, length));
      b |= kValueHeap;
    }
    n.rep_[kBits] = b;
  }

  // Every byte of a name counts (XXH3, seeded per process).
  static uint32_t hash(std::string_view s) noexcept;

  // Name lookup in the first `length` children of an Object: the slot or -1.
  static int64_t lookup(JItems* c, uint64_t length, std::string_view name) noexcept;

  // Notes that a node with kIndexed changed its name.
  static void note_rename(JNode& n) noexcept;

  // Number text per the library's rules into out (room for 32 bytes);
  // returns the length.
  static size_t format_real(double d, char* out) noexcept;
  static size_t format_integer(int64_t v, char* out) noexcept;
  // format_real's text for a double whose shortest digits take the fixed
  // form with at most 15 significant digits (most doubles a script or a
  // document holds), found without the general shortest-digits search;
  // 0, writing nothing, for any other double (kes_text.h).
  static size_t format_short_real(double d, char* out) noexcept { return kes_format_short_real(d, out); }

  // A Number whose double might not be written back with the value of its
  // JSON text (more than 15 significant digits, a value of 2^53 or more,
  // below the normal range or beyond a double's) keeps that text and is
  // written back as it came; reads give the nearest double. Without
  // kInteger: a text of up to kNumberInline bytes sits in the node, four
  // bits a byte, with its length in kValueLength (a double leaves that byte
  // 0); a longer one is a JText with kValueHeap. number.cpp.
  static constexpr size_t kNumberInline = 2 * kValueInline;

  static bool number_kept(const JNode& n) noexcept {
    return (n.rep_[kBits] & kValueHeap) || n.rep_[kValueLength] != 0;
  }
  // Sets the kept text of a fresh Number node (the kind bits still to be
  // set by the caller); a long text goes to make(bytes, length) like
  // put_text's.
  template <class Make>
  static void put_number_text(JNode& n, const char* bytes, size_t length, Make&& make) {
    if (length <= kNumberInline) {
      pack_number(n.rep_ + kValue, bytes, length);
      n.rep_[kValueLength] = static_cast<unsigned char>(length);
    } else {
      store(n, kValue, make(bytes, length));
      n.rep_[kBits] |= kValueHeap;
    }
  }
  // The kept text of a Number with number_kept(), unpacked into `buffer`
  // (kNumberInline bytes) when it sits in the node.
  static std::string_view number_text(const JNode& n, char* buffer) noexcept {
    if (n.rep_[kBits] & kValueHeap) {
      JText* t = value_text(n);
      return {t->bytes(), t->length};
    }
    const size_t length = n.rep_[kValueLength];
    unpack_number(buffer, n.rep_ + kValue, length);
    return {buffer, length};
  }
  // Number text into the zeroed bytes at `packed`, and back.
  static void pack_number(unsigned char* packed, const char* text, size_t length) noexcept;
  static void unpack_number(char* text, const unsigned char* packed, size_t length) noexcept;
  // The nearest double to the valid JSON number text at [s, e): +-inf above
  // the range of a double, +-0 below it.
  static double nearest(const char* s, const char* e) noexcept;
  static double kept_real(const JNode& n) noexcept;
  // A Number node's value as a double.
  static double real(const JNode& n) noexcept {
    if (n.rep_[kBits] & kInteger) return static_cast<double>(load<int64_t>(n, kValue));
    if (KES_UNLIKELY(number_kept(n))) return kept_real(n);
    return load<double>(n, kValue);
  }
};

static_assert(sizeof(JNode) == 24, "JNode is 24 bytes");
static_assert(JNodeRep::kLength == JNodeRep::kValue + sizeof(JItems*) && JNodeRep::kLength + 6 == JNodeRep::kValueLength,
              "a container's length sits between its children pointer and the value-length byte");
static_assert(std::endian::native == std::endian::little, "length() reads the low 6 bytes");
static_assert(JNodeRep::kLength + sizeof(uint64_t) == sizeof(JNode), "length()'s load ends at the node's end");

template <class Arena>
JText* JNameTable::get(Arena& arena, const char* bytes, size_t length) {
  const uint32_t h = JNodeRep::hash(std::string_view(bytes, length));
  if (slots) {
    for (uint32_t p = h & mask; slots[p].text; p = (p + 1) & mask) {
      JText* t = slots[p].text;
      if (slots[p].hash == h && t->length == length && std::memcmp(t->bytes(), bytes, length) == 0) {
        jref_add(t->refs);
        return t;
      }
    }
  }
  const bool enter = used < kMax;
  if (enter && 2 * (used + 1) > mask + 1) {
    // Room first, so that a failure leaves nothing half made.
    const uint32_t size = slots ? 2 * (mask + 1) : 64;
    auto* grown = static_cast<Entry*>(host_alloc(size * sizeof(Entry)));
    for (uint32_t i = 0; slots && i <= mask; ++i) {
      if (!slots[i].text) continue;
      uint32_t p = slots[i].hash & (size - 1);
      while (grown[p].text) p = (p + 1) & (size - 1);
      grown[p] = slots[i];
    }
    host_free(slots);
    slots = grown;
    mask = size - 1;
  }
  JText* t = arena.text(bytes, length);
  if (enter) {
    uint32_t p = h & mask;
    while (slots[p].text) p = (p + 1) & mask;
    slots[p] = Entry{h, t};
    jref_add(t->refs);
    ++used;
  }
  return t;
}

inline void JNameTable::release() noexcept {
  for (uint32_t i = 0; slots && i <= mask; ++i) {
    if (slots[i].text) JNodeRep::release_text(slots[i].text);
  }
  host_free(slots);
  slots = nullptr;
  mask = used = 0;
}
