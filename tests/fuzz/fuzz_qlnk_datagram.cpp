// libFuzzer harness for the netplay datagram decoder. Bytes are decoded with
// the match's magic; the decoder must never read outside the given length
// (the sanitizers see it), and a datagram it accepts, written again by its
// type's encoder from the decoded message, must decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../qlnk/qlnk_datagrams.h"
#include "qlnk/qlnk_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QLnkMsg first;
  static QLnkMsg second;
  static std::uint8_t again[2 * kQLnkMaxDatagram];
  if (qlnk_proto_decode(data, size, kQLnkMatchMagic, &first) != 0) return 0;
  const int n = qlnk_test::reencode(first, kQLnkMatchMagic, again, sizeof again);
  if (n < 0) std::abort();
  if (qlnk_proto_decode(again, static_cast<std::size_t>(n), kQLnkMatchMagic, &second) != 0) std::abort();
  // The encoder always writes the wire version it speaks.
  if (first.type == QLNK_MSG_HELLO) first.hello_wire_version = kQLnkWireVersion;
  if (std::memcmp(&first, &second, sizeof first) != 0) std::abort();
  return 0;
}
