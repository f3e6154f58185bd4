/*
 * Checks how prepare runs a ROM preparation callback over a loaded image and turns its answer into
 * a verdict, a digest, an error text and a chosen native program profile. The fixture puts a fake
 * callback into the run options, a test writes the wanted behaviour into one global record, and
 * prepare's outputs are then compared. Resetting that record is part of the fixture's set-up, so a
 * test must fill it afterwards. The table-driven tests repeat the set-up for each row, so no row
 * inherits a flipped byte or a setting from the one before.
 */
#include "app/mod_rom_data.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/checksums.h"

namespace {

using korvane::ModNativeProgram;
using korvane::ModNativeProgramProfile;
using korvane::RunOptions;
using korvane::mod_rom_data_internal::prepare;

// What the fake preparation callback does on its next call. The callback is
// a plain function, so the test steers it through this one record.
struct FakePreparation {
  // The tests expect 0 to keep the loaded digest, 1 to yield a new one and 3 to demand a matching
  // catalog entry as well; 2 and -1 are refused.
  int answer = 1;
  std::optional<std::size_t> change_at;  // the byte to flip, if any
  // Null leaves the callback's message output as prepare handed it over.
  const char* message = nullptr;
  int calls = 0;
};
FakePreparation g_fake;

// Fills the error string on every call, even a successful one. The failing rows expect other text,
// so they also prove that these words don't reach the caller.
int fake_prepare(std::uint8_t* data, std::size_t size, const char** message, std::string* error) {
  ++g_fake.calls;
  EXPECT_EQ(*message, nullptr);
  if (error != nullptr) *error = "the callback's own words";
  // XOR with 0xFF inverts all eight bits, so the byte differs whatever it held before.
  if (g_fake.change_at && *g_fake.change_at < size) data[*g_fake.change_at] ^= 0xFF;
  if (g_fake.message != nullptr) *message = g_fake.message;
  return g_fake.answer;
}

class RomPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakePreparation{};
    rom_.resize(0x400);
    // The pattern wraps at 256: byte 0x10 holds 112, and byte 0x100 holds 0 again.
    for (std::size_t i = 0; i < rom_.size(); ++i) rom_[i] = static_cast<std::uint8_t>(i * 7);
    options_ = korvane::engine_run_options();
    options_.prepare_rom = fake_prepare;
  }

  // The digest of the image once the fake has flipped byte `at`.
  std::string digest_after_change(std::size_t at) const {
    // Flips a copy and leaves rom_ as it was. Call this before prepare runs, because a byte
    // already flipped in rom_ would be flipped back here.
    std::vector<std::uint8_t> copy = rom_;
    copy[at] ^= 0xFF;
    return korvane::base::sha1(copy.data(), copy.size()).hex();
  }

  std::vector<std::uint8_t> rom_;
  RunOptions options_;
};

// With no callback even a 4-byte image and a null error output are accepted, since the size check
// belongs to preparation.
TEST_F(RomPreparation, WithoutACallbackTheImageIsUsedAsLoaded) {
  options_.prepare_rom = nullptr;
  const ModNativeProgramProfile stale{};
  // Starts non-null so that the test can see prepare clear it.
  const ModNativeProgramProfile* profile = &stale;
  std::string digest = "loaded";
  std::vector<std::uint8_t> tiny(4);
  EXPECT_TRUE(prepare(options_, tiny, &digest, nullptr, &profile));
  EXPECT_EQ(digest, "loaded");
  EXPECT_EQ(profile, nullptr);
}

TEST_F(RomPreparation, ShortImagesAndMissingDigestOutputAreRefusedBeforeTheCallback) {
  std::string digest, error;
  // One byte short of the 192-byte (0xC0) cartridge header.
  std::vector<std::uint8_t> short_image(191);
  EXPECT_FALSE(prepare(options_, short_image, &digest, &error, nullptr));
  EXPECT_EQ(error, "Invalid cartridge image for ROM preparation");
  EXPECT_FALSE(prepare(options_, rom_, nullptr, &error, nullptr));
  EXPECT_EQ(error, "Invalid cartridge image for ROM preparation");
  EXPECT_EQ(g_fake.calls, 0);
}

TEST_F(RomPreparation, AnswersAndHeaderChangesDecideTheDigest) {
  const std::string loaded = korvane::base::sha1(rom_.data(), rom_.size()).hex();
  struct Row {
    const char* name;
    int answer;
    std::optional<std::size_t> change_at;
    const char* message;
    // Empty: success, with `digest` expected in the output.
    std::string error;
    std::string digest;
  };
  // Expected when the callback leaves its message null or empty; a non-empty message takes its
  // place.
  const std::string fallback = "Invalid preparation result or modified cartridge header";
  // The header ends at 0xBF, so a flip there fails while one at 0xC0 passes. The answer decides
  // the digest, not the bytes: answer 0 keeps the loaded digest even though byte 0x100 was
  // flipped.
  const Row rows[] = {
      {"unknown answer with a message", 2, std::nullopt, "mod refused", "mod refused", ""},
      {"unknown answer without a message", 2, std::nullopt, nullptr, fallback, ""},
      {"empty message", -1, std::nullopt, "", fallback, ""},
      {"header byte changed", 1, 0x10, nullptr, fallback, ""},
      {"last header byte changed", 0, 0xBF, "header touched", "header touched", ""},
      {"unchanged answer keeps the loaded digest", 0, 0x100, nullptr, "", loaded},
      {"prepared answer gives the new digest", 1, 0xC0, nullptr, "", digest_after_change(0xC0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The framework calls this once per test, not per row. It must come before the g_fake
    // assignments, which it would otherwise wipe.
    SetUp();
    g_fake.answer = row.answer;
    g_fake.change_at = row.change_at;
    g_fake.message = row.message;
    std::string digest = loaded;
    std::string error;
    bool ok = prepare(options_, rom_, &digest, &error, nullptr);
    EXPECT_EQ(g_fake.calls, 1);
    if (row.error.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(digest, row.digest);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, row.error);
      // A refusal leaves the caller's digest untouched.
      EXPECT_EQ(digest, loaded);
    }
  }
}

TEST_F(RomPreparation, APreparedImageNeedsExactlyOneSoundCatalogEntry) {
  g_fake.answer = 3;
  g_fake.change_at = 0x200;
  const std::string prepared = digest_after_change(0x200);
  // As long as a SHA-1 in hex, so it is well formed but matches no image here.
  const std::string other = std::string(40, 'a');
  const int table[1] = {0};
  // The three programs differ only in table pointer and count; a null table or a zero count makes
  // a matching entry invalid.
  const ModNativeProgram program{table, 1};
  const ModNativeProgram empty_program{table, 0};
  const ModNativeProgram no_table{nullptr, 1};

  struct Row {
    const char* name;
    std::vector<ModNativeProgramProfile> catalog;
    std::string error;
    std::size_t chosen;  // index of the entry expected on success
  };
  const std::string ambiguous = "Invalid or ambiguous compiled native program profile";
  const std::string no_exact = "Prepared cartridge has no exact compiled native program";
  // The first row shows that entries with a foreign or null digest are passed over. The entries
  // borrow the character data of prepared and other, so both strings must outlive the table.
  const std::vector<Row> rows = {
      {"one match among others",
       {{other.c_str(), &program, "x"}, {nullptr, &program, "y"}, {prepared.c_str(), &program, "vorn-mod-2"}},
       "",
       2},
      {"no match", {{other.c_str(), &program, "x"}}, no_exact, 0},
      {"two matches", {{prepared.c_str(), &program, "a"}, {prepared.c_str(), &program, "b"}}, ambiguous, 0},
      {"null program", {{prepared.c_str(), nullptr, "a"}}, ambiguous, 0},
      {"no table", {{prepared.c_str(), &no_table, "a"}}, ambiguous, 0},
      {"no entries", {{prepared.c_str(), &empty_program, "a"}}, ambiguous, 0},
      {"null namespace",
       {{prepared.c_str(), &program, nullptr}},
       "Compiled native program requires a battery-save namespace",
       0},
      {"empty namespace",
       {{prepared.c_str(), &program, ""}},
       "Compiled native program requires a battery-save namespace",
       0},
      {"upper-case namespace",
       {{prepared.c_str(), &program, "Vorn"}},
       "Invalid compiled native program save namespace",
       0},
      {"namespace with a path",
       {{prepared.c_str(), &program, "../x"}},
       "Invalid compiled native program save namespace",
       0},
      {"upper-case digest in the catalog", {{"ABC", &program, "x"}}, no_exact, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    g_fake.answer = 3;
    g_fake.change_at = 0x200;
    options_.native_profiles = row.catalog.data();
    options_.native_profile_count = row.catalog.size();
    std::string digest = "loaded", error;
    const ModNativeProgramProfile* profile = nullptr;
    bool ok = prepare(options_, rom_, &digest, &error, &profile);
    if (row.error.empty()) {
      ASSERT_TRUE(ok) << error;
      // Compares addresses: the result points into the caller's catalog, which must therefore stay
      // alive while the profile is in use.
      EXPECT_EQ(profile, &row.catalog[row.chosen]);
      EXPECT_EQ(digest, prepared);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, row.error);
      EXPECT_EQ(profile, nullptr);
      EXPECT_EQ(digest, "loaded");
    }
  }
}

// A missing profile output and a null catalog give the same error, while an empty catalog counts
// as searched without a match.
TEST_F(RomPreparation, ANeedForAProgramWithoutACatalogFails) {
  g_fake.answer = 3;
  const ModNativeProgramProfile catalog[1] = {};
  std::string digest, error;
  const ModNativeProgramProfile* profile = nullptr;

  // The run start-up asks for no profile, so such a callback always ends
  // the run.
  options_.native_profiles = catalog;
  options_.native_profile_count = 1;
  EXPECT_FALSE(prepare(options_, rom_, &digest, &error, nullptr));
  EXPECT_EQ(error, "Prepared image has no compiled native program catalog");

  // The profile output is supplied this time, so the null catalog alone causes the failure.
  options_.native_profiles = nullptr;
  EXPECT_FALSE(prepare(options_, rom_, &digest, &error, &profile));
  EXPECT_EQ(error, "Prepared image has no compiled native program catalog");

  options_.native_profiles = catalog;
  options_.native_profile_count = 0;
  EXPECT_FALSE(prepare(options_, rom_, &digest, &error, &profile));
  EXPECT_EQ(error, "Prepared cartridge has no exact compiled native program");
}

}  // namespace
