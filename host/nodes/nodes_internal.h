// The JNode representation shared by the library's sources: the 32-byte node
// layout, shared texts, shared children and the member-name index.
#pragma once

#include <cstring>

#include "kes_core.h"
#include "kes_nodes.h"

// A shared, immutable byte string; the bytes follow the header and end with a
// zero byte that is not part of the length. Reference counts are plain
// integers: a document and its copies belong to one thread at a time.
struct JText {
  size_t refs;
  size_t length;
  char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
};

struct JIndex;

// The children of an Array or Object, shared copy-on-write; the nodes follow
// the header. A block being released reuses `index` as the link of the
// release list, so releasing a deep tree needs no memory.
struct JItems {
  size_t refs;
  uint64_t count;
  uint64_t capacity;
  union {
    JIndex* index;     // name lookup for a large Object, built on demand
    JItems* next_dead;
  };
  JNode* items() noexcept { return reinterpret_cast<JNode*>(this + 1); }
};

// Open addressing from name hash to the first member of that name.
struct JIndexEntry {
  uint32_t hash;
  uint32_t slot_plus_one;  // 0: empty
};

struct JIndex {
  uint64_t epoch;        // rename log epoch this index is current with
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
  static constexpr size_t kName = 0;       // 16 bytes
  static constexpr size_t kValue = 16;     // 14 bytes
  static constexpr size_t kValueLength = 30;
  static constexpr size_t kBits = 31;
  static constexpr size_t kNameInline = 15;
  static constexpr size_t kValueInline = 14;

  // kBits: kind in the low three bits, then flags.
  static constexpr uint8_t kKindMask = 0x07;
  static constexpr uint8_t kInteger = 0x08;      // Number holding an int64
  static constexpr uint8_t kNameHeap = 0x10;     // name is a JText
  static constexpr uint8_t kValueHeap = 0x20;    // String value is a JText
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
    if (--t->refs == 0) host_free(t);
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
      if (c && --c->refs == 0) release_items(c);
    }
  }
  // Takes one more reference on what the node holds (for a bitwise copy).
  static void retain(const JNode& n) noexcept {
    const uint8_t b = n.rep_[kBits];
    if (b & kNameHeap) ++name_text(n)->refs;
    if (b & kValueHeap) {
      ++value_text(n)->refs;
    } else if ((b & kKindMask) >= 4) {
      if (JItems* c = items(n)) ++c->refs;
    }
  }

  // Setting the name of a fresh node (no name held yet); throws bad_alloc.
  static void put_name(JNode& n, const char* bytes, size_t length) {
    if (length <= kNameInline) {
      std::memcpy(n.rep_, bytes, length);
      n.rep_[length] = 0;
      n.rep_[kNameInline] = static_cast<unsigned char>(kNameInline - length);
    } else {
      store(n, kName, new_text(bytes, length));
      n.rep_[kBits] |= kNameHeap;
    }
  }
  // Setting the String value of a node that holds no value; throws bad_alloc.
  static void put_text(JNode& n, const char* bytes, size_t length) {
    uint8_t b = static_cast<uint8_t>((n.rep_[kBits] & ~(kKindMask | kInteger | kValueHeap)) |
                                     static_cast<uint8_t>(JNodeKind::String));
    if (length <= kValueInline) {
      std::memcpy(n.rep_ + kValue, bytes, length);
      n.rep_[kValueLength] = static_cast<unsigned char>(length);
    } else {
      store(n, kValue, new_text(bytes, length));
      b |= kValueHeap;
    }
    n.rep_[kBits] = b;
  }

  static uint32_t hash(std::string_view s) noexcept;

  // Name lookup in an Object's children: the slot or -1.
  static int64_t lookup(JItems* c, std::string_view name) noexcept;

  // Notes that a node with kIndexed changed its name.
  static void note_rename(JNode& n) noexcept;

  // Number text per the library's rules into out (room for 32 bytes);
  // returns the length.
  static size_t format_real(double d, char* out) noexcept;
  static size_t format_integer(int64_t v, char* out) noexcept;
};

static_assert(sizeof(JNode) == 32, "JNode is 32 bytes");
