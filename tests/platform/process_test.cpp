// Child processes and shared libraries as the self-heal compiler uses them:
// real programs started from argument vectors, and small libraries built
// by the system compiler into a temporary folder.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace korvane::platform {
namespace {

class PlatformProcess : public testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    char pattern[] = "/tmp/korvane_process_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs argv to completion (10 s at most) with output in `log`.
  int run(const std::vector<std::string>& argv, const fs::path& log) {
    ChildProcess child;
    int error_number = 0;
    EXPECT_TRUE(spawn_process(argv, log.string(), &child, &error_number)) << error_number;
    bool timed_out = true;
    const int code = wait_process(&child, 10000, &timed_out);
    EXPECT_FALSE(timed_out);
    return code;
  }

  // Builds a shared library exporting `int value(void)` returning `n`.
  fs::path build_library(const std::string& name, int n) {
    const fs::path source = dir / (name + ".c");
    std::ofstream(source) << "int value(void) { return " << n << "; }\n";
    const fs::path library = dir / (name + ".so");
    EXPECT_EQ(run({"cc", "-shared", "-fPIC", "-o", library.string(), source.string()}, dir / (name + ".log")),
              0)
        << read(dir / (name + ".log"));
    return library;
  }

  Library* load(const fs::path& path) {
    const int fd = file_open_read(path.string());
    EXPECT_GE(fd, 0);
    std::string error;
    Library* library = library_load_fd(fd, &error);
    EXPECT_NE(library, nullptr) << error;
    return library;
  }

  static int call_value(Library* library) {
    auto fn = reinterpret_cast<int (*)()>(library_symbol(library, "value"));
    return fn ? fn() : -1;
  }
};

bool process_gone(int pid) {
  // A killed process that nobody reaps yet stays a zombie; that counts as
  // gone, since it no longer runs.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(PlatformProcess, ExitCodesAndDeathBySignalAreReported) {
  struct Case {
    std::vector<std::string> argv;
    int code;
  };
  const Case cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.argv, dir / "log"), c.code) << c.argv.back();
}

TEST_F(PlatformProcess, ArgumentsReachTheChildUnchangedAndOutputGoesToTheLog) {
  // No shell reads the arguments: quotes, semicolons and $ stay text.
  const std::string tricky = "a \"b\"; echo injected $HOME";
  EXPECT_EQ(run({"/bin/sh", "-c",
                 "printf '%s|' \"$0\"; echo err >&2; [ /proc/self/fd/0 -ef /dev/null ] && echo null", tricky},
                dir / "log"),
            0);
  EXPECT_EQ(read(dir / "log"), tricky + "|err\nnull\n");  // standard input is the null device
}

TEST_F(PlatformProcess, AProgramWithADirectoryFindsItsDirectoryFirstInPath) {
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    const char* program;
    std::string path;
  };
  const Case cases[] = {{"/bin/sh", "/bin:" + old_path}, {"sh", old_path}};
  for (const Case& c : cases) {
    EXPECT_EQ(run({c.program, "-c", "printf %s \"$PATH\""}, dir / "log"), 0);
    EXPECT_EQ(read(dir / "log"), c.path) << c.program;
  }
}

TEST_F(PlatformProcess, AMissingProgramIsNotStarted) {
  for (const char* program : {"/nonexistent/cc", "korvane-no-such-compiler"}) {
    ChildProcess child;
    int error_number = 0;
    EXPECT_FALSE(spawn_process({program}, (dir / "log").string(), &child, &error_number));
    EXPECT_EQ(error_number, ENOENT) << program;
  }
}

TEST_F(PlatformProcess, ATimeOutKillsTheWholeProcessGroup) {
  const fs::path pid_file = dir / "pid";
  ChildProcess child;
  int error_number = 0;
  ASSERT_TRUE(spawn_process(
      {"/bin/sh", "-c", "sh -c 'echo $$ > \"$0\"; exec sleep 60' \"$0\" & sleep 60", pid_file.string()},
      (dir / "log").string(), &child, &error_number));
  bool timed_out = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_process(&child, 300, &timed_out), -1);
  EXPECT_TRUE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  const int grandchild = std::atoi(read(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(PlatformProcess, LibrariesLoadedThroughReusedDescriptorsStayDistinct) {
  const fs::path a = build_library("a", 11);
  const fs::path b = build_library("b", 22);
  const fs::path c = build_library("c", 33);
  Library* la = load(a);
  Library* lb = load(b);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(call_value(la), 11);
  EXPECT_EQ(call_value(lb), 22);
  // Unloading frees a's descriptor number; c may get it, and must still be c.
  library_unload(la);
  Library* lc = load(c);
  ASSERT_TRUE(lc);
  EXPECT_EQ(call_value(lc), 33);
  EXPECT_EQ(library_symbol(lc, "no_such_symbol"), nullptr);
  library_unload(lb);
  library_unload(lc);
  library_unload(nullptr);
}

TEST_F(PlatformProcess, ANonLibraryFailsToLoadWithTheLoadersText) {
  std::ofstream(dir / "junk.so") << "not a library";
  std::string error;
  EXPECT_EQ(library_load_fd(file_open_read((dir / "junk.so").string()), &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(remove_file((dir / "junk.so").string()));
  EXPECT_FALSE(remove_file((dir / "junk.so").string()));
}

}  // namespace
}  // namespace korvane::platform
