// The peer session: opening the transport, the HELLO / READY / START
// handshake, the pump with its receive loop and dispatch, liveness, BYE,
// the wire-version check, statistics and the profile agreement; and the
// input side: rings, bundles with their acknowledgements, the input delay
// and its synchronised change, and lockstep admission.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_session_internal.h"

namespace {

constexpr std::size_t kRecvBuffer = kQLnkMaxDatagram;
constexpr int kRecvBudget = 64;

// The delay-mismatch line is written once per process.
bool s_delay_mismatch_reported = false;

std::int64_t now_ms(const QLnkSession* s) {
  if (s->host.now_ms != nullptr) return static_cast<std::int64_t>(s->host.now_ms(s->host.user));
  return qlnk_os_monotonic_ms();
}

std::int64_t at_least_1(std::int64_t t) { return t < 1 ? 1 : t; }

std::uint32_t all_slots(const QLnkSession* s) { return (1u << s->config.slot_count) - 1u; }

bool is_participant(const QLnkSession* s, int slot) {
  return slot >= 0 && slot < s->config.slot_count && slot < 8 && ((s->participants >> slot) & 1u);
}

// A participant slot other than the local one.
bool is_participant_peer(const QLnkSession* s, int slot) {
  return is_participant(s, slot) && slot != s->config.local_slot;
}

void send(QLnkSession* s, const std::uint8_t* data, int length) {
  if (length > 0) qlnk_transport_send(&s->transport, data, static_cast<std::size_t>(length));
}

// ---- Rings ---------------------------------------------------------------

const QLnkInputSample* ring_find(const QLnkInputRing& ring, std::uint32_t tick) {
  const QLnkInputSample& e = ring.entries[tick % kQLnkRingSize];
  return e.present && e.tick == tick ? &e : nullptr;
}

void ring_store(QLnkInputRing& ring, const QLnkInputSample& sample) {
  if (!sample.present) return;
  QLnkInputSample& e = ring.entries[sample.tick % kQLnkRingSize];
  e = sample;
  if (e.length > kQLnkSampleDataMax) e.length = kQLnkSampleDataMax;
  std::memset(e.data + e.length, 0, sizeof e.data - e.length);
}

bool ring_highest(const QLnkInputRing& ring, std::uint32_t* out) {
  bool any = false;
  std::uint32_t best = 0;
  for (const QLnkInputSample& e : ring.entries) {
    if (!e.present) continue;
    if (!any || e.tick > best) best = e.tick;
    any = true;
  }
  *out = best;
  return any;
}

QLnkInputSample neutral(std::uint32_t tick) {
  QLnkInputSample n{};
  n.tick = tick;
  n.present = 1;
  return n;
}

// Neutral local samples for ticks 0 to D - 1 that the ring lacks, so the
// first D ticks can run before any sampled input exists.
void prime_neutral(QLnkSession* s) {
  for (std::uint32_t t = 0; t < s->delay; ++t) {
    if (ring_find(s->local, t) == nullptr) ring_store(s->local, neutral(t));
  }
}

// ---- Row checksum and confirms ---------------------------------------------

// The sample a slot contributes to the row of `tick`; null when missing.
const QLnkInputSample* row_sample(const QLnkSession* s, int slot, std::uint32_t tick,
                                  QLnkInputSample* scratch) {
  if (!is_participant(s, slot)) {
    *scratch = neutral(tick);
    return scratch;
  }
  if (slot == s->config.local_slot) return ring_find(s->local, tick);
  return ring_find(s->remote[slot], tick);
}

bool row_checksum(const QLnkSession* s, std::uint32_t tick, std::uint32_t* out) {
  std::uint8_t bytes[4 + 8 * (2 + kQLnkSampleDataMax)];
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) bytes[n++] = static_cast<std::uint8_t>(tick >> (8 * i));
  for (int slot = 0; slot < s->config.slot_count; ++slot) {
    QLnkInputSample scratch;
    const QLnkInputSample* e = row_sample(s, slot, tick, &scratch);
    if (e == nullptr) return false;
    const std::uint8_t length = static_cast<std::uint8_t>(e->length > 32 ? 32 : e->length);
    bytes[n++] = length;
    bytes[n++] = 0;
    std::memcpy(bytes + n, e->data, length);
    n += length;
  }
  *out = qlnk_proto_checksum(bytes, n);
  return true;
}

void send_confirm(QLnkSession* s, QLnkLocalConfirm& entry, std::int64_t now) {
  std::uint8_t buf[64];
  send(s, buf,
       qlnk_proto_encode_input_confirm(buf, sizeof buf, s->config.magic, s->config.match_number, s->announced,
                                       s->input_epoch, entry.tick, entry.checksum));
  entry.sent_ms = at_least_1(now);
}

void record_desync(QLnkSession* s, std::uint32_t tick, std::uint32_t local, std::uint32_t peer) {
  if (!s->desync || tick < s->desync_stop_tick) s->desync_stop_tick = tick;
  s->desync = true;
  s->desync_tick = tick;
  s->desync_local = local;
  s->desync_peer = peer;
}

// True when the confirm of `tick` is ready (and sent unless it was sent
// less than 4 ms ago).
bool prepare_wire_confirm(QLnkSession* s, std::uint32_t tick) {
  std::uint32_t sum = 0;
  if (!row_checksum(s, tick, &sum)) return false;
  QLnkLocalConfirm& entry = s->local_confirm[tick % kQLnkRingSize];
  if (!entry.present || entry.tick != tick) entry.sent_ms = 0;
  entry.tick = tick;
  entry.checksum = sum;
  entry.present = 1;
  for (int slot = 0; slot < s->config.slot_count; ++slot) {
    if (!is_participant_peer(s, slot)) continue;
    const QLnkPeerConfirm& peer = s->peer_confirm[tick % kQLnkRingSize][slot];
    if (peer.present && peer.tick == tick && peer.checksum != sum) {
      record_desync(s, tick, sum, peer.checksum);
      // Our checksum still goes out once, so that the peer finds the same
      // fork instead of waiting for a confirm that would never come.
      if (entry.sent_ms == 0) send_confirm(s, entry, now_ms(s));
      return false;
    }
  }
  const std::int64_t now = now_ms(s);
  if (entry.sent_ms == 0 || now - entry.sent_ms >= 4) send_confirm(s, entry, now);
  return true;
}

// The confirm window of admission at `tick`: W = D + R + 8 clamped to
// 16..64, from tick - W (or 0) to the later of tick + D and that start.
void confirm_window(const QLnkSession* s, std::uint32_t tick, std::uint32_t* from, std::uint32_t* to) {
  std::uint32_t w = s->delay + s->config.bundle_redundancy + 8u;
  if (w < 16) w = 16;
  if (w > 64) w = 64;
  const std::uint32_t top = tick + s->delay;
  *from = 0;
  *to = top;
  if (tick > w) {
    *from = tick - w;
    *to = top > *from ? top : *from;
  }
}

// Lost confirms are repaired by the stalled admissions that repeat them.
// A peer that has admitted its last tick and stops asking (the match has
// reached its checkpoint boundary) would leave a peer that lost one of
// those confirms waiting for ever, so once admission has been idle for a
// while the pump repeats the confirms it holds, at a slower pace.
void repeat_idle_confirms(QLnkSession* s, std::int64_t now) {
  if (s->observer || s->state != QLNK_STATE_RUNNING || s->suppress || s->transfer_hold) return;
  if (s->last_admit_call_ms == 0 || now - s->last_admit_call_ms < kQLnkIdleConfirmMs) return;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  confirm_window(s, s->sim_tick, &from, &to);
  for (std::uint32_t t = from;; ++t) {
    QLnkLocalConfirm& entry = s->local_confirm[t % kQLnkRingSize];
    if (entry.present && entry.tick == t && now - entry.sent_ms >= kQLnkIdleConfirmMs)
      send_confirm(s, entry, now);
    if (t == to) break;
  }
}

// ---- Bundles ---------------------------------------------------------------

void send_input_bundle(QLnkSession* s) {
  if (s->observer || s->state != QLNK_STATE_RUNNING || s->transfer_hold || s->suppress) return;
  const std::int64_t now = now_ms(s);
  const std::uint32_t top = s->sim_tick + s->delay;
  if (s->bundle_sent && s->bundle_top == top && now - s->bundle_ms <= 7) return;
  std::uint32_t w = s->config.bundle_redundancy;
  if (w < 1) w = 1;
  if (w < s->delay + 1u) w = s->delay + 1u;
  std::uint64_t first = top + 1ull >= w ? top + 1ull - w : 0;
  // Reach back to the oldest tick a peer may still miss: one past what it
  // holds without a gap (tick 0 while it has said nothing), at most 64
  // ticks back.
  bool any_peer = false;
  std::uint64_t m = 0;
  for (int slot = 0; slot < s->config.slot_count; ++slot) {
    if (!is_participant_peer(s, slot)) continue;
    const std::uint64_t next =
        s->have_ack[slot] && s->acks[slot] != kQLnkNoTick ? static_cast<std::uint64_t>(s->acks[slot]) + 1 : 0;
    m = any_peer ? (next < m ? next : m) : next;
    any_peer = true;
  }
  if (any_peer) {
    if (top >= 64 && top >= m + 64) m = top - 63u;
    if (m < first) first = m;
  }

  const int count = s->config.slot_count;
  const std::uint32_t tip = s->contiguous[(s->config.local_slot + 1) % count];
  QLnkInputSample entries[kQLnkMaxInputEntries];
  int n = 0;
  int sent = 0;
  std::uint8_t buf[kQLnkMaxDatagram];
  for (std::uint64_t t = first; t <= top; ++t) {
    const QLnkInputSample* e = ring_find(s->local, static_cast<std::uint32_t>(t));
    if (e != nullptr) entries[n++] = *e;
    if (n == 0 || (n < kQLnkMaxInputEntries && t != top)) continue;
    const int length =
        count >= 3 ? qlnk_proto_encode_input_acks(buf, sizeof buf, s->config.magic, s->config.match_number,
                                                  s->announced, s->input_epoch, tip, entries, n,
                                                  s->contiguous, count)
                   : qlnk_proto_encode_input(buf, sizeof buf, s->config.magic, s->config.match_number,
                                             s->announced, s->input_epoch, tip, entries, n);
    if (length < 0) break;
    send(s, buf, length);
    ++sent;
    n = 0;
  }
  if (sent > 0) {
    s->bundle_top = top;
    s->bundle_sent = true;
    s->bundle_ms = now;
    s->tx_input_datagrams += static_cast<std::uint32_t>(sent);
  }
}

// ---- Handshake sends ---------------------------------------------------------

void send_hello(QLnkSession* s) {
  std::uint8_t buf[64];
  send(s, buf,
       qlnk_proto_encode_hello(buf, sizeof buf, s->config.magic, s->config.match_number, s->announced,
                               s->config.slot_count, s->delay));
}

void send_ready(QLnkSession* s) {
  std::uint8_t buf[64];
  send(s, buf,
       qlnk_proto_encode_ready(buf, sizeof buf, s->config.magic, s->config.match_number, s->announced));
}

void send_start(QLnkSession* s) {
  std::uint8_t buf[64];
  send(s, buf, qlnk_proto_encode_start(buf, sizeof buf, s->config.magic, s->config.match_number, 0));
}

void send_delay_sync(QLnkSession* s) {
  std::uint8_t buf[64];
  send(s, buf,
       qlnk_proto_encode_delay_sync(buf, sizeof buf, s->config.magic, s->config.match_number,
                                    s->pending_delay, s->pending_tick));
  s->last_delay_sync_ms = at_least_1(now_ms(s));
}

void commit_delay(QLnkSession* s, std::uint8_t delay) {
  s->delay = delay;
  s->config.input_delay = delay;
}

void apply_pending_delay(QLnkSession* s) {
  if (s->delay_pending && s->sim_tick >= s->pending_tick) {
    commit_delay(s, s->pending_delay);
    s->delay_pending = false;
  }
}

void enter_running(QLnkSession* s, std::uint32_t first_tick) {
  s->state = QLNK_STATE_RUNNING;
  s->sim_tick = first_tick;
  prime_neutral(s);
  send_input_bundle(s);
}

// ---- Profile agreement -------------------------------------------------------

std::uint32_t word_of(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_word(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t fnv_continue(std::uint32_t hash, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    hash ^= p[i];
    hash *= 0x01000193u;
  }
  return hash;
}

std::uint32_t fnv_word(std::uint32_t hash, std::uint32_t v) {
  std::uint8_t b[4];
  put_word(b, v);
  return fnv_continue(hash, b, 4);
}

void profile_try_choice(QLnkSession* s) {
  if (s->profile_chosen || s->profile_failed || (s->profile_known & s->profile_mask) != s->profile_mask)
    return;
  std::uint32_t hash = 0x811C9DC5u;
  hash = fnv_word(hash, s->profile_id);
  hash = fnv_word(hash, s->config.slot_count);
  hash = fnv_word(hash, s->profile_mask);
  std::uint32_t common = ~0u;
  for (int slot = 0; slot < 8; ++slot) {
    if (!((s->profile_mask >> slot) & 1u)) continue;
    hash = fnv_word(hash, static_cast<std::uint32_t>(slot));
    hash = fnv_continue(hash, s->profiles[slot], 16);
    common &= word_of(s->profiles[slot] + 8);
  }
  if (!(common & 1u)) {
    s->profile_failed = true;
    return;
  }
  std::uint32_t bit = 0;
  for (std::uint32_t b = 31; b >= 1; --b) {
    if ((common >> b) & 1u) {
      bit = b;
      break;
    }
  }
  s->profile_bit = bit;
  s->profile_hash = fnv_word(hash, bit);
  s->profile_chosen = true;
  s->profile_confirmed = 1u << s->config.local_slot;
  s->profile_acked = 1u << s->config.local_slot;
  s->profile_send_now = true;
}

void send_rb_sync(QLnkSession* s, std::uint8_t kind, std::uint32_t w0, std::uint32_t w1, std::uint32_t w2,
                  std::uint8_t subject) {
  std::uint8_t buf[64];
  const int n = qlnk_proto_encode_rb_sync(buf, sizeof buf, s->config.magic, s->config.match_number,
                                          s->announced, s->profile_id, w0, w1, w2, subject, kind, 0);
  if (n < 0) return;
  send(s, buf, qlnk_proto_tag_rb_epoch(buf, static_cast<std::size_t>(n), sizeof buf, s->input_epoch));
}

void profile_upkeep(QLnkSession* s, std::int64_t now) {
  if (s->state != QLNK_STATE_RUNNING || !s->profile_active || s->profile_failed) return;
  if (!s->profile_send_now && s->profile_acked == s->profile_mask) return;
  if (!s->profile_send_now && now - s->profile_last_send_ms < 100) return;
  const std::uint8_t* p = s->profiles[s->config.local_slot];
  send_rb_sync(s, 7, word_of(p), word_of(p + 4), word_of(p + 8), p[12]);
  if (s->profile_chosen) send_rb_sync(s, 8, s->profile_bit, s->profile_hash, s->profile_confirmed, 0);
  s->profile_last_send_ms = now;
  s->profile_send_now = false;
}

void profile_receive(QLnkSession* s, const QLnkMsg& m) {
  if (!s->profile_active || s->profile_failed) return;
  const int sender = m.sender_slot;
  if (sender >= 8 || !((s->profile_mask >> sender) & 1u) || sender == s->config.local_slot) return;
  if (m.rb_sync_epoch != s->profile_id || m.rb_sync_flag != 0) {
    s->profile_failed = true;
    return;
  }
  if (m.rb_sync_kind == 7) {
    std::uint8_t p[16] = {};
    put_word(p, m.rb_sync_word0);
    put_word(p + 4, m.rb_sync_word1);
    put_word(p + 8, m.rb_sync_word2);
    p[12] = m.rb_sync_subject_slot;
    const bool known = (s->profile_known >> sender) & 1u;
    if (!(m.rb_sync_word2 & 1u) || (known && std::memcmp(p, s->profiles[sender], 16) != 0)) {
      s->profile_failed = true;
      return;
    }
    std::memcpy(s->profiles[sender], p, 16);
    s->profile_known |= 1u << sender;
    profile_try_choice(s);
    return;
  }
  if (!s->profile_chosen) return;
  const std::uint32_t bit = 1u << sender;
  if (m.rb_sync_word0 != s->profile_bit || m.rb_sync_word1 != s->profile_hash ||
      m.rb_sync_subject_slot != 0 || !(m.rb_sync_word2 & bit) || (m.rb_sync_word2 & ~s->profile_mask) != 0) {
    s->profile_failed = true;
    return;
  }
  if (!(s->profile_confirmed & bit)) s->profile_send_now = true;
  s->profile_confirmed |= bit;
  if (m.rb_sync_word2 & (1u << s->config.local_slot)) s->profile_acked |= bit;
}

// ---- Receiving -----------------------------------------------------------------

void receive_input(QLnkSession* s, const QLnkMsg& m, int sender, std::int64_t now) {
  if (m.input_epoch != s->input_epoch) return;
  const int count = s->config.slot_count;
  if (sender < count && sender != s->config.local_slot) {
    QLnkInputRing& ring = s->remote[sender];
    const std::uint64_t S = s->sim_tick;
    const std::uint64_t window = s->config.bundle_redundancy + 8u;
    const std::uint64_t ahead = S + s->delay + window;
    std::uint32_t highest = 0;
    const bool any = ring_highest(ring, &highest);
    for (int i = 0; i < m.input_count; ++i) {
      const QLnkInputSample& e = m.inputs[i];
      const std::uint64_t t = e.tick;
      bool take = s->state != QLNK_STATE_RUNNING || (t <= ahead && (S <= window || t >= S - window));
      if (!take) take = (!any || t > highest) && t <= ahead && (S <= 64 || t + 64 >= S);
      if (!take || ring_find(ring, e.tick) != nullptr) continue;
      ring_store(ring, e);
      if (!any || e.tick > highest) highest = e.tick;
      while (ring_find(ring, s->contiguous[sender] + 1u) != nullptr) ++s->contiguous[sender];
      QLnkArrival& a = s->arrival[sender][e.tick % kQLnkRingSize];
      a.tick = e.tick;
      a.at_ms = at_least_1(now);
    }
  }
  // What the sender holds of our input without a gap: in a two-slot
  // session its receive tip, in larger ones our place in its ack block.
  if (!is_participant_peer(s, sender)) return;
  std::uint32_t value;
  if (count == 2) {
    value = m.input_receive_tip;
  } else {
    if (m.ack_count != count) return;
    value = m.acks[s->config.local_slot];
  }
  std::uint32_t& stored = s->acks[sender];
  if (s->have_ack[sender] && stored != kQLnkNoTick && (value == kQLnkNoTick || value <= stored)) return;
  stored = value;
  s->have_ack[sender] = true;
}

void receive_confirm(QLnkSession* s, const QLnkMsg& m, int sender) {
  if (m.input_epoch != s->input_epoch || sender >= s->config.slot_count) return;
  QLnkPeerConfirm& p = s->peer_confirm[m.confirm_tick % kQLnkRingSize][sender];
  p.tick = m.confirm_tick;
  p.checksum = m.confirm_row_checksum;
  p.present = 1;
  const QLnkLocalConfirm& local = s->local_confirm[m.confirm_tick % kQLnkRingSize];
  if (local.present && local.tick == m.confirm_tick && local.checksum != m.confirm_row_checksum)
    record_desync(s, m.confirm_tick, local.checksum, m.confirm_row_checksum);
}

void receive_delay_sync(QLnkSession* s, const QLnkMsg& m) {
  // Only the delays that the handshake and a requested change keep: 0, 1
  // or 128 and more would stall admission for good.
  if (m.delay_sync_delay < 2 || m.delay_sync_delay > 20) {
    ++s->untrusted_dropped;
    return;
  }
  if (s->state == QLNK_STATE_RUNNING && s->sim_tick < m.delay_sync_tick) {
    s->delay_pending = true;
    s->pending_delay = m.delay_sync_delay;
    s->pending_tick = m.delay_sync_tick;
    return;
  }
  commit_delay(s, m.delay_sync_delay);
  s->delay_pending = false;
}

void receive_hello(QLnkSession* s, const QLnkMsg& m, int sender) {
  if (m.hello_slot_count != s->config.slot_count) return;
  if (m.hello_wire_version != kQLnkWireVersion) {
    if (s->peer_wire_version == 0) {
      std::fprintf(
          stderr,
          "quenlink: peer slot %u speaks wire version %u, this build %u — not linking (update both to "
          "the same build)\n",
          static_cast<unsigned>(sender), static_cast<unsigned>(m.hello_wire_version),
          static_cast<unsigned>(kQLnkWireVersion));
      std::fflush(stderr);
    }
    s->peer_wire_version = m.hello_wire_version != 0 ? m.hello_wire_version : 255;
    return;
  }
  if (s->state == QLNK_STATE_CONNECTING) s->state = QLNK_STATE_READY;
  if (s->config.local_slot == 0 || sender != 0) return;
  const std::uint8_t d = m.hello_delay;
  if (d < 2 || d > 20 || d == s->delay) return;
  if (s->state != QLNK_STATE_RUNNING) {
    commit_delay(s, d);
    prime_neutral(s);
  } else if (s->sim_tick == 0) {
    commit_delay(s, d);
  } else if (!s_delay_mismatch_reported) {
    s_delay_mismatch_reported = true;
    std::fprintf(stderr, "quenlink: HELLO delay mismatch local=%u peer=%u after RUNNING — not adopting\n",
                 static_cast<unsigned>(s->delay), static_cast<unsigned>(d));
    std::fflush(stderr);
  }
}

// Whether a datagram's source may speak for the slot it names. On the hub
// the transport binds each seat to one address and says which; a direct
// link of a two-slot session hears only the other seat; any other direct
// link (a leaf of a hub or relay) hears every seat but its own.
bool sender_trusted(const QLnkSession* s, const QLnkMsg& m, int source_slot) {
  if (m.type == QLNK_MSG_START || m.type == QLNK_MSG_DELAY_SYNC) return s->config.local_slot != 0;
  const int sender = m.sender_slot;
  if (s->transport.hub) return source_slot >= 0 && sender == source_slot;
  if (s->config.slot_count == 2 && !s->observer) return sender == 1 - s->config.local_slot;
  return sender != s->announced;
}

}  // namespace

void qlnk_session_dispatch_datagram(QLnkSession* s, const std::uint8_t* data, std::size_t length,
                                    int source_slot) {
  if (s == nullptr || data == nullptr) return;
  static QLnkMsg m;  // large; the library runs on one thread
  if (qlnk_proto_decode(data, length, s->config.magic, &m) != 0) return;
  if (m.match != s->config.match_number) return;
  if (!sender_trusted(s, m, source_slot)) {
    ++s->untrusted_dropped;
    return;
  }
  const int sender = m.type == QLNK_MSG_START ? 0 : m.type == QLNK_MSG_DELAY_SYNC ? -1 : m.sender_slot;
  qlnk_transport_accept_pending_peer(&s->transport);
  const std::int64_t now = now_ms(s);
  s->last_rx_ms = now;
  if (sender >= 0 && sender < 8 && sender != s->announced) s->slot_rx_ms[sender] = at_least_1(now);
  ++s->rx_datagrams;
  if (qlnk_proto_is_rb_control(m.type) && m.input_epoch != s->input_epoch) return;

  switch (m.type) {
    case QLNK_MSG_HELLO:
      receive_hello(s, m, sender);
      break;
    case QLNK_MSG_READY:
      if (sender < s->config.slot_count) s->ready[sender] = 1;
      if (s->is_host && s->start_sent && s->state == QLNK_STATE_RUNNING && is_participant(s, sender))
        send_start(s);
      break;
    case QLNK_MSG_START:
      if (s->state != QLNK_STATE_RUNNING) enter_running(s, m.start_tick);
      break;
    case QLNK_MSG_INPUT:
      receive_input(s, m, sender, now);
      break;
    case QLNK_MSG_DELAY_SYNC:
      receive_delay_sync(s, m);
      break;
    case QLNK_MSG_INPUT_CONFIRM:
      receive_confirm(s, m, sender);
      break;
    case QLNK_MSG_BYE:
      if (sender != s->announced) {
        s->bye_seen = true;
        if (sender < 8) s->gone_mask |= 1u << sender;
      }
      break;
    case QLNK_MSG_RB_SYNC:
      if (m.rb_sync_kind == 7 || m.rb_sync_kind == 8) {
        profile_receive(s, m);
      } else {
        qlnk_session_receive_aux(s, m);
      }
      break;
    case QLNK_MSG_RB_SEAL_ROWS:
    case QLNK_MSG_RB_BASELINE:
    case QLNK_MSG_RB_POST:
    case QLNK_MSG_RB_FRAME_COMMIT:
    case QLNK_MSG_RB_RESOLVED:
    case QLNK_MSG_SIO_MULTI_XFER:
    case QLNK_MSG_MODSET:
    case QLNK_MSG_MODSET_ACK:
      qlnk_session_receive_aux(s, m);
      break;
    case QLNK_MSG_STATE_BEGIN:
    case QLNK_MSG_STATE_CHUNK:
    case QLNK_MSG_STATE_ACK:
    case QLNK_MSG_STATE_PROBE:
    case QLNK_MSG_STATE_PROBE_REPLY:
    case QLNK_MSG_STATE_PROBE_DONE:
      qlnk_session_receive_state(s, m);
      break;
    default:
      break;
  }
}

namespace {

void pump_recv(QLnkSession* s) {
  std::uint8_t buf[kRecvBuffer];
  const int budget = qlnk_session_transfer_open(s) ? 512 : kRecvBudget;
  for (int i = 0; i < budget; ++i) {
    const int n = qlnk_transport_recv(&s->transport, buf, sizeof buf);
    if (n <= 0) break;
    qlnk_session_dispatch_datagram(s, buf, static_cast<std::size_t>(n),
                                   qlnk_transport_last_slot(&s->transport));
  }
}

void stall(QLnkSession* s, std::uint32_t code) {
  const std::int64_t now = now_ms(s);
  s->stall_code = code;
  if (s->stall_consecutive == 0) ++s->stall_episodes;
  ++s->stall_consecutive;
  if (s->stall_start_ms == 0) s->stall_start_ms = at_least_1(now);
  const std::int64_t length = now - s->stall_start_ms;
  const std::uint32_t ms = length < 0 ? 0 : static_cast<std::uint32_t>(length);
  if (ms > s->longest_stall_ms) s->longest_stall_ms = ms;
}

// A fork found at tick F stops admission from F on: the ticks before it
// hold the same rows on every peer, so every peer stops at the same tick.
bool desync_reached(const QLnkSession* s, std::uint32_t tick) {
  return s->desync && tick >= s->desync_stop_tick;
}

bool profile_blocks(const QLnkSession* s) {
  return s->profile_active &&
         (s->profile_failed || (s->profile_confirmed & s->profile_mask) != s->profile_mask);
}

int start_common(QLnkSession* s, int opened) {
  if (opened != 0) return -1;
  s->state = QLNK_STATE_CONNECTING;
  s->hello_now = true;
  s->ready_now = true;
  return 0;
}

}  // namespace

// ---- Life cycle -------------------------------------------------------------------

QLnkSession* qlnk_session_create(const QLnkSessionConfig* config, const QLnkSessionHost* host) {
  if (config == nullptr || host == nullptr || host->sample == nullptr || host->deliver == nullptr)
    return nullptr;
  if (config->slot_count < 2 || config->slot_count > 8 || config->local_slot > config->slot_count)
    return nullptr;
  const bool observer = config->local_slot == config->slot_count;
  if (observer && config->announced_slot >= 1 && config->announced_slot < config->slot_count) return nullptr;
  auto* s = static_cast<QLnkSession*>(std::calloc(1, sizeof(QLnkSession)));
  if (s == nullptr) return nullptr;
  s->config = *config;
  s->host = *host;
  s->observer = observer;
  s->is_host = config->local_slot == 0 && !observer;
  s->announced = config->announced_slot != 0 ? config->announced_slot : config->local_slot;
  const std::uint32_t all = (1u << config->slot_count) - 1u;
  s->participants = (config->participant_mask != 0 ? config->participant_mask : all) & all;
  s->delay = config->input_delay;
  for (std::uint32_t& c : s->contiguous) c = kQLnkNoTick;
  s->rb_peer_slot = -1;
  s->rb_last_take_from = -1;
  s->taken = -1;
  s->learned_budget = 32768;
  s->learned_window = 16;
  s->created_ms = qlnk_os_monotonic_ms();
  qlnk_transport_init(&s->transport);
  return s;
}

void qlnk_session_destroy(QLnkSession* s) {
  if (s == nullptr) return;
  qlnk_session_release_transfers(s);
  qlnk_transport_shutdown(&s->transport);
  std::free(s);
}

int qlnk_session_start_lan(QLnkSession* s, const char* bind_address, const char* peer_address) {
  if (s == nullptr || bind_address == nullptr) return -1;
  return start_common(s, qlnk_transport_start_lan(&s->transport, bind_address, peer_address));
}

int qlnk_session_start_lan_hub(QLnkSession* s, const char* bind_address) {
  if (s == nullptr || bind_address == nullptr) return -1;
  return start_common(
      s, qlnk_transport_start_lan_hub(&s->transport, bind_address, s->config.magic, s->config.match_number));
}

int qlnk_session_start_ice(QLnkSession*, const void*) { return -1; }
int qlnk_session_start_ice_hub(QLnkSession*, const void*) { return -1; }
int qlnk_session_start_ice_hub_adopt(QLnkSession*, const void*) { return -1; }
int qlnk_session_adopt_ice_agent(QLnkSession*, void*) { return -1; }
int qlnk_session_ice_state(QLnkSession*) { return 0; }
void qlnk_session_push_signal(QLnkSession*, const char*) {}
int qlnk_session_push_signal_from(QLnkSession*, int, const char*) { return -1; }

void qlnk_session_pump(QLnkSession* s) {
  if (s == nullptr) return;
  pump_recv(s);
  const std::int64_t now = now_ms(s);
  if (s->state == QLNK_STATE_CONNECTING && (s->hello_now || now - s->last_hello_ms > 99)) {
    send_hello(s);
    s->last_hello_ms = now;
    s->hello_now = false;
  }
  if (s->state == QLNK_STATE_CONNECTING || s->state == QLNK_STATE_READY) {
    if (s->ready_now || now - s->last_ready_ms > 99) {
      send_ready(s);
      s->last_ready_ms = now;
      s->ready_now = false;
      s->ready_sent_once = true;
      if (!s->observer) s->ready[s->config.local_slot] = 1;
    }
    bool all_ready = true;
    for (int slot = 0; slot < s->config.slot_count; ++slot) {
      if (!is_participant(s, slot)) s->ready[slot] = 1;
      if (!s->ready[slot]) all_ready = false;
    }
    if (all_ready && s->is_host && !s->start_sent) {
      send_start(s);
      s->start_sent = true;
      enter_running(s, 0);
    }
  }
  profile_upkeep(s, now);
  if (s->probe.open) qlnk_session_drive_probe(s);
  if (qlnk_session_transfer_open(s)) {
    for (int pass = 0; pass < 4; ++pass) {
      qlnk_session_drive_sender(s);
      if (qlnk_session_transfers_complete(s)) break;
      pump_recv(s);
    }
  }
  if (s->state == QLNK_STATE_RUNNING && (s->suppress || s->transfer_hold) && now - s->last_hello_ms > 249) {
    send_hello(s);
    s->last_hello_ms = now;
  }
  send_input_bundle(s);
  repeat_idle_confirms(s, now);
  if (s->state == QLNK_STATE_RUNNING && s->delay_pending &&
      (s->last_delay_sync_ms == 0 || now - s->last_delay_sync_ms >= 50))
    send_delay_sync(s);
}

int qlnk_session_wait_recv(QLnkSession* s, int ms) {
  if (s == nullptr) return 0;
  if (s->transport.kind == QLNK_TRANSPORT_UDP && qlnk_os_socket_valid(s->transport.socket))
    return qlnk_os_poll_recv(s->transport.socket, ms < 0 ? 0 : ms) == 1 ? 1 : 0;
  if (ms > 0) qlnk_os_sleep_micros(static_cast<std::uint32_t>(ms) * 1000u);
  return 0;
}

int qlnk_session_send_bye(QLnkSession* s) {
  if (s == nullptr || s->transport.kind == QLNK_TRANSPORT_CLOSED) return -1;
  std::uint8_t buf[64];
  const int n = qlnk_proto_encode_bye(buf, sizeof buf, s->config.magic, s->config.match_number, s->announced);
  if (n < 0) return -1;
  for (int i = 0; i < 3; ++i) send(s, buf, n);
  return 0;
}

// ---- Queries -------------------------------------------------------------------

int qlnk_session_is_running(QLnkSession* s) { return s != nullptr && s->state == QLNK_STATE_RUNNING ? 1 : 0; }
int qlnk_session_local_slot(QLnkSession* s) { return s == nullptr ? -1 : s->config.local_slot; }
int qlnk_session_is_observer(QLnkSession* s) { return s != nullptr && s->observer ? 1 : 0; }
uint32_t qlnk_session_sim_tick(QLnkSession* s) { return s == nullptr ? 0 : s->sim_tick; }

int qlnk_session_peer_wire_version_mismatch(QLnkSession* s) {
  if (s == nullptr || s->peer_wire_version == 0) return 0;
  return s->peer_wire_version == 255 ? -1 : s->peer_wire_version;
}

const char* qlnk_admit_stall_name(uint32_t code) {
  static const char* const kNames[] = {"ok",     "not_running",      "state_xfer",        "sim_mismatch",
                                       "desync", "wait_local_input", "wait_remote_input", "wait_confirm"};
  return code < 8 ? kNames[code] : "unknown";
}

void qlnk_session_get_stats(QLnkSession* s, QLnkStats* out) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  if (s == nullptr) return;
  const std::int64_t now = now_ms(s);
  out->sim_tick = s->sim_tick;
  out->delay = s->delay;
  out->local_slot = s->config.local_slot;
  out->slot_count = s->config.slot_count;
  out->running = s->state == QLNK_STATE_RUNNING ? 1 : 0;
  out->bye_received = s->bye_seen ? 1 : 0;
  if (s->last_rx_ms != 0 && now > s->last_rx_ms)
    out->ms_since_last_rx = static_cast<std::uint64_t>(now - s->last_rx_ms);
  bool any = false;
  std::uint32_t best = 0;
  for (int slot = 0; slot < s->config.slot_count; ++slot) {
    std::uint32_t tip = 0;
    if (!is_participant_peer(s, slot) || !ring_highest(s->remote[slot], &tip)) {
      if (is_participant_peer(s, slot)) any = true;
      continue;
    }
    if (!any || tip > best) best = tip;
    any = true;
  }
  if (any) {
    out->highest_remote_tip = best;
    out->remote_lead = static_cast<std::int32_t>(best - s->sim_tick);
  }
  out->admit_stall = s->stall_code;
  out->stall_consecutive = s->stall_consecutive;
  out->admitted_ticks = s->admitted;
  out->stall_episodes = s->stall_episodes;
  if (s->stall_consecutive > 0 && s->stall_start_ms != 0) {
    const std::int64_t length = now - s->stall_start_ms;
    out->stall_current_ms = length < 0 ? 0 : static_cast<std::uint32_t>(length);
  } else {
    out->stall_current_ms = s->last_stall_ms;
  }
  out->stall_longest_ms = s->longest_stall_ms;
  out->input_desync = s->desync ? 1 : 0;
  out->desync_tick = s->desync_tick;
  out->desync_local_checksum = s->desync_local;
  out->desync_peer_checksum = s->desync_peer;
  std::memcpy(out->transport, "lan", 4);
  out->rx_datagrams = s->rx_datagrams;
  out->tx_input_datagrams = s->tx_input_datagrams;
  out->gone_mask = s->gone_mask;
  qlnk_session_state_stats(s, out);
  for (int slot = 0; slot < 8; ++slot) out->slot_rx_age_ms[slot] = qlnk_session_peer_rx_age_ms(s, slot);
}

// ---- Liveness -------------------------------------------------------------------

namespace {

bool never_heard_expired(const QLnkSession* s, std::uint32_t timeout) {
  if (s->state != QLNK_STATE_CONNECTING && s->state != QLNK_STATE_RUNNING) return false;
  std::int64_t limit = 60ll * timeout;
  if (limit < 90000) limit = 90000;
  return qlnk_os_monotonic_ms() - s->created_ms > limit;
}

bool slot_disconnected(const QLnkSession* s, int slot, std::uint32_t timeout) {
  if (!is_participant_peer(s, slot)) return false;
  if ((s->gone_mask >> slot) & 1u) return true;
  if (timeout == 0) return false;
  if (s->slot_rx_ms[slot] != 0) return now_ms(s) - s->slot_rx_ms[slot] >= static_cast<std::int64_t>(timeout);
  return never_heard_expired(s, timeout);
}

}  // namespace

int qlnk_session_peer_disconnected(QLnkSession* s, uint32_t timeout_ms) {
  if (s == nullptr) return 0;
  if (s->bye_seen) return 1;
  if (timeout_ms == 0) return 0;
  if (s->last_rx_ms != 0)
    return qlnk_os_monotonic_ms() - s->last_rx_ms >= static_cast<std::int64_t>(timeout_ms) ? 1 : 0;
  return never_heard_expired(s, timeout_ms) ? 1 : 0;
}

int qlnk_session_peer_slot_disconnected(QLnkSession* s, int slot, uint32_t timeout_ms) {
  return s != nullptr && slot_disconnected(s, slot, timeout_ms) ? 1 : 0;
}

uint32_t qlnk_session_disconnected_peers(QLnkSession* s, uint32_t timeout_ms) {
  if (s == nullptr) return 0;
  std::uint32_t mask = 0;
  for (int slot = 0; slot < s->config.slot_count && slot < 8; ++slot) {
    if (slot_disconnected(s, slot, timeout_ms)) mask |= 1u << slot;
  }
  return mask;
}

int qlnk_session_peer_gone(QLnkSession* s, int slot) {
  if (s == nullptr || slot < 0 || slot >= s->config.slot_count || slot >= 8) return 0;
  return (s->gone_mask >> slot) & 1u ? 1 : 0;
}

uint32_t qlnk_session_peer_gone_mask(QLnkSession* s) { return s == nullptr ? 0 : s->gone_mask; }

int64_t qlnk_session_peer_rx_age_ms(QLnkSession* s, int slot) {
  if (s == nullptr || slot < 0 || slot >= s->config.slot_count || slot > 7 || slot == s->config.local_slot)
    return -1;
  if (s->slot_rx_ms[slot] == 0) return -1;
  const std::int64_t age = now_ms(s) - s->slot_rx_ms[slot];
  return age < 0 ? 0 : age;
}

void qlnk_session_touch_peer_liveness(QLnkSession* s) {
  if (s == nullptr) return;
  const std::int64_t now = at_least_1(now_ms(s));
  for (int slot = 0; slot < s->config.slot_count; ++slot) {
    if (is_participant_peer(s, slot) && !((s->gone_mask >> slot) & 1u)) s->slot_rx_ms[slot] = now;
  }
  if (!s->bye_seen) s->last_rx_ms = now;
}

// ---- Profile agreement ---------------------------------------------------------------

int qlnk_session_profiles_begin(QLnkSession* s, uint32_t profile_id, const uint8_t profile[16]) {
  if (s == nullptr || profile == nullptr || profile_id == 0) return -1;
  if (!(word_of(profile + 8) & 1u) || word_of(profile + 12) >= 256) return -1;
  const int local = s->config.local_slot;
  if (s->observer || s->profile_active || local >= 8 || local >= s->config.slot_count ||
      !is_participant(s, local) || s->state != QLNK_STATE_IDLE || s->sim_tick != 0)
    return -1;
  s->profile_active = true;
  s->profile_failed = false;
  s->profile_chosen = false;
  s->profile_id = profile_id;
  s->profile_mask = s->participants & all_slots(s) & 0xFFu;
  std::memcpy(s->profiles[local], profile, 16);
  s->profile_known = 1u << local;
  s->profile_send_now = true;
  profile_try_choice(s);
  return 0;
}

int qlnk_session_profiles_status(QLnkSession* s, uint32_t* chosen_bit, uint32_t* hash) {
  if (s == nullptr || !s->profile_active || s->profile_failed) return -1;
  if (!s->profile_chosen || s->profile_acked != s->profile_mask) return 0;
  if (chosen_bit) *chosen_bit = s->profile_bit;
  if (hash) *hash = s->profile_hash;
  return 1;
}

int qlnk_session_profiles_peer(QLnkSession* s, int slot, uint8_t out[16]) {
  if (s == nullptr || out == nullptr || slot < 0 || slot >= 8 || !s->profile_active ||
      !((s->profile_known >> slot) & 1u))
    return 0;
  std::memcpy(out, s->profiles[slot], 16);
  return 1;
}

// ---- Input exchange and admission --------------------------------------------------------

int qlnk_session_try_admit(QLnkSession* s, uint32_t tick) {
  if (s == nullptr) return 0;
  if (s->state != QLNK_STATE_RUNNING || profile_blocks(s)) return stall(s, QLNK_STALL_NOT_RUNNING), 0;
  if (s->transfer_hold && (qlnk_session_transfer_open(s) || s->probe.open))
    return stall(s, QLNK_STALL_STATE_XFER), 0;
  if (tick != s->sim_tick) return stall(s, QLNK_STALL_SIM_MISMATCH), 0;
  if (desync_reached(s, tick)) return stall(s, QLNK_STALL_DESYNC), 0;

  const std::uint32_t count = s->config.slot_count;
  const int local = s->config.local_slot;
  const std::uint32_t T = tick + s->delay;
  if (!s->observer) {
    if (ring_find(s->local, T) == nullptr) {
      QLnkInputSample sample{};
      s->host.sample(tick, &sample, s->host.user);
      if (sample.length > kQLnkSampleDataMax) sample.length = kQLnkSampleDataMax;
      sample.tick = T;
      sample.present = 1;
      ring_store(s->local, sample);
    }
    send_input_bundle(s);
  }

  std::uint32_t from = 0;
  std::uint32_t to = 0;
  confirm_window(s, tick, &from, &to);
  const std::int64_t now = now_ms(s);
  s->last_admit_call_ms = at_least_1(now);
  for (std::uint32_t t = from;; ++t) {
    QLnkLocalConfirm& entry = s->local_confirm[t % kQLnkRingSize];
    if (entry.present && entry.tick == t) {
      if (now - entry.sent_ms > 3) send_confirm(s, entry, now);
    } else {
      prepare_wire_confirm(s, t);
    }
    if (t == to) break;
  }

  if (!s->observer && ring_find(s->local, tick) == nullptr) {
    send_input_bundle(s);
    return stall(s, QLNK_STALL_WAIT_LOCAL_INPUT), 0;
  }
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    if (is_participant_peer(s, static_cast<int>(slot)) && ring_find(s->remote[slot], tick) == nullptr) {
      send_input_bundle(s);
      return stall(s, QLNK_STALL_WAIT_REMOTE_INPUT), 0;
    }
  }

  QLnkInputSample row[8];
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    QLnkInputSample scratch;
    const QLnkInputSample* e = row_sample(s, static_cast<int>(slot), tick, &scratch);
    row[slot] = e != nullptr ? *e : neutral(tick);
    row[slot].tick = tick;
  }
  std::uint32_t sum = 0;
  row_checksum(s, tick, &sum);

  if (!prepare_wire_confirm(s, tick))
    return stall(s, desync_reached(s, tick) ? QLNK_STALL_DESYNC : QLNK_STALL_WAIT_CONFIRM), 0;
  if (desync_reached(s, tick)) return stall(s, QLNK_STALL_DESYNC), 0;
  const QLnkLocalConfirm& mine = s->local_confirm[tick % kQLnkRingSize];
  if (mine.checksum != sum) {
    record_desync(s, tick, sum, mine.checksum);
    return stall(s, QLNK_STALL_DESYNC), 0;
  }
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    if (!is_participant_peer(s, static_cast<int>(slot))) continue;
    const QLnkPeerConfirm& p = s->peer_confirm[tick % kQLnkRingSize][slot];
    if (!p.present || p.tick != tick || p.checksum != sum) {
      prepare_wire_confirm(s, tick);
      send_input_bundle(s);
      return stall(s, QLNK_STALL_WAIT_CONFIRM), 0;
    }
  }
  (void)local;

  s->host.deliver(tick, row, count, s->host.user);
  const std::int64_t done = now_ms(s);
  if (s->stall_start_ms != 0) {
    const std::int64_t length = done - s->stall_start_ms;
    s->last_stall_ms = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    if (s->last_stall_ms > s->longest_stall_ms) s->longest_stall_ms = s->last_stall_ms;
    s->stall_start_ms = 0;
  } else {
    s->last_stall_ms = 0;
  }
  ++s->admitted;
  s->stall_code = QLNK_STALL_OK;
  s->stall_consecutive = 0;
  return 1;
}

void qlnk_session_advance(QLnkSession* s) {
  if (s == nullptr) return;
  ++s->sim_tick;
  apply_pending_delay(s);
}

void qlnk_session_set_sim_tick(QLnkSession* s, uint32_t tick) {
  if (s == nullptr) return;
  s->sim_tick = tick;
  apply_pending_delay(s);
}

uint8_t qlnk_session_committed_delay(QLnkSession* s) { return s == nullptr ? 0 : s->delay; }

int qlnk_session_request_delay_change(QLnkSession* s, uint32_t delay) {
  if (s == nullptr || s->state != QLNK_STATE_RUNNING) return 0;
  std::uint8_t d = static_cast<std::uint8_t>(delay & 0xFFu);
  if (d < 2) d = 2;
  if (d > 20) d = 20;
  if (d == s->delay && !s->delay_pending) return 0;
  const std::uint32_t change_tick = s->sim_tick + 2u * s->delay + 8u;
  if (!s->delay_pending || !(s->sim_tick < s->pending_tick && d == s->pending_delay)) {
    s->delay_pending = true;
    s->pending_delay = d;
    s->pending_tick = change_tick;
  }
  send_delay_sync(s);
  return 1;
}

int qlnk_session_input_desync(QLnkSession* s, uint32_t* tick, uint32_t* local, uint32_t* peer) {
  if (s == nullptr || !s->desync) return 0;
  if (tick) *tick = s->desync_tick;
  if (local) *local = s->desync_local;
  if (peer) *peer = s->desync_peer;
  return 1;
}

void qlnk_session_hard_resync(QLnkSession* s) {
  if (s == nullptr) return;
  std::memset(&s->local, 0, sizeof s->local);
  std::memset(s->remote, 0, sizeof s->remote);
  for (QLnkLocalConfirm& c : s->local_confirm) {
    c.present = 0;
    c.sent_ms = 0;
  }
  for (auto& row : s->peer_confirm)
    for (QLnkPeerConfirm& c : row) c.present = 0;
  for (std::uint32_t& c : s->contiguous) c = kQLnkNoTick;
  for (bool& h : s->have_ack) h = false;
  std::memset(s->acks, 0, sizeof s->acks);
  s->bundle_sent = false;
  s->bundle_top = 0;
  s->bundle_ms = 0;
  s->desync = false;
  s->desync_tick = s->desync_local = s->desync_peer = s->desync_stop_tick = 0;
  s->delay_pending = false;
  s->sim_tick = 0;
  s->input_epoch = static_cast<std::uint16_t>(s->input_epoch + 1);
  qlnk_session_clear_rb_queues(s);
  s->rb_last_take_from = -1;
  s->suppress = true;
}

void qlnk_session_prime_delay_inputs(QLnkSession* s, const uint8_t* data, uint16_t length) {
  if (s == nullptr || data == nullptr || s->state != QLNK_STATE_RUNNING || length < 1 || length > 32) return;
  for (std::uint32_t t = s->sim_tick; t < s->sim_tick + s->delay; ++t) {
    QLnkInputSample e{};
    e.tick = t;
    e.length = length;
    std::memcpy(e.data, data, length);
    e.present = 1;
    ring_store(s->local, e);
  }
  s->bundle_sent = false;
  s->bundle_top = 0;
  s->bundle_ms = 0;
  s->suppress = false;
  const bool hold = s->transfer_hold;
  s->transfer_hold = false;
  send_input_bundle(s);
  s->transfer_hold = hold;
}

void qlnk_session_set_input_send_suppress(QLnkSession* s, int on) {
  if (s != nullptr) s->suppress = on != 0;
}

int qlnk_session_peek_input(QLnkSession* s, int slot, uint32_t tick, QLnkInputSample* out) {
  if (s == nullptr || slot < 0 || slot >= s->config.slot_count) return 0;
  const QLnkInputSample* e =
      slot == s->config.local_slot ? ring_find(s->local, tick) : ring_find(s->remote[slot], tick);
  if (e == nullptr) return 0;
  if (out) *out = *e;
  return 1;
}

int qlnk_session_peek_remote_input(QLnkSession* s, int slot, uint32_t tick, QLnkInputSample* out) {
  if (s == nullptr || slot < 0 || slot >= s->config.slot_count || slot == s->config.local_slot) return 0;
  if (!is_participant(s, slot)) {
    if (out) *out = neutral(tick);
    return 1;
  }
  if (out == nullptr) return 0;
  const QLnkInputSample* e = ring_find(s->remote[slot], tick);
  if (e == nullptr) return 0;
  *out = *e;
  return 1;
}

int qlnk_session_remote_tip(QLnkSession* s, int slot, uint32_t* out) {
  if (s == nullptr || out == nullptr || !is_participant_peer(s, slot)) return 0;
  return ring_highest(s->remote[slot], out) ? 1 : 0;
}

int qlnk_session_prepare_local_tip(QLnkSession* s, uint32_t start) {
  if (s == nullptr || s->state != QLNK_STATE_RUNNING || start != s->sim_tick) return 0;
  bool sampled = false;
  QLnkInputSample sample{};
  for (std::uint32_t t = start; t <= start + s->delay; ++t) {
    if (ring_find(s->local, t) != nullptr) continue;
    if (!sampled) {
      s->host.sample(start, &sample, s->host.user);
      if (sample.length > kQLnkSampleDataMax) sample.length = kQLnkSampleDataMax;
      sampled = true;
    }
    QLnkInputSample e = sample;
    e.tick = t;
    e.present = 1;
    ring_store(s->local, e);
  }
  send_input_bundle(s);
  return 1;
}

int64_t qlnk_session_remote_arrival_age_ms(QLnkSession* s, int slot, uint32_t tick) {
  if (s == nullptr || slot < 0 || slot >= s->config.slot_count || slot >= 8 || slot == s->config.local_slot)
    return -1;
  const QLnkArrival& a = s->arrival[slot][tick % kQLnkRingSize];
  if (a.at_ms == 0 || a.tick != tick) return -1;
  const std::int64_t age = now_ms(s) - a.at_ms;
  return age < 0 ? 0 : age;
}

void qlnk_session_clear_remote_inputs(QLnkSession* s) {
  if (s == nullptr) return;
  for (int slot = 0; slot < 8; ++slot) {
    if (slot != s->config.local_slot) std::memset(&s->remote[slot], 0, sizeof s->remote[slot]);
  }
  std::memset(s->acks, 0, sizeof s->acks);
  for (bool& h : s->have_ack) h = false;
  for (std::uint32_t& c : s->contiguous) c = kQLnkNoTick;
}
