// libFuzzer harness for the netplay peer session. A two-slot client and a
// three-slot hub session are brought to the running state, then the input,
// cut into datagrams (a header byte: bit 7 picks the session, the low four
// bits the source slot, 15 for none; a u16 length; the bytes), goes to their
// dispatch between pumps and admission attempts, on a stepped clock. Besides
// the sanitizers' reports and time-outs it fails when a remote ring holds a
// tick outside the receive window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_session_internal.h"

namespace {

void sample(std::uint32_t tick, QLnkInputSample* out, void*) {
  out->length = 2;
  out->data[0] = static_cast<std::uint8_t>(tick);
}

void deliver(std::uint32_t, const QLnkInputSample*, std::uint32_t, void*) {}

QLnkSession* make(std::uint8_t slots, std::uint8_t local) {
  QLnkSessionConfig c{};
  c.slot_count = slots;
  c.local_slot = local;
  c.input_delay = 2;
  c.bundle_redundancy = 3;
  c.match_number = 7;
  c.magic = kQLnkMatchMagic;
  QLnkSessionHost h{};
  h.sample = sample;
  h.deliver = deliver;
  return qlnk_session_create(&c, &h);
}

void feed(QLnkSession* s, const std::vector<std::uint8_t>& d, int source) {
  qlnk_session_dispatch_datagram(s, d.data(), d.size(), source);
}

std::vector<std::uint8_t> encoded(int n, const std::uint8_t* buf) { return {buf, buf + (n > 0 ? n : 0)}; }

// Every remote sample lies within the window the session accepts: at most
// R + 8 ticks past sim tick + D, with the largest delay the session had.
void check_window(const QLnkSession* s, std::uint32_t max_delay) {
  const std::uint64_t limit =
      static_cast<std::uint64_t>(s->sim_tick) + max_delay + s->config.bundle_redundancy + 8;
  for (int slot = 0; slot < 8; ++slot) {
    for (const QLnkInputSample& e : s->remote[slot].entries) {
      if (e.present && e.tick > limit) std::abort();
    }
  }
}

void step(QLnkSession* s) {
  qlnk_session_pump(s);
  if (qlnk_session_try_admit(s, qlnk_session_sim_tick(s))) qlnk_session_advance(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t now = 1000000;
  qlnk_os_test_set_monotonic_ms(now);
  QLnkSession* client = make(2, 1);
  QLnkSession* hub = make(3, 0);
  if (client == nullptr || hub == nullptr || qlnk_session_start_lan_hub(hub, "127.0.0.1:0") != 0)
    std::abort();
  std::uint8_t buf[64];
  feed(client, encoded(qlnk_proto_encode_start(buf, sizeof buf, kQLnkMatchMagic, 7, 0), buf), -1);
  feed(hub, encoded(qlnk_proto_encode_ready(buf, sizeof buf, kQLnkMatchMagic, 7, 1), buf), 1);
  feed(hub, encoded(qlnk_proto_encode_ready(buf, sizeof buf, kQLnkMatchMagic, 7, 2), buf), 2);
  qlnk_session_pump(hub);
  if (!qlnk_session_is_running(client) || !qlnk_session_is_running(hub)) std::abort();

  std::uint32_t max_delay[2] = {client->delay, hub->delay};
  QLnkSession* sessions[2] = {client, hub};
  std::size_t at = 0;
  for (int records = 0; records < 4096 && size - at >= 3; ++records) {
    const std::uint8_t head = data[at];
    std::size_t length = static_cast<std::size_t>(data[at + 1] | (data[at + 2] << 8));
    at += 3;
    if (length > size - at) length = size - at;
    const int which = head >> 7;
    const int source = (head & 0x0F) == 0x0F ? -1 : (head & 0x0F);
    QLnkSession* s = sessions[which];
    qlnk_session_dispatch_datagram(s, data + at, length, source);
    at += length;
    for (int i = 0; i < 2; ++i) {
      if (sessions[i]->delay > max_delay[i]) max_delay[i] = sessions[i]->delay;
      if (sessions[i]->delay_pending && sessions[i]->pending_delay > max_delay[i])
        max_delay[i] = sessions[i]->pending_delay;
      check_window(sessions[i], max_delay[i]);
    }
    qlnk_os_test_set_monotonic_ms(now += 3);
    step(client);
    step(hub);
  }
  qlnk_session_destroy(client);
  qlnk_session_destroy(hub);
  qlnk_os_test_clear_monotonic();
  return 0;
}
