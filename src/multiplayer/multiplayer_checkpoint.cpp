#include "multiplayer/multiplayer_checkpoint.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "gba/link/simulation_archive.h"

namespace korvane {

namespace {

using Writer = gba::SimulationArchive<false>;
using Reader = gba::SimulationArchive<true>;

constexpr std::uint8_t kArchiveMagic[4] = {'G', 'B', 'C', 'A'};
constexpr std::uint8_t kProposalMagic[4] = {'G', 'B', 'C', 'P'};
constexpr std::size_t kDigestBytes = 20;

[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

void write_header(Writer& w, const std::uint8_t (&magic)[4]) {
  w.region(magic, sizeof magic);
  const std::uint8_t version[4] = {1, 0, 0, 0};
  w.region(version, sizeof version);
}

void write_digest(Writer& w, const base::Sha1Digest& digest) { w.region(digest.bytes.data(), kDigestBytes); }

// The magic and the version word of either record: the four magic bytes, then
// the u32 1 (a version byte of 1 followed by three zero bytes).
void read_header(Reader& r, const std::uint8_t (&magic)[4]) {
  if (r.remaining() < 4) refuse("truncated simulation state");
  if (std::memcmp(r.input.data() + r.position, magic, 4) != 0) refuse("simulation state identity mismatch");
  r.position += 4;
  if (r.remaining() < 4) refuse("truncated simulation state");
  std::uint32_t version = 0;
  r.value(version);
  if (version != 1) refuse("simulation state identity mismatch");
}

base::Sha1Digest read_digest(Reader& r) {
  if (r.remaining() < kDigestBytes) refuse("truncated simulation state");
  base::Sha1Digest digest;
  std::memcpy(digest.bytes.data(), r.input.data() + r.position, kDigestBytes);
  r.position += kDigestBytes;
  return digest;
}

base::Sha1Digest digest_of(const std::vector<std::uint8_t>& bytes) {
  return base::sha1(bytes.data(), bytes.size());
}

}  // namespace

std::vector<std::uint8_t> gba_encode_checkpoint_archive(const std::string& identity,
                                                        const GbaConfirmedCheckpoint& checkpoint) {
  Writer w;
  write_header(w, kArchiveMagic);
  w.text_identity(identity);
  w.value(checkpoint.tick);
  write_digest(w, digest_of(checkpoint.state));
  w.vector(checkpoint.state, kGbaCheckpointStateBound);
  write_digest(w, digest_of(w.output));
  return std::move(w.output);
}

bool gba_decode_checkpoint_archive(std::span<const std::uint8_t> archive, const std::string& identity,
                                   GbaConfirmedCheckpoint& checkpoint, std::string* error) {
  try {
    if (archive.size() < kGbaCheckpointArchiveMinBytes || archive.size() > kGbaCheckpointArchiveMaxBytes)
      refuse("invalid paired checkpoint archive size");
    // The trailer guards everything before it, so nothing of a damaged file
    // is interpreted at all.
    const std::span<const std::uint8_t> body = archive.first(archive.size() - kDigestBytes);
    const base::Sha1Digest trailer = base::sha1(body.data(), body.size());
    if (std::memcmp(trailer.bytes.data(), archive.data() + body.size(), kDigestBytes) != 0)
      refuse("paired checkpoint archive checksum mismatch");

    Reader r(body);
    read_header(r, kArchiveMagic);
    r.text_identity(identity);
    GbaConfirmedCheckpoint read;
    r.value(read.tick);
    const base::Sha1Digest stored = read_digest(r);
    r.vector(read.state, kGbaCheckpointStateBound);
    if (read.state.empty() || r.remaining() != 0 || digest_of(read.state) != stored)
      refuse("invalid paired checkpoint archive");

    checkpoint = std::move(read);
    if (error != nullptr) error->clear();
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

namespace checkpoint_detail {

std::vector<std::uint8_t> proposal(const std::string& identity, const GbaConfirmedCheckpoint& checkpoint) {
  Writer w;
  write_header(w, kProposalMagic);
  w.text_identity(identity);
  w.value(checkpoint.tick);
  write_digest(w, digest_of(checkpoint.state));
  return std::move(w.output);
}

ProposalFields read_proposal(std::span<const std::uint8_t> bytes, const std::string& identity) {
  Reader r(bytes);
  read_header(r, kProposalMagic);
  r.text_identity(identity);
  ProposalFields fields;
  r.value(fields.tick);
  fields.digest = read_digest(r);
  if (r.remaining() != 0) refuse("trailing checkpoint proposal data");
  return fields;
}

}  // namespace checkpoint_detail

}  // namespace korvane
