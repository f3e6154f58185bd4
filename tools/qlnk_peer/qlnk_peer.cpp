// The test peer of the netplay library: one seat of a match over loopback
// or a LAN, driven by a toy host whose pad values come from a fixed hash of
// seat and tick. Later netplay modes extend it.
//
//   qlnk_peer --mode lockstep --slots N --seat I --bind H:P [--peer H:P]
//             [--hub] --ticks T [--delay D] [--match M] [--input-period K]
//             [--timeout-ms MS]
//   qlnk_peer --mode xfer --slots N --seat I --bind H:P [--peer H:P] [--hub]
//             --size BYTES [--op5] [--match M] [--timeout-ms MS]
//
//   qlnk_peer --mode rollback --slots N --seat I --bind H:P [--peer H:P]
//             [--hub] --ticks T [--delay D] [--match M] [--input-period K]
//             [--state-bytes N] [--quiesce-at T] [--replay incremental|inline]
//             [--timing] [--unpaced] [--timeout-ms MS]
//
// In rollback mode the seat runs the rollback driver over the toy host of
// rb_toy_host.h, ticking at 59.7275 Hz unless --unpaced. At --ticks it sets
// the driver's hold there, waits until every prediction has been confirmed
// or corrected and has stayed so for 1.5 s (a peer's last episode may still
// need this seat), and prints "quiesce_state=<n>", then "admitted=<S>
// digest=<hex> confirmed=<R> invented=<n> episodes=<n> resim=<n>
// desyncs=<n>". A refused match exits 3. --quiesce-at asks the driver to
// drain the match at that tick. --replay picks the replay shape: one
// replayed tick per loop (incremental, the default) or the whole span
// inside one admission step through run_tick (inline). --timing adds a line
// "timing replay_us_per_tick=<f> snap_save_us=<f> snap_load_us=<f>
// digest_us=<f> replayed=<n>": the time per replayed tick between
// resim_begin and resim_end, and per snapshot save, load and digest.
//
// In xfer mode seat 0 sends a blob of BYTES from a fixed seed with op 4 to
// every other seat; with --op5 every other seat then sends its own blob to
// seat 0 with op 5. Each side prints "blob_fnv=<hex> size=<BYTES>" for every
// blob it sent or received.
//
// With port 0 in --bind the system picks the port, printed as "bound=<port>"
// before anything else. At the end it prints "admitted=<T> rowsum=<hex>",
// says BYE and exits 0; past the time-out it prints "timeout stall=<name>"
// and exits 2. Bad arguments exit 1.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../number_arg.h"
#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/qlnk_session_internal.h"
#include "rb_toy_host.h"

namespace {

struct Options {
  std::string mode;
  std::uint32_t slots = 0;
  std::uint32_t seat = 0;
  bool has_seat = false;
  std::string bind;
  std::string peer;
  bool hub = false;
  std::uint32_t ticks = 0;
  std::uint32_t delay = 4;
  std::uint32_t match = 1;
  std::uint32_t period = 1;
  std::uint32_t timeout_ms = 60000;
  std::uint32_t size = 0;
  bool op5 = false;
  std::uint32_t state_bytes = 64;
  std::uint32_t quiesce_at = 0;
  bool has_quiesce = false;
  bool unpaced = false;
  bool has_period = false;
  std::uint32_t replay_shape = 1;
  bool timing = false;
};

struct Host {
  std::uint32_t seat;
  std::uint32_t period;
  std::uint32_t ticks;
  std::uint32_t admitted = 0;
  std::uint32_t rowsum = 0x811C9DC5u;
};

std::uint16_t pad_of(std::uint32_t seat, std::uint32_t tick, std::uint32_t period) {
  std::uint32_t x = (seat + 1) * 0x9E3779B9u ^ (period == 0 ? 0u : tick / period) * 0x85EBCA6Bu;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  return static_cast<std::uint16_t>(x & 0x03FFu);
}

void sample(std::uint32_t tick, QLnkInputSample* out, void* user) {
  const auto* h = static_cast<const Host*>(user);
  const std::uint16_t v = pad_of(h->seat, tick, h->period);
  out->length = 2;
  out->data[0] = static_cast<std::uint8_t>(v);
  out->data[1] = static_cast<std::uint8_t>(v >> 8);
}

void deliver(std::uint32_t tick, const QLnkInputSample* row, std::uint32_t count, void* user) {
  auto* h = static_cast<Host*>(user);
  // Rows past the last tick come from lingering for the peers; they count
  // for nothing.
  if (tick >= h->ticks || tick != h->admitted) return;
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(tick), static_cast<std::uint8_t>(tick >> 8),
                                static_cast<std::uint8_t>(tick >> 16), static_cast<std::uint8_t>(tick >> 24)};
  for (std::uint8_t b : head) h->rowsum = (h->rowsum ^ b) * 0x01000193u;
  for (std::uint32_t i = 0; i < count; ++i) {
    h->rowsum = (h->rowsum ^ static_cast<std::uint8_t>(row[i].length)) * 0x01000193u;
    for (std::uint16_t j = 0; j < row[i].length && j < 32; ++j)
      h->rowsum = (h->rowsum ^ row[i].data[j]) * 0x01000193u;
  }
  ++h->admitted;
}

// The blob a seat sends: xorshift32 bytes from a seed of its own.
std::vector<std::uint8_t> seat_blob(std::uint32_t seat, std::uint32_t size) {
  std::vector<std::uint8_t> blob(size);
  std::uint32_t x = 0xB10B0000u + seat * 7919u + 1u;
  for (std::uint8_t& b : blob) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return blob;
}

void print_blob(const std::uint8_t* data, std::uint64_t size) {
  std::printf("blob_fnv=%08x size=%llu\n", qlnk_checksum(data, static_cast<std::size_t>(size)),
              static_cast<unsigned long long>(size));
  std::fflush(stdout);
}

// One xfer-mode step; true once this seat has sent and received all it
// should.
struct Xfer {
  bool sent_begun = false;
  bool received = false;
  std::uint32_t op5_from = 0;
  std::vector<std::uint8_t> blob;
};

bool xfer_step(QLnkSession* s, const Options& o, Xfer* x) {
  if (!qlnk_session_is_running(s)) return false;
  const bool host = o.seat == 0;
  int from = -1;
  std::uint8_t op = 0;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  while (qlnk_session_state_take_ready_from(s, &from, &op, nullptr, &data, &size)) {
    if (from != static_cast<int>(o.seat)) {
      print_blob(data, size);
      if (host) x->op5_from |= 1u << from;
      if (!host) x->received = true;
    }
    qlnk_session_state_finish_from(s, from, 0);
  }
  const bool want_send = host || (o.op5 && x->received);
  if (want_send && !x->sent_begun) {
    x->blob = seat_blob(o.seat, o.size);
    if (qlnk_session_state_begin(s, host ? 4 : 5, static_cast<std::uint8_t>(o.seat), x->blob.data(),
                                 o.size) == 0) {
      x->sent_begun = true;
      print_blob(x->blob.data(), o.size);
    }
  }
  const bool sent_done = !want_send || (x->sent_begun && qlnk_session_state_pending_receivers(s) == 0);
  const std::uint32_t others = ((1u << o.slots) - 1u) & ~1u;
  if (host) return sent_done && (!o.op5 || (x->op5_from & others) == others);
  return x->received && sent_done;
}

int usage(const char* why) {
  std::fprintf(stderr, "qlnk_peer: %s\n", why);
  std::fprintf(
      stderr,
      "usage: qlnk_peer --mode lockstep|rollback|xfer --slots N --seat I --bind H:P [--peer H:P] [--hub] "
      "[--ticks T] "
      "[--size BYTES] [--op5] [--delay D] [--match M] [--input-period K] [--state-bytes N] [--quiesce-at T] "
      "[--replay incremental|inline] [--timing] [--unpaced] [--timeout-ms MS]\n");
  return 1;
}

bool parse(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hub") {
      o->hub = true;
      continue;
    }
    if (a == "--op5") {
      o->op5 = true;
      continue;
    }
    if (a == "--unpaced") {
      o->unpaced = true;
      continue;
    }
    if (a == "--timing") {
      o->timing = true;
      continue;
    }
    if (i + 1 >= argc) {
      *error = a + " needs a value";
      return false;
    }
    const char* v = argv[++i];
    auto number = [&](std::uint32_t* out, std::uint32_t max) {
      const auto n = parse_number_arg(v, max);
      if (!n) *error = a + ": not a number up to " + std::to_string(max) + ": " + v;
      if (n) *out = *n;
      return n.has_value();
    };
    if (a == "--mode") {
      o->mode = v;
    } else if (a == "--slots") {
      if (!number(&o->slots, 8)) return false;
    } else if (a == "--seat") {
      if (!number(&o->seat, 7)) return false;
      o->has_seat = true;
    } else if (a == "--bind") {
      o->bind = v;
    } else if (a == "--peer") {
      o->peer = v;
    } else if (a == "--ticks") {
      if (!number(&o->ticks, 0x7FFFFFFF)) return false;
    } else if (a == "--delay") {
      if (!number(&o->delay, 20)) return false;
    } else if (a == "--match") {
      if (!number(&o->match, UINT32_MAX)) return false;
    } else if (a == "--input-period") {
      if (!number(&o->period, UINT32_MAX)) return false;
      o->has_period = true;
    } else if (a == "--state-bytes") {
      if (!number(&o->state_bytes, 8388608)) return false;
    } else if (a == "--quiesce-at") {
      if (!number(&o->quiesce_at, 0x7FFFFFFF)) return false;
      o->has_quiesce = true;
    } else if (a == "--replay") {
      const std::string shape = v;
      if (shape != "incremental" && shape != "inline") {
        *error = "--replay must be incremental or inline";
        return false;
      }
      o->replay_shape = shape == "inline" ? 0 : 1;
    } else if (a == "--size") {
      if (!number(&o->size, 8388608)) return false;
    } else if (a == "--timeout-ms") {
      if (!number(&o->timeout_ms, 3600000)) return false;
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  const bool xfer = o->mode == "xfer";
  if (o->mode != "lockstep" && o->mode != "rollback" && !xfer)
    *error = "--mode must be lockstep, rollback or xfer";
  else if (o->slots < 2)
    *error = "--slots must be 2 to 8";
  else if (!o->has_seat || o->seat >= o->slots)
    *error = "--seat must be below --slots";
  else if (o->bind.empty())
    *error = "--bind is required";
  else if (!xfer && o->ticks == 0)
    *error = "--ticks must be above 0";
  else if (xfer && o->size == 0)
    *error = "--size must be 1 to 8388608";
  else if (o->hub && o->seat != 0)
    *error = "--hub is seat 0";
  return error->empty();
}

// --timing: the toy host's callbacks wrapped with a clock. One driver runs
// per process, so the wrapped table lives here.
struct Timing {
  QLnkRbHost inner{};
  double replay_us = 0, save_us = 0, load_us = 0, digest_us = 0;
  std::uint64_t saves = 0, loads = 0, digests = 0;
  std::chrono::steady_clock::time_point replay_from{};
};
Timing g_timing;

double since_us(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count();
}

int timed_snap_save(void* user, std::uint32_t tick) {
  const auto from = std::chrono::steady_clock::now();
  const int r = g_timing.inner.snap_save(user, tick);
  g_timing.save_us += since_us(from);
  ++g_timing.saves;
  return r;
}

int timed_snap_load(void* user, std::uint32_t tick) {
  const auto from = std::chrono::steady_clock::now();
  const int r = g_timing.inner.snap_load(user, tick);
  g_timing.load_us += since_us(from);
  ++g_timing.loads;
  return r;
}

std::uint32_t timed_digest_master(void* user) {
  const auto from = std::chrono::steady_clock::now();
  const std::uint32_t r = g_timing.inner.digest_master(user);
  g_timing.digest_us += since_us(from);
  ++g_timing.digests;
  return r;
}

void timed_resim_begin(void* user) {
  g_timing.replay_from = std::chrono::steady_clock::now();
  g_timing.inner.resim_begin(user);
}

void timed_resim_end(void* user) {
  g_timing.inner.resim_end(user);
  g_timing.replay_us += since_us(g_timing.replay_from);
}

QLnkRbHost timed(const QLnkRbHost& inner) {
  g_timing.inner = inner;
  QLnkRbHost h = inner;
  h.snap_save = timed_snap_save;
  h.snap_load = timed_snap_load;
  h.digest_master = timed_digest_master;
  h.resim_begin = timed_resim_begin;
  h.resim_end = timed_resim_end;
  return h;
}

double per(double total, std::uint64_t n) { return n == 0 ? 0.0 : total / static_cast<double>(n); }

// Rollback mode: the driver over the toy host. Returns the exit code.
int run_rollback(const Options& o) {
  qlnk_toy::RbToyHost host(o.seat, o.period, o.state_bytes);
  QLnkSessionConfig config{};
  config.slot_count = static_cast<std::uint8_t>(o.slots);
  config.local_slot = static_cast<std::uint8_t>(o.seat);
  config.input_delay = static_cast<std::uint8_t>(o.delay);
  config.bundle_redundancy = 3;
  config.match_number = o.match;
  config.magic = 0x514C4E4Bu;
  const QLnkSessionHost table = host.session_table();
  QLnkSession* s = qlnk_session_create(&config, &table);
  if (s == nullptr) return usage("the session could not be created");
  const int opened = o.hub ? qlnk_session_start_lan_hub(s, o.bind.c_str())
                           : qlnk_session_start_lan(s, o.bind.c_str(), o.peer.c_str());
  if (opened != 0) {
    qlnk_session_destroy(s);
    return usage(("cannot open " + o.bind + (o.peer.empty() ? "" : " to " + o.peer)).c_str());
  }
  std::printf("bound=%u\n", static_cast<unsigned>(qlnk_transport_local_port(&s->transport)));
  std::fflush(stdout);

  std::uint32_t local_slot = o.seat;
  std::int32_t slot_count = static_cast<std::int32_t>(o.slots);
  std::int32_t delay = static_cast<std::int32_t>(o.delay);
  QLnkRbConfig rc{};
  rc.session = &s;
  rc.local_slot = &local_slot;
  rc.slot_count = &slot_count;
  rc.delay = &delay;
  rc.replay_shape = o.replay_shape;
  rc.snap_depth = 120;
  rc.log_name = "qlnk_peer";
  QLnkRbDriver* d = qlnk_rb_driver_create();
  const QLnkRbHost rb_host = o.timing ? timed(host.table()) : host.table();
  // The identity: a fixed build word and the digest of the starting state.
  qlnk_rb_driver_set_identity(d, qlnk_toy::kToyBuildWord, host.digest());
  if (qlnk_rb_driver_start(d, &rc, &rb_host) != 1) {
    qlnk_rb_driver_destroy(d);
    qlnk_session_destroy(s);
    return usage("the rollback driver refused to start");
  }

  constexpr double kTickMs = 1000.0 / 59.7275;
  const std::int64_t start = qlnk_os_monotonic_ms();
  std::int64_t paced_from = 0;
  bool quiesce_asked = false;
  bool hold_set = false;
  std::int64_t settled_since = 0;
  int code = 0;
  for (;;) {
    bool replaying = false;
    qlnk_session_pump(s);
    const std::int64_t now = qlnk_os_monotonic_ms();
    if (host.lobby_calls() > 0) {
      std::printf("refused=%s at sim=%u lobby_calls=%u\n", qlnk_rb_driver_refusal(d),
                  qlnk_rb_driver_sim_tick(d), host.lobby_calls());
      code = 3;
      break;
    }
    const std::uint32_t sim = qlnk_rb_driver_sim_tick(d);
    if (o.has_quiesce && !quiesce_asked && sim >= o.quiesce_at) {
      quiesce_asked = true;
      qlnk_rb_driver_request_quiesce(d);
    }
    // Until --ticks the loop is paced; after it, a tick is still run where
    // an episode replays or moves the sim tick back below the hold.
    if (paced_from == 0 && qlnk_session_is_running(s)) paced_from = now;
    const bool due = sim >= o.ticks || o.unpaced ||
                     (paced_from != 0 && now - paced_from >= static_cast<std::int64_t>(sim * kTickMs));
    // The hold at --ticks goes on while the end is still a whole episode
    // span (64 ticks) away: one admission step can replay inline across
    // --ticks and admit the tick after it before this loop sees the sim
    // tick again. The held ticks wait for real rows instead of inventing.
    if (!hold_set && static_cast<std::uint64_t>(sim) + 64 >= o.ticks) {
      hold_set = true;
      qlnk_rb_driver_set_hold(d, o.ticks);
    }
    if (due) {
      const int r = qlnk_rb_driver_poll_admit(d);
      if (r != 0) {
        host.run();
        qlnk_rb_driver_finish_frame(d);
      }
      replaying = r == 2;
    }
    // Settled here is not yet settled for every peer: a peer may still
    // open an episode over the last ticks that this seat must follow. The
    // seat is done once it has stayed settled for a quiet while.
    if (hold_set && qlnk_rb_driver_hold_settled(d)) {
      if (settled_since == 0) settled_since = now;
      if (now - settled_since >= 1500) break;
    } else {
      settled_since = 0;
    }
    if (now - start > o.timeout_ms) {
      const char* tag = qlnk_rb_driver_stall_tag(d);
      std::printf("timeout stall=%s sim=%u\n", tag != nullptr ? tag : "none", qlnk_rb_driver_sim_tick(d));
      std::fflush(stdout);
      qlnk_rb_driver_destroy(d);
      qlnk_session_destroy(s);
      return 2;
    }
    // A replay runs on without waiting for the network.
    if (!replaying) qlnk_session_wait_recv(s, 1);
  }
  if (code == 0) {
    std::printf("quiesce_state=%d\n", qlnk_rb_driver_quiesce_state(d));
    std::printf("admitted=%u digest=%08x confirmed=%u invented=%u episodes=%u resim=%llu desyncs=%u\n",
                qlnk_rb_driver_sim_tick(d), host.digest(), qlnk_rb_driver_confirmed_through(d),
                qlnk_rb_driver_invent_count(d), qlnk_rb_driver_episode_count(d),
                static_cast<unsigned long long>(qlnk_rb_driver_resim_ticks(d)),
                qlnk_rb_driver_desync_count(d));
    if (o.timing) {
      const std::uint64_t replayed = qlnk_rb_driver_resim_ticks(d);
      std::printf(
          "timing replay_us_per_tick=%.2f snap_save_us=%.2f snap_load_us=%.2f digest_us=%.2f replayed=%llu\n",
          per(g_timing.replay_us, replayed), per(g_timing.save_us, g_timing.saves),
          per(g_timing.load_us, g_timing.loads), per(g_timing.digest_us, g_timing.digests),
          static_cast<unsigned long long>(replayed));
    }
  }
  std::fflush(stdout);
  // The peers keep answering (inputs, digests, markers) until every other
  // seat has said BYE or a short linger has passed.
  const std::uint32_t others = ((1u << o.slots) - 1u) & ~(1u << o.seat);
  qlnk_session_send_bye(s);
  const std::int64_t done_at = qlnk_os_monotonic_ms();
  while ((qlnk_session_peer_gone_mask(s) & others) != others && qlnk_os_monotonic_ms() - done_at < 3000) {
    qlnk_session_pump(s);
    qlnk_rb_driver_poll_admit(d);
    qlnk_session_wait_recv(s, 1);
  }
  qlnk_session_send_bye(s);
  qlnk_rb_driver_destroy(d);
  qlnk_session_destroy(s);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse(argc, argv, &o, &error)) return usage(error.c_str());
  if (o.mode == "rollback") return run_rollback(o);

  Host host{o.seat, o.period, o.ticks};
  QLnkSessionConfig config{};
  config.slot_count = static_cast<std::uint8_t>(o.slots);
  config.local_slot = static_cast<std::uint8_t>(o.seat);
  config.input_delay = static_cast<std::uint8_t>(o.delay);
  config.bundle_redundancy = 3;
  config.match_number = o.match;
  config.magic = 0x514C4E4Bu;
  QLnkSessionHost table{};
  table.sample = sample;
  table.deliver = deliver;
  table.user = &host;
  QLnkSession* s = qlnk_session_create(&config, &table);
  if (s == nullptr) return usage("the session could not be created");
  const int started = o.hub ? qlnk_session_start_lan_hub(s, o.bind.c_str())
                            : qlnk_session_start_lan(s, o.bind.c_str(), o.peer.c_str());
  if (started != 0) {
    qlnk_session_destroy(s);
    return usage(("cannot open " + o.bind + (o.peer.empty() ? "" : " to " + o.peer)).c_str());
  }
  std::printf("bound=%u\n", static_cast<unsigned>(qlnk_transport_local_port(&s->transport)));
  std::fflush(stdout);

  // After the last tick the peer keeps answering (input, confirms, the
  // hub's relaying) until every other seat has said BYE or a short linger
  // has passed, so that nobody is left waiting for a confirm.
  const std::uint32_t others = ((1u << o.slots) - 1u) & ~(1u << o.seat);
  const std::int64_t start = qlnk_os_monotonic_ms();
  std::int64_t done_at = 0;
  const bool xfer = o.mode == "xfer";
  Xfer x;
  bool finished = false;
  for (std::uint64_t round = 0;; ++round) {
    qlnk_session_pump(s);
    const std::uint32_t tick = qlnk_session_sim_tick(s);
    if (!finished) finished = xfer ? xfer_step(s, o, &x) : host.admitted >= o.ticks;
    if (!finished) {
      if (!xfer && qlnk_session_try_admit(s, tick)) qlnk_session_advance(s);
    } else {
      if (xfer) xfer_step(s, o, &x);
      if (!xfer) qlnk_session_try_admit(s, tick);
      const std::int64_t now = qlnk_os_monotonic_ms();
      if (done_at == 0) {
        done_at = now;
        qlnk_session_send_bye(s);
      }
      if ((qlnk_session_peer_gone_mask(s) & others) == others || now - done_at > 5000) break;
    }
    if (done_at == 0 && qlnk_os_monotonic_ms() - start > o.timeout_ms) {
      QLnkStats stats;
      qlnk_session_get_stats(s, &stats);
      std::printf("timeout stall=%s\n", qlnk_admit_stall_name(stats.admit_stall));
      std::fflush(stdout);
      qlnk_session_destroy(s);
      return 2;
    }
    qlnk_session_wait_recv(s, 1);
  }
  if (!xfer) {
    std::printf("admitted=%u rowsum=%08x\n", host.admitted, host.rowsum);
    std::fflush(stdout);
  }
  qlnk_session_send_bye(s);
  qlnk_session_destroy(s);
  return 0;
}
