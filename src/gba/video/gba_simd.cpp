#include "gba/video/gba_simd.h"

#include <atomic>

namespace gba {

namespace {

// Process-wide, like the picks it limits.
std::atomic<SimdLevel> g_ceiling{SimdLevel::Avx512};

SimdLevel processor_level() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return SimdLevel::Avx512;
  if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
  if (__builtin_cpu_supports("ssse3")) return SimdLevel::Ssse3;
#endif
  return SimdLevel::Sse2;
}

}  // namespace

void set_simd_ceiling(SimdLevel ceiling) { g_ceiling.store(ceiling, std::memory_order_relaxed); }

SimdLevel simd_level() {
  static const SimdLevel processor = processor_level();
  const SimdLevel ceiling = g_ceiling.load(std::memory_order_relaxed);
  return processor < ceiling ? processor : ceiling;
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Sse2:
      return "sse2";
    case SimdLevel::Ssse3:
      return "ssse3";
    case SimdLevel::Avx2:
      return "avx2";
    case SimdLevel::Avx512:
      return "avx512";
  }
  return "sse2";
}

}  // namespace gba
