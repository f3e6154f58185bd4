// The sound-driver re-mix: a higher-quality rendering of the MP2K driver's
// voices that may be heard in place of the Direct Sound FIFOs.
//
// The driver mixes up to twelve sampled voices into the FIFOs at its own low
// PCM rate (13,379 Hz until its SoundInfo says otherwise), nearest-sample and
// with one envelope value per frame. Once per driver frame, when the driver's
// main routine is dispatched, the re-mix reads the driver's live SoundInfo
// and channel records from guest memory; then, in every 65,536 Hz output
// slot, it resamples each voice from its sample data with linear
// interpolation, ramps the envelope across the driver frame and mixes in
// floating point. Beside that enhanced output it keeps a reference output, a
// model of what the driver itself writes into the FIFOs, which the verifier
// compares with the bytes the hardware actually plays. The mixer takes the
// re-mix only while the verifier says the two agree.
//
// Guest memory is read through a view of the cartridge image, EWRAM
// (0x02000000-0x02040000) and IWRAM (0x03000000-0x03008000); anything else
// reads as unmapped. Everything runs on the machine thread and `render`
// allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gba/enhance/audio_shadow.h"
#include "gba/enhance/gba_m4a.h"

namespace gba {

// A read-only view of the cartridge image, EWRAM and IWRAM by guest address.
struct MemView {
  const std::uint8_t* rom = nullptr;
  std::uint64_t rom_size = 0;
  const std::uint8_t* ewram = nullptr;
  std::uint64_t ewram_size = 0;
  const std::uint8_t* iwram = nullptr;
  std::uint64_t iwram_size = 0;

  // A pointer to `length` mapped bytes from `address`, or null.
  const std::uint8_t* slice(std::uint32_t address, std::uint64_t length) const;
  // A little-endian word at any alignment; false when not all four bytes
  // are mapped.
  bool u32(std::uint32_t address, std::uint32_t& out) const;
  bool u8(std::uint32_t address, std::uint8_t& out) const;
};

// The delta of each 4-bit code of the compressed sample form.
inline constexpr std::int8_t kDpcmLut[16] = {0, 1, 4, 9, 16, 25, 36, 49, -64, -49, -36, -25, -16, -9, -4, -1};

struct Mp2kShadow {
  static constexpr std::uint32_t kVoices = 12;
  // One driver frame at 65,536 Hz and 60 frames per second, rounded.
  static constexpr std::uint32_t kFrameSlots = 1097;
  // History entries: the longest DMA buffer period of 16 frames.
  static constexpr std::uint32_t kHistoryEntries = 16 * kFrameSlots;
  static constexpr std::uint32_t kSoundInfoIdentRunning = 0x68736D54;

  struct Voice {
    bool active = false;
    std::uint32_t data = 0;  // guest address of the first sample
    std::uint32_t size = 0;  // samples
    std::uint32_t loop_start = 0;
    bool loop = false;
    bool dpcm = false;
    double pos = 0.0;
    double step = 0.0;
    // Right, left.
    float gain_start[2] = {};
    float gain_end[2] = {};
    float gain_now[2] = {};
    std::int32_t block_index = -1;
    std::int8_t block[64] = {};
    // The sample as the driver outputs it, held at the driver's rate.
    float held = 0.0f;
    double hold_left = 0.0;
    bool stopping = false;
  };

  std::uint32_t driver_pcs[4] = {};
  std::uint8_t driver_count = 0;
  bool sound_info_seen = false;
  std::uint64_t driver_ticks = 0;
  std::uint64_t stale_ticks = 0;
  std::uint64_t unsupported_waves = 0;
  Voice voices[kVoices];
  std::uint32_t samples_since_tick = 0;
  std::uint32_t samples_per_tick = kFrameSlots;
  std::uint64_t last_tick_stamp = 0;
  std::uint8_t reverb = 0;
  std::uint8_t dma_period = 7;
  // kHistoryEntries (right, left) pairs of the reference output.
  std::vector<float> history;
  std::uint64_t history_pos = 0;
  ShadowVerifier verifier;
  bool start_at_count = false;
  std::uint32_t toggle_strikes = 0;
  double driver_ratio = 65536.0 / 13379.0;

  Mp2kShadow();

  // Takes the driver routine addresses; the rest of the state stays.
  void init(const std::vector<Mp2kSig>& sigs);
  // One execution of the driver's main routine at re-mix clock `stamp`.
  void frame_hook(const MemView& view, std::uint64_t stamp, std::uint32_t pc);
  bool note_on(Voice& voice, const MemView& view, std::uint8_t type, std::uint32_t count, std::uint32_t wave);
  // Sample `index` of the voice's wave, -128..127; 0 where unmapped.
  float fetch(Voice& voice, const MemView& view, std::uint32_t index);
  // The voice's next interpolated sample, -1..1, advancing its position.
  float sample_voice(Voice& voice, const MemView& view);
  // One slot, given the slot's signed FIFO A and FIFO B bytes. `message`
  // receives the verifier's revert message, if any.
  void render(const MemView& view, std::int8_t a, std::int8_t b, float& out_left, float& out_right,
              std::string& message);
  // The re-mix may be heard.
  bool live() const { return sound_info_seen && verifier.live; }
};

}  // namespace gba
