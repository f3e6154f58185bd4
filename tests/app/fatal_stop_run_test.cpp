// Whole runs of build/korvane that end in a fatal stop: a state whose
// interrupt handler pointer is null makes every interrupt enter the BIOS
// again until the nesting limit stops the program. The stop appends to
// "crash.log" beside the executable, which may be a link or a FIFO someone
// put there, and it writes the battery save before the process ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gba/cartridge/gba_save.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "korvane_runner.h"
#include "persist/snapshot.h"

namespace korvane::test {
namespace {

constexpr int kTimeLimit = 30;

class FatalStopRun : public testing::Test {
 protected:
  KorvaneRunner runner;
  fs::path demo = fixture("demo.gba");
  // What the crafted state's battery save holds beyond the demo's own log.
  static constexpr char kMark[] = "progress the player must keep";
  static constexpr std::size_t kMarkAt = 0x4000;

  void SetUp() override {
    runner.set_timeout(kTimeLimit);
    // crash.log lands beside the executable, so the program is started
    // from the test's folder: a hard link where the file system allows
    // one, else a copy.
    fs::remove(runner / "korvane");
    std::error_code ec;
    fs::create_hard_link(KORVANE_BINARY, runner / "korvane", ec);
    if (ec) fs::copy_file(KORVANE_BINARY, runner / "korvane");
  }

  // The demo's state after a few frames with the interrupt handler pointer
  // cleared and unsaved changes in its battery save.
  fs::path null_handler_state() {
    const fs::path base = runner / "base.state";
    const ProcessResult r = runner.run_cartridge(demo, {"--frames", "5", "--dump-state", base.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::uint8_t> rom = read_bytes(demo);
    const std::string sha1 = sha1_of(rom);
    auto machine = std::make_unique<gba::Machine>();
    machine->load_cartridge(rom.data(), rom.size());
    machine->bus.save.configure_sram(32768);
    korvane::debug::SnapshotContext ctx;
    ctx.bus = &machine->bus;
    ctx.ppu = &machine->ppu;
    ctx.rom_sha1 = sha1.c_str();
    std::string error;
    const std::vector<std::uint8_t> bytes = read_bytes(base);
    EXPECT_TRUE(korvane::debug::load_state_bytes(bytes.data(), bytes.size(), ctx, &error)) << error;
    gba::GbaBus& bus = machine->bus;
    for (int i = 0; i < 4; ++i) bus.iwram[0x7FFC + i] = 0;
    for (std::size_t i = 0; i < sizeof kMark; ++i)
      bus.save.sram[kMarkAt + i] = static_cast<std::uint8_t>(kMark[i]);
    bus.save.dirty = true;
    const fs::path out = runner / "null-handler.state";
    EXPECT_TRUE(korvane::debug::save_state(out.string(), ctx, &error)) << error;
    return out;
  }

  ProcessResult fatal_run(const fs::path& state) {
    return runner.run_cartridge(demo, {"--load-state", state.string(), "--frames", "20"});
  }

  static void expect_fatal_stop(const ProcessResult& r) {
    EXPECT_FALSE(r.timed_out) << "still running after " << kTimeLimit << " s";
    EXPECT_EQ(r.signal, SIGABRT) << r.code << "\n" << r.err;
    EXPECT_NE(r.err.find("runtime_irq: interrupt nesting depth 65 (limit 64"), std::string::npos) << r.err;
  }
};

class CrashLog : public FatalStopRun {};
class FatalStop : public FatalStopRun {};

TEST_F(CrashLog, TheFatalStopAppendsOnlyToARegularFileNeverThroughALinkAndNeverWaits) {
  const fs::path state = null_handler_state();
  const fs::path log = runner / "crash.log";
  const fs::path target = runner / "target.txt";

  struct Case {
    const char* name;
    void (*plant)(const fs::path& log, const fs::path& target);
    bool appended;  // the stop's text is in crash.log afterwards
  };
  const Case cases[] = {
      {"no crash.log yet", [](const fs::path&, const fs::path&) {}, true},
      {"a regular crash.log", [](const fs::path& l, const fs::path&) { write_text(l, "earlier\n"); }, true},
      {"a link to another file",
       [](const fs::path& l, const fs::path& t) {
         write_text(t, "keep me\n");
         fs::create_symlink(t.filename(), l);
       },
       false},
      {"a link to nothing", [](const fs::path& l, const fs::path& t) { fs::create_symlink(t.filename(), l); },
       false},
      {"a FIFO nobody reads",
       [](const fs::path& l, const fs::path&) { ASSERT_EQ(mkfifo(l.c_str(), 0644), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    fs::remove(target);
    c.plant(log, target);
    const bool had_target = fs::exists(target);
    const ProcessResult r = fatal_run(state);
    expect_fatal_stop(r);
    const fs::file_status st = fs::symlink_status(log);
    if (c.appended) {
      ASSERT_TRUE(fs::is_regular_file(st));
      EXPECT_NE(read_text(log).find("runtime_irq: interrupt nesting depth 65"), std::string::npos);
      EXPECT_NE(read_text(log).find("session dispatch misses: "), std::string::npos);
    } else {
      // What was planted is still what it was, and no file was written
      // through it.
      EXPECT_FALSE(fs::is_regular_file(st));
      EXPECT_EQ(fs::exists(target), had_target);
      if (had_target) {
        EXPECT_EQ(read_text(target), "keep me\n");
      }
    }
  }
}

TEST_F(FatalStop, TheBatterySaveIsWrittenBeforeTheProcessEnds) {
  const fs::path state = null_handler_state();
  fs::remove(runner / "game.sav");
  const ProcessResult r = fatal_run(state);
  expect_fatal_stop(r);
  EXPECT_NE(r.out.find("save_flushed path=\"" + (runner / "game.sav").string() + "\" size=32768\n"),
            std::string::npos)
      << r.out;
  const std::vector<std::uint8_t> saved = read_bytes(runner / "game.sav");
  ASSERT_EQ(saved.size(), 32768u);
  EXPECT_EQ(std::string(saved.begin() + kMarkAt, saved.begin() + kMarkAt + sizeof kMark - 1), kMark);
}

}  // namespace
}  // namespace korvane::test
