// The quenlink wire format, wire version 2. Every datagram is little-endian
// without padding: a 10-byte header (magic, message type, match number), in
// most types the sender's slot at offset 10, a body that depends on the
// type, and FNV-1a-32 over everything before it in its last 4 bytes.
//
// This module keeps no state and does no input or output: one encoder per
// message kind writes a whole datagram into the caller's buffer and returns
// its length (-1 when an argument is invalid or the capacity too small,
// never writing past the capacity), and one decoder checks a received
// datagram and unpacks it into `QLnkMsg`, never reading outside the length
// it is given. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnk/qlnk.h"

// Limits of the format.
inline constexpr int kQLnkWireVersion = 2;
inline constexpr std::size_t kQLnkMaxDatagram = 1200;
inline constexpr std::size_t kQLnkChunkMax = 1120;
inline constexpr int kQLnkMaxInputEntries = 21;
inline constexpr int kQLnkMaxSealRows = 24;
inline constexpr int kQLnkSampleDataMax = 32;
inline constexpr int kQLnkMaxSlots = 8;
inline constexpr std::size_t kQLnkModsetTextMax = 1024;   // the decoder takes at most 1,023
inline constexpr std::size_t kQLnkModsetAckTextMax = 96;  // the decoder takes at most 95
inline constexpr std::size_t kQLnkHeaderSize = 10;
inline constexpr std::size_t kQLnkChecksumSize = 4;
// The magic the netplay match speaks ("KNLQ" on the wire).
inline constexpr std::uint32_t kQLnkMatchMagic = 0x514C4E4Bu;
// The ack value of a slot of which nothing is held yet.
inline constexpr std::uint32_t kQLnkNoTick = 0xFFFFFFFFu;

// Message types. 0, 15 to 19 and everything above 27 do not exist; 20 to 25
// are the rollback-control messages that carry the input epoch as a tag.
enum QLnkMsgType : std::uint16_t {
  QLNK_MSG_HELLO = 1,
  QLNK_MSG_READY = 2,
  QLNK_MSG_START = 3,
  QLNK_MSG_INPUT = 4,
  QLNK_MSG_DELAY_SYNC = 5,
  QLNK_MSG_INPUT_CONFIRM = 6,
  QLNK_MSG_BYE = 7,
  QLNK_MSG_STATE_BEGIN = 8,
  QLNK_MSG_STATE_CHUNK = 9,
  QLNK_MSG_STATE_ACK = 10,
  QLNK_MSG_STATE_PROBE = 11,
  QLNK_MSG_STATE_PROBE_REPLY = 12,
  QLNK_MSG_SIO_MULTI_XFER = 13,
  QLNK_MSG_STATE_PROBE_DONE = 14,
  QLNK_MSG_RB_SYNC = 20,
  QLNK_MSG_RB_SEAL_ROWS = 21,
  QLNK_MSG_RB_BASELINE = 22,
  QLNK_MSG_RB_POST = 23,
  QLNK_MSG_RB_FRAME_COMMIT = 24,
  QLNK_MSG_RB_RESOLVED = 25,
  QLNK_MSG_MODSET = 26,
  QLNK_MSG_MODSET_ACK = 27,
};

// The smallest datagram the decoder accepts per type, checksum included;
// the rollback-control types without their epoch tag, INPUT with one empty
// entry.
inline constexpr std::size_t kQLnkMinHello = 18;
inline constexpr std::size_t kQLnkMinReady = 18;
inline constexpr std::size_t kQLnkMinStart = 18;
inline constexpr std::size_t kQLnkMinInput = 28;
inline constexpr std::size_t kQLnkMinDelaySync = 22;
inline constexpr std::size_t kQLnkMinInputConfirm = 26;
inline constexpr std::size_t kQLnkMinBye = 18;
inline constexpr std::size_t kQLnkMinStateBegin = 30;
inline constexpr std::size_t kQLnkMinStateChunk = 30;
inline constexpr std::size_t kQLnkMinStateAck = 26;
inline constexpr std::size_t kQLnkMinStateProbe = 26;
inline constexpr std::size_t kQLnkMinStateProbeReply = 26;
inline constexpr std::size_t kQLnkMinSioMultiXfer = 24;
inline constexpr std::size_t kQLnkMinStateProbeDone = 26;
inline constexpr std::size_t kQLnkMinRbSync = 34;
inline constexpr std::size_t kQLnkMinRbSealRows = 34;
inline constexpr std::size_t kQLnkMinRbBaseline = 40;
inline constexpr std::size_t kQLnkMinRbPost = 32;
inline constexpr std::size_t kQLnkMinRbFrameCommit = 24;
inline constexpr std::size_t kQLnkMinRbResolved = 20;
inline constexpr std::size_t kQLnkMinModset = 18;
inline constexpr std::size_t kQLnkMinModsetAck = 18;

// The minimum of `type`, 0 for a type that does not exist.
std::size_t qlnk_proto_min_size(std::uint16_t type);

// One datagram decoded. Zero-filled by the decoder first, so every field a
// type does not carry reads 0.
struct QLnkMsg {
  std::uint16_t type;
  std::uint32_t match;
  std::uint8_t sender_slot;

  // HELLO
  std::uint8_t hello_slot_count;
  std::uint8_t hello_delay;
  std::uint8_t hello_wire_version;
  // START
  std::uint32_t start_tick;
  // INPUT
  std::uint32_t input_receive_tip;
  std::uint8_t ack_count;
  std::uint32_t acks[kQLnkMaxSlots];
  std::uint8_t input_count;
  QLnkInputSample inputs[kQLnkMaxInputEntries];
  // DELAY_SYNC
  std::uint8_t delay_sync_delay;
  std::uint32_t delay_sync_tick;
  // INPUT_CONFIRM
  std::uint32_t confirm_tick;
  std::uint32_t confirm_row_checksum;
  // INPUT and INPUT_CONFIRM (body), types 20 to 25 (tag).
  std::uint16_t input_epoch;

  // STATE_BEGIN, STATE_CHUNK, STATE_ACK and the probes
  std::uint8_t state_op;
  std::uint8_t state_value;
  std::uint32_t state_transfer_id;
  std::uint32_t state_total_size;
  std::uint32_t state_blob_checksum;
  std::uint32_t chunk_offset;
  std::uint16_t chunk_length;
  std::uint8_t chunk_data[kQLnkChunkMax];
  std::uint32_t state_acked_bytes;
  std::uint32_t probe_argument;
  std::uint32_t probe_key;
  std::uint8_t probe_replied_mask;
  std::uint8_t probe_ok;

  // RB_SYNC
  std::uint32_t rb_sync_epoch;
  std::uint32_t rb_sync_word0;
  std::uint32_t rb_sync_word1;
  std::uint32_t rb_sync_word2;
  std::uint8_t rb_sync_subject_slot;
  std::uint8_t rb_sync_kind;
  std::uint8_t rb_sync_flag;
  // RB_SEAL_ROWS; each row keeps its 9 wire bytes in a 10-byte entry.
  std::uint32_t seal_epoch;
  std::uint32_t seal_load_tick;
  std::uint32_t seal_target_tick;
  std::uint32_t seal_first_row;
  std::uint8_t seal_subject_slot;
  std::uint16_t seal_row_count;
  std::uint8_t seal_rows[kQLnkMaxSealRows][10];
  // RB_BASELINE
  std::uint32_t baseline_epoch;
  std::uint32_t baseline_load_tick;
  std::uint32_t baseline_master;
  std::uint32_t baseline_part0;
  std::uint32_t baseline_part1;
  std::uint32_t baseline_part2;
  // RB_POST
  std::uint8_t post_flag;
  std::uint32_t post_epoch;
  std::uint32_t post_target_tick;
  std::uint32_t post_digest;
  std::uint32_t post_spare;
  // RB_FRAME_COMMIT
  std::uint32_t commit_tick;
  std::uint32_t commit_digest;
  // RB_RESOLVED
  std::uint32_t resolved_tick;

  // MODSET and MODSET_ACK, terminated.
  char modset_text[kQLnkModsetTextMax];
  std::uint16_t modset_length;
  char modset_ack_text[kQLnkModsetAckTextMax];
  std::uint16_t modset_ack_length;
  std::uint8_t modset_ack_status;

  // SIO_MULTI_XFER, carried without being interpreted.
  std::uint8_t sio_value0;
  std::uint32_t sio_value1;
  std::uint16_t sio_value2;
  std::uint16_t sio_value3;
};

std::uint32_t qlnk_proto_checksum(const void* data, std::size_t length);
int qlnk_proto_is_rb_control(std::uint16_t type);
// Puts the input epoch into an untagged rollback-control datagram of
// `length` bytes: the new length (length + 2), or -1.
int qlnk_proto_tag_rb_epoch(std::uint8_t* datagram, std::size_t length, std::size_t capacity,
                            std::uint16_t epoch);
// 0 when the datagram is valid, -1 otherwise; `out` is filled as far as the
// checks got.
int qlnk_proto_decode(const std::uint8_t* datagram, std::size_t length, std::uint32_t magic, QLnkMsg* out);

int qlnk_proto_encode_hello(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                            std::uint8_t slot, std::uint8_t slot_count, std::uint8_t delay);
int qlnk_proto_encode_ready(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                            std::uint8_t slot);
int qlnk_proto_encode_start(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                            std::uint32_t first_tick);
int qlnk_proto_encode_input(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                            std::uint8_t slot, std::uint16_t input_epoch, std::uint32_t receive_tip,
                            const QLnkInputSample* entries, int count);
int qlnk_proto_encode_input_acks(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                 std::uint32_t match, std::uint8_t slot, std::uint16_t input_epoch,
                                 std::uint32_t receive_tip, const QLnkInputSample* entries, int count,
                                 const std::uint32_t* acks, int ack_count);
int qlnk_proto_encode_delay_sync(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                 std::uint32_t match, std::uint8_t delay, std::uint32_t tick);
int qlnk_proto_encode_input_confirm(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                    std::uint32_t match, std::uint8_t slot, std::uint16_t input_epoch,
                                    std::uint32_t tick, std::uint32_t row_checksum);
int qlnk_proto_encode_bye(std::uint8_t* out, std::size_t capacity, std::uint32_t magic, std::uint32_t match,
                          std::uint8_t slot);
int qlnk_proto_encode_state_begin(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint8_t op, std::uint8_t value,
                                  std::uint32_t transfer_id, std::uint32_t size, std::uint32_t blob_checksum);
int qlnk_proto_encode_state_chunk(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint32_t transfer_id,
                                  std::uint32_t offset, const std::uint8_t* data, std::size_t length);
int qlnk_proto_encode_state_ack(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                std::uint32_t match, std::uint8_t slot, std::uint32_t transfer_id,
                                std::uint32_t byte_count);
int qlnk_proto_encode_state_probe(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint8_t op, std::uint8_t value,
                                  std::uint32_t argument, std::uint32_t key);
int qlnk_proto_encode_state_probe_ex(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                     std::uint32_t match, std::uint8_t slot, std::uint8_t op,
                                     std::uint8_t value, std::uint32_t argument, std::uint32_t key,
                                     std::uint8_t replied_mask);
int qlnk_proto_encode_state_probe_reply(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                        std::uint32_t match, std::uint8_t slot, std::uint8_t op,
                                        std::uint8_t value, int ok, std::uint32_t argument,
                                        std::uint32_t key);
int qlnk_proto_encode_state_probe_done(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                       std::uint32_t match, std::uint8_t slot, std::uint8_t op,
                                       std::uint8_t value, std::uint32_t argument, std::uint32_t key);
int qlnk_proto_encode_sio_multi_xfer(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                     std::uint32_t match, std::uint8_t slot, std::uint8_t value0,
                                     std::uint32_t value1, std::uint16_t value2, std::uint16_t value3);
int qlnk_proto_encode_rb_sync(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                              std::uint32_t match, std::uint8_t slot, std::uint32_t epoch,
                              std::uint32_t word0, std::uint32_t word1, std::uint32_t word2,
                              std::uint8_t subject_slot, std::uint8_t kind, std::uint8_t flag);
// `rows` holds `count` rows of 9 bytes each.
int qlnk_proto_encode_rb_seal_rows(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                   std::uint32_t match, std::uint8_t slot, std::uint32_t epoch,
                                   std::uint32_t load_tick, std::uint32_t target_tick,
                                   std::uint8_t subject_slot, std::uint32_t first_row,
                                   const std::uint8_t* rows, int count);
int qlnk_proto_encode_rb_baseline(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint32_t epoch,
                                  std::uint32_t load_tick, std::uint32_t master, std::uint32_t part0,
                                  std::uint32_t part1, std::uint32_t part2);
int qlnk_proto_encode_rb_post(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                              std::uint32_t match, std::uint8_t slot, std::uint32_t epoch,
                              std::uint32_t target_tick, std::uint32_t digest, std::uint32_t spare, int flag);
int qlnk_proto_encode_rb_frame_commit(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                      std::uint32_t match, std::uint8_t slot, std::uint32_t tick,
                                      std::uint32_t digest);
int qlnk_proto_encode_rb_resolved(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                  std::uint32_t match, std::uint8_t slot, std::uint32_t resolved_tick);
int qlnk_proto_encode_modset(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                             std::uint32_t match, std::uint8_t slot, const char* text);
int qlnk_proto_encode_modset_ack(std::uint8_t* out, std::size_t capacity, std::uint32_t magic,
                                 std::uint32_t match, std::uint8_t slot, std::uint8_t status,
                                 const char* text);
