// The finder_dump tool end to end: it runs as a child process; its standard
// output, standard error and exit status are checked.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "finder_test_support.h"

namespace korvane::test {
namespace {

// Runs the command-line tool through the shell and compares what it prints with expected text,
// which covers argument parsing, environment switches and output format together. A test builds an
// argument string, run_tool turns it into a ToolRun, and the line filters pick out the rows to
// check. Calls within one process share a pair of temporary files, so run_tool reads and removes
// them before it returns. The last test replays a list of recorded cases against golden files.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps comparisons byte for byte. A file that cannot be opened gives an empty string
// and no error, so a caller that needs content must check for it.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `env` is a list of NAME=VALUE words for env(1); the switches of the table
// reader are cleared first so the caller's environment does not leak in.
ToolRun run_tool(const std::string& env, const std::string& args) {
  // ctest runs the tests of this file side by side: each process writes its
  // own files.
  const std::string stem = testing::TempDir() + "finder_dump." + std::to_string(getpid());
  const std::string out = stem + ".out";
  const std::string err = stem + ".err";
  // The shell parses this line, so args must bring its own quotes around paths. env applies the -u
  // removals before the assignments, which lets a test set a switch that was just cleared.
  const std::string command = "env -u KORVANE_NO_JT -u KORVANE_JT_REPORT " + env + " '" + FINDER_DUMP_PATH +
                              "' " + args + " >'" + out + "' 2>'" + err + "'";
  ToolRun run;
  const int status = std::system(command.c_str());
  // If the shell did not exit normally there is no exit code; -1 then matches none of the statuses
  // the tests expect.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

std::string fixture(const char* name) {
  return std::string(KORVANE_FIXTURES_DIR) + "/finder/" + name + ".bin";
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<std::string> function_lines(const std::string& out) { return lines_with(out, " end=0x"); }

TEST(FinderDump, ReportsTheSwitchTableAndListsItsCases) {
  const std::string switch6 = "--image '" + fixture("switch6") + "' --base 0x08000000 --seed 0x08000000:arm";
  const std::string switch5 = "--image '" + fixture("switch5") + "' --base 0x08000000 --seed 0x08000000:arm";

  ToolRun run = run_tool("KORVANE_JT_REPORT=1", switch6);
  EXPECT_EQ(run.status, 0);
  // The comparison is exact, so nothing else may appear on standard error. want is the number of
  // entries the bound asks for, got the number found to be code.
  EXPECT_EQ(run.err, "[jt] base=0x08000050 site=0x08000010 MOVpc  bound=yes  want=6 got=6 -> EMIT\n");
  const std::vector<std::string> cases = lines_with(run.out, " autojt_");
  ASSERT_EQ(cases.size(), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_NE(cases[i].find("autojt_08000050_0" + std::to_string(i)), std::string::npos);

  run = run_tool("KORVANE_JT_REPORT=1", switch5);
  EXPECT_EQ(run.status, 0);
  // One entry short of the bound, 5 of 6, turns the whole table away, so no case is listed instead
  // of five.
  EXPECT_EQ(run.err, "[jt] base=0x08000050 site=0x08000010 MOVpc  bound=yes  want=6 got=5 -> reject\n");
  EXPECT_TRUE(lines_with(run.out, "autojt_").empty());

  // A variable with nothing after the equals sign still counts as set. Detection is then off, so
  // no report appears although reporting is on.
  run = run_tool("KORVANE_NO_JT= KORVANE_JT_REPORT=1", switch6);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(lines_with(run.out, "autojt_").empty());
  EXPECT_EQ(function_lines(run.out).size(), 2u);
}

TEST(FinderDump, ListsFunctionsInEntryOrderWithTheirResumePoints) {
  ToolRun run =
      run_tool("", "--image '" + fixture("three_callees") + "' --base 0x08000000 --seed 0x08000000:arm");
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> functions = function_lines(run.out);
  ASSERT_EQ(functions.size(), 4u);
  const char* entries[] = {"0x08000000 ", "0x08000014 ", "0x0800001C ", "0x08000024 "};
  // rfind at position 0 is a prefix test, and the space in the entry strings makes it cover the
  // whole address column.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(functions[i].rfind(entries[i], 0), 0u) << functions[i];
  EXPECT_NE(run.out.find("counter functions 4\n"), std::string::npos);

  run = run_tool("", "--image '" + fixture("thumb4") + "' --base 0x08000000 --seed 0x08000000:thumb");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(function_lines(run.out).size(), 1u);
  // The function spans 8 bytes, four Thumb instructions. The resume points are the three starts
  // after the first; the entry itself is not repeated.
  EXPECT_EQ(function_lines(run.out)[0],
            "0x08000000 thumb end=0x08000008 tfunc_08000000 callees=0 resume_points=3 blocks=0 0x08000002 "
            "0x08000004 0x08000006");
}

TEST(FinderDump, InputsFromTheCommandLineReachTheFinder) {
  ToolRun run =
      run_tool("", "--image '" + fixture("thumb_reltable") +
                       "' --base 0x08000000 --seed 0x08000080:thumb --thumb-table 0x08000088:1:3:0x0800008A"
                       " --data 0x08000096:0x08000098 --exclude 0x08000000 --budget 5");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(function_lines(run.out).size(), 1u);
  EXPECT_NE(function_lines(run.out)[0].find("blocks=3"), std::string::npos);
  // The declared data starts at 0x08000096, inside the table case that begins at 0x08000094, so
  // the trace runs into it. The collision is reported under the function's entry.
  EXPECT_NE(run.out.find("collision 0x08000096 kind=branch from=0x08000080"), std::string::npos);

  // This seed lies outside the image and becomes readable through the copy, given as destination,
  // source and size. An end at 0x03000008 means two ARM instructions were traced there.
  run = run_tool("", "--image '" + fixture("trace_cases") +
                         "' --base 0x08000000 --seed 0x03000000:arm --copy 0x03000000:0x08000100:0x20");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(function_lines(run.out).size(), 1u);
  EXPECT_EQ(function_lines(run.out)[0].rfind("0x03000000 arm   end=0x03000008 ", 0), 0u);
}

TEST(FinderDump, MalformedArgumentsExitWithStatusTwoNamingTheArgument) {
  const std::string image = "--image '" + fixture("thumb4") + "' ";
  struct Case {
    std::string args;
    std::string message;
  };
  // 0x100000000 is one more than a 32-bit address can hold, 0x0800000G shows that a valid
  // beginning does not make a number acceptable, and 8:8 fails because a window's start must be
  // strictly below its end.
  const Case cases[] = {
      {image + "--base 0x08000000", "at least one --seed is required"},
      {image + "--seed 0x08000000:arm", "--base is required"},
      {"--base 0 --seed 0:arm", "--image is required"},
      {image + "--base 0x0800000G --seed 0:arm", "bad address '0x0800000G' in argument '--base 0x0800000G'"},
      {image + "--base 0x100000000 --seed 0:arm", "in argument '--base 0x100000000'"},
      {image + "--base 0 --seed 0x08000000:mips", "mode must be arm or thumb, not 'mips'"},
      {image + "--base 0 --seed 0x08000000", "expected A:arm or A:thumb in argument '--seed 0x08000000'"},
      {image + "--base 0 --seed 0:arm --data 1", "expected start:end in argument '--data 1'"},
      {image + "--base 0 --seed 0:arm --copy 1:2", "expected dest:source:size in argument '--copy 1:2'"},
      {image + "--base 0 --seed 0:arm --thumb-table 1:4:2:3", "entry size must be 1 or 2"},
      {image + "--base 0 --seed 0:arm --budget -1", "bad number '-1' in argument '--budget -1'"},
      {image + "--base 0 --seed 0:arm --budget", "missing value after '--budget'"},
      {image + "--base 0 --seed 0:arm --frobnicate 1", "unknown argument '--frobnicate'"},
      {image + "--base 0 --seed 0:arm --window 8:8",
       "start must lie below its end in argument '--window 8:8'"},
      {image + "--base 0 --seed 0:arm --window 8", "expected start:end in argument '--window 8'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = run_tool("", c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("finder_dump: "), std::string::npos);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: "), std::string::npos);
    EXPECT_EQ(run.out, "");
  }

  const ToolRun missing = run_tool("", "--image /nonexistent/finder.bin --base 0 --seed 0:arm");
  // Well-formed arguments with an unreadable image give 1, which keeps this failure apart from the
  // usage errors that give 2.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/nonexistent/finder.bin"), std::string::npos);
}

// The outputs of every finder fixture with the callback window off, recorded
// before callback discovery existed: with the window off it must change
// nothing, not even a counter.
TEST(FinderGolden, EveryFixtureGivesItsRecordedOutputWithTheWindowOff) {
  const std::string golden = std::string(KORVANE_SOURCE_DIR) + "/tests/golden/finder/";
  std::istringstream cases(slurp(golden + "cases.txt"));
  int checked = 0;
  for (std::string line; std::getline(cases, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The name ends at the first space and args keeps that space, so it can be appended directly
    // to the base address. A line without a space is all name and leaves args empty.
    const std::string name = line.substr(0, line.find(' '));
    const std::string args = line.substr(name.size());
    SCOPED_TRACE(name);
    const ToolRun run = run_tool("", "--image '" + fixture(name.c_str()) + "' --base 0x08000000" + args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, slurp(golden + name + ".txt"));
    ++checked;
  }
  // A missing cases.txt reads as empty text and the loop runs no case; this check turns that into
  // a failure.
  EXPECT_GT(checked, 0) << "no case read from " << golden << "cases.txt";
}

}  // namespace
}  // namespace korvane::test
