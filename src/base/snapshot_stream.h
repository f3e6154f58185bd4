// The byte stream every stateful unit saves itself through.
//
// A body is the bare sequence of values a unit's serialize appends: no tags,
// no type bytes, no lengths, no padding, every multi-byte value little-endian.
// The unit's deserialize reads the same sequence in the same order.
//
// The reader is built so that a deserializer can never leave its range and
// never has to stop half-way: a read that runs out of bytes still returns a
// value (missing bytes count as zero) and clears the sticky `ok` flag, which
// the caller looks at once the deserializer is done, together with
// `remaining()` to spot trailing bytes. Fields added to a body later go at its
// end and are read only while `remaining()` is non-zero, so older bodies still
// load with the unit's defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvane::base {

class SnapshotWriter {
 public:
  // Every operation appends here; nothing is ever inserted or overwritten.
  std::vector<uint8_t> data;

  // A save state runs to hundreds of KiB; reserving once avoids the copies of
  // geometric growth.
  void reserve(size_t bytes) { data.reserve(bytes); }

  void u8(uint8_t v) { data.push_back(v); }
  void boolean(bool v) { data.push_back(v ? 1 : 0); }
  void u16(uint16_t v) {
    data.push_back(static_cast<uint8_t>(v));
    data.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    data.push_back(static_cast<uint8_t>(v));
    data.push_back(static_cast<uint8_t>(v >> 8));
    data.push_back(static_cast<uint8_t>(v >> 16));
    data.push_back(static_cast<uint8_t>(v >> 24));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  // Memories and register files go through here as one block copy.
  void bytes(const void* p, size_t n);

  // Hands the finished body over and leaves the writer empty.
  std::vector<uint8_t> take() {
    std::vector<uint8_t> out = std::move(data);
    data.clear();
    return out;
  }
};

// Reads one body. Does not own the bytes: they must stay alive and unchanged
// while the reader is used. Nothing here throws, and `cur` never passes `end`.
class SnapshotReader {
 public:
  const uint8_t* cur;
  const uint8_t* end;
  // True at creation; reads only ever clear it, so one short read marks the
  // whole body. A deserializer that finds a value it refuses may clear it too
  // (see fail()).
  bool ok = true;

  // A null start is taken as an empty range whatever the length, so a caller
  // that lost its buffer still gets zeros rather than wild reads.
  SnapshotReader(const uint8_t* start, size_t length)
      : cur(start), end(start != nullptr ? start + length : start) {}

  uint8_t u8() { return static_cast<uint8_t>(little_endian(1)); }
  bool boolean() { return u8() != 0; }
  uint16_t u16() { return static_cast<uint16_t>(little_endian(2)); }
  uint32_t u32() { return static_cast<uint32_t>(little_endian(4)); }
  uint64_t u64() { return little_endian(8); }

  // All or nothing: with fewer than n bytes left, dst gets n zeros, `cur`
  // stays put and `ok` clears. n = 0 always succeeds and changes nothing.
  void bytes(void* dst, size_t n);

  size_t remaining() const { return static_cast<size_t>(end - cur); }
  bool at_end() const { return cur == end; }

  // Rejects the body on purpose, the same way a short read does.
  void fail() { ok = false; }

 private:
  // Takes up to `width` bytes, lowest first. When the range ends early the
  // bytes taken stay in the low positions, the rest read as zero.
  uint64_t little_endian(unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      if (cur == end) {
        ok = false;
        break;
      }
      v |= static_cast<uint64_t>(*cur++) << (8 * i);
    }
    return v;
  }
};

}  // namespace korvane::base
