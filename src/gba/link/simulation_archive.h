// The byte archive of everything a multiplayer session must reproduce on
// every peer: device states, link-medium blobs, session states, the bytes the
// digests hash and the match's own messages.
//
// The format has no tags, no padding, no alignment and no version of its
// own: a record is the order in which its codec visits the fields. Multi-byte
// integers are little-endian, a bool is one byte 0 or 1, a byte vector is a
// u32 length followed by its bytes (the bound is part of the format and
// checked both ways), a region is raw bytes of a length the format fixes, and
// an identity text is a byte vector bounded by kIdentityBound that the reader
// requires to equal the text it expects.
//
// SimulationArchive<false> writes and SimulationArchive<true> reads, with the
// same operations, so that a codec is written once as a function template
// over the archive type and its one field order serves both directions:
//
//   template <typename Archive>
//   void visit(Archive& a, Thing& t) {
//     a.value(t.count);
//     a.vector(t.bytes, 128);
//   }
//
// Every failure throws std::invalid_argument with the message a user sees.
// A writer that failed keeps what it wrote before the failing field; a reader
// has already stored every field before the failing one, so a caller that
// must not lose its state reads into a fresh object. The reader does not ask
// for its input to be used up: a caller that reads a whole record compares
// `position` with the input size itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace gba {

namespace archive_detail {

template <typename T>
concept Primitive =
    std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> ||
    std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>;

[[noreturn]] inline void fail(const char* message) { throw std::invalid_argument(message); }

}  // namespace archive_detail

template <bool Loading>
class SimulationArchive {
 public:
  static constexpr bool kLoading = Loading;
  // Identity texts are byte vectors of at most this many bytes.
  static constexpr std::uint32_t kIdentityBound = 1024;

  // The reader's bytes (not owned; they must outlive the reader and stay
  // unchanged) and the index of the next byte it consumes.
  std::span<const std::uint8_t> input;
  std::uint64_t position = 0;
  // The writer's bytes. Its owner may read the size to remember a place and
  // overwrite bytes already written there (a length reserved before a
  // record), and takes the result out by moving the vector.
  std::vector<std::uint8_t> output;

  SimulationArchive() requires(!Loading) = default;
  explicit SimulationArchive(std::span<const std::uint8_t> bytes) requires(Loading) : input(bytes) {}

  // Bytes the reader has not consumed yet.
  std::uint64_t remaining() const requires(Loading) { return input.size() - position; }

  // --- Integers and bools ---------------------------------------------

  template <archive_detail::Primitive T>
  void value(const T& v) requires(!Loading) {
    if constexpr (std::is_same_v<T, bool>) {
      // A bool in memory is 0 or 1; the byte goes out as it stands.
      output.push_back(v ? 1 : 0);
    } else {
      using U = std::make_unsigned_t<T>;
      const U u = static_cast<U>(v);
      for (std::size_t i = 0; i < sizeof(T); ++i) output.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
  }

  template <archive_detail::Primitive T>
  void value(T& v) requires(Loading) {
    if constexpr (std::is_same_v<T, bool>) {
      if (remaining() < 1) archive_detail::fail("truncated simulation state");
      const std::uint8_t b = input[position];
      if (b > 1) archive_detail::fail("invalid state boolean");
      ++position;
      v = b != 0;
    } else {
      if (remaining() < sizeof(T)) archive_detail::fail("truncated simulation state");
      using U = std::make_unsigned_t<T>;
      U u = 0;
      for (std::size_t i = 0; i < sizeof(T); ++i)
        u |= static_cast<U>(static_cast<U>(input[position + i]) << (8 * i));
      position += sizeof(T);
      v = static_cast<T>(u);
    }
  }

  // --- Bounded byte vectors -------------------------------------------

  void vector(const std::vector<std::uint8_t>& v, std::uint32_t bound) requires(!Loading) {
    // Tested before any byte goes out, so a refused vector leaves no prefix.
    if (v.size() > bound) archive_detail::fail("state vector exceeds bound");
    const auto n = static_cast<std::uint32_t>(v.size());
    value(n);
    output.insert(output.end(), v.begin(), v.end());
  }

  void vector(std::vector<std::uint8_t>& v, std::uint32_t bound) requires(Loading) {
    std::uint32_t n = 0;
    value(n);
    // The bound comes first: an oversized length is a malformed record
    // whether or not its bytes happen to be there.
    if (n > bound) archive_detail::fail("state vector exceeds bound");
    if (remaining() < n) archive_detail::fail("truncated state vector");
    v.assign(input.begin() + static_cast<std::ptrdiff_t>(position),
             input.begin() + static_cast<std::ptrdiff_t>(position + n));
    position += n;
  }

  // --- Regions ----------------------------------------------------------

  // `length` raw bytes of `block`, which must hold at least that many (only
  // blocks whose size is not fixed by their type can be too short).
  void region(std::span<const std::uint8_t> block, std::size_t length) requires(!Loading) {
    if (block.size() < length) archive_detail::fail("invalid state region");
    output.insert(output.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
  }
  void region(const void* data, std::size_t length) requires(!Loading) {
    if (data == nullptr && length != 0) archive_detail::fail("invalid state region");
    region(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length), length);
  }

  void region(std::span<std::uint8_t> block, std::size_t length) requires(Loading) {
    if (block.size() < length) archive_detail::fail("invalid state region");
    if (remaining() < length) archive_detail::fail("truncated state region");
    if (length != 0) std::memcpy(block.data(), input.data() + position, length);
    position += length;
  }
  void region(void* data, std::size_t length) requires(Loading) {
    if (data == nullptr && length != 0) archive_detail::fail("invalid state region");
    region(std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), length), length);
  }

  // --- Identity texts ---------------------------------------------------

  // The writer stores `text`; the reader requires the stored text to be
  // exactly `text` (same length, same bytes), so that a state is refused by
  // a program or configuration other than the one that made it.
  void text_identity(const std::string& text) requires(!Loading) {
    if (text.size() > kIdentityBound) archive_detail::fail("state vector exceeds bound");
    const auto n = static_cast<std::uint32_t>(text.size());
    value(n);
    output.insert(output.end(), text.begin(), text.end());
  }

  void text_identity(const std::string& text) requires(Loading) {
    std::vector<std::uint8_t> stored;
    vector(stored, kIdentityBound);
    if (stored.size() != text.size() ||
        (!stored.empty() && std::memcmp(stored.data(), text.data(), text.size()) != 0))
      archive_detail::fail("program identity mismatch");
  }
};

}  // namespace gba
