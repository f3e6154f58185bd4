#include "gba/cartridge/gba_save.h"

#include <algorithm>
#include <cstring>

#include "base/snapshot_stream.h"

namespace gba {

namespace {

constexpr std::uint64_t kSramSmall = 0x8000;
constexpr std::uint64_t kSramLarge = 0x10000;

constexpr std::uint64_t kFlashBankBytes = 0x10000;
constexpr std::uint64_t kFlashSmall = kFlashBankBytes;
constexpr std::uint64_t kFlashLarge = 2 * kFlashBankBytes;
constexpr std::uint64_t kFlashSectorBytes = 0x1000;
constexpr std::uint8_t kFlashManufacturer = 0xC2;
constexpr std::uint8_t kFlashDevice64K = 0x1C;
constexpr std::uint8_t kFlashDevice128K = 0x09;
constexpr std::uint32_t kFlashUnlock1 = 0x5555;
constexpr std::uint32_t kFlashUnlock2 = 0x2AAA;
constexpr std::uint8_t kFlashReset = 0xF0;

// Flash command states.
constexpr std::uint8_t kFlashIdle = 0;
constexpr std::uint8_t kFlashUnlocked1 = 1;
constexpr std::uint8_t kFlashCommand = 2;
constexpr std::uint8_t kFlashErasePrefix = 3;
constexpr std::uint8_t kFlashEraseUnlocked1 = 4;
constexpr std::uint8_t kFlashEraseCommand = 5;
constexpr std::uint8_t kFlashProgram = 6;
constexpr std::uint8_t kFlashBankSelect = 7;

constexpr std::uint64_t kEepromSmall = 512;
constexpr std::uint32_t kEepromSmallBits = 6;
constexpr std::uint32_t kEepromLargeBits = 14;
constexpr std::uint32_t kEepromSmallMask = 63;
constexpr std::uint32_t kEepromLargeMask = 1023;
// A request is two command bits and the address, then for a read one stop
// bit, for a write 64 data bits and one stop bit.
constexpr std::uint64_t kReadRequestExtra = 3;
constexpr std::uint64_t kWriteRequestExtra = 67;
// The chip answers a read with 4 dummy zeros ahead of the 64 data bits.
constexpr std::uint32_t kReadDummyBits = 4;
constexpr std::uint32_t kLastReadPosition = kReadDummyBits + 63;
// Transfer lengths of the small part's requests (read, and write with bit 6
// set); the large part's are 8 more.
constexpr std::uint32_t kSmallReadUnits = 9;
constexpr std::uint32_t kLargeReadUnits = 17;
constexpr std::uint32_t kWriteUnitsBit = 0x40;
// The longest request a body may hold: a write with a 14-bit address.
constexpr std::uint32_t kLongestRequestBits = kLargeReadUnits | kWriteUnitsBit;

}  // namespace

void GbaSave::count_change() {
  dirty = true;
  ++change_count;
}

// ---------------------------------------------------------------------------
// Configuration

void GbaSave::configure_sram(std::uint64_t size) {
  sram_enabled = true;
  sram_size = size == kSramLarge ? kSramLarge : kSramSmall;
  sram.assign(sram_size, 0xFF);
  dirty = false;
}

void GbaSave::configure_flash(std::uint64_t size) {
  flash_enabled = true;
  const bool small = size == kFlashSmall;
  flash_size = small ? kFlashSmall : kFlashLarge;
  flash_bank_count = small ? 1 : 2;
  flash_manufacturer_id = kFlashManufacturer;
  flash_device_id = small ? kFlashDevice64K : kFlashDevice128K;
  flash_state = kFlashIdle;
  flash_id_mode = false;
  flash_bank = 0;
  flash.assign(flash_size, 0xFF);
  dirty = false;
}

void GbaSave::configure_eeprom(std::uint64_t size) {
  eeprom_enabled = true;
  dirty = false;
  if (size == 0 || size > kEepromCapacity) {
    eeprom_size = kEepromCapacity;
    eeprom_address_bits = kEepromLargeBits;
    eeprom_address_mask = kEepromLargeMask;
  } else {
    eeprom_size = size;
    eeprom_address_bits = size <= kEepromSmall ? kEepromSmallBits : kEepromLargeBits;
    eeprom_address_mask = static_cast<std::uint32_t>(size / 8 - 1);
  }
  eeprom_data.fill(0xFF);
  end_eeprom_request();
}

// ---------------------------------------------------------------------------
// SRAM. The array's own length bounds the access rather than `sram_size`, so
// no restored size can send it outside.

std::uint8_t GbaSave::sram_read(std::uint32_t offset) const {
  if (!sram_enabled || sram.empty()) return 0xFF;
  return sram[offset % sram.size()];
}

void GbaSave::sram_write(std::uint32_t offset, std::uint8_t value) {
  if (!sram_enabled || sram.empty()) return;
  std::uint8_t& cell = sram[offset % sram.size()];
  if (cell == value) return;
  cell = value;
  count_change();
}

// ---------------------------------------------------------------------------
// Flash

std::uint8_t GbaSave::flash_read(std::uint32_t offset) {
  if (!flash_enabled) return 0xFF;
  const std::uint32_t a = offset & 0xFFFF;
  if (flash_id_mode) {
    if (a == 0) return flash_manufacturer_id;
    if (a == 1) return flash_device_id;
    return 0xFF;
  }
  const std::uint64_t at = flash_bank * kFlashBankBytes + a;
  return at < flash.size() ? flash[at] : 0xFF;
}

void GbaSave::flash_write(std::uint32_t offset, std::uint8_t value) {
  if (!flash_enabled) return;
  // The reset command works from any state except as the data byte of a
  // program, which stores 0xF0 like any other value.
  if (value == kFlashReset && flash_state != kFlashProgram) {
    flash_state = kFlashIdle;
    flash_id_mode = false;
    return;
  }
  flash_command(offset & 0xFFFF, value);
}

void GbaSave::flash_command(std::uint32_t a, std::uint8_t v) {
  std::uint8_t next = kFlashIdle;
  switch (flash_state) {
    case kFlashIdle:
      if (a == kFlashUnlock1 && v == 0xAA) next = kFlashUnlocked1;
      break;
    case kFlashUnlocked1:
      if (a == kFlashUnlock2 && v == 0x55) next = kFlashCommand;
      break;
    case kFlashCommand:
      if (a != kFlashUnlock1) break;
      if (v == 0x80) next = kFlashErasePrefix;
      if (v == 0x90) flash_id_mode = true;
      if (v == 0xA0) next = kFlashProgram;
      if (v == 0xB0) next = kFlashBankSelect;
      break;
    case kFlashErasePrefix:
      if (a == kFlashUnlock1 && v == 0xAA) next = kFlashEraseUnlocked1;
      break;
    case kFlashEraseUnlocked1:
      if (a == kFlashUnlock2 && v == 0x55) next = kFlashEraseCommand;
      break;
    case kFlashEraseCommand:
      if (a == kFlashUnlock1 && v == 0x10) {
        std::fill(flash.begin(), flash.end(), std::uint8_t{0xFF});
        count_change();
      } else if (v == 0x30) {
        // Positions past the array (a bank the chip lacks) are skipped.
        const std::uint64_t start = flash_bank * kFlashBankBytes + (a & 0xF000);
        const std::uint64_t first = std::min<std::uint64_t>(start, flash.size());
        const std::uint64_t last = std::min<std::uint64_t>(start + kFlashSectorBytes, flash.size());
        std::fill(flash.begin() + static_cast<std::ptrdiff_t>(first),
                  flash.begin() + static_cast<std::ptrdiff_t>(last), std::uint8_t{0xFF});
        count_change();
      }
      break;
    case kFlashProgram: {
      // The byte is replaced outright: no erase has to come first.
      const std::uint64_t at = flash_bank * kFlashBankBytes + a;
      if (at < flash.size() && flash[at] != v) {
        flash[at] = v;
        count_change();
      }
      break;
    }
    case kFlashBankSelect:
      flash_bank = flash_bank_count <= 1 ? 0 : static_cast<std::uint8_t>(v & (flash_bank_count - 1));
      break;
    default:
      break;
  }
  flash_state = next;
}

// ---------------------------------------------------------------------------
// EEPROM

std::uint64_t GbaSave::eeprom_addressable() const { return std::min(eeprom_size, kEepromCapacity); }

void GbaSave::end_eeprom_request() {
  eeprom_bits.clear();
  eeprom_reading = false;
  eeprom_read_address = 0;
  eeprom_read_position = 0;
}

std::uint32_t GbaSave::command_address() const {
  std::uint64_t address = 0;
  for (std::uint64_t i = 0; i < eeprom_address_bits; ++i) {
    const std::uint64_t at = 2 + i;
    const bool bit = at < eeprom_bits.size() && eeprom_bits[at] != 0;
    address = address << 1 | (bit ? 1 : 0);
  }
  return static_cast<std::uint32_t>(address) & eeprom_address_mask;
}

void GbaSave::start_eeprom_read(std::uint32_t address) {
  eeprom_bits.clear();
  eeprom_read_address = address * 8;
  eeprom_read_position = 0;
  eeprom_reading = true;
}

std::uint32_t GbaSave::finish_eeprom_read() {
  start_eeprom_read(command_address());
  return eeprom_read_address;
}

void GbaSave::finish_eeprom_write() {
  const std::uint64_t base = static_cast<std::uint64_t>(command_address()) * 8;
  const std::uint64_t data_start = 2 + static_cast<std::uint64_t>(eeprom_address_bits);
  for (std::uint64_t i = 0; i < 8; ++i) {
    std::uint8_t byte = 0;
    for (std::uint64_t b = 0; b < 8; ++b)
      byte = static_cast<std::uint8_t>(byte << 1 | (eeprom_bits[data_start + i * 8 + b] != 0 ? 1 : 0));
    const std::uint64_t at = base + i;
    if (at >= eeprom_addressable() || eeprom_data[at] == byte) continue;
    eeprom_data[at] = byte;
    count_change();
  }
  end_eeprom_request();
}

void GbaSave::eeprom_write_bit(std::uint16_t value) {
  if (!eeprom_enabled) return;
  eeprom_bits.push_back(static_cast<std::uint8_t>(value & 1));
  const std::uint64_t count = eeprom_bits.size();
  if (count < 2) return;
  // Only requests starting with 1 exist; anything else is line noise.
  if (eeprom_bits[0] == 0) {
    end_eeprom_request();
    return;
  }
  const std::uint64_t n = eeprom_address_bits;
  const bool read_request = eeprom_bits[1] != 0;
  if (read_request && count == n + kReadRequestExtra) {
    start_eeprom_read(command_address());
  } else if (!read_request && count == n + kWriteRequestExtra) {
    finish_eeprom_write();
  } else if (count > n + kWriteRequestExtra) {
    // Only a restored buffer longer than its request gets here.
    end_eeprom_request();
  }
}

std::uint16_t GbaSave::eeprom_read_bit() {
  if (!eeprom_enabled || !eeprom_reading) return 1;
  const std::uint32_t p = eeprom_read_position;
  std::uint16_t bit = 0;
  if (p >= kReadDummyBits) {
    const std::uint32_t q = p - kReadDummyBits;
    const std::uint64_t at = static_cast<std::uint64_t>(eeprom_read_address) + q / 8;
    if (at < eeprom_addressable()) bit = static_cast<std::uint16_t>((eeprom_data[at] >> (7 - (q & 7))) & 1);
  }
  if (p >= kLastReadPosition) {
    eeprom_reading = false;
    eeprom_read_position = 0;
  } else {
    eeprom_read_position = p + 1;
  }
  return bit;
}

// The chip itself does not tell its size; the game's request lengths do. A
// 6-bit address makes the requests 9 (read) and 73 (write) bits long, a 14-bit
// address 17 and 81.
bool GbaSave::eeprom_observe_request_length(std::uint32_t units) {
  if (!eeprom_enabled) return false;
  const std::uint32_t kind = units & ~kWriteUnitsBit;
  if (kind == kSmallReadUnits && eeprom_address_bits == kEepromLargeBits) {
    const std::uint64_t keep = std::min(eeprom_size, kEepromSmall);
    std::fill(eeprom_data.begin() + static_cast<std::ptrdiff_t>(keep), eeprom_data.end(), std::uint8_t{0xFF});
    eeprom_size = kEepromSmall;
    eeprom_address_bits = kEepromSmallBits;
    eeprom_address_mask = kEepromSmallMask;
  } else if (kind == kLargeReadUnits && eeprom_address_bits == kEepromSmallBits) {
    const std::uint64_t keep = eeprom_addressable();
    std::fill(eeprom_data.begin() + static_cast<std::ptrdiff_t>(keep), eeprom_data.end(), std::uint8_t{0xFF});
    eeprom_size = kEepromCapacity;
    eeprom_address_bits = kEepromLargeBits;
    eeprom_address_mask = kEepromLargeMask;
  } else {
    return false;
  }
  end_eeprom_request();
  return true;
}

// ---------------------------------------------------------------------------
// Battery-save bytes

std::vector<std::uint8_t> GbaSave::sram_bytes() const {
  if (!sram_enabled) return {};
  return sram;
}

std::vector<std::uint8_t> GbaSave::flash_bytes() const {
  if (!flash_enabled) return {};
  return flash;
}

std::vector<std::uint8_t> GbaSave::eeprom_bytes() const {
  if (!eeprom_enabled) return {};
  return std::vector<std::uint8_t>(eeprom_data.begin(),
                                   eeprom_data.begin() + static_cast<std::ptrdiff_t>(eeprom_addressable()));
}

namespace {

// Erases `area` and puts the image at its start; false, with `area`
// untouched, when the image cannot be taken.
bool load_image(std::uint8_t* area, std::uint64_t area_size, std::uint64_t configured,
                const std::uint8_t* data, std::uint64_t length) {
  if (data == nullptr && length != 0) return false;
  if (length > configured || length > area_size) return false;
  std::memset(area, 0xFF, area_size);
  if (length != 0) std::memcpy(area, data, length);
  return true;
}

}  // namespace

bool GbaSave::load_sram_bytes(const std::uint8_t* data, std::uint64_t length) {
  if (!sram_enabled || !load_image(sram.data(), sram.size(), sram_size, data, length)) return false;
  dirty = false;
  return true;
}

bool GbaSave::load_flash_bytes(const std::uint8_t* data, std::uint64_t length) {
  if (!flash_enabled || !load_image(flash.data(), flash.size(), flash_size, data, length)) return false;
  flash_bank = 0;
  flash_state = kFlashIdle;
  flash_id_mode = false;
  dirty = false;
  return true;
}

bool GbaSave::load_eeprom_bytes(const std::uint8_t* data, std::uint64_t length) {
  if (!eeprom_enabled ||
      !load_image(eeprom_data.data(), eeprom_data.size(), eeprom_addressable(), data, length))
    return false;
  end_eeprom_request();
  dirty = false;
  return true;
}

// ---------------------------------------------------------------------------
// Snapshot

void GbaSave::serialize(korvane::base::SnapshotWriter& w) const {
  w.boolean(eeprom_enabled);
  w.boolean(dirty);
  w.u64(eeprom_size);
  w.u32(eeprom_address_bits);
  w.u32(eeprom_address_mask);
  w.bytes(eeprom_data.data(), eeprom_data.size());
  w.u32(static_cast<std::uint32_t>(eeprom_bits.size()));
  w.bytes(eeprom_bits.data(), eeprom_bits.size());
  w.boolean(eeprom_reading);
  w.u32(eeprom_read_address);
  w.u32(eeprom_read_position);

  w.boolean(flash_enabled);
  w.u64(flash_size);
  w.u32(flash_bank_count);
  w.u8(flash_manufacturer_id);
  w.u8(flash_device_id);
  w.u8(flash_state);
  w.boolean(flash_id_mode);
  w.u8(flash_bank);
  w.u32(static_cast<std::uint32_t>(flash.size()));
  w.bytes(flash.data(), flash.size());

  w.boolean(sram_enabled);
  w.u64(sram_size);
  w.u32(static_cast<std::uint32_t>(sram.size()));
  w.bytes(sram.data(), sram.size());
}

namespace {

// Reads the length of a block that may hold at most `largest` bytes. When
// not even the length is there, the reader fails and `block` is emptied: no
// half-restored contents stay behind. A length the body cannot supply, or one
// no backend has, fails the reader before anything is allocated for it and
// leaves `block` as it was.
bool read_block_length(korvane::base::SnapshotReader& r, std::uint32_t largest,
                       std::vector<std::uint8_t>& block, std::uint32_t* length) {
  if (r.remaining() < 4) {
    (void)r.u32();
    block.clear();
    return false;
  }
  *length = r.u32();
  if (*length > largest || *length > r.remaining()) {
    r.fail();
    return false;
  }
  return true;
}

}  // namespace

// Reads field by field in place. A short scalar reads as zero and fails the
// reader; the first failure ends the load, since whatever follows it no longer
// lines up. Sizes that no configuration produces are refused before they are
// stored, so every access afterwards stays inside its array.
void GbaSave::deserialize(korvane::base::SnapshotReader& r) {
  const bool in_eeprom_enabled = r.boolean();
  const bool in_dirty = r.boolean();
  const std::uint64_t in_eeprom_size = r.u64();
  const std::uint32_t in_address_bits = r.u32();
  const std::uint32_t in_address_mask = r.u32();
  if (in_eeprom_enabled && (in_eeprom_size > kEepromCapacity ||
                            (in_address_bits != kEepromSmallBits && in_address_bits != kEepromLargeBits))) {
    r.fail();
    return;
  }
  eeprom_enabled = in_eeprom_enabled;
  dirty = in_dirty;
  eeprom_size = in_eeprom_size;
  eeprom_address_bits = in_address_bits;
  eeprom_address_mask = in_address_mask;
  // All or nothing: a short array reads as zeros without consuming.
  r.bytes(eeprom_data.data(), eeprom_data.size());
  if (!r.ok) return;

  std::uint32_t length = 0;
  if (!read_block_length(r, kLongestRequestBits, eeprom_bits, &length)) return;
  eeprom_bits.assign(length, 0);
  r.bytes(eeprom_bits.data(), length);
  eeprom_reading = r.boolean();
  eeprom_read_address = r.u32();
  eeprom_read_position = r.u32();
  // Bodies from before the Flash and SRAM parts end here.
  if (!r.ok || r.at_end()) return;

  const bool in_flash_enabled = r.boolean();
  const std::uint64_t in_flash_size = r.u64();
  const std::uint32_t in_bank_count = r.u32();
  const std::uint8_t in_manufacturer = r.u8();
  const std::uint8_t in_device = r.u8();
  const std::uint8_t in_state = r.u8();
  const bool in_id_mode = r.boolean();
  const std::uint8_t in_bank = r.u8();
  if (!read_block_length(r, static_cast<std::uint32_t>(kFlashLarge), flash, &length)) return;
  if (in_flash_enabled && length != kFlashSmall && length != kFlashLarge) {
    r.fail();
    return;
  }
  flash_enabled = in_flash_enabled;
  flash_size = in_flash_size;
  flash_bank_count = in_bank_count;
  flash_manufacturer_id = in_manufacturer;
  flash_device_id = in_device;
  flash_state = in_state;
  flash_id_mode = in_id_mode;
  flash_bank = in_bank;
  flash.assign(length, 0xFF);
  r.bytes(flash.data(), length);
  // Bodies from before the SRAM part end here.
  if (!r.ok || r.at_end()) return;

  const bool in_sram_enabled = r.boolean();
  const std::uint64_t in_sram_size = r.u64();
  if (!read_block_length(r, static_cast<std::uint32_t>(kSramLarge), sram, &length)) return;
  if (in_sram_enabled &&
      ((in_sram_size != kSramSmall && in_sram_size != kSramLarge) || length != in_sram_size)) {
    r.fail();
    return;
  }
  sram_enabled = in_sram_enabled;
  sram_size = in_sram_size;
  sram.assign(length, 0xFF);
  r.bytes(sram.data(), length);
}

}  // namespace gba
