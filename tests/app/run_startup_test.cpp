// Start-up of build/korvane: the lines and exit codes of refused runs, the
// digest check, the cheat list, where the remembered-path files go, and the
// hand-off of a netplay launch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "korvane_runner.h"
#include "multiplayer/multiplayer_launch.h"
#include "persist/snapshot.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The cartridge the runs use: the demo, with SRAM.
std::vector<std::uint8_t> cartridge() { return read_bytes(fixture("demo.gba")); }

// Passed to runs that don't test the choice of backend. The same variable leads to a refusal once
// KORVANE_STRICT_STATIC=1 joins it, as the strict static case shows.
const Env kInterp = {{"KORVANE_FORCE_INTERP", "1"}};

// One row of the refusal table. A null change_rom leaves the demo cartridge as it is. The line is
// matched as a substring of standard error, so a row may give just the start of a message, as the
// first replay row does.
struct RefusedCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> change_rom;
  std::vector<std::string> args;
  Env env;
  int code;
  std::string line;
};

TEST(RunStartup, RefusedRunsPrintTheirLineAndExitCode) {
  const std::vector<RefusedCase> cases = {
      {"short cartridge",
       [](auto& rom) { rom.resize(191); },
       {},
       {},
       1,
       "[korvane:runtime] invalid ROM size: 191 bytes\n"},
      {"fixed byte",
       [](auto& rom) { rom[0xB2] = 0; },
       {},
       {},
       1,
       "[korvane:runtime] invalid ROM header: fixed byte 0xB2 != 0x96\n"},
      {"internal resolution",
       nullptr,
       {"--internal-resolution", "2"},
       {},
       1,
       "This game has not enabled higher internal resolution.\n"},
      {"strict static",
       nullptr,
       {},
       {{"KORVANE_STRICT_STATIC", "1"}, {"KORVANE_FORCE_INTERP", "1"}},
       1,
       "force_interp=REJECTED strict static mode requires the generated native backend\n"},
      {"replay", nullptr, {"--replay-diagnostic", "session.kvr"}, {}, 2, "[korvane:diagnostics] "},
      {"replay without present-in-place",
       nullptr,
       {"--replay-diagnostic", "session.kvr"},
       {{"KORVANE_PRESENT_IN_PLACE", "0"}},
       2,
       "[korvane:diagnostics] --replay-diagnostic needs present-in-place and no --tcp\n"},
  };
  for (const RefusedCase& c : cases) {
    KorvaneRunner runner;
    std::vector<std::uint8_t> rom = cartridge();
    // Rows given nullptr hold an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.change_rom) c.change_rom(rom);
    // The edit is made on bytes in memory and saved under a new name, so demo.gba itself stays
    // intact for the other tests.
    write_bytes(runner / "cart.gba", rom);
    // Without a window option a run with no limit would open a window now.
    std::vector<std::string> args = {"--no-window"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runner.run_cartridge(runner / "cart.gba", args, c.env);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << "\n" << r.err;
    // An exit code alone would not show how far the run got, so standard output must also be free
    // of the bounded_run text.
    EXPECT_EQ(r.out.find("bounded_run"), std::string::npos) << c.name;
  }
}

TEST(RunStartup, OversizedSaveFileIsRefusedAndKept) {
  KorvaneRunner runner;
  // One byte more than the 32768 of SRAM, the smallest size that has to be refused. The fill value
  // is nonzero so that a cleared or rewritten file would differ.
  const std::vector<std::uint8_t> big(32769, 0x42);
  write_bytes(runner / "game.sav", big);
  const ProcessResult r = runner.run_cartridge(fixture("demo.gba"), {"--frames", "1"}, kInterp);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[korvane:runtime] save file too large: " + (runner / "game.sav").string() +
                       " (32769 bytes, SRAM is 32768 bytes)\n"),
            std::string::npos)
      << r.err;
  // Comparing the whole content catches truncation to 32768 bytes as well as an overwrite with
  // fresh save memory.
  EXPECT_EQ(read_bytes(runner / "game.sav"), big);
}

// Three runs share the same BIOS, cartridge and save options and differ only in --rom-sha1: upper
// case, a wrong digest, and none at all.
TEST(RunStartup, ExpectedDigestIsCheckedWithoutRegardToCase) {
  KorvaneRunner runner;
  const std::string digest = sha1_of_file(fixture("demo.gba"));
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Leaves --rom-sha1 out on purpose: the first two runs append it to a copy, and the last one
  // passes this list unchanged to get the missing-digest refusal.
  const std::vector<std::string> common = {
      "--bios", fixture("bios.bin").string(),   "--rom",    fixture("demo.gba").string(),
      "--save", (runner / "game.sav").string(), "--frames", "1"};

  std::vector<std::string> args = common;
  args.insert(args.end(), {"--rom-sha1", upper});
  ProcessResult r = runner.run(args, kInterp);
  EXPECT_EQ(r.code, 0) << r.err;
  // The program must report the digest as sha1_of_file spells it, not echo the upper-case argument
  // back.
  EXPECT_NE(r.out.find("rom_loaded sha1=" + digest + " "), std::string::npos) << r.out;

  // Forty digits is the full length of a SHA-1 in hex, so the run is refused for the mismatch and
  // not for a malformed option. The message has to name both digests.
  const std::string zeros(40, '0');
  args = common;
  args.insert(args.end(), {"--rom-sha1", zeros});
  r = runner.run(args, kInterp);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[korvane:runtime] ROM SHA-1 mismatch: got " + digest + " expected " + zeros + "\n"),
            std::string::npos)
      << r.err;

  r = runner.run(common, kInterp);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(
      r.err.find("[korvane:runtime] missing expected ROM SHA-1; refusing to launch (per-game TOML must set "
                 "[rom].sha1)\n"),
      std::string::npos)
      << r.err;
}

TEST(RunStartup, RefusedExplicitBiosStopsAtOnceWithoutTheRememberedOne) {
  KorvaneRunner runner;
  // A remembered BIOS that would work: a refused --bios must not fall
  // through to it.
  write_text(runner / "bios.cfg", fixture("bios.bin").string() + "\n");
  std::vector<std::uint8_t> bios = read_bytes(fixture("bios.bin"));
  // One byte short of the 16384 that a loaded BIOS reports as its size.
  bios.resize(16383);
  write_bytes(runner / "short.bin", bios);
  const std::string rom = fixture("demo.gba").string();
  ProcessResult r = runner.run({"--no-window", "--frames", "1", "--bios", (runner / "short.bin").string(),
                                "--rom", rom, "--rom-sha1", sha1_of_file(rom)},
                               kInterp);
  EXPECT_EQ(r.code, 1);
  // Equality instead of a search: the refusal must be the sole output on standard error, so a
  // further attempt that printed anything would fail here.
  EXPECT_EQ(r.err, "[korvane:runtime] BIOS resolution failed: GBA BIOS size mismatch or unavailable file: " +
                       (runner / "short.bin").string() + "\n");
  EXPECT_EQ(r.out, "");

  // Now the BIOS is good and the cartridge path names a file that was never created, so start-up
  // gets past the BIOS and stops at the ROM.
  r = runner.run({"--frames", "1", "--bios", fixture("bios.bin").string(), "--rom",
                  (runner / "none.gba").string(), "--rom-sha1", sha1_of_file(rom)},
                 kInterp);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[korvane:runtime] ROM resolution failed: game ROM: "), std::string::npos) << r.err;
}

TEST(RunStartup, BiosOfAnotherDigestIsUsedWithAWarning) {
  KorvaneRunner runner;
  // The expected BIOS digest is the retail one unless the configuration
  // names another; the stand-in BIOS differs and is used all the same.
  const ProcessResult r = runner.run_cartridge(fixture("demo.gba"), {"--frames", "1"}, kInterp);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[korvane:runtime] GBA BIOS hash mismatch:\n  SHA-1 got " +
                       sha1_of_file(fixture("bios.bin"))),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("bios_loaded sha1=" + sha1_of_file(fixture("bios.bin")) + " size=16384\n"),
            std::string::npos);
}

// Entries are separated by semicolons and read as address:width:value in hex, with a decimal
// width. The first has a width of 24 and is invalid. The second is a 16-bit write at 203FFFF, the
// last byte of EWRAM, so its second byte would fall outside. Only 2030000:16:1234 remains, hence
// count=1.
TEST(RunStartup, CheatsAreValidatedAndWrittenAtEveryFrameStart) {
  KorvaneRunner runner;
  const ProcessResult r = runner.run_cartridge(
      fixture("demo.gba"), {"--frames", "3", "--dump-state", (runner / "end.state").string()},
      {{"KORVANE_FORCE_INTERP", "1"}, {"KORVANE_CHEATS", "2000000:24:1;203FFFF:16:1;2030000:16:1234"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[korvane:runtime] invalid cheat ignored: 2000000:24:1\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[korvane:runtime] cheat outside RAM ignored: 203FFFF:16:1\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[korvane:runtime] cheats=ENABLED count=1 (validation only)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[korvane:diagnostics] replay capture disabled while KORVANE_CHEATS is active\n"),
            std::string::npos);

  // A fresh machine with the demo's save memory (32 KiB SRAM), loaded from
  // the final state, shows the cheat's bytes.
  auto bus = std::make_unique<gba::GbaBus>();
  auto ppu = std::make_unique<gba::GbaPpu>();
  bus->save.configure_sram(32768);
  // The context holds plain pointers, so bus and ppu must stay alive until load_state has filled
  // them.
  korvane::debug::SnapshotContext ctx;
  ctx.bus = bus.get();
  ctx.ppu = ppu.get();
  std::string error;
  ASSERT_TRUE(korvane::debug::load_state((runner / "end.state").string(), ctx, &error)) << error;
  // EWRAM starts at 2000000, so address 2030000 is offset 0x30000. The value 1234 is stored
  // little-endian: 0x34 first, then 0x12.
  EXPECT_EQ(bus->ewram[0x30000], 0x34);
  EXPECT_EQ(bus->ewram[0x30001], 0x12);
}

TEST(RunStartup, BareProgramNameFindsItsFolderAndEmptyNameUsesTheCurrentOne) {
  KorvaneRunner runner;
  const fs::path bin = runner / "bin";
  fs::create_directories(bin);
  // The copy gives the program a folder of its own, so the files it writes there can be told from
  // those of the real build folder.
  fs::copy_file(KORVANE_BINARY, bin / "korvane");
  // The runs start in work, apart from bin, so the place where bios.cfg appears tells which folder
  // the program took as its own.
  fs::create_directories(runner / "work");
  std::vector<std::string> args = {"--no-window", "--frames", "1"};
  for (std::string& a : cartridge_args(fixture("demo.gba"), runner / "game.sav"))
    args.push_back(std::move(a));

  std::vector<std::string> argv = {"korvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  Env env = kInterp;
  // bin comes first so that this copy is found before any other korvane on the path. The rest of
  // PATH is kept.
  env.emplace_back("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  ProcessResult r = run_process(runner / "work", "korvane", argv, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(bin / "bios.cfg"));
  EXPECT_TRUE(fs::exists(bin / "rom.cfg"));

  // The program is now started by its full path but told an empty name, so argv[0] gives it no
  // folder and bios.cfg is expected in work.
  argv[0] = "";
  r = run_process(runner / "work", (bin / "korvane").string(), argv, kInterp);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(runner / "work" / "bios.cfg"));
}

// Two distinct results tell the failures apart: 7 means the launch arrived with its session
// intact, 8 means the runner was called with another session.
int runner_returning_seven(const GbaNetplayLaunch& launch, const GbaNetplayBoot&) {
  return launch.session == 7 ? 7 : 8;
}

// run_game in a child of the test, in `dir`, with its standard error kept.
ProcessResult run_game_in_child(const fs::path& dir, const RunOptions& options,
                                std::vector<std::string> args) {
  const fs::path err_file = dir / ".stderr";
  // Changing directory and redirecting standard error affect the whole process, so both happen in
  // a child and the test process keeps its own.
  const pid_t pid = fork();
  if (pid == 0) {
    // Opened before chdir, so that a relative dir still resolves from the starting directory.
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (chdir(dir.c_str()) != 0 || err < 0) _exit(127);
    dup2(err, 2);
    // The pointers refer into args, which this function owns by value, so the strings are writable
    // and outlive the call to run_game.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    const int code = run_game(static_cast<int>(argv.size()), argv.data(), options);
    // _exit skips the flushing of stdio buffers, so this is done by hand. It also keeps the child
    // from running the exit handlers inherited from the test program.
    std::fflush(stderr);
    _exit(code);
  }
  ProcessResult result;
  int status = 0;
  // The code is taken only from a child that exited by itself. After a failed fork or a death by
  // signal, the result keeps its initial code.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.code = WEXITSTATUS(status);
  // Read after waitpid, when the child has finished writing.
  result.err = read_text(err_file);
  return result;
}

// The runner's return value must become the exit code of run_game: session 7 goes in through the
// options, the runner answers 7, and the child exits with 7.
TEST(RunStartup, EnabledNetplayLaunchHandsTheResolvedAssetsToItsRunner) {
  struct Case {
    const char* name;
    bool assets;  // the demo's BIOS and cartridge, or files that do not exist
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"runner's result", true, 7, ""},
      // A start-up that cannot resolve the assets never reaches the runner.
      {"no BIOS", false, 1, "[korvane:runtime] BIOS resolution failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunOptions options = engine_run_options();
    options.netplay = make_gba_netplay_launch("vornadvance-eur", std::string(64, 'a'), std::string(64, 'b'));
    options.netplay->enabled = 1;
    options.netplay->session = 7;
    options.netplay->runner = runner_returning_seven;
    std::vector<std::string> args = {"korvane", "--no-window"};
    if (c.assets) {
      args.push_back(std::string(KORVANE_FIXTURES_DIR) + "/demo.toml");
    } else {
      // Both files are missing, yet the expected message is about the BIOS, which shows that it is
      // resolved before the cartridge.
      args.insert(args.end(), {"--rom", (dir / "missing.gba").string(), "--bios",
                               (dir / "missing.bin").string(), "--rom-sha1", std::string(40, '0')});
    }
    const ProcessResult r = run_game_in_child(dir.path(), options, args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not available in this build"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace korvane::test
