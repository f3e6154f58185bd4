// The interpreter runner end to end: the self-checking guest program and a
// few hand-made images, run as a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using korvane::test::ToolRun;

ToolRun run_tool(const std::string& args) {
  // A broken interpreter could loop forever instead of reaching the SWI.
  return korvane::test::run_command(std::string("timeout 120 '") + ARMV4T_RUN_PATH + "' " + args +
                                    " 2>/dev/null");
}

std::string image_file(const char* name, const std::vector<uint32_t>& words) {
  std::string bytes;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(w >> (8 * i)));
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(Armv4tRun, SelfTestProgramPassesEveryCheck) {
  const ToolRun run =
      run_tool(std::string("'") + KORVANE_FIXTURES_DIR + "/interp_selftest.bin' --base 0x08000000");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.rfind("selftest failures=0 insns=", 0), 0u) << run.out;
}

TEST(Armv4tRun, ReportsTheFailureCountAndTheInstructionCount) {
  // mov r0, #3; swi 0
  const std::string arm = image_file("run_arm.bin", {0xE3A00003, 0xEF000000});
  ToolRun run = run_tool("'" + arm + "' --base 0x08000000");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "selftest failures=3 insns=2\n");

  // Thumb from a RAM base, using the stack the runner sets up:
  // push {r1}; pop {r0}; movs r0, #0; swi 0
  const std::string thumb = image_file("run_thumb.bin", {0xBC01B402, 0xDF002000});
  run = run_tool("--thumb --base 0x02000000 '" + thumb + "'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "selftest failures=0 insns=4\n");
}

TEST(Armv4tRun, StopsOnWhatTheInterpreterCannotRunWithItsText) {
  // mov r0, #0; then an undefined encoding
  const std::string path = image_file("run_undefined.bin", {0xE3A00000, 0xE6000010});
  const ToolRun run = run_tool("'" + path + "' --base 0x08000000");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "08000004 A UND raw=0xe6000010\n");
}

TEST(Armv4tRun, RejectsBadArgumentsAndMissingImages) {
  const std::string path = image_file("run_args.bin", {0xEF000000});
  const std::string quoted = "'" + path + "'";
  const std::vector<std::string> bad = {
      quoted,                             // no base
      quoted + " --base 0x1g",            // not a number
      quoted + " --base",                 // base without a value
      "--base 0 " + quoted + " extra",    // two images
      quoted + " --base 0xFFFFFFFE",      // image runs past the address space
      quoted + " --base 0 --fast",        // unknown option
      "/nonexistent/image.bin --base 0",  // unreadable
  };
  for (const std::string& args : bad) {
    SCOPED_TRACE(args);
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
