/*
 * Pins the file names given to dumped frames and the settings read from the environment, including
 * their defaults and number bases.
 */
#include "persist/frame_dump.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace korvane {
namespace {

TEST(FrameDump, DumpNamesArePaddedAndNeverCut) {
  EXPECT_EQ("d/f_000042.png", frame_dump_path("d", 42));
  EXPECT_EQ("d/f_1234567.png", frame_dump_path("d", 1234567));
  const std::string long_dir(4000, 'x');
  EXPECT_EQ(long_dir + "/f_000100.png", frame_dump_path(long_dir, 100));
}

TEST(FrameDumpSettingsDeathTest, SettingsComeFromTheEnvironment) {
  // EXPECT_EXIT runs the block in a child process, so the changed variables do not reach other
  // tests. An empty folder name still counts as set, and numbers follow their prefix: "0x10" is 16
  // and "010" is octal 8.
  EXPECT_EXIT(
      {
        ::unsetenv("KORVANE_FRAMEDUMP_DIR");
        ::unsetenv("KORVANE_FRAMEDUMP_START");
        ::unsetenv("KORVANE_FRAMEDUMP_COUNT");
        FrameDumpSettings s = read_frame_dump_settings();
        bool ok = !s.dir && s.start == 0 && s.count == 200;
        ::setenv("KORVANE_FRAMEDUMP_DIR", "", 1);
        ::setenv("KORVANE_FRAMEDUMP_START", "0x10", 1);
        ::setenv("KORVANE_FRAMEDUMP_COUNT", "3", 1);
        s = read_frame_dump_settings();
        ok = ok && s.dir && s.dir->empty() && s.start == 16 && s.count == 3;
        ::setenv("KORVANE_FRAMEDUMP_START", "010", 1);
        ok = ok && read_frame_dump_settings().start == 8;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane
