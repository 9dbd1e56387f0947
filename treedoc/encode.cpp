// Lua values to JSON: the table walk that writes a table's JSON text, shared
// by Encode and member assignment, and Encode itself. The library parses the
// text into the document, so a table's shape, its key order, 64-bit
// integers, doubles and strings with zero bytes all reach the document
// exactly, through the library's contract alone.
#include "treedoc_internal.h"
#include "kes_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace {

// Every frame of the walk below raises Lua errors, which longjmp past it
// without running destructors: its locals are plain values and pointers
// into the Lua stack or the writer.
static_assert(std::is_trivially_destructible_v<std::string_view>);

// ---- the writer -----------------------------------------------------------------

// A block of the writer holds `capacity` bytes of text and then room for
// the mark that a kept block ends with (keep_block).
constexpr size_t kBlockTail = sizeof(const void*);
const char block_mark = 0;

// A finalizer run by a growth's allocation can replace the writer's slot
// (debug.setlocal) and collect the block the text is in: the text moves only
// from the block the slot still holds.
KES_NOINLINE void check_block(lua_State* L, const JsonWriter* w) {
  if (lua_touserdata(L, w->slot) != w->data || lua_rawlen(L, w->slot) != w->capacity + kBlockTail) {
    luaL_error(L, "the encoded text was taken away during the conversion");
  }
}

// A longer text moves into a new userdata, which replaces the old one in the
// writer's slot.
KES_NOINLINE void grow(lua_State* L, JsonWriter* w, size_t more) {
  if (more > (SIZE_MAX / 2) - w->length) luaL_error(L, "table too large to convert");
  // Up to the length the text may reach, eight times the room at each
  // growth; past it, twice: fewer copies and fewer blocks for the
  // collector to count, and a text that stops short of the hint wastes at
  // most seven eighths of its last block.
  size_t capacity = w->capacity * (w->capacity < w->room_hint ? 8 : 2);
  if (w->capacity < w->room_hint && capacity > w->room_hint) capacity = w->room_hint;
  if (capacity < w->length + more + 1) capacity = w->length + more + 1;
  char* grown = static_cast<char*>(json_new_userdata(L, capacity + kBlockTail));
  // Only a kept block ends with the mark, not one that took the memory of
  // a kept block freed behind the keeper's back (see take_block).
  std::memset(grown + capacity, 0, kBlockTail);
  // The allocation may have run finalizers (see check_block).
  ++w->steps;
  if (w->data != w->local) check_block(L, w);
  std::memcpy(grown, w->data, w->length);
  lua_replace(L, w->slot);
  w->data = grown;
  w->capacity = capacity;
}

// Room for `more` bytes and the final zero.
inline void reserve(lua_State* L, JsonWriter* w, size_t more) {
  if (KES_UNLIKELY(w->capacity - w->length <= more)) grow(L, w, more);
}

// A growth in the middle of a copy of s[0, n), the bytes of the Lua string
// at stack slot `index` (0: bytes of the call's own): the growth's
// finalizers may have taken the string out of its slot and freed it, so the
// copy goes on only while the slot holds it.
KES_NOINLINE void grow_copying(lua_State* L, JsonWriter* w, size_t more, int index, const char* s, size_t n) {
  grow(L, w, more);
  if (index != 0 && !json_holds_string(L, index, s, n)) json_raise_taken_away(L);
}

inline void reserve_copying(lua_State* L, JsonWriter* w, size_t more, int index, const char* s, size_t n) {
  if (KES_UNLIKELY(w->capacity - w->length <= more)) grow_copying(L, w, more, index, s, n);
}

// After a step of the walk that can run Lua other than a growth (a
// document's text, a float key's name, the sort of an array's keys): the
// block the text is in must still be the writer's, and the walk reads its
// tables' slots again before it uses them (check_table).
KES_NOINLINE void after_lua(lua_State* L, JsonWriter* w) {
  ++w->steps;
  if (w->data != w->local) check_block(L, w);
}

// A table slot of the walk, read again once Lua may have run since it was
// (w->steps moved): a finalizer may have replaced it with a value that
// lua_next and lua_rawgeti cannot take. (Another table they can: lua_next
// then raises for a key that table does not hold.) Returns the steps it
// checked at.
KES_NOINLINE size_t check_table(lua_State* L, const JsonWriter* w, int table) {
  if (lua_type(L, table) != LUA_TTABLE) luaL_error(L, "a table was taken away while it was converted");
  return w->steps;
}

void put(lua_State* L, JsonWriter* w, const char* bytes, size_t n) {
  reserve(L, w, n);
  std::memcpy(w->data + w->length, bytes, n);
  w->length += n;
}

void put_char(lua_State* L, JsonWriter* w, char c) {
  reserve(L, w, 1);
  w->data[w->length++] = c;
}

// Without SSE2 the plain runs are found a word, then a byte, at a time.
#if !defined(__SSE2__)
// Which bytes a JSON string cannot hold as they are: the quote, the
// backslash and the control characters. Bytes from 0x80 pass as they are.
constexpr bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

struct EscapeTable {
  bool escape[256];
  constexpr EscapeTable() : escape() {
    for (int c = 0; c < 256; ++c) escape[c] = needs_escape(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable kEscape;

// Whether any of the 8 bytes at p needs an escape, a word at a time over the
// long runs of plain bytes most strings are: the classic tests for a byte
// below n ((x - n) & ~x & high) and for a zero byte after an XOR, each exact
// for "any byte of the word".
bool word_needs_escape(const char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  const uint64_t quote = v ^ (kOnes * 0x22);
  const uint64_t slash = v ^ (kOnes * 0x5C);
  const uint64_t control = (v - kOnes * 0x20) & ~v;
  const uint64_t is_quote = (quote - kOnes) & ~quote;
  const uint64_t is_slash = (slash - kOnes) & ~slash;
  return ((control | is_quote | is_slash) & kHigh) != 0;
}
#endif

void put_escape(lua_State* L, JsonWriter* w, unsigned char c) {
  char escape[6] = {'\\', 0, 0, 0, 0, 0};
  size_t length = 2;
  switch (c) {
    case '"': escape[1] = '"'; break;
    case '\\': escape[1] = '\\'; break;
    case '\b': escape[1] = 'b'; break;
    case '\f': escape[1] = 'f'; break;
    case '\n': escape[1] = 'n'; break;
    case '\r': escape[1] = 'r'; break;
    case '\t': escape[1] = 't'; break;
    default: {
      static const char kHex[] = "0123456789abcdef";
      escape[1] = 'u';
      escape[2] = '0';
      escape[3] = '0';
      escape[4] = kHex[c >> 4];
      escape[5] = kHex[c & 15];
      length = 6;
    }
  }
  put(L, w, escape, length);
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p needs an escape.
unsigned escape_mask(__m128i x) noexcept {
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                   _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

#if defined(__SSE2__)
inline uint64_t load8(const char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load4(const char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// copy_plain_run for the last 1 to 16 bytes: two loads that may overlap
// (the first and last 8, or 4, bytes; three single bytes below 4), checked
// as one block whose unused bytes are plain, and stored back to the same
// places, which writes exactly s[0, n) to out. Bits of the block's mask in
// the order of the places they came from, so its lowest set bit names the
// first byte that needs an escape.
size_t copy_plain_tail(char* out, const char* s, size_t n) noexcept {
  constexpr uint64_t kPlain = 0x6161616161616161u;  // 'a' in each byte
  if (n >= 8) {
    const uint64_t head = load8(s);
    const uint64_t last = load8(s + n - 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &last, 8);
    const unsigned m = escape_mask(_mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(head)));
    if (m == 0) return n;
    if (m & 0xFFu) return static_cast<size_t>(std::countr_zero(m));
    return n - 8 + static_cast<size_t>(std::countr_zero(m >> 8));
  }
  if (n >= 4) {
    const uint32_t head = load4(s);
    const uint32_t last = load4(s + n - 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &last, 4);
    const uint64_t both = (static_cast<uint64_t>(last) << 32) | head;
    const unsigned m = escape_mask(_mm_set_epi64x(static_cast<long long>(kPlain), static_cast<long long>(both)));
    if (m == 0) return n;
    if (m & 0xFu) return static_cast<size_t>(std::countr_zero(m));
    return n - 4 + static_cast<size_t>(std::countr_zero(m >> 4));
  }
  const size_t middle = n / 2;
  out[0] = s[0];
  out[middle] = s[middle];
  out[n - 1] = s[n - 1];
  const uint64_t bytes = (kPlain << 24) | (static_cast<uint64_t>(static_cast<unsigned char>(s[n - 1])) << 16) |
                         (static_cast<uint64_t>(static_cast<unsigned char>(s[middle])) << 8) |
                         static_cast<unsigned char>(s[0]);
  const unsigned m = escape_mask(_mm_set_epi64x(static_cast<long long>(kPlain), static_cast<long long>(bytes)));
  if (m == 0) return n;
  const size_t places[3] = {0, middle, n - 1};
  return places[std::countr_zero(m)];
}
#endif

// Copies the run of plain bytes at the start of s[0, n) to out, which has
// room for n + 16 bytes; returns its length.
size_t copy_plain_run(char* out, const char* s, size_t n) noexcept {
  size_t run = 0;
#if defined(__SSE2__)
  // 16 bytes a step, stored whole before they are looked at: the room past
  // n takes what follows the run.
  while (run + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + run));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + run), x);
    if (const unsigned m = escape_mask(x)) return run + static_cast<size_t>(std::countr_zero(m));
    run += 16;
  }
  // The string may end at the end of readable memory, so its last bytes
  // are read by loads that stay inside them.
  return run < n ? run + copy_plain_tail(out + run, s + run, n - run) : run;
#else
  while (run + 8 <= n && !word_needs_escape(s + run)) {
    std::memcpy(out + run, s + run, 8);
    run += 8;
  }
  while (run < n && !kEscape.escape[static_cast<unsigned char>(s[run])]) {
    out[run] = s[run];
    ++run;
  }
  return run;
#endif
}

// The rest of a string from its first byte to escape, at s[i], on: each
// escape, rare in the strings scripts hold, makes room for itself and the
// rest. w->length is where the string's quote and its first i bytes end.
KES_NOINLINE void put_escaped_rest(lua_State* L, JsonWriter* w, const char* s, size_t n, size_t i, int index) {
  char* out = w->data + w->length;
  for (;;) {
    w->length = static_cast<size_t>(out - w->data);
    reserve_copying(L, w, 6 + (n - i - 1) + 1 + 16, index, s, n);
    put_escape(L, w, static_cast<unsigned char>(s[i]));
    out = w->data + w->length;
    ++i;
    const size_t run = copy_plain_run(out, s + i, n - i);
    out += run;
    i += run;
    if (i == n) break;
  }
  *out++ = '"';
  w->length = static_cast<size_t>(out - w->data);
}

// Room for the quotes and the bytes is made once (with 16 to spare for
// copy_plain_run); a string with nothing to escape, most of them, is done
// without a call. The bytes are those of the string at `index`, or 0 (see
// grow_copying).
void put_string(lua_State* L, JsonWriter* w, const char* s, size_t n, int index) {
  reserve_copying(L, w, n + 2 + 16, index, s, n);
  char* out = w->data + w->length;
  *out++ = '"';
  const size_t run = copy_plain_run(out, s, n);
  if (KES_LIKELY(run == n)) {
    out[n] = '"';
    w->length += n + 2;
    return;
  }
  w->length += 1 + run;
  put_escaped_rest(L, w, s, n, run, index);
}

// A member's name as an object writes it: a comma unless it is the first,
// the quoted name, its colon; in one piece of room, as put_string does.
void put_member_name(lua_State* L, JsonWriter* w, const char* s, size_t n, bool first, int index) {
  reserve_copying(L, w, 1 + n + 3 + 16, index, s, n);
  char* out = w->data + w->length;
  if (!first) *out++ = ',';
  *out++ = '"';
  const size_t run = copy_plain_run(out, s, n);
  if (KES_LIKELY(run == n)) {
    out[n] = '"';
    out[n + 1] = ':';
    w->length = static_cast<size_t>(out + n + 2 - w->data);
    return;
  }
  w->length = static_cast<size_t>(out + run - w->data);
  put_escaped_rest(L, w, s, n, run, index);
  put_char(L, w, ':');
}

// Numbers are written in place, into room for the longest: 20 characters
// of a 64-bit integer, 24 of the shortest form of a double (with ".0"), 32
// of what kes_format_short_real may be given.
constexpr size_t kNumberRoom = 32;

void put_integer(lua_State* L, JsonWriter* w, lua_Integer v) {
  reserve(L, w, kNumberRoom);
  char* out = w->data + w->length;
  w->length += kes_put_integer(out, static_cast<int64_t>(v));
}

// The shortest text that reads back as the same double, with ".0" on an
// integral value so that it stays a double; NaN and the infinities have no
// JSON form and are written as null.
void put_real(lua_State* L, JsonWriter* w, lua_Number v) {
  if (!std::isfinite(v)) {
    put(L, w, "null", 4);
    return;
  }
  reserve(L, w, kNumberRoom);
  char* const out = w->data + w->length;
  char* end = nullptr;
  // An integral value of at most 14 digits is written as an integer with
  // ".0", which its decimal digits give faster than the shortest-form search
  // (and which parses to the same double, within the 15 significant digits
  // the library keeps as a double).
  if (std::fabs(v) < 1e14 && v == std::trunc(v)) {
    if (v == 0 && std::signbit(v)) {
      put(L, w, "-0.0", 4);
      return;
    }
    end = out + kes_put_integer(out, static_cast<int64_t>(v));
    *end++ = '.';
    *end++ = '0';
  } else if (const size_t length = kes_format_short_real(v, out)) {
    // Most other doubles a script holds: the quick search for their digits.
    end = out + length;
  } else {
    end = std::to_chars(out, out + kNumberRoom - 2, v).ptr;
    if (std::find_if(out, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
      *end++ = '.';
      *end++ = '0';
    }
  }
  w->length = static_cast<size_t>(end - w->data);
}

// ---- keys -------------------------------------------------------------------------

// What a table key makes of its table: a number, or a string that converts
// to one, leaves it an array; any other string makes it an object; any other
// type has no JSON form.
enum class KeyClass { number, name, invalid };

// Whether the string s at `index` converts to a number, as lua_isnumber
// tells; a string whose first byte after white space cannot start a number
// is answered without the conversion attempt (most member names).
bool numeric_string(lua_State* L, int index, const char* s, size_t length) {
  size_t i = 0;
  while (i < length && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  if (i == length) return false;
  const char c = s[i];
  if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) return false;
  return lua_isnumber(L, index) != 0;
}

// A string key's bytes are left in *text and *length.
KeyClass classify_key(lua_State* L, int index, const char** text, size_t* length) {
  switch (lua_type(L, index)) {
    case LUA_TNUMBER: return KeyClass::number;
    case LUA_TSTRING:
      *text = lua_tolstring(L, index, length);
      return numeric_string(L, index, *text, *length) ? KeyClass::number : KeyClass::name;
    default: return KeyClass::invalid;
  }
}

int raise_invalid_key(lua_State* L, int index) {
  return luaL_error(L, "invalid key type '%s' in table", luaL_typename(L, index));
}

// The member name of the number key at `index`, as an object writes it.
void put_key_name(lua_State* L, JsonWriter* w, int index) {
  JsonKeyName name;
  json_key_name(L, index, &name);
  if (!name.pushed) {
    put_string(L, w, name.text, name.length, 0);
    return;
  }
  // A float key's text was made: an allocation.
  after_lua(L, w);
  put_string(L, w, name.text, name.length, -1);
  lua_pop(L, 1);
}

// What a table becomes, decided from its keys before anything is written:
// an object when a key is a name (the scan stops at the first), else an
// array, which is a proper sequence when its keys are exactly 1..count.
// When the name was the first key of the traversal, it and its value stay
// on the stack (`held`) as the object's first member, its bytes in `name`.
struct Shape {
  bool object = false;
  bool sequence = true;
  bool held = false;
  const char* name = nullptr;
  size_t name_length = 0;
  lua_Integer count = 0;
};
static_assert(std::is_trivially_destructible_v<Shape>);

// A table whose keys are 1..n in the order lua_next gives them, n its
// border, is an array written as a sequence of n: told by one walk that only
// compares integers, without classifying a key. (No key after n alone does
// not tell it: n may sit in the hash part, after keys of any kind.) Any other
// table, a sequence with its keys out of that order included, takes the
// look at every key below.
bool sequence_of_border(lua_State* L, int table, lua_Integer n) {
  lua_Integer expected = 1;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    if (!lua_isinteger(L, -1) || lua_tointeger(L, -1) != expected) {
      lua_pop(L, 1);
      return false;
    }
    ++expected;
  }
  return expected - 1 == n;
}

Shape shape_of(lua_State* L, int table) {
  Shape shape;
  const auto border = static_cast<lua_Integer>(lua_rawlen(L, table));
  if (border > 0 && sequence_of_border(L, table, border)) {
    shape.count = border;
    return shape;
  }
  lua_Integer largest = 0;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const int key = lua_gettop(L) - 1;
    const char* text = nullptr;
    size_t length = 0;
    switch (classify_key(L, key, &text, &length)) {
      case KeyClass::name:
        shape.object = true;
        shape.held = shape.count == 0;
        shape.name = text;
        shape.name_length = length;
        lua_pop(L, shape.held ? 0 : 2);
        return shape;
      case KeyClass::invalid:
        raise_invalid_key(L, key);
        return shape;
      case KeyClass::number:
        lua_pop(L, 1);
        if (lua_type(L, key) != LUA_TNUMBER || !lua_isinteger(L, key) || lua_tointeger(L, key) < 1) {
          shape.sequence = false;
        } else if (lua_tointeger(L, key) > largest) {
          largest = lua_tointeger(L, key);
        }
        break;
    }
    ++shape.count;
  }
  shape.sequence = shape.sequence && largest == shape.count;
  return shape;
}

// ---- the walk -----------------------------------------------------------------------

// Raised when a walk goes deeper than the limit: a table that appears twice
// among the tables on the way down (the stack slots from `base` up) contains
// itself; else the nesting is deep.
int raise_too_deep(lua_State* L, int base) {
  luaL_checkstack(L, 4, "table nested too deeply");
  const int top = lua_gettop(L);
  lua_createtable(L, 0, kJsonMaxDepth);
  const int seen = top + 1;
  // Its allocation may have run finalizers, which can replace its slot.
  if (lua_type(L, seen) != LUA_TTABLE) return luaL_error(L, "table nested deeper than %d levels", kJsonMaxDepth);
  for (int i = base; i <= top; ++i) {
    if (lua_type(L, i) != LUA_TTABLE) continue;
    lua_pushvalue(L, i);
    if (lua_rawget(L, seen) != LUA_TNIL) return luaL_error(L, "table contains itself");
    lua_pop(L, 1);
    lua_pushvalue(L, i);
    lua_pushboolean(L, 1);
    lua_rawset(L, seen);
  }
  return luaL_error(L, "table nested deeper than %d levels", kJsonMaxDepth);
}

struct Walk {
  JsonWriter* w;
  int base;  // the stack slot of the table the walk started from
};
static_assert(std::is_trivially_destructible_v<Walk>);

void write_table(lua_State* L, Walk* walk, int table, int depth);

// A document stored in a table: its text, which adds its own depth to the
// `depth` containers around it.
// Its keeper is held on the stack while its node is read.
void write_document(lua_State* L, Walk* walk, int index, int depth) {
  const JsonHandle* handle = json_test_handle(L, index);
  const JNode* node = json_node(handle, json_hold_keeper(L, index, handle));
  if (node == nullptr) {
    lua_pop(L, 1);
    put(L, walk->w, "null", 4);
    return;
  }
  char* text = nullptr;
  KesFault fault;
  if (!kes_try(fault, [&] { text = node->to_text(); })) kes_raise(L, fault);
  lua_pop(L, 1);  // the keeper: the text is the call's own
  kes_push_host_string(L, text);
  // The push allocates: its finalizers may have taken the writer's block or
  // replaced the text in its slot.
  JsonWriter* w = walk->w;
  after_lua(L, w);
  if (lua_type(L, -1) != LUA_TSTRING) json_raise_taken_away(L);
  size_t length = 0;
  const char* bytes = lua_tolstring(L, -1, &length);
  const int total = depth + json_text_depth(std::string_view(bytes, length));
  if (total > kJsonMaxDepth) luaL_error(L, "document nested deeper than %d levels", kJsonMaxDepth);
  if (total > w->depth) w->depth = total;
  reserve_copying(L, w, length, -1, bytes, length);
  std::memcpy(w->data + w->length, bytes, length);
  w->length += length;
  lua_pop(L, 1);
}

// The value on top of the stack, inside `depth` containers; popped. Inline
// in the loops over a table: a call for every value costs more than a scalar.
KES_ALWAYS_INLINE void write_value(lua_State* L, Walk* walk, int depth) {
  JsonWriter* w = walk->w;
  switch (lua_type(L, -1)) {
    case LUA_TNIL:
      put(L, w, "null", 4);
      break;
    case LUA_TBOOLEAN:
      if (lua_toboolean(L, -1)) {
        put(L, w, "true", 4);
      } else {
        put(L, w, "false", 5);
      }
      break;
    case LUA_TNUMBER:
      if (lua_isinteger(L, -1)) {
        put_integer(L, w, lua_tointeger(L, -1));
      } else {
        put_real(L, w, lua_tonumber(L, -1));
      }
      break;
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      put_string(L, w, text, length, -1);
      break;
    }
    case LUA_TTABLE:
      write_table(L, walk, lua_gettop(L), depth + 1);
      break;
    case LUA_TUSERDATA:
      if (json_test_handle(L, -1) != nullptr) {
        write_document(L, walk, lua_gettop(L), depth);
        break;
      }
      [[fallthrough]];
    default:
      // No JSON form: inside a table the entry is an empty object, one
      // level deeper.
      if (depth + 1 > kJsonMaxDepth) raise_too_deep(L, walk->base);
      put(L, w, "{}", 2);
      if (depth + 1 > w->depth) w->depth = depth + 1;
      break;
  }
  lua_pop(L, 1);
}

// Every key of an object is written as a name, a string one as it is
// (whether it converts to a number does not matter here), a number one as
// json_key_name spells it. With shape.held the first key, a name, and its
// value are on the stack already, as shape_of left them, with the name's
// bytes. `seen`: the writer's steps when the table's slot was last read.
void write_object(lua_State* L, Walk* walk, int table, int depth, const Shape& shape, size_t seen) {
  JsonWriter* w = walk->w;
  put_char(L, w, '{');
  bool first = true;
  bool held = shape.held;
  if (!held) {
    lua_pushnil(L);
  } else if (KES_UNLIKELY(w->steps != seen) && !json_holds_string(L, -2, shape.name, shape.name_length)) {
    json_raise_taken_away(L);
  }
  for (;;) {
    if (!held) {
      if (KES_UNLIKELY(w->steps != seen)) seen = check_table(L, w, table);
      if (lua_next(L, table) == 0) break;
    }
    // The key is below its value.
    const int type = held ? LUA_TSTRING : lua_type(L, -2);
    if (type == LUA_TSTRING) {
      size_t length = shape.name_length;
      const char* name = held ? shape.name : lua_tolstring(L, -2, &length);
      put_member_name(L, w, name, length, first, -2);
    } else if (type == LUA_TNUMBER) {
      if (!first) put_char(L, w, ',');
      put_key_name(L, w, lua_absindex(L, -2));
      put_char(L, w, ':');
    } else {
      raise_invalid_key(L, lua_absindex(L, -2));
    }
    held = false;
    first = false;
    write_value(L, walk, depth);
  }
  put_char(L, w, '}');
}

// The slots write_sorted reads in its loop, read again after Lua may have
// run: the table, its keys' table and their order, a userdata the call made.
KES_NOINLINE size_t check_sorted(lua_State* L, const JsonWriter* w, int table, int keys, const lua_Integer* order,
                                 lua_Integer n) {
  check_table(L, w, table);
  check_table(L, w, keys);
  if (lua_touserdata(L, keys + 1) != order || lua_rawlen(L, keys + 1) != static_cast<size_t>(n) * sizeof *order) {
    luaL_error(L, "a value the call was making was taken away");
  }
  return w->steps;
}

// An array's values in ascending order of their keys: the keys go into a
// table and their order into a userdata, both Lua's, so an error on the way
// leaves nothing behind.
void write_sorted(lua_State* L, Walk* walk, int table, int depth, lua_Integer count) {
  JsonWriter* w = walk->w;
  lua_createtable(L, static_cast<int>(std::min<lua_Integer>(count, INT_MAX)), 0);
  const int keys = lua_gettop(L);
  // An allocation, as the sort's are.
  after_lua(L, w);
  check_table(L, w, table);
  check_table(L, w, keys);
  lua_Integer n = 0;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, keys, ++n);
  }
  const lua_Integer* order = json_sort_keys(L, keys, n);
  after_lua(L, w);
  size_t seen = check_sorted(L, w, table, keys, order, n);
  bool first = true;
  for (lua_Integer i = 0; i < n; ++i) {
    if (KES_UNLIKELY(w->steps != seen)) seen = check_sorted(L, w, table, keys, order, n);
    lua_rawgeti(L, keys, order[i]);
    if (lua_rawget(L, table) == LUA_TNIL) {
      lua_pop(L, 1);  // removed while the walk ran
      continue;
    }
    if (!first) put_char(L, w, ',');
    first = false;
    write_value(L, walk, depth);
  }
  lua_pop(L, 2);
}

// The table at `table`, the depth-th container on the way down: an object
// keeps its keys' texts as member names, in traversal order; an array lists
// its values in ascending order of their keys.
void write_table(lua_State* L, Walk* walk, int table, int depth) {
  if (depth > kJsonMaxDepth) {
    raise_too_deep(L, walk->base);
    return;
  }
  luaL_checkstack(L, 6, "table nested too deeply");
  JsonWriter* w = walk->w;
  if (depth > w->depth) w->depth = depth;
  // The table's slot was read just now (its value's type), and shape_of
  // runs no Lua.
  size_t seen = w->steps;
  const Shape shape = shape_of(L, table);
  if (shape.object) {
    write_object(L, walk, table, depth, shape, seen);
    return;
  }
  put_char(L, w, '[');
  if (shape.sequence) {
    bool first = true;
    for (lua_Integer i = 1; i <= shape.count; ++i) {
      if (KES_UNLIKELY(w->steps != seen)) seen = check_table(L, w, table);
      if (lua_rawgeti(L, table, i) == LUA_TNIL) {
        lua_pop(L, 1);  // removed while the walk ran
        continue;
      }
      if (!first) put_char(L, w, ',');
      first = false;
      write_value(L, walk, depth);
    }
  } else {
    write_sorted(L, walk, table, depth, shape.count);
  }
  put_char(L, w, ']');
}

}  // namespace

namespace {

// A writer with its text in `block`, of `room` bytes, the value at the top
// of the stack, which becomes its slot; or, when block is null, in its own
// room, the top then any value but a block of a writer (the slot, unread
// until the text moves into a userdata, which replaces it).
void start_in(lua_State* L, JsonWriter* w, char* block, size_t room) {
  w->slot = lua_gettop(L);
  w->data = block != nullptr ? block : w->local;
  w->length = 0;
  w->capacity = block != nullptr ? room : sizeof w->local;
  w->depth = 0;
  w->steps = 0;
  w->room_hint = 0;
}

// A writer with its text in its own room, its slot pushed.
void start_writer(lua_State* L, JsonWriter* w) {
  luaL_checkstack(L, 4, "no room for a table walk");
  lua_pushnil(L);
  start_in(L, w, nullptr, 0);
}

void finish_writer(lua_State* L, JsonWriter* w) {
  reserve(L, w, 0);
  w->data[w->length] = 0;
}

// The walk of the table at `index` into a writer started (and its slot
// pushed) by the caller.
void write_root(lua_State* L, int index, JsonWriter* w) {
  // The caller read the value's type, but may have run Lua since.
  if (lua_type(L, index) != LUA_TTABLE) luaL_error(L, "a table was taken away while it was converted");
  Walk walk{w, index};
  write_table(L, &walk, index, 1);
  finish_writer(L, w);
}

// The block the keeper at `keeper_slot` kept for the next Encode, taken
// from it and pushed, with its room in *room; or null, with what the
// keeper's place held pushed instead (nil when it kept none). Taken:
// an Encode that a finalizer of the walk runs writes in a block of its own.
// The block is the keeper's user value, which a script can replace
// (debug.setuservalue), also after the kept block was freed and a new
// userdata took its memory: only a block at the address the keeper
// recorded, of its length and with the mark at its end, is taken.
char* take_block(lua_State* L, int keeper_slot, JsonKeeper* keeper, size_t* room) {
  *room = 0;
  if (keeper == nullptr || keeper->text_block == nullptr) {
    lua_pushnil(L);
    return nullptr;
  }
  const char* kept = keeper->text_block;
  const size_t kept_room = keeper->text_room;
  keeper->text_block = nullptr;
  lua_getuservalue(L, keeper_slot);
  lua_pushnil(L);
  lua_setuservalue(L, keeper_slot);
  auto* block = static_cast<char*>(lua_touserdata(L, -1));
  const void* mark = nullptr;
  // (A light userdata's length is 0.)
  if (block == kept && lua_rawlen(L, -1) == kept_room + kBlockTail) std::memcpy(&mark, block + kept_room, sizeof mark);
  // Anything else stays in the writer's slot, unread, until its first
  // growth replaces it.
  if (mark != &block_mark) return nullptr;
  *room = kept_room;
  return block;
}

// Whether the writer's text is longer than its own room holds: a text
// written in a block the last Encode left may be shorter.
bool past_own_room(const JsonWriter* w) { return w->length >= sizeof w->local; }

// The writer's block, kept by the keeper at `keeper_slot` for the next
// Encode when the text passed the writer's own room and filled an eighth of
// the block or more: a state that encodes long texts again and again writes
// each in the same block, as lua-cjson keeps its buffer, and a short text
// after a long one lets it go.
void keep_block(lua_State* L, int keeper_slot, JsonKeeper* keeper, const JsonWriter* w) {
  if (keeper == nullptr || !past_own_room(w) || w->length < w->capacity / 8) return;
  const void* mark = &block_mark;
  std::memcpy(w->data + w->capacity, &mark, sizeof mark);
  lua_pushvalue(L, w->slot);
  lua_setuservalue(L, keeper_slot);
  keeper->text_block = w->data;
  keeper->text_room = w->capacity;
}

}  // namespace

void json_write_table(lua_State* L, int index, JsonWriter* w) {
  index = lua_absindex(L, index);
  const size_t room_hint = w->room_hint;
  start_writer(L, w);
  w->room_hint = room_hint;
  write_root(L, index, w);
}

void json_write_string(lua_State* L, int index, JsonWriter* w) {
  index = lua_absindex(L, index);
  if (lua_type(L, index) != LUA_TSTRING) json_raise_taken_away(L);
  start_writer(L, w);
  size_t length = 0;
  const char* bytes = lua_tolstring(L, index, &length);
  put_string(L, w, bytes, length, index);
  finish_writer(L, w);
}

int json_encode(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  json_push_keeper(L);
  JsonHandle* handle = json_new_handle(L, 2, lua_upvalueindex(1));  // the "JSON" metatable
  JsonWriter writer;
  // A state that encodes texts of one size again and again grows each one
  // to that size at once, in the block the last one was written in.
  JsonKeeper* before = json_keeper_at(L, 2, handle);
  const size_t room_hint = before != nullptr ? before->long_text + before->long_text / 16 + 1 : 0;
  // (Lua gives a C function 20 free slots; the walk checks its own.)
  size_t room = 0;
  char* block = take_block(L, 2, before, &room);
  start_in(L, &writer, block, room);
  writer.room_hint = room_hint;
  write_root(L, 1, &writer);
  // The walk may run finalizers (when it counted a step that can); one may
  // have taken the new handle out of its slot (and freed it), released it by
  // hand, or taken the keeper out of its slot, and json_store_heap then
  // deletes the node instead.
  if (writer.steps != 0 && !json_holds_handle(L, 3, handle)) json_raise_taken_away(L);
  JsonKeeper* keeper = json_keeper_at(L, 2, handle);
  KesFault fault;
  const bool ok = kes_try(fault, [&] {
    JNode* node = jn_parse(writer.data);
    if (node->kind() == JNodeKind::Null) {
      jn_delete(node);
      kes_refuse(fault, "the JSON library did not accept the encoded table");
      return;
    }
    json_store_heap(handle, keeper, node);
  });
  if (!ok) return kes_raise(L, fault);
  handle->depth = writer.depth;
  if (keeper != nullptr && !keeper->closed) {
    keeper->long_text = past_own_room(&writer) ? writer.length : 0;
    keep_block(L, 2, keeper, &writer);
  }
  lua_settop(L, 3);
  json_hint_collector(L, writer.length);
  return 1;
}
