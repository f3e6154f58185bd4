// libFuzzer harness for the PC menu's readers of outside text: each input
// is read as the player's "vorn_online.ini" and scanned as a "vorn_menu"
// request line by the debug command's field scanner (nothing is acted on,
// so no image is written and no socket is opened). The name read is at most
// 15 characters, and every text the reply would carry escapes to plain
// printable JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "game/pc_menu.h"

namespace {

void check_escaped(const std::string& text) {
  const std::string out = vornmenu::json_escape(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(out[i]);
    if (b < 0x20 || b >= 0x7F) std::abort();
    if (b == '"' && (i == 0 || out[i - 1] != '\\')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vornmenu::g_name = "Vorn";
  vornmenu::g_server = "127.0.0.1:27893";
  vornmenu::read_ini_text(text);
  if (vornmenu::g_name.empty() || vornmenu::g_name.size() > 15) std::abort();
  check_escaped(vornmenu::g_name);
  check_escaped(vornmenu::g_server);
  check_escaped(text);
  for (const char* key : {"cmd", "open", "key", "text", "render"}) {
    const std::string value = vornmenu::scan_field(text, key);
    if (value.size() > text.size() || value.find('"') != std::string::npos) std::abort();
    check_escaped(value);
  }
  for (const char* key : {"mx", "my"}) (void)vornmenu::scan_number(text, key);
  return 0;
}
