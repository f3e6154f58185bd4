// The exit dumps of build/korvane over the demo cartridge, which takes a
// V-blank interrupt and a software interrupt every frame: their order, their
// status lines, the IWRAM copy, and dumps that cannot be written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The record count on the first `kind` line of `out`; 0 when there is none.
unsigned long records_in(const std::string& out, const std::string& kind) {
  const std::size_t line = out.find(kind + " path=");
  if (line == std::string::npos) return 0;
  const std::size_t at = out.find(" records=", line);
  if (at == std::string::npos) return 0;
  return std::strtoul(out.c_str() + at + 9, nullptr, 10);
}

TEST(ExitDumps, TheLogsAndTheIwramCopyAreWrittenInOrderAfterTheRun) {
  KorvaneRunner runner;
  const ProcessResult r = runner.run_cartridge(
      fixture("demo.gba"), {"--no-window", "--frames", "10"},
      {{"KORVANE_IWRAM_DUMP", "i.bin"}, {"KORVANE_IRQ_LOG", "irq.bin"}, {"KORVANE_SWI_LOG", "swi.bin"}});
  ASSERT_EQ(r.code, 0) << r.err;

  const std::size_t summary = r.out.find("bounded_run ");
  const std::size_t irq = r.out.find("irq_log_saved path=\"irq.bin\" records=");
  const std::size_t swi = r.out.find("swi_log_saved path=\"swi.bin\" records=");
  const std::size_t iwram = r.out.find("iwram_dump_saved path=\"i.bin\" bytes=32768\n");
  ASSERT_NE(summary, std::string::npos) << r.out;
  ASSERT_NE(irq, std::string::npos) << r.out;
  ASSERT_NE(swi, std::string::npos) << r.out;
  ASSERT_NE(iwram, std::string::npos) << r.out;
  EXPECT_LT(summary, irq);
  EXPECT_LT(irq, swi);
  EXPECT_LT(swi, iwram);
  EXPECT_GT(records_in(r.out, "irq_log_saved"), 0u) << r.out;
  EXPECT_GT(records_in(r.out, "swi_log_saved"), 0u) << r.out;
  EXPECT_GT(fs::file_size(runner / "irq.bin"), 0u);
  EXPECT_GT(fs::file_size(runner / "swi.bin"), 0u);

  // The copy is the machine's IWRAM at exit: its last word is the interrupt
  // handler the demo installed, an address in the cartridge.
  const std::vector<std::uint8_t> image = read_bytes(runner / "i.bin");
  ASSERT_EQ(image.size(), 32768u);
  const std::uint32_t handler = image[0x7FFC] | image[0x7FFD] << 8 | image[0x7FFE] << 16 |
                                static_cast<std::uint32_t>(image[0x7FFF]) << 24;
  EXPECT_EQ(handler >> 24, 0x08u) << std::hex << handler;
}

TEST(ExitDumps, AnyValueSwitchesADumpOnAndAFailedOneNeverStopsTheShutdown) {
  struct Case {
    const char* name;
    Env env;
    std::string out;  // a line on standard output
    std::string err;  // a line on standard error
  };
  const std::vector<Case> cases = {
      {"iwram dump to a folder",
       {{"KORVANE_IWRAM_DUMP", "d"}},
       "",
       "[korvane:runtime] could not write IWRAM dump \"d\"\n"},
      {"empty iwram path",
       {{"KORVANE_IWRAM_DUMP", ""}},
       "",
       "[korvane:runtime] could not write IWRAM dump \"\"\n"},
      {"empty fingerprint path", {{"KORVANE_FP_SAVE", ""}}, "fp_ring_saved path=\"\" records=0\n", ""},
      {"irq log to a folder", {{"KORVANE_IRQ_LOG", "d"}}, "irq_log_saved path=\"d\" records=0\n", ""},
  };
  for (const Case& c : cases) {
    KorvaneRunner runner;
    fs::create_directory(runner / "d");
    const ProcessResult r =
        runner.run_cartridge(fixture("demo.gba"), {"--no-window", "--frames", "1"}, c.env);
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    // The statistics come before the dumps, so the shutdown went on past them.
    EXPECT_NE(r.out.find("final_pc="), std::string::npos) << c.name << "\n" << r.out;
  }
}

TEST(ExitDumps, AFinalStateThatCannotBeSavedSkipsThem) {
  KorvaneRunner runner;
  const ProcessResult r = runner.run_cartridge(
      fixture("demo.gba"), {"--no-window", "--frames", "1", "--dump-state", "missing/x.state"},
      {{"KORVANE_IWRAM_DUMP", "i.bin"}, {"KORVANE_IRQ_LOG", "irq.bin"}});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Final diagnostic snapshot failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("irq_log_saved"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("iwram_dump_saved"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(runner / "i.bin"));
}

}  // namespace
}  // namespace korvane::test
