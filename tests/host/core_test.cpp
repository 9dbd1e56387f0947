// kes_core: accounting and fault injection, string helpers, and the text
// conversions between script (UTF-8) and host (UTF-16 tooltips) forms.
#include "kes_core.h"
#include "kes_core_ext.h"
#include "kes_core_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The allocations that cannot be met must fail as they do without a
// sanitizer (a null from the C library), not stop the test.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// The conversions read their input from a block of exactly its size (with
// its terminator), so that a sanitizer sees a read past it.
std::u16string to_host(const std::string& text) {
  auto exact = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(exact.get(), text.c_str(), text.size() + 1);
  char16_t* t = host_tooltip_to_host(exact.get());
  std::u16string s(t);
  host_free(t);
  return s;
}

std::string to_script(const std::u16string& text) {
  auto exact = std::make_unique<char16_t[]>(text.size() + 1);
  std::memcpy(exact.get(), text.c_str(), (text.size() + 1) * sizeof(char16_t));
  char* t = host_tooltip_to_script(exact.get());
  std::string s(t);
  host_free(t);
  return s;
}

TEST(Core, AllocationIsZeroFilledAndAccounted) {
  size_t blocks = host_live_blocks(), bytes = host_live_bytes();
  auto* p = static_cast<unsigned char*>(host_alloc(56));
  for (int i = 0; i < 56; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(host_live_blocks(), blocks + 1);
  EXPECT_EQ(host_live_bytes(), bytes + 56);
  std::memset(p, 7, 56);
  p = static_cast<unsigned char*>(host_realloc(p, 100));
  EXPECT_EQ(p[55], 7);
  EXPECT_EQ(host_live_blocks(), blocks + 1);
  EXPECT_EQ(host_live_bytes(), bytes + 100);
  host_free(p);
  host_free(nullptr);
  EXPECT_EQ(host_live_blocks(), blocks);
  EXPECT_EQ(host_live_bytes(), bytes);
}

TEST(Core, CountsAreOfTheBlocksAndBytesHeldNow) {
  // Absolute, not only differences: with every block given back, none is
  // counted (what a report of leaks at exit reads).
  void* p = host_alloc(24);
  host_free(p);
  EXPECT_EQ(host_live_blocks(), 0u);
  EXPECT_EQ(host_live_bytes(), 0u);
}

// The books are kept per thread: a block made on one thread and released on
// another, or made by a thread that has ended, is counted until it is
// released, also for threads beyond those with books of their own (the
// library keeps 512), which share theirs.
TEST(Core, BlocksCountAcrossThreadsThatEnded) {
  const size_t blocks = host_live_blocks();
  const size_t bytes = host_live_bytes();
  std::vector<void*> kept(600);
  for (size_t i = 0; i < kept.size(); ++i) {
    std::thread([&kept, i] {
      kept[i] = host_alloc(i + 1);
      host_free(host_realloc(host_alloc(8), 64));
    }).join();
  }
  EXPECT_EQ(host_live_blocks(), blocks + kept.size());
  EXPECT_EQ(host_live_bytes(), bytes + kept.size() * (kept.size() + 1) / 2);
  void* mine = host_alloc(10);
  std::thread([&kept, mine] {
    for (void* block : kept) host_free(block);
    host_free(mine);
  }).join();
  EXPECT_EQ(host_live_blocks(), blocks);
  EXPECT_EQ(host_live_bytes(), bytes);
}

// The threads past those with books of their own count into the shared
// ones at the same time: no addition or release is lost.
TEST(Core, ThreadsSharingTheirBooksLoseNoCount) {
  // Threads that ended keep their books, so these take every one left.
  for (int i = 0; i < 520; ++i) std::thread([] { host_free(host_alloc(1)); }).join();
  const size_t blocks = host_live_blocks();
  const size_t bytes = host_live_bytes();
  std::atomic<bool> go{false};
  std::vector<void*> kept(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kept.size(); ++t) {
    threads.emplace_back([&go, &kept, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200000; ++i) host_free(host_alloc(16));
      kept[t] = host_alloc(16);
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(host_live_blocks(), blocks + kept.size());
  EXPECT_EQ(host_live_bytes(), bytes + 16 * kept.size());
  for (void* block : kept) host_free(block);
  EXPECT_EQ(host_live_blocks(), blocks);
  EXPECT_EQ(host_live_bytes(), bytes);
}

// A block reused from one just freed comes back zero-filled too, on both
// sides of the size up to which the library clears blocks itself.
TEST(Core, ReusedBlocksAreZeroFilled) {
  for (size_t size : {1, 56, 1024, 1025, 70000}) {
    for (int round = 0; round < 3; ++round) {
      auto* p = static_cast<unsigned char*>(host_alloc(size));
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size << " at " << i;
      std::memset(p, 0xAB, size);
      host_free(p);
    }
  }
}

TEST(Core, UnzeroedAllocationIsAccountedAndCanBeMadeToFail) {
  size_t blocks = host_live_blocks(), bytes = host_live_bytes();
  auto* p = static_cast<unsigned char*>(host_alloc_unzeroed(300));
  std::memset(p, 7, 300);
  EXPECT_EQ(host_live_blocks(), blocks + 1);
  EXPECT_EQ(host_live_bytes(), bytes + 300);
  p = static_cast<unsigned char*>(host_realloc(p, 600));
  EXPECT_EQ(p[299], 7);
  EXPECT_EQ(host_live_bytes(), bytes + 600);
  host_free(p);
  host_fail_allocation(1);
  EXPECT_THROW(host_alloc_unzeroed(8), std::bad_alloc);
  EXPECT_EQ(host_fail_allocation(0), 0u);  // the failure happened
  EXPECT_EQ(host_live_blocks(), blocks);
  EXPECT_EQ(host_live_bytes(), bytes);
}

TEST(Core, AllocationsThatCannotBeMetThrowAndKeepTheBlock) {
  // Sizes the header cannot be added to, and sizes the C library refuses.
  // Each of them is a request the fault injection counts, as any other.
  const size_t blocks = host_live_blocks(), bytes = host_live_bytes();
  const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 16, SIZE_MAX - 64, SIZE_MAX / 2};
  host_fail_allocation(100);
  for (size_t size : sizes) {
    EXPECT_THROW(host_alloc(size), std::bad_alloc) << size;
    EXPECT_THROW(host_alloc_unzeroed(size), std::bad_alloc) << size;
  }
  auto* p = static_cast<unsigned char*>(host_alloc(40));
  std::memset(p, 9, 40);
  for (size_t size : sizes) {
    EXPECT_THROW(host_realloc(p, size), std::bad_alloc) << size;
  }
  EXPECT_EQ(host_fail_allocation(0), 100u - 3 * std::size(sizes) - 1);
  host_fail_allocation(1);
  EXPECT_THROW(host_realloc(p, 80), std::bad_alloc);
  EXPECT_EQ(host_fail_allocation(0), 0u);
  EXPECT_EQ(host_live_bytes(), bytes + 40);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(p[i], 9) << i;
  host_free(p);
  EXPECT_EQ(host_live_blocks(), blocks);
  EXPECT_EQ(host_live_bytes(), bytes);
}

TEST(Core, EachThreadCountsWhatItWasHanded) {
  // What a call allocated, whatever other threads allocate meanwhile (the
  // collector hint of treedoc relies on it); releases do not lower it.
  const size_t before = host_thread_allocated_bytes();
  void* mine = host_alloc(100);
  size_t other_counted = 0;
  std::thread other([&other_counted] {
    host_free(host_alloc(1 << 20));
    other_counted = host_thread_allocated_bytes();
  });
  other.join();
  EXPECT_EQ(other_counted, size_t{1} << 20) << "a new thread starts from nothing";
  mine = host_realloc(mine, 300);
  host_free(mine);
  EXPECT_EQ(host_thread_allocated_bytes() - before, 300u);
}


// The books are kept per thread: a block made on one thread and released
// or resized on another, by threads that have ended or still run, counts
// once in the totals, and the counts of an ended thread stay in them.
TEST(Core, BlocksCountOnceWhicheverThreadsMakeAndReleaseThem) {
  const size_t blocks = host_live_blocks(), bytes = host_live_bytes();
  void* made_there = nullptr;
  std::thread maker([&made_there] { made_there = host_alloc(64); });
  maker.join();
  EXPECT_EQ(host_live_blocks(), blocks + 1) << "the count of an ended thread";
  EXPECT_EQ(host_live_bytes(), bytes + 64);

  void* made_here = host_alloc(32);
  std::thread other([&] {
    made_there = host_realloc(made_there, 1000);
    host_free(made_here);
    EXPECT_EQ(host_live_blocks(), blocks + 1) << "seen from a running thread";
    EXPECT_EQ(host_live_bytes(), bytes + 1000);
  });
  other.join();
  EXPECT_EQ(host_live_bytes(), bytes + 1000);
  host_free(made_there);
  EXPECT_EQ(host_live_blocks(), blocks);
  EXPECT_EQ(host_live_bytes(), bytes);
}
TEST(Core, InjectedFailureHitsExactlyTheNthAllocation) {
  size_t blocks = host_live_blocks();
  host_fail_allocation(2);
  void* first = host_alloc(8);
  EXPECT_THROW(host_strdup("x"), std::bad_alloc);
  void* third = host_alloc(8);
  host_free(first);
  host_free(third);
  // The previous setting tells whether its failure happened.
  EXPECT_EQ(host_fail_allocation(3), 0u);
  host_free(host_alloc(8));
  EXPECT_EQ(host_fail_allocation(0), 2u);
  host_free(host_alloc(8));
  EXPECT_EQ(host_live_blocks(), blocks);
}

TEST(Core, StringCopies) {
  char* a = host_strdup("Module");
  EXPECT_STREQ(a, "Module");
  char* b = host_strndup("a\0b", 3);
  EXPECT_EQ(std::memcmp(b, "a\0b\0", 4), 0);
  char* c = host_strdup("");
  EXPECT_STREQ(c, "");
  host_free(a);
  host_free(b);
  host_free(c);
}

TEST(Core, StrcmpIsCaseSensitiveAndNullIsNeverEqual) {
  EXPECT_EQ(host_strcmp("Module", "Module"), 0);
  EXPECT_EQ(host_strcmp("", ""), 0);
  EXPECT_NE(host_strcmp("module", "Module"), 0);
  EXPECT_NE(host_strcmp("Modul", "Module"), 0);
  EXPECT_NE(host_strcmp("Module", "Modul"), 0);
  EXPECT_NE(host_strcmp(nullptr, "Module"), 0);
  EXPECT_NE(host_strcmp(nullptr, ""), 0);
  EXPECT_NE(host_strcmp("Module", nullptr), 0);
  EXPECT_NE(host_strcmp(nullptr, nullptr), 0);
}

TEST(Core, ModuleNamesKeepTheirBytes) {
  char* name = host_strdup("caf\xC3\xA9 \xFF");
  host_name_to_host(name, 0);
  EXPECT_STREQ(name, "caf\xC3\xA9 \xFF");
  char* back = host_name_to_script(name);
  EXPECT_NE(back, name);
  EXPECT_STREQ(back, name);
  EXPECT_EQ(host_name_to_script(nullptr), nullptr);
  host_free(name);
  host_free(back);
}

TEST(Core, TooltipToHostDecodesUtf8) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Tip", u"Tip"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},          // 4 bytes: a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},          // the last code point
      {"a\x80" "b", u"a\uFFFD" "b"},                  // stray continuation byte
      {"\xC0\x80", u"\uFFFD\uFFFD"},                  // overlong: one U+FFFD per byte
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},        // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE2\x82" "A", u"\uFFFD\uFFFD" "A"},          // cut short
      {"\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},        // cut short by the end
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
      // Each side of the limits of each length.
      {"\x7F", u"\u007F"},
      {"\xC2\x80", u"\u0080"},
      {"\xC1\xBF", u"\uFFFD\uFFFD"},              // overlong U+007F
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},      // overlong U+07FF
      {"\xED\x9F\xBF", u"\uD7FF"},
      {"\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},      // encoded U+DFFF
      {"\xEE\x80\x80", u"\uE000"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\xD800\xDC00"},        // U+10000
      {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong U+FFFF
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_host(c.utf8), c.utf16) << c.utf8;
  EXPECT_EQ(host_tooltip_to_host(nullptr), nullptr);
}

TEST(Core, TooltipToScriptEncodesUtf8) {
  struct Case {
    std::u16string utf16;
    const char* utf8;
  } cases[] = {
      {u"", ""},
      {u"Tip \u00E9\u20AC", "Tip \xC3\xA9\xE2\x82\xAC"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"\xD83D" "x", "\xEF\xBF\xBD" "x"},   // high surrogate without its pair
      {u"x\xDE00", "x\xEF\xBF\xBD"},         // lone low surrogate
      {u"\xD83D", "\xEF\xBF\xBD"},           // high surrogate at the end
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // pair in the wrong order
      {u"\xD800" "x", "\xEF\xBF\xBD" "x"},   // the first and the last surrogate, alone
      {u"x\xDFFF", "x\xEF\xBF\xBD"},
      // Each side of the limits of each length.
      {u"\u007F\u0080", "\x7F\xC2\x80"},
      {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
      {u"\uD7FF\uE000\uFFFF", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {u"\xD800\xDC00", "\xF0\x90\x80\x80"},
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
      {u"\xD7FF\xDC00", "\xED\x9F\xBF\xEF\xBF\xBD"},  // a low one after no high one
      {u"\xDBFF\xE000", "\xEF\xBF\xBD\xEE\x80\x80"},  // a high one before no low one
      {u"\xDBFF\xDBFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Three bytes a unit: the most the output block has room for.
      {u"\u20AC\u20AC\u20AC", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_script(c.utf16), c.utf8) << c.utf8;
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(to_script(std::u16string(1000, u'\u20AC')), euros);
  EXPECT_EQ(host_tooltip_to_script(nullptr), nullptr);
}

TEST(Core, ValidTextSurvivesTheRoundTrip) {
  const char* text = "A \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF z";
  EXPECT_EQ(to_script(to_host(text)), text);
}

// A conversion stops at the terminator, whatever follows it in the block:
// its result holds only what the text before it needs.
TEST(Core, ConversionsStopAtTheTerminator) {
  const size_t bytes = host_live_bytes();
  const char16_t units[] = {0, u'x', 0};
  char* script = host_tooltip_to_script(units);
  EXPECT_STREQ(script, "");
  EXPECT_EQ(host_live_bytes(), bytes + 1);
  host_free(script);
  const char text[] = {0, 'x', 0};
  char16_t* tip = host_tooltip_to_host(text);
  EXPECT_EQ(tip[0], 0);
  EXPECT_EQ(host_live_bytes(), bytes + sizeof(char16_t));
  host_free(tip);
}

TEST(Core, ConversionsThatRunOutOfMemoryLeakNothing) {
  size_t blocks = host_live_blocks();
  host_fail_allocation(1);
  EXPECT_THROW(host_tooltip_to_host("tip"), std::bad_alloc);
  host_fail_allocation(1);
  EXPECT_THROW(host_tooltip_to_script(u"tip"), std::bad_alloc);
  host_fail_allocation(1);
  EXPECT_THROW(host_name_to_script("m"), std::bad_alloc);
  EXPECT_EQ(host_live_blocks(), blocks);
}

}  // namespace
