// Helpers for tests that must run in a child process (switches read once
// per process) and read back what the child printed.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace korvane::test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Runs `body` in a fresh child process with `name` set to `value` (unset
// when null); the case passes when every check in the child passed. The
// child's failures go to its standard error, which the report shows.
inline void in_child(const char* name, const char* value, const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::TestPartResultArray results;
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        if (value != nullptr) {
          setenv(name, value, 1);
        } else {
          unsetenv(name);
        }
        body();
        int failures = 0;
        for (int i = 0; i < results.size(); ++i) {
          const testing::TestPartResult& r = results.GetTestPartResult(i);
          if (!r.failed()) continue;
          ++failures;
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                       r.message());
        }
        std::exit(failures == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace korvane::test
