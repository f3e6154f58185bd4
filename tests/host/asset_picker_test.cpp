#include "host/asset_picker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "platform/dialogs.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::AssetResult;
using korvane::AssetSpec;
using korvane::resolve_asset;
using korvane::validate_asset_path;
using korvane::platform::FilePickRequest;
using korvane::platform::MessageIcon;
using korvane::test::pattern_bytes;
using korvane::test::read_text;
using korvane::test::TempDir;
using korvane::test::write_bytes;
using korvane::test::write_text;

// Plays the user: answers picks from a queue (an empty queue cancels) and
// records every request and box.
class ScriptedDialogs final : public korvane::platform::Dialogs {
 public:
  struct Box {
    std::string caption;
    std::string text;
    MessageIcon icon;
  };

  std::deque<std::optional<std::string>> picks;
  std::vector<FilePickRequest> requests;
  std::vector<Box> boxes;

  std::optional<std::string> pick_file(const FilePickRequest& request) override {
    requests.push_back(request);
    if (picks.empty()) return std::nullopt;
    std::optional<std::string> next = picks.front();
    picks.pop_front();
    return next;
  }
  void message_box(const std::string& text, const std::string& caption, MessageIcon icon) override {
    boxes.push_back({caption, text, icon});
  }
};

constexpr std::size_t kBiosSize = 16384;
constexpr const char* kCancelled = "GBA BIOS: no file selected (dialog cancelled).";
constexpr const char* kClosing =
    "\n\nThis is not the recompiled-against image. Behavior is undefined; proceeding anyway.";

std::string hex8(std::uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof(buf), "%08X", value);
  return buf;
}

std::string digest_of(const std::vector<std::uint8_t>& bytes) {
  return korvane::base::sha1(bytes.data(), bytes.size()).hex();
}

// A folder tree: "app" holds the program (the anchor) and a subfolder "sub";
// "outside" lies beside it.
class AssetResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.root().empty());
    fs::create_directories(dir_.path("app/sub"));
    fs::create_directories(dir_.path("outside"));
    anchor_ = dir_.path("app/korvane");
    cfg_ = dir_.path("app/bios.cfg");
    scoped_.emplace(user_);
  }

  static AssetSpec bios_spec() {
    AssetSpec spec;
    spec.name = "GBA BIOS";
    spec.filter = "GBA BIOS (*.bin;*.BIN)\0*.bin;*.BIN\0All Files (*.*)\0*.*\0";
    spec.title = "Select your GBA BIOS dump (gba_bios.bin)";
    spec.cache_file = "bios.cfg";
    spec.expected_size = kBiosSize;
    spec.cli_option = "--bios";
    return spec;
  }

  std::string make_bios(const std::string& relative, std::size_t size = kBiosSize, std::uint8_t seed = 1) {
    const std::string path = dir_.path(relative);
    write_bytes(path, pattern_bytes(size, seed));
    return path;
  }

  TempDir dir_;
  std::string anchor_;
  std::string cfg_;
  ScriptedDialogs user_;
  std::optional<korvane::platform::ScopedDialogs> scoped_;
};

void expect_cancelled(const AssetResult& result) {
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.path, "");
  EXPECT_EQ(result.error, kCancelled);
}

TEST_F(AssetResolver, RefusedPickShowsAnErrorBoxAndTheDialogOpensAgainUntilCancelled) {
  const std::string short_bios = make_bios("outside/short.bin", kBiosSize - 1);
  // Non-UTF-8 names can be picked on some systems; they must be refused with
  // a box, not end the lookup.
  const std::string odd_name = make_bios("outside/bios\xFF.bin");
  user_.picks = {short_bios, odd_name, std::nullopt};

  const AssetResult result = resolve_asset("", bios_spec(), anchor_);

  expect_cancelled(result);
  ASSERT_EQ(user_.requests.size(), 3u);
  const std::string filter("GBA BIOS (*.bin;*.BIN)\0*.bin;*.BIN\0All Files (*.*)\0*.*\0\0", 56);
  for (const FilePickRequest& request : user_.requests) {
    EXPECT_EQ(request.filter, filter);
    EXPECT_EQ(request.title, "Select your GBA BIOS dump (gba_bios.bin)");
    EXPECT_EQ(request.name, "GBA BIOS");
    EXPECT_EQ(request.cli_option, "--bios");
  }
  ASSERT_EQ(user_.boxes.size(), 2u);
  EXPECT_EQ(user_.boxes[0].caption, "GBA BIOS");
  EXPECT_EQ(user_.boxes[0].icon, MessageIcon::error);
  EXPECT_EQ(user_.boxes[0].text, "GBA BIOS size mismatch or unavailable file: " + short_bios +
                                     "\n\nPlease pick a different file.");
  EXPECT_EQ(user_.boxes[1].text,
            "invalid UTF-8 file path: " + odd_name + "\n\nPlease pick a different file.");
  EXPECT_FALSE(fs::exists(cfg_));
}

TEST_F(AssetResolver, PickWithAnotherDigestIsAcceptedWithOneWarningAndRemembered) {
  const std::string picked = make_bios("outside/bios.bin");
  const std::vector<std::uint8_t> bytes = pattern_bytes(kBiosSize);
  const std::string expected = digest_of(pattern_bytes(kBiosSize, 2));
  AssetSpec spec = bios_spec();
  spec.expected_sha1 = expected.c_str();
  user_.picks = {picked};

  const AssetResult result = resolve_asset("", spec, anchor_);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.path, picked);
  EXPECT_EQ(result.bytes, bytes);
  EXPECT_EQ(result.sha1, digest_of(bytes));
  EXPECT_EQ(result.crc32, korvane::base::crc32(bytes.data(), bytes.size()));
  const std::string warning = "GBA BIOS hash mismatch:\n  SHA-1 got " + digest_of(bytes) +
                              "\n        expected " + expected + "\n  CRC32 got " + hex8(result.crc32) +
                              kClosing;
  EXPECT_EQ(result.warning, warning);
  ASSERT_EQ(user_.boxes.size(), 1u);
  EXPECT_EQ(user_.boxes[0].caption, "GBA BIOS");
  EXPECT_EQ(user_.boxes[0].icon, MessageIcon::warning);
  EXPECT_EQ(user_.boxes[0].text, warning);
  EXPECT_EQ(user_.requests.size(), 1u);
  EXPECT_EQ(read_text(cfg_), picked + "\n");
}

TEST_F(AssetResolver, ValidationRefusesWithTheTextOfEachFailure) {
  const std::string short_bios = make_bios("app/short.bin", kBiosSize - 1);
  const std::string empty = make_bios("app/empty.bin", 0);
  const std::string zipped = make_bios("app/game.zip", 64);
  AssetSpec any = bios_spec();
  any.name = "game ROM";
  any.expected_size = 0;
  AssetSpec rom = any;
  rom.rom_input = true;
  const AssetSpec bios = bios_spec();

  const struct {
    std::string path;
    const AssetSpec& spec;
    std::string error;
  } cases[] = {
      {"", bios, "GBA BIOS: no file selected."},
      {dir_.path("app/missing.bin"), bios, "GBA BIOS: file is missing or is not a regular file."},
      {dir_.path("app/sub"), bios, "GBA BIOS: file is missing or is not a regular file."},
      {short_bios, bios, "GBA BIOS size mismatch or unavailable file: " + short_bios},
      {empty, bios, "GBA BIOS size mismatch or unavailable file: " + empty},
      {empty, any, "read failed: " + empty},
      {empty, rom, "The selected file is empty or could not be read."},
      {zipped, rom, "This build cannot open archives. Extract the .gba ROM first."},
  };
  for (const auto& c : cases) {
    const AssetResult result = validate_asset_path(c.path, c.spec);
    EXPECT_FALSE(result.ok) << c.path;
    EXPECT_EQ(result.path, c.path);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.warning, "");
  }
  EXPECT_TRUE(user_.requests.empty());
  EXPECT_TRUE(user_.boxes.empty());
}

TEST_F(AssetResolver, DigestsDecideBetweenPlainAcceptanceWarningAndStrictRefusal) {
  const std::string path = make_bios("app/bios.bin");
  const std::vector<std::uint8_t> bytes = pattern_bytes(kBiosSize);
  const std::string sha = digest_of(bytes);
  const std::uint32_t crc = korvane::base::crc32(bytes.data(), bytes.size());
  std::string upper_sha = sha;
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string short_sha = sha.substr(0, 39);
  const std::uint32_t other_crc = crc ^ 1u;

  const std::string got = "GBA BIOS hash mismatch:\n  SHA-1 got " + sha;
  const struct {
    const char* expected_sha1;
    std::uint32_t expected_crc32;
    bool strict;
    bool ok;
    std::string mismatch;  // empty: accepted without a warning
  } cases[] = {
      {nullptr, 0, false, true, ""},
      {"", 0, true, true, ""},
      {upper_sha.c_str(), crc, true, true, ""},
      {short_sha.c_str(), 0, false, true,
       got + "\n        expected " + short_sha + "\n  CRC32 got " + hex8(crc)},
      // The expected SHA-1 is shown as given, even when only the CRC differs.
      {upper_sha.c_str(), other_crc, false, true,
       got + "\n        expected " + upper_sha + "\n  CRC32 got " + hex8(crc) + "\n        expected " +
           hex8(other_crc)},
      {nullptr, other_crc, false, true,
       got + "\n  CRC32 got " + hex8(crc) + "\n        expected " + hex8(other_crc)},
      {short_sha.c_str(), 0, true, false,
       got + "\n        expected " + short_sha + "\n  CRC32 got " + hex8(crc)},
  };
  for (const auto& c : cases) {
    AssetSpec spec = bios_spec();
    spec.expected_sha1 = c.expected_sha1;
    spec.expected_crc32 = c.expected_crc32;
    spec.strict_digests = c.strict;
    const AssetResult result = validate_asset_path(path, spec);
    SCOPED_TRACE(testing::Message() << (c.expected_sha1 ? c.expected_sha1 : "(null)") << " "
                                    << c.expected_crc32 << (c.strict ? " strict" : ""));
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.sha1, sha);
    EXPECT_EQ(result.crc32, crc);
    EXPECT_EQ(result.bytes, bytes);
    if (c.mismatch.empty()) {
      EXPECT_EQ(result.warning, "");
      EXPECT_EQ(result.error, "");
    } else if (c.ok) {
      EXPECT_EQ(result.warning, c.mismatch + kClosing);
      EXPECT_EQ(result.error, "");
    } else {
      EXPECT_EQ(result.warning, "");
      EXPECT_EQ(result.error, c.mismatch);
    }
  }
}

TEST_F(AssetResolver, AcceptedExplicitPathSkipsTheDialogAndIsRemembered) {
  const std::string bios = make_bios("app/bios.bin");
  write_text(cfg_, dir_.path("outside/old.bin") + "\n");

  const AssetResult result = resolve_asset(bios, bios_spec(), anchor_);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.path, bios);
  EXPECT_TRUE(user_.requests.empty());
  EXPECT_TRUE(user_.boxes.empty());
  EXPECT_EQ(read_text(cfg_), "bios.bin\n");
}

TEST_F(AssetResolver, RememberedPathIsUsedWithoutDialogAndNotRewritten) {
  const std::string bios = make_bios("app/sub/bios.bin");
  write_text(cfg_, "sub/bios.bin\r\n");

  const AssetResult result = resolve_asset("", bios_spec(), anchor_);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(fs::path(result.path), fs::path(dir_.path("app")) / "sub/bios.bin");
  EXPECT_TRUE(user_.requests.empty());
  EXPECT_EQ(read_text(cfg_), "sub/bios.bin\r\n");

  // Without `remember` the file is neither read nor written.
  AssetSpec spec = bios_spec();
  spec.remember = false;
  expect_cancelled(resolve_asset("", spec, anchor_));
  EXPECT_EQ(user_.requests.size(), 1u);
  const std::string other = make_bios("app/other.bin");
  EXPECT_TRUE(resolve_asset(other, spec, anchor_).ok);
  EXPECT_EQ(read_text(cfg_), "sub/bios.bin\r\n");
}

TEST_F(AssetResolver, RememberedPathFileElsewhereIsFoundAgainByTheNextRun) {
  fs::create_directories(dir_.path("outside/store"));
  const std::string bios = make_bios("outside/store/bios.bin");
  const std::string cache = dir_.path("outside/store/bios.cfg");
  AssetSpec spec = bios_spec();
  spec.cache_file = cache.c_str();

  ASSERT_TRUE(resolve_asset(bios, spec, anchor_).ok);
  EXPECT_EQ(read_text(cache), "bios.bin\n");

  // The line is relative to the remembered-path file's folder, not the
  // program's, so a later run from anywhere finds the same file.
  const AssetResult again = resolve_asset("", spec, dir_.path("outside/elsewhere/korvane"));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(fs::equivalent(again.path, bios));
  EXPECT_TRUE(user_.requests.empty());
}

TEST_F(AssetResolver, UnusableRememberedPathLeadsStraightToTheDialogWithoutABox) {
  const std::string deleted = make_bios("outside/deleted.bin");
  fs::remove(deleted);
  const std::string short_bios = make_bios("outside/short.bin", kBiosSize - 1);
  for (const std::string& line : {deleted, short_bios}) {
    write_text(cfg_, line + "\n");
    user_.requests.clear();
    expect_cancelled(resolve_asset("", bios_spec(), anchor_));
    EXPECT_EQ(user_.requests.size(), 1u) << line;
    EXPECT_TRUE(user_.boxes.empty()) << line;
    EXPECT_EQ(read_text(cfg_), line + "\n");
  }
}

TEST_F(AssetResolver, RefusedExplicitPathIsReportedAndTheLookupGoesOn) {
  const std::string remembered = make_bios("app/bios.bin");
  write_text(cfg_, "bios.bin\n");
  const std::string short_bios = make_bios("outside/short.bin", kBiosSize - 1);
  const std::string missing = dir_.path("outside/missing.bin");
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {short_bios, "GBA BIOS: cannot use " + short_bios +
                       ": GBA BIOS size mismatch or unavailable file: " + short_bios + "\n"},
      {missing, "GBA BIOS: cannot use " + missing + ": file is missing or is not a regular file.\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const AssetResult result = resolve_asset(c.path, bios_spec(), anchor_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(fs::equivalent(result.path, remembered));
  }
  EXPECT_TRUE(user_.requests.empty());
  EXPECT_TRUE(user_.boxes.empty());
}

TEST_F(AssetResolver, RefusedExplicitPathEndsTheLookupWhenAskedToStop) {
  make_bios("app/bios.bin");
  write_text(cfg_, "bios.bin\n");
  const std::string short_bios = make_bios("outside/short.bin", kBiosSize - 1);
  const std::string missing = dir_.path("outside/missing.bin");
  AssetSpec spec = bios_spec();
  spec.stop_on_refused_explicit = true;
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {short_bios, "GBA BIOS size mismatch or unavailable file: " + short_bios},
      {missing, "GBA BIOS: file is missing or is not a regular file."},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const AssetResult result = resolve_asset(c.path, spec, anchor_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.path, c.path);
    EXPECT_EQ(result.error, c.error);
  }
  EXPECT_TRUE(user_.requests.empty());
  EXPECT_TRUE(user_.boxes.empty());
  EXPECT_EQ(read_text(cfg_), "bios.bin\n");
}

TEST_F(AssetResolver, WithoutADialogTheDefaultReturnsTheCancellationAtOnceAndNamesTheOption) {
  scoped_.reset();
  AssetSpec spec = bios_spec();
  testing::internal::CaptureStderr();
  const AssetResult result = resolve_asset("", spec, anchor_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GBA BIOS: no file dialog on this system; name the file with --bios <path>\n");
  expect_cancelled(result);

  spec.cli_option = nullptr;
  testing::internal::CaptureStderr();
  expect_cancelled(resolve_asset("", spec, anchor_));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GBA BIOS: no file dialog on this system; name the file on the command line\n");

  testing::internal::CaptureStderr();
  korvane::platform::dialogs().message_box("line one\nline two", "GBA BIOS", MessageIcon::error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "GBA BIOS: line one\nline two\n");
}

TEST_F(AssetResolver, StoredLineIsRelativeInsideTheFolderAndAbsoluteOutside) {
  make_bios("app/bios.bin");
  make_bios("app/sub/bios.bin");
  make_bios("outside/bios.bin");
  const std::string root = dir_.root().string();
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {root + "/app/bios.bin", "bios.bin"},
      {root + "/app/sub/bios.bin", "sub/bios.bin"},
      {root + "/app/./sub/../sub/bios.bin", "sub/bios.bin"},
      {root + "/app/not-yet.bin", "not-yet.bin"},
      {"sub/bios.bin", "sub/bios.bin"},
      {root + "/outside/bios.bin", root + "/outside/bios.bin"},
      {root + "/app/../outside/./bios.bin", root + "/outside/bios.bin"},
  };
  for (const auto& c : cases) {
    fs::remove(cfg_);
    korvane_seam::write_single_line(cfg_, c.text);
    EXPECT_EQ(read_text(cfg_), c.line + "\n") << c.text;
  }
  // Nothing but the written file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path("app"))) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bios.bin", "bios.cfg", "sub"}));
}

TEST_F(AssetResolver, StoredLineKeepsAnotherSpellingOfTheSameFile) {
  make_bios("app/bios.bin");
  make_bios("app/sub/bios.bin");
  const std::string root = dir_.root().string();

  write_text(cfg_, root + "/app/bios.bin \t\r\n");
  korvane_seam::write_single_line(cfg_, root + "/app/sub/../bios.bin");
  EXPECT_EQ(read_text(cfg_), root + "/app/bios.bin\n");

  write_text(cfg_, "./bios.bin\n");
  korvane_seam::write_single_line(cfg_, root + "/app/bios.bin");
  EXPECT_EQ(read_text(cfg_), "./bios.bin\n");

  // A different file replaces the line.
  korvane_seam::write_single_line(cfg_, root + "/app/sub/bios.bin");
  EXPECT_EQ(read_text(cfg_), "sub/bios.bin\n");
}

TEST_F(AssetResolver, EmptyTextOrUnwritableFolderChangesNothing) {
  write_text(cfg_, "keep me\r\nsecond line\n");
  korvane_seam::write_single_line(cfg_, "");
  EXPECT_EQ(read_text(cfg_), "keep me\r\nsecond line\n");

  const std::string fresh = dir_.path("app/fresh.cfg");
  korvane_seam::write_single_line(fresh, "");
  EXPECT_FALSE(fs::exists(fresh));

  const std::string nowhere = dir_.path("no-such-folder/bios.cfg");
  korvane_seam::write_single_line(nowhere, dir_.path("app/bios.bin"));
  EXPECT_FALSE(fs::exists(dir_.path("no-such-folder")));
}

}  // namespace
