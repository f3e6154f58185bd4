#include "gba/gba_rtc.h"

#include "app/snapshot_stream.h"
#include "platform/platform.h"

namespace gba {

namespace {
std::int64_t steady_seconds() {
  return static_cast<std::int64_t>(korvane::platform::monotonic_ns() / 1000000000u);
}
}  // namespace

void GbaRtc::configure(const std::uint8_t* image, std::uint64_t length) {
  (void)image;
  (void)length;
  active = false;
}

std::int64_t GbaRtc::current_seconds() const { return 0; }

void GbaRtc::gpio_write(std::uint8_t pins) { (void)pins; }

void GbaRtc::serialize(korvane::debug::SnapshotWriter& w) const {
  w.boolean(active);
  w.boolean(sck_high);
  w.boolean(cs_high);
  w.boolean(output_bit != 0);
  w.u8(static_cast<std::uint8_t>(state));
  w.u8(command);
  w.u8(bit_index);
  w.u64(byte_index);
  w.u64(byte_count);
  w.bytes(data, sizeof data);
  w.u8(reg);
  w.boolean(lsb_first);
  w.u8(status);
  w.u64(static_cast<std::uint64_t>(current_seconds()));
  w.boolean(seeded);
}

void GbaRtc::deserialize(korvane::debug::SnapshotReader& r) {
  active = r.boolean();
  sck_high = r.boolean();
  cs_high = r.boolean();
  output_bit = r.boolean() ? 1 : 0;
  state = r.u8();
  command = r.u8();
  bit_index = r.u8();
  byte_index = r.u64();
  byte_count = r.u64();
  r.bytes(data, sizeof data);
  reg = r.u8();
  lsb_first = r.boolean();
  status = r.u8();
  base_seconds = static_cast<std::int64_t>(r.u64());
  seeded = r.boolean();
  // The saved time becomes the new base: the clock resumes from it, counting
  // on from the moment of loading.
  offset_seconds = 0;
  seed_steady_seconds = steady_seconds();
  // A transfer position past the seven data bytes would index outside them.
  if (byte_index > 7) byte_index = 7;
  if (byte_count > 7) byte_count = 7;
}

}  // namespace gba
