// State transfers and state probes of the peer session: a blob of 1 byte
// to 8 MiB moved from one sender to its receivers in numbered 1,120-byte
// chunks, acknowledged by gap-free byte counts, with a window, go-back on
// time-out and an FNV-1a check of the whole blob; and yes/no probes from
// the host about a state named by op, value, argument and key.
//
// Who may send what: ops 0 to 4 and 6, probes and probe completions are the
// host's (seat 0) and are taken only from it; op 5 goes from a participant
// seat to the host. Together with the session's sender checks, no seat can
// open a transfer or probe on another non-host seat.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_session_internal.h"

namespace {

constexpr std::uint32_t kChunk = kQLnkChunkMax;

std::int64_t now_of(const QLnkSession* s) {
  if (s->host.now_ms != nullptr) return static_cast<std::int64_t>(s->host.now_ms(s->host.user));
  return qlnk_os_monotonic_ms();
}

bool udp(const QLnkSession* s) { return s->transport.kind == QLNK_TRANSPORT_UDP; }

bool participant_peer(const QLnkSession* s, int slot) {
  return slot >= 0 && slot < s->config.slot_count && slot < 8 && slot != s->config.local_slot &&
         ((s->participants >> slot) & 1u);
}

bool host_op(std::uint8_t op) { return op <= 4 || op == 6; }

std::uint32_t default_receivers(const QLnkSession* s, std::uint8_t op) {
  if (op == 5) return s->config.local_slot == 0 ? 0u : 1u;
  if (s->rb_peer_slot >= 0) return participant_peer(s, s->rb_peer_slot) ? 1u << s->rb_peer_slot : 0u;
  std::uint32_t mask = 0;
  for (int slot = 0; slot < 8; ++slot)
    if (participant_peer(s, slot)) mask |= 1u << slot;
  return mask;
}

// Same transfer (0), older (-1) or newer (1), modulo 2^30, or 2^24 when
// both ids carry bit 30.
int compare_ids(std::uint32_t incoming, std::uint32_t known) {
  const bool narrow = (incoming & known & (1u << 30)) != 0;
  const std::uint32_t modulus_bits = narrow ? 24 : 30;
  const std::uint32_t mask = (1u << modulus_bits) - 1u;
  const std::uint32_t diff = (known - incoming) & mask;
  if (diff == 0) return 0;
  return diff >= (1u << (modulus_bits - 1)) + 1u ? 1 : -1;
}

void send_raw(QLnkSession* s, const std::uint8_t* data, int n) {
  if (n > 0) qlnk_transport_send(&s->transport, data, static_cast<std::size_t>(n));
}

void send_ack(QLnkSession* s, std::uint32_t id, std::uint32_t count) {
  std::uint8_t buf[64];
  send_raw(s, buf,
           qlnk_proto_encode_state_ack(buf, sizeof buf, s->config.magic, s->config.match_number, s->announced,
                                       id, count));
}

void send_begin(QLnkSession* s) {
  std::uint8_t buf[64];
  const QLnkOutgoingTransfer& o = s->out;
  send_raw(s, buf,
           qlnk_proto_encode_state_begin(buf, sizeof buf, s->config.magic, s->config.match_number,
                                         s->announced, o.op, o.value, o.id, o.size, o.checksum));
  s->out.last_begin_ms = now_of(s);
}

bool probe_holds(const QLnkSession* s) { return s->probe.open && s->probe.argument != 0; }

bool any_incoming(const QLnkSession* s) {
  for (const QLnkIncomingTransfer& in : s->in)
    if (in.open) return true;
  return false;
}

void refresh_hold(QLnkSession* s) { s->transfer_hold = s->out.open || any_incoming(s) || probe_holds(s); }

bool bit(const QLnkIncomingTransfer& in, std::uint32_t chunk) {
  return (in.chunks[chunk / 8] >> (chunk % 8)) & 1u;
}

void release_incoming(QLnkSession* s, int slot) {
  QLnkIncomingTransfer& in = s->in[slot];
  if (in.open && in.verified) s->completion[slot].done = true;
  std::free(in.buffer);
  std::memset(&in, 0, sizeof in);
  if (s->taken == slot) s->taken = -1;
}

void release_outgoing(QLnkSession* s) {
  std::free(s->out.blob);
  std::memset(&s->out, 0, sizeof s->out);
  if (s->taken == 8) s->taken = -1;
}

void close_probe(QLnkSession* s) {
  const QLnkProbe kept = s->probe;
  std::memset(&s->probe, 0, sizeof s->probe);
  s->probe.finished_known = kept.finished_known;
  s->probe.finished_op = kept.finished_op;
  s->probe.finished_value = kept.finished_value;
  s->probe.finished_argument = kept.finished_argument;
  s->probe.finished_key = kept.finished_key;
}

std::uint32_t smallest_ack(const QLnkOutgoingTransfer& o) {
  std::uint32_t least = o.size;
  for (int slot = 0; slot < 8; ++slot)
    if (((o.receivers >> slot) & 1u) && o.acked[slot] < least) least = o.acked[slot];
  return least;
}

void mark_done(QLnkSession* s) {
  s->out.done = true;
  if (!udp(s)) {
    if (s->out.budget > s->learned_budget) s->learned_budget = s->out.budget;
    if (s->out.window > s->learned_window) s->learned_window = s->out.window;
  }
}

void send_probe(QLnkSession* s) {
  std::uint8_t buf[64];
  const QLnkProbe& p = s->probe;
  send_raw(s, buf,
           qlnk_proto_encode_state_probe_ex(buf, sizeof buf, s->config.magic, s->config.match_number,
                                            s->announced, p.op, p.value, p.argument, p.key,
                                            static_cast<std::uint8_t>(p.replied)));
  s->probe.last_send_ms = now_of(s);
}

void send_probe_reply(QLnkSession* s, int ok) {
  std::uint8_t buf[64];
  const QLnkProbe& p = s->probe;
  send_raw(s, buf,
           qlnk_proto_encode_state_probe_reply(buf, sizeof buf, s->config.magic, s->config.match_number,
                                               s->announced, p.op, p.value, ok, p.argument, p.key));
  s->probe.last_send_ms = now_of(s);
}

void send_probe_done(QLnkSession* s, std::uint8_t op, std::uint8_t value, std::uint32_t argument,
                     std::uint32_t key) {
  std::uint8_t buf[64];
  send_raw(s, buf,
           qlnk_proto_encode_state_probe_done(buf, sizeof buf, s->config.magic, s->config.match_number,
                                              s->announced, op, value, argument, key));
}

// ---- Receiving --------------------------------------------------------------

void receive_begin(QLnkSession* s, const QLnkMsg& m, int sender) {
  const bool host = s->config.local_slot == 0 && !s->observer;
  if (m.state_op == 5) {
    if (!host || sender == 0 || !participant_peer(s, sender)) return;
  } else {
    if (host || sender != 0 || !host_op(m.state_op)) return;
  }
  if (m.state_total_size < 1 || m.state_total_size > kQLnkMaxBlob || sender > 7 || m.state_transfer_id == 0)
    return;
  QLnkTransferCompletion& c = s->completion[sender];
  if (c.known) {
    const int order = compare_ids(m.state_transfer_id, c.id);
    if (order == 0) {
      if (c.size == m.state_total_size && c.checksum == m.state_blob_checksum && c.op == m.state_op &&
          c.value == m.state_value) {
        if (c.done) {
          send_ack(s, c.id, c.size);
        } else if (s->in[sender].open && s->in[sender].id == c.id) {
          send_ack(s, c.id, s->in[sender].through);
        }
      }
      return;
    }
    if (order < 0) return;
  }
  // A newer transfer from this sender.
  if (s->probe.open && (!s->probe.host_side || s->probe.receivers == (1u << sender))) close_probe(s);
  if (s->out.open && s->out.receivers == (1u << sender)) release_outgoing(s);
  release_incoming(s, sender);
  auto* buffer = static_cast<std::uint8_t*>(std::calloc(1, m.state_total_size));
  if (buffer == nullptr) {
    refresh_hold(s);
    return;
  }
  QLnkIncomingTransfer& in = s->in[sender];
  in.open = true;
  in.op = m.state_op;
  in.value = m.state_value;
  in.id = m.state_transfer_id;
  in.size = m.state_total_size;
  in.checksum = m.state_blob_checksum;
  in.buffer = buffer;
  in.start_ms = now_of(s);
  c.known = true;
  c.done = false;
  c.id = in.id;
  c.size = in.size;
  c.checksum = in.checksum;
  c.op = in.op;
  c.value = in.value;
  s->transfer_hold = true;
  send_ack(s, in.id, 0);
  in.last_ack_ms = now_of(s);
}

void receive_chunk(QLnkSession* s, const QLnkMsg& m, int sender) {
  if (sender > 7) return;
  QLnkIncomingTransfer& in = s->in[sender];
  const std::int64_t now = now_of(s);
  if (!in.open || in.id != m.state_transfer_id) {
    QLnkTransferCompletion& c = s->completion[sender];
    if (c.known && c.done && c.id == m.state_transfer_id && now - c.last_raw_ack_ms >= 20) {
      send_ack(s, c.id, c.size);
      c.last_raw_ack_ms = now;
    }
    return;
  }
  if (in.verified) {
    if (now - in.last_ack_ms > 3) {
      send_ack(s, in.id, in.size);
      in.last_ack_ms = now;
    }
    return;
  }
  // A chunk must sit on its own boundary and fill it, or its bit would
  // claim bytes it never wrote.
  const std::uint32_t offset = m.chunk_offset;
  if (offset % kChunk != 0 || offset >= in.size) return;
  const std::uint32_t expected = in.size - offset < kChunk ? in.size - offset : kChunk;
  if (m.chunk_length != expected) return;
  std::memcpy(in.buffer + offset, m.chunk_data, expected);
  const std::uint32_t index = offset / kChunk;
  in.chunks[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
  while (in.through < in.size && bit(in, in.through / kChunk)) {
    const std::uint32_t next = in.through + kChunk;
    in.through = next > in.size ? in.size : next;
  }
  if (in.through == in.size) {
    if (qlnk_proto_checksum(in.buffer, in.size) == in.checksum) {
      in.verified = true;
    } else {
      // Start over: nothing of this pass counts, so the sender sends it
      // all again and the next pass is checked afresh.
      in.through = 0;
      std::memset(in.chunks, 0, sizeof in.chunks);
      send_ack(s, in.id, 0);
      in.last_ack_ms = now;
      return;
    }
  }
  if (!udp(s) || now - in.last_ack_ms > 3 || in.through == in.size) {
    send_ack(s, in.id, in.through);
    in.last_ack_ms = now;
  }
}

void receive_ack(QLnkSession* s, const QLnkMsg& m, int sender) {
  QLnkOutgoingTransfer& o = s->out;
  if (!o.open || o.done || o.id != m.state_transfer_id || sender > 7 || !((o.receivers >> sender) & 1u))
    return;
  const std::uint32_t count = m.state_acked_bytes > o.size ? o.size : m.state_acked_bytes;
  const std::uint32_t before = smallest_ack(o);
  const std::int64_t now = now_of(s);
  if (count == 0 && o.acked[sender] > 0 && o.acked[sender] < o.size) {
    // The receiver found the blob wrong and asks for all of it again.
    o.acked[sender] = 0;
    o.cursor = 0;
    o.progress_ms[sender] = now;
    return;
  }
  if (count > o.acked[sender]) o.acked[sender] = count;
  o.progress_ms[sender] = now;
  if (smallest_ack(o) > before && !udp(s)) {
    o.budget = o.budget + 8192 > 262144 ? 262144 : o.budget + 8192;
    o.window = o.window + 2 > 64 ? 64 : o.window + 2;
    o.timeout_ms = o.timeout_ms < 45 ? 40 : o.timeout_ms - 5;
  }
  if (smallest_ack(o) >= o.size) mark_done(s);
}

void receive_probe(QLnkSession* s, const QLnkMsg& m, int sender) {
  if (sender != 0 || s->config.local_slot == 0 || s->out.open || any_incoming(s)) return;
  if (s->announced < 8 && ((m.probe_replied_mask >> s->announced) & 1u)) return;
  QLnkProbe& p = s->probe;
  if (p.open && !p.host_side && p.op == m.state_op && p.value == m.state_value &&
      p.argument == m.probe_argument && p.key == m.probe_key) {
    if (!p.pending) send_probe_reply(s, p.last_answer);
    return;
  }
  close_probe(s);
  p.open = true;
  p.pending = true;
  p.op = m.state_op;
  p.value = m.state_value;
  p.argument = m.probe_argument;
  p.key = m.probe_key;
  if (p.argument != 0) s->transfer_hold = true;
}

void receive_probe_reply(QLnkSession* s, const QLnkMsg& m, int sender) {
  QLnkProbe& p = s->probe;
  if (sender > 7) return;
  if (p.open && p.host_side) {
    if (!((p.receivers >> sender) & 1u) || p.op != m.state_op || p.value != m.state_value ||
        p.argument != m.probe_argument || p.key != m.probe_key)
      return;
    p.replied |= 1u << sender;
    if (m.probe_ok) {
      p.positive |= 1u << sender;
    } else {
      p.positive &= ~(1u << sender);
    }
    return;
  }
  if (!p.open && p.finished_known && m.probe_ok && p.finished_op == m.state_op &&
      p.finished_value == m.state_value && p.finished_argument == m.probe_argument &&
      p.finished_key == m.probe_key)
    send_probe_done(s, m.state_op, m.state_value, m.probe_argument, m.probe_key);
}

void receive_probe_done(QLnkSession* s, const QLnkMsg& m, int sender) {
  QLnkProbe& p = s->probe;
  if (sender != 0 || s->config.local_slot == 0 || !p.open || p.host_side || !p.repeat) return;
  if (p.op != m.state_op || p.value != m.state_value || p.argument != m.probe_argument ||
      p.key != m.probe_key)
    return;
  close_probe(s);
  refresh_hold(s);
}

}  // namespace

void qlnk_session_receive_state(QLnkSession* s, const QLnkMsg& m) {
  const int sender = m.sender_slot;
  if (sender == s->announced) return;
  if (s->rb_peer_slot >= 0 && sender != s->rb_peer_slot) return;
  switch (m.type) {
    case QLNK_MSG_STATE_BEGIN:
      receive_begin(s, m, sender);
      break;
    case QLNK_MSG_STATE_CHUNK:
      receive_chunk(s, m, sender);
      break;
    case QLNK_MSG_STATE_ACK:
      receive_ack(s, m, sender);
      break;
    case QLNK_MSG_STATE_PROBE:
      receive_probe(s, m, sender);
      break;
    case QLNK_MSG_STATE_PROBE_REPLY:
      receive_probe_reply(s, m, sender);
      break;
    case QLNK_MSG_STATE_PROBE_DONE:
      receive_probe_done(s, m, sender);
      break;
    default:
      break;
  }
}

bool qlnk_session_transfer_open(const QLnkSession* s) { return s->out.open || any_incoming(s); }

bool qlnk_session_transfers_complete(const QLnkSession* s) {
  if (s->out.open && !s->out.done) return false;
  for (const QLnkIncomingTransfer& in : s->in)
    if (in.open && !in.verified) return false;
  return true;
}

void qlnk_session_drive_sender(QLnkSession* s) {
  QLnkOutgoingTransfer& o = s->out;
  if (!o.open || o.done || o.blob == nullptr) return;
  const std::int64_t now = now_of(s);
  bool none_acked = false;
  for (int slot = 0; slot < 8; ++slot)
    if (((o.receivers >> slot) & 1u) && o.acked[slot] == 0) none_acked = true;
  const std::int64_t repeat = udp(s) ? 40 : 80;
  if (none_acked && now - o.last_begin_ms >= repeat) send_begin(s);
  const std::uint32_t acked = smallest_ack(o);
  if (acked >= o.size) {
    mark_done(s);
    return;
  }
  bool loss = false;
  for (int slot = 0; slot < 8; ++slot) {
    if (!((o.receivers >> slot) & 1u) || o.acked[slot] >= o.size) continue;
    const std::int64_t since = o.progress_ms[slot] != 0 ? o.progress_ms[slot] : o.start_ms;
    if (now - since < o.timeout_ms) continue;
    o.progress_ms[slot] = now;
    if (o.acked[slot] < o.cursor) {
      o.cursor = o.acked[slot];
      loss = true;
    } else if (o.acked[slot] == acked) {
      loss = true;
    }
  }
  if (loss && !udp(s)) {
    o.timeout_ms = o.timeout_ms + 20 > 180 ? 180 : o.timeout_ms + 20;
    o.budget = o.budget < 16384 ? 8192 : o.budget / 2;
    o.window = o.window < 8 ? 4 : o.window / 2;
    if (o.budget < s->learned_budget) s->learned_budget = o.budget;
    if (o.window < s->learned_window) s->learned_window = o.window;
  }
  if (o.cursor < acked) o.cursor = acked;
  const std::uint64_t limit64 = static_cast<std::uint64_t>(acked) + o.budget;
  const std::uint32_t limit = limit64 < o.size ? static_cast<std::uint32_t>(limit64) : o.size;
  std::uint8_t buf[kQLnkMaxDatagram];
  for (std::uint32_t sent = 0; o.cursor < limit && sent < o.window; ++sent) {
    const std::uint32_t length = o.size - o.cursor < kChunk ? o.size - o.cursor : kChunk;
    send_raw(s, buf,
             qlnk_proto_encode_state_chunk(buf, sizeof buf, s->config.magic, s->config.match_number,
                                           s->announced, o.id, o.cursor, o.blob + o.cursor, length));
    o.cursor += length;
    o.last_chunk_ms = now;
  }
  if (acked != o.last_line_acked || now - o.last_line_ms > 499) {
    const std::int64_t elapsed = now - o.start_ms > 0 ? now - o.start_ms : 1;
    int receivers = 0, done = 0;
    for (int slot = 0; slot < 8; ++slot) {
      if (!((o.receivers >> slot) & 1u)) continue;
      ++receivers;
      if (o.acked[slot] >= o.size) ++done;
    }
    char extra[64] = "";
    if (receivers > 1)
      std::snprintf(extra, sizeof extra, " rcv_done=%d/%d mask=0x%02x", done, receivers, o.receivers);
    std::fprintf(stderr,
                 "qlnk_state: xfer_id=%u op=%u %u/%u acked (%u KiB/s) cwnd=%u chunks=%u to=%ums%s%s\n", o.id,
                 static_cast<unsigned>(o.op), acked, o.size,
                 static_cast<unsigned>(static_cast<std::uint64_t>(acked) * 1000 /
                                       static_cast<std::uint64_t>(elapsed) / 1024),
                 o.budget, o.window, o.timeout_ms, udp(s) ? "" : " (ice)", extra);
    std::fflush(stderr);
    o.last_line_acked = acked;
    o.last_line_ms = now;
  }
}

void qlnk_session_drive_probe(QLnkSession* s) {
  QLnkProbe& p = s->probe;
  if (!p.open) return;
  const std::int64_t now = now_of(s);
  if (p.host_side) {
    if ((p.replied & p.receivers) != p.receivers && now - p.last_send_ms >= 8) send_probe(s);
  } else if (p.repeat && now - p.last_send_ms >= 50) {
    send_probe_reply(s, 1);
  }
}

void qlnk_session_release_transfers(QLnkSession* s) {
  release_outgoing(s);
  for (int slot = 0; slot < 8; ++slot) {
    std::free(s->in[slot].buffer);
    s->in[slot].buffer = nullptr;
  }
}

void qlnk_session_state_stats(QLnkSession* s, QLnkStats* out) {
  out->transfer_active = s->out.open || any_incoming(s) || s->probe.open ? 1 : 0;
  if (s->out.open) {
    out->transfer_op = s->out.op;
    out->transfer_outgoing = 1;
    out->transfer_size = s->out.size;
    out->transfer_progress = smallest_ack(s->out);
    out->transfer_receiver_mask = s->out.receivers;
    for (int slot = 0; slot < 8; ++slot)
      if (((s->out.receivers >> slot) & 1u) && s->out.acked[slot] >= s->out.size)
        out->transfer_done_mask |= 1u << slot;
  } else {
    for (int slot = 0; slot < 8; ++slot) {
      if (!s->in[slot].open) continue;
      out->transfer_op = s->in[slot].op;
      out->transfer_size = s->in[slot].size;
      out->transfer_progress = s->in[slot].through;
      break;
    }
    if (!any_incoming(s) && s->probe.open) out->transfer_op = s->probe.op;
  }
  for (int slot = 0; slot < 8; ++slot)
    if (s->in[slot].open) out->transfer_incoming_mask |= 1u << slot;
  if (s->probe.open && s->probe.host_side) {
    out->probe_receiver_mask = s->probe.receivers;
    out->probe_replied_mask = s->probe.replied & s->probe.receivers;
  }
}

// ---- Public operations --------------------------------------------------------------

int qlnk_session_state_begin(QLnkSession* s, uint8_t op, uint8_t value, const void* data, uint64_t size) {
  if (s == nullptr || data == nullptr || s->state != QLNK_STATE_RUNNING || s->observer) return -1;
  if (qlnk_session_transfer_open(s) || size < 1 || size > kQLnkMaxBlob) return -1;
  const bool host = s->config.local_slot == 0;
  if (op == 5 ? host : (!host || !host_op(op))) return -1;
  const std::uint32_t receivers = default_receivers(s, op);
  if (receivers == 0) return -1;
  close_probe(s);
  release_outgoing(s);
  auto* blob = static_cast<std::uint8_t*>(std::malloc(size));
  if (blob == nullptr) {
    refresh_hold(s);
    return -1;
  }
  std::memcpy(blob, data, size);
  QLnkOutgoingTransfer& o = s->out;
  o.open = true;
  o.op = op;
  o.value = value;
  if (++s->transfer_counter == 0) ++s->transfer_counter;
  o.id = s->transfer_counter;
  if (op == 5)
    o.id = (1u << 30) | (static_cast<std::uint32_t>(s->config.local_slot - 1) << 24) |
           (s->transfer_counter & 0xFFFFFFu);
  o.size = static_cast<std::uint32_t>(size);
  o.blob = blob;
  o.checksum = qlnk_proto_checksum(blob, o.size);
  o.receivers = receivers;
  o.start_ms = now_of(s);
  if (udp(s)) {
    o.window = 128;
    o.budget = 262144;
    o.timeout_ms = 40;
  } else {
    o.window = s->learned_window < 16 ? 16 : s->learned_window > 64 ? 64 : s->learned_window;
    o.budget = s->learned_budget < 32768 ? 32768 : s->learned_budget > 262144 ? 262144 : s->learned_budget;
    o.timeout_ms = 80;
  }
  s->transfer_hold = true;
  send_begin(s);
  qlnk_session_drive_sender(s);
  return 0;
}

int qlnk_session_state_busy(QLnkSession* s) {
  if (s == nullptr) return 0;
  const QLnkProbe& p = s->probe;
  if (p.open && p.host_side && (p.replied & p.receivers) != p.receivers) return 1;
  if (p.open && !p.host_side && (p.pending || p.repeat)) return 1;
  return qlnk_session_transfers_complete(s) ? 0 : 1;
}

int qlnk_session_state_take_ready_from(QLnkSession* s, int* slot, uint8_t* op, uint8_t* value,
                                       const uint8_t** data, uint64_t* size) {
  if (s == nullptr) return 0;
  int which = -1;
  if (s->out.open && s->out.done) {
    which = 8;
  } else {
    for (int i = 0; i < 8 && which < 0; ++i)
      if (s->in[i].open && s->in[i].verified) which = i;
  }
  if (which < 0) return 0;
  const bool outgoing = which == 8;
  if (slot) *slot = outgoing ? s->config.local_slot : which;
  if (op) *op = outgoing ? s->out.op : s->in[which].op;
  if (value) *value = outgoing ? s->out.value : s->in[which].value;
  if (data) *data = outgoing ? s->out.blob : s->in[which].buffer;
  if (size) *size = outgoing ? s->out.size : s->in[which].size;
  s->taken = which;
  return 1;
}

int qlnk_session_state_take_ready(QLnkSession* s, uint8_t* op, uint8_t* value, const uint8_t** data,
                                  uint64_t* size) {
  return qlnk_session_state_take_ready_from(s, nullptr, op, value, data, size);
}

void qlnk_session_state_finish_from(QLnkSession* s, int from, int resync) {
  if (s == nullptr) return;
  if (from == -1) {
    for (int slot = 0; slot < 8; ++slot) release_incoming(s, slot);
    release_outgoing(s);
  } else if (from == s->config.local_slot && !s->observer) {
    release_outgoing(s);
  } else if (from >= 0 && from < 8) {
    release_incoming(s, from);
  }
  if (resync) qlnk_session_hard_resync(s);
  refresh_hold(s);
}

void qlnk_session_state_finish(QLnkSession* s, int resync) {
  if (s == nullptr) return;
  int from = -1;
  if (s->taken == 8) {
    from = s->config.local_slot;
  } else if (s->taken >= 0) {
    from = s->taken;
  } else if (s->out.open && s->out.done) {
    from = s->config.local_slot;
  } else {
    for (int slot = 0; slot < 8 && from < 0; ++slot)
      if (s->in[slot].open && s->in[slot].verified) from = slot;
  }
  qlnk_session_state_finish_from(s, from, resync);
}

int qlnk_session_state_drop_peer(QLnkSession* s, int slot) {
  if (s == nullptr || slot < 0 || slot > 7) return 0;
  int result = 0;
  if (s->out.open && ((s->out.receivers >> slot) & 1u)) {
    s->out.receivers &= ~(1u << slot);
    if (smallest_ack(s->out) >= s->out.size) mark_done(s);
    result = 1;
  }
  if (s->probe.open && s->probe.host_side && ((s->probe.receivers >> slot) & 1u)) {
    s->probe.receivers &= ~(1u << slot);
    result = 1;
  }
  return result;
}

int qlnk_session_state_progress(QLnkSession* s, int slot, uint32_t* acked, uint32_t* size) {
  if (s == nullptr || !s->out.open || slot < 0 || slot > 7 || !((s->out.receivers >> slot) & 1u)) return 0;
  if (acked) *acked = s->out.acked[slot];
  if (size) *size = s->out.size;
  return 1;
}

uint32_t qlnk_session_state_pending_receivers(QLnkSession* s) {
  if (s == nullptr || !s->out.open) return 0;
  std::uint32_t mask = 0;
  for (int slot = 0; slot < 8; ++slot)
    if (((s->out.receivers >> slot) & 1u) && s->out.acked[slot] < s->out.size) mask |= 1u << slot;
  return mask;
}

uint32_t qlnk_session_state_inbound_mask(QLnkSession* s) {
  if (s == nullptr) return 0;
  std::uint32_t mask = 0;
  for (int slot = 0; slot < 8; ++slot)
    if (s->in[slot].open) mask |= 1u << slot;
  return mask;
}

int qlnk_session_state_probe(QLnkSession* s, uint8_t op, uint8_t value, uint32_t argument, uint32_t key) {
  if (s == nullptr || s->config.local_slot != 0 || s->observer || s->state != QLNK_STATE_RUNNING) return -1;
  if (qlnk_session_transfer_open(s) || !host_op(op) || argument > kQLnkMaxBlob) return -1;
  if (s->probe.open && s->probe.host_side && (s->probe.replied & s->probe.receivers) != s->probe.receivers)
    return -1;
  const std::uint32_t receivers = default_receivers(s, op);
  if (receivers == 0) return -1;
  close_probe(s);
  QLnkProbe& p = s->probe;
  p.open = true;
  p.host_side = true;
  p.receivers = receivers;
  p.op = op;
  p.value = value;
  p.argument = argument;
  p.key = key;
  if (argument != 0) s->transfer_hold = true;
  send_probe(s);
  return 0;
}

int qlnk_session_state_probe_take_reply(QLnkSession* s, int* ok) {
  if (s == nullptr || !s->probe.open || !s->probe.host_side) return 0;
  const QLnkProbe& p = s->probe;
  if ((p.replied & p.receivers) != p.receivers) return 0;
  if (ok) *ok = (p.positive & p.receivers) == p.receivers ? 1 : 0;
  return 1;
}

int qlnk_session_state_probe_take_reply_from(QLnkSession* s, int slot, int* ok) {
  if (s == nullptr || !s->probe.open || !s->probe.host_side || slot < 0 || slot > 7) return 0;
  if (!((s->probe.replied & s->probe.receivers) >> slot & 1u)) return 0;
  if (ok) *ok = (s->probe.positive >> slot) & 1u ? 1 : 0;
  return 1;
}

int qlnk_session_state_probe_replies(QLnkSession* s, uint32_t* receivers, uint32_t* replied,
                                     uint32_t* positive) {
  if (s == nullptr || !s->probe.open || !s->probe.host_side) return 0;
  if (receivers) *receivers = s->probe.receivers;
  if (replied) *replied = s->probe.replied & s->probe.receivers;
  if (positive) *positive = s->probe.positive & s->probe.receivers;
  return 1;
}

void qlnk_session_state_probe_finish(QLnkSession* s) {
  if (s == nullptr || !s->probe.open || !s->probe.host_side) return;
  QLnkProbe& p = s->probe;
  if (p.argument != 0 && (p.replied & p.receivers) == p.receivers &&
      (p.positive & p.receivers) == p.receivers) {
    send_probe_done(s, p.op, p.value, p.argument, p.key);
    p.finished_known = true;
    p.finished_op = p.op;
    p.finished_value = p.value;
    p.finished_argument = p.argument;
    p.finished_key = p.key;
  }
  close_probe(s);
  refresh_hold(s);
}

int qlnk_session_state_probe_pending(QLnkSession* s, uint8_t* op, uint8_t* value, uint32_t* argument,
                                     uint32_t* key) {
  if (s == nullptr || !s->probe.open || s->probe.host_side || !s->probe.pending) return 0;
  if (op) *op = s->probe.op;
  if (value) *value = s->probe.value;
  if (argument) *argument = s->probe.argument;
  if (key) *key = s->probe.key;
  return 1;
}

int qlnk_session_state_probe_reply(QLnkSession* s, int ok) {
  if (s == nullptr || !s->probe.open || s->probe.host_side || !s->probe.pending) return -1;
  QLnkProbe& p = s->probe;
  const int answer = ok != 0 ? 1 : 0;
  send_probe_reply(s, answer);
  p.pending = false;
  p.last_answer = answer;
  const bool closes = p.op == 1 || p.op == 4;
  if (p.argument == 0) {
    if (closes) close_probe(s);
    refresh_hold(s);
    if (s->probe.open && s->probe.argument == 0) s->transfer_hold = s->out.open || any_incoming(s);
  } else if (answer) {
    if (closes) {
      close_probe(s);
      refresh_hold(s);
    } else {
      p.repeat = true;
    }
  }
  return 0;
}
