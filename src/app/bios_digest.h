// The console BIOS dump this program supports, identified by the published
// digests of the retail boot ROM. These are facts written down here, never
// computed from a dump: the program ships no BIOS. The configuration's
// default expected digest and the netplay agreement both use them.
#pragma once

#include <cstdint>

namespace korvane {

inline constexpr char kRetailBiosSha1[] = "300c20df6731a33952ded8c436f7f186d25d3492";
inline constexpr std::uint32_t kRetailBiosCrc32 = 0x81977335u;

}  // namespace korvane
