// The operating system's non-deterministic random source. Capabilities that
// must not be guessable by other code in the process are drawn from here;
// there is deliberately no seeded fallback.
#pragma once

#include <cstdint>

namespace korvane::platform {

// Fills `out` with 32 bits from the system's random source. False when the
// source cannot deliver (`out` is then left alone).
bool system_random_u32(std::uint32_t* out);

}  // namespace korvane::platform
