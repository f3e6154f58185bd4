// The netplay runner's set-up up to its window, and the start-up's hand-off
// of a match to it: what reaches the runner, and which failure stops the
// set-up first.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "multiplayer/multiplayer_launch.h"
#include "multiplayer/multiplayer_runner.h"
#include "session_fixture.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"
#include "support/test_files.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kDigest(64, 'd');
// No window can open with this driver, so a set-up that passes every check
// before the window stops there with the window's own text.
constexpr const char* kNoVideo = "korvane-no-such-video-driver";

GbaNetplayLaunch test_launch() {
  GbaNetplayLaunch launch;
  launch.enabled = 1;
  launch.game_id = "korvane-test";
  launch.build_digest = kDigest;
  launch.aux_digest = kDigest;
  launch.session = 7;
  launch.bind = "127.0.0.1:0";
  launch.link_lookahead = 2048;
  return launch;
}

GbaNetplayBoot test_boot(const TempDir& dir) {
  test::LinkCartridge& cart = test::link_cartridge();
  // The session's machines run the program the start-up made current.
  select_native_program_for_image(cart.sha1);
  GbaNetplayBoot boot;
  boot.bios = &cart.bios;
  boot.rom = &cart.rom;
  boot.rom_sha1 = cart.sha1;
  boot.bios_sha1 = cart.bios.sha1_hex;
  boot.title = "Netplay test";
  boot.save = {gba::SaveType::Sram, 32768, SaveTypeSource::RomSignature};
  boot.save_path = dir / "player.sav";
  boot.base_dir = dir.path();
  boot.rom_path = fs::path(KORVANE_FIXTURES_DIR) / "linkcable.gba";
  boot.bios_path = fs::path(KORVANE_FIXTURES_DIR) / "bios.bin";
  boot.window_scale = 2;
  boot.volume = 100;
  return boot;
}

// The text `run` fails with; empty when it returned.
std::string failure_of(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
  try {
    run(launch, boot);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(NetplayRunnerSetup, FailuresComeInTheOrderOfTheSetUp) {
  test::ScopedEnv env({{"SDL_VIDEODRIVER", kNoVideo}, {"KORVANE_NETPLAY_OPENING", nullptr}});
  TempDir dir;
  GbaNetplayLaunch launch = test_launch();
  GbaNetplayBoot boot = test_boot(dir);
  // Every fault at once; each case mends the one the set-up reported.
  launch.checkpoint = boot.save_path;
  boot.bios_sha1 = std::string(40, '0');
  boot.save = {gba::SaveType::Unknown, 0, SaveTypeSource::GameConfig};
  test::write_bytes(boot.save_path, {});
  const struct {
    const char* text;
    std::function<void()> mend;
  } steps[] = {
      {"paired checkpoint must not replace a cartridge save, ROM or BIOS",
       [&] { launch.checkpoint = dir / "match.paired"; }},
      {"netplay asset verification failed", [&] { boot.bios_sha1 = test::link_cartridge().bios.sha1_hex; }},
      {"netplay cartridge save type is not configured",
       [&] {
         boot.save = {gba::SaveType::Sram, 32768, SaveTypeSource::RomSignature};
       }},
      {"invalid player save length",
       [&] { test::write_bytes(boot.save_path, std::vector<std::uint8_t>(32768, 7)); }},
      {"cannot open netplay window", [] {}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(failure_of(launch, boot), step.text);
    step.mend();
  }
}

TEST(NetplayRunnerSetup, CheckpointPathNamesNoPlayerFile) {
  TempDir dir;
  GbaNetplayLaunch launch = test_launch();
  GbaNetplayBoot boot = test_boot(dir);
  // The default is the session's file under the base folder.
  EXPECT_EQ(gba_netplay_checkpoint_path(launch, boot),
            fs::weakly_canonical(dir / "netplay" / "session-7.paired"));
  const fs::path aliases[] = {boot.save_path, dir / "sub" / ".." / "player.sav", boot.rom_path,
                              boot.bios_path};
  fs::create_directory(dir / "sub");
  for (const fs::path& alias : aliases) {
    launch.checkpoint = alias;
    EXPECT_THROW(gba_netplay_checkpoint_path(launch, boot), std::invalid_argument) << alias;
  }
  launch.checkpoint = dir / "other.paired";
  EXPECT_EQ(gba_netplay_checkpoint_path(launch, boot), fs::weakly_canonical(dir / "other.paired"));
}

TEST(NetplayRunnerSetup, TheDefaultCheckpointFolderIsMadeBeforeTheWindow) {
  test::ScopedEnv env({{"SDL_VIDEODRIVER", kNoVideo}, {"KORVANE_NETPLAY_OPENING", nullptr}});
  TempDir dir;
  EXPECT_EQ(failure_of(test_launch(), test_boot(dir)), "cannot open netplay window");
  EXPECT_TRUE(fs::is_directory(dir / "netplay"));
}

TEST(NetplayRunnerSetup, BatterySavesOfEveryLength) {
  test::ScopedEnv env({{"SDL_VIDEODRIVER", kNoVideo}, {"KORVANE_NETPLAY_OPENING", nullptr}});
  const struct {
    const char* name;
    std::optional<std::size_t> size;  // none: no file
    const char* text;
  } cases[] = {
      {"missing", std::nullopt, "cannot open netplay window"},
      {"empty", 0, "invalid player save length"},
      {"past the largest save", 131073, "invalid player save length"},
      {"larger than the cartridge's SRAM", 65536, "player save does not fit the cartridge"},
      {"a whole SRAM image", 32768, "cannot open netplay window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GbaNetplayBoot boot = test_boot(dir);
    if (c.size) test::write_bytes(boot.save_path, std::vector<std::uint8_t>(*c.size, 0x5A));
    EXPECT_EQ(failure_of(test_launch(), boot), c.text);
  }
  // A folder in the save's place is no save.
  TempDir dir;
  GbaNetplayBoot boot = test_boot(dir);
  fs::create_directory(boot.save_path);
  EXPECT_EQ(failure_of(test_launch(), boot), "cannot open player's save: " + boot.save_path.string());
}

TEST(NetplayRunnerSetup, AResumeReadsNeitherTheOpeningNorTheBatterySave) {
  TempDir dir;
  test::write_text(dir / "opening.txt", "5 0 10 1\n");  // a seat of no player
  test::ScopedEnv env(
      {{"SDL_VIDEODRIVER", kNoVideo}, {"KORVANE_NETPLAY_OPENING", dir.path("opening.txt").c_str()}});
  GbaNetplayBoot boot = test_boot(dir);
  test::write_bytes(boot.save_path, {});
  GbaNetplayLaunch launch = test_launch();
  // Without the resume both would fail, the opening first.
  EXPECT_EQ(failure_of(launch, boot), "invalid netplay opening row");
  launch.resume = dir / "missing.paired";
  const std::string text = failure_of(launch, boot);
  EXPECT_EQ(text.rfind("cannot resume paired session: ", 0), 0u) << text;
}

TEST(NetplayRunnerSetup, AnOpeningTakesThePlaceOfTheBatterySave) {
  TempDir dir;
  test::write_text(dir / "opening.txt", "1 0 59 0x1\n");
  test::ScopedEnv env(
      {{"SDL_VIDEODRIVER", kNoVideo}, {"KORVANE_NETPLAY_OPENING", dir.path("opening.txt").c_str()}});
  GbaNetplayBoot boot = test_boot(dir);
  test::write_bytes(boot.save_path, {});
  EXPECT_EQ(failure_of(test_launch(), boot), "cannot open netplay window");
  // An empty opening plays nothing, and the save is read as without one.
  test::write_text(dir / "opening.txt", "");
  EXPECT_EQ(failure_of(test_launch(), boot), "invalid player save length");
}

// What the start-up handed to the runner of the last match.
GbaNetplayBoot g_handed;
int g_runner_calls = 0;

int capturing_runner(const GbaNetplayLaunch&, const GbaNetplayBoot& boot) {
  ++g_runner_calls;
  g_handed = boot;
  g_handed.bios = nullptr;
  g_handed.rom = nullptr;
  return 0;
}

struct HandOff {
  int code = -1;
  std::string err;
};

HandOff run_match(const TempDir& dir, std::vector<std::string> extra, GbaNetplayLaunch::RunnerFn runner,
                  const std::function<void(GbaNetplayLaunch&)>& prepare = nullptr) {
  RunOptions options = engine_run_options();
  options.title = "Netplay test";
  options.netplay = make_gba_netplay_launch("korvane-test", kDigest, kDigest);
  options.netplay->enabled = 1;
  options.netplay->session = 7;
  options.netplay->bind = "127.0.0.1:0";
  if (runner != nullptr) options.netplay->runner = runner;
  if (prepare) prepare(*options.netplay);
  std::vector<std::string> args = {"korvane", std::string(KORVANE_FIXTURES_DIR) + "/linkcable.run.toml",
                                   "--save", dir.path("player.sav")};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  HandOff r;
  test::StderrCapture capture;
  r.code = run_game(static_cast<int>(argv.size()), argv.data(), options);
  r.err = capture.text();
  return r;
}

TEST(NetplayRunnerSetup, TheStartUpFillsTheBootRecordAndAFrameLimitOnlyWhenGiven) {
  TempDir dir;
  g_runner_calls = 0;
  HandOff r = run_match(dir, {}, capturing_runner);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(g_runner_calls, 1);
  test::LinkCartridge& cart = test::link_cartridge();
  EXPECT_EQ(g_handed.rom_sha1, cart.sha1);
  EXPECT_EQ(g_handed.bios_sha1, cart.bios.sha1_hex);
  EXPECT_EQ(g_handed.title, "Netplay test");
  EXPECT_EQ(g_handed.save.type, gba::SaveType::Sram);
  EXPECT_EQ(g_handed.save.size, 32768u);
  EXPECT_EQ(g_handed.save_path, dir / "player.sav");
  EXPECT_EQ(fs::weakly_canonical(g_handed.rom_path),
            fs::weakly_canonical(fs::path(KORVANE_FIXTURES_DIR) / "linkcable.gba"));
  EXPECT_EQ(g_handed.max_frames, 0u);
  // Without a limit the match plans no finish.
  EXPECT_EQ(gba_netplay_match_options(test_launch(), g_handed).planned_finish, 0u);

  r = run_match(dir, {"--frames", "600"}, capturing_runner);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(g_handed.max_frames, 600u);

  r = run_match(dir, {"--frames", "0"}, capturing_runner);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[korvane:netplay] invalid netplay frame limit\n"), std::string::npos) << r.err;
  EXPECT_EQ(g_runner_calls, 2);
}

TEST(NetplayRunnerSetup, TheStartUpRefusesAnotherBiosThanTheExpectedOne) {
  TempDir dir;
  g_runner_calls = 0;
  const HandOff r = run_match(dir, {"--bios-sha1", std::string(40, '1')}, capturing_runner);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(g_runner_calls, 0);
  EXPECT_NE(r.err.find("[korvane:netplay] netplay requires this build's original ROM and retail BIOS\n"),
            std::string::npos)
      << r.err;
}

TEST(NetplayRunnerSetup, TheStartUpReachesTheRunnersOwnTexts) {
  test::ScopedEnv env({{"SDL_VIDEODRIVER", kNoVideo}, {"KORVANE_NETPLAY_OPENING", nullptr}});
  TempDir dir;
  // The launch record's own runner, with the boot record the start-up filled.
  HandOff r =
      run_match(dir, {}, nullptr, [&](GbaNetplayLaunch& launch) { launch.checkpoint = dir / "player.sav"; });
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(
      r.err.find("[korvane:netplay] paired checkpoint must not replace a cartridge save, ROM or BIOS\n"),
      std::string::npos)
      << r.err;
  // The assets pass the runner's digest checks; the set-up goes on to the
  // window.
  r = run_match(dir, {"--frames", "600"}, nullptr);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[korvane:netplay] cannot open netplay window\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not available in this build"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvane
