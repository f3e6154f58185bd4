// Where the game's debug commands run their work in the two TCP modes of a
// run of the demo through run_game: the launch record's hook is answered on
// the server's thread, and the job it hands korvane::run_on_guest_thread
// runs on the thread that runs guest code (the main loop in the observe
// mode, the worker in the stepping mode); once the run is over, jobs run at
// once on the caller's thread again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/guest_jobs.h"
#include "app/run_options.h"
#include "app/runtime.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/test_files.h"

namespace {

std::mutex g_mutex;
std::thread::id g_hook_thread;
std::thread::id g_job_thread;
int g_jobs = 0;

// Answers "game_job" by running a job on the guest's thread.
bool game_hook(const char* line, korvane::RunOptions::TextSink sink, void* ctx) {
  if (std::string(line).find("\"game_job\"") == std::string::npos) return false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook_thread = std::this_thread::get_id();
  }
  const bool ran = korvane::run_on_guest_thread([] {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_job_thread = std::this_thread::get_id();
    ++g_jobs;
  });
  const std::string reply = ran ? "{\"ok\":true,\"ran\":true}" : "{\"ok\":false,\"error\":\"shutting down\"}";
  sink(ctx, reply.data(), reply.size());
  return true;
}

using korvane::test::free_port;

// Runs the demo with `mode_args` while a client sends `lines` (retrying
// until the server listens); returns the client's output.
std::string run_with_client(const std::vector<std::string>& mode_args, const std::string& lines) {
  korvane::test::TempDir dir;
  auto client = std::async(std::launch::async, [&] {
    const std::string send = std::string("'") + TCP_SEND_BINARY + "' " + mode_args.back() + " " + lines;
    return korvane::test::run_command("for i in $(seq 600); do out=$(" + send +
                                      " 2>&1) && break; sleep 0.1; done; printf '%s' \"$out\"");
  });
  korvane::RunOptions options = korvane::engine_run_options();
  const std::string base = dir.path().string();
  options.base_dir = base.c_str();
  options.tcp_command = game_hook;
  std::vector<std::string> args = {"korvane", std::string(KORVANE_FIXTURES_DIR) + "/demo.toml", "--save",
                                   (dir.path() / "demo.sav").string()};
  args.insert(args.end(), mode_args.begin(), mode_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const int code = korvane::run_game(static_cast<int>(args.size()), argv.data(), options);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  return client.get().out;
}

TEST(GuestJobs, InTheObserveModeTheGameCommandsJobRunsOnTheMainLoop) {
  const std::string port = std::to_string(free_port());
  const std::string replies = run_with_client(
      {"--window", "--screen", "raw", "--frames", "600", "--tcp-observe", port}, "'{\"cmd\":\"game_job\"}'");
  EXPECT_NE(replies.find("{\"ok\":true,\"ran\":true}"), std::string::npos) << replies;
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_jobs, 1);
  EXPECT_EQ(g_job_thread, std::this_thread::get_id());
  EXPECT_NE(g_hook_thread, std::this_thread::get_id());
}

TEST(GuestJobs, InTheSteppingModeTheGameCommandsJobRunsOnTheWorker) {
  const std::string port = std::to_string(free_port());
  const std::string replies = run_with_client(
      {"--tcp", port},
      "'{\"cmd\":\"game_job\"}' '{\"cmd\":\"resume\"}' '{\"cmd\":\"game_job\"}' '{\"cmd\":\"quit\"}'");
  EXPECT_NE(replies.find(
                "{\"ok\":true,\"ran\":true}\n{\"ok\":true,\"run\":\"running\"}\n{\"ok\":true,\"ran\":true}"),
            std::string::npos)
      << replies;
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_jobs, 2);
  // The server runs on the run's own thread; the job on the worker.
  EXPECT_EQ(g_hook_thread, std::this_thread::get_id());
  EXPECT_NE(g_job_thread, std::this_thread::get_id());
  EXPECT_NE(g_job_thread, std::thread::id());
}

TEST(GuestJobs, WithNoTcpModeRunningAJobRunsAtOnceOnTheCallersThread) {
  std::thread::id ran_on;
  EXPECT_TRUE(korvane::run_on_guest_thread([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // A mode's runner, set and then released, leaves no trace.
  {
    korvane::GuestJobRunnerScope scope([](const std::function<void()>&) { return false; });
    EXPECT_FALSE(korvane::run_on_guest_thread([&] { ran_on = {}; }));
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(korvane::run_on_guest_thread([&] { ran_on = {}; }));
  EXPECT_EQ(ran_on, std::thread::id());
}

}  // namespace
