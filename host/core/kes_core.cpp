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
  std::atomic<size_t> cached{0};  // blocks held in the block cache (below)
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

void* finish(BlockHeader* h, size_t size, Books& books) {
  h->size = size;
  count(books, books.blocks, 1);
  count(books, books.bytes, size);
  t_allocated_bytes += size;
  return h + 1;
}

// The block cache: each thread keeps the small blocks it releases, in lists
// by size class, and hands them out again before asking malloc, which a
// burst of releases (the collector freeing a walk's records and texts)
// otherwise sends through its slow paths once its own small per-thread
// cache is full. A thread takes from and adds to its own lists only, with
// no locked instruction; a block released on another thread than made it
// joins the releasing thread's lists. A cached block is not live: the books
// count it as released, and `cached` counts it apart. The lists hold at
// most kCacheLimit bytes a thread and go back to free() when the thread
// ends; a release after that, on that thread, goes straight to free().
//
// Off under AddressSanitizer and ThreadSanitizer, which must see every
// release and reuse, and at run time with KES_CORE_NO_CACHE set (for
// valgrind): then every block is exactly the size asked for, as before.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define KES_BLOCK_CACHE 0
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#    define KES_BLOCK_CACHE 0
#  endif
#endif
#ifndef KES_BLOCK_CACHE
#  define KES_BLOCK_CACHE 1
#endif

// Size classes kGrain bytes apart: class k holds blocks with room for
// kGrain * k + 8 bytes, for the sizes above the room of class k - 1 up to
// that. The odd 8 makes header and room (24, 40, 56, ... bytes) fill the
// chunks a malloc with 8 bytes of overhead and 16-byte alignment cuts, so
// the rounding up takes no more memory there than the size itself would.
constexpr size_t kGrain = 16;
constexpr size_t kClasses = 32;
constexpr size_t room_of(size_t k) { return kGrain * k + 8; }
constexpr size_t kCachedMax = room_of(kClasses - 1);
constexpr size_t kCacheLimit = 256 * 1024;

constexpr size_t class_of(size_t size) { return size <= 8 ? 0 : (size + kGrain - 9) / kGrain; }
// What malloc is asked for a block of class k: the header and the room.
constexpr size_t class_bytes(size_t k) { return sizeof(BlockHeader) + room_of(k); }
static_assert(class_of(room_of(5)) == 5 && class_of(room_of(5) + 1) == 6, "each class ends at its room");

// A cached block: the link to the next of its class, where its header was.
struct CachedBlock {
  CachedBlock* next;
};
static_assert(sizeof(CachedBlock) <= sizeof(BlockHeader), "the link takes the header's place");

struct BlockCache {
  CachedBlock* head[kClasses];
  size_t bytes;  // what malloc was asked for the blocks held, headers included
  size_t limit;
};

#if KES_BLOCK_CACHE
// Set once, when the library is loaded, and never cleared: a block made
// while the cache was on may be released with it off (it goes to free()),
// never the other way round.
const bool g_cache_off = [] {
  const char* v = std::getenv("KES_CORE_NO_CACHE");
  return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}();

// The lists of a thread that has none, or whose lists have gone: empty and
// holding nothing, so a lookup finds no block and a release does not fit.
// Never written.
BlockCache g_no_cache{};

KES_STATIC_TLS thread_local BlockCache* t_cache = nullptr;

// Gives every block of `cache` back to free(), with its count.
void drain(BlockCache& cache) {
  size_t blocks = 0;
  for (CachedBlock*& head : cache.head) {
    while (head) {
      CachedBlock* b = head;
      head = b->next;
      std::free(b);
      ++blocks;
    }
  }
  cache.bytes = 0;
  Books& books = my_books();
  count(books, books.cached, 0 - blocks);
}

// Owns a thread's lists; its destructor, at the thread's end, drains them.
struct CacheOwner {
  BlockCache* cache = nullptr;
  ~CacheOwner() {
    t_cache = &g_no_cache;
    if (cache) {
      drain(*cache);
      std::free(cache);
    }
  }
};
thread_local CacheOwner t_owner;

// The calling thread's lists, made at its first release.
KES_NOINLINE BlockCache* open_cache() {
  if (g_cache_off) return t_cache = &g_no_cache;
  auto* cache = static_cast<BlockCache*>(std::calloc(1, sizeof(BlockCache)));
  if (!cache) return &g_no_cache;  // no lists this time; the next release tries again
  cache->limit = kCacheLimit;
  t_owner.cache = cache;  // the first use of t_owner sets up its destructor
  return t_cache = cache;
}

bool cache_on() { return !g_cache_off; }

// A block of class_of(size) from the calling thread's lists, or null.
BlockHeader* take_cached(size_t size, Books& books) {
  BlockCache* cache = t_cache;
  if (size > kCachedMax || !cache) return nullptr;
  const size_t k = class_of(size);
  CachedBlock* b = cache->head[k];
  if (!b) return nullptr;
  cache->head[k] = b->next;
  cache->bytes -= class_bytes(k);
  count(books, books.cached, SIZE_MAX);  // one less
  return reinterpret_cast<BlockHeader*>(b);
}

// Keeps a released block of `size` bytes in the calling thread's lists, if
// it fits; false when it must go to free().
bool keep_cached(BlockHeader* h, size_t size, Books& books) {
  if (size > kCachedMax) return false;
  BlockCache* cache = t_cache;
  if (KES_UNLIKELY(!cache)) cache = open_cache();
  const size_t k = class_of(size);
  if (cache->bytes + class_bytes(k) > cache->limit) return false;
  cache->bytes += class_bytes(k);
  auto* b = reinterpret_cast<CachedBlock*>(h);
  b->next = cache->head[k];
  cache->head[k] = b;
  count(books, books.cached, 1);
  return true;
}
#else
bool cache_on() { return false; }
BlockHeader* take_cached(size_t, Books&) { return nullptr; }
bool keep_cached(BlockHeader*, size_t, Books&) { return false; }
#endif

// What malloc is asked for a block of `size` bytes (at most
// SIZE_MAX - sizeof(BlockHeader)): a cached size gets the whole room of its
// class, so that any size of the class can reuse it.
size_t gross_bytes(size_t size) {
  if (size <= kCachedMax && cache_on()) return class_bytes(class_of(size));
  return sizeof(BlockHeader) + size;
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
  Books& books = my_books();
  BlockHeader* h = take_cached(size, books);
  if (h) {
    std::memset(h + 1, 0, size);
  } else if (size <= kClearedByHand) {
    h = static_cast<BlockHeader*>(std::malloc(gross_bytes(size)));
    if (h) std::memset(h + 1, 0, size);
  } else {
    h = static_cast<BlockHeader*>(std::calloc(1, gross_bytes(size)));
  }
  if (!h) throw std::bad_alloc();
  return finish(h, size, books);
}

void* host_alloc_unzeroed(size_t size) {
  if (injected_failure() || size > SIZE_MAX - sizeof(BlockHeader)) throw std::bad_alloc();
  Books& books = my_books();
  BlockHeader* h = take_cached(size, books);
  if (!h) h = static_cast<BlockHeader*>(std::malloc(gross_bytes(size)));
  if (!h) throw std::bad_alloc();
  return finish(h, size, books);
}

void* host_realloc(void* block, size_t size) {
  if (!block) return host_alloc(size);
  if (injected_failure() || size > SIZE_MAX - sizeof(BlockHeader)) throw std::bad_alloc();
  BlockHeader* old = header_of(block);
  size_t old_size = old->size;
  auto* h = static_cast<BlockHeader*>(std::realloc(old, gross_bytes(size)));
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
  const size_t size = h->size;
  Books& books = my_books();
  count(books, books.blocks, SIZE_MAX);  // one less
  count(books, books.bytes, 0 - size);
  if (!keep_cached(h, size, books)) std::free(h);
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
size_t host_cached_blocks(void) { return total(&Books::cached); }
size_t host_block_cache_limit(void) { return cache_on() ? kCacheLimit : 0; }
size_t host_fail_allocation(size_t n) { return g_fail_countdown.exchange(n, std::memory_order_relaxed); }

}  // extern "C"
