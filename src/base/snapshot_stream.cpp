#include "base/snapshot_stream.h"

#include <cstring>

namespace korvane::base {

void SnapshotWriter::bytes(const void* p, size_t n) {
  if (n == 0) return;
  const auto* src = static_cast<const uint8_t*>(p);
  data.insert(data.end(), src, src + n);
}

void SnapshotReader::bytes(void* dst, size_t n) {
  if (n == 0) return;
  if (remaining() < n) {
    std::memset(dst, 0, n);
    ok = false;
    return;
  }
  std::memcpy(dst, cur, n);
  cur += n;
}

}  // namespace korvane::base
