// overlay_one: one self-heal overlay of a cartridge function, built (or
// only loaded) into a cache folder, without running any machine.
//
//   overlay_one --rom FILE --pc ADDR --mode arm|thumb --cache BASE
//               [--backend gcc|tcc] [--load-only]
//
// The cartridge lies at 0x08000000; the library goes to
// BASE/<backend>/linux-x64/abi7-ram3. Prints "compiled <stem>",
// "loaded <stem>" or "error: <message>"; exit 0 or 1.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "number_arg.h"
#include "platform/platform.h"
#include "translator/overlay_compile.h"
#include "whole_file.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: overlay_one --rom FILE --pc ADDR --mode arm|thumb --cache BASE [--backend gcc|tcc] "
               "[--load-only]\n");
  return 1;
}

int error(const std::string& message) {
  std::printf("error: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::platform::set_argv0(argc > 0 ? argv[0] : nullptr);
  std::string rom, pc_text, mode, cache, backend_text = "gcc";
  bool load_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--rom")
      ok = value(&rom);
    else if (arg == "--pc")
      ok = value(&pc_text);
    else if (arg == "--mode")
      ok = value(&mode);
    else if (arg == "--cache")
      ok = value(&cache);
    else if (arg == "--backend")
      ok = value(&backend_text);
    else if (arg == "--load-only")
      load_only = true;
    else
      ok = false;
    if (!ok) return usage();
  }
  if (rom.empty() || pc_text.empty() || cache.empty() || (mode != "arm" && mode != "thumb") ||
      (backend_text != "gcc" && backend_text != "tcc"))
    return usage();
  const std::optional<uint32_t> pc = parse_number_arg(pc_text.c_str());
  if (!pc) return error("bad --pc value " + pc_text);

  std::vector<uint8_t> image;
  std::string read_error;
  if (!korvane::tools::read_whole_file(rom, image, read_error)) return error(read_error);

  korvane::OverlayWorkItem item;
  item.thumb = mode == "thumb";
  item.pc = *pc & ~1u;
  item.image = image.data();
  item.image_size = image.size();
  item.image_base = 0x08000000u;

  const korvane::HealBackend backend =
      backend_text == "tcc" ? korvane::HealBackend::Tcc : korvane::HealBackend::Gcc;
  GbaOverlayCallbacks table;
  korvane::overlay_fill_callbacks(&table);
  korvane::OverlayCompiled compiled;
  std::string message;
  const std::string dir = korvane::cache_dir_for(cache, backend);
  if (!korvane::overlay_compile_one(item, dir, &table, !load_only, backend, &compiled, &message))
    return error(message);
  std::printf("%s %08X_%08X_%c\n", load_only ? "loaded" : "compiled", compiled.pc, compiled.crc,
              compiled.thumb ? 't' : 'a');
  return 0;
}
