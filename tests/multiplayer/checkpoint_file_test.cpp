// Checkpoint files: the staged, flushed and renamed store of an archive, the
// staging names it tries, what a failure at each step leaves behind, and the
// reader's size and open checks in front of the archive decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_checkpoint.h"
#include "multiplayer/multiplayer_checkpoint_file.h"
#include "support/test_files.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace detail = checkpoint_file_detail;
using Bytes = std::vector<std::uint8_t>;
using test::TempDir;

const std::string kIdentity = "korvane checkpoint file test";

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 13));
  return b;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Names in `dir` that contain ".tmp-".
std::vector<std::string> staging_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos)
      names.push_back(entry.path().filename().string());
  return names;
}

// The sequence number at the end of a staging name.
std::uint64_t sequence_of(const std::string& name) { return std::stoull(name.substr(name.rfind('-') + 1)); }

// The real file system, with a record of every call and one step that can be
// made to fail with a chosen errno.
class RecordingOps : public detail::FileOps {
 public:
  enum class Fault { none, create, write_error, write_nothing, sync, close, rename, sync_folder };
  Fault fault = Fault::none;
  int fault_errno = EIO;
  // Writes larger than this are cut to it, as a device may do.
  std::size_t write_limit = SIZE_MAX;

  std::vector<std::string> tried;
  std::vector<std::size_t> writes;
  std::vector<std::string> removed;
  int open = 0;

  int create_new(const std::string& path) override {
    tried.push_back(path);
    if (fault == Fault::create) return failed(-1);
    const int fd = FileOps::create_new(path);
    if (fd >= 0) ++open;
    return fd;
  }
  std::int64_t write(int fd, const std::uint8_t* data, std::size_t size) override {
    writes.push_back(size);
    if (fault == Fault::write_error && writes.size() == 2) return failed(-1);
    if (fault == Fault::write_nothing && writes.size() == 2) return 0;
    return FileOps::write(fd, data, std::min(size, write_limit));
  }
  bool sync(int fd) override { return fault == Fault::sync ? failed(false) : FileOps::sync(fd); }
  bool close(int fd) override {
    --open;
    const bool closed = FileOps::close(fd);
    return fault == Fault::close ? failed(false) : closed;
  }
  bool rename_replacing(const std::string& from, const std::string& to) override {
    return fault == Fault::rename ? failed(false) : FileOps::rename_replacing(from, to);
  }
  bool sync_folder(const std::string& path) override {
    return fault == Fault::sync_folder ? failed(false) : FileOps::sync_folder(path);
  }
  void remove(const std::string& path) override {
    removed.push_back(path);
    FileOps::remove(path);
  }

 private:
  template <typename T>
  T failed(T value) {
    errno = fault_errno;
    return value;
  }
};

std::string store(const Bytes& archive, const fs::path& target,
                  detail::FileOps& ops = detail::system_file_ops()) {
  std::string error = "stale";
  const bool ok = detail::store_checkpoint_bytes(archive, target, &error, ops);
  EXPECT_EQ(ok, error.empty()) << error;
  return ok ? "stored" : error;
}

std::string load_error(const fs::path& path) {
  GbaConfirmedCheckpoint out;
  out.tick = 9;
  out.state = {1, 2, 3};
  const GbaConfirmedCheckpoint before = out;
  std::string error;
  const bool ok = gba_load_checkpoint_archive(path, kIdentity, out, &error);
  EXPECT_EQ(out, before) << "a refused file changed the checkpoint";
  return ok ? "loaded" : error;
}

TEST(CheckpointFile, AStoreReplacesAnExistingFileAndLeavesNoStagingFile) {
  TempDir dir;
  const fs::path target = dir / "session-7.paired";
  write_file(target, pattern(100, 1));
  RecordingOps ops;
  const Bytes archive = pattern(5000, 2);
  ASSERT_EQ(store(archive, target, ops), "stored");
  EXPECT_EQ(test::read_bytes(target), archive);
  EXPECT_TRUE(staging_files(dir.path()).empty());
  EXPECT_EQ(ops.open, 0);
  ASSERT_EQ(ops.tried.size(), 1u);
  // The staging file lies beside the target and names this process.
  EXPECT_EQ(ops.tried[0].rfind(target.string() + ".tmp-" + std::to_string(getpid()) + "-", 0), 0u)
      << ops.tried[0];
}

TEST(CheckpointFile, ArchivesOverOneMebibyteAreWrittenInPiecesAndReadBackExactly) {
  TempDir dir;
  const fs::path target = dir / "big.paired";
  const Bytes archive = pattern(3u << 20, 3);
  RecordingOps ops;
  ASSERT_EQ(store(archive, target, ops), "stored");
  EXPECT_EQ(ops.writes, (std::vector<std::size_t>{1u << 20, 1u << 20, 1u << 20}));
  EXPECT_EQ(test::read_bytes(target), archive);

  // A device that takes less than it is given gets the rest in later calls.
  RecordingOps partial;
  partial.write_limit = 300000;
  const Bytes second = pattern((1u << 20) + 17, 4);
  ASSERT_EQ(store(second, target, partial), "stored");
  EXPECT_EQ(test::read_bytes(target), second);
  ASSERT_EQ(partial.writes.size(), 4u);
  EXPECT_EQ(partial.writes[0], 1u << 20);
  EXPECT_EQ(partial.writes[1], (1u << 20) + 17 - 300000);
}

TEST(CheckpointFile, OccupiedStagingNamesAreSkippedAndSixteenOfThemStopTheStore) {
  TempDir dir;
  const fs::path target = dir / "session-3.paired";
  const std::string pid = std::to_string(getpid());
  const auto occupy = [&](std::uint64_t n) {
    write_file(target.string() + ".tmp-" + pid + "-" + std::to_string(n), {0xEE});
  };

  // Learn where the process-wide sequence stands.
  RecordingOps first;
  ASSERT_EQ(store(pattern(10, 5), target, first), "stored");
  const std::uint64_t next = sequence_of(first.tried.back()) + 1;

  // Two names taken: the third is used.
  occupy(next);
  occupy(next + 1);
  RecordingOps skip;
  ASSERT_EQ(store(pattern(10, 6), target, skip), "stored");
  ASSERT_EQ(skip.tried.size(), 3u);
  EXPECT_EQ(sequence_of(skip.tried[2]), next + 2);

  // Sixteen names taken: nothing is written and the target keeps its bytes.
  for (std::uint64_t n = next + 3; n < next + 19; ++n) occupy(n);
  RecordingOps full;
  EXPECT_EQ(store(pattern(10, 7), target, full), "checkpoint staging names are occupied");
  EXPECT_EQ(full.tried.size(), 16u);
  EXPECT_TRUE(full.writes.empty());
  EXPECT_EQ(test::read_bytes(target), pattern(10, 6));

  // The next store goes on after the names already tried.
  RecordingOps after;
  ASSERT_EQ(store(pattern(10, 8), target, after), "stored");
  EXPECT_EQ(sequence_of(after.tried[0]), next + 19);
  EXPECT_EQ(test::read_bytes(target), pattern(10, 8));
  // Only the files the test made are left.
  EXPECT_EQ(staging_files(dir.path()).size(), 18u);
}

TEST(CheckpointFile, APathWithoutAFileNameIsRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  for (const fs::path& path : {fs::path(), dir.path() / "sub/", fs::path("relative/")}) {
    RecordingOps ops;
    EXPECT_EQ(store(pattern(10, 1), path, ops), "checkpoint path has no filename") << path;
    EXPECT_TRUE(ops.tried.empty()) << path;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A relative target is staged under its absolute name.
  RecordingOps ops;
  ops.fault = RecordingOps::Fault::create;
  ops.fault_errno = EACCES;
  store(pattern(10, 1), "relative.paired", ops);
  ASSERT_EQ(ops.tried.size(), 1u);
  EXPECT_EQ(ops.tried[0].rfind((fs::current_path() / "relative.paired").string() + ".tmp-", 0), 0u)
      << ops.tried[0];
}

TEST(CheckpointFile, AFailureAtAnyStepLeavesTheOldFileAndNoStagingFile) {
  using Fault = RecordingOps::Fault;
  struct Case {
    Fault fault;
    std::string error;  // the start of the text
  };
  const std::vector<Case> cases = {
      {Fault::create, "create checkpoint staging file: "},
      {Fault::write_error, "write checkpoint: "},
      {Fault::write_nothing, "short checkpoint write"},
      {Fault::sync, "flush checkpoint: "},
      {Fault::close, "close checkpoint: "},
      {Fault::rename, "replace paired checkpoint: "},
  };
  for (const Case& k : cases) {
    TempDir dir;
    const fs::path target = dir / "kept.paired";
    write_file(target, pattern(64, 9));
    RecordingOps ops;
    ops.fault = k.fault;
    const std::string error = store(pattern(3u << 20, 10), target, ops);
    EXPECT_EQ(error.rfind(k.error, 0), 0u) << error;
    EXPECT_EQ(test::read_bytes(target), pattern(64, 9)) << k.error;
    EXPECT_TRUE(staging_files(dir.path()).empty()) << k.error;
    EXPECT_EQ(ops.open, 0) << k.error;
  }
  // The system's description follows the operation.
  TempDir dir;
  RecordingOps ops;
  ops.fault = Fault::sync;
  ops.fault_errno = ENOSPC;
  EXPECT_EQ(store(pattern(10, 1), dir / "x", ops),
            std::string("flush checkpoint: ") + std::generic_category().message(ENOSPC));
}

TEST(CheckpointFile, ATargetThatIsAFolderFailsAtTheReplacement) {
  TempDir dir;
  const fs::path target = dir / "occupied";
  fs::create_directory(target);
  write_file(target / "inside", {1, 2, 3});
  const std::string error = store(pattern(4096, 1), target);
  EXPECT_EQ(error.rfind("replace paired checkpoint", 0), 0u) << error;
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(test::read_bytes(target / "inside"), (Bytes{1, 2, 3}));
  EXPECT_TRUE(staging_files(dir.path()).empty());
}

TEST(CheckpointFile, TheReaderChecksTheFileBeforeTheArchive) {
  TempDir dir;
  const auto file = [&](const std::string& name, std::size_t size) {
    write_file(dir / name, Bytes(size, 0x5A));
    return dir / name;
  };
  EXPECT_EQ(load_error(file("empty", 0)), "invalid paired checkpoint file size");
  EXPECT_EQ(load_error(file("huge", 8389709)), "invalid paired checkpoint file size");
  EXPECT_EQ(load_error(file("one", 1)), "invalid paired checkpoint archive size");
  EXPECT_EQ(load_error(file("nineteen", 19)), "invalid paired checkpoint archive size");
  EXPECT_EQ(load_error(file("largest", 8389708)), "paired checkpoint archive checksum mismatch");
  EXPECT_EQ(load_error(dir / "missing"), "cannot open paired checkpoint");
  EXPECT_EQ(load_error(dir.path()), "cannot open paired checkpoint");

  GbaConfirmedCheckpoint c;
  c.tick = 1234;
  c.state = pattern(70000, 11);
  const fs::path other = dir / "other.paired";
  ASSERT_EQ(store(gba_encode_checkpoint_archive("another run", c), other), "stored");
  EXPECT_EQ(load_error(other), "program identity mismatch");
}

TEST(CheckpointFile, AStoredArchiveLoadsBackIntoTheSameTickAndState) {
  TempDir dir;
  GbaConfirmedCheckpoint c;
  c.tick = 4321;
  c.state = pattern(300000, 12);
  const fs::path target = dir / "session-1.paired";
  ASSERT_EQ(store(gba_encode_checkpoint_archive(kIdentity, c), target), "stored");
  GbaConfirmedCheckpoint out;
  std::string error = "stale";
  ASSERT_TRUE(gba_load_checkpoint_archive(target, kIdentity, out, &error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(out, c);
}

}  // namespace
}  // namespace korvane
