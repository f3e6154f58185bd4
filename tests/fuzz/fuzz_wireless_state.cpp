// libFuzzer harness for the wireless domain's "GRFU" loader, which reads the
// bytes a peer sends. The bytes go to load_state of domains of one to three
// adapters. A refused blob must leave the domain as it was, an accepted one
// must save back to exactly the bytes given, and a state one domain accepted
// must be accepted by a second domain of the same size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "gba/link/gba_wireless.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (std::uint64_t adapters = 1; adapters <= 3; ++adapters) {
    gba::GbaWirelessDomain domain(adapters);
    const std::vector<std::uint8_t> before = domain.save_state();
    std::string error;
    const bool loaded = domain.load_state(bytes, &error);
    const std::vector<std::uint8_t> after = domain.save_state();
    if (!loaded) {
      if (after != before || error.empty()) std::abort();
      continue;
    }
    if (after.size() != size || !std::equal(after.begin(), after.end(), bytes.begin())) std::abort();
    gba::GbaWirelessDomain second(adapters);
    if (!second.load_state(after, nullptr) || second.save_state() != after) std::abort();
  }
  return 0;
}
