// Number arguments of the developer tools: decimal, or hexadecimal after
// "0x"/"0X"; the whole text must be the number and it must fit `max`. A
// leading 0 does not mean octal here.
#pragma once

#include <cstdint>
#include <optional>

inline std::optional<uint32_t> parse_number_arg(const char* text, uint32_t max = UINT32_MAX) {
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (*text == '\0') return std::nullopt;
  uint64_t value = 0;
  for (; *text; ++text) {
    int digit;
    const char c = *text;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}
