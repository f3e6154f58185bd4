// Guest addresses of the I/O registers the runtime's machine-bound tests
// write and read.
#pragma once

#include <cstdint>

namespace korvane::test {

constexpr std::uint32_t kDispstat = 0x04000004;
constexpr std::uint32_t kVcount = 0x04000006;
constexpr std::uint32_t kTm0Reload = 0x04000100;
constexpr std::uint32_t kTm0Control = 0x04000102;
constexpr std::uint32_t kDma3Source = 0x040000D4;
constexpr std::uint32_t kDma3Destination = 0x040000D8;
constexpr std::uint32_t kDma3Count = 0x040000DC;
constexpr std::uint32_t kIe = 0x04000200;
constexpr std::uint32_t kIf = 0x04000202;
constexpr std::uint32_t kIme = 0x04000208;
constexpr std::uint32_t kHaltCnt = 0x04000301;

}  // namespace korvane::test
