// A two-slot lockstep exchange recorded in memory: two sessions joined by a
// callback link, on the stepped clock, run for a number of ticks; what the
// host sent to the client is kept in order. The fuzz seeds of the session
// harness start from it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_session_internal.h"

namespace qlnk_test {

struct RecordedLink {
  std::deque<std::vector<std::uint8_t>> queue;
  std::vector<std::vector<std::uint8_t>>* record = nullptr;
};

inline int recorded_link_send(void* link, const std::uint8_t* data, std::size_t length) {
  auto* l = static_cast<RecordedLink*>(link);
  l->queue.emplace_back(data, data + length);
  if (l->record) l->record->emplace_back(data, data + length);
  return static_cast<int>(length);
}

inline void recorded_sample(std::uint32_t tick, QLnkInputSample* out, void* user) {
  const std::uint32_t seat = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(user));
  out->length = 2;
  out->data[0] = static_cast<std::uint8_t>(tick * 7 + seat);
  out->data[1] = static_cast<std::uint8_t>(seat);
}

inline void recorded_deliver(std::uint32_t, const QLnkInputSample*, std::uint32_t, void*) {}

// The datagrams the host (seat 0) sent to the client (seat 1) while both
// ran `ticks` ticks of lockstep, and then, when `blob_size` is not 0, while
// the host sent the client a blob of that size (with what the client sent
// back in `to_host`).
inline std::vector<std::vector<std::uint8_t>> record_two_slot_exchange(
    std::uint32_t ticks, std::uint32_t blob_size = 0,
    std::vector<std::vector<std::uint8_t>>* to_host = nullptr) {
  std::vector<std::vector<std::uint8_t>> to_client;
  std::vector<std::vector<std::uint8_t>> from_client;
  RecordedLink host_out;
  RecordedLink client_out;
  host_out.record = &to_client;
  QLnkSession* s[2] = {};
  for (int seat = 0; seat < 2; ++seat) {
    QLnkSessionConfig c{};
    c.slot_count = 2;
    c.local_slot = static_cast<std::uint8_t>(seat);
    c.input_delay = 2;
    c.bundle_redundancy = 3;
    c.match_number = 7;
    c.magic = 0x514C4E4Bu;
    QLnkSessionHost h{};
    h.sample = recorded_sample;
    h.deliver = recorded_deliver;
    h.user = reinterpret_cast<void*>(static_cast<std::uintptr_t>(seat));
    s[seat] = qlnk_session_create(&c, &h);
    // A callback link in place of a socket, opened as a start would.
    s[seat]->transport.kind = QLNK_TRANSPORT_CALLBACK;
    s[seat]->transport.send_cb = recorded_link_send;
    s[seat]->transport.user = seat == 0 ? &host_out : &client_out;
    s[seat]->state = QLNK_STATE_CONNECTING;
    s[seat]->hello_now = true;
    s[seat]->ready_now = true;
  }
  std::int64_t now = 1000;
  for (int round = 0;
       round < 20000 && (qlnk_session_sim_tick(s[0]) < ticks || qlnk_session_sim_tick(s[1]) < ticks);
       ++round) {
    qlnk_os_test_set_monotonic_ms(now += 5);
    for (int seat = 0; seat < 2; ++seat) {
      RecordedLink& in = seat == 0 ? client_out : host_out;
      while (!in.queue.empty()) {
        const std::vector<std::uint8_t> d = in.queue.front();
        in.queue.pop_front();
        qlnk_session_dispatch_datagram(s[seat], d.data(), d.size(), -1);
      }
      qlnk_session_pump(s[seat]);
      const std::uint32_t tick = qlnk_session_sim_tick(s[seat]);
      if (tick < ticks && qlnk_session_try_admit(s[seat], tick)) qlnk_session_advance(s[seat]);
    }
  }
  if (blob_size != 0) {
    to_client.clear();
    client_out.record = &from_client;
    std::vector<std::uint8_t> blob(blob_size);
    for (std::uint32_t i = 0; i < blob_size; ++i) blob[i] = static_cast<std::uint8_t>(i * 31 + 7);
    qlnk_session_state_begin(s[0], 4, 1, blob.data(), blob.size());
    for (int round = 0; round < 20000 && qlnk_session_state_pending_receivers(s[0]) != 0; ++round) {
      qlnk_os_test_set_monotonic_ms(now += 5);
      for (int seat = 0; seat < 2; ++seat) {
        RecordedLink& in = seat == 0 ? client_out : host_out;
        while (!in.queue.empty()) {
          const std::vector<std::uint8_t> d = in.queue.front();
          in.queue.pop_front();
          qlnk_session_dispatch_datagram(s[seat], d.data(), d.size(), -1);
        }
        qlnk_session_pump(s[seat]);
      }
    }
    if (to_host != nullptr) *to_host = from_client;
  }
  qlnk_os_test_clear_monotonic();
  for (QLnkSession* x : s) {
    x->transport.kind = QLNK_TRANSPORT_CLOSED;
    qlnk_session_destroy(x);
  }
  return to_client;
}

}  // namespace qlnk_test
