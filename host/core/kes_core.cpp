// kes_core: allocation with accounting, string helpers and text conversions.
#include "kes_compiler.h"
#include "kes_core.h"
#include "kes_core_ext.h"
#include "kes_core_testing.h"
#include "kes_text.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Each block carries its size in front, so host_free can keep the books.
struct alignas(std::max_align_t) BlockHeader {
  size_t size;
};

// The books of live blocks and bytes, kept per thread so that an allocation
// takes no locked instruction: a thread adds to and takes from its own
// counters only (a block released on another thread lowers that thread's,
// modulo 2^64), with plain loads and stores, and a reader sums them all.
// Counters are never handed back, so what a thread that ended counted stays
// counted; the threads past kBooks share the last counters, with atomic
// additions.
struct alignas(64) Books {
  std::atomic<size_t> blocks{0};
  std::atomic<size_t> bytes{0};
};
constexpr size_t kBooks = 512;
Books g_books[kBooks + 1];
Books& g_shared_books = g_books[kBooks];
std::atomic<size_t> g_books_taken{0};
KES_STATIC_TLS thread_local Books* t_books = nullptr;

Books& my_books() {
  if (KES_LIKELY(t_books != nullptr)) return *t_books;
  const size_t taken = g_books_taken.fetch_add(1, std::memory_order_relaxed);
  t_books = taken < kBooks ? &g_books[taken] : &g_shared_books;
  return *t_books;
}

// Adds `delta` (modulo 2^64) to one of the books of `books`.
void count(Books& books, std::atomic<size_t>& counter, size_t delta) {
  if (KES_LIKELY(&books != &g_shared_books)) {
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  } else {
    counter.fetch_add(delta, std::memory_order_relaxed);
  }
}

size_t total(std::atomic<size_t> Books::*counter) {
  const size_t taken = g_books_taken.load(std::memory_order_relaxed);
  size_t sum = (g_shared_books.*counter).load(std::memory_order_relaxed);
  for (size_t i = 0; i < taken && i < kBooks; ++i) sum += (g_books[i].*counter).load(std::memory_order_relaxed);
  return sum;
}

std::atomic<size_t> g_fail_countdown{0};
// Bytes this thread has been handed, never lowered by a release. In the
// static TLS block on ELF systems: a dynamically allocated one is left behind
// in the thread's vector when Lua unloads a module that brought this library
// in, and LeakSanitizer's scan of that vector then crashes at exit.
KES_STATIC_TLS thread_local size_t t_allocated_bytes = 0;

// One step of the countdown, taken whole even when threads allocate at once.
bool injected_failure() {
  size_t n = g_fail_countdown.load(std::memory_order_relaxed);
  while (n != 0 && !g_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n == 1;
}

BlockHeader* header_of(void* block) {
  return static_cast<BlockHeader*>(block) - 1;
}

void* finish(BlockHeader* h, size_t size) {
  h->size = size;
  Books& books = my_books();
  count(books, books.blocks, 1);
  count(books, books.bytes, size);
  t_allocated_bytes += size;
  return h + 1;
}


// Decodes one UTF-8 sequence at s (n bytes left, n > 0); stores the number of
// bytes used in *used. Malformed, overlong or surrogate sequences give U+FFFD
// and consume one byte.
char32_t take_utf8(const unsigned char* s, size_t n, size_t* used) {
  unsigned char c = s[0];
  *used = 1;
  if (c < 0x80) return c;
  size_t len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (n < len) return 0xFFFD;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *used = len;
  return cp;
}

}  // namespace

extern "C" {

void* host_alloc(size_t size) {
  // Up to this size a block is cleared by hand: the allocator's own calloc
  // bypasses its per-thread cache, which costs more than the clearing.
  constexpr size_t kClearedByHand = 1024;
  if (injected_failure() || size > SIZE_MAX - sizeof(BlockHeader)) throw std::bad_alloc();
  BlockHeader* h = nullptr;
  if (size <= kClearedByHand) {
    h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (h) std::memset(h + 1, 0, size);
  } else {
    h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  }
  if (!h) throw std::bad_alloc();
  return finish(h, size);
}

void* host_alloc_unzeroed(size_t size) {
  if (injected_failure() || size > SIZE_MAX - sizeof(BlockHeader)) throw std::bad_alloc();
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!h) throw std::bad_alloc();
  return finish(h, size);
}

void* host_realloc(void* block, size_t size) {
  if (!block) return host_alloc(size);
  if (injected_failure() || size > SIZE_MAX - sizeof(BlockHeader)) throw std::bad_alloc();
  BlockHeader* old = header_of(block);
  size_t old_size = old->size;
  auto* h = static_cast<BlockHeader*>(std::realloc(old, sizeof(BlockHeader) + size));
  if (!h) throw std::bad_alloc();
  h->size = size;
  Books& books = my_books();
  count(books, books.bytes, size - old_size);
  if (size > old_size) t_allocated_bytes += size - old_size;
  return h + 1;
}

void host_free(void* block) {
  if (!block) return;
  BlockHeader* h = header_of(block);
  Books& books = my_books();
  count(books, books.blocks, SIZE_MAX);  // one less
  count(books, books.bytes, 0 - h->size);
  std::free(h);
}

char* host_strndup(const char* text, size_t length) {
  auto* copy = static_cast<char*>(host_alloc(length + 1));
  if (length) std::memcpy(copy, text, length);
  return copy;
}

char* host_strdup(const char* text) {
  return host_strndup(text, std::strlen(text));
}

int host_strcmp(const char* a, const char* b) {
  if (!a || !b) return 1;
  return std::strcmp(a, b);
}

void host_name_to_host(char*, int) {}

char* host_name_to_script(const char* text) {
  return text ? host_strdup(text) : nullptr;
}

char16_t* host_tooltip_to_host(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  // Each byte yields at most one UTF-16 unit (a 4-byte sequence yields two).
  auto* out = static_cast<char16_t*>(host_alloc((n + 1) * sizeof(char16_t)));
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0, o = 0;
  while (i < n) {
    size_t used;
    char32_t cp = take_utf8(s + i, n - i, &used);
    i += used;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 | (cp >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out[o++] = static_cast<char16_t>(cp);
    }
  }
  out[o] = 0;
  return out;
}

char* host_tooltip_to_script(const char16_t* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  // A unit gives at most 3 bytes; a surrogate pair (two units) gives 4.
  auto* out = static_cast<char*>(host_alloc(3 * n + 1));
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    o += kes_put_utf8(out + o, cp);
  }
  out[o] = 0;
  return out;
}

size_t host_live_blocks(void) { return total(&Books::blocks); }
size_t host_live_bytes(void) { return total(&Books::bytes); }
size_t host_thread_allocated_bytes(void) { return t_allocated_bytes; }
size_t host_fail_allocation(size_t n) { return g_fail_countdown.exchange(n, std::memory_order_relaxed); }

}  // extern "C"
