// Sessions of our link-cable cartridge for the multiplayer tests: the image,
// the stand-in BIOS and the translated program, loaded once, and machines
// prepared as the netplay match prepares them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/native_programs.h"
#include "base/checksums.h"
#include "gba/memory/gba_bios.h"
#include "multiplayer/gba_session.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_context.h"
#include "runtime_iface/translated_interface.h"
#include "support/test_files.h"

namespace korvane::test {

// Where the cartridge keeps its link log (linkcable/main.c).
inline constexpr uint32_t kLogHeader = 0x30000;  // EWRAM offsets
inline constexpr uint32_t kLogEntries = 0x30010;
inline constexpr uint32_t kLogEntryCount = 256;

struct LinkCartridge {
  std::vector<uint8_t> rom;
  std::string sha1;
  gba::GbaBios bios;
  const RuntimeNativeProgram* program = nullptr;
};

inline LinkCartridge& link_cartridge() {
  static LinkCartridge* cart = [] {
    auto* c = new LinkCartridge;
    const std::filesystem::path dir(KORVANE_FIXTURES_DIR);
    c->rom = read_bytes(dir / "linkcable.gba");
    c->sha1 = base::sha1(c->rom.data(), c->rom.size()).hex();
    std::string error;
    EXPECT_TRUE(c->bios.load_from_file((dir / "bios.bin").string(), "", &error)) << error;
    const LinkedNativeProgram* linked = select_native_program_for_image(c->sha1);
    EXPECT_NE(linked, nullptr) << "linkcable.gba has no translated program";
    if (linked != nullptr) c->program = linked->program;
    return c;
  }();
  return *cart;
}

// `ids` in session order, `ports` the link group's order, `seats` the seat
// order.
inline GbaSessionConfig link_config(const std::vector<uint32_t>& ids, const std::vector<uint32_t>& ports,
                                    const std::vector<uint32_t>& seats,
                                    GbaLinkMedium medium = GbaLinkMedium::cable) {
  GbaSessionConfig c;
  for (uint32_t id : ids) c.machines.push_back({id, "linkcable", link_cartridge().sha1, 0});
  c.links = {{static_cast<uint8_t>(medium), ports}};
  c.input_seats = seats;
  return c;
}

// BIOS, cartridge, 32 KiB of SRAM and the translated program on every
// machine; each starts at the BIOS reset vector.
inline void prepare(GbaMultiplayerSession& session, const RuntimeNativeProgram* program = nullptr) {
  LinkCartridge& cart = link_cartridge();
  for (uint64_t i = 0; i < session.machine_count(); ++i) {
    GbaInstance& m = session.machine_at(i);
    m.bus().bios = &cart.bios;
    m.machine().load_cartridge(cart.rom.data(), cart.rom.size());
    m.bus().save.configure_sram(32768);
    m.console.set_program(program != nullptr ? program : cart.program);
  }
}

inline std::unique_ptr<GbaMultiplayerSession> link_session(const GbaSessionConfig& config,
                                                           const RuntimeNativeProgram* program = nullptr) {
  auto session = std::make_unique<GbaMultiplayerSession>(config);
  prepare(*session, program);
  return session;
}

inline uint16_t ewram16(const GbaInstance& m, uint32_t offset) {
  return static_cast<uint16_t>(m.bus().ewram[offset] | (m.bus().ewram[offset + 1] << 8));
}

inline uint32_t ewram32(const GbaInstance& m, uint32_t offset) {
  return ewram16(m, offset) | (static_cast<uint32_t>(ewram16(m, offset + 2)) << 16);
}

// One log entry: SIOMULTI0-3, the word sent, the serial interrupt count.
struct LogEntry {
  uint16_t multi[4];
  uint16_t sent;
  uint16_t serial_irqs;
};

inline LogEntry log_entry(const GbaInstance& m, uint32_t transfer) {
  const uint32_t at = kLogEntries + (transfer % kLogEntryCount) * 16;
  LogEntry e{};
  for (uint32_t j = 0; j < 4; ++j) e.multi[j] = ewram16(m, at + 2 * j);
  e.sent = ewram16(m, at + 8);
  e.serial_irqs = ewram16(m, at + 10);
  return e;
}

inline uint32_t transfers_logged(const GbaInstance& m) { return ewram32(m, kLogHeader); }
inline uint32_t serial_irqs_counted(const GbaInstance& m) { return ewram32(m, kLogHeader + 4); }

// The text of the E that f throws, or what went wrong instead.
template <typename E>
inline std::string thrown_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "nothing thrown";
}

// The caller's runtime state: its bound console (or none) with its register
// file, timing and binding.
struct CallerState {
  Console* bound = runtime_bound_console();
  ArmCpuState cpu = g_cpu;
  uint64_t cycles = g_runtime_cycles;
  gba::GbaBus* bus = active_bus();
  gba::GbaPpu* ppu = active_ppu();

  void expect_unchanged(const char* where) const {
    EXPECT_EQ(runtime_bound_console(), bound) << where;
    EXPECT_EQ(std::memcmp(&g_cpu, &cpu, sizeof cpu), 0) << where;
    EXPECT_EQ(g_runtime_cycles, cycles) << where;
    EXPECT_EQ(active_bus(), bus) << where;
    EXPECT_EQ(active_ppu(), ppu) << where;
    EXPECT_FALSE(runtime_has_resumable_context()) << where;
  }
};

// A console of the caller's own, bound while the session runs, with a
// register file that no session machine has.
struct CallerConsole {
  Console console;
  CallerConsole() {
    console.power_on();
    console.execution().arm.cpu.R[4] = 0xC0FFEE04;
    console.execution().timing.cycles = 123456;
    runtime_bind(console);
  }
  ~CallerConsole() { runtime_unbind(); }
};

}  // namespace korvane::test
