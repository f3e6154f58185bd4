// The AUD0 section body: layout, round trip, restored rates and damaged
// bodies.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "gba/audio/gba_audio.h"

namespace {

using gba::GbaAudio;
using korvane::base::SnapshotReader;
using korvane::base::SnapshotWriter;
using korvane::test::drain_all;
using korvane::test::le16;
using korvane::test::le32;
using korvane::test::play_constant_wave;

// Offsets inside the body.
constexpr std::size_t kCh2 = 36;
// Channel 1 takes 36 bytes, 28 for the square record and 8 for the sweep, and channel 2 is a
// square record alone: 36 + 28 = 64.
constexpr std::size_t kCh3 = 64;
constexpr std::size_t kCh4 = 88;
constexpr std::size_t kWaveRam = 112;
constexpr std::size_t kMaster = 144;
constexpr std::size_t kFifoA = 156;
// A FIFO record is 60 bytes: eight 32-bit words, then write, read and count at 32 to 34, the shift
// word at 36, the bytes remaining at 40 and the samples from 41.
constexpr std::size_t kFifoB = 216;
constexpr std::size_t kFlags = 276;
constexpr std::size_t kSoundbias = 284;
// soundbias takes only two bytes, so the 32-bit fields from here on are not aligned to four. They
// have to be read and written byte by byte.
constexpr std::size_t kCyclesPerSample = 286;
constexpr std::size_t kAccumulator = 290;
constexpr std::size_t kCapacity = 294;
constexpr std::size_t kRing = 298;
// The ring holds 16,384 frames of 4 bytes: 298 + 65,536 = 65,834. The two ring indices and the
// frame count after it take 8 bytes each.
constexpr std::size_t kRingWrite = 65834;
constexpr std::size_t kRingRead = 65842;
constexpr std::size_t kGenerated = 65850;
constexpr std::size_t kEventFrames = 65858;
// Sixteen staged frames of 4 bytes fill the gap from 65,858 to here, and these last 4 bytes bring
// the body to 65,926.
constexpr std::size_t kSlotsDone = 65922;

std::vector<std::uint8_t> body_of(const GbaAudio& audio) {
  SnapshotWriter w;
  audio.serialize(w);
  return w.take();
}

bool load(GbaAudio& audio, const std::vector<std::uint8_t>& body) {
  SnapshotReader r(body.data(), body.size());
  audio.deserialize(r);
  return r.ok;
}

void put8(std::vector<std::uint8_t>& body, std::size_t at, std::uint8_t v) { body[at] = v; }
// Low byte first, so 2,048 becomes 0x00, 0x08. The index is not checked, so the offset must lie
// inside the body.
void put16(std::vector<std::uint8_t>& body, std::size_t at, std::uint16_t v) {
  body[at] = static_cast<std::uint8_t>(v);
  body[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& body, std::size_t at, std::uint32_t v) {
  put16(body, at, static_cast<std::uint16_t>(v));
  put16(body, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::vector<std::uint8_t>& body, std::size_t at, std::uint64_t v) {
  put32(body, at, static_cast<std::uint32_t>(v));
  put32(body, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// A unit in the middle of things: every channel sounding, both FIFOs
// holding words and playing, frames in the ring, slots of the current event
// already mixed.
std::unique_ptr<GbaAudio> busy_unit() {
  auto audio = std::make_unique<GbaAudio>();
  // Master enable goes first, because the hardware ignores writes to the channel registers while
  // it is off.
  audio->write_io8(0x84, 0x80);
  audio->write_io16(0x80, 0xFF77);
  audio->write_io16(0x82, 0x7A0E);  // A left on timer 0, B right and left on timer 1
  // Sets soundbias to 0x4200, whose upper bits select 256 cycles per sample, so an event of 1,024
  // cycles holds 4 slots.
  audio->write_io8(0x89, 0x42);
  audio->write_io8(0x60, 0x27);
  audio->write_io16(0x62, 0x0F80);
  audio->write_io16(0x64, 0x8700);
  audio->write_io16(0x68, 0xA740);
  audio->write_io16(0x6C, 0x8600);
  // Bank 0 is selected for play here, so this byte lands in bank 1, at wave RAM byte 16. The
  // helper below then fills only bank 0, and the layout test finds 0x5A still there.
  audio->write_io8(0x90, 0x5A);
  play_constant_wave(*audio, 0x3C);
  audio->write_io8(0x70, 0xA0);
  audio->write_io16(0x78, 0xC000);
  audio->write_io16(0x7C, 0x8021);
  // Each FIFO gets 24 bytes and the loop after this gives each timer 20 overflows, one sample
  // each, so neither FIFO runs empty.
  for (std::uint32_t i = 0; i < 6; ++i) {
    audio->write_io32(0xA0, 0x11223344u * (i + 1));
    audio->write_io32(0xA4, 0x55667788u + i);
  }
  for (int i = 0; i < 40; ++i) {
    audio->tick(400);
    audio->timer_overflow(i % 2);
  }
  audio->tick(300);
  // Slots due before the write are mixed at the old volume first, which leaves slots_done above
  // zero. The left volume drops from 7 to 6, the value the layout test expects.
  audio->write_io8(0x80, 0x67);  // catch up: part of the event is staged
  return audio;
}

TEST(GbaAudioSnapshot, RoundTripOfTheWholeBodyGivesEqualState) {
  const auto original = busy_unit();
  ASSERT_GT(original->slots_done, 0u);
  ASSERT_GT(original->samples_generated, 0u);
  const std::vector<std::uint8_t> body = body_of(*original);
  ASSERT_EQ(body.size(), GbaAudio::kSnapshotBytes);
  ASSERT_EQ(body.size(), 65926u);

  GbaAudio copy(GbaAudio::WithoutCapture{});
  ASSERT_TRUE(load(copy, body));
  EXPECT_EQ(body_of(copy), body);
  EXPECT_EQ(copy.ch1.square.frequency, original->ch1.square.frequency);
  EXPECT_EQ(copy.ch4.lfsr, original->ch4.lfsr);
  EXPECT_EQ(copy.fifo[1].count, original->fifo[1].count);
  EXPECT_EQ(copy.cycle_accumulator, original->cycle_accumulator);
  EXPECT_EQ(copy.slots_done, original->slots_done);
  EXPECT_EQ(copy.ring_write, original->ring_write);

  // Both go on to produce the same state.
  for (GbaAudio* unit : {original.get(), &copy}) {
    // Equal bodies cannot show a field that is not saved. Running both units through the same
    // steps can, as such a field would make their later states drift apart.
    for (int i = 0; i < 30; ++i) {
      unit->tick(333);
      unit->timer_overflow(i % 2);
      unit->write_io32(0xA0, 0x01020304u * i);
    }
  }
  EXPECT_EQ(body_of(copy), body_of(*original));
}

TEST(GbaAudioSnapshot, BodyHoldsTheRecordsInTheirOrder) {
  const auto audio = busy_unit();
  const std::vector<std::uint8_t> body = body_of(*audio);
  EXPECT_EQ(body[0], audio->ch1.square.active);
  EXPECT_EQ(body[1], audio->ch1.square.duty);
  EXPECT_EQ(le16(body, 8), audio->ch1.square.frequency);
  EXPECT_EQ(le32(body, 12), audio->ch1.square.freq_timer);
  EXPECT_EQ(body[28], audio->ch1.sweep_shift);
  EXPECT_EQ(le32(body, 32), audio->ch1.sweep_counter);
  EXPECT_EQ(le16(body, kCh2 + 8), audio->ch2.frequency);
  EXPECT_EQ(le16(body, kCh3 + 4), audio->ch3.length);
  EXPECT_EQ(body[kCh3 + 16], audio->ch3.position);
  EXPECT_EQ(le16(body, kCh4 + 10), audio->ch4.lfsr);
  EXPECT_EQ(body[kWaveRam + 16], 0x5Au);
  EXPECT_EQ(body[kMaster], 1u);
  EXPECT_EQ(body[kMaster + 1], 6u) << "volume_left";
  EXPECT_EQ(body[kMaster + 11], 2u) << "psg_ratio";
  EXPECT_EQ(le32(body, kFifoA + 4 * audio->fifo[0].read), audio->fifo[0].words[audio->fifo[0].read]);
  EXPECT_EQ(body[kFifoA + 34], audio->fifo[0].count);
  EXPECT_EQ(le32(body, kFifoB + 36), audio->fifo[1].shift_word);
  EXPECT_EQ(static_cast<std::int8_t>(body[kFifoB + 41]), audio->fifo[1].samples[0]);
  EXPECT_EQ(body[kFlags + 1], 0u) << "a_right";
  EXPECT_EQ(body[kFlags + 6], 1u) << "b_timer";
  EXPECT_EQ(le16(body, kSoundbias), 0x4200u);
  EXPECT_EQ(le32(body, kCyclesPerSample), 256u);
  EXPECT_EQ(le32(body, kAccumulator), audio->cycle_accumulator);
  EXPECT_EQ(le32(body, kCapacity), 16384u);
  EXPECT_EQ(le32(body, kRing + 4 * 5), audio->ring[5]);
  EXPECT_EQ(le32(body, kRingWrite), audio->ring_write);
  EXPECT_EQ(le32(body, kGenerated), audio->samples_generated);
  EXPECT_EQ(le32(body, kEventFrames), audio->event_frames[0]);
  EXPECT_EQ(le32(body, kSlotsDone), audio->slots_done);

  // Reserved bytes are written as zero.
  for (std::size_t at : {std::size_t{10}, std::size_t{11}, std::size_t{17}, std::size_t{31}, kCh3 + 9,
                         kCh3 + 17, kFifoA + 35, kFifoA + 57, kFifoB + 59}) {
    EXPECT_EQ(body[at], 0u) << "byte " << at;
  }
}

TEST(GbaAudioSnapshot, FlagBytesLoadAsOneAndReservedBytesAreIgnored) {
  std::vector<std::uint8_t> body = body_of(GbaAudio());
  put8(body, 0, 5);              // ch1 active
  put8(body, kCh3 + 2, 0x80);    // two_banks
  // Inputs such as 2 and 0x80 have bit 0 clear, so they only load as 1 if the whole byte is tested
  // and not just its lowest bit.
  put8(body, kCh4 + 8, 2);       // width7
  put8(body, kMaster, 9);        // master_enable
  put8(body, kMaster + 3, 3);    // route: channel 1 left
  put8(body, kFlags + 2, 0xFF);  // a_timer
  put8(body, 10, 0xEE);
  put8(body, kFifoA + 57, 0xEE);
  GbaAudio audio;
  ASSERT_TRUE(load(audio, body));
  EXPECT_EQ(audio.ch1.square.active, 1u);
  EXPECT_EQ(audio.ch3.two_banks, 1u);
  EXPECT_EQ(audio.ch4.width7, 1u);
  EXPECT_EQ(audio.master_enable, 1u);
  EXPECT_EQ(audio.route[0], 1u);
  EXPECT_EQ(audio.a_timer, 1u);
  const std::vector<std::uint8_t> again = body_of(audio);
  EXPECT_EQ(again[0], 1u);
  EXPECT_EQ(again[10], 0u);
  EXPECT_EQ(again[kFifoA + 57], 0u);
}

// Frames from before the save have no sample rate in the body, so they cannot be handed to the
// host. They stay in the restored state but are skipped when drained.
TEST(GbaAudioSnapshot, RestoredFramesAndStagedSlotsCarryNoRate) {
  const auto original = busy_unit();
  const std::uint32_t staged = original->slots_done;
  const std::uint32_t slots = original->samples_per_event();
  GbaAudio copy;
  ASSERT_TRUE(load(copy, body_of(*original)));
  EXPECT_TRUE(drain_all(copy).empty()) << "the restored ring drains to nothing";
  // Draining returned no frames, yet the read index must move up to the write index, or the
  // skipped frames would stay in the way of new ones.
  EXPECT_EQ(copy.ring_read, copy.ring_write);

  // Sound resumes with the first slot mixed after the load.
  copy.tick(copy.cycles_until_next_shared_event());
  // Only the slots mixed after the load come out. With 4 slots in the event and 3 staged before
  // the save, that is one frame; the next full event gives 4.
  EXPECT_EQ(drain_all(copy).size(), slots - staged);
  copy.tick(1024);
  EXPECT_EQ(drain_all(copy).size(), slots);
}

// damage edits a copy of a valid body in place, so each row is refused for its own change and
// nothing else.
struct DamagedBody {
  const char* what;
  std::function<void(std::vector<std::uint8_t>&)> damage;
};

TEST(GbaAudioSnapshot, DamagedBodiesAreRejectedAndChangeNothing) {
  // Many values sit one past a limit, such as slots_done 17 where 16 is allowed. The ring_read row
  // sets bit 40, which leaves the low 32 bits at zero, so it is caught only if the full 64 bits
  // are checked. A cycles_per_sample of 128 is a possible value but contradicts the saved
  // soundbias of 0x4200.
  const std::vector<DamagedBody> cases = {
      {"ring capacity 16,383", [](auto& b) { put32(b, kCapacity, 16383); }},
      {"short after the capacity", [](auto& b) { b.resize(kRing + 100); }},
      {"short before the capacity", [](auto& b) { b.resize(200); }},
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"slots_done 17", [](auto& b) { put32(b, kSlotsDone, 17); }},
      {"cycle_accumulator 1,025", [](auto& b) { put32(b, kAccumulator, 1025); }},
      {"psg_ratio 4", [](auto& b) { put8(b, kMaster + 11, 4); }},
      {"volume_left 8", [](auto& b) { put8(b, kMaster + 1, 8); }},
      {"volume_right 8", [](auto& b) { put8(b, kMaster + 2, 8); }},
      {"cycles_per_sample not from soundbias", [](auto& b) { put32(b, kCyclesPerSample, 128); }},
      {"ring_write 16,384", [](auto& b) { put64(b, kRingWrite, 16384); }},
      {"ring_read past 32 bits", [](auto& b) { put64(b, kRingRead, 1ull << 40); }},
      // Record fields that index tables, shift or bound the period loops.
      {"FIFO A write 200", [](auto& b) { put8(b, kFifoA + 32, 200); }},
      {"FIFO A read 8", [](auto& b) { put8(b, kFifoA + 33, 8); }},
      {"FIFO A count 9", [](auto& b) { put8(b, kFifoA + 34, 9); }},
      {"FIFO B bytes_remaining 5", [](auto& b) { put8(b, kFifoB + 40, 5); }},
      {"FIFO B write 8", [](auto& b) { put8(b, kFifoB + 32, 8); }},
      {"channel 1 frequency 2,048", [](auto& b) { put16(b, 8, 2048); }},
      {"channel 1 duty 9", [](auto& b) { put8(b, 1, 9); }},
      {"channel 1 duty_pos 8", [](auto& b) { put8(b, 16, 8); }},
      {"channel 1 freq_timer 32,768", [](auto& b) { put32(b, 12, 32768); }},
      {"channel 1 env_initial 16", [](auto& b) { put8(b, 4, 16); }},
      {"channel 1 env_step 8", [](auto& b) { put8(b, 6, 8); }},
      {"channel 1 volume 16", [](auto& b) { put8(b, 7, 16); }},
      {"channel 1 sweep_shift 200", [](auto& b) { put8(b, 28, 200); }},
      {"channel 1 sweep_time 8", [](auto& b) { put8(b, 30, 8); }},
      {"channel 2 duty 4", [](auto& b) { put8(b, kCh2 + 1, 4); }},
      {"channel 2 frequency 0xFFFF", [](auto& b) { put16(b, kCh2 + 8, 0xFFFF); }},
      {"channel 3 bank_select 2", [](auto& b) { put8(b, kCh3 + 3, 2); }},
      {"channel 3 volume_code 4", [](auto& b) { put8(b, kCh3 + 7, 4); }},
      {"channel 3 frequency 2,048", [](auto& b) { put16(b, kCh3 + 10, 2048); }},
      {"channel 3 freq_timer 16,384", [](auto& b) { put32(b, kCh3 + 12, 16384); }},
      {"channel 3 position 64", [](auto& b) { put8(b, kCh3 + 16, 64); }},
      {"channel 4 env_initial 16", [](auto& b) { put8(b, kCh4 + 3, 16); }},
      {"channel 4 env_step 8", [](auto& b) { put8(b, kCh4 + 5, 8); }},
      {"channel 4 volume 16", [](auto& b) { put8(b, kCh4 + 6, 16); }},
      {"channel 4 divisor_code 8", [](auto& b) { put8(b, kCh4 + 7, 8); }},
      {"channel 4 shift_clock 40", [](auto& b) { put8(b, kCh4 + 9, 40); }},
      {"channel 4 lfsr 0x8000", [](auto& b) { put16(b, kCh4 + 10, 0x8000); }},
      {"channel 4 freq_timer 14,680,064", [](auto& b) { put32(b, kCh4 + 12, 14680064); }},
  };
  const auto source = busy_unit();
  const std::vector<std::uint8_t> valid = body_of(*source);
  for (const DamagedBody& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> body = valid;
    c.damage(body);
    auto audio = busy_unit();
    // The target runs 5,000 cycles past the state in the body, so even a partly applied load would
    // show up in the comparison below.
    audio->tick(5000);
    const std::vector<std::uint8_t> before = body_of(*audio);
    EXPECT_FALSE(load(*audio, body));
    EXPECT_EQ(body_of(*audio), before);
    // The unit still runs as before.
    audio->tick(20000);
    audio->timer_overflow(0);
    audio->write_io32(0xA0, 1);
  }

  // The largest values in range load and run.
  std::vector<std::uint8_t> edge = valid;
  // Here the values stop just short of what the rows above refuse: frequency 2,047 against 2,048,
  // freq_timer 32,767 against 32,768. Running the unit afterwards puts them to use as indices,
  // shifts and periods.
  put16(edge, 8, 0x7FF);
  put32(edge, 12, 32767);
  put8(edge, 28, 7);
  put32(edge, kCh4 + 12, 14680063);
  put8(edge, kCh4 + 9, 15);
  put8(edge, kCh4 + 7, 7);
  put32(edge, kAccumulator, 1024);
  put32(edge, kSlotsDone, 16);
  put8(edge, kFifoA + 34, 8);
  put8(edge, kFifoA + 40, 4);
  GbaAudio audio;
  ASSERT_TRUE(load(audio, edge));
  audio.tick(5000);
  audio.timer_overflow(0);
}

}  // namespace
