// Whole runs of build/korvane on input a hostile or unlucky user could give
// it: crafted save states, cheats, odd BIOS and cartridge images, folders,
// FIFOs, device nodes and links where files belong. Every case must end
// within 30 seconds, without a signal (but the fatal stop's SIGABRT where
// that is the answer), with its line, and with every file that was there
// before byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gba/cartridge/gba_save.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "korvane_runner.h"
#include "persist/snapshot.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::test {
namespace {

constexpr int kTimeLimit = 30;
constexpr std::uint32_t kFrames = 20;

// Every regular file under a folder with its bytes, to prove a run left
// them alone. The reports each run rewrites (veltra_*), its remembered
// paths (*.cfg) and the hidden output captures are the run's own.
using Files = std::map<std::string, std::vector<std::uint8_t>>;
Files snapshot_files(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const bool remembered = name.size() > 4 && name.compare(name.size() - 4, 4, ".cfg") == 0;
    if (entry.is_regular_file() && name[0] != '.' && name.rfind("veltra_", 0) != 0 && !remembered) {
      files[fs::relative(entry.path(), dir).string()] = read_bytes(entry.path());
    }
  }
  return files;
}

// The names whose bytes differ between two snapshots (or that one lacks).
std::string changed(const Files& before, const Files& after) {
  std::string names;
  for (const auto& [name, bytes] : before) {
    const auto it = after.find(name);
    if (it == after.end() || it->second != bytes) names += name + " ";
  }
  for (const auto& [name, bytes] : after)
    if (before.find(name) == before.end()) names += name + " ";
  return names;
}

// The frame the run's closing line reports, or -1.
long long end_frame(const std::string& out) {
  const std::string key = "bounded_run start_frame=";
  const std::size_t at = out.find(key);
  if (at == std::string::npos) return -1;
  const std::size_t end = out.find(" end_frame=", at);
  if (end == std::string::npos) return -1;
  return std::stoll(out.substr(end + 11)) - std::stoll(out.substr(at + key.size()));
}

class HostileInput : public testing::Test {
 protected:
  KorvaneRunner runner;
  fs::path demo = fixture("demo.gba");

  void SetUp() override { runner.set_timeout(kTimeLimit); }

  // The demo run for a few frames with a state dumped at its end.
  fs::path base_state() {
    const fs::path state = runner / "base.state";
    const ProcessResult r = runner.run_cartridge(demo, {"--frames", "5", "--dump-state", state.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return state;
  }

  // A state made from `base` by loading it into a machine of the test's
  // own (the demo's cartridge and save memory), changing it and saving it
  // against the demo's identity.
  fs::path crafted(const fs::path& base, const std::string& name,
                   const std::function<void(gba::GbaBus&)>& edit) {
    std::vector<std::uint8_t> rom = read_bytes(demo);
    const std::string sha1 = sha1_of(rom);
    auto machine = std::make_unique<gba::Machine>();
    gba::GbaBus& bus = machine->bus;
    gba::GbaPpu& ppu = machine->ppu;
    machine->load_cartridge(rom.data(), rom.size());
    bus.save.configure_sram(32768);
    korvane::debug::SnapshotContext ctx;
    ctx.bus = &bus;
    ctx.ppu = &ppu;
    ctx.rom_sha1 = sha1.c_str();
    std::string error;
    const std::vector<std::uint8_t> bytes = read_bytes(base);
    EXPECT_TRUE(korvane::debug::load_state_bytes(bytes.data(), bytes.size(), ctx, &error)) << error;
    edit(bus);
    const fs::path out = runner / name;
    EXPECT_TRUE(korvane::debug::save_state(out.string(), ctx, &error)) << error;
    return out;
  }

  // The runner's link replaced by a copy of the program, so that crash.log
  // (written beside the executable) lands in the test's folder.
  void use_own_program_copy() {
    fs::remove(runner / "korvane");
    fs::copy_file(KORVANE_BINARY, runner / "korvane");
  }

  static void expect_in_time(const ProcessResult& r) {
    EXPECT_FALSE(r.timed_out) << "still running after " << kTimeLimit << " s";
  }
};

TEST_F(HostileInput, InterruptsThatNeverReturnEndThroughTheFatalStop) {
  const fs::path base = base_state();
  const fs::path null_handler = crafted(base, "null-handler.state", [](gba::GbaBus& bus) {
    for (int i = 0; i < 4; ++i) bus.iwram[0x7FFC + i] = 0;
  });
  const fs::path zero_bios = runner / "zero.bios";
  write_bytes(zero_bios, std::vector<std::uint8_t>(16384, 0));
  use_own_program_copy();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool own_bios;
    // Whether the guest may also come out of it and run to the frame limit.
    bool may_run_through;
  };
  const std::vector<Case> cases = {
      {"state with a null handler pointer", {"--load-state", null_handler.string()}, {}, false, false},
      {"cheat writing a null handler pointer", {}, {{"KORVANE_CHEATS", "3007ffc:32:0"}}, false, false},
      {"all-zero BIOS", {}, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runner / "crash.log");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--frames", std::to_string(kFrames)});
    ProcessResult r;
    if (c.own_bios) {
      std::vector<std::string> all = {
          "--bios",     zero_bios.string(), "--rom",  demo.string(),
          "--rom-sha1", sha1_of_file(demo), "--save", (runner / "game.sav").string()};
      all.insert(all.end(), args.begin(), args.end());
      r = runner.run(all, c.env);
    } else {
      r = runner.run_cartridge(demo, args, c.env);
    }
    expect_in_time(r);
    if (c.may_run_through && r.signal == 0) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(end_frame(r.out), kFrames) << r.out;
      continue;
    }
    EXPECT_EQ(r.signal, SIGABRT) << r.code << "\n" << r.err;
    EXPECT_NE(r.err.find("runtime_irq: interrupt nesting depth 65 (limit 64"), std::string::npos) << r.err;
    EXPECT_NE(read_text(runner / "crash.log").find("runtime_irq: interrupt nesting depth"),
              std::string::npos);
  }
}

TEST_F(HostileInput, FrameLimitEndsTheRunWhateverTheGuestIsDoing) {
  const fs::path base = base_state();
  // Only IME cleared: the demo waits in the BIOS, in Supervisor mode, for
  // an interrupt that never comes.
  const fs::path no_ime = crafted(base, "no-ime.state", [](gba::GbaBus& bus) { bus.io.regs[0x208] = 0; });
  // A cartridge that is a valid header and nothing else.
  std::vector<std::uint8_t> header = read_bytes(demo);
  header.resize(192);
  const fs::path tiny = runner / "tiny.gba";
  write_bytes(tiny, header);
  // A BIOS of random bytes (seed printed for a rerun).
  const unsigned seed = 20261218;
  std::mt19937 random(seed);
  std::vector<std::uint8_t> noise(16384);
  for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(random());
  const fs::path noise_bios = runner / "noise.bios";
  write_bytes(noise_bios, noise);

  struct Case {
    const char* name;
    fs::path rom;
    fs::path bios;
    std::vector<std::string> args;
    long long slack;  // frames past the limit the guest may take to let go
  };
  const std::vector<Case> cases = {
      {"IME cleared in a state", demo, fixture("bios.bin"), {"--load-state", no_ime.string()}, 0},
      {"192-byte cartridge", tiny, fixture("bios.bin"), {}, 0},
      // Random code may sit in an interrupt handler for the whole last
      // frame; the run then ends one frame later.
      {"random BIOS", demo, noise_bios, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (seed " + std::to_string(seed) + ")");
    std::vector<std::string> args = {
        "--bios",     c.bios.string(),        "--rom",  c.rom.string(),
        "--rom-sha1", sha1_of_file(c.rom),    "--save", (runner / "game.sav").string(),
        "--frames",   std::to_string(kFrames)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runner.run(args);
    expect_in_time(r);
    EXPECT_EQ(r.code, 0) << r.err;
    const long long frames = end_frame(r.out);
    EXPECT_GE(frames, kFrames) << r.out;
    EXPECT_LE(frames, kFrames + c.slack) << r.out;
  }

  // A step limit counts a step that never ends by itself: a bridged "b ."
  // with interrupts off leaves once a frame. (A step limit alone sets no
  // frame limit.)
  const ProcessResult r = runner.run_cartridge(fixture("bridge_loop_idle.gba"), {"--steps", "40"},
                                               {{"KORVANE_YIELD_ON_VBLANK", "0"}});
  expect_in_time(r);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" steps=40 "), std::string::npos) << r.out;
}

TEST_F(HostileInput, StatesWithImpossibleCpuValuesAreRefusedAndChangeNothing) {
  const fs::path base = base_state();
  struct Case {
    const char* name;
    std::function<void(gba::GbaBus&)> edit;
  };
  const std::vector<Case> cases = {
      {"PC in open bus", [](gba::GbaBus&) { g_cpu.R[15] = 0x100000F4; }},
      {"PC misaligned for ARM",
       [](gba::GbaBus&) {
         g_cpu.cpsr &= ~0x20u;
         g_cpu.R[15] = 0x08000102;
       }},
      {"mode bits of no mode", [](gba::GbaBus&) { g_cpu.cpsr = (g_cpu.cpsr & ~0x1Fu) | 0x05; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = crafted(base, "bad.state", c.edit);
    const auto before = snapshot_files(runner.dir().path());
    const ProcessResult r = runner.run_cartridge(demo, {"--frames", "3", "--load-state", state.string()});
    expect_in_time(r);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("snapshot: invalid CPU payload"), std::string::npos) << r.err;
    EXPECT_EQ(changed(before, snapshot_files(runner.dir().path())), "");
  }
}

TEST_F(HostileInput, StateCannotChangeTheCartridgesSaveMemory) {
  const fs::path base = base_state();
  const fs::path flash =
      crafted(base, "flash.state", [](gba::GbaBus& bus) { bus.save.configure_flash(131072); });
  const fs::path eeprom =
      crafted(base, "eeprom.state", [](gba::GbaBus& bus) { bus.save.configure_eeprom(8192); });
  for (const fs::path& state : {flash, eeprom}) {
    SCOPED_TRACE(state.filename().string());
    const auto before = snapshot_files(runner.dir().path());
    const ProcessResult r = runner.run_cartridge(demo, {"--frames", "3", "--load-state", state.string()});
    expect_in_time(r);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("snapshot: save memory type differs from this cartridge's"), std::string::npos)
        << r.err;
    EXPECT_EQ(changed(before, snapshot_files(runner.dir().path())), "");
  }
}

TEST_F(HostileInput, CheatsAreCheckedInSixtyFourBitsAndQuotedShort) {
  const std::string long_token = "2000000:32:" + std::string(100000, '1');
  const ProcessResult r = runner.run_cartridge(
      demo, {"--frames", "3"}, {{"KORVANE_CHEATS", "ffffffffffffffff:32:1;203fffe:32:1;x" + long_token}});
  expect_in_time(r);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("cheat outside RAM ignored: ffffffffffffffff:32:1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cheat outside RAM ignored: 203fffe:32:1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cheats=ENABLED count=0"), std::string::npos);
  // The long token's line quotes 200 bytes of it at most.
  const std::size_t at = r.err.find("invalid cheat ignored: x2000000:32:1");
  ASSERT_NE(at, std::string::npos) << r.err.substr(0, 2000);
  EXPECT_LE(r.err.find('\n', at) - at, 260u);
}

// An expected digest of 100 KB: every line that quotes it quotes at most
// the quoting limit, with the full length.
TEST_F(HostileInput, ALongExpectedDigestIsQuotedWithinTheLimit) {
  const std::string digest(100000, 'a');
  const ProcessResult r =
      runner.run({"--bios", fixture("bios.bin").string(), "--rom", demo.string(), "--rom-sha1", digest,
                  "--frames", "3", "--save", (runner / "g.sav").string()});
  expect_in_time(r);
  EXPECT_EQ(r.code, 1) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("ROM SHA-1 mismatch: got "), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find(std::string(200, 'a') + "... (100000 bytes)"), std::string::npos)
      << r.err.substr(0, 2000);
  std::size_t longest = 0;
  for (std::size_t at = 0; at < r.err.size();) {
    const std::size_t end = std::min(r.err.find('\n', at), r.err.size());
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  EXPECT_LE(longest, 400u);
}

TEST_F(HostileInput, WritersReplaceOnlyRegularFiles) {
  const fs::path folder = runner / "victim";
  fs::create_directories(folder / "inner");
  write_text(folder / "inner" / "keep.txt", "keep");
  const fs::path empty_folder = runner / "empty";
  fs::create_directories(empty_folder);
  std::vector<fs::path> refused = {folder, empty_folder};
  const fs::path device = runner / "device";
  if (geteuid() == 0 && mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) refused.push_back(device);

  for (const fs::path& target : refused) {
    SCOPED_TRACE(target.filename().string());
    const auto before = snapshot_files(runner.dir().path());
    const ProcessResult r = runner.run_cartridge(demo, {"--frames", "3", "--dump-state", target.string()});
    expect_in_time(r);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(target.string() + ": not a regular file"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(target.string() + ".bak"));
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    // The battery save is the run's to write; everything else stays.
    Files kept = before;
    Files after = snapshot_files(runner.dir().path());
    kept.erase("game.sav");
    after.erase("game.sav");
    EXPECT_EQ(changed(kept, after), "");
  }

  // A link to a regular file is followed: the file is replaced and the
  // link stays, for the state and for the battery save alike.
  fs::create_directories(runner / "real");
  write_text(runner / "real" / "s.state", "old");
  write_bytes(runner / "real" / "g.sav", std::vector<std::uint8_t>(32768, 0xFF));
  fs::create_symlink("real/s.state", runner / "s.link");
  fs::create_symlink("real/g.sav", runner / "g.link");
  const ProcessResult r =
      runner.run({"--bios", fixture("bios.bin").string(), "--rom", demo.string(), "--rom-sha1",
                  sha1_of_file(demo), "--save", (runner / "g.link").string(), "--frames", "100",
                  "--dump-state", (runner / "s.link").string()});
  expect_in_time(r);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(runner / "s.link"));
  EXPECT_TRUE(fs::is_symlink(runner / "g.link"));
  EXPECT_EQ(read_text(runner / "real" / "s.state").substr(0, 4), "GBAS");
  EXPECT_NE(read_bytes(runner / "real" / "g.sav"), std::vector<std::uint8_t>(32768, 0xFF));
}

TEST_F(HostileInput, ReadersRefuseWhatIsNoFileAtOnce) {
  const fs::path fifo = runner / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = runner / "folder";
  fs::create_directories(folder);
  // Sparse: 4 GiB that take no room and must never be read.
  const fs::path huge_save = runner / "huge.sav";
  const fs::path huge_rom = runner / "huge.gba";
  for (const fs::path& p : {huge_save, huge_rom}) {
    write_text(p, "");
    fs::resize_file(p, std::uintmax_t{4} << 30);
  }
  const std::string sha1 = sha1_of_file(demo);
  const std::vector<std::string> start = {"--bios", fixture("bios.bin").string(), "--frames", "3"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"FIFO as the state",
       {"--rom", demo.string(), "--rom-sha1", sha1, "--load-state", fifo.string()},
       fifo.string() + ": not a regular file"},
      {"folder as the state",
       {"--rom", demo.string(), "--rom-sha1", sha1, "--load-state", folder.string()},
       folder.string() + ": not a regular file"},
      {"FIFO as the save",
       {"--rom", demo.string(), "--rom-sha1", sha1, "--save", fifo.string()},
       fifo.string() + ": not a regular file"},
      {"FIFO as the configuration", {"--config", fifo.string()}, fifo.string() + ": not a regular file"},
      {"missing configuration",
       {"--config", (runner / "none.toml").string()},
       "could not open config " + (runner / "none.toml").string()},
      {"4 GiB save",
       {"--rom", demo.string(), "--rom-sha1", sha1, "--save", huge_save.string()},
       "save file too large: " + huge_save.string()},
      {"4 GiB cartridge", {"--rom", huge_rom.string(), "--rom-sha1", sha1}, "file too large to read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = start;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runner.run(args);
    expect_in_time(r);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(huge_save), std::uintmax_t{4} << 30);
  }
}

TEST_F(HostileInput, TemporaryFilesOfRunsThatAreGoneAreRemovedAtStart) {
  // pid_max is at most 4,194,304; this id is never a running process.
  const std::string dead = "veltra_coverage_KTST.json.4194305.0.tmp";
  const std::string alive = "veltra_coverage_KTST.json." + std::to_string(getpid()) + ".0.tmp";
  write_text(runner / dead, "partial");
  write_text(runner / alive, "partial");
  const ProcessResult r = runner.run_cartridge(fixture("bridge_loop.gba"), {"--frames", "1"},
                                               {{"KORVANE_COVERAGE_JSON", "veltra_coverage_KTST.json"}});
  expect_in_time(r);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(runner / dead));
  EXPECT_TRUE(fs::exists(runner / alive));
}

}  // namespace
}  // namespace korvane::test
