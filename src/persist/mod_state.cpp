#include "persist/mod_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/checksums.h"
#include "base/file_replace.h"
#include "platform/platform.h"

namespace korvane::debug {

namespace {

namespace fs = std::filesystem;

bool fail(std::string* error, const char* message) {
  if (error != nullptr) *error = message;
  return false;
}

bool is_lower_or_digit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool valid_provider_id(const char* id) {
  if (id == nullptr || id[0] == '\0') return false;
  const size_t length = std::strlen(id);
  if (length > ModStateRegistry::kMaxIdBytes) return false;
  if (!is_lower_or_digit(static_cast<unsigned char>(id[0]))) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (!is_lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

// ---- Registry ---------------------------------------------------------------

bool ModStateRegistry::register_provider(const ModStateProvider& provider, std::string* error) {
  if (closed) return fail(error, "mod state: registration is closed after first snapshot");
  if (entries.size() >= kMaxProviders) return fail(error, "mod state: provider limit reached");
  if (!valid_provider_id(provider.id) || provider.serialize == nullptr || provider.preflight == nullptr ||
      provider.restore == nullptr) {
    return fail(error, "mod state: invalid provider registration");
  }
  for (const Entry& e : entries) {
    if (e.id == provider.id) return fail(error, "mod state: duplicate provider id");
  }
  entries.push_back(Entry{provider, provider.id});
  return true;
}

bool ModStateRegistry::serialize(base::SnapshotWriter& w, std::string* error) const {
  closed = true;
  w.u32(kCatalogFormat);
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    base::SnapshotWriter payload;
    if (!e.provider.serialize(e.provider.context, payload, error)) return false;
    if (payload.data.size() > kMaxPayloadBytes) return fail(error, "mod state: provider payload too large");
    w.u16(static_cast<uint16_t>(e.id.size()));
    w.bytes(e.id.data(), e.id.size());
    w.u32(e.provider.schema);
    w.u32(static_cast<uint32_t>(payload.data.size()));
    w.bytes(payload.data.data(), payload.data.size());
  }
  return true;
}

bool ModStateRegistry::preflight(base::SnapshotReader& r, std::string* error) const {
  closed = true;
  return parse_catalog(*this, r, true, false, error);
}

bool ModStateRegistry::restore(base::SnapshotReader& r, std::string* error) const {
  return parse_catalog(*this, r, false, true, error);
}

bool parse_catalog(const ModStateRegistry& registry, base::SnapshotReader& r, bool check, bool apply,
                   std::string* error) {
  const uint32_t format = r.u32();
  const uint32_t count = r.u32();
  if (!r.ok || format != ModStateRegistry::kCatalogFormat || count != registry.entries.size()) {
    return fail(error, "mod state: catalog format or provider count mismatch");
  }
  if (registry.entries.empty()) {
    return r.at_end() ? true : fail(error, "mod state: trailing data in MODS section");
  }

  for (const ModStateRegistry::Entry& entry : registry.entries) {
    // Every length is checked against what is left before anything is
    // allocated, and before the id and schema are compared, so a damaged
    // length is reported as such.
    const uint16_t id_length = r.u16();
    if (!r.ok || id_length > ModStateRegistry::kMaxIdBytes || r.remaining() < id_length) {
      return fail(error, "mod state: invalid provider id in snapshot");
    }
    std::string id(id_length, '\0');
    r.bytes(id.data(), id_length);
    const uint32_t schema = r.u32();
    const uint32_t length = r.u32();
    if (!r.ok || length > ModStateRegistry::kMaxPayloadBytes || r.remaining() < length) {
      return fail(error, "mod state: invalid provider payload length");
    }
    // Records are matched by position: the catalog lists the providers in
    // the order they registered.
    if (id != entry.id || schema != entry.provider.schema) {
      return fail(error, "mod state: provider catalog/schema mismatch");
    }
    std::vector<uint8_t> payload(length);
    r.bytes(payload.data(), length);

    const ModStateProvider& p = entry.provider;
    std::string message;
    bool accepted = true;
    if (check) {
      base::SnapshotReader pr(payload.data(), payload.size());
      const bool ok = p.preflight(p.context, pr, &message);
      accepted = ok && pr.ok && pr.at_end();
    }
    if (accepted && apply) {
      base::SnapshotReader pr(payload.data(), payload.size());
      p.restore(p.context, pr);
      accepted = pr.ok && pr.at_end();
      if (!accepted) {
        // The check pass accepted these very bytes and machine state has
        // already been replaced: there is no consistent state to go back to.
        std::fprintf(stderr,
                     "mod state: provider %s rejected on restore the payload its preflight accepted\n",
                     entry.id.c_str());
        std::abort();
      }
    }
    if (!accepted) {
      if (error != nullptr)
        *error = message.empty() ? std::string("mod state: provider payload rejected") : message;
      return false;
    }
  }
  if (!r.ok || !r.at_end()) return fail(error, "mod state: trailing data in MODS section");
  return true;
}

ModStateRegistry& global_mod_state_registry() {
  static ModStateRegistry registry;
  return registry;
}

bool register_mod_state_provider(const ModStateProvider& provider, std::string* error) {
  return global_mod_state_registry().register_provider(provider, error);
}

// ---- Sidecar slots ----------------------------------------------------------

namespace {

constexpr char kSidecarMagic[8] = {'G', 'B', 'A', 'M', 'O', 'D', 'S', '1'};
constexpr uint32_t kSidecarVersion = 1;
constexpr size_t kSidecarMaxKeyBytes = 48;
constexpr size_t kCrcOffset = 20;
constexpr uint64_t kSidecarMaxFileBytes =
    kSidecarHeaderBytes + kSidecarMaxIdentityBytes + kSidecarMaxPayloadBytes;

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// CRC-32 of the image with its CRC field taken as zero.
uint32_t image_crc(std::vector<uint8_t> image) {
  std::memset(image.data() + kCrcOffset, 0, 4);
  return base::crc32(image.data(), image.size());
}

bool key_and_dir(const std::string& dir, const std::string& key, std::string* canonical, std::string* error) {
  if (!canonical_mod_slot_key(key, canonical, error)) return false;
  if (is_drive_relative_path(dir)) return fail(error, "mod state: drive-relative sidecar directory rejected");
  return true;
}

std::string slot_path(const std::string& dir, const std::string& key, const char* suffix) {
  return (fs::path(dir) / (key + suffix)).string();
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

}  // namespace

bool canonical_mod_slot_key(const std::string& key, std::string* out, std::string* error) {
  if (out == nullptr || key.empty() || key.size() > kSidecarMaxKeyBytes) {
    return fail(error, "mod state: invalid slot key");
  }
  std::string folded = key;
  for (char& ch : folded) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      ch = static_cast<char>(c - 'A' + 'a');
    } else if (!is_lower_or_digit(c) && c != '-' && c != '_') {
      return fail(error, "mod state: slot key contains unsafe characters");
    }
  }
  if (!is_lower_or_digit(static_cast<unsigned char>(folded[0]))) {
    return fail(error, "mod state: slot key must start alphanumeric");
  }
  *out = std::move(folded);
  return true;
}

bool is_drive_relative_path(const std::string& path) {
  if (path.size() < 2) return false;
  const unsigned char c = static_cast<unsigned char>(path[0]);
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (!letter || path[1] != ':') return false;
  return path.size() == 2 || (path[2] != '/' && path[2] != '\\');
}

bool write_mod_state_slot(const std::string& dir, const std::string& key, const std::string& identity,
                          const std::vector<uint8_t>& payload, std::string* error) {
  std::string canonical;
  if (!key_and_dir(dir, key, &canonical, error)) return false;
  if (identity.size() > kSidecarMaxIdentityBytes || payload.size() > kSidecarMaxPayloadBytes) {
    return fail(error, "mod state: sidecar identity or payload too large");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error, "mod state: cannot create sidecar directory");

  std::vector<uint8_t> image(kSidecarHeaderBytes + identity.size() + payload.size());
  std::memcpy(image.data(), kSidecarMagic, sizeof kSidecarMagic);
  put_u32(image.data() + 8, kSidecarVersion);
  put_u32(image.data() + 12, static_cast<uint32_t>(identity.size()));
  put_u32(image.data() + 16, static_cast<uint32_t>(payload.size()));
  if (!identity.empty()) std::memcpy(image.data() + kSidecarHeaderBytes, identity.data(), identity.size());
  if (!payload.empty()) {
    std::memcpy(image.data() + kSidecarHeaderBytes + identity.size(), payload.data(), payload.size());
  }
  put_u32(image.data() + kCrcOffset, base::crc32(image.data(), image.size()));

  const std::string slot = slot_path(dir, canonical, ".mods");
  const std::string tmp = slot_path(dir, canonical, ".tmp");
  const std::string backup = slot_path(dir, canonical, ".bak");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) return fail(error, "mod state: temporary sidecar write failed");
  }
  // The rename below must never put a file in place whose bytes are still
  // only in the system's cache.
  if (!platform::flush_file_to_disk(tmp)) {
    fs::remove(tmp, ec);
    return fail(error, "mod state: temporary sidecar flush failed");
  }
  if (path_exists(slot)) {
    fs::remove(backup, ec);
    fs::rename(slot, backup, ec);
    if (ec) {
      fs::remove(tmp, ec);
      return fail(error, "mod state: cannot make sidecar backup");
    }
  }
  fs::rename(tmp, slot, ec);
  if (ec) return fail(error, "mod state: atomic sidecar replacement failed (backup retained)");
  return true;
}

SidecarReadResult read_sidecar_file(const std::string& path, const std::string& identity,
                                    std::vector<uint8_t>* payload) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return SidecarReadResult::kMissing;
  // The size is checked before anything is allocated or read, and the file
  // is opened as every outside file is: a FIFO or device is refused at once.
  base::WholeFile file = base::read_whole_file(path, kSidecarMaxFileBytes);
  if (!file.ok() || file.bytes.size() < kSidecarHeaderBytes) return SidecarReadResult::kInvalid;
  const std::vector<uint8_t> image = std::move(file.bytes);
  const uint32_t k = get_u32(image.data() + 12);
  const uint32_t p = get_u32(image.data() + 16);
  if (std::memcmp(image.data(), kSidecarMagic, sizeof kSidecarMagic) != 0 ||
      get_u32(image.data() + 8) != kSidecarVersion || k > kSidecarMaxIdentityBytes ||
      p > kSidecarMaxPayloadBytes || image.size() != kSidecarHeaderBytes + uint64_t{k} + p) {
    return SidecarReadResult::kInvalid;
  }
  if (image_crc(image) != get_u32(image.data() + kCrcOffset)) return SidecarReadResult::kInvalid;
  if (k != identity.size() || std::memcmp(image.data() + kSidecarHeaderBytes, identity.data(), k) != 0) {
    return SidecarReadResult::kIdentityMismatch;
  }
  const uint8_t* start = image.data() + kSidecarHeaderBytes + k;
  payload->assign(start, start + p);
  return SidecarReadResult::kRead;
}

bool read_mod_state_slot(const std::string& dir, const std::string& key, const std::string& identity,
                         std::vector<uint8_t>* payload, std::string* error) {
  if (payload == nullptr) return fail(error, "mod state: null payload output");
  std::string canonical;
  if (!key_and_dir(dir, key, &canonical, error)) return false;
  switch (read_sidecar_file(slot_path(dir, canonical, ".mods"), identity, payload)) {
    case SidecarReadResult::kRead:
      return true;
    case SidecarReadResult::kIdentityMismatch:
      // Another identity's slot is not damage: its backup is no better.
      return fail(error, "mod state: sidecar identity mismatch");
    case SidecarReadResult::kMissing:
    case SidecarReadResult::kInvalid:
      break;
  }
  switch (read_sidecar_file(slot_path(dir, canonical, ".bak"), identity, payload)) {
    case SidecarReadResult::kRead:
      return true;
    case SidecarReadResult::kIdentityMismatch:
      return fail(error, "mod state: backup identity mismatch");
    case SidecarReadResult::kMissing:
    case SidecarReadResult::kInvalid:
      break;
  }
  return fail(error, "mod state: no valid sidecar slot");
}

}  // namespace korvane::debug
