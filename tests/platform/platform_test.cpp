#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(Platform, ExecutablePathNamesThisTestProgram) {
  std::string path = korvane::platform::executable_path();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.find("platform_tests"), std::string::npos);
  std::string dir = korvane::platform::executable_dir();
  EXPECT_EQ(path.rfind(dir, 0), 0u);
  EXPECT_NE(dir.back(), '/');
}

TEST(Platform, BareOrMissingArgv0NeverCrashes) {
  korvane::platform::set_argv0("korvane");
  EXPECT_FALSE(korvane::platform::executable_dir().empty());
  korvane::platform::set_argv0(nullptr);
  EXPECT_FALSE(korvane::platform::executable_dir().empty());
}

TEST(Platform, SleepUntilReachesTheDeadline) {
  uint64_t start = korvane::platform::monotonic_ns();
  uint64_t deadline = start + 2'000'000;
  korvane::platform::sleep_until_ns(deadline);
  EXPECT_GE(korvane::platform::monotonic_ns(), deadline);
  // A deadline in the past returns at once.
  korvane::platform::sleep_until_ns(start);
}

}  // namespace
