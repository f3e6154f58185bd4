// The peer session's rollback-control messages and auxiliary exchanges:
// bounded per-type queues of what arrived, filled during the pump and
// drained by the rollback driver between pumps; the senders that tag each
// message with the input epoch; the mod-set text with its acknowledgements
// and the serial-transfer records.
#include <cstdio>
#include <cstring>

#include "qlnk/qlnk_protocol.h"
#include "qlnk/qlnk_session_internal.h"

namespace {

// The session received one more message than a queue could hold; the line
// comes on the first drop and every 64th.
void note_drop(QLnkSession* s, const char* name) {
  ++s->rb_dropped;
  if (s->rb_dropped == 1 || s->rb_dropped % 64 == 0) {
    std::fprintf(
        stderr,
        "quenlink: %s dropped -- episode-control queue full (%d entries, %u dropped this session); the "
        "host is not draining rb_* messages between pumps\n",
        name, 32, s->rb_dropped);
    std::fflush(stderr);
  }
}

bool older_epoch(std::uint32_t queued, std::uint32_t incoming) {
  return static_cast<std::int32_t>(queued - incoming) < 0;
}

// Appends to a queue whose oldest entries of an older epoch give way when
// it is full; drops and counts when it is still full.
template <typename T, int N>
void append_evicting(QLnkSession* s, QLnkQueue<T, N>& q, const T& entry, const char* name) {
  while (q.full() && older_epoch(q.at(0).epoch, entry.epoch)) q.pop();
  if (q.full()) {
    note_drop(s, name);
    return;
  }
  q.push(entry);
}

// The peer filter: while it is set, only that slot's episode messages count.
bool filtered(const QLnkSession* s, int sender) { return s->rb_peer_slot >= 0 && sender != s->rb_peer_slot; }

bool can_send(const QLnkSession* s) { return s != nullptr && s->state == QLNK_STATE_RUNNING; }

// Tags an encoded rollback-control message with the input epoch and sends
// it once. The encoders' results here never pass the datagram limit.
int send_tagged(QLnkSession* s, std::uint8_t* buf, std::size_t capacity, int length) {
  if (length < 0) return -1;
  if (static_cast<std::size_t>(length) + 2 > kQLnkMaxDatagram) return 0;
  const int tagged = qlnk_proto_tag_rb_epoch(buf, static_cast<std::size_t>(length), capacity, s->input_epoch);
  if (tagged < 0) return -1;
  qlnk_transport_send(&s->transport, buf, static_cast<std::size_t>(tagged));
  return 0;
}

template <typename T>
void set(T* out, T value) {
  if (out != nullptr) *out = value;
}

}  // namespace

void qlnk_session_receive_aux(QLnkSession* s, const QLnkMsg& m) {
  const std::uint8_t sender = m.sender_slot;
  if (m.type != QLNK_MSG_SIO_MULTI_XFER && m.type != QLNK_MSG_MODSET && m.type != QLNK_MSG_MODSET_ACK &&
      sender == s->announced)
    return;
  switch (m.type) {
    case QLNK_MSG_RB_SYNC: {
      if (filtered(s, sender)) return;
      const QLnkRbSyncEntry e{m.rb_sync_epoch,        m.rb_sync_word0, m.rb_sync_word1, m.rb_sync_word2,
                              m.rb_sync_subject_slot, m.rb_sync_kind,  m.rb_sync_flag,  sender};
      for (int i = 0; i < s->rb_syncs.count; ++i) {
        const QLnkRbSyncEntry& q = s->rb_syncs.at(i);
        if (q.epoch == e.epoch && q.first == e.first && q.second == e.second && q.third == e.third &&
            q.subject == e.subject && q.kind == e.kind && q.flag == e.flag && q.sender == e.sender)
          return;
      }
      if (s->rb_syncs.full()) {
        note_drop(s, "RB_SYNC");
        return;
      }
      s->rb_syncs.push(e);
      return;
    }
    case QLNK_MSG_RB_SEAL_ROWS: {
      for (int i = 0; i < s->rb_seals.count; ++i) {
        const QLnkRbSealEntry& q = s->rb_seals.at(i);
        if (q.sender == sender && q.epoch == m.seal_epoch && q.load_tick == m.seal_load_tick &&
            q.target_tick == m.seal_target_tick && q.subject == m.seal_subject_slot &&
            q.first_row == m.seal_first_row && q.count == m.seal_row_count)
          return;
      }
      QLnkRbSealEntry e{};
      e.epoch = m.seal_epoch;
      e.load_tick = m.seal_load_tick;
      e.target_tick = m.seal_target_tick;
      e.first_row = m.seal_first_row;
      e.subject = m.seal_subject_slot;
      e.count = m.seal_row_count > 24 ? 24 : m.seal_row_count;
      std::memcpy(e.rows, m.seal_rows, sizeof e.rows);
      e.sender = sender;
      append_evicting(s, s->rb_seals, e, "RB_SEAL_ROWS");
      return;
    }
    case QLNK_MSG_RB_BASELINE: {
      if (filtered(s, sender)) return;
      for (int i = 0; i < s->rb_baselines.count; ++i) {
        QLnkRbBaselineEntry& q = s->rb_baselines.at(i);
        if (q.sender == sender && q.epoch == m.baseline_epoch && q.load_tick == m.baseline_load_tick) {
          q.master = m.baseline_master;
          q.part0 = m.baseline_part0;
          q.part1 = m.baseline_part1;
          q.part2 = m.baseline_part2;
          return;
        }
      }
      const QLnkRbBaselineEntry e{m.baseline_epoch,
                                  m.baseline_load_tick,
                                  m.baseline_master,
                                  m.baseline_part0,
                                  m.baseline_part1,
                                  m.baseline_part2,
                                  sender};
      append_evicting(s, s->rb_baselines, e, "RB_BASELINE");
      return;
    }
    case QLNK_MSG_RB_POST: {
      if (filtered(s, sender)) return;
      for (int i = 0; i < s->rb_posts.count; ++i) {
        QLnkRbPostEntry& q = s->rb_posts.at(i);
        if (q.sender == sender && q.epoch == m.post_epoch && q.target_tick == m.post_target_tick) {
          q.flag = m.post_flag;
          q.digest = m.post_digest;
          q.spare = m.post_spare;
          return;
        }
      }
      const QLnkRbPostEntry e{m.post_epoch, m.post_target_tick, m.post_digest,
                              m.post_spare, m.post_flag,        sender};
      append_evicting(s, s->rb_posts, e, "RB_POST");
      return;
    }
    case QLNK_MSG_RB_FRAME_COMMIT:
      s->rb_commits.push(QLnkRbCommitEntry{m.commit_tick, m.commit_digest, sender});
      return;
    case QLNK_MSG_RB_RESOLVED: {
      for (int i = 0; i < s->rb_resolved.count; ++i) {
        QLnkRbResolvedEntry& q = s->rb_resolved.at(i);
        if (q.sender == sender) {
          if (static_cast<std::int32_t>(m.resolved_tick - q.tick) > 0) q.tick = m.resolved_tick;
          return;
        }
      }
      if (s->rb_resolved.full()) {
        note_drop(s, "RB_RESOLVED");
        return;
      }
      s->rb_resolved.push(QLnkRbResolvedEntry{m.resolved_tick, sender});
      return;
    }
    case QLNK_MSG_SIO_MULTI_XFER:
      s->sio.push(QLnkSioEntry{m.sio_value1, m.sio_value2, m.sio_value3, m.sio_value0});
      return;
    case QLNK_MSG_MODSET:
      // The mod set is the host's to announce.
      if (sender != 0 || sender == s->announced) {
        ++s->untrusted_dropped;
        return;
      }
      std::memcpy(s->modset_text, m.modset_text, sizeof s->modset_text);
      s->modset_text[sizeof s->modset_text - 1] = '\0';
      s->modset_waiting = true;
      return;
    case QLNK_MSG_MODSET_ACK:
      if (sender >= 8 || sender == s->announced) return;
      std::memcpy(s->modset_ack_text[sender], m.modset_ack_text, sizeof s->modset_ack_text[sender]);
      s->modset_ack_text[sender][95] = '\0';
      s->modset_ack_status[sender] = m.modset_ack_status;
      s->modset_ack_mask |= 1u << sender;
      return;
    default:
      return;
  }
}

void qlnk_session_clear_rb_queues(QLnkSession* s) {
  s->rb_commits.clear();
  s->rb_syncs.clear();
  s->rb_seals.clear();
  s->rb_baselines.clear();
  s->rb_posts.clear();
  s->rb_resolved.clear();
}

// ---- Sending -------------------------------------------------------------------

int qlnk_session_send_rb_sync(QLnkSession* s, uint32_t epoch, uint32_t first, uint32_t second, uint32_t third,
                              uint8_t subject_slot, uint8_t kind, uint8_t flag) {
  if (!can_send(s)) return -1;
  std::uint8_t buf[kQLnkMaxDatagram];
  return send_tagged(
      s, buf, sizeof buf,
      qlnk_proto_encode_rb_sync(buf, sizeof buf, s->config.magic, s->config.match_number, s->announced, epoch,
                                first, second, third, subject_slot, kind, flag));
}

int qlnk_session_send_rb_seal_rows(QLnkSession* s, uint32_t epoch, uint32_t load_tick, uint32_t target_tick,
                                   uint8_t subject_slot, uint32_t first_row, const QLnkRbFrame* rows,
                                   uint16_t n) {
  if (!can_send(s) || rows == nullptr) return -1;
  if (n > 24) n = 24;
  std::uint8_t wire[24 * 9];
  for (int i = 0; i < n; ++i) {
    std::uint8_t* w = wire + 9 * i;
    w[0] = static_cast<std::uint8_t>(rows[i].pad);
    w[1] = static_cast<std::uint8_t>(rows[i].pad >> 8);
    w[2] = static_cast<std::uint8_t>(rows[i].aux);
    w[3] = static_cast<std::uint8_t>(rows[i].aux >> 8);
    w[4] = rows[i].ext0;
    w[5] = rows[i].predicted;
    w[6] = rows[i].present;
    w[7] = rows[i].ext1;
    w[8] = rows[i].ext2;
  }
  std::uint8_t buf[kQLnkMaxDatagram];
  return send_tagged(
      s, buf, sizeof buf,
      qlnk_proto_encode_rb_seal_rows(buf, sizeof buf, s->config.magic, s->config.match_number, s->announced,
                                     epoch, load_tick, target_tick, subject_slot, first_row, wire, n));
}

int qlnk_session_send_rb_baseline(QLnkSession* s, uint32_t epoch, uint32_t load_tick, uint32_t master,
                                  uint32_t part0, uint32_t part1, uint32_t part2) {
  if (!can_send(s)) return -1;
  std::uint8_t buf[kQLnkMaxDatagram];
  return send_tagged(
      s, buf, sizeof buf,
      qlnk_proto_encode_rb_baseline(buf, sizeof buf, s->config.magic, s->config.match_number, s->announced,
                                    epoch, load_tick, master, part0, part1, part2));
}

int qlnk_session_send_rb_post(QLnkSession* s, uint32_t epoch, uint32_t target_tick, uint32_t digest,
                              uint32_t spare, uint8_t flag) {
  if (!can_send(s)) return -1;
  std::uint8_t buf[kQLnkMaxDatagram];
  return send_tagged(s, buf, sizeof buf,
                     qlnk_proto_encode_rb_post(buf, sizeof buf, s->config.magic, s->config.match_number,
                                               s->announced, epoch, target_tick, digest, spare, flag));
}

int qlnk_session_send_rb_frame_commit(QLnkSession* s, uint32_t tick, uint32_t digest) {
  if (!can_send(s)) return -1;
  std::uint8_t buf[kQLnkMaxDatagram];
  return send_tagged(s, buf, sizeof buf,
                     qlnk_proto_encode_rb_frame_commit(buf, sizeof buf, s->config.magic,
                                                       s->config.match_number, s->announced, tick, digest));
}

int qlnk_session_send_rb_resolved(QLnkSession* s, uint32_t resolved_tick) {
  if (!can_send(s)) return -1;
  std::uint8_t buf[kQLnkMaxDatagram];
  return send_tagged(s, buf, sizeof buf,
                     qlnk_proto_encode_rb_resolved(buf, sizeof buf, s->config.magic, s->config.match_number,
                                                   s->announced, resolved_tick));
}

// ---- Taking --------------------------------------------------------------------

int qlnk_session_take_rb_sync(QLnkSession* s, uint32_t* epoch, uint32_t* first, uint32_t* second,
                              uint32_t* third, uint8_t* subject_slot, uint8_t* kind, uint8_t* flag) {
  if (s == nullptr || s->rb_syncs.count == 0) return 0;
  const QLnkRbSyncEntry e = s->rb_syncs.at(0);
  s->rb_syncs.pop();
  set(epoch, e.epoch);
  set(first, e.first);
  set(second, e.second);
  set(third, e.third);
  set(subject_slot, e.subject);
  set(kind, e.kind);
  set(flag, e.flag);
  s->rb_last_take_from = e.sender;
  return 1;
}

int qlnk_session_take_rb_seal_rows(QLnkSession* s, uint32_t* epoch, uint32_t* load_tick,
                                   uint32_t* target_tick, uint8_t* subject_slot, uint32_t* first_row,
                                   QLnkRbFrame* rows, uint16_t* n) {
  if (s == nullptr || s->rb_seals.count == 0) return 0;
  const QLnkRbSealEntry& e = s->rb_seals.at(0);
  set(epoch, e.epoch);
  set(load_tick, e.load_tick);
  set(target_tick, e.target_tick);
  set(subject_slot, e.subject);
  set(first_row, e.first_row);
  set(n, e.count);
  if (rows != nullptr) {
    for (int i = 0; i < e.count; ++i) {
      const std::uint8_t* w = e.rows[i];
      QLnkRbFrame& f = rows[i];
      f.tick = e.first_row + static_cast<std::uint32_t>(i);
      f.pad = static_cast<std::uint16_t>(w[0] | (w[1] << 8));
      f.aux = static_cast<std::uint16_t>(w[2] | (w[3] << 8));
      f.ext0 = w[4];
      f.predicted = w[5];
      f.present = w[6];
      f.ext1 = w[7];
      f.ext2 = w[8];
    }
  }
  s->rb_last_take_from = e.sender;
  s->rb_seals.pop();
  return 1;
}

int qlnk_session_take_rb_baseline(QLnkSession* s, uint32_t* epoch, uint32_t* load_tick, uint32_t* master,
                                  uint32_t* part0, uint32_t* part1, uint32_t* part2) {
  if (s == nullptr || s->rb_baselines.count == 0) return 0;
  const QLnkRbBaselineEntry e = s->rb_baselines.at(0);
  s->rb_baselines.pop();
  set(epoch, e.epoch);
  set(load_tick, e.load_tick);
  set(master, e.master);
  set(part0, e.part0);
  set(part1, e.part1);
  set(part2, e.part2);
  s->rb_last_take_from = e.sender;
  return 1;
}

int qlnk_session_take_rb_post(QLnkSession* s, uint32_t* epoch, uint32_t* target_tick, uint32_t* digest,
                              uint32_t* spare, uint8_t* flag) {
  if (s == nullptr || s->rb_posts.count == 0) return 0;
  const QLnkRbPostEntry e = s->rb_posts.at(0);
  s->rb_posts.pop();
  set(epoch, e.epoch);
  set(target_tick, e.target_tick);
  set(digest, e.digest);
  set(spare, e.spare);
  set(flag, e.flag);
  s->rb_last_take_from = e.sender;
  return 1;
}

int qlnk_session_take_rb_frame_commit(QLnkSession* s, uint32_t* tick, uint32_t* digest) {
  if (s == nullptr || s->rb_commits.count == 0) return 0;
  const QLnkRbCommitEntry e = s->rb_commits.at(0);
  s->rb_commits.pop();
  set(tick, e.tick);
  set(digest, e.digest);
  s->rb_last_take_from = e.sender;
  return 1;
}

int qlnk_session_take_rb_resolved(QLnkSession* s, uint32_t* tick) {
  if (s == nullptr || s->rb_resolved.count == 0) return 0;
  const QLnkRbResolvedEntry e = s->rb_resolved.at(0);
  s->rb_resolved.pop();
  set(tick, e.tick);
  s->rb_last_take_from = e.sender;
  return 1;
}

int qlnk_session_rb_last_take_from(QLnkSession* s) { return s == nullptr ? -1 : s->rb_last_take_from; }

uint32_t qlnk_session_rb_ctrl_dropped(QLnkSession* s) { return s == nullptr ? 0 : s->rb_dropped; }

void qlnk_session_set_rb_peer_slot(QLnkSession* s, int slot) {
  if (s != nullptr) s->rb_peer_slot = slot < 0 ? -1 : slot;
}

// ---- Mod set and serial transfer -------------------------------------------------

int qlnk_session_send_modset(QLnkSession* s, const char* text) {
  if (!can_send(s) || text == nullptr) return -1;
  std::uint8_t buf[2 * kQLnkMaxDatagram];
  const int n =
      qlnk_proto_encode_modset(buf, sizeof buf, s->config.magic, s->config.match_number, s->announced, text);
  if (n < 0) return -1;
  qlnk_transport_send(&s->transport, buf, static_cast<std::size_t>(n));
  return 0;
}

int qlnk_session_take_modset(QLnkSession* s, char* out, uint32_t capacity) {
  if (s == nullptr || !s->modset_waiting) return 0;
  s->modset_waiting = false;
  const std::size_t length = std::strlen(s->modset_text);
  if (out == nullptr || length >= capacity) return 0;
  std::memcpy(out, s->modset_text, length + 1);
  return 1;
}

int qlnk_session_send_modset_ack(QLnkSession* s, uint8_t status, const char* text) {
  if (!can_send(s)) return -1;
  std::uint8_t buf[kQLnkMaxDatagram];
  const int n = qlnk_proto_encode_modset_ack(buf, sizeof buf, s->config.magic, s->config.match_number,
                                             s->announced, status, text);
  if (n < 0) return -1;
  qlnk_transport_send(&s->transport, buf, static_cast<std::size_t>(n));
  return 0;
}

int qlnk_session_take_modset_ack(QLnkSession* s, uint8_t* status, char* out, uint32_t capacity) {
  if (s == nullptr || s->modset_ack_mask == 0) return 0;
  int slot = 0;
  while (!((s->modset_ack_mask >> slot) & 1u)) ++slot;
  s->modset_ack_mask &= ~(1u << slot);
  s->rb_last_take_from = slot;
  set(status, s->modset_ack_status[slot]);
  if (out != nullptr && capacity > 0) {
    std::size_t length = std::strlen(s->modset_ack_text[slot]);
    if (length > capacity - 1) length = capacity - 1;
    std::memcpy(out, s->modset_ack_text[slot], length);
    out[length] = '\0';
  }
  return 1;
}

int qlnk_session_send_sio_multi_xfer(QLnkSession* s, uint8_t first, uint32_t second, uint16_t third,
                                     uint16_t fourth) {
  if (s == nullptr || s->transport.kind == QLNK_TRANSPORT_CLOSED ||
      (s->state != QLNK_STATE_READY && s->state != QLNK_STATE_RUNNING))
    return -1;
  std::uint8_t buf[64];
  const int n = qlnk_proto_encode_sio_multi_xfer(buf, sizeof buf, s->config.magic, s->config.match_number,
                                                 s->announced, first, second, third, fourth);
  if (n < 0) return -1;
  for (int i = 0; i < 2; ++i) qlnk_transport_send(&s->transport, buf, static_cast<std::size_t>(n));
  return 0;
}

int qlnk_session_poll_sio_multi_xfer(QLnkSession* s, uint8_t* first, uint32_t* second, uint16_t* third,
                                     uint16_t* fourth) {
  if (s == nullptr || s->sio.count == 0) return 0;
  const QLnkSioEntry e = s->sio.at(0);
  s->sio.pop();
  set(first, e.first);
  set(second, e.second);
  set(third, e.third);
  set(fourth, e.fourth);
  return 1;
}
