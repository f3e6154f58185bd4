// Programs run side by side: each child is started with its own arguments
// and environment, its standard output read line by line while it runs (so
// a test can hand what one child printed to the next), and collected with
// a time limit. One child that runs to its end is child_process.h's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_files.h"

namespace korvane::test {

class SideBySideChild {
 public:
  SideBySideChild() = default;
  SideBySideChild(const SideBySideChild&) = delete;
  SideBySideChild& operator=(const SideBySideChild&) = delete;
  ~SideBySideChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Starts `program` with `argv` (argv[0] included) and `env` added to this
  // process's environment; standard error goes to `err_file`.
  bool start(const std::string& program, const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& env,
             const std::filesystem::path& err_file) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    err_file_ = err_file;
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0) _exit(127);
      dup2(pipe_fds[1], 1);
      dup2(err, 2);
      close(pipe_fds[0]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(program.c_str(), args.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    if (pid_ < 0) {
      close(pipe_fds[0]);
      return false;
    }
    out_ = pipe_fds[0];
    return true;
  }

  // The next line of standard output (without its newline) within
  // `timeout_ms`; empty when none came.
  std::string read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int i = 0; i < 100000; ++i) {
      const std::size_t nl = out_text_.find('\n', taken_);
      if (nl != std::string::npos) {
        std::string line = out_text_.substr(taken_, nl - taken_);
        taken_ = nl + 1;
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0 || !read_some(static_cast<int>(left))) return {};
    }
    return {};
  }

  // Waits up to `timeout_ms` for the child to end (killing it after that)
  // and returns its exit code (-1 when it did not exit normally or was
  // killed); the rest of its output stays readable with `output`.
  int wait(int timeout_ms, bool* timed_out = nullptr) {
    if (timed_out) *timed_out = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (int i = 0; i < 1000000 && pid_ > 0; ++i) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (timed_out) *timed_out = true;
        status = -1;
        break;
      }
      read_some(10);
    }
    while (read_some(0)) {
    }
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything the child printed on standard output so far.
  const std::string& output() const { return out_text_; }
  std::string error_output() const { return read_text(err_file_); }

 private:
  bool read_some(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    out_text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string out_text_;
  std::size_t taken_ = 0;
  std::filesystem::path err_file_;
};

}  // namespace korvane::test
