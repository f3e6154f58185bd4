// The inspection commands of the debug server: raw reads of the memories
// and the I/O page, the video registers, the sound unit and the capture
// rings of the runtime and the I/O unit.
//
// Each command copies what it needs inside one guest job (buffers are
// allocated before, so the guest waits only for the copy) and builds its
// reply on the server's thread afterwards. Apart from `audio_samples`, which
// takes the frames it returns out of the sound output ring, none of them
// changes the machine.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/memory_map.h"
#include "debug/tcp_debug_commands.h"
#include "gba/audio/gba_audio.h"
#include "gba/io/gba_io.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane::debug::tcp {

namespace {

// Added to an offset wherever a reply names a guest address, and subtracted from a request's guest
// address to get an offset into the I/O page.
constexpr std::uint64_t kIoBase = korvane::base::kIo.begin;
constexpr std::uint64_t kIoPageBytes = korvane::base::kIo.size();
// Cycles per second of the sound unit's clock.
constexpr std::uint32_t kSoundClock = 16777216;
// Serves twice in `cmd_audio_cap`: as the largest number of records one request may ask for, and
// as the ring length from which the oldest sample still held is worked out.
constexpr std::uint64_t kCaptureRing = gba::GbaAudio::kCaptureFrames;

using ull = unsigned long long;

// The first of `keys` that holds a number gives the count, clamped to
// `max`; a malformed field counts as absent. `fallback` when none does.
std::uint64_t record_count(std::string_view line, std::initializer_list<std::string_view> keys,
                           std::uint64_t fallback, std::uint64_t max) {
  // Priority follows the order of `keys`, not the order of fields in the line: with "max" listed
  // before "count", a line holding max 10 and count 50 gives 10. The clamp matters because callers
  // size their buffers from this result before the guest job runs, so a huge number in a request
  // allocates no more than `max` records.
  for (const std::string_view key : keys) {
    std::uint64_t value = 0;
    if (TcpDebugServer::extract_uint(line, key, value)) return std::min(value, max);
  }
  // Returned as given, without the clamp, so a caller has to pass a default that does not exceed
  // its own `max`.
  return fallback;
}

// Output samples per second; 0 for a unit that was never given a rate.
std::uint32_t sound_rate(std::uint32_t cycles_per_sample) {
  // Integer division: 512 cycles per sample give 16777216 / 512 = 32768. The test keeps a unit
  // without a rate from dividing by zero.
  return cycles_per_sample != 0 ? kSoundClock / cycles_per_sample : 0;
}

// A JSON string of 16-bit little-endian words, `value(i)` for i < count.
template <typename Value>
void append_hex_words(std::string& out, std::size_t count, Value value) {
  std::vector<std::uint8_t> bytes(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    // The cast keeps the low 16 bits, so a negative sample is written in two's complement: -2
    // becomes 0xFFFE. Storing the low byte first by shifts makes the text independent of the
    // host's byte order, and -2 comes out as "feff".
    const auto word = static_cast<std::uint16_t>(value(i));
    bytes[2 * i] = static_cast<std::uint8_t>(word);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  TcpDebugServer::json_emit_hex(out, bytes.data(), bytes.size());
}

}  // namespace

// Prints all 16 sample slots whatever `count` says, so a reader needs `read`, `write` and `count`
// to tell queued samples from old ones. `name` is inserted without escaping and must therefore be
// plain text. The caller must already have written at least one member of the enclosing object,
// because the output starts with a comma.
void append_fifo_state(std::string& reply, const char* name, const gba::GbaAudio::FifoDebugState& fifo) {
  appendf(
      reply,
      ",\"%s\":{\"write\":%u,\"read\":%u,\"count\":%u,\"shift_word\":%u,\"bytes_remaining\":%u,\"samples\":[",
      name, fifo.write, fifo.read, fifo.count, fifo.shift_word, fifo.bytes_remaining);
  for (int i = 0; i < 16; ++i) appendf(reply, i ? ",%d" : "%d", fifo.samples[i]);
  reply += "]}";
}

// Serves every plain memory the same way: parse, check the range, allocate, copy inside one guest
// job, then format on the server's thread. `bytes` is dereferenced only in the job, while `base`
// is the guest address of its first byte.
void cmd_read_region(const Context& context, const std::uint8_t* bytes, std::uint64_t size,
                     std::string_view line, std::string& reply, std::uint32_t base) {
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  if (!TcpDebugServer::extract_uint(line, "\"addr\"", addr) ||
      !TcpDebugServer::extract_uint(line, "\"len\"", len))
    return TcpDebugServer::emit_error(reply, "missing addr/len");
  // Guest addresses and plain offsets are both accepted; mirrors are not
  // translated. Each bound is tested before the sum so nothing wraps.
  const std::uint64_t offset = addr >= base ? addr - base : addr;
  // Testing `len > size` first keeps `size - len` from going below zero. With size 0x400, offset
  // 0x3F0 and len 0x10 pass because 0x3F0 is not above 0x3F0, while len 0x11 fails. An offset
  // equal to `size` passes with len 0 and yields an empty string.
  if (offset > size || len > size || offset > size - len)
    return TcpDebugServer::emit_error(reply, "out of range");
  // Allocated after the range check, so a request cannot ask for more than the region's own size.
  std::vector<std::uint8_t> copy(len);
  if (!on_guest(context, reply, [&] {
        // An empty vector may hand out a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (len != 0) std::memcpy(copy.data(), bytes + offset, len);
      }))
    return;
  // The reply names the guest address even if the request used an offset: with base 0x07000000,
  // both 0x10 and 0x07000010 are reported as 117440528.
  appendf(reply, "{\"ok\":true,\"base\":%u,\"data\":", static_cast<std::uint32_t>(offset + base));
  TcpDebugServer::json_emit_hex(reply, copy.data(), copy.size());
  reply += '}';
}

// Differs from `cmd_read_region` in that the bytes come from the I/O unit's read function rather
// than from a block of memory, so there is no pointer to copy from and the loop runs inside the
// job.
void cmd_read_io_dynamic(const Context& context, gba::GbaBus& bus, std::string_view line,
                         std::string& reply) {
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  if (!TcpDebugServer::extract_uint(line, "\"addr\"", addr) ||
      !TcpDebugServer::extract_uint(line, "\"len\"", len))
    return TcpDebugServer::emit_error(reply, "missing addr/len");
  // Values up to 0x3FFFFFF are taken as offsets into the page and larger ones as guest addresses.
  // With the page at 0x4000000, 0x4000006 and 6 both select offset 6.
  const std::uint64_t offset = addr > 0x3FFFFFF ? addr - kIoBase : addr;
  // The first two tests bound both operands by the page size, so the sum in the third cannot wrap.
  if (offset > kIoPageBytes || len > kIoPageBytes || offset + len > kIoPageBytes)
    return TcpDebugServer::emit_error(reply, "out of range");
  std::vector<std::uint8_t> bytes(len);
  // Byte by byte through the unit, so composed registers read as the guest
  // sees them.
  if (!on_guest(context, reply, [&] {
        for (std::uint64_t i = 0; i < len; ++i)
          bytes[i] = bus.io.read8(static_cast<std::uint32_t>(offset + i));
      }))
    return;
  appendf(reply, "{\"ok\":true,\"base\":%llu,\"len\":%llu,\"data\":", static_cast<ull>(offset + kIoBase),
          static_cast<ull>(len));
  TcpDebugServer::json_emit_hex(reply, bytes.data(), bytes.size());
  reply += '}';
}

// Reads the frame number and all registers in one job, so that they belong to the same moment. The
// values are what the I/O unit returns for a 16-bit read, not a direct look at the stored register
// bytes.
void cmd_ppu_state(const Context& context, std::string& reply) {
  struct Field {
    const char* key;
    std::uint32_t offset;
    bool wide;  // a reference point: two halfwords
  };
  // Row order is the order of the reply's members, and offsets count from the start of the I/O
  // page. The number of rows is derived below, so a new register needs only a new row here.
  static constexpr Field kFields[] = {
      {"dispcnt", 0x000, false}, {"dispstat", 0x004, false}, {"vcount", 0x006, false},
      {"bg0cnt", 0x008, false},  {"bg0hofs", 0x010, false},  {"bg0vofs", 0x012, false},
      {"bg1cnt", 0x00A, false},  {"bg1hofs", 0x014, false},  {"bg1vofs", 0x016, false},
      {"bg2cnt", 0x00C, false},  {"bg2hofs", 0x018, false},  {"bg2vofs", 0x01A, false},
      {"bg3cnt", 0x00E, false},  {"bg3hofs", 0x01C, false},  {"bg3vofs", 0x01E, false},
      {"bg2pa", 0x020, false},   {"bg2pb", 0x022, false},    {"bg2pc", 0x024, false},
      {"bg2pd", 0x026, false},   {"bg2x", 0x028, true},      {"bg2y", 0x02C, true},
      {"bg3pa", 0x030, false},   {"bg3pb", 0x032, false},    {"bg3pc", 0x034, false},
      {"bg3pd", 0x036, false},   {"bg3x", 0x038, true},      {"bg3y", 0x03C, true},
      {"win0h", 0x040, false},   {"win1h", 0x042, false},    {"win0v", 0x044, false},
      {"win1v", 0x046, false},   {"winin", 0x048, false},    {"winout", 0x04A, false},
      {"mosaic", 0x04C, false},  {"bldcnt", 0x050, false},   {"bldalpha", 0x052, false},
      {"bldy", 0x054, false},
  };
  constexpr std::size_t kCount = sizeof kFields / sizeof kFields[0];
  std::uint64_t frame = 0;
  std::uint32_t values[kCount] = {};
  if (!on_guest(context, reply, [&] {
        frame = context.ppu->frames;
        gba::GbaIo& io = context.bus->io;
        for (std::size_t i = 0; i < kCount; ++i) {
          // The low halfword is read first and the one at offset + 2 goes into the upper 16 bits:
          // 0x0100 followed by 0x0001 gives 0x00010100, reported as 65792. The result stays
          // unsigned, so a negative reference point appears as its bit pattern.
          values[i] = io.read16(kFields[i].offset);
          if (kFields[i].wide)
            values[i] |= static_cast<std::uint32_t>(io.read16(kFields[i].offset + 2)) << 16;
        }
      }))
    return;
  appendf(reply, "{\"ok\":true,\"%s\":%llu", "frame", static_cast<ull>(frame));
  for (std::size_t i = 0; i < kCount; ++i)
    appendf(reply, ",\"%s\":%llu", kFields[i].key, static_cast<ull>(values[i]));
  reply += '}';
}

// Unlike the capture commands below, this one consumes what it returns: a second request gets
// later frames, not the same ones again.
void cmd_audio_samples(const Context& context, gba::GbaBus& bus, std::string_view line, std::string& reply) {
  const std::uint64_t n =
      record_count(line, {"\"max\"", "\"count\"", "\"samples\""}, 4096, gba::GbaAudio::kRingFrames);
  std::vector<std::int16_t> samples(n);
  std::uint32_t taken = 0;
  std::uint32_t cycles_per_sample = 0;
  std::uint64_t generated = 0;
  // The frames leave the ring on the guest thread, where the host audio
  // hand-off drains it too, so each frame goes to exactly one of them.
  if (!on_guest(context, reply, [&] {
        gba::GbaAudio& audio = bus.audio;
        // A count of 0 skips the drain, so a client can ask for the rate and the running total
        // without taking any sound away from the host output.
        taken = n != 0 ? audio.drain_samples(samples.data(), static_cast<std::uint32_t>(n)) : 0;
        cycles_per_sample = audio.cycles_per_sample;
        generated = audio.samples_generated;
      }))
    return;
  appendf(reply, "{\"ok\":true,\"rate\":%u,\"count\":%llu,\"samples_generated\":%llu,\"data\":",
          sound_rate(cycles_per_sample), static_cast<ull>(taken), static_cast<ull>(generated));
  append_hex_words(reply, taken, [&](std::size_t i) { return samples[i]; });
  reply += '}';
}

// Reads the capture history without removing anything. Records are addressed by their running
// sample number, so a client can page through them by sending as "start" the previous reply's
// `first` plus `count`, and can compare `oldest` with its position to notice samples it missed.
void cmd_audio_cap(const Context& context, gba::GbaBus& bus, std::string_view line, std::string& reply) {
  const std::uint64_t n = record_count(line, {"\"count\"", "\"max\""}, 8192, kCaptureRing);
  std::uint64_t requested_start = 0;
  const bool has_start = TcpDebugServer::extract_uint(line, "\"start\"", requested_start);
  std::vector<gba::GbaAudio::CapSample> records(n);
  std::uint64_t got = 0;
  std::uint64_t first = 0;
  std::uint64_t head = 0;
  std::uint32_t cycles_per_sample = 0;
  if (!on_guest(context, reply, [&] {
        const gba::GbaAudio& audio = bus.audio;
        head = audio.samples_generated;
        // Without a "start" field the newest n records are chosen: head 10000 and n 8192 start at
        // 1808, while head 500 starts at 0 instead of going below zero.
        const std::uint64_t start = has_start ? requested_start : (head > n ? head - n : 0);
        got = audio.query_capture(start, n, records.data(), first);
        // `records` holds n entries, so the reply loops must not run past that whatever the query
        // returned.
        got = std::min(got, n);
        cycles_per_sample = audio.cycles_per_sample;
      }))
    return;
  // While fewer samples than the ring's length have been made, sample 0 is still held. After that
  // the window slides: a head 5 past the ring's length gives 5.
  const std::uint64_t oldest = head >= kCaptureRing ? head - kCaptureRing : 0;
  appendf(reply, "{\"ok\":true,\"rate\":%u,\"count\":%llu,\"first\":%llu,\"head\":%llu,\"oldest\":%llu",
          sound_rate(cycles_per_sample), static_cast<ull>(got), static_cast<ull>(first),
          static_cast<ull>(head), static_cast<ull>(oldest));
  using Cap = gba::GbaAudio::CapSample;
  // Each column becomes its own hex string of `got` words, so word i in any of them belongs to
  // sample number `first` + i. The pointers to members let one loop below write them all.
  static constexpr std::pair<const char*, std::int16_t Cap::*> kColumns[] = {
      {"mixed", &Cap::mixed}, {"ch1", &Cap::ch1},           {"ch2", &Cap::ch2},           {"ch3", &Cap::ch3},
      {"ch4", &Cap::ch4},     {"direct_a", &Cap::direct_a}, {"direct_b", &Cap::direct_b},
  };
  for (const auto& column : kColumns) {
    // A plain pointer, not a structured binding: clang 14 cannot capture one.
    const auto member = column.second;
    appendf(reply, ",\"%s\":", column.first);
    append_hex_words(reply, got, [&](std::size_t i) { return records[i].*member; });
  }
  reply += '}';
}

// Gathers counters, both FIFOs and their DMA channels in a single job. Taken in separate jobs, the
// values could disagree, because the guest could run in between.
void cmd_audio_state(const Context& context, gba::GbaBus& bus, std::string& reply) {
  std::uint32_t cycles_per_sample = 0;
  std::uint64_t generated = 0;
  std::uint16_t soundbias = 0;
  std::uint32_t per_event = 0;
  std::uint32_t accumulator = 0;
  std::uint32_t until_event = 0;
  gba::GbaAudio::FifoDebugState fifos[2] = {};
  std::uint32_t next_source[2] = {};
  std::uint32_t next_dest[2] = {};
  std::uint64_t runs[2] = {};
  std::uint64_t words[2] = {};
  if (!on_guest(context, reply, [&] {
        const gba::GbaAudio& audio = bus.audio;
        cycles_per_sample = audio.cycles_per_sample;
        generated = audio.samples_generated;
        soundbias = audio.soundbias;
        // Not called while the unit has no rate; the reply then carries 0.
        per_event = cycles_per_sample != 0 ? audio.samples_per_event() : 0;
        accumulator = audio.cycle_accumulator;
        until_event = audio.cycles_until_next_sample_event();
        fifos[0] = audio.debug_fifo_state(0);
        fifos[1] = audio.debug_fifo_state(1);
        // DMA channels 1 and 2 feed the two FIFOs.
        for (int ch = 1; ch <= 2; ++ch) {
          // The channel number is one higher than the array index used for its copies: channel 1
          // goes to index 0, the same index as the first FIFO.
          const gba::GbaDma::Channel& channel = bus.io.dma.channel(ch);
          next_source[ch - 1] = channel.source;
          next_dest[ch - 1] = channel.destination;
          runs[ch - 1] = channel.runs;
          words[ch - 1] = channel.units;
        }
      }))
    return;
  const std::uint32_t rate = sound_rate(cycles_per_sample);
  // The test on `rate` avoids a division by zero, so a unit without a rate reports 0 for both. A
  // rate of 32768 gives back 512 cycles per sample.
  appendf(reply,
          "{\"ok\":true,\"rate\":%u,\"samples_generated\":%llu,\"soundbias\":%u,\"cycles_per_sample\":%u,"
          "\"samples_per_event\":%u,\"cycle_accumulator\":%u,\"cycles_until_event\":%u",
          rate, static_cast<ull>(generated), soundbias, rate != 0 ? kSoundClock / rate : 0, per_event,
          accumulator, until_event);
  append_fifo_state(reply, "fifo_a", fifos[0]);
  append_fifo_state(reply, "fifo_b", fifos[1]);
  for (int ch = 1; ch <= 2; ++ch) {
    appendf(reply, ",\"dma%d\":{\"next_source\":%u,\"next_dest\":%u,\"runs\":%llu,\"words\":%llu}", ch,
            next_source[ch - 1], next_dest[ch - 1], static_cast<ull>(runs[ch - 1]),
            static_cast<ull>(words[ch - 1]));
  }
  reply += '}';
}

void cmd_audio_trace(const Context& context, gba::GbaBus& bus, std::string_view line, std::string& reply) {
  const std::uint64_t n = record_count(line, {"\"max\"", "\"count\""}, 128, gba::GbaAudio::kTraceEntries);
  std::vector<gba::GbaAudio::FifoTraceEntry> entries;
  // Room for n entries is reserved before the job, and at most n are pushed, so nothing is
  // allocated while the guest waits.
  entries.reserve(n);
  if (!on_guest(context, reply, [&] {
        const gba::GbaAudio& audio = bus.audio;
        // The trace count is limited to the ring's size to get the number of entries held. With 50
        // held and n 10, m is 10 and indexes 40 to 49 are copied; with n 128, m is 50 and the copy
        // starts at 0.
        const std::uint32_t held = std::min(audio.trace_count, gba::GbaAudio::kTraceEntries);
        const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, held));
        // The m newest, oldest first.
        for (std::uint32_t i = held - m; i < held; ++i) entries.push_back(audio.debug_trace_entry(i));
      }))
    return;
  appendf(reply, "{\"ok\":true,\"enabled\":%s,\"entries\":[",
          gba::GbaAudio::debug_fifo_trace_enabled() ? "true" : "false");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const gba::GbaAudio::FifoTraceEntry& e = entries[i];
    appendf(
        reply,
        "%s{\"base\":%llu,\"fifo\":%u,\"until\":%u,\"start\":%u,\"slots\":%u,\"count\":%u,\"remaining\":%u,"
        "\"sample\":%d}",
        i ? "," : "", static_cast<ull>(e.base), e.fifo, e.until, e.start, e.slots, e.count, e.remaining,
        e.sample);
  }
  reply += "]}";
}

void cmd_runtime_trace(const Context& context, std::string_view line, std::string& reply) {
  if (!context.runtime_trace) return TcpDebugServer::emit_error(reply, "runtime trace unavailable");
  const auto n =
      static_cast<std::uint32_t>(record_count(line, {"\"max\"", "\"count\""}, 128, kTraceRingSize));
  std::vector<RuntimeTraceEntry> entries(n);
  std::uint32_t got = 0;
  bool enabled = false;
  if (!on_guest(context, reply, [&] {
        // A count of 0 passes a null buffer with length 0. The result is then limited to n, the
        // number of entries allocated.
        got = context.runtime_trace(n != 0 ? entries.data() : nullptr, n);
        got = std::min(got, n);
        enabled = g_runtime_trace_enabled != 0;
      }))
    return;
  appendf(reply, "{\"ok\":true,\"enabled\":%s,\"count\":%u,\"entries\":[", enabled ? "true" : "false", got);
  for (std::uint32_t i = 0; i < got; ++i) {
    const RuntimeTraceEntry& e = entries[i];
    // The entry's `sp` and `lr` fields are reported as r13 and r14, so the register names follow
    // one numbering.
    appendf(
        reply,
        "%s{\"seq\":%u,\"cycles\":%llu,\"kind\":%u,\"pc\":%u,\"cpsr\":%u,\"addr\":%u,\"value\":%u,\"aux\":%u,"
        "\"r0\":%u,\"r1\":%u,\"r2\":%u,\"r3\":%u,\"r4\":%u,\"r5\":%u,\"r12\":%u,\"r13\":%u,\"r14\":%u}",
        i ? "," : "", e.seq, static_cast<ull>(e.cycles), e.kind, e.pc, e.cpsr, e.addr, e.value, e.aux, e.r0,
        e.r1, e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
  }
  reply += "]}";
}

void cmd_cyc_anchor(const Context& context, std::string_view line, std::string& reply) {
  std::uint64_t pc = 0;
  if (!TcpDebugServer::extract_uint(line, "\"pc\"", pc))
    return TcpDebugServer::emit_error(reply, "missing pc");
  const auto n =
      static_cast<std::uint32_t>(record_count(line, {"\"hits\"", "\"count\"", "\"max\""}, 256, 65536));
  std::vector<std::uint64_t> stamps(n);
  std::uint32_t got = 0;
  std::uint32_t armed = 0;
  std::uint32_t recorded = 0;
  if (!on_guest(context, reply, [&] {
        // The query takes a 32-bit address, so higher bits of the request's number are dropped for
        // the lookup. The count read below takes no address and is not limited to this `pc`.
        got = n != 0 ? runtime_fp_query_pc(static_cast<std::uint32_t>(pc), n, stamps.data()) : 0;
        got = std::min(got, n);
        armed = g_runtime_insn_trace != 0 ? 1 : 0;
        recorded = runtime_fp_count();
      }))
    return;
  appendf(reply, "{\"ok\":true,\"pc\":%llu,\"armed\":%u,\"fp_count\":%u,\"count\":%u,\"cyc\":[",
          static_cast<ull>(pc), armed, recorded, got);
  for (std::uint32_t i = 0; i < got; ++i) appendf(reply, i ? ",%llu" : "%llu", static_cast<ull>(stamps[i]));
  reply += "]}";
}

void cmd_irq_cap(const Context& context, std::string_view line, std::string& reply) {
  const auto n = static_cast<std::uint32_t>(record_count(line, {"\"count\"", "\"max\""}, 256, 65536));
  std::vector<RuntimeIrqLogEntry> records(n);
  std::uint32_t got = 0;
  std::uint32_t total = 0;
  if (!on_guest(context, reply, [&] {
        // Asks for the most recent n entries. `total` comes from the same job, so a client can
        // compare it with the returned count and see how many entries this reply leaves out.
        got = n != 0 ? runtime_irq_log_copy_recent(records.data(), n) : 0;
        got = std::min(got, n);
        total = runtime_irq_log_count();
      }))
    return;
  appendf(reply, "{\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", total, got);
  for (std::uint32_t i = 0; i < got; ++i) {
    const RuntimeIrqLogEntry& e = records[i];
    appendf(reply, "%s{\"cycle\":%llu,\"src\":%u,\"ret\":%u,\"cpsr\":%u,\"from_halt\":%u}", i ? "," : "",
            static_cast<ull>(e.cycles), e.src, e.ret, e.cpsr, e.from_halt);
  }
  reply += "]}";
}

void cmd_mmio_cap(const Context& context, std::string_view line, std::string& reply) {
  const std::uint64_t n = record_count(line, {"\"count\"", "\"max\""}, 4096, 65536);
  std::uint64_t requested_start = 0;
  const bool has_start = TcpDebugServer::extract_uint(line, "\"start\"", requested_start);
  std::vector<gba::MmioCapEntry> records(n);
  std::uint64_t total = 0;
  std::uint64_t oldest = 0;
  std::uint64_t first = 0;
  std::uint64_t got = 0;
  const bool enabled = gba::gba_mmio_cap_enabled();
  // The ring is filled by guest I/O writes, so it is read where they happen.
  if (!on_guest(context, reply, [&] {
        total = context.bus->io.mmio_capture.total();
        oldest = context.bus->io.mmio_capture.oldest();
        // Without a "start" field, total 10000 and n 4096 begin at record 5904. When n covers
        // everything ever recorded, reading begins at the oldest record instead, which also avoids
        // an unsigned subtraction below zero.
        const std::uint64_t start = has_start ? requested_start : (n < total ? total - n : oldest);
        got = std::min(context.bus->io.mmio_capture.query(start, n, records.data(), first), n);
      }))
    return;
  appendf(reply,
          "{\"ok\":true,\"enabled\":%s,\"total\":%llu,\"oldest\":%llu,\"first\":%llu,\"count\":%llu,"
          "\"entries\":[",
          enabled ? "true" : "false", static_cast<ull>(total), static_cast<ull>(oldest),
          static_cast<ull>(first), static_cast<ull>(got));
  // Bounded by `got`, which was limited to n above, so entries that the query did not fill are not
  // printed.
  for (std::uint64_t i = 0; i < got; ++i) {
    const gba::MmioCapEntry& e = records[i];
    appendf(reply, "%s{\"cycle\":%llu,\"addr\":%llu,\"value\":%llu,\"size\":%u,\"pc\":%llu}", i ? "," : "",
            static_cast<ull>(e.cycle), static_cast<ull>(e.address), static_cast<ull>(e.value), e.width,
            static_cast<ull>(e.pc));
  }
  reply += "]}";
}

}  // namespace korvane::debug::tcp
