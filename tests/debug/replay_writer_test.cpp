/*
 * Feeds ReplayHash and ReplayWriter known bytes and compares the digests, and the files left in a
 * temporary folder, with values built from the same bytes. Pushes go into a ring that the writer's
 * own thread empties into the segment, its ".state" file and the sidecars, so a push can succeed
 * although its file work fails later. The files are therefore read only after shutdown, which
 * drains the ring and returns the last error or null. Status 0 means no error, 1 a full queue that
 * the next fitting push clears, 2 an invalid push and 3 a failed file operation.
 */
#include "debug/replay_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::debug::replay_hash;
using korvane::debug::ReplayHash;
using korvane::debug::ReplayWriter;

// A xorshift generator: the same seed gives the same bytes, and a shorter run is a prefix of a
// longer one. A state of zero would stay zero for ever, and the added 1 makes even seed 0 start
// from 1.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Pads with zeros to 16 digits, so 0x1F becomes "000000000000001f"; the buffer also has room for
// the terminating null.
std::string hex16(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

// A file that cannot be opened reads as an empty string, just like an empty file. Where existence
// itself is the question, the tests ask fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The newlines are dropped and an empty file gives no lines at all, so comparing the whole vector
// also catches extra or missing lines.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The H line the writer must produce for a frame, computed independently.
std::string h_line(std::uint64_t frame, const std::vector<std::uint64_t>& hashes) {
  std::string s = "H " + std::to_string(frame);
  // Each hash brings its own leading space, so a frame without parts is just "H 10" with nothing
  // after the number.
  for (std::uint64_t h : hashes) s += " " + hex16(h);
  return s;
}

std::uint64_t hash_of(const std::vector<std::uint8_t>& bytes) {
  return replay_hash(bytes.data(), bytes.size());
}

// A fresh folder per test, removed at the end.
class TempDir {
 public:
  // Must be built inside a running test, since the folder takes the test's name. The process id
  // keeps parallel runs apart, and the first remove_all clears what an earlier process with the
  // same id may have left. Within one test the path is the same each time, so one TempDir must be
  // gone before the next is made.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("korvane_replay_" + std::string(info->name()) + "_" +
                                         std::to_string(static_cast<long long>(::getpid())));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Waits (bounded) until the writer's status reaches `want`.
bool wait_for_status(const ReplayWriter& w, int want) {
  // At most 2000 sleeps of at least 1 ms each, so a status that never comes fails the test after a
  // few seconds and does not hang it.
  for (int i = 0; i < 2000 && w.status() != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Status is read once more, so a change during the last sleep still counts.
  return w.status() == want;
}

TEST(ReplayHash, CheckValuesAndAnySplitGiveTheSameDigest) {
  // These fixed digests pin the function itself. The writer tests take their expected hashes from
  // replay_hash, so they would simply follow a change in it.
  EXPECT_EQ(replay_hash(nullptr, 0), 0xB8CB396DE59EAB6Aull);
  EXPECT_EQ(replay_hash("abc", 3), 0x4D406D7A5EB2181Bull);
  EXPECT_EQ(ReplayHash{}.finish(), 0xB8CB396DE59EAB6Aull);

  const std::vector<std::uint8_t> bytes = pattern(1024, 1);
  const std::uint64_t whole = hash_of(bytes);
  // The pieces that do not divide 1024 leave a short last one: 7 leaves 2 bytes, 9 leaves 7 and
  // 1000 leaves 24.
  for (std::size_t piece : {1, 7, 8, 9, 1000, 1024}) {
    SCOPED_TRACE(piece);
    ReplayHash h;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      h.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(h.finish(), whole);
    EXPECT_EQ(h.total, 1024u);
  }
  // Every length of tail, and a change in any byte, changes the digest.
  for (std::size_t n = 0; n < 17; ++n) {
    std::vector<std::uint8_t> a(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n + 1));
    std::vector<std::uint8_t> b = a;
    // With n = 4 the input is five bytes: flipping the top bit of the fifth must change the
    // digest, and so must leaving that byte out.
    b[n] ^= 0x80;
    EXPECT_NE(hash_of(a), hash_of(b)) << n;
    EXPECT_NE(hash_of(a), replay_hash(a.data(), n)) << n;
  }
  // finish leaves the state as it was: the stream goes on afterwards.
  ReplayHash h;
  h.update(bytes.data(), 13);
  const std::uint64_t part = h.finish();
  EXPECT_EQ(part, replay_hash(bytes.data(), 13));
  h.update(bytes.data() + 13, bytes.size() - 13);
  EXPECT_EQ(h.finish(), whole);
}

TEST(ReplayWriter, CheckpointsLinesAndSidecarsReachTheirFiles) {
  TempDir dir;
  const std::string seg = dir / "run-000001.replay";
  const std::vector<std::uint8_t> copy_source = pattern(20000, 7);  // more than two copy chunks
  {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before begin queues its copy.
    std::ofstream(dir / "exe.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(copy_source.data()),
               static_cast<std::streamsize>(copy_source.size()));
  }
  std::ofstream(dir / "old.replay") << "old";
  auto w = ReplayWriter::create();
  ASSERT_NE(w, nullptr);
  // The second copy names a source that does not exist. The writer skips it: no target appears and
  // the status stays 0.
  ASSERT_TRUE(w->begin(seg, "KORVANE-REPLAY 1\n",
                       {{dir / "exe.bin", dir / "copy.bin"}, {dir / "missing.bin", dir / "never.bin"}},
                       {{"text sidecar\n", dir / "notes.txt"}, {"", dir / "empty.txt"}}));
  const std::vector<std::uint8_t> c10 = pattern(10, 2), c20 = pattern(20, 3), c30 = pattern(30, 4);
  ASSERT_TRUE(w->snapshot(c10.data(), c10.size(), 'C'));
  ASSERT_TRUE(w->line("F 1 keys=03ff\n"));
  ASSERT_TRUE(w->snapshot(c20.data(), c20.size(), 'C'));
  ASSERT_TRUE(w->snapshot(c30.data(), c30.size(), 'C'));
  ASSERT_TRUE(w->remove(dir / "old.replay"));
  // Removing a file that is not there counts as done, not as a failure; otherwise shutdown below
  // would return an error.
  ASSERT_TRUE(w->remove(dir / "no-such-file.replay"));
  ASSERT_TRUE(w->end());
  EXPECT_EQ(w->shutdown(), nullptr);
  EXPECT_EQ(w->shutdown(), nullptr);
  EXPECT_EQ(w->status(), 0);

  // An S line holds the snapshot's offset in the state file, its size, its hash and its tag.
  // Offsets are running sums of the sizes: 0, then 10, then 10 + 20 = 30.
  EXPECT_EQ(lines_of(seg), (std::vector<std::string>{
                               "KORVANE-REPLAY 1",
                               "S 0 10 " + hex16(hash_of(c10)) + " C",
                               "F 1 keys=03ff",
                               "S 10 20 " + hex16(hash_of(c20)) + " C",
                               "S 30 30 " + hex16(hash_of(c30)) + " C",
                           }));
  std::string state = read_file(seg + ".state");
  ASSERT_EQ(state.size(), 60u);
  // Snapshots are appended back to back, so the third one is everything from byte 30 to the end.
  EXPECT_EQ(state.substr(30), std::string(c30.begin(), c30.end()));
  EXPECT_EQ(read_file(dir / "copy.bin"), std::string(copy_source.begin(), copy_source.end()));
  EXPECT_FALSE(fs::exists(dir / "never.bin"));
  EXPECT_EQ(read_file(dir / "notes.txt"), "text sidecar\n");
  EXPECT_TRUE(fs::exists(dir / "empty.txt"));
  EXPECT_FALSE(fs::exists(dir / "old.replay"));
}

TEST(ReplayWriter, FramesHashChangedPartsAndRepeatUnchangedOnes) {
  TempDir dir;
  // On hold the thread takes nothing out of the ring, so each drop in free_bytes is exactly the
  // size of the record just pushed.
  auto w = ReplayWriter::create_for_tests(0, /*hold=*/true);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->begin(dir / "a.replay", "", {}, {}));
  // All unchanged right after a begin: only the header is queued and the
  // stored hashes are still zero.
  const ReplayWriter::Part unchanged[3] = {{nullptr, 0, true}, {nullptr, 5, true}, {nullptr, 0, true}};
  const std::uint64_t before = w->free_bytes();
  ASSERT_TRUE(w->frame(7, unchanged, 3));
  EXPECT_EQ(before - w->free_bytes(), 136u);

  const std::vector<std::uint8_t> ram = pattern(4096, 10), vram = pattern(3000, 11), regs = pattern(68, 12);
  const std::vector<std::uint8_t> ram2 = pattern(4096, 13);
  const ReplayWriter::Part f8[3] = {
      {ram.data(), ram.size(), false}, {vram.data(), vram.size(), false}, {regs.data(), regs.size(), false}};
  ASSERT_TRUE(w->frame(8, f8, 3));
  // One part of each kind: new bytes, an unchanged part that repeats the hash of frame 8, and a
  // changed part of size 0. The last must give the hash of empty input, not the old hash of regs.
  const ReplayWriter::Part f9[3] = {
      {ram2.data(), ram2.size(), false}, {nullptr, 0, true}, {regs.data(), 0, false}};
  const std::uint64_t before9 = w->free_bytes();
  ASSERT_TRUE(w->frame(9, f9, 3));
  // Only the bytes of changed parts follow the 136-byte header, with no padding.
  EXPECT_EQ(before9 - w->free_bytes(), 136u + 4096u);
  ASSERT_TRUE(w->frame(10, nullptr, 0));
  // A new segment starts from zero hashes again.
  ASSERT_TRUE(w->begin(dir / "b.replay", "KORVANE-REPLAY 1\n", {}, {}));
  ASSERT_TRUE(w->frame(11, unchanged, 2));
  w->release_for_tests();
  EXPECT_EQ(w->shutdown(), nullptr);

  const std::string zero = hex16(0);
  const std::uint64_t empty = replay_hash(nullptr, 0);
  EXPECT_EQ(
      lines_of(dir / "a.replay"),
      (std::vector<std::string>{h_line(7, {0, 0, 0}), h_line(8, {hash_of(ram), hash_of(vram), hash_of(regs)}),
                                h_line(9, {hash_of(ram2), hash_of(vram), empty}), "H 10"}));
  EXPECT_EQ(lines_of(dir / "b.replay"),
            (std::vector<std::string>{"KORVANE-REPLAY 1", "H 11 " + zero + " " + zero}));
  // No snapshot went to this segment, so there are no state bytes to find.
  EXPECT_EQ(read_file(dir / "a.replay.state"), "");
}

// Records placed so that they meet the ring's end in every way: a header
// ending exactly there, a header split across it, a payload split across it.
TEST(ReplayWriter, RecordsAcrossTheRingsEndReadBackIntact) {
  const std::uint64_t ring = ReplayWriter::kRingBytes;
  const std::vector<std::uint8_t> checkpoint = pattern(300, 20);
  const std::vector<std::uint8_t> a = pattern(1000, 21), b = pattern(9, 22);
  struct Row {
    const char* name;
    std::uint64_t snapshot_header_to_end;  // bytes from the snapshot's header to the ring's end
  };
  // From the snapshot's header on, the ring holds 136 bytes of header, 300 of checkpoint, 136 of
  // frame header, then 1000 of a and 9 of b. The distance picks the byte where the ring ends: 136
  // + 300 + 77 leaves 77 bytes of the frame header before the end and 59 after it.
  const Row rows[] = {
      {"snapshot header ends at the ring's end", 136},
      {"snapshot header split", 50},
      {"snapshot header split after one byte", 1},
      {"snapshot payload split", 136 + 100},
      {"frame header ends at the ring's end", 136 + 300 + 136},
      {"frame header split", 136 + 300 + 77},
      {"frame payload split between its parts", 136 + 300 + 136 + 1000},
      {"frame payload split inside a part", 136 + 300 + 136 + 500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string seg = dir / "wrap.replay";
    const std::string header = "KORVANE-REPLAY 1\n";
    // The payload size of a begin record without sidecars. It must match the writer's layout, or
    // the later records miss the boundaries their rows name. It depends on the path's length, so
    // it is worked out for each row.
    const std::uint64_t begin_payload = 4 + seg.size() + 4 + header.size() + 8;
    // Starts the ring so that the begin record ends where the snapshot's header should start. For
    // a distance of 50 that header begins at ring - 50 and its other 86 bytes wrap to the front.
    const std::uint64_t start = ring - row.snapshot_header_to_end - (136 + begin_payload);
    auto w = ReplayWriter::create_for_tests(start, false);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->begin(seg, header, {}, {}));
    ASSERT_TRUE(w->snapshot(checkpoint.data(), checkpoint.size(), 'K'));
    const ReplayWriter::Part parts[2] = {{a.data(), a.size(), false}, {b.data(), b.size(), false}};
    ASSERT_TRUE(w->frame(42, parts, 2));
    ASSERT_TRUE(w->line("tail\n"));
    ASSERT_TRUE(w->end());
    EXPECT_EQ(w->shutdown(), nullptr);
    EXPECT_EQ(lines_of(seg),
              (std::vector<std::string>{"KORVANE-REPLAY 1", "S 0 300 " + hex16(hash_of(checkpoint)) + " K",
                                        h_line(42, {hash_of(a), hash_of(b)}), "tail"}));
    EXPECT_EQ(read_file(seg + ".state"), std::string(checkpoint.begin(), checkpoint.end()));
  }
}

TEST(ReplayWriter, InvalidWritesAreFatalAndStick) {
  const std::uint8_t byte = 1;
  const ReplayWriter::Part thirteen[13] = {};
  const ReplayWriter::Part null_part[1] = {{nullptr, 4, false}};
  struct Row {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the shared inputs are
    // passed as arguments.
    bool (*push)(ReplayWriter&, const ReplayWriter::Part*, const ReplayWriter::Part*, const std::uint8_t*);
  };
  const Row rows[] = {
      {"a frame of 13 parts", [](ReplayWriter& w, const ReplayWriter::Part* p13, const ReplayWriter::Part*,
                                 const std::uint8_t*) { return w.frame(1, p13, 13); }},
      {"a part with a null pointer and a size",
       [](ReplayWriter& w, const ReplayWriter::Part*, const ReplayWriter::Part* pn, const std::uint8_t*) {
         return w.frame(1, pn, 1);
       }},
      {"a checkpoint with a null pointer and a size",
       [](ReplayWriter& w, const ReplayWriter::Part*, const ReplayWriter::Part*, const std::uint8_t*) {
         return w.snapshot(nullptr, 3, 'C');
       }},
      {"a record one byte larger than the ring holds",
       [](ReplayWriter& w, const ReplayWriter::Part*, const ReplayWriter::Part*, const std::uint8_t* b) {
         // Header and payload add up to exactly kRingBytes, which is already one too many. The
         // pointer covers a single byte, so the push has to be refused before any payload is read.
         return w.snapshot(b, ReplayWriter::kRingBytes - 136, 'C');
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto w = ReplayWriter::create();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->begin(dir / "x.replay", "", {}, {}));
    // The thread may still be taking the begin out of the ring, so free space can grow in the
    // meantime; only a published record could make it shrink.
    const std::uint64_t free_before = w->free_bytes();
    EXPECT_FALSE(row.push(*w, thirteen, null_part, &byte));
    EXPECT_EQ(w->status(), 2);
    EXPECT_STREQ(w->error(), "invalid or oversized replay write");
    EXPECT_GE(w->free_bytes(), free_before);  // nothing was published
    // A valid line is refused too, since status 2 does not clear as status 1 does.
    EXPECT_FALSE(w->line("x\n"));
    EXPECT_FALSE(w->end());
    EXPECT_EQ(w->status(), 2);
    EXPECT_STREQ(w->shutdown(), "invalid or oversized replay write");
    EXPECT_STREQ(w->shutdown(), "invalid or oversized replay write");
    EXPECT_EQ(read_file(dir / "x.replay"), "");  // the begin before it was still written
  }
}

TEST(ReplayWriter, FileFailuresEndTheThreadWithStatusThree) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string segment;
    std::vector<ReplayWriter::Sidecar> copies;
  };
  // The second row copies the segment file itself, because its source has to exist: a missing
  // source would be skipped without an error.
  const Row rows[] = {
      {"a segment in a folder that does not exist", dir / "no/such/dir/x.replay", {}},
      {"a copy sidecar into a folder that does not exist",
       dir / "y.replay",
       {{dir / "y.replay", dir / "no/dir/c"}}},
      {"a copy sidecar whose source is a folder", dir / "z.replay", {{dir.path().string(), dir / "c2"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = ReplayWriter::create();
    ASSERT_NE(w, nullptr);
    // begin succeeds in each row because it only queues; the failure shows once the thread reaches
    // the record.
    ASSERT_TRUE(w->begin(row.segment, "KORVANE-REPLAY 1\n", row.copies, {}));
    ASSERT_TRUE(wait_for_status(*w, 3));
    EXPECT_STREQ(w->error(), "replay file write failed");
    EXPECT_FALSE(w->line("x\n"));
    EXPECT_STREQ(w->shutdown(), "replay file write failed");
  }
  // Records that need an open segment fail the same way.
  auto w = ReplayWriter::create();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->line("no segment yet\n"));
  ASSERT_TRUE(wait_for_status(*w, 3));
  EXPECT_STREQ(w->shutdown(), "replay file write failed");
}

TEST(ReplayWriter, ShutdownWaitsForEveryQueuedRecord) {
  TempDir dir;
  auto w = ReplayWriter::create_for_tests(0, /*hold=*/true);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->begin(dir / "q.replay", "", {}, {}));
  const std::vector<std::uint8_t> part = pattern(64 * 1024, 30);
  const ReplayWriter::Part p[1] = {{part.data(), part.size(), false}};
  // While held, all 200 frames must fit at once: 200 * (136 + 65,536) is 13,134,400 bytes.
  for (int f = 0; f < 200; ++f) ASSERT_TRUE(w->frame(static_cast<std::uint64_t>(f), p, 1));
  // Still held: the thread has written nothing, shutdown releases it and
  // must wait until all 200 are in the file.
  EXPECT_EQ(w->shutdown(), nullptr);
  const std::vector<std::string> lines = lines_of(dir / "q.replay");
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back(), h_line(199, {hash_of(part)}));
  EXPECT_FALSE(w->line("late\n"));
}

// With a slow writer thread (a delay before each frame record) the ring
// fills up: the push that finds no room fails with status 1, the next one
// that fits clears it, and nothing queued is lost. Runs in a child process,
// since the delay is read once per process; returns the child's exit code.
int full_queue_child(const std::string& seg) {
  // Must be set before the first writer of the process exists. Each exit code from 10 up names the
  // check that failed.
  setenv("KORVANE_DIAGNOSTICS_TEST_WRITER_DELAY_US", "2000", 1);
  auto w = ReplayWriter::create();
  if (!w || !w->begin(seg, "", {}, {})) return 10;
  const std::vector<std::uint8_t> mib = pattern(1 << 20, 40);
  const ReplayWriter::Part p[1] = {{mib.data(), mib.size(), false}};
  std::uint64_t pushed = 0;
  // Only a push that succeeds raises the counter, so afterwards it is both the number of frames
  // queued and the number of the refused one.
  while (w->frame(pushed, p, 1)) {
    if (++pushed > 10000) return 11;
  }
  if (w->status() != 1) return 12;
  if (std::string(w->error()) != "replay disk writer fell behind; bounded queue full") return 13;
  for (int i = 0; i < 10000 && w->free_bytes() < 136 + mib.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (w->status() != 1) return 14;  // waiting alone clears nothing
  // Sends the refused frame again under its own number, and the increment counts it now that it
  // fits.
  if (!w->frame(pushed++, p, 1)) return 15;
  if (w->status() != 0 || w->error() != nullptr) return 16;
  if (w->shutdown() != nullptr) return 17;
  std::size_t h_lines = 0;
  for (const std::string& line : lines_of(seg)) h_lines += line.rfind("H ", 0) == 0 ? 1 : 0;
  std::fprintf(stderr, "pushed=%llu h_lines=%zu\n", static_cast<unsigned long long>(pushed), h_lines);
  // Equality shows that the refused push left no line and that no accepted frame was lost.
  return h_lines == pushed && pushed > 30 ? 0 : 18;
}

TEST(ReplayWriter, FullQueueIsReportedUntilAPushFitsAgain) {
  TempDir dir;
  // In this style the child starts the test program afresh and runs only this test, so it inherits
  // no threads and no delay value that was already read. It also gets a folder of its own, named
  // after its own process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int code = full_queue_child(dir / "slow.replay");
        // The child skips the folder's destructor; it removes its own folder.
        std::error_code ec;
        fs::remove_all(dir.path(), ec);
        std::_Exit(code);
      },
      testing::ExitedWithCode(0), "pushed=[0-9]+ h_lines=[0-9]+");
}

}  // namespace
