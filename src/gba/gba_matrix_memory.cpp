#include "gba/gba_matrix_memory.h"

#include "app/snapshot_stream.h"

namespace gba {

void GbaMatrixMemory::clear_registers() {
  command = 0;
  source = 0;
  destination = 0;
  size = 0x1000;
  remap_count = 0;
  mapped_end = 0;
  for (std::uint32_t& page : pages) page = 0;
}

void GbaMatrixMemory::configure(const std::uint8_t* image, std::uint64_t image_bytes) {
  (void)image;
  image_size = image_bytes;
  enabled = false;
  clear_registers();
}

bool GbaMatrixMemory::translate(std::uint64_t offset, std::uint64_t length, std::uint64_t* out) const {
  if (out == nullptr || length == 0) return false;
  if (offset > image_size || image_size - offset < length) return false;
  *out = offset;
  return true;
}

void GbaMatrixMemory::write16(std::uint32_t address, std::uint16_t value) {
  (void)address;
  (void)value;
}

void GbaMatrixMemory::write32(std::uint32_t address, std::uint32_t value) {
  (void)address;
  (void)value;
}

void GbaMatrixMemory::serialize(korvane::debug::SnapshotWriter& w) const {
  w.boolean(enabled);
  w.u32(static_cast<std::uint32_t>(image_size));
  w.u32(static_cast<std::uint32_t>(image_size >> 32));
  w.u32(command);
  w.u32(source);
  w.u32(destination);
  w.u32(size);
  w.u32(remap_count);
  w.u32(mapped_end);
  for (std::uint32_t page : pages) w.u32(page);
}

void GbaMatrixMemory::deserialize(korvane::debug::SnapshotReader& r) {
  // Every field is read so the reader ends in the right place, but the mapper
  // cannot be switched on yet, so a state that had it enabled loads as the
  // one-to-one mapping of a disabled mapper.
  r.boolean();
  r.u32();
  r.u32();
  for (int i = 0; i < 6 + 16; ++i) r.u32();
  enabled = false;
  clear_registers();
}

}  // namespace gba
