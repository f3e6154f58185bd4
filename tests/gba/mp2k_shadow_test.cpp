// The sound-driver re-mix over synthetic guest memory: a SoundInfo in IWRAM
// with its channel records, waves in the cartridge image, and FIFO bytes made
// by the tests.
#include "gba/enhance/mp2k_shadow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gba/audio/gba_audio.h"
#include "support/child_process.h"

namespace {

using gba::GbaAudio;
using gba::MemView;
using gba::Mp2kShadow;

// The SoundInfo address sits at IWRAM offset 0x1000, far below the pointer word at 0x03007FF0, so
// channel records growing up from it stay clear of that word. The driver address carries bit 0,
// the Thumb bit. Model calls take it as it stands, while calls that act as the CPU hook pass it
// with that bit cleared.
constexpr std::uint32_t kInfo = 0x03001000;
constexpr std::uint32_t kDriver = 0x03000401;
constexpr std::uint32_t kWave = 0x08000100;
const std::vector<gba::Mp2kSig> kSigs = {{0x200, kDriver}};

// Channel record status bytes.
constexpr std::uint8_t kStart = 0x80;
constexpr std::uint8_t kRelease = 0x40;
constexpr std::uint8_t kEcho = 0x04;
// The low two bits are one number and not separate flags: 3 is attack, 2 decay, 1 sustain. A test
// such as status & kDecay would also match an attacking channel, since 3 contains 2.
constexpr std::uint8_t kAttack = 0x03;
constexpr std::uint8_t kDecay = 0x02;
constexpr std::uint8_t kSustain = 0x01;

// The defaults describe a plain looping note that sustains at full volume on both sides, but with
// envelope 0. Tests name just the fields they care about. Designated initializers must follow
// declaration order, so moving a field here can stop the cases below from compiling.
struct Channel {
  std::uint8_t status = kSustain;
  std::uint8_t type = 0;
  std::uint8_t right = 255;
  std::uint8_t left = 255;
  std::uint8_t attack = 0;
  std::uint8_t decay = 0;
  std::uint8_t sustain = 0;
  std::uint8_t release = 0;
  std::uint8_t envelope = 0;
  std::uint8_t echo_volume = 0;
  std::uint8_t echo_length = 0;
  std::uint32_t count = 0;
  std::uint32_t frequency = 0x10000;
  std::uint32_t wave = kWave;
};

// Cartridge image, EWRAM and IWRAM with a running driver's SoundInfo: PCM
// frequency 13,379 Hz, 224 samples per frame, master volume 15.
struct Guest {
  // The image is just 64 KiB, so 0x0800FFFC is its last word and 0x0801FFFC is already unmapped.
  // The memory view test relies on that size.
  std::vector<std::uint8_t> rom = std::vector<std::uint8_t>(0x10000);
  std::vector<std::uint8_t> ewram = std::vector<std::uint8_t>(0x40000);
  std::vector<std::uint8_t> iwram = std::vector<std::uint8_t>(0x8000);

  // Builds the smallest state the model accepts. The word at 0x03007FF0 points to the record, the
  // identity marks a running driver, and offsets 6, 7, 16 and 20 hold the channel count, master
  // volume, samples per frame and PCM frequency. One looping wave of 100 samples is ready for
  // channels that keep the default wave address.
  Guest() {
    put32(0x03007FF0, kInfo);
    put32(kInfo, Mp2kShadow::kSoundInfoIdentRunning);
    put8(kInfo + 6, 12);
    put8(kInfo + 7, 15);
    put8(kInfo + 11, 7);
    put32(kInfo + 16, 224);
    put32(kInfo + 20, 13379);
    wave(kWave, 100, 0, true);
  }

  // Folds mirrors by masking, so 0x03007FF0 becomes IWRAM index 0x7FF0. There is no bounds check:
  // a cartridge address must fall inside the current size of the image, and any top byte other
  // than 2 or 3 is taken as cartridge.
  std::uint8_t* at(std::uint32_t address) {
    switch (address >> 24) {
      case 0x02:
        return &ewram[address & 0x3FFFF];
      case 0x03:
        return &iwram[address & 0x7FFF];
      default:
        return &rom[address & 0x1FFFFFF];
    }
  }
  void put8(std::uint32_t address, std::uint8_t v) { *at(address) = v; }
  // Stores the low byte first, as the guest does, whatever the host's byte order. The value
  // 0x11223344 at 0x03007FFC therefore leaves 0x11 in the last byte of IWRAM.
  void put32(std::uint32_t address, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) put8(address + i, static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // A wave header; the data bytes follow at address + 16.
  void wave(std::uint32_t address, std::uint32_t size, std::uint32_t loop_start, bool loop) {
    put8(address + 2, 0);
    put8(address + 3, loop ? 0x40 : 0);
    put32(address + 8, loop_start);
    put32(address + 12, size);
  }
  // Writes one 64-byte record; the first starts 80 bytes into the SoundInfo, so channel 3 lies at
  // 0x03001110. No driver code runs in these tests, so calling this between two frame hooks is how
  // a channel changes state from one driver frame to the next.
  void channel(int i, const Channel& c) {
    const std::uint32_t r = kInfo + 80 + 64 * i;
    put8(r + 0, c.status);
    put8(r + 1, c.type);
    put8(r + 2, c.right);
    put8(r + 3, c.left);
    put8(r + 4, c.attack);
    put8(r + 5, c.decay);
    put8(r + 6, c.sustain);
    put8(r + 7, c.release);
    put8(r + 9, c.envelope);
    put8(r + 12, c.echo_volume);
    put8(r + 13, c.echo_length);
    put32(r + 24, c.count);
    put32(r + 32, c.frequency);
    put32(r + 36, c.wave);
  }
  // The view holds raw pointers into the three vectors. The guest must outlive it, and a view
  // taken before the image is resized must not be used afterwards.
  MemView view() const {
    return {rom.data(), rom.size(), ewram.data(), ewram.size(), iwram.data(), iwram.size()};
  }
};

// The driver's gain of envelope x at master volume 15 and volume 255.
float gain_of(int x) { return static_cast<float>((((x * 16) >> 4) * 255) >> 8) / 256.0f; }

// Gives a bare model that knows one driver address, with no audio unit around it. Such tests call
// the frame hook and render themselves and so choose the clock values freely.
Mp2kShadow driver_shadow() {
  Mp2kShadow s;
  s.init(kSigs);
  return s;
}

// ---------------------------------------------------------------------------
// Memory view

TEST(Mp2kShadow, TheViewMapsWorkRamAndTheCartridgeByTopByte) {
  Guest g;
  g.put32(0x03007FFC, 0x11223344);
  g.put32(0x0203FFFC, 0x55667788);
  g.put32(0x0800FFFC, 0x99AABBCC);
  const MemView v = g.view();
  std::uint32_t w = 0;
  struct Case {
    std::uint32_t address;
    bool mapped;
    std::uint32_t value;
  };
  // Offsets come from the address modulo the region: 0x03FFFFFC folds to 0x7FFC in IWRAM, and
  // 0x0C00FFFC to 0xFFFC in the image. 0x0D00FFFC folds to 0x0100FFFC, far past 64 KiB, so it
  // fails. The image does not repeat at its own size.
  const Case cases[] = {
      {0x03007FFC, true, 0x11223344}, {0x03FFFFFC, true, 0x11223344},  // IWRAM mirrors
      {0x0203FFFC, true, 0x55667788}, {0x0800FFFC, true, 0x99AABBCC},
      {0x0C00FFFC, true, 0x99AABBCC}, {0x0D00FFFC, false, 0},  // image mirrors every 32 MiB
      {0x03007FFD, false, 0},                                  // runs past the end
      {0x0801FFFC, false, 0},         {0x0E000000, false, 0},
      {0x04000000, false, 0},         {0x00000000, false, 0},
  };
  for (const Case& c : cases) {
    w = 0;
    EXPECT_EQ(v.u32(c.address, w), c.mapped) << std::hex << c.address;
    if (c.mapped) {
      EXPECT_EQ(w, c.value) << std::hex << c.address;
    }
  }
  std::uint8_t b = 0;
  EXPECT_TRUE(v.u8(0x03007FFF, b));
  EXPECT_EQ(b, 0x11);
  EXPECT_EQ(MemView{}.slice(0x03000000, 1), nullptr);
}

// ---------------------------------------------------------------------------
// Arming

TEST(Mp2kShadow, TheEnvironmentSwitchOverridesTheSettingAtEveryConfigure) {
  struct Case {
    const char* value;
    bool enabled;
    bool armed;
  };
  // A set variable wins over the setting in both directions: "1" and "00" arm with the setting
  // off, and "0" disarms with it on. The comparison is with the exact text, as "00" shows. With
  // the variable unset the setting decides.
  const Case cases[] = {{"00", false, true}, {"", false, true},     {"1", false, true},
                        {"0", true, false},  {nullptr, true, true}, {nullptr, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The variable is set for a child process, so a case cannot change the environment that later
    // tests in this process see.
    korvane::test::in_child("KORVANE_AUDIO_SHADOW", c.value, [&c] {
      GbaAudio audio;
      testing::internal::CaptureStderr();
      // The memory pointers are null here, which shows that arming depends on the signatures and
      // the switch and does not look at guest memory.
      audio.configure_shadow(kSigs, nullptr, 0, nullptr, 0, nullptr, 0, c.enabled);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(audio.shadow_armed, c.armed);
      EXPECT_EQ(err, c.armed
                         ? "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix "
                           "on divergence)\n"
                         : "");
      // Without a driver nothing arms, whatever the switch says.
      GbaAudio none;
      none.configure_shadow({}, nullptr, 0, nullptr, 0, nullptr, 0, true);
      EXPECT_FALSE(none.shadow_armed);
    });
  }
}

TEST(Mp2kShadow, ThePlayersSwitchStartsAFreshRemixAndSaysSo) {
  GbaAudio audio;
  audio.configure_shadow(kSigs, nullptr, 0, nullptr, 0, nullptr, 0, false);
  // This holds only while KORVANE_AUDIO_SHADOW is unset in the environment the tests run in,
  // because a value such as "1" would override the false setting.
  ASSERT_FALSE(audio.shadow_armed);
  // Leftovers that a restart has to wipe. If enabling merely flipped the armed flag, the tick
  // count, the start mode and the clock stamp would keep these values, and the new re-mix would
  // begin with old state.
  audio.shadow.driver_ticks = 9;
  audio.shadow.start_at_count = true;
  audio.shadow_stamp = 500;

  testing::internal::CaptureStderr();
  audio.set_shadow_enabled(true);
  audio.set_shadow_enabled(true);  // already on: nothing
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[audio] MP2K shadow mixer ARMED by the player\n");
  EXPECT_TRUE(audio.shadow_armed);
  EXPECT_EQ(audio.shadow.driver_ticks, 0u);
  EXPECT_FALSE(audio.shadow.start_at_count);
  // The signatures given at configure time are kept while the re-mix is off, so enabling it later
  // can set up the driver again without a new configure call.
  EXPECT_EQ(audio.shadow.driver_count, 1);
  EXPECT_EQ(audio.shadow.driver_pcs[0], kDriver);
  EXPECT_EQ(audio.shadow_stamp, 0u);

  testing::internal::CaptureStderr();
  audio.set_shadow_enabled(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[audio] MP2K shadow mixer off by the player\n");
  EXPECT_FALSE(audio.shadow_armed);

  // A unit without a driver ignores the switch silently.
  GbaAudio none;
  none.configure_shadow({}, nullptr, 0, nullptr, 0, nullptr, 0, false);
  testing::internal::CaptureStderr();
  none.set_shadow_enabled(true);
  none.log_shadow_summary("exit");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(none.shadow_armed);
}

TEST(Mp2kShadow, HookAddressesDropTheThumbBitAndInitKeepsIt) {
  GbaAudio audio;
  const std::vector<gba::Mp2kSig> sigs = {
      {0, 0x03000401}, {0, 0x02000102}, {0, 0x03000200}, {0, 0x03000301}, {0, 0x03000500}};
  audio.configure_shadow(sigs, nullptr, 0, nullptr, 0, nullptr, 0, false);
  std::uint32_t pcs[5] = {};
  EXPECT_EQ(audio.shadow_hook_pcs(pcs, 0), 0u);
  // The hook list clears bit 0 alone: 0x03000401 becomes 0x03000400, and 0x02000102 passes through
  // unchanged. The model stores that second address as 0x02000100. The two lists can therefore
  // differ, and the hook list also returns the fifth signature.
  ASSERT_EQ(audio.shadow_hook_pcs(pcs, 2), 2u);
  EXPECT_EQ(pcs[0], 0x03000400u);
  EXPECT_EQ(pcs[1], 0x02000102u);
  EXPECT_EQ(audio.shadow_hook_pcs(pcs, 5), 5u);
  // The model keeps four; ARM addresses are word-aligned.
  EXPECT_EQ(audio.shadow.driver_count, 4);
  EXPECT_EQ(audio.shadow.driver_pcs[0], 0x03000401u);
  EXPECT_EQ(audio.shadow.driver_pcs[1], 0x02000100u);
}

// ---------------------------------------------------------------------------
// Driver frames

TEST(Mp2kShadow, FrameLengthFollowsTheTicksWithinItsBounds) {
  struct Case {
    std::uint64_t gap;
    std::uint32_t per_tick;
    bool restarts;
  };
  // The frame length is the gap between two hooks, held between 256 and 8192 slots. A gap of 40 is
  // too short to be a new frame, so the old length and the position within the frame survive. A
  // gap of 64 does count and is raised to 256.
  const Case cases[] = {{40, 1097, false}, {64, 256, true}, {2000, 2000, true}, {10000, 8192, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    Guest g;
    Mp2kShadow s = driver_shadow();
    s.frame_hook(g.view(), 1000, kDriver);
    // These overwrite whatever the first hook measured, so each case depends on its second gap
    // alone. 1097 is the natural frame length here: 224 samples times 65,536 / 13,379 slots. The
    // 30 shows whether the position was restarted.
    s.samples_per_tick = 1097;
    s.samples_since_tick = 30;
    s.frame_hook(g.view(), 1000 + c.gap, kDriver);
    EXPECT_EQ(s.samples_per_tick, c.per_tick);
    EXPECT_EQ(s.samples_since_tick, c.restarts ? 0u : 30u);
    // The tick counter goes up even for the gap that leaves the frame length alone.
    EXPECT_EQ(s.driver_ticks, 2u);
  }
}

TEST(Mp2kShadow, ACartridgeGivenAgainMeasuresItsFirstFrameFromTheNewClock) {
  Guest g;
  GbaAudio audio;
  audio.configure_shadow(kSigs, g.rom.data(), g.rom.size(), g.ewram.data(), g.ewram.size(), g.iwram.data(),
                         g.iwram.size(), false);
  audio.shadow.frame_hook(g.view(), 90000, kDriver);
  ASSERT_EQ(audio.shadow.last_tick_stamp, 90000u);
  // Configuring again must forget the stamp of 90,000. The hook at 1,097 then measures from zero
  // and gets 1,097; measured from the old stamp, the new time would lie before the previous tick.
  audio.configure_shadow(kSigs, g.rom.data(), g.rom.size(), g.ewram.data(), g.ewram.size(), g.iwram.data(),
                         g.iwram.size(), false);
  audio.shadow.frame_hook(g.view(), 1097, kDriver);
  EXPECT_EQ(audio.shadow.samples_per_tick, 1097u);
  EXPECT_EQ(audio.shadow.samples_since_tick, 0u);
}

TEST(Mp2kShadow, AMissingOrBrokenSoundInfoIsAStaleTick) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(Guest&);
  };
  const Case cases[] = {
      {"pointer outside work RAM", [](Guest& g) { g.put32(0x03007FF0, 0x08000000); }},
      {"identity of an idle driver", [](Guest& g) { g.put32(kInfo, 0x68736D53); }},
      {"no samples per frame", [](Guest& g) { g.put32(kInfo + 16, 0); }},
      {"no PCM frequency", [](Guest& g) { g.put32(kInfo + 20, 0); }},
      {"record cut by the end of IWRAM",
       [](Guest& g) {
         // Only 76 bytes are left from here to the end of IWRAM, fewer than the 80 that precede
         // the first channel record. The pointer and the identity are valid, so neither of those
         // is what makes the tick stale.
         g.put32(0x03007FB4, Mp2kShadow::kSoundInfoIdentRunning);
         g.put32(0x03007FF0, 0x03007FB4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guest g;
    g.channel(0, {.status = kSustain, .envelope = 100});
    Mp2kShadow s = driver_shadow();
    s.frame_hook(g.view(), 2000, kDriver);
    // The channel was already sustaining when the model first saw it. A voice is picked up in the
    // middle of a note and does not wait for a start bit.
    ASSERT_TRUE(s.voices[0].active);
    c.spoil(g);
    s.frame_hook(g.view(), 4000, kDriver);
    EXPECT_EQ(s.stale_ticks, 1u);
    // A stale tick is still a driver tick, so the summary can give stale ticks as a part of the
    // total.
    EXPECT_EQ(s.driver_ticks, 2u);
    EXPECT_TRUE(s.voices[0].active) << "voices keep their last state";
  }
  // A view without the pointer's word at all.
  Mp2kShadow s = driver_shadow();
  s.frame_hook(MemView{}, 2000, kDriver);
  EXPECT_EQ(s.stale_ticks, 1u);
  EXPECT_FALSE(s.sound_info_seen);
}

TEST(Mp2kShadow, EnvelopesFollowTheDriversRulesPerStatus) {
  struct Case {
    const char* what;
    Channel channel;
    // The envelope for the frame that begins at this hook, worked out from the previous value left
    // in the record. It becomes the gain at the start of the ramp.
    int now;  // -1: the voice fades
    // The envelope expected one frame later, found by applying the rules once more to the new
    // state. It becomes the gain at the end of the ramp.
    int next;
  };
  // Decay and release multiply by the rate and shift right by 8. At full attack the envelope is
  // 255 now, then (255 * 204) >> 8 = 203. An attack from 200 by 60 stops at 255, and the next step
  // already decays to (255 * 128) >> 8 = 127. A result at or below the sustain or echo level lands
  // on that level: a release of 200 by 16 gives 12, so the echo volume of 120 takes over. With no
  // level left to land on, the voice fades.
  const Case cases[] = {
      {"note start at full attack",
       {.status = kStart, .attack = 255, .decay = 204, .sustain = 100},
       255,
       203},
      {"note start", {.status = kStart, .attack = 40}, 40, 80},
      {"note start and stop", {.status = kStart | kRelease, .attack = 40}, -1, 0},
      {"attack reaching the top",
       {.status = kAttack, .attack = 60, .decay = 128, .sustain = 20, .envelope = 200},
       255,
       127},
      {"attack", {.status = kAttack, .attack = 60, .envelope = 100}, 160, 220},
      {"decay above sustain", {.status = kDecay, .decay = 128, .sustain = 50, .envelope = 200}, 100, 50},
      {"decay onto sustain", {.status = kDecay, .decay = 128, .sustain = 120, .envelope = 200}, 120, 120},
      {"decay onto echo", {.status = kDecay, .echo_volume = 30}, 30, 30},
      {"decay to nothing", {.status = kDecay}, -1, 0},
      {"release above echo",
       {.status = kRelease, .release = 128, .envelope = 200, .echo_volume = 10},
       100,
       50},
      {"release onto echo",
       {.status = kRelease, .release = 16, .envelope = 200, .echo_volume = 120},
       120,
       120},
      {"release to nothing", {.status = kRelease, .release = 0, .envelope = 200}, -1, 0},
      {"pseudo-echo", {.status = kEcho, .envelope = 70, .echo_length = 5}, 70, 70},
      {"pseudo-echo ending", {.status = kEcho, .envelope = 70, .echo_length = 1}, -1, 0},
      {"sustain", {.status = kSustain, .envelope = 90}, 90, 90},
      {"channel off", {.status = 0, .envelope = 90}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guest g;
    // The voice sounds first, so a fade shows as stopping.
    g.channel(0, {.status = kSustain, .envelope = 10});
    Mp2kShadow s = driver_shadow();
    s.frame_hook(g.view(), 2000, kDriver);
    g.channel(0, c.channel);
    s.frame_hook(g.view(), 4000, kDriver);
    const Mp2kShadow::Voice& v = s.voices[0];
    // Even a voice that must end stays active after the hook, because its gain still has to fall
    // to zero during rendering.
    EXPECT_TRUE(v.active);
    if (c.now < 0) {
      EXPECT_TRUE(v.stopping);
      EXPECT_EQ(v.gain_start[0], 0.0f);
      EXPECT_EQ(v.gain_end[1], 0.0f);
    } else {
      EXPECT_FALSE(v.stopping);
      EXPECT_EQ(v.gain_start[0], gain_of(c.now));
      EXPECT_EQ(v.gain_start[1], gain_of(c.now));
      EXPECT_EQ(v.gain_end[0], gain_of(c.next));
      EXPECT_EQ(v.gain_end[1], gain_of(c.next));
    }
  }
}

TEST(Mp2kShadow, GainsStepsAndVoicesTheRemixCannotPlay) {
  Guest g;
  g.put8(kInfo + 6, 3);  // three channels
  g.put8(kInfo + 7, 7);  // master volume 7
  // Index 0 of the gains is right and index 1 is left. The envelope gives (128 * 8) >> 4 = 64,
  // then (64 * 200) >> 8 = 50 on the right and (64 * 50) >> 8 = 12 on the left, each over 256. The
  // shifts drop fractions, so a floating-point shortcut would not match exactly.
  g.channel(0, {.status = kSustain, .type = 0x08, .right = 200, .left = 50, .envelope = 128});
  g.channel(1, {.status = kSustain, .type = 0x01, .envelope = 128});  // a PSG voice
  g.channel(2, {.status = kSustain, .type = 0x10, .envelope = 128});  // reversed
  g.channel(3, {.status = kSustain, .envelope = 128});                // beyond the channel count
  Mp2kShadow s = driver_shadow();
  for (int frame = 1; frame <= 3; ++frame) s.frame_hook(g.view(), 2000u * frame, kDriver);
  const Mp2kShadow::Voice& v = s.voices[0];
  EXPECT_EQ(v.gain_start[0], static_cast<float>((((128 * 8) >> 4) * 200) >> 8) / 256.0f);
  EXPECT_EQ(v.gain_start[1], static_cast<float>((((128 * 8) >> 4) * 50) >> 8) / 256.0f);
  // The channel's frequency field still holds its default of 0x10000, and type 0x08 makes the
  // model ignore it. The step is about 0.204 wave samples per slot.
  EXPECT_DOUBLE_EQ(v.step, 13379.0 / 65536.0) << "a fixed-rate sample plays at the PCM frequency";
  EXPECT_FALSE(s.voices[1].active);
  EXPECT_FALSE(s.voices[2].active);
  EXPECT_FALSE(s.voices[3].active);
  // Three frames with one reversed voice make 3. The PSG voice and the channel beyond the count
  // add nothing to this counter.
  EXPECT_EQ(s.unsupported_waves, 3u) << "the reversed wave counts once per driver frame";
  EXPECT_TRUE(s.sound_info_seen);
  EXPECT_DOUBLE_EQ(s.driver_ratio, 65536.0 / 13379.0);
}

TEST(Mp2kShadow, ANoteNeedsItsWholeWaveMapped) {
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint32_t size;
    std::uint32_t loop_start;
    std::uint32_t mapped;  // data bytes inside the image
    bool plays;
  };
  // A compressed block is 33 bytes: a start value, then 4-bit codes for 64 samples. For 100
  // samples the first block takes 33 bytes and the other 36 samples take 1 + 18, in all 52. A loop
  // start past the end is refused even though the header's loop flag is clear here.
  const Case cases[] = {
      {"compressed, 52 bytes", 0x20, 100, 0, 52, true}, {"compressed, 51 bytes", 0x20, 100, 0, 51, false},
      {"plain, 100 bytes", 0x00, 100, 0, 100, true},    {"plain, 99 bytes", 0x00, 100, 0, 99, false},
      {"empty wave", 0x00, 0, 0, 100, false},           {"loop past the end", 0x00, 100, 101, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guest g;
    // Ends the image right after the mapped data bytes, past 0x200 bytes of lead-in and the
    // 16-byte header. This must come before the view is taken, since resizing can move the
    // storage.
    g.rom.resize(0x200 + 16 + c.mapped);
    g.wave(0x08000200, c.size, c.loop_start, false);
    Mp2kShadow s = driver_shadow();
    Mp2kShadow::Voice v;
    EXPECT_EQ(s.note_on(v, g.view(), c.type, 0, 0x08000200), c.plays);
  }
  // A note starting on a wave that cannot be played counts and stays silent.
  Guest g;
  g.channel(0, {.status = kStart, .attack = 255, .wave = 0x09000000});
  Mp2kShadow s = driver_shadow();
  s.frame_hook(g.view(), 2000, kDriver);
  EXPECT_FALSE(s.voices[0].active);
  EXPECT_EQ(s.unsupported_waves, 1u);
}

TEST(Mp2kShadow, NotesStartAtZeroOrAtTheDriversCount) {
  Guest g;
  Mp2kShadow s = driver_shadow();
  Mp2kShadow::Voice v;
  // A block index left from an earlier note. Unless a new note resets it to -1, the decoder could
  // serve cached samples of the previous wave.
  v.block_index = 3;
  ASSERT_TRUE(s.note_on(v, g.view(), 0, 40, kWave));
  EXPECT_EQ(v.pos, 0.0);
  EXPECT_EQ(v.block_index, -1);
  EXPECT_TRUE(v.loop);
  EXPECT_EQ(v.data, kWave + 16);
  // With this flag the count of 40 in the record becomes the position. Without it, as above, the
  // same count is ignored and the note begins at 0.
  s.start_at_count = true;
  ASSERT_TRUE(s.note_on(v, g.view(), 0, 40, kWave));
  EXPECT_EQ(v.pos, 40.0);
  ASSERT_TRUE(s.note_on(v, g.view(), 0, 4000, kWave));
  EXPECT_EQ(v.pos, 100.0) << "clamped to the wave's size";
}

// ---------------------------------------------------------------------------
// Samples

TEST(Mp2kShadow, CompressedBlocksDecodeOnceAndStayCached) {
  Guest g;
  const std::uint32_t data = 0x08000400;
  // Block 0 starts at 10; codes 1 (+1), 2 (+4), 8 (-64), 15 (-1) repeat.
  g.put8(data, 10);
  for (std::uint32_t i = 1; i < 33; ++i) g.put8(data + i, 0x21);
  g.put8(data + 2, 0x81);   // j = 2 takes the high nibble (8), j = 3 the low (1)
  g.put8(data + 33, 0xF0);  // block 1 starts at -16
  Mp2kShadow s = driver_shadow();
  Mp2kShadow::Voice v;
  v.data = data;
  v.size = 128;
  v.dpcm = true;
  // The start value is sample 0 itself. Sample 1 uses the low nibble of the next byte, whose high
  // nibble goes unused: 10 + 1 = 11. Sample 2 then subtracts 64 to give -53, and sample 3 adds 1
  // to give -52.
  EXPECT_EQ(s.fetch(v, g.view(), 0), 10.0f);
  EXPECT_EQ(s.fetch(v, g.view(), 1), 11.0f);
  EXPECT_EQ(s.fetch(v, g.view(), 2), 11.0f - 64.0f);
  EXPECT_EQ(s.fetch(v, g.view(), 3), 11.0f - 64.0f + 1.0f);
  EXPECT_EQ(v.block_index, 0);
  g.put8(data, 99);  // the cached block is not read again
  EXPECT_EQ(s.fetch(v, g.view(), 0), 10.0f);
  // 64 samples make a block, so this index moves on to the block at byte 33. Just one decoded
  // block is held per voice, and it replaces block 0.
  EXPECT_EQ(s.fetch(v, g.view(), 64), -16.0f);
  EXPECT_EQ(v.block_index, 1);
  // Deltas wrap as signed bytes: 127 + 1 gives -128.
  g.put8(data + 66, 127);
  g.put8(data + 67, 0x01);
  // Index 128 equals the voice's size and still decodes, so fetch does not check the size. Staying
  // within the wave is up to its caller.
  EXPECT_EQ(s.fetch(v, g.view(), 128), 127.0f);
  EXPECT_EQ(s.fetch(v, g.view(), 129), -128.0f);
  // An unmapped block reads 0 and caches nothing.
  v.data = 0x0800FFF0;
  EXPECT_EQ(s.fetch(v, g.view(), 0), 0.0f);
  EXPECT_EQ(v.block_index, 2);
}

TEST(Mp2kShadow, VoicesInterpolateAndLoop) {
  Guest g;
  const std::uint32_t data = kWave + 16;
  const std::int8_t bytes[4] = {0, 64, -64, 32};
  for (int i = 0; i < 4; ++i) g.put8(data + i, static_cast<std::uint8_t>(bytes[i]));
  Mp2kShadow s = driver_shadow();
  Mp2kShadow::Voice v;
  v.data = data;
  v.size = 4;
  v.loop_start = 1;
  v.loop = true;
  v.step = 0.5;
  // The bytes scale by 1/128 to 0, 0.5, -0.5 and 0.25, and each call moves half a sample. At
  // position 3.5 the right-hand neighbour is the loop start and not the byte after the end: (0.25
  // + 0.5) / 2 = 0.375. Position 4 then wraps to 1 and gives 0.5.
  const float expected[] = {0.0f, 0.25f, 0.5f, 0.0f, -0.5f, -0.125f, 0.25f, 0.375f, 0.5f, 0.0f};
  for (float e : expected) EXPECT_FLOAT_EQ(s.sample_voice(v, g.view()), e);
  // A wave that does not loop ends in silence and stays put.
  v.loop = false;
  v.pos = 4.25;
  EXPECT_EQ(s.sample_voice(v, g.view()), 0.0f);
  EXPECT_EQ(v.pos, 4.25);
  // The last sample of a wave that does not loop pairs with itself.
  v.pos = 3.5;
  EXPECT_FLOAT_EQ(s.sample_voice(v, g.view()), 0.25f);
}

// ---------------------------------------------------------------------------
// Rendering

TEST(Mp2kShadow, TheEnvelopeRampsSmoothlyAcrossTheDriverFrame) {
  Guest g;
  for (std::uint32_t i = 0; i < 100; ++i) g.put8(kWave + 16 + i, 64);
  // Frequency 0 keeps the voice on one sample, and every sample is 64 / 128 = 0.5. The output
  // therefore changes with the gain alone.
  g.channel(0, {.status = kStart, .attack = 255, .frequency = 0});
  Mp2kShadow s = driver_shadow();
  s.frame_hook(g.view(), 2000, kDriver);
  g.channel(0, {.status = kAttack, .attack = 100, .envelope = 0, .frequency = 0});
  s.frame_hook(g.view(), 4000, kDriver);  // a frame of 2,000 slots, gain 100/256 to 200/256
  std::string message;
  float left = 0;
  float right = 0;
  for (int i = 0; i < 1000; ++i) s.render(g.view(), 0, 0, left, right, message);
  // Halfway through the frame the target is halfway, and the smoothing lags
  // about 20 slots behind it.
  const float start = gain_of(100);
  const float end = gain_of(200);
  EXPECT_NEAR(s.voices[0].gain_now[0], start + (end - start) * 980.0f / 2000.0f, 0.003f);
  // The output is the sample times the smoothed gain, times a quarter, which leaves headroom for
  // several voices. At a gain near 0.58 that is about 0.072.
  EXPECT_NEAR(right, 0.5f * s.voices[0].gain_now[0] * 0.25f, 1e-6f);
  EXPECT_EQ(s.samples_since_tick, 1000u);
}

TEST(Mp2kShadow, ReverbReadsTheHistoryOnlyWhenTheDriverAsksForIt) {
  Guest g;
  for (int reverb : {0, 64}) {
    SCOPED_TRACE(reverb);
    Mp2kShadow s = driver_shadow();
    // A constant history makes the reverb independent of which earlier slots it reads. With reverb
    // 64 the result is 2 * 64 / 512 = 0.25, or 0.0625 after the output's quarter scale. The
    // outputs start at 1 so that a slot with no sound must visibly overwrite them.
    std::fill(s.history.begin(), s.history.end(), 0.5f);
    s.reverb = static_cast<std::uint8_t>(reverb);
    s.history_pos = 7;
    std::string message;
    float left = 1;
    float right = 1;
    s.render(g.view(), 0, 0, left, right, message);
    // No voice sounds, so everything heard comes from the history.
    const float rv = reverb == 0 ? 0.0f : 2.0f * 64.0f / 512.0f;
    EXPECT_FLOAT_EQ(left, rv * 0.25f);
    EXPECT_FLOAT_EQ(right, rv * 0.25f);
    // The history stores two values per slot, so position 7 writes from index 14. The write takes
    // place with reverb 0 too, where it replaces 0.5 by 0.
    EXPECT_FLOAT_EQ(s.history[14], rv) << "the reference of this slot is written";
    EXPECT_EQ(s.history_pos, 8u);
  }
}

TEST(Mp2kShadow, TheReferenceHoldsSamplesAtTheDriversRateAndIsClamped) {
  Guest g;
  for (std::uint32_t i = 0; i < 100; ++i) g.put8(kWave + 16 + i, static_cast<std::uint8_t>(i));
  g.channel(0, {.status = kStart, .type = 0x08, .attack = 255});
  g.channel(1, {.status = kStart, .type = 0x08, .attack = 255});
  Mp2kShadow s = driver_shadow();
  s.frame_hook(g.view(), 2000, kDriver);
  std::string message;
  float left = 0;
  float right = 0;
  for (int i = 0; i < 4; ++i) s.render(g.view(), 0, 0, left, right, message);
  // 65,536 / 13,379 = 4.9 slots per driver sample: slots 0-3 hold sample 0
  // while the enhanced output already moves.
  EXPECT_EQ(s.history[2 * 3], 0.0f);
  EXPECT_GT(right, 0.0f);
  s.render(g.view(), 0, 0, left, right, message);
  EXPECT_GT(s.history[2 * 4], 0.0f);
  // Two loud voices sum past full scale; the reference stops at 127/128.
  s.voices[0].pos = s.voices[1].pos = 99;
  s.voices[0].hold_left = s.voices[1].hold_left = 0;
  s.render(g.view(), 0, 0, left, right, message);
  EXPECT_FLOAT_EQ(s.history[2 * 5], 127.0f / 128.0f);
}

TEST(Mp2kShadow, AFadingVoiceTurnsOffOnceSilent) {
  Guest g;
  for (std::uint32_t i = 0; i < 100; ++i) g.put8(kWave + 16 + i, 100);
  g.channel(0, {.status = kStart, .attack = 255});
  Mp2kShadow s = driver_shadow();
  s.frame_hook(g.view(), 2000, kDriver);
  g.channel(0, {.status = kSustain, .envelope = 255});
  s.frame_hook(g.view(), 3000, kDriver);
  std::string message;
  float left = 0;
  float right = 0;
  // Lets the smoothed gain climb first. Without these slots it would still be near zero when the
  // channel goes off, and the length of the fade would say nothing.
  for (int i = 0; i < 400; ++i) s.render(g.view(), 0, 0, left, right, message);
  g.channel(0, {.status = 0});
  s.frame_hook(g.view(), 5000, kDriver);
  ASSERT_TRUE(s.voices[0].stopping);
  int slots = 0;
  // The slot limit ends the loop if the voice never turns off, so a regression shows up as a
  // failed check and not as a hang.
  while (s.voices[0].active && slots < 10000) {
    s.render(g.view(), 0, 0, left, right, message);
    ++slots;
  }
  EXPECT_FALSE(s.voices[0].active);
  EXPECT_FALSE(s.voices[0].stopping);
  EXPECT_EQ(s.voices[0].gain_now[0], 0.0f);
  EXPECT_GT(slots, 100) << "the gain falls smoothly";
  EXPECT_LT(slots, 400);
}

// ---------------------------------------------------------------------------
// The mixer's re-mix branch

constexpr std::uint32_t kSoundCntH = 0x082;
// Register offsets within the I/O area. Bit 7 of SOUNDCNT_X is the master sound enable, and the
// top two bits of SOUNDBIAS choose the output rate: 0x4200 gives 65,536 slots per second and
// 0x0200 gives 32,768.
constexpr std::uint32_t kSoundCntX = 0x084;
constexpr std::uint32_t kSoundBias = 0x088;

// A unit armed over `g`, its clock at 65,536 slots per second.
std::unique_ptr<GbaAudio> armed_unit(const Guest& g, std::uint16_t bias = 0x4200) {
  // The unit keeps pointers into the guest's vectors, so the guest must outlive it. Arming prints
  // a line to stderr, which is why callers capture the stream around this call.
  auto audio = std::make_unique<GbaAudio>();
  audio->configure_shadow(kSigs, g.rom.data(), g.rom.size(), g.ewram.data(), g.ewram.size(), g.iwram.data(),
                          g.iwram.size(), true);
  audio->write_io8(kSoundCntX, 0x80);
  audio->write_io16(kSoundBias, bias);
  return audio;
}

TEST(Mp2kShadowMixer, AtAnyOtherRateTheRemixNeitherRendersNorReadsTheDriver) {
  Guest g;
  g.channel(0, {.status = kSustain, .envelope = 100});
  testing::internal::CaptureStderr();
  auto audio = armed_unit(g, 0x0200);  // 32,768 slots per second
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(audio->shadow_armed);
  // The clock runs for 10,240 cycles. At 512 cycles per slot that is 20 slots, and none of them
  // reaches the re-mix. After the switch to 256 cycles per slot the same span gives the 40 slots
  // checked below, and the stamp starts from those.
  audio->tick(1024 * 10);
  audio->shadow_driver_tick(kDriver & ~1u, true);
  EXPECT_EQ(audio->shadow_slots, 0u);
  EXPECT_EQ(audio->shadow.driver_ticks, 0u);

  audio->write_io16(kSoundBias, 0x4200);
  audio->tick(1024 * 10);
  EXPECT_EQ(audio->shadow_slots, 40u);
  EXPECT_EQ(audio->shadow_stamp, 40u);
  audio->shadow_driver_tick(kDriver & ~1u, true);
  EXPECT_EQ(audio->shadow.driver_ticks, 1u);
  EXPECT_EQ(audio->shadow.driver_pcs[0], kDriver);
  EXPECT_EQ(audio->live_slots, 0u) << "nothing is heard before the verifier agrees";
}

TEST(Mp2kShadowMixer, ALiveSlotPlaysTheRemixThroughEachFifosVolumeAndRouting) {
  struct Case {
    const char* what;
    std::uint16_t cnt_h;
  };
  // SOUNDCNT_H: bit 2 A full, bit 3 B full, bits 8/9 A right/left, bits 12/13
  // B right/left.
  const Case cases[] = {
      {"A right, B left", 0x2100}, {"A left, B right", 0x1200}, {"both to both, full", 0x330C},
      {"A only, half", 0x0300},    {"nothing routed", 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guest g;
    for (std::uint32_t i = 0; i < 100; ++i) g.put8(kWave + 16 + i, static_cast<std::uint8_t>(100 - 2 * i));
    g.channel(0, {.status = kStart, .right = 255, .left = 90, .attack = 255});
    g.channel(1, {.status = kStart, .right = 40, .left = 255, .attack = 200, .frequency = 0x8000});
    testing::internal::CaptureStderr();
    auto audio = armed_unit(g);
    testing::internal::GetCapturedStderr();
    audio->write_io16(kSoundCntH, c.cnt_h);
    audio->shadow.frame_hook(audio->shadow_view, 2000, kDriver);
    // Sets the verifier's verdict by hand, so the test reaches the live branch without first
    // feeding it enough matching audio.
    audio->shadow.verifier.live = true;
    // The FIFO samples differ from the re-mix on purpose. Were they to leak into a live slot, the
    // frame would no longer match the twin's output.
    audio->fifo[0].samples[0] = 50;
    audio->fifo[1].samples[0] = -20;
    float out_left = 0;
    float out_right = 0;
    std::string message;
    // A few slots first, so the smoothed gains have risen.
    for (int slot = 0; slot < 3; ++slot)
      audio->shadow.render(audio->shadow_view, 0, 0, out_left, out_right, message);
    // The copy must be made after the warm-up and before mix_slot. Both models then render the
    // same slot from the same state, and the twin predicts what the unit will play. It gets the
    // same two FIFO samples for the same reason.
    Mp2kShadow twin = audio->shadow;
    twin.render(audio->shadow_view, 50, -20, out_left, out_right, message);

    const std::uint64_t live_before = audio->live_slots;
    audio->mix_slot(0);
    EXPECT_EQ(audio->live_slots, live_before + 1);
    EXPECT_NE(out_right, 0.0f);
    // The re-mix's right side takes the place of FIFO A and its left side that of FIFO B. A value
    // of 0.25, one voice at full scale, times 512 is 128, the size of a FIFO sample. The volume
    // bit then scales it by 4 or by 2, as for the hardware FIFOs.
    const float ra = out_right * 512.0f * ((c.cnt_h & 4) ? 4.0f : 2.0f);
    const float lb = out_left * 512.0f * ((c.cnt_h & 8) ? 4.0f : 2.0f);
    const float dl = ((c.cnt_h & 0x200) ? ra : 0.0f) + ((c.cnt_h & 0x2000) ? lb : 0.0f);
    const float dr = ((c.cnt_h & 0x100) ? ra : 0.0f) + ((c.cnt_h & 0x1000) ? lb : 0.0f);
    // The mixer's last step: scale by 48, drop the fraction toward zero and limit to 16 bits. Both
    // FIFOs at full scale and full volume would give 1024 * 48 = 49,152, which is held at 32,767.
    const auto clamp = [](float v) {
      return std::clamp(static_cast<int>(std::trunc(v * 48.0f)), -32767, 32767);
    };
    // A frame packs left into the low 16 bits and right into the high 16.
    const GbaAudio::StereoFrame frame = audio->event_frames[0];
    EXPECT_EQ(static_cast<std::int16_t>(frame & 0xFFFF), clamp(dl));
    EXPECT_EQ(static_cast<std::int16_t>(frame >> 16), clamp(dr));
    EXPECT_EQ(audio->event_caps[0].direct_a, 0) << "the FIFOs are not in a live slot's mix";
    EXPECT_TRUE(audio->psg_filter_left.primed);
  }
}

TEST(Mp2kShadowMixer, ANotLiveSlotPlaysTheHardwareFifosAndReportsReverts) {
  Guest g;
  testing::internal::CaptureStderr();
  auto audio = armed_unit(g);
  testing::internal::GetCapturedStderr();
  audio->write_io16(kSoundCntH, 0x3300);
  audio->fifo[0].samples[0] = 50;
  audio->fifo[1].samples[0] = -20;
  // A live slot leaves this flag set. Setting it by hand shows that a hardware slot clears it
  // again.
  audio->psg_filter_left.primed = true;
  // Stands in for a message from the verifier. The mixer prints it once and then empties it, so
  // the next slot does not repeat the line.
  audio->shadow.verifier.message = "level drifted";
  const std::uint64_t slots_before = audio->shadow_slots;
  testing::internal::CaptureStderr();
  audio->mix_slot(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[audio] MP2K shadow DEGRADED: level drifted\n");
  // Both FIFOs play at half volume on both sides, so the sum is 100 - 40 = 60, and 60 * 48 =
  // 2,880.
  const std::int16_t both = (50 * 2 - 20 * 2) * 48;
  EXPECT_EQ(static_cast<std::int16_t>(audio->event_frames[0] & 0xFFFF), both);
  EXPECT_EQ(static_cast<std::int16_t>(audio->event_frames[0] >> 16), both);
  // The re-mix renders and counts its slot even while the hardware sound is played, since the
  // verifier needs it for comparison.
  EXPECT_EQ(audio->shadow_slots, slots_before + 1);
  EXPECT_EQ(audio->live_slots, 0u);
  EXPECT_FALSE(audio->psg_filter_left.primed);
  EXPECT_TRUE(audio->shadow.verifier.message.empty());
}

TEST(Mp2kShadowMixer, TheSummaryReportsLiveShareTimeAndCounters) {
  Guest g;
  testing::internal::CaptureStderr();
  auto audio = armed_unit(g);
  audio->log_shadow_summary("exit");  // nothing rendered yet
  // The same capture also holds the line printed on arming, so the test looks for the summary's
  // own mark and cannot expect empty output.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("(exit)"), std::string::npos);
  // At 65,536 slots per second 131,072 slots are 2.0 seconds, and 98,304 of them are 75.0%.
  audio->shadow_slots = 131072;
  audio->live_slots = 98304;
  audio->shadow.driver_ticks = 120;
  audio->shadow.stale_ticks = 2;
  audio->shadow.verifier.reverts = 1;
  audio->shadow.unsupported_waves = 3;
  testing::internal::CaptureStderr();
  audio->log_shadow_summary("background");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[audio] MP2K shadow (background): live 75.0% of 2.0 s, driver ticks 120 (stale 2), reverts 1, "
            "unsupported waves 3\n");
}

}  // namespace
