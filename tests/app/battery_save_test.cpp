#include "app/battery_save.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_replace.h"
#include "gba/cartridge/gba_save.h"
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

// The real file system, with every rename noted.
class RenameLog final : public base::FileOps {
 public:
  std::vector<std::string> from;
  std::error_code rename(const std::string& source, const std::string& to) override {
    from.push_back(source);
    return base::default_file_ops().rename(source, to);
  }
  std::error_code remove(const std::string& path) override { return base::default_file_ops().remove(path); }
  bool exists(const std::string& path) override { return base::default_file_ops().exists(path); }
};

TEST(BatteryFlush, TheTemporaryFileIsThisProcesssOwnAndThoseOfGoneRunsAreRemoved) {
  TempDir dir;
  const std::string path = (dir / "game.sav").string();
  // What a run that is gone left mid-write, and what a live run (this
  // process) is writing right now under a name of its own.
  const std::string gone = path + ".4194305.0.tmp";
  const std::string live = path + "." + std::to_string(getpid()) + ".999.tmp";
  write_bytes(gone, {1});
  write_bytes(live, {2});
  gba::GbaSave save;
  save.configure_sram(32768);
  save.sram_write(0, 0x42);
  RenameLog ops;
  ASSERT_EQ(flush_battery_save(save, path, true, nullptr, ops), kFlushWritten);
  ASSERT_EQ(ops.from.size(), 1u);
  const std::string prefix = path + "." + std::to_string(getpid()) + ".";
  EXPECT_EQ(ops.from[0].rfind(prefix, 0), 0u) << ops.from[0];
  EXPECT_EQ(ops.from[0].substr(ops.from[0].size() - 4), ".tmp") << ops.from[0];
  EXPECT_EQ(read_bytes(path)[0], 0x42);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(read_bytes(live), std::vector<std::uint8_t>{2});
  EXPECT_FALSE(fs::exists(path + ".tmp"));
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

// The real file system, except that every copy fails: the tests run as
// root, so taking permissions away would stop nothing.
class CopyFails final : public base::FileOps {
 public:
  std::error_code rename(const std::string& from, const std::string& to) override {
    return base::default_file_ops().rename(from, to);
  }
  std::error_code remove(const std::string& path) override { return base::default_file_ops().remove(path); }
  bool exists(const std::string& path) override { return base::default_file_ops().exists(path); }
  std::error_code copy(const std::string&, const std::string&) override {
    return std::make_error_code(std::errc::no_space_on_device);
  }
};

TEST(BatteryFlush, ABackupThatCannotBeMadeStopsTheShrinkingWriteAndLeavesTheFile) {
  TempDir dir;
  const std::string path = (dir / "game.sav").string();
  const std::vector<std::uint8_t> old_save(8192, 0x5A);
  write_bytes(path, old_save);
  gba::GbaSave save;
  save.configure_eeprom(512);
  save.dirty = true;
  CopyFails ops;
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_EQ(flush_battery_save(save, path, false, &error, ops), kFlushFailed);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string reason = std::make_error_code(std::errc::no_space_on_device).message();
  EXPECT_EQ(err, "[korvane:runtime] save not written: could not back up " + path + " before shrinking it (" +
                     reason + ")\n");
  EXPECT_EQ(read_bytes(path), old_save);
  EXPECT_TRUE(save.dirty);
  for (const char* left : {".prev-size.bak", ".prev-size.bak.tmp", ".tmp"}) {
    EXPECT_FALSE(fs::exists(path + left)) << left;
  }

  // A save of the same size needs no backup, so the same seam lets it through.
  save.configure_eeprom(8192);
  save.dirty = true;
  EXPECT_EQ(flush_battery_save(save, path, true, nullptr, ops), kFlushWritten);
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
