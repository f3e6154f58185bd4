// The session report: when it is written, what its one line holds, how the
// folder is pruned to the eight newest reports, and the report a headless
// run of the demo leaves at its end. Every case runs in a child process,
// because the report goes to the current folder and depends on the
// environment.
#include "app/session_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "app/runtime.h"
#include "host/touch_input.h"
#include "korvane_runner.h"

namespace korvane::test {
namespace {

// Runs `body` in this child process with `dir` as the current folder and
// standard error going to dir/stderr.txt, then exits with 0.
[[noreturn]] void child_in(const fs::path& dir, const std::function<void()>& body) {
  if (chdir(dir.c_str()) != 0) std::_Exit(91);
  if (std::freopen("stderr.txt", "w", stderr) == nullptr) std::_Exit(92);
  body();
  std::fflush(stderr);
  std::exit(0);
}

void run_in_child(const fs::path& dir, const std::function<void()>& body) {
  EXPECT_EXIT(child_in(dir, body), ::testing::ExitedWithCode(0), "");
}

// The names in `dir`, sorted; empty when it does not exist.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `name` is "session-<digits>-<tail>"; the digits go to `unix_time`.
bool report_name(const std::string& name, const std::string& tail, long long* unix_time = nullptr) {
  const std::string head = "session-";
  if (name.rfind(head, 0) != 0 || name.size() <= head.size() + tail.size() + 1) return false;
  const std::size_t dash = name.size() - tail.size() - 1;
  if (name.compare(dash, std::string::npos, "-" + tail) != 0) return false;
  const std::string digits = name.substr(head.size(), dash - head.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  if (unix_time != nullptr) *unix_time = std::stoll(digits);
  return true;
}

std::uint16_t no_keys(const korvane::TouchFrameInfo*) { return 0x3FF; }

void build_test_report(korvane::RunOptions::ReportAppend append, std::string* report) {
  // In two pieces: the sink appends, it does not replace.
  append(report, "{\"build\":", 9);
  append(report, "\"test\"}", 7);
}

void write_nothing(korvane::RunOptions::ReportAppend, std::string*) {}

void write_empty_piece(korvane::RunOptions::ReportAppend append, std::string* report) {
  append(report, "", 0);
}

korvane::RunOptions with_input_hook() {
  korvane::RunOptions options;
  options.input_frame = no_keys;
  return options;
}

TEST(SessionReport, TheGameValueIsTheCallbacksTextOrNull) {
  struct Case {
    const char* folder;
    decltype(korvane::RunOptions::input_frame) input;
    decltype(korvane::RunOptions::session_report) report;
    const char* ending;  // null: no report is written
  };
  const Case cases[] = {
      {"input hook only", no_keys, nullptr, ",\"game\":null}\n"},
      {"report callback only", nullptr, build_test_report, ",\"game\":{\"build\":\"test\"}}\n"},
      {"callback writes nothing", no_keys, write_nothing, ",\"game\":null}\n"},
      {"callback writes an empty piece", nullptr, write_empty_piece, ",\"game\":null}\n"},
      {"neither hook", nullptr, nullptr, nullptr},
  };
  TempDir dir;
  for (const Case& c : cases) fs::create_directories(dir / c.folder);
  run_in_child(dir.path(), [&] {
    setenv("KORVANE_SESSION_DIAGNOSTICS", "1", 1);
    for (const Case& c : cases) {
      if (chdir((dir / c.folder).c_str()) != 0) std::_Exit(93);
      korvane::RunOptions options;
      options.input_frame = c.input;
      options.session_report = c.report;
      korvane::write_session_diagnostics(options, "exit", 42);
    }
  });

  for (const Case& c : cases) {
    const std::vector<std::string> names = names_in(dir / c.folder / "diagnostics");
    if (c.ending == nullptr) {
      EXPECT_FALSE(fs::exists(dir / c.folder / "diagnostics")) << c.folder;
      continue;
    }
    ASSERT_EQ(names.size(), 1u) << c.folder;
    EXPECT_TRUE(report_name(names[0], "42-exit.json")) << names[0];
    const std::string text = read_text(dir / c.folder / "diagnostics" / names[0]);
    EXPECT_EQ(text.rfind("{\"reason\":\"exit\",\"unix_time\":", 0), 0u) << c.folder << ": " << text;
    ASSERT_GE(text.size(), std::string(c.ending).size());
    EXPECT_EQ(text.substr(text.size() - std::string(c.ending).size()), c.ending) << c.folder;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.folder;
  }
}

TEST(SessionReport, TheSwitchMustBeSetNonEmptyAndNotStartWithZero) {
  struct Case {
    const char* folder;
    const char* value;  // null: unset
    bool written;
  };
  const Case cases[] = {
      {"unset", nullptr, false}, {"empty", "", false}, {"zero", "0", false},
      {"zero led", "01", false}, {"one", "1", true},   {"word", "yes", true},
  };
  TempDir dir;
  for (const Case& c : cases) fs::create_directories(dir / c.folder);
  run_in_child(dir.path(), [&] {
    for (const Case& c : cases) {
      if (chdir((dir / c.folder).c_str()) != 0) std::_Exit(93);
      if (c.value == nullptr) {
        unsetenv("KORVANE_SESSION_DIAGNOSTICS");
      } else {
        setenv("KORVANE_SESSION_DIAGNOSTICS", c.value, 1);
      }
      korvane::write_session_diagnostics(with_input_hook(), "exit", 1);
    }
  });
  for (const Case& c : cases) {
    EXPECT_EQ(names_in(dir / c.folder / "diagnostics").size(), c.written ? 1u : 0u) << c.folder;
  }
}

TEST(SessionReport, PruningKeepsTheEightNewestReportsAndNoOtherFile) {
  TempDir dir;
  const fs::path reports = dir / "diagnostics";
  fs::create_directories(reports);
  std::vector<std::string> old;
  for (int i = 0; i < 9; ++i) {
    old.push_back("session-" + std::to_string(1700000000 + i) + "-" + std::to_string(100 * i) + "-exit.json");
    write_text(reports / old.back(), "{}\n");
  }
  const std::vector<std::string> kept_others = {"notes.txt", "session-1.txt", "crash-1.json",
                                                "session-2.json.tmp"};
  for (const std::string& name : kept_others) write_text(reports / name, "keep\n");

  run_in_child(dir.path(), [] {
    setenv("KORVANE_SESSION_DIAGNOSTICS", "1", 1);
    korvane::write_session_diagnostics(with_input_hook(), "background", 7);
  });

  const std::vector<std::string> names = names_in(reports);
  std::vector<std::string> sessions;
  std::copy_if(names.begin(), names.end(), std::back_inserter(sessions), [](const std::string& n) {
    return n.rfind("session-", 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == ".json";
  });
  ASSERT_EQ(sessions.size(), 8u) << ::testing::PrintToString(names);
  // The two oldest went; the new report is the newest.
  EXPECT_EQ(sessions.front(), old[2]);
  EXPECT_TRUE(report_name(sessions.back(), "7-background.json")) << sessions.back();
  for (const std::string& name : kept_others) EXPECT_TRUE(fs::exists(reports / name)) << name;
}

TEST(SessionReport, ABackgroundReportAndTheExitReportAreTwoFiles) {
  TempDir dir;
  run_in_child(dir.path(), [] {
    setenv("KORVANE_SESSION_DIAGNOSTICS", "1", 1);
    korvane::write_session_diagnostics(with_input_hook(), "background", 3);
    korvane::write_session_diagnostics(with_input_hook(), "exit", 9);
  });
  const std::vector<std::string> names = names_in(dir / "diagnostics");
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_TRUE(report_name(names[0], "3-background.json")) << names[0];
  EXPECT_TRUE(report_name(names[1], "9-exit.json")) << names[1];
}

TEST(SessionReport, AReportThatCannotBeWrittenIsNamedOnStandardError) {
  TempDir dir;
  // A file where the folder should be: the folder cannot be made and the
  // temporary file cannot be opened.
  write_text(dir / "diagnostics", "not a folder\n");
  run_in_child(dir.path(), [] {
    setenv("KORVANE_SESSION_DIAGNOSTICS", "1", 1);
    korvane::write_session_diagnostics(with_input_hook(), "terminating", 12);
  });
  const std::string err = read_text(dir / "stderr.txt");
  const std::string head = "[korvane:runtime] session diagnostics write FAILED: diagnostics/";
  const std::size_t at = err.find(head);
  ASSERT_NE(at, std::string::npos) << err;
  const std::size_t end = err.find('\n', at);
  ASSERT_NE(end, std::string::npos) << err;
  EXPECT_TRUE(report_name(err.substr(at + head.size(), end - at - head.size()), "12-terminating.json.tmp"))
      << err;
  EXPECT_EQ(err.find("session diagnostics (terminating)"), std::string::npos) << err;
  EXPECT_EQ(read_text(dir / "diagnostics"), "not a folder\n");
}

TEST(SessionReport, TheReplySinkAppendsToTheReplyString) {
  // The debug command hook's sink carries its reply string as an untyped
  // context; it must append like the report's sink.
  korvane::RunOptions::TextSink sink = korvane::append_reply_text;
  std::string reply = "{";
  sink(&reply, "\"ok\":true}", 10);
  sink(&reply, nullptr, 3);
  EXPECT_EQ(reply, "{\"ok\":true}");
}

// Runs the demo headless for five frames in this (child) process through
// run_game with a launch record that has only the input hook, in `dir`.
[[noreturn]] void run_five_frames(const fs::path& dir) {
  if (chdir(dir.c_str()) != 0) std::_Exit(91);
  if (std::freopen("stderr.txt", "w", stderr) == nullptr) std::_Exit(92);
  setenv("KORVANE_FORCE_INTERP", "1", 1);
  setenv("KORVANE_SESSION_DIAGNOSTICS", "1", 1);
  korvane::RunOptions options = korvane::engine_run_options();
  options.input_frame = no_keys;
  const std::string base = dir.string();
  options.base_dir = base.c_str();
  exit_with_demo_run(dir, options, {"--no-window", "--frames", "5"});
}

TEST(SessionReport, AHeadlessRunWithAnInputHookLeavesOneExitReport) {
  TempDir dir;
  EXPECT_EXIT(run_five_frames(dir.path()), ::testing::ExitedWithCode(0), "");

  const std::vector<std::string> names = names_in(dir / "diagnostics");
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  long long unix_time = -1;
  ASSERT_TRUE(report_name(names[0], "5-exit.json", &unix_time)) << names[0];
  const std::string text = read_text(dir / "diagnostics" / names[0]);
  EXPECT_EQ(text.rfind("{\"reason\":\"exit\",\"unix_time\":", 0), 0u) << text;
  ASSERT_GE(text.size(), 14u);
  EXPECT_EQ(text.substr(text.size() - 14), ",\"game\":null}\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // The line is one JSON object whose fields agree with the file name.
  korvane::json::Value report;
  std::string error;
  ASSERT_TRUE(korvane::json::parse(text, report, &error)) << error;
  EXPECT_EQ(report.str("reason", ""), "exit");
  EXPECT_EQ(report.integer("unix_time", -1), unix_time);
  EXPECT_EQ(report.integer("frame", -1), 5);
  ASSERT_NE(report.get("touch"), nullptr);
  EXPECT_EQ(report.get("touch")->kind, korvane::json::Value::object);
  ASSERT_NE(report.get("game"), nullptr);
  EXPECT_EQ(report.get("game")->kind, korvane::json::Value::null);

  const std::string err = read_text(dir / "stderr.txt");
  const std::string line = "[korvane:runtime] session diagnostics (exit): diagnostics/" + names[0] + " (" +
                           std::to_string(text.size()) + " bytes)\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

}  // namespace
}  // namespace korvane::test
