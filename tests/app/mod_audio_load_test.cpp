// State loads and the mod-audio overlay: a file load (state slots, observer
// requests, suspend resume, --load-state) stops the overlay's sound and
// gives the game its full volume back; a rewind-style load, which applies
// only the machine resets, leaves the overlay alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/rewind.h"
#include "app/state_slots.h"
#include "gba/enhance/mod_audio.h"
#include "gba/machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "korvane_runner.h"
#include "persist/snapshot.h"
#include "runtime/runtime_timing.h"
#include "support/test_files.h"

namespace {

using korvane::test::fixture;
using korvane::test::read_bytes;
using korvane::test::sha1_of;
namespace engine = korvane::mod_audio_engine_private;

// The demo cartridge's machine, and a state file of it that a run of the
// demo saved at its end.
class StateLoadFixture {
 public:
  StateLoadFixture() : rom_(read_bytes(fixture("demo.gba"))), sha1_(sha1_of(rom_)) {
    const korvane::test::ProcessResult r =
        runner_.run_cartridge(fixture("demo.gba"), {"--frames", "5", "--dump-state", path()});
    EXPECT_EQ(r.code, 0) << r.err;
    machine_->load_cartridge(rom_.data(), rom_.size());
    bus_->save.configure_sram(32768);
    ppu_->frames = kNotLoaded;
  }

  static constexpr std::uint64_t kNotLoaded = 1000000;

  korvane::debug::SnapshotContext context() {
    korvane::debug::SnapshotContext ctx;
    ctx.bus = bus_;
    ctx.ppu = ppu_;
    ctx.rom_sha1 = sha1_.c_str();
    return ctx;
  }
  std::string path() const { return (runner_ / "demo.state").string(); }
  gba::GbaBus& bus() { return *bus_; }
  gba::GbaPpu& ppu() { return *ppu_; }

 private:
  korvane::test::KorvaneRunner runner_;
  std::vector<std::uint8_t> rom_;
  std::string sha1_;
  std::unique_ptr<gba::Machine> machine_ = std::make_unique<gba::Machine>();
  gba::GbaBus* bus_ = &machine_->bus;
  gba::GbaPpu* ppu_ = &machine_->ppu;
};

int pull_silence(void*, std::int16_t*, std::uint32_t count) { return static_cast<int>(count); }

// A looping clip of 700 playing at full gain and the game turned down to
// 50 % through a stream token; returns the clip's slot.
int overlay_playing_with_game_at_half() {
  gba_mod_audio_reset();
  gba_mod_audio_stop_all();
  const std::vector<std::int16_t> clip(64, 700);
  const int slot = gba_mod_audio_register_pcm_s16_mono(clip.data(), 64, 65536);
  EXPECT_NE(slot, 0);
  EXPECT_EQ(gba_mod_audio_set_enabled(slot, 1), 1);
  EXPECT_EQ(gba_mod_audio_play(slot, 100, 1), 1);
  engine::begin_stream_activation();
  const std::uint64_t token = gba_mod_audio_stream_register_s16_mono(pull_silence, nullptr);
  engine::end_stream_activation();
  EXPECT_EQ(gba_mod_audio_stream_set_native_gain_percent(token, 50), 1);
  return slot;
}

// One stereo frame of game value 100 on both sides, as the host hears it.
int heard_from_100() {
  std::int16_t frame[2] = {100, 100};
  gba_mod_audio_mix_stereo_at_rate(frame, 1, 65536);
  EXPECT_EQ(frame[0], frame[1]);
  return frame[0];
}

TEST(ModAudio, AStateFileLoadStopsEveryVoiceAndRestoresTheGameButKeepsTheClips) {
  StateLoadFixture machine;
  const int slot = overlay_playing_with_game_at_half();
  ASSERT_EQ(heard_from_100(), 750);

  const std::uint64_t epoch = g_runtime_state_epoch;
  std::uint64_t frame_sync = 0;
  std::string error;
  ASSERT_TRUE(korvane::load_state_file(machine.path(), machine.context(), &frame_sync, &error)) << error;
  EXPECT_NE(machine.ppu().frames, StateLoadFixture::kNotLoaded);
  EXPECT_EQ(frame_sync, machine.ppu().frames);
  EXPECT_GT(g_runtime_state_epoch, epoch);
  EXPECT_EQ(heard_from_100(), 100) << "no voice, full game volume";
  EXPECT_EQ(gba_mod_audio_play(slot, 100, 1), 1) << "the clip stays registered and enabled";
  EXPECT_EQ(heard_from_100(), 800);
  gba_mod_audio_reset();
}

TEST(ModAudio, AFailedStateFileLoadLeavesTheOverlayPlaying) {
  StateLoadFixture machine;
  overlay_playing_with_game_at_half();
  std::uint64_t frame_sync = 7;
  std::string error;
  EXPECT_FALSE(korvane::load_state_file(machine.path() + ".missing", machine.context(), &frame_sync, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(frame_sync, 7u);
  EXPECT_EQ(heard_from_100(), 750);
  gba_mod_audio_reset();
}

TEST(ModAudio, ARewindLoadLeavesTheVoicePlaying) {
  // Rewind steps back to a point of its history and applies only the
  // machine resets, without the mod-audio notice.
  StateLoadFixture machine;
  std::uint64_t frame_sync = 0;
  std::string error;
  ASSERT_TRUE(korvane::load_state_file(machine.path(), machine.context(), &frame_sync, &error)) << error;
  overlay_playing_with_game_at_half();
  const std::uint64_t frame = machine.ppu().frames;
  korvane::RewindHistory history(2, 1);
  history.start(frame);
  history.capture(frame, machine.context());
  ASSERT_EQ(history.step_back(frame + 60, machine.context(), &error),
            korvane::RewindHistory::StepBack::kLoaded)
      << error;
  frame_sync = 0;
  korvane::reset_after_state_load(machine.bus(), machine.ppu(), &frame_sync);
  EXPECT_EQ(frame_sync, frame);
  EXPECT_EQ(heard_from_100(), 750);
  gba_mod_audio_reset();
}

}  // namespace
