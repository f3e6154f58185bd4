#include "app/mod_state.h"

#include "app/snapshot_stream.h"

namespace korvane::debug {

namespace {

void set_error(std::string* error, const char* message) {
  if (error != nullptr) *error = message;
}

}  // namespace

bool ModStateRegistry::preflight(const uint8_t* data, size_t size, std::string* error) const {
  SnapshotReader r(data, size);
  const uint32_t format = r.u32();
  const uint32_t count = r.u32();
  if (!r.ok || format != kCatalogFormat || count != provider_count()) {
    set_error(error, "mod state: catalog format or provider count mismatch");
    return false;
  }
  // With no providers there are no records to read: the body must end here.
  if (!r.at_end()) {
    set_error(error, "mod state: trailing data in MODS section");
    return false;
  }
  return true;
}

ModStateRegistry& global_mod_state_registry() {
  static ModStateRegistry registry;
  return registry;
}

}  // namespace korvane::debug
