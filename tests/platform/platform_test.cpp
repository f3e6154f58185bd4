#include "platform/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host_clock.h"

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

TEST(Platform, FlushNeedsAnExistingWritableFile) {
  std::string dir = (std::filesystem::temp_directory_path() / "korvane-flush-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/data.tmp";
  std::ofstream(file) << "bytes";
  EXPECT_TRUE(korvane::platform::flush_file_to_disk(file));
  EXPECT_FALSE(korvane::platform::flush_file_to_disk(dir + "/absent.tmp"));
  // A folder cannot be opened for writing.
  EXPECT_FALSE(korvane::platform::flush_file_to_disk(dir));
  std::filesystem::remove_all(dir);
}

TEST(HostClock, LocalTimeLiesWithinTheWorldsZonesOfUtc) {
  const int64_t utc = static_cast<int64_t>(std::time(nullptr));
  const int64_t local = korvane::platform::host_local_seconds();
  EXPECT_LE(local - utc, 15 * 3600);
  EXPECT_GE(local - utc, -13 * 3600);
}

TEST(HostClock, ReplacementClockServesUntilTheSystemClockIsPutBack) {
  static const korvane::platform::HostClock fixed{[] { return int64_t{86400}; }, [] { return int64_t{-5}; }};
  EXPECT_EQ(korvane::platform::replace_host_clock(&fixed), nullptr);
  EXPECT_EQ(korvane::platform::host_local_seconds(), 86400);
  EXPECT_EQ(korvane::platform::host_steady_seconds(), -5);
  EXPECT_EQ(korvane::platform::replace_host_clock(nullptr), &fixed);
  EXPECT_GE(korvane::platform::host_steady_seconds(), 0);
  EXPECT_GT(korvane::platform::host_local_seconds(), 86400);
}

}  // namespace
