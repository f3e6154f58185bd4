// The disassembly tool end to end: it is run as a child process and its
// standard output and exit status are checked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/child_process.h"

namespace {

using korvane::test::ToolRun;

ToolRun run_tool(const std::string& args) {
  return korvane::test::run_command(std::string("'") + ARMV4T_DISASM_PATH + "' " + args + " 2>/dev/null");
}

std::string temp_file(const char* name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(Armv4tDisasm, DecodesValuesFromTheCommandLineAtConsecutiveAddresses) {
  ToolRun run = run_tool("--arm 0x124 0xE0910102");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "00000124 A adds r0,r1,r2,lsl #2\n");

  run = run_tool("--thumb 0x1F8 0x4770 0xBD00");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "000001f8 T bx r14\n000001fa T ldm r13!,{r15}\n");

  run = run_tool("--arm 0 0xE7F000F0 0xEE000010");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "00000000 A UND raw=0xe7f000f0\n00000004 A UND raw=0xee000010\n");

  // Decimal works as well; a leading zero does not make it octal.
  run = run_tool("--thumb 016 18176");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "00000010 T bx r0\n");
}

TEST(Armv4tDisasm, DecodesARawBinaryFromItsBaseAddress) {
  // Little-endian: bx r14, then pop {r15}, then a stray byte.
  const std::string thumb = temp_file("disasm_thumb.bin", std::string("\x70\x47\x00\xBD\x01", 5));
  ToolRun run = run_tool("--thumb-bin '" + thumb + "' --base 0x08000000");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "08000000 T bx r14\n08000002 T ldm r13!,{r15}\n");

  const std::string arm = temp_file("disasm_arm.bin", std::string("\x1E\xFF\x2F\xE1", 4));
  run = run_tool("--base 256 --arm-bin '" + arm + "'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "00000100 A bx r14\n");

  run = run_tool("--arm-bin '" + arm + "'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "00000000 A bx r14\n");
}

TEST(Armv4tDisasm, RejectsBadInputWithoutPrintingInstructions) {
  struct Case {
    const char* args;
    int status;
  };
  const Case cases[] = {
      {"", 2},
      {"--arm", 2},
      {"--arm 0", 2},
      {"--arm 0x 1", 2},
      {"--arm 0 0x1FFFFFFFF", 2},
      {"--arm 0 12abc", 2},
      {"--arm 0 -1", 2},
      {"--thumb 0 0x4770 0x10000", 2},
      {"--arm 4294967296 0", 2},
      {"--disassemble 0 0", 2},
      {"--arm-bin", 2},
      {"--arm-bin x --base zz", 2},
      {"--arm-bin x --thumb-bin y", 2},
      {"--arm-bin /nonexistent/korvane/none.bin", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
