// The presenter of a windowed run: what the window shows each frame and
// when, over the run's HostWindow. It keeps the view's picture (the frame
// buffer), chooses the picture source (the high-resolution frame when the
// video unit has one, else the emulated frame, which a frame source of the
// game layer may replace with a picture of its own), hands the sound off to
// the audio device and paces the frames. Internal to the run driver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/frame_pacer.h"
#include "app/run_options.h"

namespace gba {
class GbaAudio;
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace korvane {

class HostWindow;

// A picture source the game layer supplies: given the view's picture, the
// hook may hand back a frame of its own for the window to show, and ask for
// more than one present a frame.
struct GameFrameSource {
  bool (*present_frame)(RunOptions::PresentFrame*) = nullptr;
  int (*presents_per_frame)() = nullptr;
};

class Presenter {
 public:
  // `internal_resolution` is the run's setting, which the menu can change;
  // `resolution_allowed` is the game's predicate for it.
  Presenter(GameFrameSource game_source, const std::int32_t* internal_resolution,
            bool (*resolution_allowed)(int, int));

  // A windowed run's window, once it is open, and its pacing at `fps`.
  void attach_window(HostWindow* window, double fps, bool uncapped);
  // The sound hand-off starts at the runtime's state epoch as it stands.
  void note_state_epoch();

  // The view's picture, sized to the view (a new geometry resizes it).
  std::vector<std::uint8_t>& frame_buffer() { return frame_buffer_; }
  // Null while the run is not paced.
  FramePacer* pacer() { return pacer_ ? &*pacer_ : nullptr; }
  // Resets the pacer of a paced run that waits for frames.
  void reset_capped_pacer();
  std::uint64_t high_resolution_presents() const { return hd_presents_; }

  // The new frame's picture into the frame buffer: the latched frame, or
  // drawn again when it is missing or the view's geometry just changed.
  void draw(gba::GbaBus& bus, gba::GbaPpu& ppu, bool view_changed);
  // Shows the picture from the chosen source.
  void present(gba::GbaPpu& ppu);
  // The game source's further presents within one frame, each at its phase
  // of the frame; none while fast-forwarding or uncapped.
  void present_extra_subframes(const gba::GbaPpu& ppu, bool fast_forward);
  // Hands the sound of the frame to the audio device (drained and dropped
  // while fast-forwarding); a state load since the last hand-off empties the
  // device first.
  void pump_audio(gba::GbaAudio& audio, bool fast_forward);
  // After a pause: neither a burst of frames nor sound from before it.
  void resume_after_pause(gba::GbaAudio& audio);
  // The frame to wait for before the next one (`delta` new frames).
  void wait_for_next_frame(std::uint64_t delta);

 private:
  void fill_request(RunOptions::PresentFrame& request, const gba::GbaPpu& ppu) const;

  GameFrameSource game_source_;
  const std::int32_t* internal_resolution_;
  bool (*resolution_allowed_)(int, int);
  HostWindow* window_ = nullptr;
  std::optional<FramePacer> pacer_;
  std::vector<std::uint8_t> frame_buffer_;
  std::array<std::int16_t, 2 * 2048> audio_block_{};
  std::uint64_t hd_presents_ = 0;
  std::uint64_t last_audio_epoch_ = 0;
};

}  // namespace korvane
