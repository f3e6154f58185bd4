#include "debug/tcp_debug_commands.h"

namespace korvane::debug::tcp {

namespace {

constexpr const char* kNotAvailable = "not available in this build yet";

}  // namespace

void cmd_read_region(const Context&, const std::uint8_t*, std::uint64_t, std::string_view, std::string& reply,
                     std::uint32_t) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

void cmd_read_io_dynamic(const Context&, gba::GbaBus&, std::string_view, std::string& reply) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

void cmd_ppu_state(const Context&, std::string& reply) { TcpDebugServer::emit_error(reply, kNotAvailable); }

void cmd_audio_samples(const Context&, gba::GbaBus&, std::string_view, std::string& reply) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

void cmd_audio_cap(const Context&, gba::GbaBus&, std::string_view, std::string& reply) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

void cmd_audio_state(const Context&, gba::GbaBus&, std::string& reply) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

void cmd_audio_trace(const Context&, gba::GbaBus&, std::string_view, std::string& reply) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

void cmd_runtime_trace(const Context&, std::string_view, std::string& reply) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

void cmd_cyc_anchor(const Context&, std::string_view, std::string& reply) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

void cmd_irq_cap(const Context&, std::string_view, std::string& reply) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

void cmd_mmio_cap(const Context&, std::string_view, std::string& reply) {
  TcpDebugServer::emit_error(reply, kNotAvailable);
}

}  // namespace korvane::debug::tcp
