// The autosave tick over a real machine's save memory, written through the
// bus as a game writes it, one tick per frame.
#include "app/autosave.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/suspend_state.h"
#include "gba/memory/gba_bus.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace korvane {
namespace {

using korvane::test::TempDir;
namespace fs = std::filesystem;

constexpr std::uint32_t kSramBase = 0x0E000000;

// A machine's save memory, the tick over it and a record of what the tick
// did: the frames the battery file was written at and the frames a suspend
// state was saved at (the machine save is a fake that can be told to fail).
class TickFixture {
 public:
  explicit TickFixture(const TempDir& dir, bool autosave = false, std::uint64_t interval = 60)
      : bus_(std::make_unique<gba::GbaBus>()) {
    bus_->save.configure_sram(32768);
    AutosaveSettings settings;
    settings.save_path = (dir / "game.sav").string();
    settings.state_path = (dir / "game.suspend.state").string();
    settings.marker_path = (dir / "game.suspend.pending").string();
    settings.quiet = true;
    settings.enabled = autosave;
    settings.interval = interval;
    autosave_ = std::make_unique<SuspendAutosave>(bus_->save, settings,
                                                  [this](const std::string& path, std::string* error) {
                                                    suspend_frames.push_back(frame_);
                                                    if (fail_saves) {
                                                      *error = "snapshot: disk full";
                                                      return false;
                                                    }
                                                    korvane::test::write_text(path, "state");
                                                    return true;
                                                  });
    autosave_->start(0);
  }

  // A game's write that changes the save memory.
  void game_writes() { bus_->write8(kSramBase + 0x100, static_cast<std::uint8_t>(++value_)); }

  // One frame: the game's write (when asked), then the tick.
  void frame(std::uint64_t frame, bool write) {
    frame_ = frame;
    if (write) game_writes();
    const bool was_dirty = bus_->save.dirty;
    autosave_->tick(frame);
    if (was_dirty && !bus_->save.dirty) flush_frames.push_back(frame);
  }

  // One frame as the frame loop runs it, with a tick after every guest
  // step: the game's write (when asked) falls between two of them.
  void frame_of_steps(std::uint64_t frame, bool write) {
    frame_ = frame;
    step_tick(frame);
    if (write) game_writes();
    step_tick(frame);
    step_tick(frame);
  }

  gba::GbaSave& save() { return bus_->save; }

  void step_tick(std::uint64_t frame) {
    const bool was_dirty = bus_->save.dirty;
    autosave_->tick(frame);
    if (was_dirty && !bus_->save.dirty) flush_frames.push_back(frame);
  }
  SuspendAutosave& autosave() { return *autosave_; }

  std::vector<std::uint64_t> flush_frames;
  std::vector<std::uint64_t> suspend_frames;
  bool fail_saves = false;

 private:
  std::unique_ptr<gba::GbaBus> bus_;
  std::unique_ptr<SuspendAutosave> autosave_;
  std::uint64_t frame_ = 0;
  std::uint8_t value_ = 0;
};

TEST(AutosaveTick, ASettledSaveIsWrittenSixtyFramesAfterItsLastChangeAndABusyOneEverySixHundred) {
  struct Case {
    const char* name;
    std::uint64_t first_write;
    std::uint64_t last_write;
    std::vector<std::uint64_t> written_at;
  };
  const Case cases[] = {
      {"one write at frame 10", 10, 10, {70}},
      {"writes at frames 10 to 40", 10, 40, {100}},
      {"a write every frame from frame 10", 10, 1300, {610, 1210}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TickFixture t(dir);
    for (std::uint64_t f = 1; f <= 1300; ++f) t.frame(f, f >= c.first_write && f <= c.last_write);
    EXPECT_EQ(t.flush_frames, c.written_at) << c.name;
    EXPECT_TRUE(t.suspend_frames.empty()) << "no suspend state unless the autosave is on";
  }
}

TEST(AutosaveTick, TicksAfterEveryStepOfAFrameTimeTheSaveAsOneTickAtTheFrameDoes) {
  struct Case {
    const char* name;
    std::uint64_t first_write;
    std::uint64_t last_write;
    bool autosave;
    std::vector<std::uint64_t> written_at;
  };
  const Case cases[] = {
      {"one write at frame 10", 10, 10, false, {70}},
      {"a write every frame from frame 10", 10, 1300, false, {610, 1210}},
      {"one write at frame 10, suspend autosave on", 10, 10, true, {70}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TickFixture t(dir, c.autosave);
    for (std::uint64_t f = 1; f <= 1300; ++f) t.frame_of_steps(f, f >= c.first_write && f <= c.last_write);
    EXPECT_EQ(t.flush_frames, c.written_at) << c.name;
    if (c.autosave) {
      // One suspend state per interval and one after the battery write,
      // however many ticks each frame has.
      TempDir once_dir;
      TickFixture once(once_dir, true);
      for (std::uint64_t f = 1; f <= 1300; ++f) once.frame(f, f >= c.first_write && f <= c.last_write);
      EXPECT_EQ(t.suspend_frames, once.suspend_frames) << c.name;
      EXPECT_FALSE(t.suspend_frames.empty()) << c.name;
    }
  }
}

TEST(AutosaveTick, AStateLoadThatMovesTheFrameBackRestartsTheTimingInsteadOfWritingAtOnce) {
  TempDir dir;
  TickFixture t(dir, true, 60);
  for (std::uint64_t f = 1; f <= 500; ++f) t.frame(f, f >= 300);
  ASSERT_EQ(t.flush_frames, std::vector<std::uint64_t>{});
  ASSERT_TRUE(t.save().dirty);
  t.suspend_frames.clear();

  // An older state comes back with its own dirty save memory; the change
  // counter does not move with a load.
  for (std::uint64_t f = 50; f <= 200; ++f) t.frame(f, false);
  EXPECT_EQ(t.flush_frames, std::vector<std::uint64_t>{110}) << "60 quiet frames counted from the load";
  // The autosave due at 540 in the frames before the load comes one interval
  // after it; the written save adds one more suspend state.
  EXPECT_EQ(t.suspend_frames, (std::vector<std::uint64_t>{110, 110, 170}));
}

TEST(AutosaveTick, TheSuspendAutosaveRunsAfterEachWriteAndAnIntervalAfterTheLastSuspendState) {
  TempDir dir;
  TickFixture t(dir, true, 120);
  for (std::uint64_t f = 1; f <= 400; ++f) t.frame(f, f == 10);
  EXPECT_EQ(t.flush_frames, std::vector<std::uint64_t>{70});
  EXPECT_EQ(t.suspend_frames, (std::vector<std::uint64_t>{70, 190, 310}));
  // The marker names the last state's frame and the battery file it saw.
  EXPECT_EQ(korvane::test::read_text(dir / "game.suspend.pending"),
            "310\n" + suspend_battery_fingerprint((dir / "game.sav").string()) + "\n");
}

TEST(AutosaveTick, ARunOfAutosaveFailuresIsReportedOnce) {
  TempDir dir;
  TickFixture t(dir, true, 60);
  const auto failures = [](const std::string& err) {
    int n = 0;
    for (std::size_t at = 0;
         (at = err.find("[korvane:runtime] autosave FAILED: snapshot: disk full\n", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  t.fail_saves = true;
  testing::internal::CaptureStderr();
  t.autosave().write_suspend_state(60);
  t.autosave().write_suspend_state(120);
  EXPECT_EQ(failures(testing::internal::GetCapturedStderr()), 1);
  EXPECT_FALSE(fs::exists(dir / "game.suspend.pending"));

  t.fail_saves = false;
  testing::internal::CaptureStderr();
  t.autosave().write_suspend_state(180);
  t.fail_saves = true;
  t.autosave().write_suspend_state(240);
  t.autosave().write_suspend_state(300);
  EXPECT_EQ(failures(testing::internal::GetCapturedStderr()), 1) << "a success starts a new run of failures";
  EXPECT_EQ(korvane::test::read_text(dir / "game.suspend.pending"), "180\nmissing\n")
      << "a failed save leaves the last marker";
}

}  // namespace
}  // namespace korvane
