// The mod-state registry: the catalog of mod-state providers that a save
// state carries as its optional "MODS" section.
//
// No provider exists in this program yet, so the registry is always empty:
// saves write no MODS section, and a MODS section in a loaded state must be
// the empty catalog (format 1, no entries) to be accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::debug {

class ModStateRegistry {
 public:
  static constexpr uint32_t kCatalogFormat = 1;

  size_t provider_count() const { return 0; }

  // Checks a MODS body against the registered providers without changing
  // anything. On failure `error` (when not null) receives the reason.
  bool preflight(const uint8_t* data, size_t size, std::string* error) const;
};

// The one registry of the process.
ModStateRegistry& global_mod_state_registry();

}  // namespace korvane::debug
