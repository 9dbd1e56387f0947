// The shared folder beside the clone, where tests find data that is not
// part of the repository: KES_SHARED_DIR when set, else the folder the build
// was configured with. Tests that read it skip when it is absent; in CI
// (CI=true) it is always there, so its absence fails the test instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kes_test {

inline std::filesystem::path shared_dir() {
  const char* dir = std::getenv("KES_SHARED_DIR");
  return (dir != nullptr && *dir != '\0') ? dir : KES_DEFAULT_SHARED_DIR;
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

}  // namespace kes_test

// Inside a test body: skips (or, in CI, fails) unless `dir` is a directory.
#define KES_SKIP_WITHOUT_SHARED_DIR(dir, what)                                    \
  do {                                                                            \
    if (!std::filesystem::is_directory(dir)) {                                    \
      if (::kes_test::in_ci()) FAIL() << "shared data missing in CI: no " << what \
                                      << " at " << (dir);                         \
      GTEST_SKIP() << "no " << what << " at " << (dir);                           \
    }                                                                             \
  } while (false)
