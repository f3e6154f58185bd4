#include "app/run_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::shell::Args;

// An argv that owns its strings, with the program name in front.
class Argv {
 public:
  Argv(std::initializer_list<std::string> args) : strings_{"korvane"} {
    strings_.insert(strings_.end(), args.begin(), args.end());
  }
  int argc() const { return static_cast<int>(strings_.size()); }
  // Built on each call so that copies of the object point at their own
  // strings.
  char** argv() {
    pointers_.clear();
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }
  std::string text() const {
    std::string out;
    for (std::size_t i = 1; i < strings_.size(); ++i) out += "[" + strings_[i] + "]";
    return out;
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

struct CliRow {
  Argv argv;
  // Empty: the line is accepted and `check` looks at the result.
  std::string error;
  std::function<void(const Args&)> check;
};

TEST(CommandLine, ArgumentsSetTheirFieldsOrFailWithTheirMessage) {
  std::vector<CliRow> rows = {
      {{"--rom"}, "missing value for --rom", {}},
      {{"--frobnicate"}, "unknown argument --frobnicate", {}},
      {{""}, "unknown argument ", {}},
      {{"-"}, "unknown argument -", {}},
      {{"x.toml"}, "", [](const Args& a) { EXPECT_EQ(a.config_path, "game.toml"); }},
      {{"--help", "-h"}, "", {}},
      {{"--fullscreen=7"}, "", [](const Args& a) { EXPECT_EQ(a.fullscreen, 2); }},
      {{"--fullscreen=-3"}, "", [](const Args& a) { EXPECT_EQ(a.fullscreen, 0); }},
      {{"--fullscreen=x"}, "invalid --fullscreen value (expected 0..2)", {}},
      {{"--fullscreen", "2"}, "", [](const Args& a) { EXPECT_EQ(a.fullscreen, 1); }},
      {{"--volume=5"}, "unknown argument --volume=5", {}},
      {{"--volume", "101"}, "invalid --volume value (expected 0..100)", {}},
      {{"--tcp", "0"},
       "",
       [](const Args& a) {
         EXPECT_EQ(a.quiet, 1);
         EXPECT_EQ(a.tcp_port, 0);
       }},
      {{"--widescreen", "40"}, "", [](const Args& a) { EXPECT_EQ(a.view_width, 320); }},
      {{"--widescreen", "-1"}, "invalid --widescreen value (expected >= 0)", {}},
      {{"--view-width", "239"}, "invalid --view-width value (expected >= 240)", {}},
      {{"--view-width", "0x100"}, "", [](const Args& a) { EXPECT_EQ(a.view_width, 256); }},
      {{"--scanlines", "2"}, "invalid --scanlines value (expected 0..1)", {}},
      {{"--scanline-strength", "101"}, "invalid --scanline-strength value (expected 0..100)", {}},
      {{"--integer-scale", "1"}, "", [](const Args& a) { EXPECT_EQ(a.integer_scale, 1); }},
      {{"--linear-filter", "7"}, "", [](const Args& a) { EXPECT_EQ(a.linear_filter, 1); }},
      {{"--linear-filter", "on"}, "invalid --linear-filter value (expected 0 or 1)", {}},
      {{"--sharp-filter", "2"}, "invalid --sharp-filter value (expected 0 or 1)", {}},
      {{"--affine-filter", "1"}, "", [](const Args& a) { EXPECT_EQ(a.affine_filter, 1); }},
      {{"--internal-resolution", "129"}, "--internal-resolution must be from 1 through 128", {}},
      {{"--gyro-sensitivity", "4.0"}, "", [](const Args& a) { EXPECT_EQ(a.gyro_sensitivity, 4.0f); }},
      {{"--gyro-sensitivity", "0.25"}, "", [](const Args& a) { EXPECT_EQ(a.gyro_sensitivity, 0.25f); }},
      {{"--gyro-sensitivity", "4.01"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", {}},
      {{"--gyro-sensitivity", "0.2"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", {}},
      {{"--gyro-sensitivity", "abc"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", {}},
      {{"--gyro-sensitivity", "nan"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", {}},
      {{"--tcp-observe", "65536"}, "invalid --tcp-observe port", {}},
      {{"--audio-rate", "7999"}, "invalid --audio-rate value (expected 8000..96000 Hz)", {}},
      {{"--steps", "12x"}, "invalid --steps value", {}},
      {{"--frames", "5"},
       "",
       [](const Args& a) {
         EXPECT_EQ(a.frames, 5);
         EXPECT_EQ(a.frames_given, 1);
         EXPECT_EQ(a.steps_given, 0);
       }},
      {{"--rom-sha1", "ABCDEF0123"}, "", [](const Args& a) { EXPECT_EQ(a.rom_sha1, "abcdef0123"); }},
      {{"--bios-sha1", "FFEE"}, "", [](const Args& a) { EXPECT_EQ(a.bios_sha1, "ffee"); }},
      {{"--rom-crc32", "0x1234ABCD"}, "", [](const Args& a) { EXPECT_EQ(a.rom_crc32, 0x1234ABCDu); }},
      {{"--rom-crc32", "nope"}, "", [](const Args& a) { EXPECT_EQ(a.rom_crc32, 0u); }},
      // A value is taken as it comes, even when it looks like an option.
      {{"--save", "--quiet"},
       "",
       [](const Args& a) {
         EXPECT_EQ(a.save_path, "--quiet");
         EXPECT_EQ(a.quiet, 0);
       }},
      {{"--window"},
       "",
       [](const Args& a) {
         EXPECT_EQ(a.window, 1);
         EXPECT_EQ(a.quiet, 1);
         EXPECT_EQ(a.window_choice_given, 1);
       }},
      {{"--window", "--no-window"},
       "",
       [](const Args& a) {
         EXPECT_EQ(a.window, 0);
         EXPECT_EQ(a.window_choice_given, 1);
       }},
      {{"--bios-skip-intro", "--no-bios-skip-intro", "--bios-hle"},
       "",
       [](const Args& a) {
         EXPECT_EQ(a.bios_skip_intro, 0);
         EXPECT_EQ(a.bios_hle, 1);
       }},
  };

  for (CliRow& row : rows) {
    SCOPED_TRACE(row.argv.text());
    Args args;
    std::string error;
    bool ok = korvane::shell::parse_cli(row.argv.argc(), row.argv.argv(), &args, &error);
    if (row.error.empty()) {
      EXPECT_TRUE(ok) << error;
      if (row.check) row.check(args);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, row.error);
    }
  }
}

TEST(CommandLine, GivenOptionsKeepEveryOptionNameInOrderEvenAFailingOne) {
  Argv argv{"--fullscreen=2", "--quiet", "pos", "--quiet", "-h", "--frobnicate", "--uncapped"};
  Args args;
  std::string error;
  EXPECT_FALSE(korvane::shell::parse_cli(argv.argc(), argv.argv(), &args, &error));
  EXPECT_EQ(error, "unknown argument --frobnicate");
  EXPECT_EQ(args.given_options,
            (std::vector<std::string>{"--fullscreen", "--quiet", "--quiet", "--frobnicate"}));
}

TEST(CommandLine, AFailureWithoutAnErrorTextStillFails) {
  Argv argv{"--rom"};
  Args args;
  EXPECT_FALSE(korvane::shell::parse_cli(argv.argc(), argv.argv(), &args, nullptr));
}

TEST(CommandLine, PreScanTakesTheLastConfigFileAndNeverAnOptionValue) {
  struct Row {
    Argv argv;
    std::string config;
  };
  std::vector<Row> rows = {
      {{}, "game.toml"},
      {{"--config", "a.toml", "--config", "b.toml"}, "b.toml"},
      {{"--config", "a.toml", "--config", "b.toml", "x.toml"}, "x.toml"},
      {{"--rom", "x.gba", "--save", "s.sav"}, "game.toml"},
      {{"--fullscreen", "2"}, "2"},
      {{"--config"}, "game.toml"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.argv.text());
    Args args;
    korvane::shell::find_config_arg(row.argv.argc(), row.argv.argv(), &args);
    EXPECT_EQ(args.config_path, row.config);
  }
}

TEST(CommandLine, IntegerParserNeedsTheWholeTextAndClampsTo32Bits) {
  struct Row {
    const char* text;
    bool ok;
    int value;
  };
  const Row rows[] = {
      {" 12", true, 12},
      {"0x10", true, 16},
      {"0X1f", true, 31},
      {"010", true, 8},
      {"-5", true, -5},
      {"+7", true, 7},
      {"12 ", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"1.5", false, 0},
      {"99999999999", true, INT_MAX},
      {"-99999999999", true, INT_MIN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    int out = 1234;
    EXPECT_EQ(korvane::shell::parse_int(row.text, &out), row.ok);
    EXPECT_EQ(out, row.ok ? row.value : 1234);
  }
}

TEST(CommandLine, HexParserGivesZeroForAnythingItCannotRead) {
  using korvane::shell::parse_hex_u32;
  EXPECT_EQ(parse_hex_u32("0x81977335"), 0x81977335u);
  EXPECT_EQ(parse_hex_u32("DEADBEEF"), 0xDEADBEEFu);
  EXPECT_EQ(parse_hex_u32("ffffffff"), 0xFFFFFFFFu);
  EXPECT_EQ(parse_hex_u32(""), 0u);
  EXPECT_EQ(parse_hex_u32("0x"), 0u);
  EXPECT_EQ(parse_hex_u32("100000000"), 0u);
  EXPECT_EQ(parse_hex_u32("12 34"), 0u);
  EXPECT_EQ(parse_hex_u32("xyz"), 0u);
}

TEST(CommandLine, TrimAndLowerWorkOnEveryByte) {
  EXPECT_EQ(korvane::shell::trim(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(korvane::shell::trim("   "), "");
  EXPECT_EQ(korvane::shell::lower_ascii("AbC-\xC4Z"), "abc-\xC4z");
}

// Tests that read configuration files run in a fresh folder that is also the
// current directory, since "game.toml" is looked for there.
class ConfigFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvane-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path write(const fs::path& relative, const std::string& text) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  fs::path root_;
  fs::path old_cwd_;
};

class GameToml : public ConfigFolder {};

TEST_F(GameToml, ReadsTheSubsetOfTomlItUnderstands) {
  fs::path file = write("game.toml",
                        "short_name = \"before any section\"\n"
                        "[misc]\n"
                        "short_name = unknown-section\n"
                        "  [ game ]  # the game\n"
                        "short_name = TBD\n"
                        "[rom]\n"
                        "sha1 = \"ABC#DEF\" # not part of the value\n"
                        "crc32 = 0x1234abcd\n"
                        "path = roms/../cart.gba\n"
                        "[save]\n"
                        "size = 0x8000\n"
                        "type = EEPROM\n"
                        "path = \"/abs/save.sav\"\n"
                        "[bios]\n"
                        "hle = true\n"
                        "hle_keep_intro = yes\n"
                        "skip_intro = 1\n"
                        "[video]\n"
                        "view_width = 200\n"
                        "internal_resolution = 4\n"
                        "sharp_filter = 1\n"
                        "Sharp_Filter = 0\n"
                        "screen = \"\"\n"
                        "[audio]\r\n"
                        "shadow = true\r\n");
  Args args;
  args.game_name = "seeded";
  args.screen = "seeded";
  std::string error;
  ASSERT_TRUE(korvane::shell::apply_toml_file(file, &args, nullptr, &error)) << error;
  EXPECT_EQ(args.game_name, "");
  EXPECT_EQ(args.rom_sha1, "abc#def");
  EXPECT_EQ(args.rom_crc32, 0x1234ABCDu);
  EXPECT_EQ(args.rom_path, (root_ / "cart.gba").string());
  EXPECT_EQ(args.save_size, 32768u);
  EXPECT_EQ(args.save_type, gba::SaveType::Eeprom);
  EXPECT_EQ(args.save_path, "/abs/save.sav");
  EXPECT_EQ(args.bios_hle, 1);
  EXPECT_EQ(args.bios_hle_keep_intro, 0);
  EXPECT_EQ(args.bios_skip_intro, 1);
  EXPECT_EQ(args.view_width, 240);
  EXPECT_EQ(args.internal_resolution, 4);
  EXPECT_EQ(args.sharp_filter, 1);
  EXPECT_EQ(args.screen, "");
  EXPECT_EQ(args.audio_shadow, 1);
}

TEST_F(GameToml, WidescreenAndViewWidthIgnoreValuesOutOfRange) {
  struct Row {
    const char* line;
    int width;
  };
  const Row rows[] = {
      {"widescreen = 40", 320},
      {"widescreen = -1", 240},
      {"widescreen = 1073741704", 240},
      {"view_width = 300", 300},
      {"view_width = 239", 240},
      {"view_width = wide", 240},
      {"widescreen = 1073741703", 2147483646},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    fs::path file = write("w.toml", std::string("[video]\n") + row.line + "\n");
    Args args;
    std::string error;
    ASSERT_TRUE(korvane::shell::apply_toml_file(file, &args, nullptr, &error)) << error;
    EXPECT_EQ(args.view_width, row.width);
  }
}

TEST_F(GameToml, BadValuesFailWithMessagesNamingTheFile) {
  struct Row {
    const char* text;
    std::string error;
  };
  const std::string path = (root_ / "bad.toml").string();
  const Row rows[] = {
      {"[save]\nsize = 32k\n", "invalid [save].size value in " + path},
      {"[save]\nsize = 0x\n", "invalid [save].size value in " + path},
      {"[save]\ntype = \"flash2m\"\n",
       "invalid [save].type value \"flash2m\" in " + path + " (expected sram|eeprom|flash512|flash1m)"},
      {"[video]\ninternal_resolution = 0\n", "video.internal_resolution must be from 1 through 128"},
      {"[video]\ninternal_resolution = 129\n", "video.internal_resolution must be from 1 through 128"},
      {"[video]\ninternal_resolution = x\n", "video.internal_resolution must be from 1 through 128"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    write("bad.toml", row.text);
    Args args;
    std::string error;
    EXPECT_FALSE(korvane::shell::apply_toml_file(root_ / "bad.toml", &args, nullptr, &error));
    EXPECT_EQ(error, row.error);
  }

  // An empty size or type names nothing and is no error.
  write("empty.toml", "[save]\nsize = \"\"\ntype = TBD\n");
  Args args;
  std::string error;
  EXPECT_TRUE(korvane::shell::apply_toml_file(root_ / "empty.toml", &args, nullptr, &error)) << error;
  EXPECT_FALSE(args.save_type.has_value());
  EXPECT_EQ(args.save_size, 0u);

  fs::create_directory(root_ / "folder.toml");
  EXPECT_FALSE(korvane::shell::apply_toml_file(root_ / "folder.toml", &args, nullptr, &error));
  EXPECT_EQ(error, (root_ / "folder.toml").string() + ": not a regular file");
}

TEST_F(GameToml, PathsAreRelativeToTheFileThatNamesThem) {
  EXPECT_EQ(korvane::shell::resolve_config_path("/games/vorn", "saves/../a.sav"), "/games/vorn/a.sav");
  EXPECT_EQ(korvane::shell::resolve_config_path("/games/vorn", "/elsewhere/./b.gba"), "/elsewhere/b.gba");

  // The main file lives in a sub-folder and is named relative to the
  // current directory; its paths must still start from its own folder.
  write("sub/main.toml", "[bios]\npath = bios.bin\n[rom]\npath = \"\"\n");
  Args args;
  args.rom_path = "kept.gba";
  args.config_path = "sub/main.toml";
  std::string error;
  ASSERT_TRUE(korvane::shell::load_config(&args, &error)) << error;
  EXPECT_EQ(args.bios_path, (root_ / "sub" / "bios.bin").string());
  EXPECT_EQ(args.rom_path, "kept.gba");
}

TEST_F(GameToml, RegionProfilesApplyAfterTheMainFileInTheirOrder) {
  // Each later file overrides one more field, so the result shows which
  // files ran and in what order. The second profile also renames the game,
  // which must not change which profiles are looked for.
  write("game.toml",
        "[game]\nshort_name = qel_tor\ndefault_region = eu\n"
        "[rom]\ncrc32 = 9\n");
  write("config/eu.toml",
        "[game]\ndefault_region = us\n"
        "[rom]\ncrc32 = 1\n[bios]\ncrc32 = 1\n[video]\nscreen = eu\n");
  write("config/qel_tor_eu.toml",
        "[game]\nshort_name = renamed\n[bios]\ncrc32 = 2\n[video]\nscreen = qel_tor_eu\n");
  write("config/qeltor_eu.toml", "[video]\nscreen = qeltor_eu\n");
  write("config/us.toml", "[audio]\nshadow = 1\n");

  Args args;
  std::string error;
  ASSERT_TRUE(korvane::shell::load_config(&args, &error)) << error;
  EXPECT_EQ(args.rom_crc32, 1u);
  EXPECT_EQ(args.bios_crc32, 2u);
  EXPECT_EQ(args.screen, "qeltor_eu");
  EXPECT_EQ(args.game_name, "renamed");
  EXPECT_EQ(args.audio_shadow, 0);

  // Without an underscore in the name there is no shortened form, so the
  // underscore profile is not looked for either.
  write("game.toml", "[game]\nshort_name = qeltor\ndefault_region = eu\n");
  args = Args{};
  ASSERT_TRUE(korvane::shell::load_config(&args, &error)) << error;
  EXPECT_EQ(args.bios_crc32, 1u);
  EXPECT_EQ(args.screen, "qeltor_eu");
  EXPECT_EQ(args.game_name, "qeltor");

  // A bad profile fails the whole load.
  write("config/eu.toml", "[save]\nsize = lots\n");
  args = Args{};
  EXPECT_FALSE(korvane::shell::load_config(&args, &error));
  EXPECT_EQ(error, "invalid [save].size value in " + (root_ / "config" / "eu.toml").string());
}

TEST_F(GameToml, MessagesQuoteAtMost200BytesOfAValue) {
  const std::string huge(1 << 20, 'x');
  write("game.toml", "[save]\ntype = " + huge + "\n");
  korvane::RunOptions options = korvane::engine_run_options();
  for (Argv argv : {Argv{}, Argv{"--" + huge}}) {
    Args args;
    std::string error;
    EXPECT_FALSE(korvane::shell::configure_run(argv.argc(), argv.argv(), options, &args, &error));
    EXPECT_LT(error.size(), 200u + 300u) << error.substr(0, 100);
    write("game.toml", "");
  }
}

TEST_F(GameToml, OnlyTheDefaultConfigFileMayBeMissing) {
  Args args;
  std::string error;
  EXPECT_TRUE(korvane::shell::load_config(&args, &error));

  args.config_path = "other.toml";
  EXPECT_FALSE(korvane::shell::load_config(&args, &error));
  EXPECT_EQ(error, "config file does not exist: other.toml");

  // Named with --config or as a positional argument, a missing file ends
  // the run with a message that names it: running on would silently use
  // none of its settings.
  korvane::RunOptions options = korvane::engine_run_options();
  Argv argv{"--config", "other.toml", "--quiet"};
  error.clear();
  EXPECT_FALSE(korvane::shell::configure_run(argv.argc(), argv.argv(), options, &args, &error));
  EXPECT_EQ(error, "could not open config other.toml");
  Argv positional{"other.toml", "--quiet"};
  error.clear();
  EXPECT_FALSE(korvane::shell::configure_run(positional.argc(), positional.argv(), options, &args, &error));
  EXPECT_EQ(error, "config file does not exist: other.toml");

  // The fullscreen switch takes no value, so "2" names the configuration
  // file, which does not exist: the user hears of it.
  Argv fullscreen{"--fullscreen", "2"};
  EXPECT_FALSE(korvane::shell::configure_run(fullscreen.argc(), fullscreen.argv(), options, &args, &error));
  EXPECT_EQ(args.config_path, "2");
  EXPECT_EQ(error, "config file does not exist: 2");
}

TEST_F(GameToml, ALineThatIsNeitherASectionNorASettingStopsTheRunWithItsNumber) {
  korvane::RunOptions options = korvane::engine_run_options();
  Argv none{};
  const std::string file = (root_ / "game.toml").string();
  struct Case {
    const char* text;
    int line;  // 0: the file is accepted
  };
  const Case cases[] = {
      {"# comment\n\n[rom]\nsha1 = \"ab\" # digest\n[unknown]\nkey = 1\n", 0},
      {"[rom]\nsha1 = ab\njust words\n", 3},
      {"[rom\n", 1},
      {"[save]\nsave path = x.sav\n", 2},
      {"= 3\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write("game.toml", c.text);
    Args args;
    std::string error;
    const bool ok = korvane::shell::configure_run(none.argc(), none.argv(), options, &args, &error);
    if (c.line == 0) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error,
                "config " + file + " line " + std::to_string(c.line) + ": expected [section] or key = value");
    }
  }
}

TEST_F(GameToml, RunSettingsFollowDefaultsLaunchRecordFileThenCommandLine) {
  korvane::RunOptions options = korvane::engine_run_options();
  options.title = "Vorn Kessa Advance";
  options.rom_sha1 = "AAAABBBB";
  options.rom_crc32 = 0x11;
  options.default_save_path = "default.sav";

  Args args;
  std::string error;
  Argv none{};
  ASSERT_TRUE(korvane::shell::configure_run(none.argc(), none.argv(), options, &args, &error)) << error;
  EXPECT_EQ(args.game_name, "Vorn Kessa Advance");
  EXPECT_EQ(args.rom_sha1, "aaaabbbb");
  EXPECT_EQ(args.rom_crc32, 0x11u);
  EXPECT_EQ(args.bios_sha1, korvane::kRetailBiosSha1);
  EXPECT_EQ(args.save_path, "default.sav");

  write("game.toml", "[rom]\nsha1 = CCCC\n[save]\npath = file.sav\n[video]\ninternal_resolution = 2\n");
  Argv cli{"--internal-resolution", "3", "--bios-sha1", "DDDD"};
  ASSERT_TRUE(korvane::shell::configure_run(cli.argc(), cli.argv(), options, &args, &error)) << error;
  EXPECT_EQ(args.rom_sha1, "cccc");
  EXPECT_EQ(args.bios_sha1, "dddd");
  EXPECT_EQ(args.save_path, (root_ / "file.sav").string());
  EXPECT_EQ(args.internal_resolution, 3);

  // An existing file that cannot be applied ends the run with its message.
  write("game.toml", "[video]\ninternal_resolution = 0\n");
  EXPECT_FALSE(korvane::shell::configure_run(none.argc(), none.argv(), options, &args, &error));
  EXPECT_EQ(error, "video.internal_resolution must be from 1 through 128");
}

TEST_F(GameToml, NativeSaveOverrideGivesTheSavePathOfARun) {
  korvane::RunOptions options = korvane::engine_run_options();
  options.default_save_path = "default.sav";
  write("game.toml", "[save]\npath = saves/game.sav\n");
  write("alt.toml", "[rom]\nsha1 = x\n");
  write("broken.toml", "[save]\ntype = tape\n");

  const std::vector<Argv> lines = {
      Argv{},
      Argv{"--save", "cli.sav"},
      Argv{"--config", "alt.toml"},
  };
  for (Argv argv : lines) {
    SCOPED_TRACE(argv.text());
    Args args;
    std::string run_error, error;
    ASSERT_TRUE(korvane::shell::configure_run(argv.argc(), argv.argv(), options, &args, &run_error));
    std::string save_path;
    ASSERT_TRUE(korvane::resolve_native_save_override(argv.argc(), argv.argv(), options, &save_path, &error))
        << error;
    EXPECT_EQ(save_path, args.save_path);
  }

  // A missing named file stops both.
  {
    Argv missing{"missing.toml", "--quiet"};
    Args args;
    std::string run_error, error, save_path;
    EXPECT_FALSE(korvane::shell::configure_run(missing.argc(), missing.argv(), options, &args, &run_error));
    EXPECT_FALSE(
        korvane::resolve_native_save_override(missing.argc(), missing.argv(), options, &save_path, &error));
    EXPECT_EQ(error, "config file does not exist: missing.toml");
  }

  std::string save_path, error;
  Argv plain{};
  ASSERT_TRUE(korvane::resolve_native_save_override(plain.argc(), plain.argv(), options, &save_path, &error));
  EXPECT_EQ(save_path, (root_ / "saves" / "game.sav").string());

  Argv broken{"broken.toml"};
  EXPECT_FALSE(
      korvane::resolve_native_save_override(broken.argc(), broken.argv(), options, &save_path, &error));
  EXPECT_EQ(error, "invalid [save].type value \"tape\" in " + (root_ / "broken.toml").string() +
                       " (expected sram|eeprom|flash512|flash1m)");
  Argv bad_cli{"--volume", "loud"};
  EXPECT_FALSE(
      korvane::resolve_native_save_override(bad_cli.argc(), bad_cli.argv(), options, &save_path, &error));
  EXPECT_EQ(error, "invalid --volume value (expected 0..100)");
  EXPECT_FALSE(korvane::resolve_native_save_override(plain.argc(), plain.argv(), options, nullptr, &error));
}

class PlayerFiles : public ConfigFolder {};

TEST_F(PlayerFiles, PlayerFilesUseTheOverrideOrTheDefaultName) {
  const fs::path base = "/base";
  EXPECT_EQ(korvane::player_config_file(base, "/abs/rom.cfg", "rom.cfg"), fs::path("/abs/rom.cfg"));
  EXPECT_EQ(korvane::player_config_file(base, "sub/../mine.cfg", "rom.cfg"),
            fs::path("/base/sub/../mine.cfg"));
  EXPECT_EQ(korvane::player_config_file(base, "", "bios.cfg"), fs::path("/base/bios.cfg"));
  EXPECT_EQ(korvane::player_config_file(base, nullptr, "bios.cfg"), fs::path("/base/bios.cfg"));
}

TEST_F(PlayerFiles, ReadFileReadsWholeFilesAndNamesWhatFailed) {
  std::string path = write("data.sav", std::string("\x01\x00\xFF", 3)).string();
  std::vector<std::uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(korvane::shell::read_file(path, &bytes, &error)) << error;
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x01, 0x00, 0xFF}));

  std::string empty = write("empty.sav", "").string();
  ASSERT_TRUE(korvane::shell::read_file(empty, &bytes, &error)) << error;
  EXPECT_TRUE(bytes.empty());

  std::string missing = (root_ / "missing.sav").string();
  EXPECT_FALSE(korvane::shell::read_file(missing, &bytes, &error));
  EXPECT_EQ(error, "could not open " + missing);
  EXPECT_FALSE(korvane::shell::read_file(root_.string(), &bytes, &error));
  EXPECT_EQ(error, "could not open " + root_.string());
}

}  // namespace
