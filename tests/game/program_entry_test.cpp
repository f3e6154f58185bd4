// The game's program entry: what reaches the run from a command line, the
// launch record it fills, and build/vornkessa end to end.
#include "game/program_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_replace.h"
#include "game/pc_controls.h"
#include "multiplayer/multiplayer_launch.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

// The entry in this process loads the PC settings beside the test program;
// its hotkey step is kept from writing a "config.ini" into the build tree by
// reads that fail, which leave a file alone.
class NoConfigReads final : public korvane::base::FileOps {
 public:
  std::error_code read(const std::string&, std::string&) override {
    return std::make_error_code(std::errc::permission_denied);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    return korvane::base::default_file_ops().rename(from, to);
  }
  std::error_code remove(const std::string& path) override {
    return korvane::base::default_file_ops().remove(path);
  }
  bool exists(const std::string& path) override { return korvane::base::default_file_ops().exists(path); }
};

// Installs the failing reads before the first test and removes them after the last. Tests here
// that start the real program are not affected, since the seam belongs to this process.
class KeepTheBuildTreeClean : public ::testing::Environment {
 public:
  void SetUp() override { vornpc::set_file_ops(&ops_); }
  void TearDown() override { vornpc::set_file_ops(nullptr); }

 private:
  NoConfigReads ops_;
};

// Registered while statics are initialised, so it is in place before the tests run. GoogleTest
// takes ownership of the object; it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_clean_tree =
    ::testing::AddGlobalTestEnvironment(new KeepTheBuildTreeClean);

// build/vornkessa keeps the player's settings beside itself, so the tests
// that start it run a link to it (a copy where links cannot be made) in
// their own folder.
std::string program_in(const korvane::test::TempDir& dir) {
  const fs::path program = dir / "vornkessa";
  std::error_code ec;
  // A hard link gives the program a path of its own inside the test's folder. A symbolic link can
  // resolve back to the build folder when the program asks where it lies. The error code keeps a
  // refused link, as between two file systems, from throwing.
  fs::create_hard_link(VORNKESSA_BINARY, program, ec);
  if (ec) fs::copy_file(VORNKESSA_BINARY, program, ec);
  return program.string();
}

// A missing file gives an empty string here, so a test that needs the file to exist must also
// check its content.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hook functions have no context argument, so what they see and hand out passes through these
// globals.
std::vector<std::string> g_seen_args;
korvane::RunOptions g_seen_options;
std::vector<std::string> g_saved_options;

// Stands in for the run: it copies what it was given, since argv points into the caller's strings,
// and returns 7. That is neither success nor the error code 1, so a 7 from the entry proves that
// the run was reached and its result passed on.
int recording_run_game(int argc, char** argv, const korvane::RunOptions& options) {
  g_seen_args.assign(argv, argv + argc);
  g_seen_options = options;
  return 7;
}

void saved_options(std::vector<std::string>* extra) {
  extra->insert(extra->end(), g_saved_options.begin(), g_saved_options.end());
}

// Runs the entry in this process with a given command line and the display options a player is
// supposed to have saved. The arguments are taken by value because argv needs writable text, and
// they outlive the call.
int enter(std::vector<std::string> args, std::vector<std::string> saved = {}) {
  // Cleared first, so an entry that refuses to run leaves the list empty instead of showing the
  // previous call's arguments.
  g_seen_args.clear();
  g_saved_options = std::move(saved);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // A real main also gets a null after its last argument; it is not part of the count passed
  // below.
  argv.push_back(nullptr);
  vorn::ProgramEntryHooks hooks;
  hooks.run_game = recording_run_game;
  hooks.startup_args = saved_options;
  return vorn::program_main(static_cast<int>(args.size()), argv.data(), hooks);
}

using Args = std::vector<std::string>;

TEST(ProgramEntry, TheLauncherMarkerIsDroppedAfterArgvZeroOnly) {
  EXPECT_EQ(enter({"program", "--no-launcher", "--rom", "x.gba"}), 7);
  EXPECT_EQ(g_seen_args, (Args{"program", "--rom", "x.gba"}));
  // The same text as argv[0] is the program's name and stays, while the one after it is dropped.
  enter({"--no-launcher", "--no-launcher", "--frames", "3"});
  EXPECT_EQ(g_seen_args, (Args{"--no-launcher", "--frames", "3"}));
}

// An option that settles the display keeps the saved ones out entirely. "--tcp" is one of them but
// "--tcp-observe" is not, so options are told apart by their full name and not by how they begin.
TEST(ProgramEntry, SavedDisplayOptionsGoFirstUnlessTheCommandLineDecidesTheDisplay) {
  struct Case {
    Args command_line;
    Args expected;
  } cases[] = {
      {{"p", "--fullscreen=0"}, {"p", "--fullscreen=0"}},
      {{"p", "--linear-filter", "1"}, {"p", "--linear-filter", "1"}},
      {{"p", "--no-window"}, {"p", "--no-window"}},
      {{"p", "--tcp", "5599"}, {"p", "--tcp", "5599"}},
      {{"p", "--tcp-observe", "5000"}, {"p", "--fullscreen=2", "--tcp-observe", "5000"}},
      // Ahead of the user's options, so a value option left without its
      // value at the end still misses its value.
      {{"p", "--rom"}, {"p", "--fullscreen=2", "--rom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line.back());
    // The same saved option for each row, so whether it turns up in the result depends on the
    // command line alone.
    enter(c.command_line, {"--fullscreen=2"});
    EXPECT_EQ(g_seen_args, c.expected);
  }
}

TEST(ProgramEntry, TheRecordCarriesTheGameAndItsNetplayLaunch) {
  enter({"p"});
  const korvane::RunOptions& o = g_seen_options;
  EXPECT_STREQ(o.title, "Vorn Kessa Advance");
  EXPECT_EQ(o.tcp_command, &vorn::tcp_command);
  EXPECT_EQ(o.max_view_width, 240);
  EXPECT_EQ(o.state_slots, 9);
  // An ASSERT, because the lines below look inside the optional.
  ASSERT_TRUE(o.netplay);
  EXPECT_EQ(o.netplay->serial_devices, 1u);
  EXPECT_EQ(o.netplay->link_lookahead, 2048u);
  EXPECT_FALSE(o.netplay->enabled);
  const std::string id = vorn::build_id();
  // Eight characters of "vornadv-" and sixteen hex digits make 24, which is why the digit check
  // below starts at position 8.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.rfind("vornadv-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
  // Without the game's commands in the hooks the chain declines a line the
  // menu does not take.
  EXPECT_FALSE(vorn::tcp_command("{\"cmd\":\"anything\"}", nullptr, nullptr));
  // Drops the copied launch record so that later tests do not see it.
  g_seen_options = {};
}

std::vector<std::string> g_game_lines;

// Notes the line before deciding, so declined lines are recorded too. Returning 0 declines without
// a reply; 1 means handled, with the reply handed to the sink. 11 is the length of {"ok":true}.
int recording_game_command(const char* line, korvane::RunOptions::TextSink sink, void* ctx) {
  g_game_lines.emplace_back(line);
  if (std::string(line).find("\"take\"") == std::string::npos) return 0;
  sink(ctx, "{\"ok\":true}", 11);
  return 1;
}

// The sink gets a length with its text, so nothing here relies on a terminating null. The context
// is the string that collects the reply.
void append_text(void* ctx, const char* text, std::size_t size) {
  static_cast<std::string*>(ctx)->append(text, size);
}

TEST(ProgramEntry, TheChainOffersTheGameTheLinesTheMenuDeclines) {
  std::vector<char*> argv;
  std::string arg0 = "p";
  argv.push_back(arg0.data());
  argv.push_back(nullptr);
  vorn::ProgramEntryHooks hooks;
  hooks.run_game = recording_run_game;
  hooks.debug_command = recording_game_command;
  ASSERT_EQ(vorn::program_main(1, argv.data(), hooks), 7);
  g_game_lines.clear();
  std::string reply;
  // Goes through the command stored in the launch record, the way the run reaches it, and not
  // through the game's function directly.
  EXPECT_TRUE(g_seen_options.tcp_command("{\"cmd\":\"take\"}", append_text, &reply));
  EXPECT_EQ(reply, "{\"ok\":true}");
  reply.clear();
  EXPECT_FALSE(g_seen_options.tcp_command("{\"cmd\":\"ping\"}", append_text, &reply));
  EXPECT_EQ(reply, "");
  // Both lines arrive unchanged and in order, the declined one included: the menu took neither.
  EXPECT_EQ(g_game_lines, (Args{"{\"cmd\":\"take\"}", "{\"cmd\":\"ping\"}"}));
  // The game's command outlives program_main, so it is taken out here. Other tests count on a
  // chain without one.
  vorn::set_game_debug_command(nullptr);
  g_seen_options = {};
}

TEST(ProgramEntry, NetplayOptionsGoToTheFrontEndAndARefusedLaunchEndsTheEntry) {
  // The front end takes the option together with its value, and the run sees just the rest. A view
  // alone does not start a link, so the launch stays disabled.
  EXPECT_EQ(enter({"p", "--netplay-view", "native", "--rom", "x.gba"}), 7);
  EXPECT_EQ(g_seen_args, (Args{"p", "--rom", "x.gba"}));
  ASSERT_TRUE(g_seen_options.netplay);
  const korvane::GbaNetplayLaunch& launch = *g_seen_options.netplay;
  EXPECT_FALSE(launch.enabled);
  EXPECT_EQ(launch.game_id, "vornadvance-eur");
  EXPECT_EQ(launch.configure, nullptr);
  EXPECT_NE(launch.runner, nullptr);
  // The build id is the prefix and the first 16 of the digest's 64 digits, so both name the same
  // build.
  EXPECT_EQ(vorn::build_id(), "vornadv-" + launch.build_digest.substr(0, 16));
  for (const std::string* digest : {&launch.build_digest, &launch.aux_digest}) {
    EXPECT_EQ(digest->size(), 64u);
    EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos) << *digest;
  }

  // Address, seat and session together enable the launch, and all six words disappear from the
  // run's arguments.
  EXPECT_EQ(enter({"p", "--netplay-bind", "127.0.0.1:7000", "--netplay-seat", "0", "--netplay-session", "7",
                   "--rom", "x.gba"}),
            7);
  EXPECT_EQ(g_seen_args, (Args{"p", "--rom", "x.gba"}));
  EXPECT_TRUE(g_seen_options.netplay->enabled);
  g_seen_options = {};

  // The first row differs from the accepted command line above in its seat, 1 instead of 0. The
  // last shows that an unknown netplay option at the end is reported for its missing value.
  const struct {
    Args command_line;
    std::string line;
  } refused[] = {
      {{"p", "--netplay-bind", "127.0.0.1:7000", "--netplay-seat", "1", "--netplay-session", "7"},
       "netplay: invalid GBA multiplayer launch\n"},
      {{"p", "--netplay-players", "3", "--netplay-bind", "127.0.0.1:7000", "--netplay-seat", "0",
        "--netplay-session", "7"},
       "netplay: this game links two consoles\n"},
      {{"p", "--netplay-foo"}, "netplay: missing value for --netplay-foo\n"},
  };
  for (const auto& c : refused) {
    g_seen_args.clear();
    testing::internal::CaptureStderr();
    const int code = enter(c.command_line);
    // Compares the whole error output, so a second message would fail the test as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(g_seen_args.empty()) << "the run started";
  }
}

int throwing_run_game(int, char**, const korvane::RunOptions&) { throw std::runtime_error("out of cheese"); }

// program_main has to turn the exception into an exit code, since nothing above it in a real
// program would catch it. The test builds its own argv because enter() installs the recording run.
TEST(ProgramEntry, AnExceptionFromTheRunEndsWithExitCodeOne) {
  char arg0[] = "p";
  char* argv[] = {arg0, nullptr};
  vorn::ProgramEntryHooks hooks;
  hooks.run_game = throwing_run_game;
  EXPECT_EQ(vorn::program_main(1, argv, hooks), 1);
}

TEST(ProgramEntry, TheGameProgramRunsTheDemoAndKeepsAMissingValueAnError) {
  korvane::test::TempDir dir;
  const std::string program = program_in(dir);
  const std::string toml = std::string(KORVANE_FIXTURES_DIR) + "/demo.toml";
  const std::string save = dir.path("demo.sav");
  // The marker stands after the game file here, and the real program must still drop it before the
  // run reads its options.
  const auto ok = korvane::test::run_process(
      dir.path(), program, {program, toml, "--no-launcher", "--no-window", "--frames", "10", "--save", save},
      {}, 120);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("bounded_run start_frame=0 end_frame=10"), std::string::npos) << ok.out;
  // "--rom" comes last without a value. Anything the entry added behind it would be taken as the
  // file name and hide the error.
  const auto bad = korvane::test::run_process(
      dir.path(), program, {program, toml, "--no-window", "--frames", "10", "--save", save, "--rom"}, {},
      120);
  EXPECT_EQ(bad.code, 1);
  // Both streams are searched, so the test does not depend on which one carries the message.
  EXPECT_NE((bad.out + bad.err).find("[korvane:runtime] missing value for --rom"), std::string::npos)
      << bad.err;
}

TEST(ProgramEntry, TheGameProgramRefusesABadNetplayLaunchBeforeAnyMatch) {
  korvane::test::TempDir dir;
  const struct {
    Args options;
    std::string line;
  } cases[] = {
      // The online options are read before the netplay ones.
      {{"--online-join", "999", "--netplay-seat", "1"}, "online: a room code has four digits\n"},
      {{"--netplay-bind", "127.0.0.1:7000", "--netplay-seat", "1", "--netplay-session", "7"},
       "netplay: invalid GBA multiplayer launch\n"},
      {{"--netplay-players", "3", "--netplay-bind", "127.0.0.1:7000", "--netplay-seat", "0",
        "--netplay-session", "7"},
       "netplay: this game links two consoles\n"},
      // The runner's own set-up refuses a checkpoint in place of the save.
      {{std::string(KORVANE_FIXTURES_DIR) + "/linkcable.run.toml", "--no-window", "--netplay-bind",
        "127.0.0.1:7000", "--netplay-seat", "0", "--netplay-session", "7", "--save", dir.path("p.sav"),
        "--netplay-checkpoint", dir.path("p.sav")},
       "[korvane:netplay] paired checkpoint must not replace a cartridge save, ROM or BIOS\n"},
  };
  const std::string program = program_in(dir);
  for (const auto& c : cases) {
    // The program's own path stands at argv[0], so the options under test begin at position 1 as
    // on a real command line.
    Args argv = {program};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto r = korvane::test::run_process(dir.path(), program, argv, {}, 120);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    // The refusal must come from checking the options, not from a build that lacks the feature.
    EXPECT_EQ(r.err.find("not available in this build"), std::string::npos) << r.err;
  }
}

TEST(ProgramEntry, TheGameProgramAddsTheHotkeysToItsConfigOnce) {
  // Started by its bare name from another folder, as from PATH: the
  // settings belong beside the program all the same.
  korvane::test::TempDir dir;
  const std::string program = program_in(dir);
  // Serves as the current folder of both runs, so a file written relative to it would turn up here
  // and not beside the program.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  const std::string toml = std::string(KORVANE_FIXTURES_DIR) + "/demo.toml";
  // argv[0] is the bare name, although the file to start is given by its full path. The program
  // therefore cannot learn its folder from argv[0].
  const Args argv = {"vornkessa", toml, "--no-window", "--frames", "5", "--save", dir.path("demo.sav")};
  const auto first =
      korvane::test::run_process(elsewhere, program, argv, {{"KORVANE_FORCE_INTERP", "1"}}, 120);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string config = file_text(dir / "config.ini");
  std::size_t sections = 0;
  for (std::size_t at = config.find("[KeyMap]"); at != std::string::npos;
       at = config.find("[KeyMap]", at + 1)) {
    // Counts headers at the start of a line and skips mentions inside one. The test for position 0
    // comes first because there is no character before it.
    if (at == 0 || config[at - 1] == '\n') ++sections;
  }
  EXPECT_EQ(sections, 1u) << config;
  EXPECT_FALSE(fs::exists(dir / "vorn_pc.ini")) << "loading the settings wrote them";
  // The current folder must stay free of settings.
  EXPECT_FALSE(fs::exists(elsewhere / "config.ini"));
  const auto second =
      korvane::test::run_process(elsewhere, program, argv, {{"KORVANE_FORCE_INTERP", "1"}}, 120);
  ASSERT_EQ(second.code, 0) << second.err;
  // The second run finds the block from the first, so the file has to be the same to the byte.
  EXPECT_EQ(file_text(dir / "config.ini"), config);
}

}  // namespace
