// Sessions for the tests: a toy host whose pad values come from a fixed
// hash of seat and tick, session configurations, and bounded pump loops
// that drive several sessions in turn on one thread over 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_session_internal.h"

namespace qlnk_test {

struct ToyHost {
  explicit ToyHost(std::uint32_t seat_ = 0) : seat(seat_) {}
  std::uint32_t seat;
  std::uint32_t period = 1;  // 0: the pad depends on the seat alone
  std::uint32_t rowsum = 0x811C9DC5u;
  std::vector<std::uint32_t> ticks;
  std::vector<std::vector<QLnkInputSample>> rows;

  static std::uint16_t pad(std::uint32_t seat, std::uint32_t tick, std::uint32_t period) {
    std::uint32_t x = seat * 0x9E3779B9u + (period == 0 ? 0 : tick / period) * 0x85EBCA6Bu + 0x1234567u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return static_cast<std::uint16_t>(x & 0x03FF);
  }

  static void sample(std::uint32_t tick, QLnkInputSample* out, void* user) {
    auto* h = static_cast<ToyHost*>(user);
    const std::uint16_t v = pad(h->seat, tick, h->period);
    out->length = 2;
    out->data[0] = static_cast<std::uint8_t>(v);
    out->data[1] = static_cast<std::uint8_t>(v >> 8);
  }

  static void deliver(std::uint32_t tick, const QLnkInputSample* row, std::uint32_t count, void* user) {
    auto* h = static_cast<ToyHost*>(user);
    h->ticks.push_back(tick);
    h->rows.emplace_back(row, row + count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t bytes[3] = {static_cast<std::uint8_t>(row[i].length), row[i].data[0], row[i].data[1]};
      for (std::uint8_t b : bytes) {
        h->rowsum ^= b;
        h->rowsum *= 0x01000193u;
      }
    }
  }

  QLnkSessionHost table() {
    QLnkSessionHost host{};
    host.sample = &ToyHost::sample;
    host.deliver = &ToyHost::deliver;
    host.user = this;
    return host;
  }
};

inline QLnkSessionConfig config(std::uint8_t slots, std::uint8_t local, std::uint8_t delay = 2,
                                std::uint32_t mask = 0) {
  QLnkSessionConfig c{};
  c.slot_count = slots;
  c.local_slot = local;
  c.input_delay = delay;
  c.bundle_redundancy = 3;
  c.match_number = 7;
  c.magic = kQLnkMatchMagic;
  c.participant_mask = mask;
  return c;
}

// Pumps every session in turn until `done` holds; false after `ms` or
// 100,000 rounds.
inline bool pump_until(const std::vector<QLnkSession*>& sessions, const std::function<bool()>& done,
                       int ms = 5000) {
  const std::int64_t deadline = qlnk_os_monotonic_ms() + ms;
  for (int round = 0; round < 100000; ++round) {
    for (QLnkSession* s : sessions) qlnk_session_pump(s);
    if (done()) return true;
    if (qlnk_os_monotonic_ms() > deadline) return false;
    qlnk_session_wait_recv(sessions.front(), 1);
  }
  return false;
}

// Runs lockstep on every session until each has admitted `ticks` ticks (or
// `stop` says so); false on time-out.
inline bool run_lockstep(const std::vector<QLnkSession*>& sessions, std::uint32_t ticks, int ms = 10000,
                         const std::function<bool()>& stop = nullptr) {
  auto finished = [&] {
    if (stop && stop()) return true;
    for (QLnkSession* s : sessions)
      if (qlnk_session_sim_tick(s) < ticks) return false;
    return true;
  };
  return pump_until(
      sessions,
      [&] {
        for (QLnkSession* s : sessions) {
          if (qlnk_session_sim_tick(s) < ticks && qlnk_session_try_admit(s, qlnk_session_sim_tick(s)))
            qlnk_session_advance(s);
        }
        return finished();
      },
      ms);
}

inline std::string port_text(QLnkSession* s) {
  return "127.0.0.1:" + std::to_string(qlnk_transport_local_port(&s->transport));
}

struct SessionDeleter {
  void operator()(QLnkSession* s) const { qlnk_session_destroy(s); }
};
using SessionPtr = std::unique_ptr<QLnkSession, SessionDeleter>;

// A session over `host`'s callbacks (null when the configuration is refused).
inline SessionPtr make(const QLnkSessionConfig& c, ToyHost& host) {
  const QLnkSessionHost table = host.table();
  return SessionPtr(qlnk_session_create(&c, &table));
}

// Hands `b` to the session as if its transport had received it from
// `source` (-1: no hub seat).
inline void feed(QLnkSession* s, const std::vector<std::uint8_t>& b, int source = -1) {
  qlnk_session_dispatch_datagram(s, b.data(), b.size(), source);
}

// What `encode` writes into a buffer of `capacity` bytes.
inline std::vector<std::uint8_t> wire(const std::function<int(std::uint8_t*, std::size_t)>& encode,
                                      std::size_t capacity = kQLnkMaxDatagram) {
  std::vector<std::uint8_t> b(capacity);
  b.resize(static_cast<std::size_t>(encode(b.data(), b.size())));
  return b;
}

}  // namespace qlnk_test
