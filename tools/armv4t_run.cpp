// armv4t_run: runs a flat guest binary on the reference interpreter alone,
// without the console, until its first software interrupt. Self-checking
// guest programs leave their failure count in r0, so this is how the
// interpreter is checked against code the toolchain assembled.
//
//   armv4t_run IMAGE --base ADDRESS [--thumb]
//
// The image is loaded at ADDRESS; 256 KiB of RAM sit at 0x02000000 and
// 32 KiB at 0x03000000 (the image wins where they overlap). Execution starts
// at ADDRESS in System mode, in Thumb state with --thumb, with SP 0x03007F00.
// Unmapped reads give 0 and unmapped writes are dropped.
//
// Prints "selftest failures=<r0> insns=<count>" at the first SWI and exits
// 0 when r0 is 0, else 1. An undefined instruction or one the interpreter
// does not execute prints its text and exits 2. Bad arguments or an
// unreadable image exit 3.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/bus.h"
#include "armv4t/instr_text.h"
#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"
#include "number_arg.h"
#include "whole_file.h"

namespace {

constexpr const char* kUsage =
    "usage: armv4t_run IMAGE --base ADDRESS [--thumb]\n"
    "ADDRESS is decimal or hexadecimal with 0x\n";

constexpr int kExitBadUsage = 3;

// Plain memory with no wait states: a few regions, the first match wins.
class FlatBus final : public armv4t::Bus {
 public:
  FlatBus() { ask_timing = false; }

  void add_region(uint32_t base, std::vector<uint8_t> bytes) { regions_.push_back({base, std::move(bytes)}); }

  uint8_t read8(uint32_t addr) override { return static_cast<uint8_t>(load(addr, 1)); }
  uint16_t read16(uint32_t addr) override { return static_cast<uint16_t>(load(addr, 2)); }
  uint32_t read32(uint32_t addr) override { return load(addr, 4); }
  void write8(uint32_t addr, uint8_t v) override { store(addr, 1, v); }
  void write16(uint32_t addr, uint16_t v) override { store(addr, 2, v); }
  void write32(uint32_t addr, uint32_t v) override { store(addr, 4, v); }

 private:
  struct Region {
    uint32_t base;
    std::vector<uint8_t> bytes;
  };

  uint8_t* find(uint32_t addr, uint32_t size) {
    for (Region& r : regions_) {
      const uint64_t offset = static_cast<uint64_t>(addr) - r.base;
      if (addr >= r.base && offset + size <= r.bytes.size()) return r.bytes.data() + offset;
    }
    return nullptr;
  }
  uint32_t load(uint32_t addr, uint32_t size) {
    const uint8_t* p = find(addr, size);
    if (!p) return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
  }
  void store(uint32_t addr, uint32_t size, uint32_t v) {
    uint8_t* p = find(addr, size);
    if (!p) return;
    for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  std::vector<Region> regions_;
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "armv4t_run: %s\n%s", message.c_str(), kUsage);
  return kExitBadUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const char* image_path = nullptr;
  std::optional<uint32_t> base;
  bool thumb = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--base") == 0) {
      if (i + 1 >= argc) return usage_error("--base needs an address");
      base = parse_number_arg(argv[++i]);
      if (!base) return usage_error(std::string("bad base address '") + argv[i] + "'");
    } else if (std::strcmp(argv[i], "--thumb") == 0) {
      thumb = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage_error(std::string("unknown option '") + argv[i] + "'");
    } else if (image_path) {
      return usage_error(std::string("more than one image: '") + argv[i] + "'");
    } else {
      image_path = argv[i];
    }
  }
  if (!image_path) return usage_error("no image given");
  if (!base) return usage_error("--base is required");

  std::vector<uint8_t> image;
  std::string error;
  if (!korvane::tools::read_whole_file(image_path, image, error)) {
    std::fprintf(stderr, "armv4t_run: %s\n", error.c_str());
    return kExitBadUsage;
  }
  if (image.empty()) {
    std::fprintf(stderr, "armv4t_run: %s is empty\n", image_path);
    return kExitBadUsage;
  }
  if (static_cast<uint64_t>(*base) + image.size() > (uint64_t{1} << 32)) {
    std::fprintf(stderr, "armv4t_run: %s (%zu bytes) does not fit above 0x%08" PRIx32 "\n", image_path,
                 image.size(), *base);
    return kExitBadUsage;
  }

  FlatBus bus;
  bus.add_region(*base, std::move(image));
  bus.add_region(0x02000000, std::vector<uint8_t>(256 * 1024));
  bus.add_region(0x03000000, std::vector<uint8_t>(32 * 1024));

  armv4t::CPUState state{};
  state.cpsr.mode = armv4t::kModeSystem;
  state.cpsr.t = thumb;
  state.thumb = thumb;
  state.r[13] = 0x03007F00;
  state.r[15] = *base;

  uint64_t count = 0;
  for (;;) {
    const uint32_t pc = state.r[15];
    const armv4t::Instr in = state.thumb ? armv4t::ThumbDecoder::decode(bus.read16(pc & ~1u), pc)
                                         : armv4t::ArmDecoder::decode(bus.read32(pc & ~3u), pc);
    const armv4t::StepResult result = armv4t::Interpreter::step(state, bus, in, nullptr);
    ++count;
    switch (result) {
      case armv4t::StepResult::Swi:
        std::printf("selftest failures=%" PRIu32 " insns=%" PRIu64 "\n", state.r[0], count);
        return state.r[0] == 0 ? 0 : 1;
      case armv4t::StepResult::Undefined:
      case armv4t::StepResult::NotImplemented:
        std::printf("%s\n", armv4t::format_ir(in).c_str());
        std::fprintf(stderr, "armv4t_run: stopped on %s after %" PRIu64 " instructions\n",
                     result == armv4t::StepResult::Undefined
                         ? "an undefined instruction"
                         : "an instruction the interpreter does not execute",
                     count - 1);
        return 2;
      default:
        break;
    }
  }
}
