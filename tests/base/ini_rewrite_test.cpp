#include "base/ini_rewrite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "base/file_replace.h"

namespace {

namespace fs = std::filesystem;
using korvane::rewrite_ini_file;
using korvane::base::default_file_ops;
using korvane::base::FileOps;

// The real file system, with reads and renames that can be made to fail.
class FaultyOps final : public FileOps {
 public:
  std::error_code read_fails;
  std::error_code rename_fails;
  int reads = 0;

  std::error_code read(const std::string& path, std::string& out) override {
    ++reads;
    if (read_fails) return read_fails;
    return default_file_ops().read(path, out);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    if (rename_fails) return rename_fails;
    return default_file_ops().rename(from, to);
  }
  std::error_code remove(const std::string& path) override { return default_file_ops().remove(path); }
  bool exists(const std::string& path) override { return default_file_ops().exists(path); }
};

class IniRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvane-ini-rewrite-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = (root_ / "config.ini").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void write(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  static std::optional<std::string> read(const std::string& path) {
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path root_;
  std::string path_;
};

TEST_F(IniRewrite, AMissingFileIsCreatedFromAnEmptyOldText) {
  std::optional<std::string> seen;
  std::string error = "untouched";
  EXPECT_TRUE(rewrite_ini_file(
      path_,
      [&](const std::string& old_text) {
        seen = old_text;
        return std::string("[Menu]\nscale = 3\n");
      },
      &error));
  EXPECT_EQ(seen, "");
  EXPECT_EQ(read(path_), "[Menu]\nscale = 3\n");
  EXPECT_EQ(read(path_ + ".tmp"), std::nullopt);
  EXPECT_EQ(error, "untouched");
}

TEST_F(IniRewrite, TheEditSeesTheWholeOldFileByteForByte) {
  // Carriage returns, a missing final line feed and a NUL all reach the
  // writer, which decides what to keep.
  const std::string old_text = std::string("[Other]\r\nx = 1\r\n\r\n; note\0z", 26) + "\nlast";
  write(path_, old_text);
  std::string seen;
  EXPECT_TRUE(rewrite_ini_file(
      path_,
      [&](const std::string& text) {
        seen = text;
        return text + "\n[Mine]\n";
      },
      nullptr));
  EXPECT_EQ(seen, old_text);
  EXPECT_EQ(read(path_), old_text + "\n[Mine]\n");
}

TEST_F(IniRewrite, AFileThatCannotBeReadIsLeftExactlyAsItWas) {
  const std::string old_text = "[Touch]\nenabled = 1\n";
  write(path_, old_text);
  FaultyOps ops;
  ops.read_fails = std::make_error_code(std::errc::device_or_resource_busy);
  bool edited = false;
  std::string error;
  EXPECT_FALSE(rewrite_ini_file(
      path_,
      [&](const std::string&) {
        edited = true;
        return std::string();
      },
      &error, ops));
  EXPECT_FALSE(edited);
  EXPECT_EQ(ops.reads, 1);
  EXPECT_EQ(read(path_), old_text);
  EXPECT_EQ(read(path_ + ".tmp"), std::nullopt);
  EXPECT_EQ(error, "cannot read " + path_ + " (Device or resource busy); left unchanged");
}

TEST_F(IniRewrite, AFailedReplacementKeepsTheNewTextInTheTemporaryFile) {
  write(path_, "old\n");
  FaultyOps ops;
  ops.rename_fails = std::make_error_code(std::errc::permission_denied);
  std::string error;
  EXPECT_FALSE(rewrite_ini_file(
      path_, [](const std::string&) { return std::string("new\n"); }, &error, ops));
  EXPECT_EQ(read(path_), "old\n");
  EXPECT_EQ(read(path_ + ".tmp"), "new\n");
  EXPECT_EQ(error, "cannot replace " + path_ + " (Permission denied); new data kept in " + path_ + ".tmp");
}

TEST_F(IniRewrite, ATemporaryFileThatCannotBeWrittenChangesNothing) {
  write(path_, "old\n");
  // A folder where the temporary file should go cannot be opened for writing.
  fs::create_directory(path_ + ".tmp");
  std::string error;
  EXPECT_FALSE(rewrite_ini_file(
      path_, [](const std::string&) { return std::string("new\n"); }, &error));
  EXPECT_EQ(read(path_), "old\n");
  EXPECT_EQ(error, "cannot write " + path_ + ".tmp (Is a directory); " + path_ + " left unchanged");
}

}  // namespace
