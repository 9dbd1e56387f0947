// JSON text to nodes: a single pass over the text with an explicit stack of
// open containers (open_stack.h, shared with the one-pass builder), so no
// input can exhaust the C stack; containers are allocated once, at their
// final size, when they close.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>

#include "kes_text.h"
#include "open_stack.h"

using R = JNodeRep;

namespace {

int hex_value(char ch) noexcept { return kes_hex_value(ch); }
int32_t hex4(const char* p) noexcept { return kes_hex4(p); }


bool is_digit(char ch) noexcept { return ch >= '0' && ch <= '9'; }

// Whether the 8 bytes at p are all digits, and then their value: the bytes
// as one little-endian word, each less '0', joined pairwise, then by fours,
// then the two halves, each step one multiplication.
KES_ALWAYS_INLINE bool eight_digits(const char* p, uint64_t* value) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  // A byte below '0' borrows into its high bit; one above '9' carries into
  // it when 0x46 is added.
  if (((v + 0x4646464646464646u) | (v - 0x3030303030303030u)) & 0x8080808080808080u) return false;
  v -= 0x3030303030303030u;
  v = v * 10 + (v >> 8);  // each even byte: the two-digit value of it and the next
  constexpr uint64_t kPairs = 0x000000FF000000FFu;
  constexpr uint64_t kHigh = 100 + (uint64_t{1000000} << 32);
  constexpr uint64_t kLow = 1 + (uint64_t{10000} << 32);
  *value = (((v & kPairs) * kHigh) + (((v >> 16) & kPairs) * kLow)) >> 32;
  return true;
}

// The run of digits at p, added to `value` as more decimal places (modulo
// 2^64, as one digit at a time would give); returns its end. Eight at a
// time where the byte order allows it.
KES_ALWAYS_INLINE const char* add_digits(const char* p, const char* end, uint64_t& value) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t eight;
    while (end - p >= 8 && eight_digits(p, &eight)) {
      value = value * 100000000 + eight;
      p += 8;
    }
  }
  for (; p < end && is_digit(*p); ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
  return p;
}

struct Parser {
  const char* begin;
  const char* p;
  const char* end;
  JOpenStack stack;
  // Decoded bytes of a string with escapes.
  char* scratch = nullptr;
  size_t scratch_capacity = 0;
  const char* message = nullptr;
  size_t offset = 0;

  Parser(const char* text, size_t length) : begin(text), p(text), end(text + length) {
    // The first chunk after the size of the text.
    stack.arena.next = length < JChunkArena::kChunk / 2 ? 2 * length + 256 : JChunkArena::kChunk;
  }
  ~Parser() {
    stack.release();
    host_free(scratch);
  }

  // A fresh node on the stack, counted at once (the stack's release takes
  // it back on an error); its place.
  size_t push(uint8_t slot_bits) {
    stack.fresh(slot_bits);
    return stack.top++;
  }

  bool fail(const char* why, const char* at) noexcept {
    message = why;
    offset = static_cast<size_t>(at - begin);
    return false;
  }

  void skip_space() noexcept { p = jscan::space_end(p, end); }

  void grow_scratch(size_t need) {
    size_t grown = scratch_capacity ? scratch_capacity * 2 : 256;
    while (grown < need) grown *= 2;
    scratch = static_cast<char*>(host_realloc(scratch, grown));
    scratch_capacity = grown;
  }

  // The string after an opening quote, as the name or the value of node i.
  // Inline in the parse loop: most strings are one plain run, stored
  // without a call; one with an escape goes on out of line.
  KES_ALWAYS_INLINE bool string(size_t i, bool name) {
    const char* s = p;
    p = jscan::plain_end(p, end);
    if (KES_LIKELY(p < end && *p == '"')) {
      store(i, name, s, static_cast<size_t>(p - s));
      ++p;
      return true;
    }
    return escaped_string(i, name, s);
  }

  // The rest of a string that is more than one plain run: its decoded
  // bytes are gathered in the scratch buffer from s, its start, on; p is
  // where the first run ended.
  KES_NOINLINE bool escaped_string(size_t i, bool name, const char* s) {
    size_t n = static_cast<size_t>(p - s);
    if (n > scratch_capacity || scratch == nullptr) grow_scratch(n);
    std::memcpy(scratch, s, n);
    for (;;) {
      if (p == end) return fail("unexpected end of text in a string", p);
      const char ch = *p;
      if (ch == '"') break;
      if (static_cast<unsigned char>(ch) < 0x20) return fail("control character in a string", p);
      if (ch != '\\') {
        const char* run = p;
        p = jscan::plain_end(p, end);
        const size_t k = static_cast<size_t>(p - run);
        if (n + k > scratch_capacity) grow_scratch(n + k);
        std::memcpy(scratch + n, run, k);
        n += k;
        continue;
      }
      if (n + 4 > scratch_capacity) grow_scratch(n + 4);
      if (end - p < 2) return fail("unexpected end of text in a string", end);
      char out;
      switch (p[1]) {
        case '"': out = '"'; break;
        case '\\': out = '\\'; break;
        case '/': out = '/'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'u': {
          for (const char* h = p + 2; h < p + 6; ++h) {
            if (h == end) return fail("unexpected end of text in a string", end);
            if (hex_value(*h) < 0) return fail("invalid \\u escape", p);
          }
          int32_t cp = hex4(p + 2);
          p += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const int32_t low = hex4(p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
            }
          }
          // A surrogate left without its partner has no UTF-8 form.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          n += kes_put_utf8(scratch + n, static_cast<uint32_t>(cp));
          continue;
        }
        default:
          return fail("invalid escape in a string", p);
      }
      scratch[n++] = out;
      p += 2;
    }
    ++p;
    store(i, name, scratch, n);
    return true;
  }

  void store(size_t i, bool name, const char* bytes, size_t n) {
    if (name) {
      stack.put_name(stack.nodes[i], bytes, n);
    } else {
      stack.put_text(stack.nodes[i], bytes, n);
    }
  }

  // The double of a number of at most 15 digits, `digits` as an integer
  // (exact below 2^53), whose decimal exponent lies within -22..22: one
  // multiplication or division by a power of ten, exact too, which rounds
  // once, as from_chars does. False for any other exponent.
  static bool short_double(uint64_t digits, int exponent, bool negative, double* out) noexcept {
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (exponent < -22 || exponent > 22) return false;
    const double d = static_cast<double>(digits);
    const double magnitude = exponent < 0 ? d / kPowersOfTen[-exponent] : d * kPowersOfTen[exponent];
    *out = negative ? -magnitude : magnitude;
    return true;
  }

  bool number(size_t i) {
    const char* s = p;
    if (*p == '-') ++p;
    if (p == end || !is_digit(*p)) return fail("invalid number", p);
    const char* first = p;
    // The digits as an integer, for short_double: exact while there are at
    // most 19 of them (it wraps beyond, unused then).
    uint64_t value = 0;
    if (*p == '0') {
      ++p;
    } else {
      p = add_digits(p, end, value);
    }
    size_t digits = static_cast<size_t>(p - first);  // leading zeros too
    bool integral = true;
    // The decimal exponent of the last digit, for short_double; from
    // kExponentFar on, as far as any.
    constexpr int kExponentFar = 100000;
    int exponent = 0;
    if (p < end && *p == '.') {
      ++p;
      if (p == end || !is_digit(*p)) return fail("invalid number", p);
      const char* fraction = p;
      // Mostly a few digits, which the test for eight would only slow.
      for (; p < end && is_digit(*p); ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
      digits += static_cast<size_t>(p - fraction);
      exponent = -static_cast<int>(std::min<ptrdiff_t>(p - fraction, kExponentFar));
      integral = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool below = p < end && *p == '-';
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !is_digit(*p)) return fail("invalid number", p);
      int magnitude = 0;
      for (; p < end && is_digit(*p); ++p) {
        if (magnitude < kExponentFar) magnitude = magnitude * 10 + (*p - '0');
      }
      exponent += below ? -magnitude : magnitude;
      integral = false;
    }
    JNode& n = stack.nodes[i];
    unsigned char* r = R::raw(n);
    if (integral) {
      int64_t v;
      const std::errc ec = std::from_chars(s, p, v).ec;
      // "-0" keeps its sign, which only a double can: it is read below.
      if (ec == std::errc() && !(v == 0 && *s == '-')) {
        R::store(n, R::kValue, v);
        r[R::kBits] = static_cast<uint8_t>(r[R::kBits] | static_cast<uint8_t>(JNodeKind::Number) | R::kInteger);
        return true;
      }
      // Beyond 64 bits: a double, or the text below.
    }
    // A text of at most 15 significant digits whose double is normal and
    // below 2^53 (from where format_real may write an integral double's
    // exact digits) is what that double is written back as (DBL_DIG); any
    // other text is kept.
    if (KES_LIKELY(digits <= 15)) {
      double d;
      const std::errc ec = short_double(value, exponent, *s == '-', &d) ? std::errc() : std::from_chars(s, p, d).ec;
      if (ec != std::errc() && ec != std::errc::result_out_of_range) return fail("invalid number", s);
      const double magnitude = std::fabs(d);
      if (ec == std::errc() && ((magnitude >= DBL_MIN && magnitude < 0x1p53) || d == 0)) {
        R::store(n, R::kValue, d);
        r[R::kBits] = static_cast<uint8_t>(r[R::kBits] | static_cast<uint8_t>(JNodeKind::Number));
        return true;
      }
    }
    R::put_number_text(n, s, static_cast<size_t>(p - s), [this](const char* b, size_t k) { return stack.arena.text(b, k); });
    r[R::kBits] = static_cast<uint8_t>(r[R::kBits] | static_cast<uint8_t>(JNodeKind::Number));
    return true;
  }

  bool literal(size_t i, const char* word, size_t length, JNodeKind kind, bool truth) {
    if (static_cast<size_t>(end - p) < length || std::memcmp(p, word, length) != 0) {
      return fail("invalid literal", p);
    }
    p += length;
    unsigned char* r = R::raw(stack.nodes[i]);
    r[R::kBits] = static_cast<uint8_t>(r[R::kBits] | static_cast<uint8_t>(kind));
    r[R::kValue] = truth ? 1 : 0;
    return true;
  }

  bool run();
};

bool Parser::run() {
  bool object = false;  // whether the innermost open container is an Object
  push(0);
  skip_space();

value:
  // A value into the node on top of the stack; spaces already skipped.
  if (p == end) return fail("unexpected end of text", p);
  switch (*p) {
    case '{':
    case '[': {
      if (stack.depth == kJNodeMaxDepth) return fail("nesting deeper than 1000 levels", p);
      object = *p == '{';
      ++p;
      // The kind now rather than at the close: when this container closes,
      // the one around it is known by its kind.
      unsigned char* r = R::raw(stack.nodes[stack.top - 1]);
      r[R::kBits] = static_cast<uint8_t>(r[R::kBits] | static_cast<uint8_t>(object ? JNodeKind::Object : JNodeKind::Array));
      stack.reserve_open();
      stack.open();
      skip_space();
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        goto close;
      }
      if (object) goto member;
      push(R::kInItems);
      goto value;
    }
    case '"':
      ++p;
      if (!string(stack.top - 1, false)) return false;
      goto after;
    case 't':
      if (!literal(stack.top - 1, "true", 4, JNodeKind::Boolean, true)) return false;
      goto after;
    case 'f':
      if (!literal(stack.top - 1, "false", 5, JNodeKind::Boolean, false)) return false;
      goto after;
    case 'n':
      if (!literal(stack.top - 1, "null", 4, JNodeKind::Null, false)) return false;
      goto after;
    default:
      if (*p == '-' || is_digit(*p)) {
        if (!number(stack.top - 1)) return false;
        goto after;
      }
      return fail("expected a value", p);
  }

member:
  // A member name and its colon; spaces already skipped.
  if (p == end) return fail("unexpected end of text", p);
  if (*p != '"') return fail("expected a member name", p);
  ++p;
  if (!string(push(R::kInItems), true)) return false;
  skip_space();
  if (p == end) return fail("unexpected end of text", p);
  if (*p != ':') return fail("expected ':' after a member name", p);
  ++p;
  skip_space();
  goto value;

after:
  // A value is complete: continue the open container, or end.
  skip_space();
  if (stack.depth == 0) {
    if (p != end) return fail("unexpected text after the value", p);
    return true;
  }
  if (p == end) return fail("unexpected end of text", p);
  if (*p == ',') {
    ++p;
    skip_space();
    if (object) goto member;
    push(R::kInItems);
    goto value;
  }
  if (*p == (object ? '}' : ']')) {
    ++p;
    goto close;
  }
  return fail(object ? "expected ',' or '}' in an object" : "expected ',' or ']' in an array", p);

close:
  // The innermost container's closing bracket has been read.
  stack.close(object ? JNodeKind::Object : JNodeKind::Array);
  if (stack.depth) object = R::kind(stack.container()) == JNodeKind::Object;
  goto after;
}

}  // namespace

namespace {

// A small text's blocks are cut from room on the C stack first and then
// moved, in one host block of the size they take, into the document: a
// small document keeps no unused end of a chunk (of a first chunk of
// 2 n + 256 bytes, the 11 bytes {"ok":true} use 56). A text of n bytes
// takes at most 28 n bytes of blocks (n / 2 nested arrays of one member
// each, 56 bytes a pair of brackets; texts take less a byte), so texts up to
// kLocalText bytes fit; should one not, the arena moves on to host chunks
// as it does for any text, and the whole room is moved.
constexpr size_t kLocalText = 256;
constexpr size_t kLocalRoom = 28 * kLocalText + sizeof(JChunk) + 64;

struct LocalRoom {
  alignas(16) unsigned char bytes[kLocalRoom];
  JChunk* chunk() noexcept { return reinterpret_cast<JChunk*>(bytes); }
};

// The arena's first chunk is the room; the room keeps a hold of its own on
// it, so that no release gives it to host_free.
void use_room(JChunkArena& arena, LocalRoom& room) noexcept {
  JChunk* chunk = room.chunk();
  chunk->live = 2;
  arena.chunk = chunk;
  arena.bump = reinterpret_cast<char*>(chunk + 1);
  arena.limit = reinterpret_cast<char*>(room.bytes) + kLocalRoom;
}

// Where the room's blocks went: a pointer at or above `start` and less than
// kLocalRoom bytes past it moves by `delta`.
struct Move {
  uintptr_t start;
  uintptr_t delta;

  void fix(JNode& n, size_t at) const noexcept {
    const auto p = R::load<uintptr_t>(n, at);
    if (p - start < kLocalRoom) R::store(n, at, p + delta);
  }
  // Points the node and every node below it at the moved blocks. A fresh
  // parse shares no block, so each is reached once; the depth is at most
  // kLocalText / 2.
  void node(JNode& n) const noexcept {
    const uint8_t b = R::bits(n);
    if (b & R::kNameHeap) fix(n, R::kName);
    if (b & R::kValueHeap) {
      fix(n, R::kValue);
    } else if ((b & R::kKindMask) >= 4 && R::items(n) != nullptr) {
      fix(n, R::kValue);
      JItems* c = R::items(n);
      JNode* it = c->items();
      for (uint64_t i = 0, count = c->count; i < count; ++i) node(it[i]);
    }
  }
};

// Moves what the document at `result` holds of the room (the first `used`
// bytes) into a host block. Throws bad_alloc with the document unchanged.
void move_out(JNode& result, LocalRoom& room, size_t used) {
  JChunk* chunk = room.chunk();
  if (chunk->live == 1) return;  // nothing of the document is there
  auto* block = static_cast<JChunk*>(host_alloc_unzeroed(used));
  std::memcpy(static_cast<void*>(block), room.bytes, used);
  block->live = chunk->live - 1;
  const auto start = reinterpret_cast<uintptr_t>(room.bytes);
  Move{start, reinterpret_cast<uintptr_t>(block) - start}.node(result);
}

}  // namespace

JNode* jn_parse_n(const char* text, size_t length, JParseError* error) {
  // jn_new's node without the zero fill, which the constructor overwrites.
  JNode* result = new (host_alloc_unzeroed(sizeof(JNode))) JNode(JNodeKind::Null);
  LocalRoom room;
  const bool small = text != nullptr && length <= kLocalText;
  size_t used = 0;
  try {
    {
      Parser parser(text ? text : "", text ? length : 0);
      if (small) use_room(parser.stack.arena, room);
      if (parser.run()) {
        parser.stack.take(*result);
        if (error) *error = JParseError{};
      } else if (error) {
        *error = JParseError{parser.message, parser.offset};
      }
      const JChunkArena& arena = parser.stack.arena;
      used = arena.chunk == room.chunk() ? static_cast<size_t>(arena.bump - reinterpret_cast<const char*>(room.bytes))
                                         : kLocalRoom;
    }
    if (small) move_out(*result, room, used);
  } catch (...) {
    // What the document holds of the room goes back to it.
    jn_delete(result);
    throw;
  }
  return result;
}

JNode* jn_parse(const char* text, JParseError* error) {
  return jn_parse_n(text, text ? std::strlen(text) : 0, error);
}
