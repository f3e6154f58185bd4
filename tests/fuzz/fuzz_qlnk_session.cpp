// libFuzzer harness for the netplay peer session. Three running sessions
// take the fuzzed datagrams: a two-slot client with a pending probe from
// the host, a two-slot client with an open incoming transfer from the host,
// and a three-slot hub with an open outgoing transfer to its seats and an
// open incoming one from seat 1. The input is cut into records (a header
// byte: bits 6-7 pick the session, 3 for the hub too, the low four bits the
// source slot, 15 for none; a u16 length; the bytes) that go to the
// session's dispatch between pumps and admission attempts, on a stepped
// clock. Besides the sanitizers' reports and time-outs it fails when a
// remote ring holds a tick outside the receive window, when an incoming
// transfer counts as received a byte no chunk wrote, or when a sender's
// incoming buffer outlives its transfer.
//
// An input that begins with "QRB1" runs the rollback mode instead: seat 1
// of a two-slot session under one rollback driver over the toy host of the
// test peer. Its records (the same header byte, of which only the source
// slot counts, a u16 length and the bytes) go to the session's dispatch,
// and after each one the harness pumps, asks the driver to admit, runs the
// published tick and finishes the frame. It also fails when a row of the
// local seat in the input history or the core's seal table is anything but
// the toy host's own sample (or the neutral row): nothing a peer sends may
// rewrite our own input; and when the host is left inside a replay outside
// the replaying phase. A fuzzed BEGIN opens a real episode, so sealing,
// replay, verification, tip-extends and aborts are all reachable. Each
// input gets a fresh driver, which rebinds the process-wide admission
// scheduler.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/qlnk_rb_driver_internal.h"
#include "qlnk/qlnk_session_internal.h"
#include "tools/qlnk_peer/rb_toy_host.h"

namespace {

constexpr std::uint32_t kMagic = kQLnkMatchMagic;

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
  c.magic = kMagic;
  QLnkSessionHost h{};
  h.sample = sample;
  h.deliver = deliver;
  return qlnk_session_create(&c, &h);
}

template <typename F>
void feed(QLnkSession* s, int source, F encode) {
  std::uint8_t buf[64];
  const int n = encode(buf, sizeof buf);
  if (n > 0) qlnk_session_dispatch_datagram(s, buf, static_cast<std::size_t>(n), source);
}

// What the harness saw written into each incoming transfer.
struct Shadow {
  std::uint32_t id = 0;
  const std::uint8_t* buffer = nullptr;
  std::vector<bool> written;
  std::uint32_t checked = 0;
};

struct Watched {
  QLnkSession* s;
  std::uint32_t max_delay;
  Shadow shadow[8];
};

void check(Watched& w, const QLnkMsg* chunk) {
  QLnkSession* s = w.s;
  if (s->delay > w.max_delay) w.max_delay = s->delay;
  if (s->delay_pending && s->pending_delay > w.max_delay) w.max_delay = s->pending_delay;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(s->sim_tick) + w.max_delay + s->config.bundle_redundancy + 8;
  for (int slot = 0; slot < 8; ++slot) {
    for (const QLnkInputSample& e : s->remote[slot].entries)
      if (e.present && e.tick > limit) std::abort();
    const QLnkIncomingTransfer& in = s->in[slot];
    if ((in.buffer != nullptr) != in.open) std::abort();
    Shadow& sh = w.shadow[slot];
    if (!in.open) {
      sh = Shadow{};
      continue;
    }
    if (sh.id != in.id || sh.buffer != in.buffer || sh.written.size() != in.size) {
      sh.id = in.id;
      sh.buffer = in.buffer;
      sh.written.assign(in.size, false);
      sh.checked = 0;
    }
    if (chunk != nullptr && chunk->sender_slot == slot && chunk->state_transfer_id == in.id) {
      for (std::uint32_t i = 0;
           i < chunk->chunk_length && chunk->chunk_offset + static_cast<std::uint64_t>(i) < in.size; ++i)
        sh.written[chunk->chunk_offset + i] = true;
    }
    if (in.through < sh.checked) sh.checked = 0;
    for (; sh.checked < in.through; ++sh.checked)
      if (!sh.written[sh.checked]) std::abort();
  }
}

std::uint32_t stepped_clock() { return static_cast<std::uint32_t>(qlnk_os_monotonic_ms()); }

// Every row of the local seat that the driver holds came from the toy
// host's sample (a constant with input period 0) or is the neutral row.
void check_local_rows(QLnkRbDriver* d, std::uint32_t seat, std::uint16_t own_pad) {
  auto fine = [&](const QLnkRbFrame& row) {
    return row.predicted == 0 && row.present == 1 && (row.pad == own_pad || row.pad == 0) && row.aux == 0;
  };
  const std::uint32_t sim = qlnk_rb_driver_sim_tick(d);
  for (std::uint32_t t = sim > 130 ? sim - 130 : 0; t <= sim + 1; ++t) {
    QLnkRbFrame row{};
    if (qlnk_ih_get(&d->history, static_cast<int>(seat), t, &row) && !fine(row)) std::abort();
    if (d->core != nullptr && qlnk_rb_get_sealed_frame(d->core, static_cast<std::int32_t>(seat), t, &row) &&
        !fine(row))
      std::abort();
  }
}

int run_rollback(const std::uint8_t* data, std::size_t size) {
  std::int64_t now = 1000000;
  qlnk_os_test_set_monotonic_ms(now);
  constexpr std::uint32_t kSeat = 1;
  auto host = std::make_unique<qlnk_toy::RbToyHost>(kSeat, 0, 24);
  host->set_clock(stepped_clock);
  host->capture_log(true);
  const QLnkSessionHost table = host->session_table();
  QLnkSessionConfig c{};
  c.slot_count = 2;
  c.local_slot = kSeat;
  c.input_delay = 2;
  c.bundle_redundancy = 3;
  c.match_number = 7;
  c.magic = kMagic;
  QLnkSession* s = qlnk_session_create(&c, &table);
  if (s == nullptr) std::abort();
  feed(s, -1, [](std::uint8_t* b, std::size_t n) { return qlnk_proto_encode_start(b, n, kMagic, 7, 0); });
  if (!qlnk_session_is_running(s)) std::abort();

  std::uint32_t local_slot = kSeat;
  std::int32_t slot_count = 2;
  std::int32_t delay = 2;
  QLnkRbConfig rc{};
  rc.session = &s;
  rc.local_slot = &local_slot;
  rc.slot_count = &slot_count;
  rc.delay = &delay;
  rc.replay_shape = 1;
  rc.snap_depth = 120;
  const QLnkRbHost rb = host->table();
  QLnkRbDriver* d = qlnk_rb_driver_create();
  qlnk_rb_driver_set_identity(d, qlnk_toy::kToyBuildWord, host->digest());
  if (qlnk_rb_driver_start(d, &rc, &rb) != 1) std::abort();
  const std::uint16_t own_pad = qlnk_toy::RbToyHost::pad_of(kSeat, 0, 0);

  std::size_t at = 4;
  for (int records = 0; records < 4096 && size - at >= 3; ++records) {
    const std::uint8_t head = data[at];
    std::size_t length = static_cast<std::size_t>(data[at + 1] | (data[at + 2] << 8));
    at += 3;
    if (length > size - at) length = size - at;
    const int source = (head & 0x0F) == 0x0F ? -1 : (head & 0x0F);
    qlnk_session_dispatch_datagram(s, data + at, length, source);
    at += length;
    qlnk_os_test_set_monotonic_ms(now += 3);
    qlnk_session_pump(s);
    const std::uint32_t before = qlnk_rb_driver_sim_tick(d);
    const int r = qlnk_rb_driver_poll_admit(d);
    if (r != 0) {
      if (!host->run()) std::abort();
      qlnk_rb_driver_finish_frame(d);
      if (r == 1 && qlnk_rb_driver_sim_tick(d) != before + 1) std::abort();
    }
    check_local_rows(d, kSeat, own_pad);
    // A replay is open only while its episode replays: any other phase
    // with the host still in a replay would run live ticks on a replayed
    // state.
    if (qlnk_rb_driver_in_resim(d) && d->phase != kRbPhaseReplaying) std::abort();
  }
  qlnk_rb_driver_destroy(d);
  qlnk_session_destroy(s);
  qlnk_os_test_clear_monotonic();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 4 && std::memcmp(data, "QRB1", 4) == 0) return run_rollback(data, size);
  std::int64_t now = 1000000;
  qlnk_os_test_set_monotonic_ms(now);
  QLnkSession* probed = make(2, 1);
  QLnkSession* receiving = make(2, 1);
  QLnkSession* hub = make(3, 0);
  if (probed == nullptr || receiving == nullptr || hub == nullptr ||
      qlnk_session_start_lan_hub(hub, "127.0.0.1:0") != 0)
    std::abort();
  for (QLnkSession* client : {probed, receiving})
    feed(client, -1,
         [](std::uint8_t* b, std::size_t c) { return qlnk_proto_encode_start(b, c, kMagic, 7, 0); });
  feed(hub, 1, [](std::uint8_t* b, std::size_t c) { return qlnk_proto_encode_ready(b, c, kMagic, 7, 1); });
  feed(hub, 2, [](std::uint8_t* b, std::size_t c) { return qlnk_proto_encode_ready(b, c, kMagic, 7, 2); });
  qlnk_session_pump(hub);
  if (!qlnk_session_is_running(probed) || !qlnk_session_is_running(receiving) ||
      !qlnk_session_is_running(hub))
    std::abort();

  feed(probed, -1, [](std::uint8_t* b, std::size_t c) {
    return qlnk_proto_encode_state_probe_ex(b, c, kMagic, 7, 0, 2, 1, 4096, 0xFEED, 0);
  });
  feed(receiving, -1, [](std::uint8_t* b, std::size_t c) {
    return qlnk_proto_encode_state_begin(b, c, kMagic, 7, 0, 4, 0, 1, 3000, 0x12345678);
  });
  static std::uint8_t blob[3000];
  if (qlnk_session_state_begin(hub, 4, 0, blob, sizeof blob) != 0) std::abort();
  feed(hub, 1, [](std::uint8_t* b, std::size_t c) {
    return qlnk_proto_encode_state_begin(b, c, kMagic, 7, 1, 5, 0, (1u << 30) | 1u, 2500, 0x87654321);
  });
  if (!qlnk_session_state_probe_pending(probed, nullptr, nullptr, nullptr, nullptr) ||
      !receiving->in[0].open || !hub->out.open || !hub->in[1].open)
    std::abort();

  static Watched watched[3];
  QLnkSession* sessions[3] = {probed, receiving, hub};
  for (int i = 0; i < 3; ++i) {
    watched[i].s = sessions[i];
    watched[i].max_delay = sessions[i]->delay;
    for (Shadow& sh : watched[i].shadow) sh = Shadow{};
    check(watched[i], nullptr);
  }
  static QLnkMsg msg;
  std::size_t at = 0;
  for (int records = 0; records < 4096 && size - at >= 3; ++records) {
    const std::uint8_t head = data[at];
    std::size_t length = static_cast<std::size_t>(data[at + 1] | (data[at + 2] << 8));
    at += 3;
    if (length > size - at) length = size - at;
    const int which = (head >> 6) > 2 ? 2 : (head >> 6);
    const int source = (head & 0x0F) == 0x0F ? -1 : (head & 0x0F);
    QLnkSession* s = sessions[which];
    const bool is_chunk =
        qlnk_proto_decode(data + at, length, kMagic, &msg) == 0 && msg.type == QLNK_MSG_STATE_CHUNK;
    qlnk_session_dispatch_datagram(s, data + at, length, source);
    at += length;
    for (int i = 0; i < 3; ++i) check(watched[i], i == which && is_chunk ? &msg : nullptr);
    qlnk_os_test_set_monotonic_ms(now += 3);
    for (QLnkSession* x : sessions) {
      qlnk_session_pump(x);
      if (qlnk_session_try_admit(x, qlnk_session_sim_tick(x))) qlnk_session_advance(x);
    }
    for (int i = 0; i < 3; ++i) check(watched[i], nullptr);
  }
  for (QLnkSession* x : sessions) qlnk_session_destroy(x);
  qlnk_os_test_clear_monotonic();
  return 0;
}
