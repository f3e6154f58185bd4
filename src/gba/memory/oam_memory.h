// OAM, the 1 KiB of object attributes, as the bus holds it: the bytes and a
// record of whether they may have changed since the rasterizer last looked.
//
// The rasterizer keeps an index of which objects reach which line, built
// from a copy of OAM. Comparing all of OAM with that copy on every line is
// what it does for bytes it knows nothing about; for the bus's OAM it can do
// better, because every change goes through this class: the bus's stores
// (16- and 32-bit guest stores and DMA, none of which the page tables serve
// directly), state loads and every host-side writer. `stamp` names the
// current bytes with a number that no other bytes of any OamMemory ever get,
// so "same stamp as last time" means "same bytes as last time".
//
// Reading is free: data(), operator[] and the iterators are const whatever
// the constness of the owner, so a writer cannot reach the bytes by
// accident. A writer uses set, fill or assign, which note the change, or asks for
// untracked_bytes, which gives up the stamp for good: from then on the
// rasterizer compares on every line, as it does for any other bytes. A copy
// takes the bytes and their stamp together, so a stamp still names only
// those bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gba {

class OamMemory {
 public:
  static constexpr std::size_t kSize = 0x400;

  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSize; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + kSize; }
  bool operator==(const OamMemory& other) const { return bytes_ == other.bytes_; }

  // An N-byte little-endian store (N 2 or 4) at `offset`; a store that
  // starts in the last N - 1 bytes wraps to the start, as the bus's other
  // memories do.
  template <unsigned N>
  void store(std::uint32_t offset, std::uint32_t value) {
    static_assert(N == 2 || N == 4);
    changed_ = true;
    if (offset <= kSize - N) {
      std::memcpy(bytes_.data() + offset, &value, N);
      return;
    }
    for (unsigned i = 0; i < N; ++i)
      bytes_[(offset + i) & (kSize - 1)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void set(std::size_t i, std::uint8_t value) {
    changed_ = true;
    bytes_[i] = value;
  }
  void fill(std::uint8_t value) {
    changed_ = true;
    bytes_.fill(value);
  }
  // Copies `length` bytes from `source` to `offset`; what would fall past
  // the end of OAM is not copied.
  void assign(std::size_t offset, const void* source, std::size_t length) {
    changed_ = true;
    if (offset >= kSize) return;
    std::memcpy(bytes_.data() + offset, source, length < kSize - offset ? length : kSize - offset);
  }

  // The bytes for a writer this class cannot follow (one that keeps the
  // pointer, or hands it to code that writes through it later). Gives up
  // the stamp for the rest of this memory's life.
  std::uint8_t* untracked_bytes() {
    tracked_ = false;
    return bytes_.data();
  }

  // A name for the bytes as they are now: equal to an earlier answer only
  // if no change was made since, never equal to any other memory's answer,
  // never 0. 0 once untracked_bytes was asked for: the bytes are then
  // anyone's to change, and only a comparison can tell.
  std::uint64_t stamp() {
    if (!tracked_) return 0;
    if (changed_) {
      stamp_ = next_stamp();
      changed_ = false;
    }
    return stamp_;
  }

 private:
  // Stamps are handed out process-wide, since one thread may draw the OAM
  // of several machines in turn and must never take one machine's bytes for
  // another's.
  static std::uint64_t next_stamp();

  std::array<std::uint8_t, kSize> bytes_{};
  std::uint64_t stamp_ = 0;
  bool changed_ = true;
  bool tracked_ = true;
};

}  // namespace gba
