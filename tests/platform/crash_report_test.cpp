// The crash reporter, seen from outside: a child that installs it and faults
// leaves one line in "crash.log" beside its executable and still dies of the
// signal.
#include "platform/crash_report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "support/child_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::test::run_process;
using korvane::test::TempDir;

struct CrashRun {
  korvane::test::ProcessResult result;
  std::string log;
};

// The child goes into a folder of its own, since the log lands beside it.
CrashRun crash(const TempDir& dir, const std::string& how) {
  const fs::path child = dir.path() / "crash_child";
  fs::copy_file(fs::path(KORVANE_TESTS_DIR) / "crash_child", child, fs::copy_options::overwrite_existing);
  CrashRun run;
  run.result = run_process(dir.path(), child.string(), {child.string(), how},
                           {{"ASAN_OPTIONS", "detect_leaks=0"}}, 30);
  run.log = korvane::test::read_text(dir.path() / "crash.log");
  return run;
}

const std::string kStamp = R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} crash: exception )";

TEST(CrashReport, EachFaultLeavesOneLineAndTheChildStillDiesOfItsSignal) {
  struct Case {
    const char* how;
    int signal;
    const char* tail;  // after the address part
  } cases[] = {
      {"write", SIGSEGV, ", writing 0x0"},
      {"read", SIGSEGV, ", reading 0x0"},
      {"divide", SIGFPE, ""},
      {"illegal", SIGILL, ""},
      {"threads", SIGSEGV, ", writing 0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    const CrashRun run = crash(dir, c.how);
    EXPECT_EQ(run.result.signal, c.signal) << run.result.err;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", c.signal);
    const std::regex line(kStamp + code + R"( at 0x[0-9a-f]+ \(exe\+0x[0-9A-F]+\))" + c.tail + "\n\n$");
    // One report only, also when two threads fault at once.
    EXPECT_TRUE(std::regex_search(run.log, line)) << run.log;
  }
}

TEST(CrashReport, TheLineCarriesLocalTimeAndTheOffsetFromTheLoadAddress) {
  korvane::platform::CrashFacts facts;
  facts.local_seconds = 951782400 + 3600 * 23 + 60 * 59 + 58;  // 2000-02-29 23:59:58
  facts.code = 11;
  facts.address = 0x55d0a0001234ull;
  facts.load_address = 0x55d0a0000000ull;
  char out[192];
  EXPECT_EQ(std::string(out, korvane::platform::format_crash_line(facts, out)),
            "2000-02-29 23:59:58 crash: exception 0x0000000B at 0x55d0a0001234 (exe+0x1234)");
  facts.access = 0;
  facts.fault_address = 0xdead;
  EXPECT_EQ(std::string(out, korvane::platform::format_crash_line(facts, out)),
            "2000-02-29 23:59:58 crash: exception 0x0000000B at 0x55d0a0001234 (exe+0x1234), "
            "reading 0xDEAD");
}

}  // namespace
