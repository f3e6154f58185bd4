// Shared by the debug server's command files: guest access, text helpers
// and the inspection commands over the memories, the I/O page, the sound
// unit and the capture rings. Each command reads its fields from the request
// line and writes the whole reply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "debug/tcp_debug_server.h"
#include "gba/audio/gba_audio.h"

namespace korvane::debug::tcp {

using Context = TcpDebugServer::Context;

// Runs `job` where machine state may be touched (see
// `Context::run_on_guest`). False, with `reply` set to the error, when the
// guest side is shutting down and the job did not run.
bool on_guest(const Context& context, std::string& reply, const std::function<void()>& job);

// printf-style append.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// `read_oam`, `read_pal`, `read_vram`, `read_iwram`, `read_ewram`,
// `read_rom`: `bytes` and `size` are only read inside a guest job.
void cmd_read_region(const Context& context, const std::uint8_t* bytes, std::uint64_t size,
                     std::string_view line, std::string& reply, std::uint32_t base);
void cmd_read_io_dynamic(const Context& context, gba::GbaBus& bus, std::string_view line, std::string& reply);
void cmd_ppu_state(const Context& context, std::string& reply);
void cmd_audio_samples(const Context& context, gba::GbaBus& bus, std::string_view line, std::string& reply);
void cmd_audio_cap(const Context& context, gba::GbaBus& bus, std::string_view line, std::string& reply);
void cmd_audio_state(const Context& context, gba::GbaBus& bus, std::string& reply);
// One FIFO of `audio_state` under `name`, with its leading comma.
void append_fifo_state(std::string& reply, const char* name, const gba::GbaAudio::FifoDebugState& fifo);
void cmd_audio_trace(const Context& context, gba::GbaBus& bus, std::string_view line, std::string& reply);
void cmd_runtime_trace(const Context& context, std::string_view line, std::string& reply);
void cmd_cyc_anchor(const Context& context, std::string_view line, std::string& reply);
void cmd_irq_cap(const Context& context, std::string_view line, std::string& reply);
void cmd_mmio_cap(const Context& context, std::string_view line, std::string& reply);

}  // namespace korvane::debug::tcp
