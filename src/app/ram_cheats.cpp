#include "app/ram_cheats.h"

#include <cstdio>
#include <string>

#include "base/memory_map.h"
#include "base/quoted_text.h"
#include "gba/memory/gba_bus.h"

namespace korvane {

namespace {

constexpr std::uint64_t kEwramBase = korvane::base::kEwram.begin;
constexpr std::uint64_t kIwramBase = korvane::base::kIwram.begin;

// Whether [address, address + bytes) lies wholly in [base, base + size).
// Compared as offsets, so an address near 2^64 cannot wrap into range.
bool inside(std::uint64_t address, std::uint32_t bytes, std::uint64_t base, std::uint64_t size) {
  return address >= base && bytes <= size && address - base <= size - bytes;
}

// The host address of [address, address + bytes) when it lies wholly in one
// of the two work RAMs; null otherwise.
std::uint8_t* ram_pointer(gba::GbaBus& bus, std::uint64_t address, std::uint32_t bytes) {
  if (inside(address, bytes, kEwramBase, gba::GbaBus::kEwramSize))
    return bus.ewram.data() + (address - kEwramBase);
  if (inside(address, bytes, kIwramBase, gba::GbaBus::kIwramSize))
    return bus.iwram.data() + (address - kIwramBase);
  return nullptr;
}

}  // namespace

std::vector<RamCheat> parse_ram_cheats(const char* text, gba::GbaBus& bus) {
  std::vector<RamCheat> cheats;
  if (text == nullptr || *text == '\0') return cheats;
  const std::string list(text);
  std::size_t begin = 0;
  while (begin <= list.size()) {
    std::size_t end = list.find(';', begin);
    if (end == std::string::npos) end = list.size();
    const std::string token = list.substr(begin, end - begin);
    begin = end + 1;
    if (token.empty()) continue;

    // The list comes from the environment and may be of any length.
    const std::string quoted = base::quoted_text(token);
    unsigned long long address = 0;
    unsigned long bits = 0;
    unsigned long long value = 0;
    if (std::sscanf(token.c_str(), "%llx:%lu:%llx", &address, &bits, &value) != 3 ||
        (bits != 8 && bits != 16 && bits != 32)) {
      std::fprintf(stderr, "[korvane:runtime] invalid cheat ignored: %s\n", quoted.c_str());
      continue;
    }
    const auto bytes = static_cast<std::uint32_t>(bits / 8);
    std::uint8_t* host = ram_pointer(bus, address, bytes);
    if (host == nullptr) {
      std::fprintf(stderr, "[korvane:runtime] cheat outside RAM ignored: %s\n", quoted.c_str());
      continue;
    }
    cheats.push_back(RamCheat{host, bytes, static_cast<std::uint32_t>(value)});
  }
  std::fprintf(stderr, "[korvane:runtime] cheats=ENABLED count=%zu (validation only)\n", cheats.size());
  std::fflush(stderr);
  return cheats;
}

void apply_ram_cheats(const std::vector<RamCheat>& cheats) {
  for (const RamCheat& cheat : cheats) {
    for (std::uint32_t i = 0; i < cheat.bytes; ++i)
      cheat.host[i] = static_cast<std::uint8_t>(cheat.value >> (8 * i));
  }
}

}  // namespace korvane
