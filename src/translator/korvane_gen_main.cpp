// korvane_gen: the offline generator. Translates a cartridge or the
// stand-in BIOS into the sources of a program (functions, dispatch table,
// RAM-code templates, symbol map) under one output directory.
//
//   korvane_gen --rom CART --config TOML --out DIR [--namespace NS]
//   korvane_gen --bios IMAGE --config TOML --out DIR [--namespace NS]
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/file_replace.h"
#include "base/memory_map.h"
#include "translator/generator.h"

namespace {

constexpr uint32_t kCartBase = korvane::base::kCartridge.begin;
// 32 MiB, or 33554432 bytes; a file of exactly this size is still accepted.
constexpr uint64_t kCartMax = 32u << 20;
constexpr uint64_t kBiosMax = korvane::base::kBios.size();

int usage() {
  std::fprintf(stderr,
               "usage: korvane_gen --rom CART --config TOML --out DIR [--namespace NS]\n"
               "       korvane_gen --bios IMAGE --config TOML --out DIR [--namespace NS]\n");
  return 2;
}

// Reads the whole file into out, which is resized only after the size has passed its limits, so an
// oversized file costs no memory. The error pointer must be valid, as it is written without a
// test.
bool read_image(const std::string& path, uint64_t max, std::vector<uint8_t>* out, std::string* error) {
  if (!korvane::debug::check_input_file(path, max, error)) return false;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  const std::streamoff size = in.tellg();
  // The signed test comes first: tellg gives -1 on failure, which the cast would turn into a huge
  // unsigned number. An empty file is refused here as well.
  if (size <= 0 || static_cast<uint64_t>(size) > max) {
    *error = path + ": " + std::to_string(static_cast<long long>(size)) + " bytes; expected 1 to " +
             std::to_string(max);
    return false;
  }
  out->resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out->data()), size);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rom, bios, config_path, out_dir, name_space;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option maps to the string that receives its value, and a null slot marks an unknown
    // option. The loop then handles all five options alike.
    std::string* slot = arg == "--rom"         ? &rom
                        : arg == "--bios"      ? &bios
                        : arg == "--config"    ? &config_path
                        : arg == "--out"       ? &out_dir
                        : arg == "--namespace" ? &name_space
                                               : nullptr;
    if (!slot) {
      std::fprintf(stderr, "korvane_gen: unknown option %s\n", argv[i]);
      return usage();
    }
    // A filled slot means the option was already given, so "--rom a --rom b" is refused rather
    // than the last one winning.
    if (i + 1 >= argc || !slot->empty()) {
      std::fprintf(stderr, "korvane_gen: %s needs one value\n", argv[i]);
      return usage();
    }
    *slot = argv[++i];
    // Empty must keep meaning "not given", both for the repeat test above and for the checks after
    // the loop, so an empty value cannot be accepted.
    if (slot->empty()) {
      std::fprintf(stderr, "korvane_gen: %s needs a non-empty value\n", arg.c_str());
      return usage();
    }
  }
  // The two empty() results are equal when both images or neither are named; exactly one of them
  // must be given.
  if (rom.empty() == bios.empty() || config_path.empty() || out_dir.empty()) return usage();

  korvane::GeneratorOptions options;
  options.bios = !bios.empty();
  // The default guarantees at least one character, which the first-character test below relies on.
  options.name_space = !name_space.empty() ? name_space : options.bios ? "bios" : "cart";
  // The namespace is written into the generated sources as it stands.
  bool identifier = !std::isdigit(static_cast<unsigned char>(options.name_space[0]));
  // The cast matters because isalnum is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char c : options.name_space)
    identifier = identifier && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  // The two causes get separate messages: "9lives" is not an identifier, while "int" is well
  // formed but reserved. Like the usage errors this exits with 2; failures in the later steps exit
  // with 1.
  if (!identifier || korvane::reserved_identifier(options.name_space)) {
    std::fprintf(stderr, "korvane_gen: --namespace: %s\n",
                 identifier ? "reserved word" : "not a C identifier");
    return 2;
  }

  std::string error;
  korvane::GeneratorConfig config;
  // The configuration is loaded before the image, so a mistake in it is reported without reading
  // the image at all.
  if (!korvane::load_generator_config(config_path, &config, &error)) {
    std::fprintf(stderr, "korvane_gen: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> image;
  if (!read_image(options.bios ? bios : rom, options.bios ? kBiosMax : kCartMax, &image, &error)) {
    std::fprintf(stderr, "korvane_gen: %s\n", error.c_str());
    return 1;
  }
  // A file that is no cartridge would translate into noise; say so now,
  // while the build can still name it.
  if (!options.bios && !korvane::check_cartridge_image(image.data(), image.size(), &error)) {
    std::fprintf(stderr, "korvane_gen: %s: %s\n", rom.c_str(), error.c_str());
    return 1;
  }
  korvane::GeneratedProgram program;
  // The BIOS image is based at address 0 and a cartridge at kCartBase. Because of the short
  // circuit, nothing is written to out_dir through write_generated_program unless generation
  // succeeded.
  if (!korvane::generate_program(image.data(), image.size(), options.bios ? 0 : kCartBase, config, options,
                                 &program, &error) ||
      !korvane::write_generated_program(program, out_dir, &error)) {
    std::fprintf(stderr, "korvane_gen: %s\n", error.c_str());
    return 1;
  }
  // The summary is the only thing main itself prints to standard output; its errors go to stderr,
  // so a build script can capture the two apart.
  std::printf("%s\n", program.summary().c_str());
  return 0;
}
