#include "app/battery_save.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gba/gba_save.h"
#include "support/child_process.h"

namespace korvane {
namespace {

using korvane::test::read_bytes;
using korvane::test::TempDir;
using korvane::test::write_bytes;
namespace fs = std::filesystem;

TEST(BatteryFlush, WritesADirtySaveOnceAndOnlyWhenDirty) {
  TempDir dir;
  const std::string path = (dir / "game.sav").string();
  gba::GbaSave save;
  save.configure_sram(32768);
  EXPECT_EQ(flush_battery_save(save, path, true, nullptr), kFlushNothing);  // clean
  EXPECT_FALSE(fs::exists(path));

  save.sram_write(0x10, 0xAB);
  ASSERT_TRUE(save.dirty);
  EXPECT_EQ(flush_battery_save(save, "", true, nullptr), kFlushNothing);  // no save file
  EXPECT_EQ(flush_battery_save(save, path, true, nullptr), kFlushWritten);
  EXPECT_FALSE(save.dirty);
  const std::vector<std::uint8_t> written = read_bytes(path);
  ASSERT_EQ(written.size(), 32768u);
  EXPECT_EQ(written[0x10], 0xAB);
  EXPECT_EQ(written[0x11], 0xFF);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(flush_battery_save(save, path, true, nullptr), kFlushNothing);
}

TEST(BatteryFlush, ShrinkingImageKeepsTheOldFileAsABackupThatIsNeverReplaced) {
  TempDir dir;
  const std::string path = (dir / "game.sav").string();
  const std::vector<std::uint8_t> old_save(8192, 0x5A);
  write_bytes(path, old_save);

  // An EEPROM that turned out to be the 512-byte kind.
  gba::GbaSave save;
  save.configure_eeprom(512);
  save.dirty = true;
  ASSERT_EQ(flush_battery_save(save, path, true, nullptr), kFlushWritten);
  EXPECT_EQ(read_bytes(path).size(), 512u);
  EXPECT_EQ(read_bytes(path + ".prev-size.bak"), old_save);

  // A later, larger file shrinking again leaves the first backup alone.
  write_bytes(path, std::vector<std::uint8_t>(8192, 0x11));
  save.dirty = true;
  ASSERT_EQ(flush_battery_save(save, path, true, nullptr), kFlushWritten);
  EXPECT_EQ(read_bytes(path + ".prev-size.bak"), old_save);
}

TEST(BatteryFlush, UnwritableSaveFailsAndLeavesTheSaveDirty) {
  TempDir dir;
  // The save's folder would have to be inside a plain file.
  write_bytes(dir / "file", {1});
  const std::string path = (dir / "file" / "game.sav").string();
  gba::GbaSave save;
  save.configure_flash(65536);
  save.dirty = true;
  std::string error;
  EXPECT_EQ(flush_battery_save(save, path, true, &error), kFlushFailed);
  EXPECT_NE(error.find("could not create save directory"), std::string::npos) << error;
  EXPECT_TRUE(save.dirty);
}

TEST(BatteryFlush, BackupThatIsNoSaveImageIsMadeAgainAndNeverLeftHalfWritten) {
  TempDir dir;
  const std::string path = (dir / "game.sav").string();
  const std::vector<std::uint8_t> old_save(8192, 0x5A);
  write_bytes(path, old_save);
  // What a run killed during the copy used to leave: an empty backup that
  // every later run kept as the pre-shrink image.
  write_bytes(path + ".prev-size.bak", {});
  gba::GbaSave save;
  save.configure_eeprom(512);
  save.dirty = true;
  ASSERT_EQ(flush_battery_save(save, path, true, nullptr), kFlushWritten);
  EXPECT_EQ(read_bytes(path + ".prev-size.bak"), old_save);
  EXPECT_FALSE(fs::exists(path + ".prev-size.bak.tmp"));
}

TEST(BatteryFlush, SavePathThatIsNoRegularFileIsRefusedAndALinkIsFollowed) {
  TempDir dir;
  gba::GbaSave save;
  save.configure_sram(32768);
  save.sram_write(0, 0x42);

  const std::string folder = (dir / "game.sav").string();
  fs::create_directories(folder);
  std::string error;
  EXPECT_EQ(flush_battery_save(save, folder, true, &error), kFlushFailed);
  EXPECT_EQ(error, "save not written: " + folder + ": not a regular file");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder + ".bak"));
  EXPECT_TRUE(save.dirty);

  write_bytes(dir / "real.sav", std::vector<std::uint8_t>(32768, 0xFF));
  fs::create_symlink("real.sav", dir / "link.sav");
  EXPECT_EQ(flush_battery_save(save, (dir / "link.sav").string(), true, nullptr), kFlushWritten);
  EXPECT_TRUE(fs::is_symlink(dir / "link.sav"));
  EXPECT_EQ(read_bytes(dir / "real.sav").at(0), 0x42);
}

}  // namespace
}  // namespace korvane
