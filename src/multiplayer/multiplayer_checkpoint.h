// Paired checkpoints: the exact session state at one tick, held byte for byte
// alike by every player of a match, and the "GBCA" archive in which a player
// keeps it for a later resume.
//
// "GBCA" version 1, little-endian:
//   0       "GBCA", the byte 1, three zero bytes
//   8       the run identity text (u32 length, at most 1,024 bytes)
//   12 + L  u32 checkpoint tick
//   16 + L  SHA-1 of the state bytes
//   36 + L  the state (u32 length S, 1 to 8 MiB, then S bytes)
//   40+L+S  SHA-1 of every byte before it
//
// The checkpoint agreement's own proposal record, "GBCP" version 1, names the
// same identity, tick and state digest without the state:
//   0       "GBCP", the byte 1, three zero bytes (read as one u32 that is 1)
//   8       the run identity text
//   12 + L  u32 checkpoint tick
//   16 + L  SHA-1 of the state bytes
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "multiplayer/multiplayer_netplay.h"

namespace korvane {

// The largest state a checkpoint archive holds.
inline constexpr std::uint32_t kGbaCheckpointStateBound = 0x800000;
// The sizes of archive a reader accepts.
inline constexpr std::uint64_t kGbaCheckpointArchiveMinBytes = 20;
inline constexpr std::uint64_t kGbaCheckpointArchiveMaxBytes = 8389708;
// The largest proposal a peer accepts from the host.
inline constexpr std::uint64_t kGbaCheckpointProposalMaxBytes = 1100;

// The "GBCA" bytes of `checkpoint` for the run `identity`. Throws
// std::invalid_argument "state vector exceeds bound" for an identity over
// 1,024 bytes or a state over 8 MiB.
std::vector<std::uint8_t> gba_encode_checkpoint_archive(const std::string& identity,
                                                        const GbaConfirmedCheckpoint& checkpoint);

// Reads a "GBCA" archive written for `identity` into `checkpoint`. The trailer
// digest is checked before anything else is parsed. On success the error text
// (when given) is cleared; on failure `checkpoint` is left as it was and the
// error text receives the reason. Never throws.
bool gba_decode_checkpoint_archive(std::span<const std::uint8_t> archive, const std::string& identity,
                                   GbaConfirmedCheckpoint& checkpoint, std::string* error = nullptr);

namespace checkpoint_detail {

// The agreement's proposal record of `checkpoint` for `identity`.
std::vector<std::uint8_t> proposal(const std::string& identity, const GbaConfirmedCheckpoint& checkpoint);

// What a proposal names besides the identity.
struct ProposalFields {
  std::uint32_t tick = 0;
  base::Sha1Digest digest;
};

// Reads a proposal that must name `identity` and end after its digest.
// Throws std::invalid_argument with the reason.
ProposalFields read_proposal(std::span<const std::uint8_t> bytes, const std::string& identity);

}  // namespace checkpoint_detail

}  // namespace korvane
