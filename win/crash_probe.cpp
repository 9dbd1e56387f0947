// Writes through a null pointer. Run under Wine as the test runner runs its
// tests, it must end with a failing exit status: with Wine's defaults a crash
// starts the debugger instead and the process exits 0, which would let a
// crashing test pass unseen.
#include <cstdint>
#include <cstdio>

int main(int argc, char**) {
  std::puts("crash probe: writing through a null pointer");
  std::fflush(stdout);
  // Null when run without arguments, which the compiler cannot know, so the
  // write is not dropped as undefined.
  auto* target = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(argc - 1));
  *target = 1;
  std::puts("crash probe: still running");
  return 0;
}
