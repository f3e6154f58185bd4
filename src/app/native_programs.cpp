#include "app/native_programs.h"

#include <string>
#include <vector>

#include "base/checksums.h"

namespace korvane {

namespace {

// Function-local, so registration from any static initialiser finds it
// constructed whatever the order of initialisation between files.
std::vector<LinkedNativeProgram>& registry() {
  static std::vector<LinkedNativeProgram> programs;
  return programs;
}

}  // namespace

void register_linked_native_programs(const LinkedNativeProgram* programs, uint32_t count) {
  if (programs == nullptr) return;
  registry().insert(registry().end(), programs, programs + count);
}

std::span<const LinkedNativeProgram> linked_native_programs() { return registry(); }

const LinkedNativeProgram* find_linked_native_program(std::string_view sha1_hex) {
  if (sha1_hex.size() != 40) return nullptr;
  for (const LinkedNativeProgram& p : registry()) {
    if (p.image_sha1 != nullptr && base::sha1_text_matches(p.image_sha1, std::string(sha1_hex))) return &p;
  }
  return nullptr;
}

const LinkedNativeProgram* select_native_program_for_image(std::string_view sha1_hex) {
  const LinkedNativeProgram* chosen = find_linked_native_program(sha1_hex);
  runtime_select_native_program(chosen != nullptr ? chosen->program : nullptr);
  // Names of another cartridge's functions would only mislead.
  if (chosen != nullptr) {
    gba_symbol_register_cart(chosen->symbols, chosen->symbol_count);
  } else {
    gba_symbol_register_cart(nullptr, 0);
  }
  return chosen;
}

}  // namespace korvane
