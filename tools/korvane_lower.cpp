// korvane_lower: prints what the code emitter makes of one instruction, so a
// developer can read the translated text of an encoding without building a
// whole function around it.
//
//   korvane_lower --arm ADDRESS WORD
//   korvane_lower --thumb ADDRESS HALFWORD
//
// The first line is the decoder's instruction text; the lowered statements
// follow, as emitted at that fixed address with an empty code generation
// context (no names, labels or hooks). Numbers are decimal or hexadecimal
// with 0x.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/codegen_ctx.h"
#include "armv4t/instr_text.h"
#include "armv4t/lowering.h"
#include "armv4t/thumb_decoder.h"

namespace {

constexpr const char* kUsage =
    "usage: korvane_lower --arm ADDRESS WORD\n"
    "       korvane_lower --thumb ADDRESS HALFWORD\n"
    "numbers are decimal or hexadecimal with 0x\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "korvane_lower: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Decimal, or hexadecimal after "0x"/"0X"; the whole text must be the number
// and it must not exceed `max`.
std::optional<uint32_t> parse_number(const char* text, uint32_t max) {
  unsigned base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (*text == '\0') return std::nullopt;
  uint64_t value = 0;
  for (; *text; ++text) {
    const char c = *text;
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * base + digit;
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage_error("expected a mode, an address and one encoding");
  const std::string mode = argv[1];
  if (mode != "--arm" && mode != "--thumb") return usage_error("unknown mode '" + mode + "'");
  const bool thumb = mode == "--thumb";
  const auto address = parse_number(argv[2], UINT32_MAX);
  if (!address) return usage_error(std::string("bad address '") + argv[2] + "'");
  if ((*address & (thumb ? 1u : 3u)) != 0)
    return usage_error(std::string("address '") + argv[2] + "' is not aligned to the instruction size");
  const auto encoding = parse_number(argv[3], thumb ? 0xFFFFu : UINT32_MAX);
  if (!encoding)
    return usage_error(std::string("bad ") + (thumb ? "halfword" : "word") + " '" + argv[3] + "'");

  const armv4t::Instr in = thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(*encoding), *address)
                                 : armv4t::ArmDecoder::decode(*encoding, *address);
  const armv4t::CodegenCtx ctx{};
  std::string text;
  try {
    text = armv4t::emit_reference_instr(in, ctx, nullptr);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "korvane_lower: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", armv4t::format_ir(in).c_str());
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
