// Runs a program (build/korvane, a tool) as a child process in a folder of
// its own, with extra environment variables, and collects its exit code,
// standard output and standard error; runs a shell command line and keeps
// what it printed; or runs a test body in a forked child, for switches that
// are read once per process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/test_files.h"

namespace korvane::test {

namespace fs = std::filesystem;

struct ProcessResult {
  int code = -1;           // exit code; -1 when the child did not exit normally
  int signal = 0;          // the signal that ended the child, if one did
  bool timed_out = false;  // killed (SIGKILL) after the time limit
  std::string out;
  std::string err;
};

// Starts `program` with exactly `argv` (argv[0] included, which may be a
// bare name or empty), in `dir`, with `env` added to this process's
// environment. With `timeout_seconds` above 0 a child still running after
// that long is killed and reported as timed out.
inline ProcessResult run_process(const fs::path& dir, const std::string& program,
                                 const std::vector<std::string>& argv,
                                 const std::vector<std::pair<std::string, std::string>>& env = {},
                                 int timeout_seconds = 0) {
  const fs::path out_file = dir / ".stdout";
  const fs::path err_file = dir / ".stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(program.c_str(), args.data());
    _exit(127);
  }
  ProcessResult result;
  int status = 0;
  pid_t waited = -1;
  if (pid > 0 && timeout_seconds > 0) {
    // Polled every 10 ms: the children here are short runs.
    for (long ms = 0; (waited = waitpid(pid, &status, WNOHANG)) == 0; ms += 10) {
      if (ms >= timeout_seconds * 1000L) {
        kill(pid, SIGKILL);
        waited = waitpid(pid, &status, 0);
        result.timed_out = true;
        break;
      }
      usleep(10000);
    }
  } else if (pid > 0) {
    waited = waitpid(pid, &status, 0);
  }
  if (waited == pid && WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (waited == pid && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_text(out_file);
  result.err = read_text(err_file);
  return result;
}

struct ToolRun {
  int status;  // the exit code, or -1 when the command did not exit normally
  std::string out;
};

// Runs `command`, a whole shell command line (quoting and redirections are
// the caller's), and keeps what it printed on standard output.
inline ToolRun run_command(const std::string& command) {
  ToolRun run{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) run.out.append(buf, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Runs `body` in a fresh child process; the case passes when every check in
// the child passed. The child's failures go to its standard error, which the
// report shows.
inline void in_child(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::TestPartResultArray results;
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
        int failures = 0;
        for (int i = 0; i < results.size(); ++i) {
          const testing::TestPartResult& r = results.GetTestPartResult(i);
          if (!r.failed()) continue;
          ++failures;
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                       r.message());
        }
        std::exit(failures == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The same with the variable `name` set to `value` (unset when null) in the
// child.
inline void in_child(const char* name, const char* value, const std::function<void()>& body) {
  in_child([&] {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    body();
  });
}

}  // namespace korvane::test
