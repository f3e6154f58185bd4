#include "base/file_replace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::base::default_file_ops;
using korvane::base::FileOps;
using korvane::base::replace_file_preserving;

// The real file system, except that chosen calls fail without touching
// anything. Rename calls are counted from 1 in the order they are made; every
// call is logged by file name so that two runs can be compared.
class FaultyFileOps final : public FileOps {
 public:
  std::map<int, std::error_code> failing_renames;
  bool status_fails = false;
  std::vector<std::string> log;

  std::error_code rename(const std::string& from, const std::string& to) override {
    ++renames_;
    log.push_back("rename " + name(from) + " " + name(to));
    auto it = failing_renames.find(renames_);
    if (it != failing_renames.end()) return it->second;
    return default_file_ops().rename(from, to);
  }
  std::error_code remove(const std::string& path) override {
    log.push_back("remove " + name(path));
    return default_file_ops().remove(path);
  }
  bool exists(const std::string& path) override {
    log.push_back("exists " + name(path));
    if (status_fails) return false;
    return default_file_ops().exists(path);
  }
  std::error_code flush_file(const std::string& path) override {
    log.push_back("flush " + name(path));
    if (flush_error) return flush_error;
    return default_file_ops().flush_file(path);
  }
  std::error_code flush_folder(const std::string& path) override {
    log.push_back("flush folder " + name(path));
    return default_file_ops().flush_folder(path);
  }
  std::error_code flush_error;

 private:
  static std::string name(const std::string& path) { return fs::path(path).filename().string(); }
  int renames_ = 0;
};

class FileReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
  }

  // A fresh folder per case, holding P = s.sav, T = s.sav.tmp, B = s.sav.bak.
  struct Paths {
    std::string p, t, b;
  };
  Paths fresh(const std::string& name) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::string p = (dir / "s.sav").string();
    return {p, p + ".tmp", p + ".bak"};
  }

  static void write(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    ASSERT_TRUE(out.good()) << path;
  }
  // The contents of a file, or nothing when it is absent.
  static std::optional<std::string> read(const std::string& path) {
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  korvane::test::TempDir dir_;
  fs::path root_;
};

TEST_F(FileReplace, CreatesAMissingTargetWithOneRename) {
  Paths f = fresh("new");
  write(f.t, "new");
  std::string error = "earlier message";
  EXPECT_TRUE(replace_file_preserving(f.t, f.p, &error));
  EXPECT_EQ(read(f.p), "new");
  EXPECT_EQ(read(f.t), std::nullopt);
  EXPECT_EQ(read(f.b), std::nullopt);
  EXPECT_EQ(error, "earlier message");
}

TEST_F(FileReplace, ReplacesAnExistingTargetAndLeavesAStaleBackupAlone) {
  Paths f = fresh("old");
  write(f.p, "old");
  write(f.b, "stale backup");
  write(f.t, "new");
  EXPECT_TRUE(replace_file_preserving(f.t, f.p, nullptr));
  EXPECT_EQ(read(f.p), "new");
  EXPECT_EQ(read(f.t), std::nullopt);
  EXPECT_EQ(read(f.b), "stale backup");
}

TEST_F(FileReplace, EveryOutcomeLeavesTheContentsWhereTheMessageSays) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const std::error_code busy = std::make_error_code(std::errc::device_or_resource_busy);
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  const std::error_code io = std::make_error_code(std::errc::io_error);
  const std::string kUntouched = "earlier message";
  using Contents = std::optional<std::string>;

  struct Row {
    const char* name;
    bool target_exists;
    std::map<int, std::error_code> failing_renames;
    bool status_fails;
    bool result;
    Contents p, t, b;
    // The message with {P}, {T} and {B} standing for the paths.
    std::string message;
  };
  const Row rows[] = {
      {"first rename succeeds", true, {}, false, true, "new", {}, "stale", kUntouched},
      {"target moved aside, then replaced", true, {{1, denied}}, false, true, "new", {}, {}, kUntouched},
      {"target cannot be moved aside",
       true,
       {{1, denied}, {2, busy}},
       false,
       false,
       "old",
       "new",
       {},
       "cannot replace {P} (Permission denied); new data kept in {T}"},
      {"second rename fails, no target",
       false,
       {{1, denied}, {2, full}},
       false,
       false,
       {},
       "new",
       {},
       "cannot replace {P} (No space left on device); new data kept in {T}"},
      {"second rename fails, target status unreadable",
       true,
       {{1, denied}, {2, full}},
       true,
       false,
       "old",
       "new",
       {},
       "cannot replace {P} (No space left on device); new data kept in {T}"},
      {"second rename fails, old copy moved back",
       true,
       {{1, denied}, {3, full}},
       false,
       false,
       "old",
       "new",
       {},
       "cannot replace {P} (No space left on device); new data kept in {T}"},
      {"second rename fails, move back fails",
       true,
       {{1, denied}, {3, full}, {4, io}},
       false,
       false,
       {},
       "new",
       "old",
       "cannot replace {P} (No space left on device); new data kept in {T}, previous copy in {B}"},
  };

  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Paths f = fresh("row" + std::to_string(index++));
    if (row.target_exists) write(f.p, "old");
    write(f.b, "stale");
    write(f.t, "new");
    FaultyFileOps ops;
    ops.failing_renames = row.failing_renames;
    ops.status_fails = row.status_fails;

    std::string error = kUntouched;
    EXPECT_EQ(replace_file_preserving(f.t, f.p, &error, ops), row.result);
    EXPECT_EQ(read(f.p), row.p);
    EXPECT_EQ(read(f.t), row.t);
    EXPECT_EQ(read(f.b), row.b);

    std::string expected = row.message;
    for (const auto& [token, path] : {std::pair{"{P}", f.p}, std::pair{"{T}", f.t}, std::pair{"{B}", f.b}}) {
      if (size_t at = expected.find(token); at != std::string::npos) expected.replace(at, 3, path);
    }
    EXPECT_EQ(error, expected);
  }
}

TEST_F(FileReplace, TargetThatIsNoRegularFileIsRefusedAndLinksAreFollowed) {
  // A folder (empty or not) or a FIFO at the target: refused, left as it
  // was, no backup name used, the temporary file removed.
  Paths f = fresh("odd");
  const std::string folder = f.p;
  fs::create_directories(folder + "/inner");
  const std::string fifo = (root_ / "odd" / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& target : {folder, fifo}) {
    write(f.t, "new");
    std::string error;
    EXPECT_FALSE(replace_file_preserving(f.t, target, &error));
    EXPECT_EQ(error, target + ": not a regular file");
    EXPECT_EQ(read(f.t), std::nullopt);
    EXPECT_FALSE(fs::exists(target + ".bak"));
  }
  EXPECT_TRUE(fs::is_directory(folder + "/inner"));
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A chain of links ends at the file that is replaced; the links stay. A
  // loop of links is refused.
  Paths g = fresh("links");
  const fs::path dir = root_ / "links";
  write((dir / "real.sav").string(), "old");
  fs::create_symlink("real.sav", dir / "one");
  fs::create_symlink("one", dir / "two");
  write(g.t, "new");
  EXPECT_TRUE(replace_file_preserving(g.t, (dir / "two").string(), nullptr));
  EXPECT_EQ(read((dir / "real.sav").string()), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "one"));
  EXPECT_TRUE(fs::is_symlink(dir / "two"));
  fs::create_symlink("loop_b", dir / "loop_a");
  fs::create_symlink("loop_a", dir / "loop_b");
  write(g.t, "new");
  std::string error;
  EXPECT_FALSE(replace_file_preserving(g.t, (dir / "loop_a").string(), &error));
  EXPECT_EQ(error, (dir / "loop_a").string() + ": not a regular file");
}

TEST_F(FileReplace, InputCheckRefusesWhatIsNoFileOrTooLargeAndPassesWhatIsMissing) {
  Paths f = fresh("inputs");
  write(f.p, "12345");
  fs::create_directories(f.b);
  using korvane::base::check_input_file;
  std::string error;
  EXPECT_TRUE(check_input_file(f.p, 5, &error));
  EXPECT_TRUE(check_input_file(f.t, 5, &error));  // missing: the reader reports it
  EXPECT_FALSE(check_input_file(f.p, 4, &error));
  EXPECT_EQ(error, f.p + ": too large (5 bytes, at most 4)");
  EXPECT_FALSE(check_input_file(f.b, 5, &error));
  EXPECT_EQ(error, f.b + ": not a regular file");
}

TEST_F(FileReplace, NullErrorTextDropsOnlyTheMessage) {
  auto run = [&](const std::string& name, std::string* error) {
    Paths f = fresh(name);
    write(f.p, "old");
    write(f.t, "new");
    FaultyFileOps ops;
    ops.failing_renames = {{1, std::make_error_code(std::errc::permission_denied)},
                           {3, std::make_error_code(std::errc::io_error)},
                           {4, std::make_error_code(std::errc::io_error)}};
    EXPECT_FALSE(replace_file_preserving(f.t, f.p, error, ops));
    EXPECT_EQ(read(f.p), std::nullopt);
    EXPECT_EQ(read(f.t), "new");
    EXPECT_EQ(read(f.b), "old");
    return ops.log;
  };
  std::string error;
  const std::vector<std::string> with_message = run("with", &error);
  const std::vector<std::string> without_message = run("without", nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(without_message, with_message);
  const std::vector<std::string> expected = {"rename s.sav.tmp s.sav", "remove s.sav.bak",
                                             "exists s.sav",           "rename s.sav s.sav.bak",
                                             "rename s.sav.tmp s.sav", "rename s.sav.bak s.sav"};
  EXPECT_EQ(with_message, expected);
}

}  // namespace

TEST_F(FileReplace, WriteReplacingPutsTheBytesInPlaceThroughAUniqueTemporaryName) {
  using korvane::base::ReplaceWrite;
  using korvane::base::write_file_replacing;
  Paths f = fresh("write");
  write(f.p, "old contents");
  const ReplaceWrite first = write_file_replacing(f.p, std::string("new"));
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(read(f.p), "new");
  // "<target>.<pid>.<n>.tmp", n counting up within the process.
  const std::string prefix = f.p + "." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(first.temporary.rfind(prefix, 0), 0u) << first.temporary;
  EXPECT_EQ(first.temporary.substr(first.temporary.size() - 4), ".tmp");
  EXPECT_FALSE(fs::exists(first.temporary));
  const ReplaceWrite second = write_file_replacing(f.p, std::vector<std::uint8_t>{});
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_NE(second.temporary, first.temporary);
  EXPECT_EQ(read(f.p), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(f.p).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FileReplace, WriteReplacingFollowsLinksAndKeepsAFixedTemporaryName) {
  using korvane::base::write_file_replacing;
  Paths f = fresh("fixed");
  write(f.p, "old");
  const std::string link = (fs::path(f.p).parent_path() / "link.sav").string();
  fs::create_symlink("s.sav", link);
  const auto written = write_file_replacing(link, std::string("new"), ".tmp");
  ASSERT_TRUE(written.ok()) << written.error;
  EXPECT_EQ(written.temporary, f.t);  // beside the file the link names
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(f.p), "new");
}

TEST_F(FileReplace, WriteReplacingFlushesTheDataThenRenamesThenFlushesTheFolder) {
  using korvane::base::ReplaceWrite;
  using korvane::base::write_file_replacing;
  Paths f = fresh("flush");
  write(f.p, "old");
  const std::string folder = fs::path(f.p).parent_path().filename().string();
  FaultyFileOps ops;
  const ReplaceWrite written = write_file_replacing(f.p, std::string("new"), ".tmp", ops);
  ASSERT_TRUE(written.ok()) << written.error;
  EXPECT_EQ(read(f.p), "new");
  const std::vector<std::string> expected = {"flush s.sav.tmp", "rename s.sav.tmp s.sav",
                                             "flush folder " + folder};
  EXPECT_EQ(ops.log, expected);

  // Data that cannot be flushed are never renamed into place.
  FaultyFileOps failing;
  failing.flush_error = std::make_error_code(std::errc::io_error);
  const ReplaceWrite failed = write_file_replacing(f.p, std::string("newer"), ".tmp", failing);
  EXPECT_EQ(failed.step, ReplaceWrite::Step::kWrite);
  EXPECT_EQ(failed.error, failing.flush_error.message());
  EXPECT_EQ(failing.log, std::vector<std::string>{"flush s.sav.tmp"});
  EXPECT_EQ(read(f.p), "new");
  EXPECT_FALSE(fs::exists(f.t));
}

TEST_F(FileReplace, WriteReplacingSaysWhichStepFailedAndLeavesNoPartialFile) {
  using korvane::base::ReplaceWrite;
  using korvane::base::write_file_replacing;
  Paths f = fresh("failures");
  fs::create_directories(f.b);
  const ReplaceWrite refused = write_file_replacing(f.b, std::string("x"));
  EXPECT_EQ(refused.step, ReplaceWrite::Step::kRefused);
  EXPECT_EQ(refused.error, f.b + ": not a regular file");
  EXPECT_TRUE(refused.temporary.empty());

  const std::string missing_folder = (fs::path(f.p).parent_path() / "no" / "s.sav").string();
  const ReplaceWrite unopened = write_file_replacing(missing_folder, std::string("x"), ".tmp");
  EXPECT_EQ(unopened.step, ReplaceWrite::Step::kOpen);
  EXPECT_EQ(unopened.temporary, missing_folder + ".tmp");
  EXPECT_FALSE(unopened.error.empty());

  // /dev/full accepts the open and fails the write with "no space".
  if (fs::exists("/dev/full")) {
    const std::string full = (fs::path(f.p).parent_path() / "full.sav").string();
    fs::create_symlink("/dev/full", full + ".tmp");
    write(full, "kept");
    const ReplaceWrite failed = write_file_replacing(full, std::string(1 << 16, 'x'), ".tmp");
    EXPECT_EQ(failed.step, ReplaceWrite::Step::kWrite);
    EXPECT_EQ(failed.error, std::error_code(ENOSPC, std::generic_category()).message());
    EXPECT_EQ(read(full), "kept");
    EXPECT_FALSE(fs::exists(fs::symlink_status(full + ".tmp")));
  }
}

TEST_F(FileReplace, WholeFileReadTellsEachRefusalApart) {
  using Failure = korvane::base::WholeFile::Failure;
  Paths f = fresh("reads");
  write(f.p, "12345");
  write(f.t, "");
  fs::create_directories(f.b);
  const std::string fifo = (fs::path(f.p).parent_path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::uint64_t limit;
    Failure failure;
    std::string bytes;
    std::string error;
  };
  const std::string missing = f.p + ".missing";
  const std::vector<Case> cases = {
      {f.p, 5, Failure::kNone, "12345", ""},
      {f.t, 0, Failure::kNone, "", ""},
      {f.p, 4, Failure::kTooLarge, "", f.p + ": too large (5 bytes, at most 4)"},
      {f.b, 100, Failure::kNotRegular, "", f.b + ": not a regular file"},
      {fifo, 100, Failure::kNotRegular, "", fifo + ": not a regular file"},  // never opened, so never blocks
      {missing, 100, Failure::kOpen, "",
       std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (const Case& c : cases) {
    const korvane::base::WholeFile file = korvane::base::read_whole_file(c.path, c.limit);
    EXPECT_EQ(file.failure, c.failure) << c.path;
    EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()), c.bytes) << c.path;
    EXPECT_EQ(file.error, c.error) << c.path;
  }
  EXPECT_EQ(korvane::base::read_whole_file(f.p, 4).size, 5u);
}

// Every open of a file from outside goes through one check that opens
// without waiting and then looks at the type: a FIFO with no writer, a
// device that never ends and a folder are refused at once, by each form the
// readers use.
TEST(FixedNameFiles, EveryFormOfTheInputCheckRefusesFifosAndDevicesAtOnce) {
  korvane::test::TempDir dir;
  const std::string fifo = dir.path("config.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir.path("input.ini");
  fs::create_symlink("/dev/zero", device);
  const std::string folder = dir.path("keybinds.ini");
  fs::create_directories(folder);
  const std::string plain = dir.path("plain.ini");
  std::ofstream(plain) << "[x]\n";
  for (const std::string& path : {fifo, device, folder}) {
    std::string error;
    bool missing = true;
    EXPECT_EQ(korvane::base::open_input_file(path, &error, &missing), nullptr) << path;
    EXPECT_EQ(error, path + ": not a regular file");
    EXPECT_FALSE(missing);
    EXPECT_FALSE(korvane::base::check_input_file(path, 1 << 20, &error)) << path;
    EXPECT_EQ(korvane::base::read_whole_file(path, 1 << 20).failure,
              korvane::base::WholeFile::Failure::kNotRegular)
        << path;
    std::string text;
    const std::error_code ec = korvane::base::default_file_ops().read(path, text);
    EXPECT_EQ(ec, korvane::base::not_regular_file_error()) << path;
    EXPECT_EQ(ec.message(), "not a regular file");
  }
  std::string error;
  bool missing = false;
  EXPECT_EQ(korvane::base::open_input_file(dir.path("none.ini"), &error, &missing), nullptr);
  EXPECT_TRUE(missing);
  std::FILE* f = korvane::base::open_input_file(plain, &error, &missing);
  ASSERT_NE(f, nullptr);
  char line[8] = {};
  EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "[x]\n");
  std::fclose(f);
}
