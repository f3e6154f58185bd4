// A scripted game side for the wireless adapter tests: real machines, one
// adapter endpoint on each, and the driver steps a game takes through each
// machine's bus (32-bit normal-mode transfers, the login, commands, waiting
// for an event). The machines move in lockstep, and every machine's
// schedule is checked after every write and every step.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gba/link/gba_wireless.h"
#include "gba/machine.h"

namespace korvane::test {

struct Radio {
  static constexpr std::uint32_t kIo = 0x04000000;
  static constexpr std::uint32_t kSioData32 = 0x120;
  static constexpr std::uint32_t kSioCnt = 0x128;
  static constexpr std::uint32_t kRcnt = 0x134;
  // SIOCNT of a 32-bit transfer the machine clocks at 2 MHz, and of one it
  // waits for the adapter to clock.
  static constexpr std::uint16_t kClocked = 0x1083;
  static constexpr std::uint16_t kExternal = 0x1080;

  struct Reply {
    std::uint8_t code = 0;
    std::vector<std::uint32_t> words;
  };

  std::vector<std::unique_ptr<gba::Machine>> machines;
  std::unique_ptr<gba::GbaWirelessDomain> domain;

  explicit Radio(std::uint64_t adapters) {
    domain = std::make_unique<gba::GbaWirelessDomain>(adapters);
    for (std::uint64_t i = 0; i < adapters; ++i) {
      machines.push_back(std::make_unique<gba::Machine>());
      machines[i]->attach_serial(&domain->endpoint(i));
      write16(i, kRcnt, 0x0000);
    }
  }
  ~Radio() {
    machines.clear();
    domain.reset();
  }

  gba::GbaWirelessDomain::Port& port(std::uint64_t i) { return domain->ports[i]; }
  std::uint64_t serial_event(std::uint64_t i) {
    return machines[i]->scheduler().event_at(gba::EventSource::Serial);
  }
  std::uint64_t now(std::uint64_t i) { return machines[i]->scheduler().now(); }

  void check() {
    for (std::size_t i = 0; i < machines.size(); ++i)
      EXPECT_TRUE(machines[i]->schedule_matches_devices()) << "machine " << i << " has a stale schedule";
  }
  void write16(std::uint64_t i, std::uint32_t offset, std::uint16_t value) {
    machines[i]->bus.write16(kIo + offset, value);
    check();
  }
  std::uint16_t read16(std::uint64_t i, std::uint32_t offset) {
    return machines[i]->bus.read16(kIo + offset);
  }
  std::uint32_t read32(std::uint64_t i, std::uint32_t offset) {
    return machines[i]->bus.read32(kIo + offset);
  }

  // One lockstep step of at most `max_step` cycles; returns its length.
  std::uint64_t step(std::uint64_t max_step) {
    std::uint64_t s = max_step;
    for (const auto& m : machines) {
      const std::uint64_t d = m->cycles_until_next_event();
      if (d < s) s = d;
    }
    for (const auto& m : machines) m->advance(s);
    check();
    return s;
  }
  void run(std::uint64_t cycles, std::uint64_t max_step = 1u << 20) {
    while (cycles > 0) cycles -= step(cycles < max_step ? cycles : max_step);
  }
  // Runs until machine i's transfer is over (SIOCNT bit 7 clear); returns
  // the cycles it took.
  std::uint64_t finish(std::uint64_t i) {
    std::uint64_t took = 0;
    while ((read16(i, kSioCnt) & 0x80) != 0) {
      took += step(1u << 16);
      if (took > 100000000) {
        ADD_FAILURE() << "transfer never ended";
        break;
      }
    }
    return took;
  }

  // One transfer the machine clocks: `word` out, the adapter's word back.
  std::uint32_t transfer(std::uint64_t i, std::uint32_t word, std::uint16_t siocnt = kClocked) {
    write16(i, kSioData32, static_cast<std::uint16_t>(word));
    write16(i, kSioData32 + 2, static_cast<std::uint16_t>(word >> 16));
    write16(i, kSioCnt, siocnt);
    finish(i);
    return read32(i, kSioData32);
  }

  void login(std::uint64_t i) {
    const std::uint16_t words[] = {0x494E, 0x544E, 0x4E45, 0x4F44, 0x8001};
    std::uint16_t last = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const std::uint32_t high = k == 0 ? 0 : static_cast<std::uint16_t>(~last);
      transfer(i, high << 16 | words[k]);
      last = words[k];
    }
  }

  Reply command(std::uint64_t i, std::uint8_t code, const std::vector<std::uint32_t>& words = {}) {
    transfer(i, 0x99660000u | static_cast<std::uint32_t>(words.size()) << 8 | code);
    for (const std::uint32_t w : words) transfer(i, w);
    const std::uint32_t header = transfer(i, 0x80000000);
    EXPECT_EQ(header >> 16, 0x9966u);
    Reply r;
    r.code = static_cast<std::uint8_t>(header);
    const std::uint32_t count = (header >> 8) & 0xFF;
    for (std::uint32_t k = 0; k < count; ++k) r.words.push_back(transfer(i, 0x80000000));
    return r;
  }

  // Waits with the adapter clocking: the event word, then its
  // acknowledgement. Returns the event code.
  std::uint8_t take_event(std::uint64_t i) {
    const std::uint32_t word = transfer(i, 0, kExternal);
    EXPECT_EQ(word >> 16, 0x9966u);
    const auto code = static_cast<std::uint8_t>(word);
    EXPECT_EQ(transfer(i, 0x99660000u | static_cast<std::uint32_t>(code + 0x80), kExternal), 0x80000000u);
    return code;
  }

  // Adapter 0 hosts with `children` children joined in the next adapters'
  // order; every adapter logged in.
  void host_with(std::uint64_t children) {
    for (std::uint64_t i = 0; i < machines.size(); ++i) login(i);
    command(0, 0x19);
    for (std::uint64_t c = 1; c <= children; ++c) {
      command(c, 0x1C);
      command(c, 0x1F, {0x6000});
    }
  }
};

}  // namespace korvane::test
