// State kept by mods, outside the machine model and the runtime.
//
// The registry holds up to 32 providers, each an id, a schema version and
// three callbacks. It writes one catalog of every provider's payload, which a
// save state carries as its optional "MODS" section, and checks and applies
// such a catalog when a state is loaded:
//
//   u32 format 1, u32 provider count, then per provider in registration
//   order: u16 id length (0..64), id bytes, u32 schema, u32 payload length
//   (at most 4 MiB), payload.
//
// Beside it stands an independent per-slot sidecar file, "GBAMODS1", holding
// one opaque payload bound to an identity text:
//
//   "GBAMODS1", u32 version 1, u32 identity length K (<= 256), u32 payload
//   length P (<= 16 MiB), u32 CRC-32 of the whole file with this field zero,
//   K identity bytes, P payload bytes.
//
// The program itself registers no provider and writes no sidecar; the
// mechanism is there for mods. Every failure returns false and replaces the
// error text (when not null) with one message beginning "mod state: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/snapshot_stream.h"

namespace korvane::debug {

// One provider, as the registering code fills it; the registry keeps a copy.
struct ModStateProvider {
  // Lower-case ASCII letters, digits, '.', '_' and '-', starting with a
  // letter or digit, 1 to 64 bytes. The registry keeps its own copy.
  const char* id = nullptr;
  // Version of the payload layout; a loaded catalog must carry the same.
  uint32_t schema = 0;
  // Handed back as the first argument of every callback.
  void* context = nullptr;
  // Appends the current state to the writer, which starts empty.
  bool (*serialize)(void* context, base::SnapshotWriter& w, std::string* error) = nullptr;
  // Checks a payload without applying anything. It must read the payload
  // whole: a record is accepted only when the reader is ok and at its end.
  bool (*preflight)(void* context, base::SnapshotReader& r, std::string* error) = nullptr;
  // Applies a payload that preflight accepted; judged by the reader alone.
  void (*restore)(void* context, base::SnapshotReader& r) = nullptr;
};

class ModStateRegistry {
 public:
  static constexpr uint32_t kCatalogFormat = 1;
  static constexpr size_t kMaxProviders = 32;
  static constexpr size_t kMaxIdBytes = 64;
  static constexpr uint32_t kMaxPayloadBytes = 4u * 1024 * 1024;

  struct Entry {
    ModStateProvider provider;
    // Every comparison and all writing use this copy, never provider.id.
    std::string id;
  };

  // In registration order.
  std::vector<Entry> entries;
  // Set by the first serialize or preflight and never cleared: a provider
  // that joined later would not match catalogs written or checked before.
  mutable bool closed = false;

  size_t provider_count() const { return entries.size(); }

  bool register_provider(const ModStateProvider& provider, std::string* error);

  // Appends the catalog to `w`. Closes registration, even when it fails;
  // after a failure the bytes already appended stay in `w`.
  bool serialize(base::SnapshotWriter& w, std::string* error) const;
  // Checks a catalog against the registered providers, calling each one's
  // preflight, without applying anything. Closes registration.
  bool preflight(base::SnapshotReader& r, std::string* error) const;
  // Applies a catalog that preflight accepted. A provider whose record fails
  // here has broken its contract after machine state was replaced, so the
  // process aborts.
  bool restore(base::SnapshotReader& r, std::string* error) const;
};

// The common reader behind preflight (check) and restore (apply).
bool parse_catalog(const ModStateRegistry& registry, base::SnapshotReader& r, bool check, bool apply,
                   std::string* error);

// The one registry of the process.
ModStateRegistry& global_mod_state_registry();
bool register_mod_state_provider(const ModStateProvider& provider, std::string* error);

// ---- Sidecar slots ----------------------------------------------------------

inline constexpr size_t kSidecarHeaderBytes = 24;
inline constexpr size_t kSidecarMaxIdentityBytes = 256;
inline constexpr size_t kSidecarMaxPayloadBytes = 16u * 1024 * 1024;

// Folds a slot key to the name of its files: 1 to 48 bytes of ASCII letters
// (folded to lower case), digits, '-' and '_', starting with a letter or
// digit. `out` is left untouched on failure.
bool canonical_mod_slot_key(const std::string& key, std::string* out, std::string* error);

// "E:" or "E:mods": a folder relative to the current folder of a drive,
// which would follow whatever that happens to be. Pure text test.
bool is_drive_relative_path(const std::string& path);

// Writes <dir>/<key>.mods through "<key>.tmp" flushed to disk, keeping the
// previous version as "<key>.bak".
bool write_mod_state_slot(const std::string& dir, const std::string& key, const std::string& identity,
                          const std::vector<uint8_t>& payload, std::string* error);
// Reads the slot's payload, falling back to the backup when the slot file is
// missing or damaged (but not when it belongs to another identity).
bool read_mod_state_slot(const std::string& dir, const std::string& key, const std::string& identity,
                         std::vector<uint8_t>* payload, std::string* error);

enum class SidecarReadResult { kRead, kMissing, kInvalid, kIdentityMismatch };
// Reads one sidecar file; only kRead writes `payload`.
SidecarReadResult read_sidecar_file(const std::string& path, const std::string& identity,
                                    std::vector<uint8_t>* payload);

}  // namespace korvane::debug
