// Consoles taking turns on the runtime. Each console is bound for a slice of
// frames and unbound again; whatever of its execution the bind failed to
// carry would show up as a difference from a console that ran the same
// frames alone: in the instruction fingerprints (register file and clock
// before every translated instruction), the last picture or the save state.
#include "runtime/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/native_programs.h"
#include "base/checksums.h"
#include "gba/memory/gba_bios.h"
#include "persist/snapshot.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "support/test_files.h"
#include "translator/gfp_compare.h"

namespace korvane::test {
namespace {

constexpr std::uint32_t kCyclesPerFrame = gba::GbaPpu::kCyclesPerFrame;
// The hardware checks' verdict: the number of the first failing check, 0
// when every check passed.
constexpr std::uint32_t kCheckResultOffset = 0x3FF00;  // in EWRAM
constexpr std::uint32_t kChecksStillRunning = 0xFFFFFFFF;

fs::path fixture(const std::string& name) { return fs::path(KORVANE_FIXTURES_DIR) / name; }

// One cartridge on its own console, with the stand-in BIOS, started as the
// run starts it, that records its own fingerprint stream.
class TestConsole {
 public:
  explicit TestConsole(const std::string& rom_name, bool fingerprints = true)
      : rom_(read_bytes(fixture(rom_name))),
        sha1_(base::sha1(rom_.data(), rom_.size()).hex()),
        fingerprints_(fingerprints) {
    std::string error;
    EXPECT_TRUE(bios_.load_from_file(fixture("bios.bin").string(), "", &error)) << error;
    gba::GbaBus& bus = console_.bus();
    bus.bios = &bios_;
    bus.save.configure_sram(32768);
    bus.rtc.set_emulated_clock(0, 0);
    console_.machine().load_cartridge(rom_.data(), rom_.size());
    console_.power_on();
    const LinkedNativeProgram* program = find_linked_native_program(sha1_);
    EXPECT_NE(program, nullptr) << rom_name << " has no translated program";
    console_.set_program(program != nullptr ? program->program : nullptr);
    console_.execution().diagnostics.insn_trace = fingerprints ? 1 : 0;
  }

  Console& console() { return console_; }
  gba::GbaBus& bus() { return console_.bus(); }
  gba::GbaPpu& ppu() { return console_.ppu(); }

  // Binds the console and runs guest steps, as the frame loop takes them,
  // until `frames` more frames than asked for so far have begun. The target
  // counts from the start, since one step may cross more than one frame.
  void run_frames(std::uint64_t frames) {
    runtime_bind(console_);
    runtime_fp_reset();
    frames_asked_ += frames;
    while (ppu().frames < frames_asked_) {
      step();
      if (runtime_fp_count() > (1u << 20)) drain_fingerprints();
    }
    drain_fingerprints();
  }

  // The fingerprint stream as a GFP1 file would hold it.
  std::string fingerprint_file() const {
    std::string out(kGfpHeaderSize, '\0');
    const std::uint64_t count = records_.size() / kGfpRecordSize;
    const std::uint32_t words[2] = {kGfpMagic, kGfpRecordSize};
    std::memcpy(out.data(), words, sizeof words);
    std::memcpy(out.data() + 8, &count, sizeof count);
    out.append(records_.begin(), records_.end());
    return out;
  }

  std::vector<std::uint8_t> save_state() {
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(debug::save_state_bytes(&bytes, state_context(), &error)) << error;
    return bytes;
  }

  bool load_state(const std::vector<std::uint8_t>& bytes, std::string* error) {
    if (!debug::load_state_bytes(bytes.data(), bytes.size(), state_context(), error)) return false;
    frames_asked_ = ppu().frames;
    return true;
  }

  std::uint32_t ewram_word(std::uint32_t offset) const {
    const auto& ewram = console_.machine().bus.ewram;
    return static_cast<std::uint32_t>(ewram[offset]) | static_cast<std::uint32_t>(ewram[offset + 1]) << 8 |
           static_cast<std::uint32_t>(ewram[offset + 2]) << 16 |
           static_cast<std::uint32_t>(ewram[offset + 3]) << 24;
  }

  std::vector<std::uint8_t> picture() const {
    const gba::GbaPpu& ppu = console_.machine().ppu;
    return {ppu.latched_frame.begin(), ppu.latched_frame.end()};
  }

 private:
  // The console's own record while it is unbound, this cartridge's identity
  // and the run's counters.
  debug::SnapshotContext state_context() {
    debug::SnapshotContext ctx;
    ctx.bus = &bus();
    ctx.ppu = &ppu();
    ctx.console = &console_;
    ctx.rom_sha1 = sha1_.c_str();
    ctx.meta_steps = &meta_[0];
    ctx.meta_cycles = &meta_[1];
    ctx.meta_frames = &meta_[2];
    return ctx;
  }

  // One guest step of the frame loop: a halted CPU waits from device event
  // to device event, for at most a frame; otherwise the guest runs from R15
  // until it yields.
  void step() {
    gba::GbaBus& bus = console_.bus();
    if (bus.io.halted) {
      std::uint32_t budget = kCyclesPerFrame;
      do {
        budget -= runtime_halted_charge(console_.machine(), budget);
      } while (bus.io.halted && !runtime_halt_wake_due(bus.io) && budget > 0);
    } else {
      miss_path_guest_step();
    }
  }

  void drain_fingerprints() {
    if (!fingerprints_ || runtime_fp_count() == 0) return;
    const TempPath file("console_fp.gfp");
    ASSERT_EQ(runtime_fp_save_file(file.c_str()), runtime_fp_count());
    const std::vector<std::uint8_t> bytes = read_bytes(file.c_str());
    records_.insert(records_.end(), bytes.begin() + kGfpHeaderSize, bytes.end());
    runtime_fp_reset();
  }

  std::vector<std::uint8_t> rom_;
  std::string sha1_;
  gba::GbaBios bios_;
  Console console_;
  bool fingerprints_;
  std::uint64_t frames_asked_ = 0;
  // The run's counters a state carries; only loads set them here.
  std::uint64_t meta_[3] = {};
  std::vector<std::uint8_t> records_;
};

// Where two save states first differ: the section and the offset in its
// payload, or the header.
std::string first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t at = 0;
  while (at < n && a[at] == b[at]) ++at;
  if (at == n && a.size() == b.size()) return "identical";
  if (at < debug::kHeaderBytes) return "header byte " + std::to_string(at);
  std::size_t pos = debug::kHeaderBytes;
  while (pos + 8 <= a.size()) {
    std::uint32_t length = 0;
    std::memcpy(&length, a.data() + pos + 4, 4);
    if (at < pos + 8 + length) {
      return std::string(reinterpret_cast<const char*>(a.data() + pos), 4) + " payload byte " +
             std::to_string(static_cast<std::int64_t>(at) - static_cast<std::int64_t>(pos + 8));
    }
    pos += 8 + length;
  }
  return "past the sections";
}

#define EXPECT_SAME_STATE(a, b)                                            \
  do {                                                                     \
    const auto state_a = (a);                                              \
    const auto state_b = (b);                                              \
    EXPECT_TRUE(state_a == state_b) << first_difference(state_a, state_b); \
  } while (false)

GfpComparison compare_fingerprints(const TestConsole& a, const TestConsole& b) {
  std::istringstream sa(a.fingerprint_file()), sb(b.fingerprint_file());
  const std::uint64_t size_a = a.fingerprint_file().size(), size_b = b.fingerprint_file().size();
  GfpComparison out;
  std::string error;
  EXPECT_TRUE(gfp_compare_streams(sa, size_a, "interleaved", sb, size_b, "alone", &out, &error)) << error;
  return out;
}

// Runs `consoles` in turns of 1 to 4 frames drawn from `seed`, each until it
// has run `frames` frames.
void interleave(std::vector<TestConsole*> consoles, std::uint64_t frames, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint64_t> ran(consoles.size(), 0);
  for (bool left = true; left;) {
    left = false;
    for (std::size_t i = 0; i < consoles.size(); ++i) {
      if (ran[i] >= frames) continue;
      const std::uint64_t turn = std::min<std::uint64_t>(1 + random() % 4, frames - ran[i]);
      consoles[i]->run_frames(turn);
      ran[i] += turn;
      left = true;
    }
  }
  runtime_unbind();
}

class ConsoleTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_unbind();
    runtime_init(nullptr);
  }
  void TearDown() override {
    runtime_unbind();
    runtime_select_native_program(nullptr);
  }
};

TEST_F(ConsoleTurns, TwoDemoConsolesInRandomTurnsRunAsEachDoesAlone) {
  constexpr std::uint64_t kFrames = 90;
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("turn seed %u\n", seed);

  TestConsole alone("demo.gba");
  alone.run_frames(kFrames);
  runtime_unbind();

  TestConsole a("demo.gba"), b("demo.gba");
  // The second console runs a few frames behind, so the two are never in
  // step and whatever a bind leaves behind lands on another moment.
  a.run_frames(3);
  interleave({&a, &b}, kFrames - 3, seed);
  b.run_frames(3);
  runtime_unbind();

  for (TestConsole* c : {&a, &b}) {
    const GfpComparison cmp = compare_fingerprints(*c, alone);
    EXPECT_GT(cmp.compared, 1000u);
    EXPECT_EQ(cmp.records_a, cmp.records_b);
    EXPECT_EQ(cmp.divergences, 0u) << gfp_report(cmp);
    EXPECT_EQ(c->picture(), alone.picture());
    EXPECT_SAME_STATE(c->save_state(), alone.save_state());
  }
}

TEST_F(ConsoleTurns, ConsolesOfTwoCartridgesInTurnsEachPassAsAlone) {
  constexpr std::uint64_t kFrames = 30;
  TestConsole checks_alone("hwcheck.gba", false);
  checks_alone.run_frames(kFrames);
  runtime_unbind();
  TestConsole demo_alone("demo.gba");
  demo_alone.run_frames(kFrames);
  runtime_unbind();
  const std::uint32_t verdict = checks_alone.ewram_word(kCheckResultOffset);
  ASSERT_NE(verdict, kChecksStillRunning);
  EXPECT_EQ(verdict, 0u) << "check " << verdict << " fails on its own";

  TestConsole checks("hwcheck.gba", false), demo("demo.gba");
  interleave({&checks, &demo}, kFrames, 7);
  EXPECT_EQ(checks.ewram_word(kCheckResultOffset), verdict);
  EXPECT_SAME_STATE(checks.save_state(), checks_alone.save_state());
  EXPECT_EQ(compare_fingerprints(demo, demo_alone).divergences, 0u);
  EXPECT_SAME_STATE(demo.save_state(), demo_alone.save_state());
}

TEST_F(ConsoleTurns, SaveLoadSaveIsByteIdenticalBoundOrNot) {
  TestConsole demo("demo.gba", false);
  demo.run_frames(20);
  const std::vector<std::uint8_t> bound_state = demo.save_state();
  std::string error;
  ASSERT_TRUE(demo.load_state(bound_state, &error)) << error;
  EXPECT_SAME_STATE(demo.save_state(), bound_state);

  // Unbound, the console's own record is what is saved and loaded.
  runtime_unbind();
  EXPECT_SAME_STATE(demo.save_state(), bound_state);
  ASSERT_TRUE(demo.load_state(bound_state, &error)) << error;
  EXPECT_SAME_STATE(demo.save_state(), bound_state);

  // A state loaded into an unbound console runs on from there as the one
  // that saved it does.
  TestConsole other("demo.gba", false);
  ASSERT_TRUE(other.load_state(bound_state, &error)) << error;
  other.run_frames(10);
  demo.run_frames(10);
  EXPECT_SAME_STATE(other.save_state(), demo.save_state());
}

TEST_F(ConsoleTurns, AStateWrittenBeforeTheConsoleObjectLoadsAndSavesTheSameBytes) {
  const std::vector<std::uint8_t> old_state = read_bytes(KORVANE_LEGACY_DEMO_STATE);
  ASSERT_FALSE(old_state.empty());
  TestConsole demo("demo.gba", false);
  std::string error;
  ASSERT_TRUE(demo.load_state(old_state, &error)) << error;
  EXPECT_SAME_STATE(demo.save_state(), old_state);
  runtime_bind(demo.console());
  EXPECT_SAME_STATE(demo.save_state(), old_state);
}

TEST_F(ConsoleTurns, ADamagedRecordIsRefusedBeforeTheBoundConsoleChanges) {
  TestConsole good("demo.gba", false);
  good.run_frames(2);
  const std::vector<std::uint8_t> before = good.save_state();
  TestConsole bad("demo.gba", false);
  bad.console().execution().arm.irq_nest_depth = 1;  // no continuation for it
  EXPECT_THROW(runtime_bind(bad.console()), std::invalid_argument);
  EXPECT_EQ(runtime_bound_console(), &good.console());
  EXPECT_EQ(good.save_state(), before);
}

}  // namespace
}  // namespace korvane::test
