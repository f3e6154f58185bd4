// The debug server's inspection commands over loopback: region and I/O
// reads, the video registers, the sound unit and the capture rings, each
// ring filled by its own recording functions. Captures that are switched on
// by a variable read once per process are tested in a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../gba/audio_test_support.h"
#include "gba/audio/gba_audio.h"
#include "platform/env_switch.h"
#include "runtime_iface/runtime_trace.h"
#include "support/child_process.h"
#include "tcp_test_support.h"

namespace {

using korvane::debug::TcpDebugServer;
using korvane::test::ServedMachineTest;
using korvane::test::TcpClient;
using korvane::test::TestGuest;

// The message goes in unescaped, so it must not contain quotes or backslashes.
std::string error_reply(const std::string& message) { return "{\"ok\":false,\"error\":\"" + message + "\"}"; }

// With a count of 0 the pointer is never read, which lets the rows for empty reads pass null.
std::string hex_of(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

std::string hex_of_words(const std::vector<std::int16_t>& words) {
  std::string out;
  char digits[5];
  for (const std::int16_t w : words) {
    // The cast to unsigned comes first so that a negative word does not spread its sign bits: -2
    // is 0xFFFE and prints as "feff", low byte first.
    const auto u = static_cast<std::uint16_t>(w);
    std::snprintf(digits, sizeof digits, "%02x%02x", u & 0xFF, u >> 8);
    out += digits;
  }
  return out;
}

// The 16-bit little-endian words of a reply's hex string field.
std::vector<std::int16_t> words_of(const std::string& reply, const std::string& key) {
  std::string hex;
  // A missing field is recorded as a failure but does not stop the test.
  EXPECT_TRUE(TcpDebugServer::extract_string(reply, "\"" + key + "\"", hex)) << reply.substr(0, 200);
  std::vector<std::int16_t> words;
  // Takes four digits at a time and ignores an incomplete rest. "3412" gives low byte 0x34 and
  // high byte 0x12, so the word is 0x1234.
  for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
    const auto lo = std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
    const auto hi = std::strtoul(hex.substr(i + 2, 2).c_str(), nullptr, 16);
    words.push_back(static_cast<std::int16_t>(lo | hi << 8));
  }
  return words;
}

// Reads the first field with this key. In a reply with a list of entries that is the first entry's
// value, which the runtime trace test relies on.
std::uint64_t number(const std::string& reply, const std::string& key) {
  std::uint64_t value = 0;
  EXPECT_TRUE(TcpDebugServer::extract_uint(reply, "\"" + key + "\"", value)) << key << " in " << reply;
  return value;
}

// The keys of a flat reply object, in order.
std::vector<std::string> keys_of(const std::string& reply) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while ((at = reply.find('"', at)) != std::string::npos) {
    const std::size_t end = reply.find('"', at + 1);
    keys.push_back(reply.substr(at + 1, end - at - 1));
    // Jumps to the comma behind the value, which also skips the quotes of a string value: after
    // "mixed" in "mixed":"0100","ch1":"" the next quote found opens "ch1". This holds only while
    // no value contains a comma or a brace.
    at = reply.find_first_of(",}", end);
  }
  return keys;
}

// Sound set-up: master on, the wave channel on the left side only, so each
// frame's two sides differ and the mono value shows its rounding.
void start_left_only_wave(gba::GbaAudio& audio, std::uint8_t wave_byte) {
  audio.tick(1);
  // Master on has to come first, because the GBA ignores writes to the registers at 0x80 and 0x81
  // while sound is off. Then follow both master volumes, channel 3 on the left only, and full
  // volume for the four tone channels.
  audio.write_io8(0x84, 0x80);
  audio.write_io8(0x80, 0x77);
  audio.write_io8(0x81, 0x40);
  audio.write_io8(0x82, 0x02);
  korvane::test::play_constant_wave(audio, wave_byte);
}

class TcpCaptureCommands : public ServedMachineTest {};

// ---------------------------------------------------------------------------
// Memory regions and the I/O page

TEST_F(TcpCaptureCommands, RegionReadsTakeAddressesOrOffsetsInsideTheRegion) {
  // The bus keeps only a pointer into this vector, so the pointer is cleared again before the test
  // ends.
  std::vector<std::uint8_t> rom(4096);
  // Neighbouring bytes differ, so a read that is off by one returns other data.
  for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<std::uint8_t>(i * 13 + 7);
  machine.bus->rom = rom.data();
  machine.bus->rom_size = rom.size();
  const gba::GbaBus& b = *machine.bus;
  const std::string out_of_range = error_reply("out of range");
  struct Row {
    const char* request;
    std::string reply;
  };
  // The base in a reply is the full address even when the request gave an offset, as the first two
  // rows show with 0x03007FF0 and 32752.
  const auto ok = [](std::uint32_t base, const std::uint8_t* bytes, std::size_t count) {
    return "{\"ok\":true,\"base\":" + std::to_string(base) + ",\"data\":\"" + hex_of(bytes, count) + "\"}";
  };
  // The edges of a region: a read may end exactly at its end, and an empty read may even start
  // there. Where address plus length overflows 64 bits, as in 0x10 + 0xFFFFFFFFFFFFFFF8 for the
  // offset, the small wrapped sum must not pass as in range. Addresses past the region are
  // refused, not mirrored.
  const Row rows[] = {
      {R"({"cmd":"read_iwram","addr":0x03007FF0,"len":16})", ok(50364400, &b.iwram[0x7FF0], 16)},
      {R"({"cmd":"read_iwram","addr":32752,"len":16})", ok(50364400, &b.iwram[0x7FF0], 16)},
      {R"({"cmd":"read_iwram","addr":0x03007FF0,"len":17})", out_of_range},
      {R"({"cmd":"read_iwram","addr":0x03007FF0,"len":0})", ok(50364400, nullptr, 0)},
      {R"({"cmd":"read_iwram","addr":0x03008000,"len":0})", ok(0x03008000, nullptr, 0)},
      {R"({"cmd":"read_iwram","addr":0xFFFFFFFFFFFFFFFF,"len":1})", out_of_range},
      {R"({"cmd":"read_iwram","addr":0x03000010,"len":0xFFFFFFFFFFFFFFF8})", out_of_range},
      {R"({"cmd":"read_iwram","addr":0x03010000,"len":4})", out_of_range},
      {R"({"cmd":"read_iwram","addr":0x03000000})", error_reply("missing addr/len")},
      {R"({"cmd":"read_ewram","addr":0x0203FFFC,"len":4})", ok(0x0203FFFC, &b.ewram[0x3FFFC], 4)},
      {R"({"cmd":"read_vram","addr":0x06017FFE,"len":2})", ok(0x06017FFE, &b.vram[0x17FFE], 2)},
      {R"({"cmd":"read_vram","addr":0x06018000,"len":1})", out_of_range},
      {R"({"cmd":"read_pal","addr":0x050003FF,"len":1})", ok(0x050003FF, &b.palette[0x3FF], 1)},
      {R"({"cmd":"read_oam","addr":0,"len":8})", ok(0x07000000, &b.oam[0], 8)},
      {R"({"cmd":"read_rom","addr":0x08000FF0,"len":16})", ok(0x08000FF0, &rom[0xFF0], 16)},
      {R"({"cmd":"read_rom","addr":0x08000FF0,"len":17})", out_of_range},
  };
  TcpClient& c = connect();
  for (const Row& row : rows) EXPECT_EQ(c.ask(row.request), row.reply) << row.request;

  // The client goes first so that no request can be reading the ROM while its pointer and size
  // change.
  disconnect();
  machine.bus->rom = nullptr;
  machine.bus->rom_size = 0;
  TcpClient& again = connect();
  EXPECT_EQ(again.ask(R"({"cmd":"read_rom","addr":0,"len":1})"), error_reply("ROM unavailable"));
}

TEST_F(TcpCaptureCommands, IoReadsSeeRegistersAsTheGuestReadsThem) {
  // In V-blank: DISPSTAT's live flag differs from the stored byte.
  machine.ppu->line = 200;
  machine.ppu->vcount = 200;
  gba::GbaIo& io = machine.bus->io;
  io.set_keyinput(0x2AA);
  const auto le = [](std::uint16_t v) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    return hex_of(bytes, 2);
  };
  const std::string dispcnt = le(io.read16(0));
  // Three bytes from offset 4 are both bytes of DISPSTAT and the low byte of VCOUNT, hence only
  // the first two hex digits of the second register.
  const std::string status = le(io.read16(4)) + le(io.read16(6)).substr(0, 2);
  // Without this difference a reply made from the stored bytes would pass as well.
  ASSERT_NE(io.read16(4), static_cast<std::uint16_t>(io.regs[4] | io.regs[5] << 8));
  struct Row {
    const char* request;
    std::string reply;
  };
  // The page is 1024 bytes long. An empty read at its end is allowed, while two bytes from 0x3FF,
  // an address just below the page and a length of 1025 are not.
  const Row rows[] = {
      {R"({"cmd":"read_io","addr":0x04000000,"len":2})",
       R"({"ok":true,"base":67108864,"len":2,"data":")" + dispcnt + "\"}"},
      {R"({"cmd":"read_io","addr":4,"len":3})",
       R"({"ok":true,"base":67108868,"len":3,"data":")" + status + "\"}"},
      {R"({"cmd":"read_io","addr":0x04000130,"len":2})",
       R"({"ok":true,"base":67109168,"len":2,"data":"aa02"})"},
      {R"({"cmd":"read_io","addr":1024,"len":0})", R"({"ok":true,"base":67109888,"len":0,"data":""})"},
      {R"({"cmd":"read_io","addr":0x040003FF,"len":2})", error_reply("out of range")},
      {R"({"cmd":"read_io","addr":0x03FFFFFF,"len":1})", error_reply("out of range")},
      {R"({"cmd":"read_io","addr":0,"len":1025})", error_reply("out of range")},
      {R"({"cmd":"read_io","len":2})", error_reply("missing addr/len")},
  };
  TcpClient& c = connect();
  for (const Row& row : rows) EXPECT_EQ(c.ask(row.request), row.reply) << row.request;
}

TEST_F(TcpCaptureCommands, PpuStateListsTheVideoRegistersInOrder) {
  gba::GbaIo& io = machine.bus->io;
  // BG3Y is a 32-bit register read as two halves, the low one at 0x3C and the high one at 0x3E.
  const std::uint64_t bg3y = io.read16(0x3C) | static_cast<std::uint64_t>(io.read16(0x3E)) << 16;
  const std::uint64_t bldy = io.read16(0x54);
  TcpClient& c = connect();
  const std::string reply = c.ask(R"({"cmd":"ppu_state"})");
  // The order is part of what is checked, since keys_of returns the keys as they stand in the
  // reply.
  const std::vector<std::string> expected = {
      "ok",      "frame",   "dispcnt", "dispstat", "vcount",  "bg0cnt",   "bg0hofs", "bg0vofs",
      "bg1cnt",  "bg1hofs", "bg1vofs", "bg2cnt",   "bg2hofs", "bg2vofs",  "bg3cnt",  "bg3hofs",
      "bg3vofs", "bg2pa",   "bg2pb",   "bg2pc",    "bg2pd",   "bg2x",     "bg2y",    "bg3pa",
      "bg3pb",   "bg3pc",   "bg3pd",   "bg3x",     "bg3y",    "win0h",    "win1h",   "win0v",
      "win1v",   "winin",   "winout",  "mosaic",   "bldcnt",  "bldalpha", "bldy"};
  EXPECT_EQ(keys_of(reply), expected) << reply;
  // Every value after "ok" is a plain decimal number.
  std::size_t colon = reply.find(':', reply.find(",\"frame\""));
  // 39 keys less "ok" leave 38 values. The search for the first colon starts at "frame", so the
  // value of "ok" is passed over.
  for (int i = 0; i < 38; ++i) {
    ASSERT_NE(colon, std::string::npos);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(reply[colon + 1]))) << reply.substr(colon);
    colon = reply.find(':', colon + 1);
  }
  EXPECT_EQ(number(reply, "frame"), 1234u);
  EXPECT_EQ(number(reply, "bg3y"), bg3y);
  EXPECT_EQ(number(reply, "bldy"), bldy);
  // Makes sure the high half is in use; otherwise a reply with only 16 bits of the register would
  // pass above.
  EXPECT_GT(bg3y, 0xFFFFu);
}

// ---------------------------------------------------------------------------
// Record counts

TEST_F(TcpCaptureCommands, RecordCountsTakeTheFirstWellFormedFieldClampedToTheMaximum) {
  // The interrupt log belongs to the whole process, so it is cleared before this test and again
  // after it for the tests that follow.
  korvane::runtime_logs_reset_for_tests();
  // More records than the 65,536 a reply can return, so the row asking for 70,000 shows the clamp
  // and not a lack of records.
  for (std::uint32_t i = 0; i < 70000; ++i) runtime_irq_log_record(1, 0x08000000 + i, 0x1F);
  auto& audio = machine.bus->audio;
  start_left_only_wave(audio, 0x37);
  audio.tick(1024 * 9000);  // 18,002 frames in all, more than the ring's 16,383
  struct Row {
    const char* request;
    std::uint64_t count;
  };
  // A field called "count" wins over "max" and "samples" wherever it stands in the request, and a
  // field that is not a number is passed over for the next. The order of the audio_samples rows
  // matters, because each takes its frames out of the ring: after 4, 5 and 6 there are 16,368
  // left, and then none. The audio_cap rows take nothing out.
  const Row rows[] = {
      {R"({"cmd":"irq_cap"})", 256},
      {R"({"cmd":"irq_cap","count":1000})", 1000},
      {R"({"cmd":"irq_cap","max":7,"count":3})", 3},
      {R"({"cmd":"irq_cap","count":"x","max":7})", 7},
      {R"({"cmd":"irq_cap","count":0})", 0},
      {R"({"cmd":"irq_cap","count":70000})", 65536},
      {R"({"cmd":"audio_cap","max":9,"count":5})", 5},
      {R"({"cmd":"audio_cap"})", 8192},
      {R"({"cmd":"audio_cap","count":999999})", 18002},
      {R"({"cmd":"audio_samples","samples":3,"count":4})", 4},
      {R"({"cmd":"audio_samples","max":"x","count":5})", 5},
      {R"({"cmd":"audio_samples","samples":6})", 6},
      {R"({"cmd":"audio_samples","max":99999})", 16383 - 4 - 5 - 6},
      {R"({"cmd":"audio_samples"})", 0},
  };
  TcpClient& c = connect();
  for (const Row& row : rows) {
    const std::string reply = c.ask(row.request);
    EXPECT_EQ(number(reply, "count"), row.count) << row.request << " -> " << reply.substr(0, 120);
  }
  disconnect();
  korvane::runtime_logs_reset_for_tests();
}

// ---------------------------------------------------------------------------
// Sound unit

TEST_F(TcpCaptureCommands, AudioSamplesTakeMonoFramesOutOfTheOutputRing) {
  // A twin unit driven the same way is the oracle.
  gba::GbaAudio twin;
  // Both units get the same calls in the same order, so draining the twin shows what the served
  // unit must return without touching the served unit's ring.
  for (gba::GbaAudio* audio : {&machine.bus->audio, &twin}) {
    start_left_only_wave(*audio, 0x00);
    audio->tick(1024 * 50);
  }
  std::vector<std::int16_t> expected(gba::GbaAudio::kRingFrames);
  // drain_samples returns how many frames it wrote, and the resize cuts the buffer to that number.
  expected.resize(twin.drain_samples(expected.data(), gba::GbaAudio::kRingFrames));
  // The checks below split the frames at 30, so there must be more than that, and a silent ring
  // would prove little.
  ASSERT_GT(expected.size(), 30u);
  ASSERT_NE(expected.back(), 0);
  const std::string generated = std::to_string(twin.samples_generated);

  TcpClient& c = connect();
  const std::string empty =
      R"({"ok":true,"rate":32768,"count":0,"samples_generated":)" + generated + R"(,"data":""})";
  // A count of 0 must leave the ring as it is; the next request still gets the first 30 frames.
  EXPECT_EQ(c.ask(R"({"cmd":"audio_samples","count":0})"), empty);
  EXPECT_EQ(c.ask(R"({"cmd":"audio_samples","count":30})"),
            R"({"ok":true,"rate":32768,"count":30,"samples_generated":)" + generated + R"(,"data":")" +
                hex_of_words({expected.begin(), expected.begin() + 30}) + "\"}");
  // Without a count the command returns what is left, so this reply goes on at frame 30 where the
  // last one stopped.
  EXPECT_EQ(words_of(c.ask(R"({"cmd":"audio_samples"})"), "data"),
            (std::vector<std::int16_t>{expected.begin() + 30, expected.end()}));
  // The first calls emptied the ring.
  EXPECT_EQ(c.ask(R"({"cmd":"audio_samples"})"), empty);
}

TEST_F(TcpCaptureCommands, AudioCapReturnsTheCaptureRingFromItsStart) {
  gba::GbaAudio twin;
  for (gba::GbaAudio* audio : {&machine.bus->audio, &twin}) {
    start_left_only_wave(*audio, 0xF0);
    audio->tick(1024 * 20);
  }
  const std::uint64_t head = twin.samples_generated;
  std::vector<gba::GbaAudio::CapSample> records(4);
  std::uint64_t first = 0;
  // The newest four records of the twin, which is what the command returns when no start is given.
  ASSERT_EQ(twin.query_capture(head - 4, 4, records.data(), first), 4u);
  // Takes one member out of each record through a member pointer, because the reply holds one hex
  // string per channel and not one object per frame.
  const auto column = [&](std::int16_t gba::GbaAudio::CapSample::*member) {
    std::vector<std::int16_t> values;
    for (const auto& r : records) values.push_back(r.*member);
    return values;
  };

  TcpClient& c = connect();
  const std::string reply = c.ask(R"({"cmd":"audio_cap","count":4})");
  // rfind with position 0 matches only at the very start, so this is a prefix test.
  EXPECT_EQ(reply.rfind("{\"ok\":true,\"rate\":32768,\"count\":4,\"first\":" + std::to_string(head - 4) +
                            ",\"head\":" + std::to_string(head) + ",\"oldest\":0,\"mixed\":",
                        0),
            0u)
      << reply;
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"ok", "rate", "count", "first", "head", "oldest", "mixed", "ch1", "ch2",
                                      "ch3", "ch4", "direct_a", "direct_b"}));
  EXPECT_EQ(words_of(reply, "mixed"), column(&gba::GbaAudio::CapSample::mixed));
  EXPECT_EQ(words_of(reply, "ch3"), column(&gba::GbaAudio::CapSample::ch3));
  // Guards against a comparison of zeros with zeros.
  EXPECT_NE(column(&gba::GbaAudio::CapSample::ch3)[0], 0);

  // A start beyond the head is not an error: it comes back unchanged as "first", with a count of 0
  // and empty columns.
  const std::string beyond = c.ask(R"({"cmd":"audio_cap","start":100000,"count":4})");
  EXPECT_EQ(beyond,
            "{\"ok\":true,\"rate\":32768,\"count\":0,\"first\":100000,\"head\":" + std::to_string(head) +
                R"(,"oldest":0,"mixed":"","ch1":"","ch2":"","ch3":"","ch4":"","direct_a":"","direct_b":""})");
  // A start from the beginning is raised to nothing older than what exists.
  EXPECT_EQ(number(c.ask(R"({"cmd":"audio_cap","start":0,"count":3})"), "first"), 0u);
}

TEST_F(TcpCaptureCommands, AudioStateShowsTheFifosAndTheirDmaChannels) {
  gba::GbaAudio& audio = machine.bus->audio;
  audio.tick(1);
  audio.write_io8(0x89, 0x40);  // 65,536 frames per second
  // Two words go into the first FIFO and none into the second, so the reply must show a write
  // position and count of 2 for fifo_a and zeros for fifo_b.
  audio.write_io32(0xA0, 0x80FF017F);
  audio.write_io32(0xA0, 0x01020304);
  // 300 cycles are not a whole number of 256-cycle samples, so the unit is caught partway through
  // one.
  audio.tick(300);
  gba::GbaIo& io = machine.bus->io;
  // The values are next source, next destination, runs and words. They come back in decimal:
  // 0x08001000 is 134221824 and 0x040000A0 is 67109024.
  io.dma.restore(1, {0x08001000, 0x040000A0, 12, 48});
  io.dma.restore(2, {0x02000000, 0x040000A4, 0, 0});
  // Read after the last tick, so that it shows the same state as the command. Fields that depend
  // on timing are taken from the unit; the others are written out in the expected reply.
  const gba::GbaAudio::FifoDebugState a = audio.debug_fifo_state(0);
  std::string samples;
  for (int i = 0; i < 16; ++i) samples += (i ? "," : "") + std::to_string(a.samples[i]);
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"audio_state"})"),
            R"({"ok":true,"rate":65536,"samples_generated":)" + std::to_string(audio.samples_generated) +
                R"(,"soundbias":)" + std::to_string(audio.soundbias) +
                R"(,"cycles_per_sample":256,"samples_per_event":4,"cycle_accumulator":)" +
                std::to_string(audio.cycle_accumulator) + R"(,"cycles_until_event":)" +
                std::to_string(audio.cycles_until_next_sample_event()) +
                R"(,"fifo_a":{"write":2,"read":0,"count":2,"shift_word":)" + std::to_string(a.shift_word) +
                ",\"bytes_remaining\":" + std::to_string(a.bytes_remaining) + ",\"samples\":[" + samples +
                R"(]},"fifo_b":{"write":0,"read":0,"count":0,"shift_word":0,"bytes_remaining":0,)"
                R"("samples":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},)"
                R"("dma1":{"next_source":134221824,"next_dest":67109024,"runs":12,"words":48},)"
                R"("dma2":{"next_source":33554432,"next_dest":67109028,"runs":0,"words":0}})");
}

TEST_F(TcpCaptureCommands, AudioTraceIsEmptyWhileTheTraceIsOff) {
  // An overflow is recorded only while the trace is on, so the list must stay empty.
  machine.bus->audio.timer_overflow(0);
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"audio_trace"})"), R"({"ok":true,"enabled":false,"entries":[]})");
}

TEST_F(TcpCaptureCommands, AudioTraceReturnsTheNewestEntriesOldestFirst) {
  korvane::test::in_child("KORVANE_AUDIO_FIFO_TRACE", "1", [&] {
    // The switch is cached once it has been read, so the cache is dropped to make the child see
    // the variable set for it.
    korvane::env::reset_cache_for_tests();
    gba::GbaAudio& audio = machine.bus->audio;
    audio.tick(1);
    // 1100 overflows are more than the 1024 entries the trace keeps, so the oldest have been
    // replaced by the time it is read.
    for (std::uint32_t i = 0; i < 1100; ++i) {
      // A word holds four samples and each overflow takes one, so a new word every fourth turn
      // keeps the FIFO supplied. The factor changes the samples from word to word.
      if (i % 4 == 0) audio.write_io32(0xA0, 0x01020304u * (i + 1));
      audio.timer_overflow(0);
      audio.tick(97);
    }
    ASSERT_EQ(audio.trace_count, gba::GbaAudio::kTraceEntries);
    std::string expected = R"({"ok":true,"enabled":true,"entries":[)";
    // Entry 0 is the oldest held and entry 1023 the newest, so the last three are 1021 to 1023 in
    // that order.
    for (std::uint32_t i = 1021; i < 1024; ++i) {
      const gba::GbaAudio::FifoTraceEntry e = audio.debug_trace_entry(i);
      char text[256];
      std::snprintf(text, sizeof text,
                    R"(%s{"base":%llu,"fifo":%u,"until":%u,"start":%u,"slots":%u,"count":%u,"remaining":%u,)"
                    R"("sample":%d})",
                    i > 1021 ? "," : "", static_cast<unsigned long long>(e.base), e.fifo, e.until, e.start,
                    e.slots, e.count, e.remaining, e.sample);
      expected += text;
    }
    expected += "]}";
    TcpClient& c = connect();
    EXPECT_EQ(c.ask(R"({"cmd":"audio_trace","max":3})"), expected);
    const std::string all = c.ask(R"({"cmd":"audio_trace","count":5000})");
    // The opening of the reply, up to and including the bracket of "entries", is 37 characters
    // long, so the oldest entry must start right there.
    EXPECT_EQ(all.find(R"({"base":)" + std::to_string(audio.debug_trace_entry(0).base) + ","), 37u)
        << all.substr(0, 80);
    std::size_t entries = 0;
    // Moving on by one after each match keeps the search from finding the same entry again.
    for (std::size_t at = 0; (at = all.find("{\"base\":", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, 1024u);
    disconnect();
  });
}

// ---------------------------------------------------------------------------
// Runtime rings

TEST_F(TcpCaptureCommands, RuntimeTraceIsEmptyWhileTracingIsOff) {
  // The server gets at the trace through this hook, so it is set here to show that the empty reply
  // comes from tracing being off.
  context.runtime_trace = runtime_trace_copy_recent;
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"runtime_trace","max":10})"),
            R"({"ok":true,"enabled":false,"count":0,"entries":[]})");
}

TEST_F(TcpCaptureCommands, RuntimeTraceReturnsWhatTheRingHolds) {
  korvane::test::in_child("KORVANE_RUNTIME_TRACE", "1", [&] {
    runtime_trace_reset();
    ASSERT_NE(g_runtime_trace_enabled, 0u);
    // Each event carries its own number in r0, the pc, the address, the value and the cycle count,
    // so any mixed-up field shows. Event 4999, for example, has cycles 49,990 and value 14,997.
    for (std::uint32_t i = 1; i <= 5000; ++i) {
      g_cpu.R[0] = i;
      g_cpu.R[13] = 0x03007F00;
      g_cpu.R[14] = 0x08000001;
      g_cpu.cpsr = 0x1F;
      g_runtime_cycles = 10ull * i;
      runtime_trace_event(korvane::kTraceDispatch, 0x08000000 + i, 0x02000000 + i, i * 3, 4);
    }
    context.runtime_trace = runtime_trace_copy_recent;
    TcpClient& c = connect();
    EXPECT_EQ(
        c.ask(R"({"cmd":"runtime_trace","max":2})"),
        R"({"ok":true,"enabled":true,"count":2,"entries":[)"
        R"({"seq":4999,"cycles":49990,"kind":1,"pc":134222727,"cpsr":31,"addr":33559431,"value":14997,"aux":4,)"
        R"("r0":4999,"r1":0,"r2":0,"r3":0,"r4":0,"r5":0,"r12":0,"r13":50364160,"r14":134217729},)"
        R"({"seq":5000,"cycles":50000,"kind":1,"pc":134222728,"cpsr":31,"addr":33559432,"value":15000,"aux":4,)"
        R"("r0":5000,"r1":0,"r2":0,"r3":0,"r4":0,"r5":0,"r12":0,"r13":50364160,"r14":134217729}]})");
    // The ring keeps 4096 of the 5000 events, so the oldest one left is 5000 - 4096 + 1 = 905.
    const std::string all = c.ask(R"({"cmd":"runtime_trace","max":99999})");
    EXPECT_EQ(number(all, "count"), 4096u);
    EXPECT_EQ(number(all, "seq"), 905u);  // the oldest held comes first
    EXPECT_EQ(c.ask(R"({"cmd":"runtime_trace","count":0})"),
              R"({"ok":true,"enabled":true,"count":0,"entries":[]})");
    disconnect();
  });
}

TEST_F(TcpCaptureCommands, CycAnchorWithoutFingerprintsFindsNothing) {
  TcpClient& c = connect();
  // The pc is required even when there is nothing to search; with one, the reply is a success with
  // "armed" at 0.
  EXPECT_EQ(c.ask(R"({"cmd":"cyc_anchor"})"), error_reply("missing pc"));
  EXPECT_EQ(c.ask(R"({"cmd":"cyc_anchor","pc":0x08000100})"),
            R"({"ok":true,"pc":134217984,"armed":0,"fp_count":0,"count":0,"cyc":[]})");
}

TEST_F(TcpCaptureCommands, CycAnchorListsTheStampsOfOnePcOldestFirst) {
  korvane::test::in_child("KORVANE_INSN_TRACE", "1", [&] {
    korvane::runtime_fp_set_capacity_for_tests(64);
    runtime_trace_reset();
    ASSERT_NE(g_runtime_insn_trace, 0u);
    // 100 fingerprints in a ring of 64: those of steps 36 to 99 are held.
    for (std::uint32_t i = 0; i < 100; ++i) {
      // Every third step stands at the pc asked for, and its stamp is 1000 plus the step, so the
      // stamps tell which steps were found.
      g_cpu.R[15] = i % 3 == 0 ? 0x08000100 : 0x08000200;
      g_runtime_cycles = 1000 + i;
      runtime_insn_fp();
    }
    TcpClient& c = connect();
    // "hits" wins over "count". The four stamps are the oldest held, not the newest: step 36 is
    // the first multiple of 3 still in the ring, which gives 1036.
    EXPECT_EQ(c.ask(R"({"cmd":"cyc_anchor","pc":0x08000100,"hits":4,"count":9})"),
              R"({"ok":true,"pc":134217984,"armed":1,"fp_count":64,"count":4,"cyc":[1036,1039,1042,1045]})");
    // Only the pc's low 32 bits are compared; the reply keeps the value asked.
    EXPECT_EQ(number(c.ask(R"({"cmd":"cyc_anchor","pc":0x108000100})"), "count"), 22u);
    EXPECT_EQ(c.ask(R"({"cmd":"cyc_anchor","pc":0x08000300})"),
              R"({"ok":true,"pc":134218496,"armed":1,"fp_count":64,"count":0,"cyc":[]})");
    disconnect();
  });
}

TEST_F(TcpCaptureCommands, IrqCapReturnsTheNewestRecordsOldestFirst) {
  korvane::runtime_logs_reset_for_tests();
  for (std::uint32_t i = 0; i < 300; ++i) {
    g_runtime_cycles = 5000 + i;
    g_runtime_irq_from_halt = i == 299 ? 1 : 0;
    // Source bit, return address and cycle all follow from i. For the last record, 299 % 14 is 5,
    // so the source is 32, and the return address is 0x08000000 + 598 = 134218326.
    runtime_irq_log_record(1u << (i % 14), 0x08000000 + 2 * i, 0x1F);
  }
  // These globals are shared by the whole process, so they go back to zero for the tests that
  // follow.
  g_runtime_irq_from_halt = 0;
  g_runtime_cycles = 0;
  TcpClient& c = connect();
  const std::string reply = c.ask(R"({"cmd":"irq_cap","count":1000})");
  EXPECT_EQ(
      reply.rfind(R"({"ok":true,"total":300,"count":300,"entries":[{"cycle":5000,"src":1,"ret":134217728,)"
                  R"("cpsr":31,"from_halt":0},{"cycle":5001,)",
                  0),
      0u)
      << reply.substr(0, 200);
  EXPECT_NE(reply.find(R"({"cycle":5299,"src":32,"ret":134218326,"cpsr":31,"from_halt":1}]})"),
            std::string::npos);
  // Asking for one record returns the newest, while "total" still counts all 300.
  EXPECT_EQ(c.ask(R"({"cmd":"irq_cap","count":1})"),
            R"({"ok":true,"total":300,"count":1,"entries":[{"cycle":5299,"src":32,"ret":134218326,"cpsr":31,)"
            R"("from_halt":1}]})");
  disconnect();
  korvane::runtime_logs_reset_for_tests();
}

TEST_F(TcpCaptureCommands, MmioCapIsEmptyWhileCaptureIsOff) {
  // The write reaches the register through the bus as usual, but with capture off it must not be
  // counted.
  machine.bus->write16(0x04000050, 0x1234);
  TcpClient& c = connect();
  EXPECT_EQ(c.ask(R"({"cmd":"mmio_cap"})"),
            R"({"ok":true,"enabled":false,"total":0,"oldest":0,"first":0,"count":0,"entries":[]})");
}

TEST_F(TcpCaptureCommands, MmioCapReturnsGuestIoWritesFromTheirStart) {
  korvane::test::in_child("KORVANE_MMIO_CAP", "1", [&] {
    korvane::env::reset_cache_for_tests();
    // If the switch were still off, the ring would stay empty and the checks below would fail for
    // the wrong reason.
    ASSERT_TRUE(gba::gba_mmio_cap_enabled());
    for (std::uint32_t i = 0; i < 10; ++i) {
      g_runtime_cycles = 100 + i;
      machine.bus->write16(0x04000050, static_cast<std::uint16_t>(0x40 + i));
    }
    ASSERT_EQ(machine.bus->io.mmio_capture.total(), 10u);
    TcpClient& c = connect();
    // Without a start the newest records are returned, so "first" is 10 - 2 = 8, and that write
    // has cycle 108 and value 0x48 = 72. The comparison stops before the value of "pc", which this
    // test does not set.
    const std::string newest = c.ask(R"({"cmd":"mmio_cap","count":2})");
    EXPECT_EQ(
        newest.rfind(R"({"ok":true,"enabled":true,"total":10,"oldest":0,"first":8,"count":2,"entries":[)"
                     R"({"cycle":108,"addr":67108944,"value":72,"size":2,"pc":)",
                     0),
        0u)
        << newest;
    EXPECT_NE(newest.find(R"({"cycle":109,"addr":67108944,"value":73,"size":2,"pc":)"), std::string::npos);
    const std::string from = c.ask(R"({"cmd":"mmio_cap","start":3,"max":1})");
    EXPECT_EQ(from.rfind(R"({"ok":true,"enabled":true,"total":10,"oldest":0,"first":3,"count":1,"entries":[)"
                         R"({"cycle":103,)",
                         0),
              0u)
        << from;
    // As with audio_cap, a start past the end is echoed with an empty list.
    EXPECT_EQ(c.ask(R"({"cmd":"mmio_cap","start":50})"),
              R"({"ok":true,"enabled":true,"total":10,"oldest":0,"first":50,"count":0,"entries":[]})");
    EXPECT_EQ(number(c.ask(R"({"cmd":"mmio_cap"})"), "count"), 10u);
    disconnect();
  });
}

// ---------------------------------------------------------------------------
// The sound output ring shared with the host audio hand-off

TEST_F(TcpCaptureCommands, EveryOutputFrameGoesToExactlyOneDrain) {
  // More frames than the ring can hold, so both sides must drain while frames are still being
  // made. The numbers also fit a signed 16-bit sample, which lets each frame carry its own number.
  constexpr std::uint32_t kFrames = 20000;
  constexpr std::uint32_t kRing = gba::GbaAudio::kRingFrames;
  gba::GbaAudio& audio = machine.bus->audio;
  std::vector<std::int16_t> guest_drained;
  // Atomic because the client's loop reads it while the guest thread adds to it. The vector beside
  // it belongs to the guest thread alone until that has been shut down.
  std::atomic<std::uint32_t> guest_count{0};
  std::uint32_t next = 1;
  // The guest thread produces frame k holding k on both sides, and drains
  // a block itself every third turn, as the audio hand-off does. It drains
  // at most half of the frames, so that on a busy machine, where it may
  // run many turns before the client's first request, the client still
  // has its share to race for.
  TestGuest guest([&](std::uint64_t turn) {
    for (int i = 0; i < 40 && next <= kFrames; ++i) {
      // The fill level of a circular buffer: with 8 slots, write at 1 and read at 6 it is (1 + 8 -
      // 6) % 8 = 3. Stopping just short of full keeps a push from losing a frame, which would look
      // like a fault in the draining.
      if ((audio.ring_write + kRing - audio.ring_read) % kRing >= kRing - 2) break;
      // Both sides hold the same number, so mixing them down to mono gives the number back.
      audio.ring_push(next | next << 16, 1);
      ++next;
    }
    if (turn % 3 == 0 && guest_count.load() < kFrames / 2) {
      std::int16_t block[25];
      const std::uint32_t n = audio.drain_samples(block, 25);
      guest_drained.insert(guest_drained.end(), block, block + n);
      guest_count.fetch_add(n);
    }
  });
  context.run_on_guest = guest.as_callable();
  TcpClient& c = connect();
  std::vector<std::int16_t> client_drained;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends when all frames are accounted for. If the deadline comes first, the count at the end
  // names the first missing frame.
  while (client_drained.size() + guest_count.load() < kFrames &&
         std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::int16_t> got = words_of(c.ask(R"({"cmd":"audio_samples","count":64})"), "data");
    client_drained.insert(client_drained.end(), got.begin(), got.end());
  }
  // The client closes first, because its requests are run by the guest thread, which must still be
  // turning to answer them.
  disconnect();
  guest.shut_down();
  // Both sides must have taken some frames, or the test would not have exercised a shared ring.
  EXPECT_GT(client_drained.size(), 0u);
  EXPECT_GT(guest_drained.size(), 0u);
  std::vector<int> seen(kFrames + 1, 0);
  for (const auto* list : {&client_drained, &guest_drained})
    for (const std::int16_t k : *list) {
      // The range is asserted before the value is used as an index into seen.
      ASSERT_GE(k, 1);
      ASSERT_LE(k, static_cast<int>(kFrames));
      ++seen[k];
    }
  // A count of 0 is a lost frame and a count of 2 one handed out twice.
  for (std::uint32_t k = 1; k <= kFrames; ++k) ASSERT_EQ(seen[k], 1) << "frame " << k;
}

}  // namespace
