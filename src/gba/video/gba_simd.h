// Which vector instructions the rasterizer and the frame output may use.
// Each of their wide paths is picked once per process, the first time it
// runs, from what the processor offers; a ceiling set before the first line
// is drawn holds them below a level, so benchmarks can measure the AVX2 and
// the SSE paths on a processor that has AVX-512 as well.
#pragma once

#include <cstdint>

namespace gba {

enum class SimdLevel : uint8_t { Sse2, Ssse3, Avx2, Avx512 };

// Holds every later pick at or below `ceiling`; picks already made stay.
void set_simd_ceiling(SimdLevel ceiling);
// The widest level both the processor and the ceiling allow (the AVX-512
// paths also need the extensions each of them names).
SimdLevel simd_level();
// "sse2", "ssse3", "avx2" or "avx512".
const char* simd_level_name(SimdLevel level);

}  // namespace gba
