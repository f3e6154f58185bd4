#include "gba/cartridge/gba_matrix_memory.h"

#include <algorithm>

#include "base/snapshot_stream.h"

namespace gba {

namespace {

// Images up to this size fit the window and never need the mapper.
constexpr std::uint64_t kWindowBytes = 0x2000000;
constexpr std::uint64_t kGameCodeOffset = 0xAC;

// The mapped part of the window.
constexpr std::uint32_t kMappedBytes = 0x2000;
// Bits that may be set in a destination or size that is remapped: whole
// pages inside the mapped part.
constexpr std::uint32_t kPageBits = 0x1E00;

// Register offsets, as address & 0x3C.
constexpr std::uint32_t kCommand = 0x00;
constexpr std::uint32_t kSource = 0x04;
constexpr std::uint32_t kDestination = 0x08;
constexpr std::uint32_t kSize = 0x0C;

constexpr std::uint32_t kSourceMask = 0x3FFFFFF;
constexpr std::uint32_t kDestinationMask = 0x7FFFFF;
// A page never shows more than the last source plus the pages after it.
constexpr std::uint32_t kLastPageStart =
    kSourceMask + (GbaMatrixMemory::kPages - 1) * GbaMatrixMemory::kPageBytes;

// The mapping a cartridge boots with: window 0x1000-0x1FFF shows image
// 0x0200-0x11FF, the rest is identity.
constexpr std::uint32_t kBootSource = 0x200;
constexpr std::uint32_t kBootDestination = 0x1000;
constexpr std::uint32_t kBootSize = 0x1000;

bool is_remap_command(std::uint32_t command) { return (command & ~0x10u) == 1; }

}  // namespace

void GbaMatrixMemory::clear_registers() {
  command = 0;
  source = 0;
  destination = 0;
  size = 0x1000;
  remap_count = 0;
  mapped_end = 0;
  std::fill(std::begin(pages), std::end(pages), 0u);
}

void GbaMatrixMemory::boot_mapping() {
  source = kBootSource;
  destination = kBootDestination;
  size = kBootSize;
  mapped_end = kBootSource + kBootSize;
  for (std::uint32_t i = 0; i < kPages / 2; ++i) pages[i] = i * kPageBytes;
  for (std::uint32_t i = 0; i < kPages / 2; ++i) pages[kPages / 2 + i] = kBootSource + i * kPageBytes;
}

void GbaMatrixMemory::configure(const std::uint8_t* image, std::uint64_t image_bytes) {
  image_size = image_bytes;
  enabled = image != nullptr && image_bytes > kWindowBytes && image[kGameCodeOffset] == 'M';
  clear_registers();
  if (enabled) boot_mapping();
}

void GbaMatrixMemory::reset() {
  clear_registers();
  if (enabled) boot_mapping();
}

bool GbaMatrixMemory::translate(std::uint64_t offset, std::uint64_t length, std::uint64_t* out) const {
  if (out == nullptr || length == 0) return false;
  if (enabled && offset < kMappedBytes) offset = pages[offset / kPageBytes] + (offset % kPageBytes);
  if (offset > image_size || image_size - offset < length) return false;
  *out = offset;
  return true;
}

bool GbaMatrixMemory::remap() {
  if ((destination & ~kPageBits) != 0 || (size & ~kPageBits) != 0 || size == 0 ||
      destination + size > kMappedBytes) {
    return false;
  }
  const std::uint32_t first = destination / kPageBytes;
  for (std::uint32_t i = 0; i < size / kPageBytes; ++i) pages[(first + i) % kPages] = source + i * kPageBytes;
  const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(source) + size, 0xFFFFFFFFu);
  mapped_end = std::max(mapped_end, static_cast<std::uint32_t>(end));
  return true;
}

void GbaMatrixMemory::after_command() {
  if (is_remap_command(command) && remap()) ++remap_count;
}

void GbaMatrixMemory::store32(std::uint32_t reg, std::uint32_t value) {
  switch (reg) {
    case kCommand:
      command = value;
      after_command();
      break;
    case kSource:
      source = value & kSourceMask;
      break;
    case kDestination:
      destination = value & kDestinationMask;
      break;
    case kSize:
      if (value != 0) size = value << 9;
      break;
    default:
      break;
  }
}

void GbaMatrixMemory::write_register(std::uint32_t reg, std::uint32_t value) { store32(reg, value); }

void GbaMatrixMemory::write32(std::uint32_t address, std::uint32_t value) {
  if (!enabled || !is_register_address(address)) return;
  store32(address & 0x3C, value);
}

void GbaMatrixMemory::write16(std::uint32_t address, std::uint16_t value) {
  if (!enabled || !is_register_address(address)) return;
  switch (address & 0x3C) {
    case kCommand:
      command = (command & 0xFFFF0000u) | value;
      after_command();
      break;
    case kSource:
      source = (source & 0x3FF0000u) | value;
      break;
    case kDestination:
      destination = (destination & 0x7F0000u) | value;
      break;
    case kSize: {
      // The high half comes from the stored byte count, as the cartridge
      // does it.
      const std::uint32_t v = (size & 0xFFFF0000u) | value;
      if (v != 0) size = v << 9;
      break;
    }
    default:
      break;
  }
}

void GbaMatrixMemory::serialize(korvane::base::SnapshotWriter& w) const {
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

void GbaMatrixMemory::deserialize(korvane::base::SnapshotReader& r) {
  const bool in_enabled = r.boolean();
  std::uint64_t in_image_size = r.u32();
  in_image_size |= static_cast<std::uint64_t>(r.u32()) << 32;
  const std::uint32_t in_command = r.u32();
  const std::uint32_t in_source = r.u32();
  const std::uint32_t in_destination = r.u32();
  const std::uint32_t in_size = r.u32();
  const std::uint32_t in_remap_count = r.u32();
  const std::uint32_t in_mapped_end = r.u32();
  std::uint32_t in_pages[kPages];
  for (std::uint32_t& page : in_pages) page = r.u32();

  // Values no register write can produce mean the body is not a mapper's.
  bool valid = in_source <= kSourceMask && in_destination <= kDestinationMask && in_size % kPageBytes == 0;
  for (std::uint32_t page : in_pages) valid = valid && page <= kLastPageStart;
  if (!valid) r.fail();
  if (!r.ok) return;

  // The saved pages only make sense over the image they were taken with.
  if (!in_enabled || in_image_size != image_size || image_size <= kWindowBytes) {
    enabled = false;
    clear_registers();
    return;
  }
  enabled = true;
  command = in_command;
  source = in_source;
  destination = in_destination;
  size = in_size;
  remap_count = in_remap_count;
  mapped_end = in_mapped_end;
  std::copy(std::begin(in_pages), std::end(in_pages), std::begin(pages));
}

}  // namespace gba
