// Per-thread books of the allocator (books.h).
//
// Each thread's counts live in a record of its own on a list. Only its
// thread writes them, with a load and a store (no locked instruction);
// a reader takes the list's lock and sums every record, and a thread that
// ends folds its counts into the list's head. The counts are unsigned and
// wrap: a thread that releases blocks another made holds a "negative"
// count, and the sum over all threads is right modulo 2^N.
#include "books.h"

#include <atomic>
#include <mutex>

#include "kes_compiler.h"

namespace {

struct Books {
  std::atomic<size_t> blocks{0};
  std::atomic<size_t> bytes{0};
  Books* prev = nullptr;
  Books* next = nullptr;
};

std::mutex g_lock;
// The head of the list, holding the counts of the threads that ended.
Books g_head;
bool g_linked = false;

// This thread's record: null before its first count, and again once its
// thread-exit step has run (a count after it, from another thread-exit
// step, goes to the head under the lock).
KES_STATIC_TLS thread_local Books* t_books = nullptr;
KES_STATIC_TLS thread_local bool t_ended = false;

void add(std::atomic<size_t>& to, size_t n) noexcept {
  to.store(to.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Folds this thread's counts into the head when the thread ends.
struct Ender {
  ~Ender() {
    Books* books = t_books;
    if (books == nullptr) return;
    {
      const std::lock_guard<std::mutex> hold(g_lock);
      add(g_head.blocks, books->blocks.load(std::memory_order_relaxed));
      add(g_head.bytes, books->bytes.load(std::memory_order_relaxed));
      books->prev->next = books->next;
      books->next->prev = books->prev;
    }
    t_books = nullptr;
    t_ended = true;
    delete books;
  }
};
KES_STATIC_TLS thread_local Ender t_ender;

void link_head() {
  if (!g_linked) {
    g_head.prev = g_head.next = &g_head;
    g_linked = true;
  }
}

KES_NOINLINE Books* attach() noexcept {
  if (t_ended) return nullptr;
  auto* books = new (std::nothrow) Books;
  if (books == nullptr) return nullptr;
  {
    const std::lock_guard<std::mutex> hold(g_lock);
    link_head();
    books->prev = &g_head;
    books->next = g_head.next;
    g_head.next->prev = books;
    g_head.next = books;
  }
  t_books = books;
  (void)&t_ender;  // the first use in this thread arms its thread-exit step
  return books;
}

// The modular sum of one count over every record; the lock is held.
template <class Field>
size_t sum(Field field) noexcept {
  link_head();
  size_t total = (g_head.*field).load(std::memory_order_relaxed);
  for (Books* b = g_head.next; b != &g_head; b = b->next) total += (b->*field).load(std::memory_order_relaxed);
  return total;
}

}  // namespace

namespace {

// Adds blocks and bytes (each modulo 2^N: a release adds their negation) to
// this thread's record, or to the head when it has none.
void count(size_t blocks, size_t bytes) noexcept {
  Books* books = t_books;
  if (KES_UNLIKELY(books == nullptr)) books = attach();
  if (KES_LIKELY(books != nullptr)) {
    add(books->blocks, blocks);
    add(books->bytes, bytes);
    return;
  }
  // No record: the thread is ending, or none could be made.
  const std::lock_guard<std::mutex> hold(g_lock);
  add(g_head.blocks, blocks);
  add(g_head.bytes, bytes);
}

}  // namespace

void books_made(size_t bytes) noexcept { count(1, bytes); }
void books_released(size_t bytes) noexcept { count(~size_t{0}, size_t{0} - bytes); }
void books_resized(size_t from, size_t to) noexcept { count(0, to - from); }

size_t books_live_blocks() noexcept {
  const std::lock_guard<std::mutex> hold(g_lock);
  return sum(&Books::blocks);
}

size_t books_live_bytes() noexcept {
  const std::lock_guard<std::mutex> hold(g_lock);
  return sum(&Books::bytes);
}
