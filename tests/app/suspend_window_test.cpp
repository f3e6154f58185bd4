// The suspend autosave of a whole windowed run of the demo cartridge, under a
// private X server: a run that the system kills leaves a suspend state and a
// marker, and the next run resumes it. Each run is a child process, so the
// kill is a real SIGKILL and the second run starts from a fresh process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "app/suspend_state.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace {

using korvane::test::read_text;
using korvane::test::TempDir;
namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(KORVANE_FIXTURES_DIR) / name; }

// Starts run_game in a child with the suspend launch record (suspend on, an
// autosave every second), its output in files of the work folder.
pid_t start_run(const TempDir& dir, const std::string& name, std::vector<std::string> extra) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (std::freopen((dir / (name + ".out")).c_str(), "w", stdout) == nullptr ||
      std::freopen((dir / (name + ".err")).c_str(), "w", stderr) == nullptr ||
      chdir(dir.path().c_str()) != 0) {
    _exit(127);
  }
  static std::string base;
  base = dir.path().string();
  korvane::RunOptions options = korvane::engine_run_options();
  options.suspend_enabled = 1;
  options.autosave_seconds = 1;
  options.fps_readout = 0;
  options.base_dir = base.c_str();
  std::vector<std::string> args = {"korvane",
                                   fixture("demo.toml").string(),
                                   "--window",
                                   "--screen",
                                   "raw",
                                   "--rom",
                                   (dir / "demo.gba").string(),
                                   "--save",
                                   (dir / "demo.sav").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int code = korvane::run_game(static_cast<int>(args.size()), argv.data(), options);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// The frame and the token of a complete marker, "<frame>\n<token>\n", with
// a frame of decimal digits and a token of "missing" or 40 hexadecimal digits.
bool parse_marker(const std::string& text, std::string* frame, std::string* token) {
  const std::size_t first = text.find('\n');
  if (first == std::string::npos || first == 0 || text.empty() || text.back() != '\n') return false;
  *frame = text.substr(0, first);
  *token = text.substr(first + 1, text.size() - first - 2);
  if (frame->find_first_not_of("0123456789") != std::string::npos) return false;
  if (*token == "missing") return true;
  return token->size() == 40 && token->find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Waits for the child; -1 when it did not exit by itself in time (it is
// killed then).
int wait_for(pid_t pid, int seconds) {
  int status = 0;
  for (int ms = 0; ms < seconds * 1000; ms += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(SuspendState, AWindowedRunKilledAfterAnAutosaveIsResumedByTheNextRun) {
  TempDir dir;
  fs::copy_file(fixture("demo.gba"), dir / "demo.gba");
  const std::string marker = (dir / "demo.suspend.pending").string();
  const std::string state = (dir / "demo.suspend.state").string();

  // Paced, so the first autosave comes about a second in and the next one a
  // second later: the kill lands between two of them.
  const pid_t first = start_run(dir, "first", {});
  ASSERT_GT(first, 0);
  std::string text;
  std::string frame;
  std::string token;
  for (int ms = 0; ms < 120000; ms += 10) {
    text = fs::exists(marker) ? read_text(marker) : "";
    if (parse_marker(text, &frame, &token)) break;
    int status = 0;
    if (waitpid(first, &status, WNOHANG) == first)
      FAIL() << "the run ended early: " << read_text(dir / "first.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(first, SIGKILL);
  int status = 0;
  waitpid(first, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << read_text(dir / "first.err");

  text = read_text(marker);
  ASSERT_TRUE(parse_marker(text, &frame, &token)) << '"' << text << '"';
  EXPECT_GE(std::stoull(frame), 60u);
  EXPECT_EQ(token, korvane::suspend_battery_fingerprint((dir / "demo.sav").string()));
  ASSERT_TRUE(fs::exists(state));

  const pid_t second = start_run(dir, "second", {"--uncapped", "--frames", "30"});
  ASSERT_GT(second, 0);
  ASSERT_EQ(wait_for(second, 240), 0) << read_text(dir / "second.err");
  const std::string out = read_text(dir / "second.out");
  EXPECT_NE(out.find("suspend_resumed path=\"" + state + "\" frame=" + frame + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("bounded_window start_frame=" + frame + " "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(marker)) << "a resumed state is not resumed twice";
  EXPECT_TRUE(fs::exists(state));
}

}  // namespace
