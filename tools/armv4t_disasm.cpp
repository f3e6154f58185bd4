// armv4t_disasm: prints the decoder's view of ARM or Thumb code, one
// instruction text per line, so a developer can check what the interpreter
// and the emitter will see for a word or a stretch of a guest image.
//
//   armv4t_disasm --arm ADDRESS WORD...         words at ADDRESS, ADDRESS+4, ...
//   armv4t_disasm --thumb ADDRESS HALFWORD...   halfwords at ADDRESS, ADDRESS+2, ...
//   armv4t_disasm --arm-bin FILE [--base ADDRESS]
//   armv4t_disasm --thumb-bin FILE [--base ADDRESS]
//
// Numbers are decimal or hexadecimal with 0x. A raw binary is read as
// little-endian; a trailing part of an instruction is reported and left out.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/instr_text.h"
#include "armv4t/thumb_decoder.h"
#include "number_arg.h"

namespace {

constexpr const char* kUsage =
    "usage: armv4t_disasm --arm ADDRESS WORD...\n"
    "       armv4t_disasm --thumb ADDRESS HALFWORD...\n"
    "       armv4t_disasm --arm-bin FILE [--base ADDRESS]\n"
    "       armv4t_disasm --thumb-bin FILE [--base ADDRESS]\n"
    "numbers are decimal or hexadecimal with 0x\n";

int usage_error(const char* fmt, const char* arg) {
  std::fputs("armv4t_disasm: ", stderr);
  std::fprintf(stderr, fmt, arg);
  std::fputs("\n", stderr);
  std::fputs(kUsage, stderr);
  return 2;
}

void print_line(const armv4t::Instr& in) {
  const std::string text = armv4t::format_ir(in);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

int decode_arguments(bool thumb, int argc, char** argv) {
  if (argc < 4) return usage_error("%s needs an address and at least one value", argv[1]);
  const auto address = parse_number_arg(argv[2], UINT32_MAX);
  if (!address) return usage_error("bad address '%s'", argv[2]);
  // Check every value before printing anything.
  std::vector<uint32_t> values;
  for (int i = 3; i < argc; ++i) {
    const auto value = parse_number_arg(argv[i], thumb ? 0xFFFFu : UINT32_MAX);
    if (!value)
      return usage_error(thumb ? "bad halfword '%s' (0..0xffff)" : "bad word '%s' (0..0xffffffff)", argv[i]);
    values.push_back(*value);
  }
  uint32_t pc = *address;
  for (uint32_t value : values) {
    print_line(thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(value), pc)
                     : armv4t::ArmDecoder::decode(value, pc));
    pc += thumb ? 2 : 4;
  }
  return 0;
}

int decode_file(bool thumb, const char* path, uint32_t base) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    std::fprintf(stderr, "armv4t_disasm: cannot open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  const size_t step = thumb ? 2 : 4;
  unsigned char buf[4096];
  size_t held = 0;
  uint32_t pc = base;
  bool read_error = false;
  for (;;) {
    const size_t got = std::fread(buf + held, 1, sizeof(buf) - held, file);
    if (got == 0) {
      read_error = std::ferror(file) != 0;
      break;
    }
    held += got;
    size_t at = 0;
    for (; at + step <= held; at += step) {
      if (thumb) {
        const auto hw = static_cast<uint16_t>(buf[at] | buf[at + 1] << 8);
        print_line(armv4t::ThumbDecoder::decode(hw, pc));
      } else {
        const uint32_t word = static_cast<uint32_t>(buf[at]) | static_cast<uint32_t>(buf[at + 1]) << 8 |
                              static_cast<uint32_t>(buf[at + 2]) << 16 |
                              static_cast<uint32_t>(buf[at + 3]) << 24;
        print_line(armv4t::ArmDecoder::decode(word, pc));
      }
      pc += static_cast<uint32_t>(step);
    }
    std::memmove(buf, buf + at, held - at);
    held -= at;
  }
  std::fclose(file);
  if (read_error) {
    std::fprintf(stderr, "armv4t_disasm: error reading %s\n", path);
    return 1;
  }
  if (held != 0)
    std::fprintf(stderr, "armv4t_disasm: %s: last %zu byte(s) do not make a whole instruction; not shown\n",
                 path, held);
  return 0;
}

int decode_binary(bool thumb, int argc, char** argv) {
  const char* path = nullptr;
  uint32_t base = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--arm-bin") == 0 || std::strcmp(argv[i], "--thumb-bin") == 0) {
      if (path) return usage_error("%s given twice", "a binary");
      if (i + 1 >= argc) return usage_error("%s needs a file", argv[i]);
      path = argv[++i];
    } else if (std::strcmp(argv[i], "--base") == 0) {
      if (i + 1 >= argc) return usage_error("%s needs an address", argv[i]);
      const auto value = parse_number_arg(argv[++i], UINT32_MAX);
      if (!value) return usage_error("bad base address '%s'", argv[i]);
      base = *value;
    } else {
      return usage_error("unexpected argument '%s'", argv[i]);
    }
  }
  return decode_file(thumb, path, base);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The mode option may follow --base, so look for it anywhere.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--arm-bin") == 0) return decode_binary(false, argc, argv);
    if (std::strcmp(argv[i], "--thumb-bin") == 0) return decode_binary(true, argc, argv);
  }
  if (std::strcmp(argv[1], "--arm") == 0) return decode_arguments(false, argc, argv);
  if (std::strcmp(argv[1], "--thumb") == 0) return decode_arguments(true, argc, argv);
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage_error("unknown option '%s'", argv[1]);
}
