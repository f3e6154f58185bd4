// Hand-made quenlink datagrams for the tests and the fuzz seeds: one valid
// datagram of every message type, and the encoder call that writes a decoded
// message back onto the wire.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qlnk/qlnk_protocol.h"

namespace qlnk_test {

struct NamedDatagram {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

inline QLnkInputSample sample(std::uint32_t tick, std::uint16_t length, std::uint8_t fill) {
  QLnkInputSample s{};
  s.tick = tick;
  s.length = length;
  for (std::uint16_t i = 0; i < length; ++i) s.data[i] = static_cast<std::uint8_t>(fill + i);
  s.present = 1;
  return s;
}

// Writes a decoded message back with its type's encoder (the rollback
// control types tagged with their epoch). The length, or -1.
inline int reencode(const QLnkMsg& m, std::uint32_t magic, std::uint8_t* out, std::size_t capacity) {
  const std::uint32_t match = m.match;
  const std::uint8_t slot = m.sender_slot;
  int n = -1;
  switch (m.type) {
    case QLNK_MSG_HELLO:
      return qlnk_proto_encode_hello(out, capacity, magic, match, slot, m.hello_slot_count, m.hello_delay);
    case QLNK_MSG_READY:
      return qlnk_proto_encode_ready(out, capacity, magic, match, slot);
    case QLNK_MSG_START:
      return qlnk_proto_encode_start(out, capacity, magic, match, m.start_tick);
    case QLNK_MSG_INPUT:
      if (m.ack_count == 0)
        return qlnk_proto_encode_input(out, capacity, magic, match, slot, m.input_epoch, m.input_receive_tip,
                                       m.inputs, m.input_count);
      return qlnk_proto_encode_input_acks(out, capacity, magic, match, slot, m.input_epoch,
                                          m.input_receive_tip, m.inputs, m.input_count, m.acks, m.ack_count);
    case QLNK_MSG_DELAY_SYNC:
      return qlnk_proto_encode_delay_sync(out, capacity, magic, match, m.delay_sync_delay, m.delay_sync_tick);
    case QLNK_MSG_INPUT_CONFIRM:
      return qlnk_proto_encode_input_confirm(out, capacity, magic, match, slot, m.input_epoch, m.confirm_tick,
                                             m.confirm_row_checksum);
    case QLNK_MSG_BYE:
      return qlnk_proto_encode_bye(out, capacity, magic, match, slot);
    case QLNK_MSG_STATE_BEGIN:
      return qlnk_proto_encode_state_begin(out, capacity, magic, match, slot, m.state_op, m.state_value,
                                           m.state_transfer_id, m.state_total_size, m.state_blob_checksum);
    case QLNK_MSG_STATE_CHUNK:
      return qlnk_proto_encode_state_chunk(out, capacity, magic, match, slot, m.state_transfer_id,
                                           m.chunk_offset, m.chunk_data, m.chunk_length);
    case QLNK_MSG_STATE_ACK:
      return qlnk_proto_encode_state_ack(out, capacity, magic, match, slot, m.state_transfer_id,
                                         m.state_acked_bytes);
    case QLNK_MSG_STATE_PROBE:
      return qlnk_proto_encode_state_probe_ex(out, capacity, magic, match, slot, m.state_op, m.state_value,
                                              m.probe_argument, m.probe_key, m.probe_replied_mask);
    case QLNK_MSG_STATE_PROBE_REPLY:
      return qlnk_proto_encode_state_probe_reply(out, capacity, magic, match, slot, m.state_op, m.state_value,
                                                 m.probe_ok, m.probe_argument, m.probe_key);
    case QLNK_MSG_SIO_MULTI_XFER:
      return qlnk_proto_encode_sio_multi_xfer(out, capacity, magic, match, slot, m.sio_value0, m.sio_value1,
                                              m.sio_value2, m.sio_value3);
    case QLNK_MSG_STATE_PROBE_DONE:
      return qlnk_proto_encode_state_probe_done(out, capacity, magic, match, slot, m.state_op, m.state_value,
                                                m.probe_argument, m.probe_key);
    case QLNK_MSG_RB_SYNC:
      n = qlnk_proto_encode_rb_sync(out, capacity, magic, match, slot, m.rb_sync_epoch, m.rb_sync_word0,
                                    m.rb_sync_word1, m.rb_sync_word2, m.rb_sync_subject_slot, m.rb_sync_kind,
                                    m.rb_sync_flag);
      break;
    case QLNK_MSG_RB_SEAL_ROWS: {
      std::uint8_t rows[9 * kQLnkMaxSealRows];
      for (int i = 0; i < m.seal_row_count && i < kQLnkMaxSealRows; ++i)
        std::memcpy(rows + 9 * i, m.seal_rows[i], 9);
      n = qlnk_proto_encode_rb_seal_rows(out, capacity, magic, match, slot, m.seal_epoch, m.seal_load_tick,
                                         m.seal_target_tick, m.seal_subject_slot, m.seal_first_row, rows,
                                         m.seal_row_count);
      break;
    }
    case QLNK_MSG_RB_BASELINE:
      n = qlnk_proto_encode_rb_baseline(out, capacity, magic, match, slot, m.baseline_epoch,
                                        m.baseline_load_tick, m.baseline_master, m.baseline_part0,
                                        m.baseline_part1, m.baseline_part2);
      break;
    case QLNK_MSG_RB_POST:
      n = qlnk_proto_encode_rb_post(out, capacity, magic, match, slot, m.post_epoch, m.post_target_tick,
                                    m.post_digest, m.post_spare, m.post_flag);
      break;
    case QLNK_MSG_RB_FRAME_COMMIT:
      n = qlnk_proto_encode_rb_frame_commit(out, capacity, magic, match, slot, m.commit_tick,
                                            m.commit_digest);
      break;
    case QLNK_MSG_RB_RESOLVED:
      n = qlnk_proto_encode_rb_resolved(out, capacity, magic, match, slot, m.resolved_tick);
      break;
    case QLNK_MSG_MODSET:
      return qlnk_proto_encode_modset(out, capacity, magic, match, slot, m.modset_text);
    case QLNK_MSG_MODSET_ACK:
      return qlnk_proto_encode_modset_ack(out, capacity, magic, match, slot, m.modset_ack_status,
                                          m.modset_ack_text);
    default:
      return -1;
  }
  if (n < 0) return -1;
  return qlnk_proto_tag_rb_epoch(out, static_cast<std::size_t>(n), capacity, m.input_epoch);
}

// One valid datagram of every type, each field given a distinct value so
// that a field written to the wrong place shows. The rollback-control
// types carry epoch tag 0x0203.
inline std::vector<NamedDatagram> every_type(std::uint32_t magic, std::uint32_t match) {
  std::vector<NamedDatagram> all;
  std::uint8_t buf[kQLnkMaxDatagram];
  auto add = [&](const char* name, int n) {
    if (n > 0) all.push_back({name, std::vector<std::uint8_t>(buf, buf + n)});
  };
  auto tagged = [&](int n) { return n > 0 ? qlnk_proto_tag_rb_epoch(buf, n, sizeof buf, 0x0203) : -1; };
  const std::size_t cap = sizeof buf;
  add("hello", qlnk_proto_encode_hello(buf, cap, magic, match, 1, 2, 3));
  add("ready", qlnk_proto_encode_ready(buf, cap, magic, match, 2));
  add("start", qlnk_proto_encode_start(buf, cap, magic, match, 0));
  const QLnkInputSample entries[3] = {sample(40, 2, 0x11), sample(41, 0, 0), sample(42, 32, 0x40)};
  add("input", qlnk_proto_encode_input(buf, cap, magic, match, 1, 7, 39, entries, 3));
  const std::uint32_t acks[3] = {38, kQLnkNoTick, 12};
  add("input_acks", qlnk_proto_encode_input_acks(buf, cap, magic, match, 2, 7, 39, entries, 3, acks, 3));
  add("delay_sync", qlnk_proto_encode_delay_sync(buf, cap, magic, match, 4, 120));
  add("input_confirm", qlnk_proto_encode_input_confirm(buf, cap, magic, match, 1, 9, 77, 0xCAFEF00Du));
  add("bye", qlnk_proto_encode_bye(buf, cap, magic, match, 3));
  add("state_begin",
      qlnk_proto_encode_state_begin(buf, cap, magic, match, 0, 4, 6, 0x40000001u, 5000, 0x12345678u));
  std::uint8_t chunk[100];
  for (int i = 0; i < 100; ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  add("state_chunk", qlnk_proto_encode_state_chunk(buf, cap, magic, match, 0, 0x40000001u, 1120, chunk, 100));
  add("state_ack", qlnk_proto_encode_state_ack(buf, cap, magic, match, 1, 0x40000001u, 2240));
  add("state_probe", qlnk_proto_encode_state_probe_ex(buf, cap, magic, match, 0, 1, 2, 300, 0xABCD, 0x04));
  add("state_probe_reply",
      qlnk_proto_encode_state_probe_reply(buf, cap, magic, match, 2, 1, 2, 1, 300, 0xABCD));
  add("sio_multi_xfer",
      qlnk_proto_encode_sio_multi_xfer(buf, cap, magic, match, 1, 5, 0x01020304u, 0x0506, 0x0708));
  add("state_probe_done", qlnk_proto_encode_state_probe_done(buf, cap, magic, match, 0, 1, 2, 300, 0xABCD));
  add("rb_sync", tagged(qlnk_proto_encode_rb_sync(buf, cap, magic, match, 1, 11, 21, 22, 23, 2, 3, 1)));
  std::uint8_t rows[9 * 3];
  for (int i = 0; i < 27; ++i) rows[i] = static_cast<std::uint8_t>(0x30 + i);
  add("rb_seal_rows",
      tagged(qlnk_proto_encode_rb_seal_rows(buf, cap, magic, match, 1, 11, 100, 124, 2, 24, rows, 3)));
  add("rb_baseline",
      tagged(qlnk_proto_encode_rb_baseline(buf, cap, magic, match, 1, 11, 100, 31, 32, 33, 34)));
  add("rb_post", tagged(qlnk_proto_encode_rb_post(buf, cap, magic, match, 1, 11, 124, 41, 0, 1)));
  add("rb_frame_commit",
      tagged(qlnk_proto_encode_rb_frame_commit(buf, cap, magic, match, 1, 130, 0x55AA55AAu)));
  add("rb_resolved", tagged(qlnk_proto_encode_rb_resolved(buf, cap, magic, match, 1, 129)));
  add("modset", qlnk_proto_encode_modset(buf, cap, magic, match, 1, "overlay=widescreen"));
  add("modset_ack", qlnk_proto_encode_modset_ack(buf, cap, magic, match, 0, 1, "ok"));
  return all;
}

}  // namespace qlnk_test
