#include "qlnk/qlnk_protocol.h"

#include <cstring>

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Zeroes the fixed part of a datagram of `size` bytes (checksum included)
// and writes the common header; the sender slot too for the types that
// carry one.
void begin(std::uint8_t* out, std::size_t size, std::uint32_t magic, std::uint16_t type,
           std::uint32_t match) {
  std::memset(out, 0, size);
  put_u32(out, magic);
  put_u16(out + 4, type);
  put_u32(out + 6, match);
}

void begin_slot(std::uint8_t* out, std::size_t size, std::uint32_t magic, std::uint16_t type,
                std::uint32_t match, std::uint8_t slot) {
  begin(out, size, magic, type, match);
  out[10] = slot;
}

// Writes the checksum over the `length - 4` bytes before it; returns length.
int seal(std::uint8_t* out, std::size_t length) {
  put_u32(out + length - kQLnkChecksumSize, qlnk_proto_checksum(out, length - kQLnkChecksumSize));
  return static_cast<int>(length);
}

// The shared shape of the probe family (types 11, 12 and 14).
int encode_probe_like(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                      std::uint16_t type, std::uint8_t slot, std::uint8_t op, std::uint8_t value,
                      std::uint8_t byte13, std::uint32_t argument, std::uint32_t key) {
  if (out == nullptr || capacity < 28) return -1;
  begin_slot(out, 26, magic, type, match, slot);
  out[11] = op;
  out[12] = value;
  out[13] = byte13;
  put_u32(out + 14, argument);
  put_u32(out + 18, key);
  return seal(out, 26);
}

std::size_t bounded_length(const char* text, std::size_t limit) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

int encode_text(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                std::uint16_t type, std::uint8_t slot, std::uint8_t byte11, const char* text,
                std::size_t limit) {
  if (out == nullptr) return -1;
  const std::size_t length = bounded_length(text, limit);
  const std::size_t size = 18 + length;
  if (capacity < size) return -1;
  begin_slot(out, size, magic, type, match, slot);
  out[11] = byte11;
  put_u16(out + 12, static_cast<std::uint16_t>(length));
  if (length > 0) std::memcpy(out + 14, text, length);
  return seal(out, size);
}

// Where the fixed body of a rollback-control type ends, before its
// optional epoch tag (RB_SEAL_ROWS: before its rows).
std::size_t rb_body_end(std::uint16_t type) {
  switch (type) {
    case QLNK_MSG_RB_SYNC:
      return 30;
    case QLNK_MSG_RB_SEAL_ROWS:
      return 30;
    case QLNK_MSG_RB_BASELINE:
      return 36;
    case QLNK_MSG_RB_POST:
      return 28;
    case QLNK_MSG_RB_FRAME_COMMIT:
      return 20;
    case QLNK_MSG_RB_RESOLVED:
      return 16;
    default:
      return 0;
  }
}

// The INPUT entries and the optional ack block (check 6).
bool decode_input(const std::uint8_t* d, std::size_t length, QLnkMsg* m) {
  m->sender_slot = d[10];
  m->input_count = d[11];
  m->input_epoch = get_u16(d + 12);
  m->input_receive_tip = get_u32(d + 14);
  if (m->input_count < 1 || m->input_count > kQLnkMaxInputEntries) return false;
  const std::size_t end = length - kQLnkChecksumSize;
  std::size_t at = 18;
  for (int i = 0; i < m->input_count; ++i) {
    if (end - at < 6) return false;
    QLnkInputSample& s = m->inputs[i];
    s.tick = get_u32(d + at);
    s.length = get_u16(d + at + 4);
    at += 6;
    if (s.length > kQLnkSampleDataMax || end - at < s.length) return false;
    std::memcpy(s.data, d + at, s.length);
    s.present = 1;
    at += s.length;
  }
  if (at == end) return true;
  const std::uint8_t k = d[at];
  if (k < 3 || k > kQLnkMaxSlots || end - at != 1 + 4u * k) return false;
  m->ack_count = k;
  for (int j = 0; j < k; ++j) m->acks[j] = get_u32(d + at + 1 + 4 * j);
  return true;
}

bool decode_text(const std::uint8_t* d, std::size_t length, std::size_t limit, char* text, std::uint16_t* n) {
  const std::uint16_t count = get_u16(d + 12);
  if (count >= limit || count > length - kQLnkChecksumSize - 14) return false;
  // The text travels without its terminator, so a zero byte inside it
  // would make the copy a peer reads differ from the one it was sent.
  if (std::memchr(d + 14, 0, count) != nullptr) return false;
  std::memcpy(text, d + 14, count);
  text[count] = '\0';
  *n = count;
  return true;
}

// Checks 10 and the rows of check 8 for the rollback-control types.
bool decode_rb(const std::uint8_t* d, std::size_t length, QLnkMsg* m) {
  const std::size_t end = length - kQLnkChecksumSize;
  std::size_t body = rb_body_end(m->type);
  switch (m->type) {
    case QLNK_MSG_RB_SYNC:
      m->rb_sync_subject_slot = d[11];
      m->rb_sync_kind = d[12];
      m->rb_sync_flag = d[13];
      m->rb_sync_epoch = get_u32(d + 14);
      m->rb_sync_word0 = get_u32(d + 18);
      m->rb_sync_word1 = get_u32(d + 22);
      m->rb_sync_word2 = get_u32(d + 26);
      break;
    case QLNK_MSG_RB_SEAL_ROWS: {
      m->seal_subject_slot = d[11];
      m->seal_row_count = get_u16(d + 12);
      m->seal_epoch = get_u32(d + 14);
      m->seal_load_tick = get_u32(d + 18);
      m->seal_target_tick = get_u32(d + 22);
      m->seal_first_row = get_u32(d + 26);
      const std::size_t rows = 9u * m->seal_row_count;
      if (m->seal_row_count > kQLnkMaxSealRows || end - body < rows) return false;
      for (int i = 0; i < m->seal_row_count; ++i) std::memcpy(m->seal_rows[i], d + body + 9 * i, 9);
      body += rows;
      break;
    }
    case QLNK_MSG_RB_BASELINE:
      m->baseline_epoch = get_u32(d + 12);
      m->baseline_load_tick = get_u32(d + 16);
      m->baseline_master = get_u32(d + 20);
      m->baseline_part0 = get_u32(d + 24);
      m->baseline_part1 = get_u32(d + 28);
      m->baseline_part2 = get_u32(d + 32);
      break;
    case QLNK_MSG_RB_POST:
      m->post_flag = d[11] != 0 ? 1 : 0;
      m->post_epoch = get_u32(d + 12);
      m->post_target_tick = get_u32(d + 16);
      m->post_digest = get_u32(d + 20);
      m->post_spare = get_u32(d + 24);
      break;
    case QLNK_MSG_RB_FRAME_COMMIT:
      m->commit_tick = get_u32(d + 12);
      m->commit_digest = get_u32(d + 16);
      break;
    case QLNK_MSG_RB_RESOLVED:
      m->resolved_tick = get_u32(d + 12);
      break;
    default:
      return false;
  }
  const std::size_t rest = end - body;
  if (rest == 2) {
    m->input_epoch = get_u16(d + body);
    return true;
  }
  return rest == 0;
}

}  // namespace

std::size_t qlnk_proto_min_size(std::uint16_t type) {
  switch (type) {
    case QLNK_MSG_HELLO:
      return kQLnkMinHello;
    case QLNK_MSG_READY:
      return kQLnkMinReady;
    case QLNK_MSG_START:
      return kQLnkMinStart;
    case QLNK_MSG_INPUT:
      return kQLnkMinInput;
    case QLNK_MSG_DELAY_SYNC:
      return kQLnkMinDelaySync;
    case QLNK_MSG_INPUT_CONFIRM:
      return kQLnkMinInputConfirm;
    case QLNK_MSG_BYE:
      return kQLnkMinBye;
    case QLNK_MSG_STATE_BEGIN:
      return kQLnkMinStateBegin;
    case QLNK_MSG_STATE_CHUNK:
      return kQLnkMinStateChunk;
    case QLNK_MSG_STATE_ACK:
      return kQLnkMinStateAck;
    case QLNK_MSG_STATE_PROBE:
      return kQLnkMinStateProbe;
    case QLNK_MSG_STATE_PROBE_REPLY:
      return kQLnkMinStateProbeReply;
    case QLNK_MSG_SIO_MULTI_XFER:
      return kQLnkMinSioMultiXfer;
    case QLNK_MSG_STATE_PROBE_DONE:
      return kQLnkMinStateProbeDone;
    case QLNK_MSG_RB_SYNC:
      return kQLnkMinRbSync;
    case QLNK_MSG_RB_SEAL_ROWS:
      return kQLnkMinRbSealRows;
    case QLNK_MSG_RB_BASELINE:
      return kQLnkMinRbBaseline;
    case QLNK_MSG_RB_POST:
      return kQLnkMinRbPost;
    case QLNK_MSG_RB_FRAME_COMMIT:
      return kQLnkMinRbFrameCommit;
    case QLNK_MSG_RB_RESOLVED:
      return kQLnkMinRbResolved;
    case QLNK_MSG_MODSET:
      return kQLnkMinModset;
    case QLNK_MSG_MODSET_ACK:
      return kQLnkMinModsetAck;
    default:
      return 0;
  }
}

std::uint32_t qlnk_proto_checksum(const void* data, std::size_t length) {
  std::uint32_t hash = 0x811C9DC5u;
  if (data == nullptr) return hash;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= p[i];
    hash *= 0x01000193u;
  }
  return hash;
}

extern "C" std::uint32_t qlnk_checksum(const void* data, std::size_t length) {
  return qlnk_proto_checksum(data, length);
}

extern "C" const char* qlnk_version_string(void) { return "0.1.0"; }

int qlnk_proto_is_rb_control(std::uint16_t type) {
  return type >= QLNK_MSG_RB_SYNC && type <= QLNK_MSG_RB_RESOLVED ? 1 : 0;
}

int qlnk_proto_tag_rb_epoch(std::uint8_t* datagram, std::size_t length, std::size_t capacity,
                            std::uint16_t epoch) {
  if (datagram == nullptr || length <= 13 || capacity < length + 2) return -1;
  put_u16(datagram + length - 4, epoch);
  put_u32(datagram + length - 2, qlnk_proto_checksum(datagram, length - 2));
  return static_cast<int>(length + 2);
}

int qlnk_proto_decode(const std::uint8_t* d, std::size_t length, std::uint32_t magic, QLnkMsg* m) {
  // 1. Presence and the header's length; the record starts from zero.
  if (m == nullptr) return -1;
  std::memset(m, 0, sizeof *m);
  if (d == nullptr || length < kQLnkHeaderSize) return -1;
  // 2. Magic, then type and match number.
  if (get_u32(d) != magic) return -1;
  m->type = get_u16(d + 4);
  m->match = get_u32(d + 6);
  // 3. The checksum in the last four bytes.
  if (get_u32(d + length - kQLnkChecksumSize) != qlnk_proto_checksum(d, length - kQLnkChecksumSize))
    return -1;
  // 4 and 5. A known type, at least as long as its smallest form.
  const std::size_t min = qlnk_proto_min_size(m->type);
  if (min == 0 || length < min) return -1;
  if (m->type != QLNK_MSG_START && m->type != QLNK_MSG_DELAY_SYNC) m->sender_slot = d[10];

  switch (m->type) {
    case QLNK_MSG_HELLO:
      m->hello_slot_count = d[11];
      m->hello_delay = d[12];
      m->hello_wire_version = d[13];
      return 0;
    case QLNK_MSG_READY:
    case QLNK_MSG_BYE:
      return 0;
    case QLNK_MSG_START:
      m->start_tick = get_u32(d + 10);
      return 0;
    case QLNK_MSG_INPUT:
      return decode_input(d, length, m) ? 0 : -1;
    case QLNK_MSG_DELAY_SYNC:
      m->delay_sync_delay = d[10];
      m->delay_sync_tick = get_u32(d + 14);
      return 0;
    case QLNK_MSG_INPUT_CONFIRM:
      m->input_epoch = get_u16(d + 11);
      m->confirm_tick = get_u32(d + 14);
      m->confirm_row_checksum = get_u32(d + 18);
      return 0;
    case QLNK_MSG_STATE_BEGIN:
      m->state_op = d[11];
      m->state_value = d[12];
      m->state_transfer_id = get_u32(d + 14);
      m->state_total_size = get_u32(d + 18);
      m->state_blob_checksum = get_u32(d + 22);
      return 0;
    case QLNK_MSG_STATE_CHUNK:
      m->state_transfer_id = get_u32(d + 14);
      m->chunk_offset = get_u32(d + 18);
      m->chunk_length = get_u16(d + 22);
      // 7. A chunk of 1 to 1,120 bytes that lies inside the datagram.
      if (m->chunk_length < 1 || m->chunk_length > kQLnkChunkMax || m->chunk_length > length - 30) return -1;
      std::memcpy(m->chunk_data, d + 26, m->chunk_length);
      return 0;
    case QLNK_MSG_STATE_ACK:
      m->state_transfer_id = get_u32(d + 14);
      m->state_acked_bytes = get_u32(d + 18);
      return 0;
    case QLNK_MSG_STATE_PROBE:
    case QLNK_MSG_STATE_PROBE_REPLY:
    case QLNK_MSG_STATE_PROBE_DONE:
      m->state_op = d[11];
      m->state_value = d[12];
      if (m->type == QLNK_MSG_STATE_PROBE) m->probe_replied_mask = d[13];
      if (m->type == QLNK_MSG_STATE_PROBE_REPLY) m->probe_ok = d[13] != 0 ? 1 : 0;
      m->probe_argument = get_u32(d + 14);
      m->probe_key = get_u32(d + 18);
      return 0;
    case QLNK_MSG_SIO_MULTI_XFER:
      m->sio_value0 = d[11];
      m->sio_value1 = get_u32(d + 12);
      m->sio_value2 = get_u16(d + 16);
      m->sio_value3 = get_u16(d + 18);
      return 0;
    case QLNK_MSG_MODSET:
      return decode_text(d, length, kQLnkModsetTextMax, m->modset_text, &m->modset_length) ? 0 : -1;
    case QLNK_MSG_MODSET_ACK:
      m->modset_ack_status = d[11];
      return decode_text(d, length, kQLnkModsetAckTextMax, m->modset_ack_text, &m->modset_ack_length) ? 0
                                                                                                      : -1;
    default:
      return decode_rb(d, length, m) ? 0 : -1;
  }
}

int qlnk_proto_encode_hello(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                            std::uint8_t slot, std::uint8_t slot_count, std::uint8_t delay) {
  if (out == nullptr || capacity < 20) return -1;
  begin_slot(out, 18, magic, QLNK_MSG_HELLO, match, slot);
  out[11] = slot_count;
  out[12] = delay;
  out[13] = kQLnkWireVersion;
  return seal(out, 18);
}

int qlnk_proto_encode_ready(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                            std::uint8_t slot) {
  if (out == nullptr || capacity < 18) return -1;
  begin_slot(out, 18, magic, QLNK_MSG_READY, match, slot);
  return seal(out, 18);
}

int qlnk_proto_encode_start(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                            std::uint32_t first_tick) {
  if (out == nullptr || capacity < 20) return -1;
  begin(out, 18, magic, QLNK_MSG_START, match);
  put_u32(out + 10, first_tick);
  return seal(out, 18);
}

int qlnk_proto_encode_input(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                            std::uint8_t slot, std::uint16_t input_epoch, std::uint32_t receive_tip,
                            const QLnkInputSample* entries, int count) {
  if (out == nullptr || entries == nullptr || count < 1 || count > kQLnkMaxInputEntries || capacity < 32)
    return -1;
  begin_slot(out, 18, magic, QLNK_MSG_INPUT, match, slot);
  out[11] = static_cast<std::uint8_t>(count);
  put_u16(out + 12, input_epoch);
  put_u32(out + 14, receive_tip);
  std::size_t at = 18;
  for (int i = 0; i < count; ++i) {
    const QLnkInputSample& s = entries[i];
    if (s.length > kQLnkSampleDataMax) return -1;
    if (capacity - at < 6u + s.length + kQLnkChecksumSize) return -1;
    put_u32(out + at, s.tick);
    put_u16(out + at + 4, s.length);
    std::memcpy(out + at + 6, s.data, s.length);
    at += 6u + s.length;
  }
  return seal(out, at + kQLnkChecksumSize);
}

int qlnk_proto_encode_input_acks(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                 std::uint32_t match, std::uint8_t slot, std::uint16_t input_epoch,
                                 std::uint32_t receive_tip, const QLnkInputSample* entries, int count,
                                 const std::uint32_t* acks, int ack_count) {
  if (acks == nullptr || ack_count < 3 || ack_count > kQLnkMaxSlots) return -1;
  const int plain =
      qlnk_proto_encode_input(out, capacity, magic, match, slot, input_epoch, receive_tip, entries, count);
  if (plain < 0) return -1;
  const std::size_t at = static_cast<std::size_t>(plain) - kQLnkChecksumSize;
  const std::size_t size = at + 1 + 4u * ack_count + kQLnkChecksumSize;
  if (capacity < size) return -1;
  out[at] = static_cast<std::uint8_t>(ack_count);
  for (int j = 0; j < ack_count; ++j) put_u32(out + at + 1 + 4 * j, acks[j]);
  return seal(out, size);
}

int qlnk_proto_encode_delay_sync(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                 std::uint32_t match, std::uint8_t delay, std::uint32_t tick) {
  if (out == nullptr || capacity < 24) return -1;
  begin(out, 22, magic, QLNK_MSG_DELAY_SYNC, match);
  out[10] = delay;
  put_u32(out + 14, tick);
  return seal(out, 22);
}

int qlnk_proto_encode_input_confirm(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                    std::uint32_t match, std::uint8_t slot, std::uint16_t input_epoch,
                                    std::uint32_t tick, std::uint32_t row_checksum) {
  if (out == nullptr || capacity < 28) return -1;
  begin_slot(out, 26, magic, QLNK_MSG_INPUT_CONFIRM, match, slot);
  put_u16(out + 11, input_epoch);
  put_u32(out + 14, tick);
  put_u32(out + 18, row_checksum);
  return seal(out, 26);
}

int qlnk_proto_encode_bye(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                          std::uint8_t slot) {
  if (out == nullptr || capacity < 18) return -1;
  begin_slot(out, 18, magic, QLNK_MSG_BYE, match, slot);
  return seal(out, 18);
}

int qlnk_proto_encode_state_begin(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint8_t op, std::uint8_t value,
                                  std::uint32_t transfer_id, std::uint32_t size,
                                  std::uint32_t blob_checksum) {
  if (out == nullptr || capacity < 32) return -1;
  begin_slot(out, 30, magic, QLNK_MSG_STATE_BEGIN, match, slot);
  out[11] = op;
  out[12] = value;
  put_u32(out + 14, transfer_id);
  put_u32(out + 18, size);
  put_u32(out + 22, blob_checksum);
  return seal(out, 30);
}

int qlnk_proto_encode_state_chunk(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint32_t transfer_id,
                                  std::uint32_t offset, const std::uint8_t* data, std::size_t length) {
  if (out == nullptr || data == nullptr || length < 1 || length > kQLnkChunkMax || capacity < length + 30)
    return -1;
  begin_slot(out, 26, magic, QLNK_MSG_STATE_CHUNK, match, slot);
  put_u32(out + 14, transfer_id);
  put_u32(out + 18, offset);
  put_u16(out + 22, static_cast<std::uint16_t>(length));
  std::memcpy(out + 26, data, length);
  return seal(out, length + 30);
}

int qlnk_proto_encode_state_ack(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                std::uint32_t match, std::uint8_t slot, std::uint32_t transfer_id,
                                std::uint32_t byte_count) {
  if (out == nullptr || capacity < 26) return -1;
  begin_slot(out, 26, magic, QLNK_MSG_STATE_ACK, match, slot);
  put_u32(out + 14, transfer_id);
  put_u32(out + 18, byte_count);
  return seal(out, 26);
}

int qlnk_proto_encode_state_probe(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint8_t op, std::uint8_t value,
                                  std::uint32_t argument, std::uint32_t key) {
  return encode_probe_like(out, capacity, magic, match, QLNK_MSG_STATE_PROBE, slot, op, value, 0, argument,
                           key);
}

int qlnk_proto_encode_state_probe_ex(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                     std::uint32_t match, std::uint8_t slot, std::uint8_t op,
                                     std::uint8_t value, std::uint32_t argument, std::uint32_t key,
                                     std::uint8_t replied_mask) {
  return encode_probe_like(out, capacity, magic, match, QLNK_MSG_STATE_PROBE, slot, op, value, replied_mask,
                           argument, key);
}

int qlnk_proto_encode_state_probe_reply(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                        std::uint32_t match, std::uint8_t slot, std::uint8_t op,
                                        std::uint8_t value, int ok, std::uint32_t argument,
                                        std::uint32_t key) {
  return encode_probe_like(out, capacity, magic, match, QLNK_MSG_STATE_PROBE_REPLY, slot, op, value,
                           ok != 0 ? 1 : 0, argument, key);
}

int qlnk_proto_encode_state_probe_done(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                       std::uint32_t match, std::uint8_t slot, std::uint8_t op,
                                       std::uint8_t value, std::uint32_t argument, std::uint32_t key) {
  return encode_probe_like(out, capacity, magic, match, QLNK_MSG_STATE_PROBE_DONE, slot, op, value, 0,
                           argument, key);
}

int qlnk_proto_encode_sio_multi_xfer(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                     std::uint32_t match, std::uint8_t slot, std::uint8_t value0,
                                     std::uint32_t value1, std::uint16_t value2, std::uint16_t value3) {
  if (out == nullptr || capacity < 24) return -1;
  begin_slot(out, 24, magic, QLNK_MSG_SIO_MULTI_XFER, match, slot);
  out[11] = value0;
  put_u32(out + 12, value1);
  put_u16(out + 16, value2);
  put_u16(out + 18, value3);
  return seal(out, 24);
}

int qlnk_proto_encode_rb_sync(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                              std::uint32_t match, std::uint8_t slot, std::uint32_t epoch,
                              std::uint32_t word0, std::uint32_t word1, std::uint32_t word2,
                              std::uint8_t subject_slot, std::uint8_t kind, std::uint8_t flag) {
  if (out == nullptr || capacity < 36) return -1;
  begin_slot(out, 34, magic, QLNK_MSG_RB_SYNC, match, slot);
  out[11] = subject_slot;
  out[12] = kind;
  out[13] = flag;
  put_u32(out + 14, epoch);
  put_u32(out + 18, word0);
  put_u32(out + 22, word1);
  put_u32(out + 26, word2);
  return seal(out, 34);
}

int qlnk_proto_encode_rb_seal_rows(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                   std::uint32_t match, std::uint8_t slot, std::uint32_t epoch,
                                   std::uint32_t load_tick, std::uint32_t target_tick,
                                   std::uint8_t subject_slot, std::uint32_t first_row,
                                   const std::uint8_t* rows, int count) {
  if (out == nullptr || count < 0 || (count > 0 && rows == nullptr)) return -1;
  if (count > kQLnkMaxSealRows) count = kQLnkMaxSealRows;
  const std::size_t size = 34 + 9u * count;
  if (capacity < size) return -1;
  begin_slot(out, size, magic, QLNK_MSG_RB_SEAL_ROWS, match, slot);
  out[11] = subject_slot;
  put_u16(out + 12, static_cast<std::uint16_t>(count));
  put_u32(out + 14, epoch);
  put_u32(out + 18, load_tick);
  put_u32(out + 22, target_tick);
  put_u32(out + 26, first_row);
  if (count > 0) std::memcpy(out + 30, rows, 9u * count);
  return seal(out, size);
}

int qlnk_proto_encode_rb_baseline(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint32_t epoch,
                                  std::uint32_t load_tick, std::uint32_t master, std::uint32_t part0,
                                  std::uint32_t part1, std::uint32_t part2) {
  if (out == nullptr || capacity < 40) return -1;
  begin_slot(out, 40, magic, QLNK_MSG_RB_BASELINE, match, slot);
  put_u32(out + 12, epoch);
  put_u32(out + 16, load_tick);
  put_u32(out + 20, master);
  put_u32(out + 24, part0);
  put_u32(out + 28, part1);
  put_u32(out + 32, part2);
  return seal(out, 40);
}

int qlnk_proto_encode_rb_post(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                              std::uint32_t match, std::uint8_t slot, std::uint32_t epoch,
                              std::uint32_t target_tick, std::uint32_t digest, std::uint32_t spare,
                              int flag) {
  if (out == nullptr || capacity < 32) return -1;
  begin_slot(out, 32, magic, QLNK_MSG_RB_POST, match, slot);
  out[11] = flag != 0 ? 1 : 0;
  put_u32(out + 12, epoch);
  put_u32(out + 16, target_tick);
  put_u32(out + 20, digest);
  put_u32(out + 24, spare);
  return seal(out, 32);
}

int qlnk_proto_encode_rb_frame_commit(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                      std::uint32_t match, std::uint8_t slot, std::uint32_t tick,
                                      std::uint32_t digest) {
  if (out == nullptr || capacity < 24) return -1;
  begin_slot(out, 24, magic, QLNK_MSG_RB_FRAME_COMMIT, match, slot);
  put_u32(out + 12, tick);
  put_u32(out + 16, digest);
  return seal(out, 24);
}

int qlnk_proto_encode_rb_resolved(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint32_t resolved_tick) {
  if (out == nullptr || capacity < 20) return -1;
  begin_slot(out, 20, magic, QLNK_MSG_RB_RESOLVED, match, slot);
  put_u32(out + 12, resolved_tick);
  return seal(out, 20);
}

int qlnk_proto_encode_modset(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                             std::uint32_t match, std::uint8_t slot, const char* text) {
  return encode_text(out, capacity, magic, match, QLNK_MSG_MODSET, slot, 0, text, kQLnkModsetTextMax);
}

int qlnk_proto_encode_modset_ack(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                 std::uint32_t match, std::uint8_t slot, std::uint8_t status,
                                 const char* text) {
  return encode_text(out, capacity, magic, match, QLNK_MSG_MODSET_ACK, slot, status, text,
                     kQLnkModsetAckTextMax);
}
