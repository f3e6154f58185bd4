// The crash reporter, seen from outside: a child that installs it and faults
// leaves one line in "crash.log" beside its executable and still dies of the
// signal.
#include "platform/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
korvane::test::ProcessResult run_crash_child(const TempDir& dir, const std::string& how) {
  const fs::path child = dir.path() / "crash_child";
  fs::copy_file(fs::path(KORVANE_TESTS_DIR) / "crash_child", child, fs::copy_options::overwrite_existing);
  return run_process(dir.path(), child.string(), {child.string(), how}, {{"ASAN_OPTIONS", "detect_leaks=0"}},
                     30);
}

CrashRun crash(const TempDir& dir, const std::string& how) {
  CrashRun run;
  run.result = run_crash_child(dir, how);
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

// A crash.log someone put there as a link or a FIFO: the dying child
// writes through neither, never waits on the FIFO, and still dies of its
// signal.
TEST(CrashLog, TheFaultHandlerNeitherWritesThroughALinkNorWaitsOnAFifo) {
  struct Case {
    const char* name;
    bool target_exists;
    bool fifo;
  } cases[] = {
      {"a link to another file", true, false},
      {"a link to nothing", false, false},
      {"a FIFO nobody reads", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir / "crash.log";
    const fs::path target = dir / "target.txt";
    if (c.fifo) {
      ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    } else {
      if (c.target_exists) korvane::test::write_text(target, "keep me\n");
      fs::create_symlink("target.txt", log);
    }
    const korvane::test::ProcessResult r = run_crash_child(dir, "write");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    EXPECT_EQ(fs::is_fifo(fs::symlink_status(log)), c.fifo);
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(log)), !c.fifo);
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(korvane::test::read_text(target), "keep me\n");
    }
  }
}

}  // namespace
