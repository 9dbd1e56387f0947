// JSON text from nodes: compact RFC 8259 output, written without recursion.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>

#include "nodes_internal.h"

using R = JNodeRep;

namespace {

// For each byte: 0 when it is written as is, else the letter after the
// backslash ('u' for the \u00XX form, lower-case hex).
constexpr auto kEscapes = [] {
  struct Table {
    char letter[256];
  } t{};
  for (int i = 0; i < 0x20; ++i) t.letter[i] = 'u';
  for (const char* pair : {"\bb", "\ff", "\nn", "\rr", "\tt", "\"\"", "\\\\"}) {
    t.letter[static_cast<unsigned char>(pair[0])] = pair[1];
  }
  return t;
}();

// The text is written into room on the C stack first, so a message-sized
// text takes one host block of its own size, made when it is done (take),
// instead of a block grown and moved several times; a longer one moves into
// a host block that doubles as it grows.
struct Out {
  static constexpr size_t kLocal = 8192;
  char* text = local;
  size_t length = 0;
  size_t capacity = kLocal;
  char local[kLocal];
  ~Out() {
    if (text != local) host_free(text);
  }
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Room for `more` bytes (and the final zero byte) past the current end:
  // one comparison while it fits, as length stays below capacity.
  char* room(size_t more) {
    if (KES_UNLIKELY(more >= capacity - length)) grow(more);
    return text + length;
  }
  KES_NOINLINE void grow(size_t more) {
    if (more > SIZE_MAX / 4 - length) throw std::bad_alloc();
    size_t grown = capacity * 2;
    if (grown < length + more + 1) grown = length + more + 1;
    if (text == local) {
      char* block = static_cast<char*>(host_alloc_unzeroed(grown));
      std::memcpy(block, local, length);
      text = block;
    } else {
      text = static_cast<char*>(host_realloc(text, grown));
    }
    capacity = grown;
  }

  // The text, ended by a zero byte, in a host block the caller owns.
  char* take() {
    room(0)[0] = 0;
    char* block = text;
    if (block == local) {
      block = static_cast<char*>(host_alloc_unzeroed(length + 1));
      std::memcpy(block, local, length + 1);
    }
    text = local;
    return block;
  }
  void put(char ch) {
    *room(1) = ch;
    ++length;
  }
  void put(const char* bytes, size_t n) {
    std::memcpy(room(n), bytes, n);
    length += n;
  }

  // Escapes from p to end (bytewise), writing at o; returns the new o.
  static char* escaped_tail(const char* p, const char* end, char* o) noexcept {
    while (p < end) {
      const unsigned char ch = static_cast<unsigned char>(*p++);
      if (!jscan::kStop.stop[ch]) {
        *o++ = static_cast<char>(ch);
        continue;
      }
      const char letter = kEscapes.letter[ch];
      *o++ = '\\';
      *o++ = letter;
      if (letter == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[ch >> 4];
        *o++ = kHex[ch & 15];
      }
    }
    return o;
  }

  // Writes s quoted and escaped. `in_node`: s lies inline in a node, so the
  // 16 bytes from its start are readable; otherwise s is the bytes of a
  // JText, whose header makes the 16 bytes before its end readable.
  void quoted(std::string_view s, bool in_node) {
    // Worst case: every byte becomes \u00XX; at least 18 for a whole block.
    // (No string in memory comes near the bound, which keeps the product
    // from wrapping; room refuses what the text cannot take.)
    if (s.size() > SIZE_MAX / 32) throw std::bad_alloc();
    char* o = room(s.size() * 6 + 18);
    char* start = o;
    *o++ = '"';
    const char* p = s.data();
    const char* end = p + s.size();
#if defined(__SSE2__)
    if (in_node) {
      // Up to 14 bytes: one block, kept when nothing in s needs escaping.
      static_assert(R::kValue + 16 <= sizeof(JNode) && R::kName + 16 <= sizeof(JNode),
                    "an inline value or name has 16 bytes of its node from its start");
      static_assert(R::kValueInline < 16 && R::kNameInline < 16, "an inline text fits one block");
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned m = jscan::stop_mask(x) & ((1u << s.size()) - 1);
      if (m == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
        o += s.size();
        p = end;
      }
    } else {
      // Blocks of 16 are stored whole before the check: the room reserved
      // above covers them, and the bytes past a stop are overwritten.
      while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
        const unsigned m = jscan::stop_mask(x);
        if (m) {
          const unsigned k = static_cast<unsigned>(std::countr_zero(m));
          p += k;
          o += k;
          o = escaped_tail(p, p + 1, o);
          ++p;
          continue;
        }
        p += 16;
        o += 16;
      }
      const size_t r = static_cast<size_t>(end - p);
      if (r) {
        // The last r bytes, from the block that ends with them.
        static_assert(sizeof(JText) >= 16, "a JText's header covers the 16 bytes before a short text's end");
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
        if ((jscan::stop_mask(x) >> (16 - r)) == 0) {
          jcopy_short(o, p, r);
          o += r;
          p = end;
        }
      }
    }
#endif
    o = escaped_tail(p, end, o);
    *o++ = '"';
    length += static_cast<size_t>(o - start);
  }

  void scalar(const JNode& n) {
    switch (R::kind(n)) {
      case JNodeKind::String:
        quoted(R::text(n), !(R::bits(n) & R::kValueHeap));
        return;
      case JNodeKind::Number: {
        if (R::bits(n) & R::kInteger) {
          length += R::format_integer(R::load<int64_t>(n, R::kValue), room(32));
        } else if (KES_LIKELY(!R::number_kept(n))) {
          length += R::format_real(R::load<double>(n, R::kValue), room(32));
        } else if (R::bits(n) & R::kValueHeap) {
          JText* t = R::value_text(n);
          put(t->bytes(), t->length);
        } else {
          char* o = room(R::kNumberInline);
          length += R::number_text(n, o).size();  // unpacked in place
        }
        return;
      }
      case JNodeKind::Boolean:
        if (R::raw(n)[R::kValue]) {
          put("true", 4);
        } else {
          put("false", 5);
        }
        return;
      default:
        put("null", 4);
        return;
    }
  }
};

struct Frame {
  const JNode* next;
  const JNode* end;
  bool object;
  bool started;  // a comma goes before every later child
};

// The open containers; the first levels live here, deeper ones on the heap.
struct Frames {
  Frame local[64];
  Frame* frames = local;
  size_t depth = 0, capacity = 64;
  ~Frames() {
    if (frames != local) host_free(frames);
  }
  void push(const Frame& f) {
    if (depth == capacity) {
      auto* grown = static_cast<Frame*>(host_alloc(capacity * 2 * sizeof(Frame)));
      std::memcpy(grown, frames, depth * sizeof(Frame));
      if (frames != local) host_free(frames);
      frames = grown;
      capacity *= 2;
    }
    frames[depth++] = f;
  }
};

// Writes n; a non-empty container is opened and left on the frame stack.
// Inline in the writing loop: a call for every node costs more than a scalar.
KES_ALWAYS_INLINE void open_or_write(Out& out, Frames& frames, const JNode& n) {
  if (!R::is_container(n)) {
    out.scalar(n);
    return;
  }
  const bool object = R::kind(n) == JNodeKind::Object;
  JItems* c = R::items(n);
  const uint64_t length = R::length(n);
  if (!c || length == 0) {
    out.put(object ? "{}" : "[]", 2);
    return;
  }
  out.put(object ? '{' : '[');
  frames.push(Frame{c->items(), c->items() + length, object, false});
}

}  // namespace

size_t JNodeRep::format_integer(int64_t v, char* out) noexcept {
  return kes_put_integer(out, v);
}

namespace {

// The shortest form of a nonzero integral double of magnitude below 2^53,
// where every digit of the integer counts: its integer digits, unless the
// scientific form is shorter (s significant digits, the point after the
// first of several, "e+XX"), which is left to the general search. Returns
// the end, or null to leave it to that search.
char* integral_real(double d, char* out) noexcept {
  char* end = out + kes_put_integer(out, static_cast<int64_t>(d));
  const char* first = out + (*out == '-' ? 1 : 0);
  const char* last = end;
  while (last[-1] == '0') --last;
  const size_t digits = static_cast<size_t>(end - first);
  const size_t significant = static_cast<size_t>(last - first);
  if (significant + (significant > 1 ? 1 : 0) + 4 < digits) return nullptr;
  return end;
}

}  // namespace

size_t JNodeRep::format_real(double d, char* out) noexcept {
  if (!std::isfinite(d)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  // Below 2^53 the conversion to an integer is exact for an integral d and
  // drops the fraction of any other.
  if (d != 0 && std::fabs(d) < 0x1p53 && static_cast<double>(static_cast<int64_t>(d)) == d) {
    if (char* end = integral_real(d, out)) {
      *end++ = '.';
      *end++ = '0';
      return static_cast<size_t>(end - out);
    }
  }
  if (const size_t length = R::format_short_real(d, out)) return length;
  char* end = std::to_chars(out, out + 30, d).ptr;
  // An integral double keeps a fraction so that it reads back as a double.
  bool plain = true;
  for (char* c = out; c < end; ++c) {
    if (*c == '.' || *c == 'e' || *c == 'E') {
      plain = false;
      break;
    }
  }
  if (plain) {
    *end++ = '.';
    *end++ = '0';
  }
  return static_cast<size_t>(end - out);
}

char* jn_to_text(const JNode& node, size_t* length) {
  Out out;
  Frames frames;
  open_or_write(out, frames, node);
  while (frames.depth) {
    Frame& top = frames.frames[frames.depth - 1];
    if (top.next == top.end) {
      out.put(top.object ? '}' : ']');
      --frames.depth;
      continue;
    }
    const JNode& n = *top.next++;
    if (top.started) out.put(',');
    top.started = true;
    if (top.object) {
      out.quoted(R::name(n), !(R::bits(n) & R::kNameHeap));
      out.put(':');
    }
    open_or_write(out, frames, n);
  }
  if (length) *length = out.length;
  return out.take();
}
