// Fixtures for the cartridge-device tests: a host clock the test sets, a pin
// script that talks to the real-time clock the way a game does, and a way to
// run a check in a child process with environment switches set.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gba/cartridge/gba_rtc.h"
#include "platform/host_clock.h"

namespace korvane::test {

// Puts a host clock in place for the scope whose local time and steady
// seconds the test moves by hand.
class FakeHostClock {
 public:
  static inline std::int64_t local = 0;
  static inline std::int64_t steady = 0;

  FakeHostClock(std::int64_t local_now, std::int64_t steady_now) {
    local = local_now;
    steady = steady_now;
    previous_ = platform::replace_host_clock(&kClock);
  }
  ~FakeHostClock() { platform::replace_host_clock(previous_); }
  FakeHostClock(const FakeHostClock&) = delete;
  FakeHostClock& operator=(const FakeHostClock&) = delete;

 private:
  static inline const platform::HostClock kClock{[] { return local; }, [] { return steady; }};
  const platform::HostClock* previous_ = nullptr;
};

// Order in which the bits of a byte go over the wire.
enum class BitOrder { MsbFirst, LsbFirst };

// Drives the clock's pins: SCK is pin 0, SIO pin 1, CS pin 2. Every bit is a
// low then a high SCK with the data level held, as games clock it.
class RtcPins {
 public:
  explicit RtcPins(gba::GbaRtc& rtc) : rtc_(rtc) {}

  std::vector<std::uint8_t> read(std::uint8_t command, BitOrder command_order, BitOrder data_order,
                                 std::size_t count) {
    start(command, command_order);
    std::vector<std::uint8_t> bytes(count, 0);
    for (std::uint8_t& byte : bytes) {
      for (int i = 0; i < 8; ++i) {
        rtc_.gpio_write(kCs);
        rtc_.gpio_write(kCs | kSck);
        const int level = rtc_.gpio_drive(1);
        const int position = data_order == BitOrder::MsbFirst ? 7 - i : i;
        if (level == 1) byte = static_cast<std::uint8_t>(byte | 1 << position);
      }
    }
    stop();
    return bytes;
  }

  void write(std::uint8_t command, BitOrder command_order, BitOrder data_order,
             const std::vector<std::uint8_t>& bytes) {
    start(command, command_order);
    for (std::uint8_t byte : bytes) send(byte, data_order);
    stop();
  }

  // A read with the command sent most significant bit first, the order
  // games use for the clock.
  std::vector<std::uint8_t> read_msb(std::uint8_t command, std::size_t count) {
    return read(command, BitOrder::MsbFirst, BitOrder::LsbFirst, count);
  }
  void write_msb(std::uint8_t command, const std::vector<std::uint8_t>& bytes) {
    write(command, BitOrder::MsbFirst, BitOrder::LsbFirst, bytes);
  }

 private:
  static constexpr std::uint8_t kSck = 1;
  static constexpr std::uint8_t kSio = 2;
  static constexpr std::uint8_t kCs = 4;

  void start(std::uint8_t command, BitOrder order) {
    rtc_.gpio_write(0);
    rtc_.gpio_write(kCs);
    send(command, order);
  }
  void stop() { rtc_.gpio_write(0); }
  void send(std::uint8_t byte, BitOrder order) {
    for (int i = 0; i < 8; ++i) {
      const int position = order == BitOrder::MsbFirst ? 7 - i : i;
      const std::uint8_t sio = (byte >> position) & 1 ? kSio : 0;
      rtc_.gpio_write(kCs | sio);
      rtc_.gpio_write(kCs | kSck | sio);
    }
  }

  gba::GbaRtc& rtc_;
};

// Clock commands as the chip decodes them (register in bits 1-3, bit 0 set
// for a read), for sending most significant bit first.
constexpr std::uint8_t kRtcReset = 0x60;
constexpr std::uint8_t kRtcWriteStatus = 0x62;
constexpr std::uint8_t kRtcReadStatus = 0x63;
constexpr std::uint8_t kRtcWriteDateTime = 0x64;
constexpr std::uint8_t kRtcReadDateTime = 0x65;
constexpr std::uint8_t kRtcWriteTime = 0x66;
constexpr std::uint8_t kRtcReadTime = 0x67;

// Runs `check` in a child process after setting the given environment
// variables (a null value unsets one). The child exits 0 when `check`
// returns an empty text, else prints the text on standard error and exits 1.
// Use with EXPECT_EXIT(..., testing::ExitedWithCode(0), "").
using EnvList = std::vector<std::pair<const char*, const char*>>;
[[noreturn]] inline void run_with_env(const EnvList& env, const std::function<std::string()>& check) {
  for (const auto& [name, value] : env) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  const std::string problem = check();
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(problem.empty() ? 0 : 1);
}

// A cartridge image of `size` bytes whose game code at 0xAC is `code`.
inline std::vector<std::uint8_t> image_with_game_code(const char* code, std::size_t size = 0x200) {
  std::vector<std::uint8_t> image(size, 0);
  for (std::size_t i = 0; i < 4 && code[i] != '\0' && 0xAC + i < size; ++i)
    image[0xAC + i] = static_cast<std::uint8_t>(code[i]);
  return image;
}

// A small image with the clock's marker at an odd offset.
inline std::vector<std::uint8_t> image_with_rtc_marker(std::size_t at = 0x1F3, std::size_t size = 0x400) {
  std::vector<std::uint8_t> image(size, 0xAA);
  const char marker[] = "SIIRTC_V";
  for (std::size_t i = 0; i < 8; ++i) image[at + i] = static_cast<std::uint8_t>(marker[i]);
  return image;
}

}  // namespace korvane::test
