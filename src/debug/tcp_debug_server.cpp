/*
 * Serves a line-based debug protocol on a loopback TCP port, one client at a time. Received bytes
 * are cut at line feeds; each line passes a shape check, then an optional hook, then a table of
 * handlers that write one reply line. Handlers copy machine state inside jobs on the guest side
 * and format it afterwards on the server's thread, while stepping, pausing and saving or loading
 * states call the context's callables directly. The listening and client sockets are shared with
 * `stop`, so the order in which they are published, taken and closed matters.
 */
#include "debug/tcp_debug_server.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <vector>

#include "armv4t/cpu_state.h"
#include "base/memory_map.h"
#include "base/quoted_text.h"
#include "debug/tcp_debug_commands.h"
#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/enhance/gba_m4a.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "platform/platform.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/symbol_map.h"

namespace korvane::debug {

namespace {

using platform::kInvalidSocket;
using platform::SocketHandle;
using tcp::appendf;
using tcp::Context;
using tcp::on_guest;

constexpr std::size_t kReceiveChunk = 4096;
// Bytes a client may buffer without a line feed before it is cut off.
constexpr std::size_t kMaxPendingLine = 0x40000;
// Inclusive: a request for exactly 1000000 frames is accepted.
constexpr std::uint64_t kMaxRunFrames = 1000000;

// ---------------------------------------------------------------------------
// Machine state the commands copy out inside guest jobs

struct Registers {
  // Stays false when the context has no CPU; the registers then read as 0 and callers decide
  // whether to print them.
  bool present = false;
  std::uint32_t r[16] = {};
  std::uint32_t cpsr = 0;
};

// Inside a job only.
Registers copy_registers(const Context& c) {
  Registers out;
  // The first CPU wins when both are set. It keeps its status register as one word, whereas the
  // other's has to be packed into that form, so that replies look the same for either.
  if (c.arm_cpu != nullptr) {
    out.present = true;
    std::memcpy(out.r, c.arm_cpu->R, sizeof out.r);
    out.cpsr = c.arm_cpu->cpsr;
  } else if (c.interp_cpu != nullptr) {
    out.present = true;
    std::memcpy(out.r, c.interp_cpu->r, sizeof out.r);
    out.cpsr = armv4t::pack_cpsr(c.interp_cpu->cpsr);
  }
  return out;
}

// Looks at the pointers and not at what they point to, so it may run outside a job.
bool has_register_source(const Context& c) { return c.arm_cpu != nullptr || c.interp_cpu != nullptr; }

// The current frame F. Inside a job only.
std::uint64_t current_frame(const Context& c) {
  // The synchronised frame counter takes precedence over the picture unit's own; with neither
  // present the frame is 0.
  if (c.sync_frames != nullptr) return *c.sync_frames;
  if (c.ppu != nullptr) return c.ppu->frames;
  return 0;
}

// Lets a context leave a counter unset: a null pointer is reported as 0 instead of failing the
// command.
template <typename T>
T value_or_zero(const T* p) {
  return p != nullptr ? *p : T{};
}

// Every register brings its own leading comma, so the reply must already hold a member. A count of
// 15 leaves out r15, which `cmd_step_inst` prints as "pc"; 16 includes it.
void append_registers(std::string& reply, const Registers& regs, int count) {
  for (int i = 0; i < count; ++i) appendf(reply, ",\"r%d\":%u", i, regs.r[i]);
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// A plain search of the raw line without parsing JSON, so a match counts in a key as well as in a
// value.
bool contains(std::string_view line, std::string_view text) {
  return line.find(text) != std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Commands

using Handler = void (*)(const Context&, std::string_view, std::string&, bool&);

void cmd_ping(const Context&, std::string_view, std::string& reply, bool&) {
  reply = "{\"ok\":true,\"who\":\"korvane_native\"}";
}

// Runs n frames by calling the step callable from the server's thread, one frame per call, and
// returns once they are done or one fails. "frames" is the number completed, and "ok" is false
// when a step failed; n = 0 succeeds with 0 frames.
void cmd_run_frames(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (!c.step) return TcpDebugServer::emit_error(reply, "step callback not wired");
  std::uint64_t n = 0;
  if (!TcpDebugServer::extract_uint(line, "\"n\"", n)) return TcpDebugServer::emit_error(reply, "missing n");
  // Tested before the keys are applied, so a refused request leaves the machine's input as it was.
  if (n > kMaxRunFrames) return TcpDebugServer::emit_error(reply, "n too large");
  std::uint64_t keys = 0;
  // Optional. The keys are set before the first step, so they hold from the first of the requested
  // frames, and nothing here resets them afterwards. The mask keeps the ten button bits: 0xFFFF is
  // passed on as 0x3FF.
  if (TcpDebugServer::extract_uint(line, "\"keyinput\"", keys)) {
    if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
    if (!c.set_keys) return TcpDebugServer::emit_error(reply, "keys callback not wired");
    if (!on_guest(c, reply, [&] { c.set_keys(static_cast<std::uint16_t>(keys & 0x3FF)); })) return;
  }
  std::uint64_t done = 0;
  bool all = true;
  for (std::uint64_t i = 0; i < n; ++i) {
    // The first failing step ends the run: if the fourth of ten calls fails, the reply says false
    // with 3 frames done.
    if (!c.step()) {
      all = false;
      break;
    }
    ++done;
  }
  std::uint64_t frame = 0;
  if (!on_guest(c, reply, [&] { frame = current_frame(c); })) return;
  appendf(reply, "{\"ok\":%s,\"frames\":%llu,\"frame\":%llu}", bool_text(all),
          static_cast<unsigned long long>(done), static_cast<unsigned long long>(frame));
}

void cmd_frame(const Context& c, std::string_view, std::string& reply, bool&) {
  std::uint64_t frame = 0;
  if (!on_guest(c, reply, [&] { frame = current_frame(c); })) return;
  appendf(reply, "{\"ok\":true,\"%s\":%llu}", "frame", static_cast<unsigned long long>(frame));
}

void cmd_step_inst(const Context& c, std::string_view, std::string& reply, bool&) {
  if (!c.step_inst) return TcpDebugServer::emit_error(reply, "step_inst callback not wired");
  // A failed step does not end the command. The registers are still read and sent, with "ok"
  // false, so the client sees where the CPU stands.
  const bool ok = c.step_inst();
  Registers regs;
  std::uint64_t frame = 0;
  std::uint32_t last = 0;
  std::uint64_t elapsed = 0;
  if (!on_guest(c, reply, [&] {
        regs = copy_registers(c);
        frame = current_frame(c);
        last = value_or_zero(c.last_step_cycles);
        elapsed = value_or_zero(c.cycles_elapsed);
      }))
    return;
  appendf(reply, "{\"ok\":%s,\"pc\":%u,\"frame\":%llu,\"cycles\":%u,\"cycles_elapsed\":%llu", bool_text(ok),
          regs.r[15], static_cast<unsigned long long>(frame), last, static_cast<unsigned long long>(elapsed));
  // Without a CPU in the context the general registers are left out, and "pc" above is 0.
  if (regs.present) {
    append_registers(reply, regs, 15);
    appendf(reply, ",\"cpsr\":%u", regs.cpsr);
  }
  reply += '}';
}

void cmd_step(const Context& c, std::string_view, std::string& reply, bool&) {
  if (!c.step) return TcpDebugServer::emit_error(reply, "step callback not wired");
  const bool ok = c.step();
  std::uint64_t frame = 0;
  if (!on_guest(c, reply, [&] { frame = current_frame(c); })) return;
  appendf(reply, "{\"ok\":%s,\"frame\":%llu}", bool_text(ok), static_cast<unsigned long long>(frame));
}

// Reports success even when no resume callable is set, so for a context that cannot be paused the
// command does nothing.
void cmd_resume(const Context& c, std::string_view, std::string& reply, bool&) {
  if (c.resume) c.resume();
  reply = "{\"ok\":true,\"run\":\"running\"}";
}

void cmd_pause(const Context& c, std::string_view, std::string& reply, bool&) {
  if (c.pause) c.pause();
  // Asked after the pause call, so the reply describes the state that the pause led to. The fixed
  // text stands in when there is no status callable.
  reply = c.run_status ? c.run_status() : std::string("{\"ok\":true,\"run\":\"paused\"}");
}

void cmd_run_status(const Context& c, std::string_view, std::string& reply, bool&) {
  if (!c.run_status) return TcpDebugServer::emit_error(reply, "no run_status");
  reply = c.run_status();
}

// The region readers share this shape: test the bus pointer, because its members are touched right
// here, then hand over the pointer, size and guest base address. The bytes themselves are read
// later, inside the guest job of `cmd_read_region`.
void cmd_read_oam(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_read_region(c, c.bus->oam.data(), c.bus->oam.size(), line, reply, korvane::base::kOam.begin);
}

void cmd_read_pal(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_read_region(c, c.bus->palette.data(), c.bus->palette.size(), line, reply,
                       korvane::base::kPalette.begin);
}

void cmd_read_vram(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_read_region(c, c.bus->vram.data(), c.bus->vram.size(), line, reply, korvane::base::kVram.begin);
}

void cmd_read_iwram(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_read_region(c, c.bus->iwram.data(), c.bus->iwram.size(), line, reply, korvane::base::kIwram.begin);
}

void cmd_read_rom(const Context& c, std::string_view line, std::string& reply, bool&) {
  // The image is attached once at start-up, before the server exists, so
  // its pointer and size can be tested here; its bytes are copied in a job.
  if (c.bus == nullptr || c.bus->rom == nullptr || c.bus->rom_size == 0)
    return TcpDebugServer::emit_error(reply, "ROM unavailable");
  tcp::cmd_read_region(c, c.bus->rom, c.bus->rom_size, line, reply, korvane::base::kCartridge.begin);
}

// One memory `write_mem` may write, by guest base address. OAM has no
// bytes here: it is written through its own writer, which tells the
// rasterizer of the change.
struct WritableRegion {
  std::uint64_t base;
  std::uint8_t* bytes;
  std::uint64_t size;
};

// Decodes and checks the whole request before touching the machine, then writes it in one job. A
// refused request therefore changes nothing, and the guest does not run on a half-written range.
void cmd_write_mem(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  std::uint64_t addr = 0;
  std::string hex;
  // Two digits make a byte, so an odd number of digits is refused, as is an empty string.
  if (!TcpDebugServer::extract_uint(line, "\"addr\"", addr) ||
      !TcpDebugServer::extract_string(line, "\"hex\"", hex) || hex.empty() || hex.size() % 2 != 0)
    return TcpDebugServer::emit_error(reply, "missing addr/hex");
  const std::uint64_t n = hex.size() / 2;
  gba::GbaBus& bus = *c.bus;
  const std::array<WritableRegion, 5> regions = {{
      {korvane::base::kEwram.begin, bus.ewram.data(), bus.ewram.size()},
      {korvane::base::kIwram.begin, bus.iwram.data(), bus.iwram.size()},
      {korvane::base::kPalette.begin, bus.palette.data(), bus.palette.size()},
      {korvane::base::kVram.begin, bus.vram.data(), bus.vram.size()},
      {korvane::base::kOam.begin, nullptr, bus.oam.size()},
  }};
  // Each bound is tested on its own before anything is added, so that no
  // address near 2^64 can wrap into a region.
  const WritableRegion* target = nullptr;
  // The range must fit into a single region. With a region of 0x8000 bytes, offset 0x7FFE leaves
  // room for 2 bytes, so a 4-byte write there is refused rather than cut short. Addresses are
  // compared with the guest bases, so a plain offset, which the read commands accept, is not
  // translated here.
  for (const WritableRegion& r : regions) {
    if (addr < r.base) continue;
    const std::uint64_t offset = addr - r.base;
    if (offset > r.size || n > r.size - offset) continue;
    target = &r;
    break;
  }
  if (target == nullptr)
    return TcpDebugServer::emit_error(reply, "address range is not RAM/palette/VRAM/OAM");

  // Each pair is read the way strtoul reads it, so a pair without
  // hexadecimal digits stores 0.
  std::vector<std::uint8_t> bytes(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The terminator is needed because strtoul reads a C string. It stops at the first character
    // that is not a digit, so "1g" stores 0x01.
    const char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
    bytes[i] = static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16));
  }
  const std::uint64_t offset = addr - target->base;
  if (!on_guest(c, reply, [&] {
        // A null `bytes` marks OAM, whose bytes must go through `assign`; the other regions are
        // copied into directly.
        if (target->bytes == nullptr) {
          bus.oam.assign(offset, bytes.data(), bytes.size());
        } else {
          std::memcpy(target->bytes + offset, bytes.data(), bytes.size());
        }
      }))
    return;
  appendf(reply, "{\"ok\":true,\"addr\":%llu,\"len\":%zu}", static_cast<unsigned long long>(addr),
          static_cast<std::size_t>(n));
}

void cmd_read_ewram(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_read_region(c, c.bus->ewram.data(), c.bus->ewram.size(), line, reply, korvane::base::kEwram.begin);
}

void cmd_read_io(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_read_io_dynamic(c, *c.bus, line, reply);
}

void cmd_matrix_state(const Context& c, std::string_view, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  gba::GbaMatrixMemory m;
  if (!on_guest(c, reply, [&] {
        // Copies the fields and the page table while the guest is held, so that the table matches
        // the command registers printed with it.
        const gba::GbaMatrixMemory& live = c.bus->matrix;
        m.enabled = live.enabled;
        m.command = live.command;
        m.source = live.source;
        m.destination = live.destination;
        m.size = live.size;
        m.remap_count = live.remap_count;
        std::memcpy(m.pages, live.pages, sizeof m.pages);
      }))
    return;
  // The reply uses other names than the fields: `source` appears as "physical", `destination` as
  // "virtual" and `remap_count` as "commands".
  appendf(
      reply,
      "{\"ok\":true,\"active\":%s,\"command\":%u,\"physical\":%u,\"virtual\":%u,\"size\":%u,\"commands\":%u,"
      "\"mappings\":[",
      bool_text(m.enabled), m.command, m.source, m.destination, m.size, m.remap_count);
  for (std::uint32_t i = 0; i < gba::GbaMatrixMemory::kPages; ++i)
    appendf(reply, i ? ",%u" : "%u", m.pages[i]);
  reply += "]}";
}

void cmd_m4a_dump(const Context& c, std::string_view, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  std::string text;
  // The dump builds the entire reply text itself. It goes into a local string, so a job that does
  // not run leaves the error written by `on_guest` in place.
  if (!on_guest(c, reply, [&] { gba::mp2k_dump_live(*c.bus, text); })) return;
  reply = std::move(text);
}

void cmd_m4a_detect(const Context& c, std::string_view, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  // The image is attached before the server exists and never written, so
  // the scan may run here once its pointer and size are known.
  const std::uint8_t* rom = nullptr;
  std::uint64_t size = 0;
  if (!on_guest(c, reply, [&] {
        rom = c.bus->rom;
        size = c.bus->rom_size;
      }))
    return;
  // No image gives an empty list and still a successful reply. The scan runs after the job, so the
  // guest does not wait for a search through the whole image.
  const std::vector<gba::Mp2kSig> sigs =
      rom != nullptr ? gba::mp2k_detect(rom, size) : std::vector<gba::Mp2kSig>{};
  reply = "{\"ok\":true,\"sigs\":[";
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    appendf(reply, "%s{\"sound_main_off\":%llu,\"sound_main_ram\":%u}", i == 0 ? "" : ",",
            static_cast<unsigned long long>(sigs[i].rom_offset), sigs[i].routine_address);
  }
  reply += "]}";
}

void cmd_keyinput(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  std::uint64_t value = 0;
  if (!TcpDebugServer::extract_uint(line, "\"value\"", value))
    return TcpDebugServer::emit_error(reply, "missing value");
  if (!c.set_keys) return TcpDebugServer::emit_error(reply, "keys callback not wired");
  // Applies the same ten-bit mask as the "keyinput" field of `cmd_run_frames`, but without
  // stepping the machine.
  if (!on_guest(c, reply, [&] { c.set_keys(static_cast<std::uint16_t>(value & 0x3FF)); })) return;
  reply = "{\"ok\":true}";
}

void cmd_set_break_pc(const Context& c, std::string_view line, std::string& reply, bool&) {
  std::uint64_t value = 0;
  if (!TcpDebugServer::extract_uint(line, "\"value\"", value))
    return TcpDebugServer::emit_error(reply, "missing value");
  if (!on_guest(c, reply, [&] {
        // The new address is stored before the recheck, and both happen in one job, so the recheck
        // sees the new value and the guest runs no code between the two.
        g_runtime_break_pc = static_cast<std::uint32_t>(value);
        korvane::runtime_recheck_attention();
      }))
    return;
  reply = "{\"ok\":true}";
}

void cmd_symbol(const Context& c, std::string_view line, std::string& reply, bool&) {
  std::uint64_t addr = 0;
  if (!TcpDebugServer::extract_uint(line, "\"addr\"", addr))
    return TcpDebugServer::emit_error(reply, "missing addr");
  // Lookups take 32-bit addresses, so higher bits are dropped for the search; the reply repeats
  // the number as it was parsed.
  const auto address = static_cast<std::uint32_t>(addr);
  const char* name = nullptr;
  const char* data_name = nullptr;
  std::uint32_t offset = 0;
  std::uint32_t data_offset = 0;
  // Overlays loaded at run time may add names, so the lists are read where
  // the guest thread would change them.
  if (!on_guest(c, reply, [&] {
        // The two lists are searched independently, so an address may have a name in both, in one
        // or in neither.
        name = gba_symbol_lookup(address, &offset);
        data_name = gba_data_symbol_lookup(address, &data_offset);
      }))
    return;
  appendf(reply, "{\"ok\":true,\"addr\":%llu,\"name\":", static_cast<unsigned long long>(addr));
  if (name != nullptr) {
    tcp::append_json_string(reply, name);
    appendf(reply, ",\"offset\":%u", offset);
  } else {
    // An unknown address keeps the same members with null and 0, so a client need not test whether
    // "offset" is there.
    reply += "null,\"offset\":0";
  }
  reply += ",\"data_name\":";
  if (data_name != nullptr) {
    tcp::append_json_string(reply, data_name);
    appendf(reply, ",\"data_offset\":%u", data_offset);
  } else {
    reply += "null,\"data_offset\":0";
  }
  reply += '}';
}

void cmd_ppu_state(const Context& c, std::string_view, std::string& reply, bool&) {
  if (c.bus == nullptr || c.ppu == nullptr) return TcpDebugServer::emit_error(reply, "ppu unavailable");
  tcp::cmd_ppu_state(c, reply);
}

// Picks one of three pictures: the high-resolution frame if asked for and present, else the
// latched frame, else a fresh rendering of the current video memory. All of them are 3 bytes per
// pixel without row padding, so the hex text has 6 characters per pixel.
void screenshot(const Context& c, std::string& reply, bool presentation) {
  if (c.bus == nullptr || c.ppu == nullptr) return TcpDebugServer::emit_error(reply, "ppu unavailable");
  std::vector<std::uint8_t> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t scale = 1;
  std::uint64_t affine_lines = 0;
  std::uint64_t samples = 0;
  if (!on_guest(c, reply, [&] {
        gba::GbaPpu& ppu = *c.ppu;
        const gba::GbaHighResolutionFrame* high = ppu.high_resolution.get();
        // A presentation request without a high-resolution frame falls through to the normal
        // picture, and the reply then carries scale 1 and zero for both counts.
        if (presentation && high != nullptr && high->pixels() != nullptr) {
          // The stored frame is enlarged in both directions: a 240 by 160 view at scale 4 is 960
          // by 640, which makes 1843200 bytes.
          width = std::uint64_t{high->scale} * high->width;
          height = std::uint64_t{high->scale} * high->height;
          scale = high->scale;
          affine_lines = high->affine_lines;
          samples = high->samples;
          pixels.assign(high->pixels(), high->pixels() + width * height * 3);
          // Leaves the job only; the reply is still built below.
          return;
        }
        width = ppu.view_width();
        height = ppu.view_height();
        // A latched frame is copied as it stands. Without one, the renderer is run on the live
        // registers and memories, so the picture may mix state that the guest has only partly
        // updated.
        if (ppu.latched) {
          const std::uint8_t* frame = ppu.latched_framebuffer();
          pixels.assign(frame, frame + width * height * 3);
        } else {
          gba::GbaBus& bus = *c.bus;
          // The buffer must have its full size before rendering, because the renderer gets only a
          // pointer. The register read at offset 0 is the display control register.
          pixels.assign(width * height * 3, 0);
          ppu.render(pixels.data(), bus.io.read16(0), bus.io.regs.data(), bus.vram.data(), bus.oam.data(),
                     bus.palette.data());
        }
      }))
    return;
  appendf(reply, "{\"ok\":true,\"w\":%llu,\"h\":%llu", static_cast<unsigned long long>(width),
          static_cast<unsigned long long>(height));
  if (presentation) {
    appendf(reply, ",\"scale\":%llu,\"affine_lines\":%llu,\"samples\":%llu",
            static_cast<unsigned long long>(scale), static_cast<unsigned long long>(affine_lines),
            static_cast<unsigned long long>(samples));
  }
  reply += ",\"data\":";
  TcpDebugServer::json_emit_hex(reply, pixels.data(), pixels.size());
  reply += '}';
}

void cmd_screenshot(const Context& c, std::string_view line, std::string& reply, bool&) {
  // Both screenshot names share one table row, so the line is searched again to learn which of
  // them was sent.
  screenshot(c, reply, contains(line, "\"presentation_screenshot\""));
}

void cmd_audio_samples(const Context& c, std::string_view line, std::string& reply, bool&) {
  // The audio helpers take the bus by reference, so the null test has to happen here, before the
  // pointer is dereferenced.
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_audio_samples(c, *c.bus, line, reply);
}

void cmd_audio_cap(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_audio_cap(c, *c.bus, line, reply);
}

void cmd_audio_state(const Context& c, std::string_view, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_audio_state(c, *c.bus, reply);
}

void cmd_audio_trace(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  tcp::cmd_audio_trace(c, *c.bus, line, reply);
}

void cmd_runtime_trace(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (!c.runtime_trace) return TcpDebugServer::emit_error(reply, "runtime trace unavailable");
  tcp::cmd_runtime_trace(c, line, reply);
}

// Needs no bus, because the helper reads the runtime's own fingerprint log.
void cmd_cyc_anchor(const Context& c, std::string_view line, std::string& reply, bool&) {
  tcp::cmd_cyc_anchor(c, line, reply);
}

void cmd_irq_cap(const Context& c, std::string_view line, std::string& reply, bool&) {
  tcp::cmd_irq_cap(c, line, reply);
}

void cmd_mmio_cap(const Context& c, std::string_view line, std::string& reply, bool&) {
  tcp::cmd_mmio_cap(c, line, reply);
}

// The hash of the memory regions: the FNV-1a step with this offset basis
// (not the usual 0xCBF29CE484222325), which tools comparing runs rely on.
constexpr std::uint64_t kStateHashBasis = 0x14650FB0739D0383ull;
// The 64-bit FNV prime. Changing it or the basis changes every digest, and digests stored from
// earlier runs would no longer compare.
constexpr std::uint64_t kStateHashPrime = 0x100000001B3ull;

// Takes the running value as `h` and returns the new one, so hashing continues across pieces. Each
// byte is XORed in before the multiplication, which is the FNV-1a order, and the product wraps
// modulo 2^64. With no bytes the result is `h` itself.
std::uint64_t state_hash_bytes(std::uint64_t h, const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * kStateHashPrime;
  return h;
}

// The cycle counter restarts at 0 when the run starts and after every state
// load, so "cycles" and the "hash" that folds it in are only comparable
// within one stretch of a run; the reply names them so that tools comparing
// states across a load compare the five memory hashes instead.
void cmd_state_hash(const Context& c, std::string_view, std::string& reply, bool&) {
  if (c.bus == nullptr) return TcpDebugServer::emit_error(reply, "bus unavailable");
  std::uint64_t cycles = 0;
  std::uint64_t parts[5] = {};
  if (!on_guest(c, reply, [&] {
        const gba::GbaBus& bus = *c.bus;
        // Hashing happens inside the job, without a copy, so the five digests and the cycle count
        // describe one moment; the guest waits for the whole pass. Every region starts from the
        // basis, so a change in one leaves the other four digests alone.
        parts[0] = state_hash_bytes(kStateHashBasis, bus.iwram.data(), bus.iwram.size());
        parts[1] = state_hash_bytes(kStateHashBasis, bus.ewram.data(), bus.ewram.size());
        parts[2] = state_hash_bytes(kStateHashBasis, bus.vram.data(), bus.vram.size());
        parts[3] = state_hash_bytes(kStateHashBasis, bus.palette.data(), bus.palette.size());
        parts[4] = state_hash_bytes(kStateHashBasis, bus.oam.data(), bus.oam.size());
        cycles = g_runtime_cycles;
      }))
    return;
  // Six values of 8 bytes each make 48.
  std::uint8_t combined[48];
  // The order is part of the result: swapping two entries would change "hash" for the same machine
  // state.
  const std::uint64_t values[6] = {parts[0], parts[1], parts[2], parts[3], parts[4], cycles};
  // Writes each value with its lowest byte first by shifting, so the combined digest does not
  // depend on the host's byte order. Value 1 fills bytes 8 to 15.
  for (int v = 0; v < 6; ++v)
    for (int b = 0; b < 8; ++b) combined[8 * v + b] = static_cast<std::uint8_t>(values[v] >> (8 * b));
  const std::uint64_t hash = state_hash_bytes(kStateHashBasis, combined, sizeof combined);
  appendf(reply,
          "{\"ok\":true,\"cycles\":%llu,\"iwram\":\"%016llx\",\"ewram\":\"%016llx\",\"vram\":\"%016llx\","
          "\"pal\":\"%016llx\",\"oam\":\"%016llx\",\"hash\":\"%016llx\","
          "\"since_start\":[\"cycles\",\"hash\"]}",
          static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(parts[0]),
          static_cast<unsigned long long>(parts[1]), static_cast<unsigned long long>(parts[2]),
          static_cast<unsigned long long>(parts[3]), static_cast<unsigned long long>(parts[4]),
          static_cast<unsigned long long>(hash));
}

void cmd_registers(const Context& c, std::string_view, std::string& reply, bool&) {
  // Fails outright without a CPU, unlike `cmd_step_inst`, since the registers are all this command
  // has to give.
  if (!has_register_source(c)) return TcpDebugServer::emit_error(reply, "cpu unavailable");
  Registers regs;
  if (!on_guest(c, reply, [&] { regs = copy_registers(c); })) return;
  reply = "{\"ok\":true";
  append_registers(reply, regs, 16);
  appendf(reply, ",\"cpsr\":%u}", regs.cpsr);
}

void cmd_counters(const Context& c, std::string_view, std::string& reply, bool&) {
  std::uint64_t steps = 0, irq = 0, swi = 0, halt = 0, vblank = 0, cycles = 0, frames = 0;
  std::uint32_t last = 0;
  // One job for all counters, so that they can be compared with each other. Those the context does
  // not provide read as 0, and the command still succeeds.
  if (!on_guest(c, reply, [&] {
        steps = value_or_zero(c.steps);
        irq = value_or_zero(c.irq_entries);
        swi = value_or_zero(c.swi_entries);
        halt = value_or_zero(c.halt_steps);
        vblank = value_or_zero(c.vblank_irqs_raised);
        cycles = value_or_zero(c.cycles_elapsed);
        last = value_or_zero(c.last_step_cycles);
        frames = value_or_zero(c.sync_frames);
      }))
    return;
  appendf(reply,
          "{\"ok\":true,\"steps\":%llu,\"irq_entries\":%llu,\"swi_entries\":%llu,\"halt_steps\":%llu,"
          "\"vblank_irqs_raised\":%llu,\"cycles_elapsed\":%llu,\"last_step_cycles\":%u,\"sync_frames\":%llu}",
          static_cast<unsigned long long>(steps), static_cast<unsigned long long>(irq),
          static_cast<unsigned long long>(swi), static_cast<unsigned long long>(halt),
          static_cast<unsigned long long>(vblank), static_cast<unsigned long long>(cycles), last,
          static_cast<unsigned long long>(frames));
}

void cmd_misses(const Context& c, std::string_view, std::string& reply, bool&) {
  if (!c.misses) return TcpDebugServer::emit_error(reply, "misses_query callback not wired");
  std::string text;
  // The callable builds the whole reply and runs inside the job, so it may read state that the
  // guest changes. Collecting into `text` keeps the shutdown error in `reply` if the job does not
  // run.
  if (!on_guest(c, reply, [&] { text = c.misses(); })) return;
  reply = std::move(text);
}

// The "path" field of the save-state and fingerprint commands: required
// and not empty.
bool extract_path(std::string_view line, std::string& path) {
  return TcpDebugServer::extract_string(line, "\"path\"", path) && !path.empty();
}

// The "path" field resolved inside the context's folder. A path that would
// leave it gets the same reply as a missing one, and the server's log says
// why, so that a client cannot tell what lies outside.
bool request_path(const Context& c, std::string_view line, std::string& resolved, std::string& reply) {
  // On a false return the error reply has already been written, so callers just return. `resolved`
  // is meant for use on true only.
  std::string path;
  if (!extract_path(line, path)) {
    TcpDebugServer::emit_error(reply, "missing path");
    return false;
  }
  std::string why;
  if (!TcpDebugServer::confine_path(c.path_root, path, resolved, why)) {
    std::fprintf(stderr, "tcp_debug_server: refused path \"%s\": %s\n", base::quoted_text(path).c_str(),
                 why.c_str());
    std::fflush(stderr);
    TcpDebugServer::emit_error(reply, "missing path");
    return false;
  }
  return true;
}

// Calls the save callable directly instead of wrapping it in a job, so the callable must itself
// take care of the thread it needs.
void cmd_savestate_save(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (!c.savestate_save) return TcpDebugServer::emit_error(reply, "savestate_save callback not wired");
  std::string path;
  std::string resolved;
  // Taken separately from the resolved path, because the reply repeats the name as the client sent
  // it.
  if (!extract_path(line, path)) return TcpDebugServer::emit_error(reply, "missing path");
  if (!request_path(c, line, resolved, reply)) return;
  std::string error;
  // A callable may fail without giving a reason; the fixed text then keeps the error from being
  // empty.
  if (!c.savestate_save(resolved, error))
    return TcpDebugServer::emit_error(reply, error.empty() ? std::string("savestate_save failed") : error);
  reply = "{\"ok\":true,\"saved\":";
  tcp::append_json_string(reply, path);
  reply += '}';
}

void cmd_fp_save(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (!c.fp_save)
    return TcpDebugServer::emit_error(reply, "fp_save callback not wired (insn fingerprinting unavailable)");
  std::string path;
  if (!request_path(c, line, path, reply)) return;
  std::uint32_t count = 0;
  // Runs in a job, unlike the save-state callables. The number it returns is reported as it is,
  // including 0.
  if (!on_guest(c, reply, [&] { count = c.fp_save(path); })) return;
  appendf(reply, "{\"ok\":true,\"count\":%u}", count);
}

void cmd_savestate_load(const Context& c, std::string_view line, std::string& reply, bool&) {
  if (!c.savestate_load) return TcpDebugServer::emit_error(reply, "savestate_load callback not wired");
  std::string path;
  if (!request_path(c, line, path, reply)) return;
  std::string error;
  // Also called directly and not in a job. On failure the command ends here, before any register
  // is read.
  if (!c.savestate_load(path, error))
    return TcpDebugServer::emit_error(reply, error.empty() ? std::string("savestate_load failed") : error);
  Registers regs;
  std::uint64_t frame = 0;
  // Read after the load, so "pc" and "frame" describe the restored state and let the client
  // confirm where execution will go on.
  if (!on_guest(c, reply, [&] {
        regs = copy_registers(c);
        frame = current_frame(c);
      }))
    return;
  appendf(reply, "{\"ok\":true,\"pc\":%u,\"frame\":%llu}", regs.r[15],
          static_cast<unsigned long long>(frame));
}

void cmd_quit(const Context&, std::string_view, std::string& reply, bool& quit) {
  reply = "{\"ok\":true,\"bye\":true}";
  // Only a request to finish: `serve` sends the reply first and then returns true, upon which
  // `run` leaves its accept loop.
  quit = true;
}

// The command table in matching order: the first row with one of its names
// in double quotes anywhere in the line wins.
struct CommandRow {
  // A row with one name leaves the second entry null, which `row_matches` skips.
  const char* names[2];
  Handler handler;
};

// The quotes are part of each name, so "step" does not match a line with "step_inst", nor "frame"
// one with "run_frames". Order decides when a line holds several names: one with both "frame" and
// "registers" is answered by the earlier row, here `cmd_frame`. A new row must be placed with the
// field names of the other commands in mind.
constexpr CommandRow kCommands[] = {
    {{"\"ping\""}, cmd_ping},
    {{"\"run_frames\""}, cmd_run_frames},
    {{"\"frame\""}, cmd_frame},
    {{"\"step_inst\""}, cmd_step_inst},
    {{"\"step\"", "\"step_to_vblank\""}, cmd_step},
    {{"\"continue\"", "\"resume\""}, cmd_resume},
    {{"\"pause\""}, cmd_pause},
    {{"\"run_status\""}, cmd_run_status},
    {{"\"read_oam\""}, cmd_read_oam},
    {{"\"read_pal\""}, cmd_read_pal},
    {{"\"read_vram\""}, cmd_read_vram},
    {{"\"read_iwram\""}, cmd_read_iwram},
    {{"\"read_rom\""}, cmd_read_rom},
    {{"\"write_mem\""}, cmd_write_mem},
    {{"\"read_ewram\""}, cmd_read_ewram},
    {{"\"read_io\""}, cmd_read_io},
    {{"\"matrix_state\""}, cmd_matrix_state},
    {{"\"m4a_dump\""}, cmd_m4a_dump},
    {{"\"m4a_detect\""}, cmd_m4a_detect},
    {{"\"set_keyinput\""}, cmd_keyinput},
    {{"\"set_break_pc\""}, cmd_set_break_pc},
    {{"\"symbol\""}, cmd_symbol},
    {{"\"ppu_state\""}, cmd_ppu_state},
    {{"\"presentation_screenshot\"", "\"screenshot\""}, cmd_screenshot},
    {{"\"audio_samples\""}, cmd_audio_samples},
    {{"\"audio_cap\""}, cmd_audio_cap},
    {{"\"audio_state\""}, cmd_audio_state},
    {{"\"audio_trace\""}, cmd_audio_trace},
    {{"\"runtime_trace\""}, cmd_runtime_trace},
    {{"\"cyc_anchor\""}, cmd_cyc_anchor},
    {{"\"irq_cap\""}, cmd_irq_cap},
    {{"\"mmio_cap\""}, cmd_mmio_cap},
    {{"\"state_hash\""}, cmd_state_hash},
    {{"\"registers\""}, cmd_registers},
    {{"\"counters\""}, cmd_counters},
    {{"\"misses\""}, cmd_misses},
    {{"\"savestate_save\""}, cmd_savestate_save},
    {{"\"fp_save\""}, cmd_fp_save},
    {{"\"savestate_load\""}, cmd_savestate_load},
    {{"\"quit\""}, cmd_quit},
};

bool row_matches(const CommandRow& row, std::string_view line) {
  // The bare word has no quotes and would not match the row's name, so it is compared as the whole
  // line.
  if (row.handler == cmd_ping && line == "ping") return true;
  // Game commands named emu_... may carry a "frame" field of their own.
  if (row.handler == cmd_frame && contains(line, "\"emu_")) return false;
  // Either name is enough; both lead to the same handler.
  for (const char* name : row.names)
    if (name != nullptr && contains(line, name)) return true;
  return false;
}

// A request is a line that looks like a JSON object, or the bare word
// "ping". Everything else is refused unanswered: a web page can make a
// browser send an HTTP request to this port (request line, headers, then a
// body that may hold a command), and none of those lines starts with '{'.
bool is_request_line(std::string_view line) {
  if (line == "ping") return true;
  // Looks only at the first character that is not a space or tab, so the rest need not be valid
  // JSON. An empty or blank line runs out of characters and is refused.
  for (const char ch : line) {
    if (ch == ' ' || ch == '\t') continue;
    return ch == '{';
  }
  return false;
}

// Gives the hook the first chance at a line and falls back to the command table when it declines.
// Exceptions from either become an error reply, so they do not reach the socket loop.
void answer(const Context& context, const std::string& line, std::string& reply, bool& quit) {
  try {
    if (context.command_hook) {
      // The hook may change the string it is given; the table still gets the original line.
      std::string copy = line;
      if (context.command_hook(copy, reply)) return;
      // Discards anything that a declining hook left behind, because some handlers append to the
      // reply and expect it to be empty.
      reply.clear();
    }
    TcpDebugServer::dispatch(context, line, reply, quit);
  } catch (const std::exception& e) {
    // A failing callable, hook or job ends this request only.
    quit = false;
    // Replaces a partly written reply as a whole, so the client gets one complete object.
    // Resetting the flag keeps the server running even if the exception came after a quit was set.
    TcpDebugServer::emit_error(reply, e.what());
  } catch (...) {
    quit = false;
    TcpDebugServer::emit_error(reply, "request failed");
  }
}

// A reply the client does not take whole within the idle limit ends the
// connection: the rest of the line is lost, and the client is not reading.
bool send_all_once(SocketHandle client, const std::string& bytes) {
  // Success means that every byte went out; a short count is a failure just like an error value.
  return platform::socket_send_within(client, bytes.data(), bytes.size(), TcpDebugServer::kIdleLimitMs) ==
         static_cast<long>(bytes.size());
}

// Milliseconds left until `deadline` on the monotonic clock, 0 when past.
int ms_until(std::uint64_t deadline) {
  const std::uint64_t now = platform::monotonic_ns();
  // Rounds up, so 1500000 ns give 2 ms and a single nanosecond gives 1. Rounding down would turn
  // the last fraction of a millisecond into 0, which the caller takes as expired.
  return now >= deadline ? 0 : static_cast<int>((deadline - now + 999999) / 1000000);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

namespace tcp {

// Jobs capture the caller's locals by reference and callers read them right after this returns, so
// the runner must have finished the job before it returns true. Without a runner the job is
// executed on the calling thread.
bool on_guest(const Context& context, std::string& reply, const std::function<void()>& job) {
  if (!context.run_on_guest) {
    job();
    return true;
  }
  if (context.run_on_guest(job)) return true;
  TcpDebugServer::emit_error(reply, "shutting down");
  return false;
}

void appendf(std::string& out, const char* format, ...) {
  // Most replies are appended in short pieces, so a stack buffer is tried first and the string is
  // formatted in place only for longer ones.
  char small[256];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up `args`, so a second pass needs its own copy, which has to be ended
  // on every path.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // A formatting error appends nothing.
  if (n < 0) {
    va_end(again);
    return;
  }
  // Strictly less, since the terminator needs a place too: 255 characters fit, 256 take the second
  // path.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
  } else {
    const std::size_t at = out.size();
    // vsnprintf also writes a terminator, so one extra character is made room for and cut off
    // again afterwards.
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20) {
      // Control characters would break the one-line reply.
      appendf(out, "\\u%04x", byte);
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace tcp

// ---------------------------------------------------------------------------
// Request and reply helpers

bool TcpDebugServer::extract_uint(std::string_view line, std::string_view key, std::uint64_t& out) {
  // Finds the first occurrence of the key, then the next colon after it, and reads digits from
  // there. The key is passed with its quotes, so "n" does not match inside a longer name. There is
  // no nesting: the first match in the line counts.
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  std::size_t i = line.find(':', at);
  if (i == std::string_view::npos) return false;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '"')) ++i;
  // Numbers are decimal unless they start with 0x. As an opening quote is skipped above, 31, 0x1F
  // and "0x1F" all give 31, the last two as 1 * 16 + 15.
  unsigned base = 10;
  if (i + 1 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  std::uint64_t value = 0;
  bool any = false;
  // Stops at the first character that is not a digit of the base: 12.5 gives 12, and -5 finds no
  // digit at all.
  for (; i < line.size(); ++i) {
    const char ch = line[i];
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      break;
    }
    // Wraps on overflow, as the protocol's readers expect.
    value = value * base + digit;
    any = true;
  }
  // `out` is left untouched on failure, also for a lone 0x, so a caller's default stays valid.
  if (!any) return false;
  out = value;
  return true;
}

bool TcpDebugServer::extract_string(std::string_view line, std::string_view key, std::string& out) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  // The value must be a quoted string; a number or null after the colon makes the function return
  // false.
  std::size_t i = line.find(':', at);
  if (i == std::string_view::npos) return false;
  ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '"') return false;
  ++i;
  std::string value;
  for (; i < line.size(); ++i) {
    const char ch = line[i];
    // `out` is assigned only once the closing quote is found, so an unterminated string leaves it
    // as it was.
    if (ch == '"') {
      out = std::move(value);
      return true;
    }
    if (ch == '\\') {
      if (++i >= line.size()) return false;
      value += line[i];
    } else {
      value += ch;
    }
  }
  return false;
}

void TcpDebugServer::json_emit_hex(std::string& out, const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  // Grows the string once to its final length, two digits per byte and two quotes, and then fills
  // it through a pointer. The pointer is taken after the resize, which may move the buffer. Bytes
  // 0x0A and 0xFF give "0aff"; no bytes give an empty JSON string.
  out.resize(at + 2 * count + 2);
  char* p = out.data() + at;
  *p++ = '"';
  for (std::size_t i = 0; i < count; ++i) {
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0xF];
  }
  *p = '"';
}

void TcpDebugServer::emit_error(std::string& out, std::string_view message) {
  // Assigns rather than appends, so whatever was already in the reply is dropped.
  out = "{\"ok\":false,\"error\":";
  tcp::append_json_string(out, message);
  out += '}';
}

// Turns a client's relative name into a full path below `root`. It walks the name part by part and
// resolves links on the way, so a link in the middle is judged as well as one at the end.
// `resolved` is set only on success and `why` only on refusal.
bool TcpDebugServer::confine_path(const std::string& root, const std::string& requested,
                                  std::string& resolved, std::string& why) {
  namespace fs = std::filesystem;
  // An embedded zero byte would end the name early for system calls that take C strings, so the
  // name opened would differ from the one checked here.
  if (requested.empty() || requested.find('\0') != std::string::npos) {
    why = "not a file name";
    return false;
  }
  const fs::path relative(requested);
  // On Windows a name such as C:file is not absolute yet has a root name, and one starting with a
  // slash has a root directory; appending either could replace the base folder.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    why = "absolute paths are not served";
    return false;
  }
  std::error_code ec;
  // The base is made canonical because link targets, which are canonical too, are compared with it
  // part by part. The weak form accepts a folder that does not exist yet. An empty root means the
  // current directory.
  const fs::path base =
      fs::weakly_canonical(fs::absolute(root.empty() ? fs::path(".") : fs::path(root), ec), ec);
  if (ec) {
    why = "the folder " + root + " cannot be resolved";
    return false;
  }
  // Whether `p`, already free of links and dot parts, lies inside `base`.
  const auto inside = [&base](const fs::path& p) {
    // Compares whole parts and not characters, so /data/saves2 does not count as lying inside
    // /data/saves.
    auto b = base.begin();
    auto q = p.begin();
    for (; b != base.end(); ++b, ++q) {
      // A base that ends in a separator yields an empty last part, which the other path need not
      // have.
      if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
      if (q == p.end() || *q != *b) return false;
    }
    return true;
  };
  fs::path current = base;
  bool exists = true;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even in a name like a/../b that would end inside the folder.
    if (part == "..") {
      why = "\"..\" is not served";
      return false;
    }
    current /= part;
    // Once an entry is missing, later parts are still appended and still tested for "..", but the
    // disk is not asked about them any more. This is how a new file in a new folder gets its path.
    if (!exists) continue;
    // Describes the entry itself without following it, which is what lets the link test below see
    // a link.
    const fs::file_status st = fs::symlink_status(current, ec);
    if (ec || !fs::exists(st)) {
      // Nothing below a missing entry exists either, so no link can follow.
      exists = false;
      ec.clear();
      continue;
    }
    if (fs::is_symlink(st)) {
      // A link is followed only when it ends inside the folder; a dangling
      // one would let a write create its target wherever it points.
      const fs::path target = fs::canonical(current, ec);
      if (ec || !inside(target)) {
        why = "a symbolic link leads out of the folder";
        return false;
      }
      // The walk goes on from where the link ends, so the parts that follow are looked up in the
      // real folder.
      current = target;
    }
  }
  // Names such as "." add no part and would give back the folder itself.
  if (current == base) {
    why = "not a file name";
    return false;
  }
  resolved = current.string();
  return true;
}

// ---------------------------------------------------------------------------
// Dispatch

void TcpDebugServer::dispatch(const Context& context, std::string_view line, std::string& reply, bool& quit) {
  // Rows are tried from the top and the first match ends the search. A handler that does not set
  // `quit` leaves the caller's value, which starts as false.
  for (const CommandRow& row : kCommands) {
    if (row_matches(row, line)) {
      row.handler(context, line, reply, quit);
      return;
    }
  }
  emit_error(reply, "unknown command");
}

// ---------------------------------------------------------------------------
// Transport

bool TcpDebugServer::run(int port, const Context& context) {
  // Returns false only when setting up fails; a served session that ends by a quit or a stop
  // returns true. From here on, every way out has to release the socket library again, and those
  // after the socket is made have to close it too.
  if (!platform::sockets_start()) {
    std::fprintf(stderr, "tcp_debug_server: WSAStartup failed\n");
    return false;
  }
  const SocketHandle listener = platform::tcp_socket();
  if (listener == kInvalidSocket) {
    std::fprintf(stderr, "tcp_debug_server: socket() failed\n");
    platform::sockets_release();
    return false;
  }
  // A restarted server must be able to take its port back at once.
  platform::socket_reuse_address(listener);
  // Only 16 bits are used. Port 0 lets the system choose one, which is why the message below asks
  // the socket for its actual port.
  const auto port16 = static_cast<std::uint16_t>(port & 0xFFFF);
  if (!platform::socket_bind_loopback(listener, port16)) {
    std::fprintf(stderr, "tcp_debug_server: bind 127.0.0.1:%d failed\n", static_cast<int>(port16));
    platform::socket_close(listener);
    platform::sockets_release();
    return false;
  }
  // A backlog of 1 is enough, as clients are served one after another.
  if (!platform::socket_listen(listener, 1)) {
    std::fprintf(stderr, "tcp_debug_server: listen failed\n");
    platform::socket_close(listener);
    platform::sockets_release();
    return false;
  }
  std::printf("native: tcp_debug_server listening on 127.0.0.1:%d\n",
              static_cast<int>(platform::socket_local_port(listener)));
  // Flushed at once, since output to a pipe is otherwise held back and a tool waiting for the port
  // number would not see it.
  std::fflush(stdout);

  // From here `stop` can find the listening socket. The flag is tested after this exchange and
  // `stop` sets it before looking, so at least one side notices the other.
  listen_socket.exchange(listener);
  // A stop that came before publication found nothing to close.
  if (stop_requested.load()) {
    // The exchange hands the socket to exactly one side, so it is not closed twice when `stop`
    // runs at the same moment.
    const SocketHandle taken = listen_socket.exchange(kInvalidSocket);
    if (taken != kInvalidSocket) platform::socket_close(taken);
  }

  while (!stop_requested.load()) {
    const SocketHandle current = listen_socket.load();
    if (current == kInvalidSocket) break;
    const SocketHandle client = platform::socket_accept(current);
    if (client == kInvalidSocket) {
      // A failed accept is the normal way to wake up after a stop. Without one it concerns a
      // single connection, and the loop tries again.
      if (stop_requested.load()) break;
      continue;
    }
    // Published so that `stop` can shut the client down while `serve` waits in a receive.
    client_socket.exchange(client);
    // A stop between accept and publication had no client to shut down.
    const bool quit = stop_requested.load() ? false : serve(context, client);
    // Withdrawn before closing, so that a stop which looks afterwards does not find a closed
    // socket.
    client_socket.exchange(kInvalidSocket);
    platform::socket_close(client);
    if (quit) break;
  }

  // After a quit command the listener is still held here and has to be closed; after a stop it has
  // usually been taken already, and the exchange returns the invalid value.
  const SocketHandle taken = listen_socket.exchange(kInvalidSocket);
  if (taken != kInvalidSocket) platform::socket_close(taken);
  platform::sockets_release();
  return true;
}

bool TcpDebugServer::answer_line(const Context& context, const std::string& line, std::string& reply,
                                 bool& quit) {
  // The false return makes `serve` drop the connection once this error reply has been sent. Failed
  // commands return true, so the client may go on after them.
  if (!is_request_line(line)) {
    emit_error(reply, "not a JSON request");
    return false;
  }
  answer(context, line, reply, quit);
  return true;
}

// Returns true only after a quit command. Any other ending, such as a closed connection, an
// expired limit or a refused line, returns false, and `run` then waits for the next client.
bool TcpDebugServer::serve(const Context& context, SocketHandle client) {
  std::string buffer;
  // Bytes of `buffer` already searched for a line feed.
  std::size_t searched = 0;
  char chunk[kReceiveChunk];
  // One client at a time is served, so a client that sends no complete line
  // (silent or dripping bytes) or takes no reply would lock every other one
  // out: either ends the connection after the idle limit.
  platform::socket_limit_send_buffer(client, kReplyBufferBytes);
  const std::uint64_t limit_ns = static_cast<std::uint64_t>(kIdleLimitMs) * 1000000;
  // The deadline is fixed here and moves only when a line has been answered, so receiving single
  // bytes does not extend it.
  std::uint64_t deadline = platform::monotonic_ns() + limit_ns;
  for (;;) {
    // Past the limit nothing more is read, however fast bytes still come.
    const int left = ms_until(deadline);
    const int ready = left == 0 ? 0 : platform::socket_wait_readable(client, left);
    if (ready == 0) {
      std::fprintf(stderr, "tcp_debug_server: no request line for %d s; connection closed\n",
                   kIdleLimitMs / 1000);
      std::fflush(stderr);
      return false;
    }
    if (ready < 0) return false;
    const long received = platform::socket_receive(client, chunk, sizeof chunk);
    // Zero means that the client closed its side. An unfinished line in the buffer is dropped, not
    // answered.
    if (received <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(received));

    // One receive may bring several lines or only part of one, so the inner loop answers all
    // complete lines, in order, before more is read.
    std::size_t start = 0;
    for (;;) {
      // Skips bytes that earlier rounds have searched: with 4096 bytes kept and no line feed among
      // them, the search resumes at 4096. Without this a long line arriving in pieces would be
      // scanned from its start each time.
      const std::size_t feed = buffer.find('\n', std::max(start, searched));
      if (feed == std::string::npos) break;
      std::size_t end = feed;
      // Accepts lines ended by carriage return and line feed. The first test keeps an empty line
      // from looking at the byte before its own start.
      if (end > start && buffer[end - 1] == '\r') --end;
      const std::string line = buffer.substr(start, end - start);
      start = feed + 1;

      std::string reply;
      bool quit = false;
      const bool request = answer_line(context, line, reply, quit);
      // Clients find the end of a reply by this line feed, so the reply text itself must not
      // contain one.
      reply += '\n';
      if (!send_all_once(client, reply)) return false;
      // Tested after sending, so the client still gets the answer to its quit command.
      if (quit) return true;
      // The rest of what such a client sent is not read.
      if (!request) return false;
      // The idle time counts from the last answered line, however long its
      // command ran.
      deadline = platform::monotonic_ns() + limit_ns;
    }
    // Removes the answered lines in one step and keeps the unfinished rest. All of that has been
    // searched, so `searched` becomes its length.
    buffer.erase(0, start);
    searched = buffer.size();
    // Applies to the unfinished line alone, because complete lines have been removed by now: more
    // than 262144 bytes without a line feed end the connection.
    if (buffer.size() > kMaxPendingLine) {
      // The result is ignored, as the connection is closed either way.
      send_all_once(client, "{\"ok\":false,\"error\":\"line too long\"}\n");
      return false;
    }
  }
}

void TcpDebugServer::stop() {
  // Must come before the sockets are looked at. `run` publishes a socket first and tests the flag
  // second, so a socket missed here is one for which `run` will see the flag. The function may be
  // called again; the listener is then already gone.
  stop_requested.exchange(1);
  // Only shut down: `run` closes the client itself once its receive returns.
  const SocketHandle client = client_socket.load();
  if (client != kInvalidSocket) platform::socket_shutdown(client);
  // Whichever of `stop` and `run` takes the listening socket out closes it;
  // the shutdown wakes an accept that a close alone would leave blocked.
  const SocketHandle listener = listen_socket.exchange(kInvalidSocket);
  if (listener != kInvalidSocket) {
    platform::socket_shutdown(listener);
    platform::socket_close(listener);
  }
}

// Asks the published listening socket, so the answer is useful only while `run` is listening, and
// it gives the real port when port 0 was requested.
int TcpDebugServer::bound_port() const { return platform::socket_local_port(listen_socket.load()); }

}  // namespace korvane::debug
