// libFuzzer harness for the self-heal overlay seal reader: any bytes as the
// text of a "<stem>.sum" file. Only the exact form the program writes may be
// accepted, and what is accepted must format back to the very same bytes;
// the keyed digest of an accepted seal is then computed over the input as
// source and library, without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "translator/overlay_compile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  korvane::OverlaySeal seal;
  if (!korvane::parse_overlay_seal(text, &seal)) return 0;
  if (korvane::format_overlay_seal(seal) != text) std::abort();
  if (seal.mac.size() != 64 || seal.source_sha1.size() != 40 || seal.dll_sha1.size() != 40) std::abort();
  static const std::vector<std::uint8_t> key(32, 0x5A);
  const std::string mac =
      korvane::overlay_seal_mac(key, seal, text, std::vector<std::uint8_t>(data, data + size));
  if (mac.size() != 64) std::abort();
  return 0;
}
