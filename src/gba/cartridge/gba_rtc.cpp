/*
 * Emulates a serial clock chip on three port pins, with its time computed on demand from a base, a
 * running source and an offset set by the game. gpio_write turns pin changes into select and clock
 * edges, clock_bit gathers eight command bits, and decode_command then picks the register and the
 * direction of the data bytes. A read copies the time into `data` when the command completes; a
 * write changes the clock only once its last byte is in, through commit_write. Snapshots store the
 * resulting time instead of its parts, so it can be restored under a different time source.
 */
#include "gba/cartridge/gba_rtc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "base/snapshot_stream.h"
#include "platform/env_switch.h"
#include "platform/host_clock.h"

namespace gba {

namespace {

// Pins as bits of the data value.
constexpr std::uint8_t kSck = 1 << 0;
constexpr std::uint8_t kSio = 1 << 1;
constexpr std::uint8_t kCs = 1 << 2;

// Snapshots store these values, and deserialize refuses anything above kReceiving, so the
// numbering must hold and kReceiving must stay the highest.
enum : std::uint32_t { kIdle = 0, kCommand = 1, kSending = 2, kReceiving = 3 };

enum : std::uint8_t { kRegReset = 0, kRegStatus = 1, kRegDateTime = 2, kRegTime = 3 };
// Data bytes per register.
constexpr std::uint8_t kRegisterBytes[8] = {0, 1, 7, 3, 0, 0, 0, 0};

// Status bit 6: hours count 0-23 instead of 12-hour time with a PM flag.
constexpr std::uint8_t kStatus24Hour = 0x40;
constexpr std::uint8_t kStatusPowerFlag = 0x80;
constexpr std::uint8_t kHourPm = 0x80;

// The cartridges that carry the clock name its chip in the image.
constexpr std::string_view kMarker = "SIIRTC_V";

constexpr std::int64_t kSecondsPerDay = 86400;

// Times come from outside (the epoch switch, the replayer, snapshots), so any
// 64-bit value may turn up: the clock wraps rather than overflow.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Days from 1970-01-01 to the first of `month` (1-12) in `year`.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month) {
  // Counts years from March, so that a leap day falls at the end of the year and cannot shift the
  // months after it. January and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too, where plain division would round toward zero: year -1
  // belongs to era -1.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // Days before the month, counted from March: 0 for March, 31 for April, 61 for May.
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01.
  // March 2000 gives 5 * 146,097 + 0 - 719,468 = 11,017.
  return era * 146097 + day_of_era - 719468;
}

std::uint8_t reverse_bits(std::uint8_t v) {
  std::uint8_t out = 0;
  for (int i = 0; i < 8; ++i) out = static_cast<std::uint8_t>(out | ((v >> i) & 1) << (7 - i));
  return out;
}

// Holds two digits, so v must stay below 100: 59 becomes 0x59.
std::uint8_t to_bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }
// The chip does not check its digits, so neither do we.
unsigned from_bcd(std::uint8_t b) { return 10u * (b >> 4) + (b & 0xF); }

}  // namespace

GbaRtc::GbaRtc() {
  if (const auto epoch = korvane::env::decimal_value("VELTRA_RTC_EPOCH")) {
    epoch_set = true;
    epoch_seconds = *epoch;
  }
  trace = korvane::env::present("VELTRA_TRACE_RTC");
}

// ---------------------------------------------------------------------------
// Time source

std::int64_t GbaRtc::source_seconds() const {
  // The sources are tried in order of precedence: the forced time, the emulated cycle count, the
  // seeded base, and the host clock for a clock not yet seeded.
  if (clock_override) return override_seconds;
  if (emulated)
    return wrapping_add(base_seconds, static_cast<std::int64_t>(emulated_cycles / kCyclesPerSecond));
  if (seeded) {
    // With an epoch the clock stands still, so that runs repeat exactly.
    if (epoch_set) return base_seconds;
    // Elapsed time comes from the steady clock, so a change to the host's wall time does not make
    // the game's clock jump.
    return wrapping_add(base_seconds,
                        wrapping_sub(korvane::platform::host_steady_seconds(), seed_steady_seconds));
  }
  return epoch_set ? epoch_seconds : korvane::platform::host_local_seconds();
}

std::int64_t GbaRtc::current_seconds() const { return wrapping_add(source_seconds(), offset_seconds); }

void GbaRtc::seed_boot_time() {
  base_seconds = epoch_set ? epoch_seconds : korvane::platform::host_local_seconds();
  // Only the power flag is cleared; the game's 12/24-hour choice survives.
  status &= static_cast<std::uint8_t>(~kStatusPowerFlag);
  offset_seconds = 0;
  seeded = true;
  seed_steady_seconds = korvane::platform::host_steady_seconds();
}

void GbaRtc::configure(const std::uint8_t* image, std::uint64_t length) {
  active = false;
  if (korvane::env::present("VELTRA_RTC_OFF")) return;
  if (image == nullptr || length < kMarker.size()) return;
  const auto* first = reinterpret_cast<const char*>(image);
  const auto* last = first + length;
  const std::boyer_moore_horspool_searcher searcher(kMarker.begin(), kMarker.end());
  // The marker may stand at any byte offset. Without it the clock stays inactive, and its time and
  // registers are left as they were.
  if (std::search(first, last, searcher) == last) return;
  active = true;
  // A clock seeded before (an earlier image, a snapshot, the emulated clock)
  // keeps running.
  if (seeded) return;
  seed_boot_time();
}

// The clock then reads base plus the whole seconds in `cycles`, and a time the game had set
// earlier is dropped with the offset.
void GbaRtc::set_emulated_clock(std::int64_t base, std::uint64_t cycles) {
  emulated = true;
  emulated_cycles = cycles;
  base_seconds = base;
  seeded = true;
  offset_seconds = 0;
}

void GbaRtc::advance_emulated_clock(std::uint32_t cycles) {
  // Cycles are summed whole and divided only when the time is read, so fractions of a second are
  // not lost between calls.
  if (emulated) emulated_cycles += cycles;
}

// Clearing the status also puts the hours back into 12-hour form; with the offset gone, the clock
// shows its source's time again.
void GbaRtc::reset_clock() {
  status = 0;
  offset_seconds = 0;
}

// ---------------------------------------------------------------------------
// Calendar

std::int64_t GbaRtc::linear_seconds(const Civil& civil) const {
  // Months outside 1-12 roll into neighbouring years rather than index past
  // the month table.
  const std::int64_t month0 = static_cast<std::int64_t>(civil.month) - 1;
  // Month 0 makes month0 -1, which is December of the year before; month 13 makes it 12, which is
  // January of the next year.
  const std::int64_t year = static_cast<std::int64_t>(civil.year) + (month0 >= 0 ? month0 / 12 : -1);
  const std::int64_t month = (month0 % 12 + 12) % 12 + 1;
  const std::int64_t days = days_from_civil(year, month) + civil.day - 1;
  return days * kSecondsPerDay + civil.hour * 3600 + civil.minute * 60 + civil.second;
}

GbaRtc::Civil GbaRtc::civil_from_seconds(std::int64_t seconds) const {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t of_day = seconds % kSecondsPerDay;
  // Division rounds toward zero, so times before 1970 need the remainder made positive: -1 second
  // becomes day -1 at 86,399, or 1969-12-31 23:59:59.
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    days -= 1;
  }
  // From here on this is the inverse of days_from_civil, again with years that begin in March.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, 146,096 - 100 + 4 -
  // 1 = 145,999 gives year 399; the final term keeps it from reaching 400.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  // mp counts from March = 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;

  Civil civil;
  civil.year = static_cast<std::int32_t>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  civil.month = static_cast<std::uint8_t>(month);
  civil.day = static_cast<std::uint8_t>(day_of_year - (153 * mp + 2) / 5 + 1);
  // Sunday is 0 and day 0 was a Thursday, hence the 4. The second modulo keeps days before 1970 in
  // 0-6.
  civil.weekday = static_cast<std::uint8_t>(((days + 4) % 7 + 7) % 7);
  civil.hour = static_cast<std::uint8_t>(of_day / 3600);
  civil.minute = static_cast<std::uint8_t>(of_day / 60 % 60);
  civil.second = static_cast<std::uint8_t>(of_day % 60);
  return civil;
}

GbaRtc::Civil GbaRtc::now() const { return civil_from_seconds(current_seconds()); }

// Leaves out the game's offset, the forced time and the emulated clock, unlike now().
GbaRtc::Civil GbaRtc::host_now() const {
  return civil_from_seconds(epoch_set ? epoch_seconds : korvane::platform::host_local_seconds());
}

// Stores the difference and not the time itself, so the clock runs on from the new setting: with
// the source at 1,000, setting 1,600 leaves an offset of 600.
void GbaRtc::set_offset_from(const Civil& civil) {
  // Measured against the same source the game reads, the forced one
  // included: a replayed run then reads back what its game wrote.
  offset_seconds = wrapping_sub(linear_seconds(civil), source_seconds());
  if (trace) {
    std::fprintf(stderr, "rtc: clock set to %04d-%02u-%02u %02u:%02u:%02u (offset %lld s)\n", civil.year,
                 static_cast<unsigned>(civil.month), static_cast<unsigned>(civil.day),
                 static_cast<unsigned>(civil.hour), static_cast<unsigned>(civil.minute),
                 static_cast<unsigned>(civil.second), static_cast<long long>(offset_seconds));
  }
}

// ---------------------------------------------------------------------------
// Registers

std::uint8_t GbaRtc::encode_hour(std::uint8_t hour) const {
  if (status & kStatus24Hour) return to_bcd(hour);
  // Midnight and noon both show as 12 and differ by the PM flag: 0 gives 0x12, 12 gives 0x92 and
  // 13 gives 0x81.
  const unsigned twelve = hour % 12 == 0 ? 12 : hour % 12;
  return static_cast<std::uint8_t>(to_bcd(twelve) | (hour >= 12 ? kHourPm : 0));
}

std::uint8_t GbaRtc::decode_hour(std::uint8_t byte) const {
  // Two bits are enough for the tens and keep the PM flag out of them: 0x92 gives 12, then 12 % 12
  // + 12 = 12 in 12-hour mode.
  const unsigned hour = 10u * ((byte >> 4) & 3) + (byte & 0xF);
  if (status & kStatus24Hour) return static_cast<std::uint8_t>(std::min(hour, 23u));
  return static_cast<std::uint8_t>(hour % 12 + ((byte & kHourPm) ? 12 : 0));
}

void GbaRtc::load_datetime() {
  // One reading fills all seven bytes, so a second that passes during the transfer cannot mix two
  // times.
  const Civil c = civil_from_seconds(current_seconds());
  data[0] = to_bcd(static_cast<unsigned>((c.year % 100 + 100) % 100));
  data[1] = to_bcd(c.month);
  data[2] = to_bcd(c.day);
  data[3] = static_cast<std::uint8_t>(c.weekday & 7);
  data[4] = encode_hour(c.hour);
  data[5] = to_bcd(c.minute);
  data[6] = to_bcd(c.second);
}

void GbaRtc::load_time() {
  std::int64_t of_day = current_seconds() % kSecondsPerDay;
  // Keeps the time of day in 0-86,399 for times before 1970.
  if (of_day < 0) of_day += kSecondsPerDay;
  data[0] = encode_hour(static_cast<std::uint8_t>(of_day / 3600));
  data[1] = to_bcd(static_cast<unsigned>(of_day / 60 % 60));
  data[2] = to_bcd(static_cast<unsigned>(of_day % 60));
}

void GbaRtc::commit_write() {
  Civil c;
  switch (reg) {
    case kRegStatus:
      status = data[0];
      return;
    case kRegTime:
      // A time write carries no date, so the date the clock shows now is kept.
      c = civil_from_seconds(current_seconds());
      c.hour = decode_hour(data[0]);
      c.minute = static_cast<std::uint8_t>(std::min(from_bcd(data[1]), 59u));
      c.second = static_cast<std::uint8_t>(std::min(from_bcd(data[2]), 59u));
      set_offset_from(c);
      return;
    case kRegDateTime:
      c.year = 2000 + static_cast<std::int32_t>(from_bcd(data[0]));
      c.month = static_cast<std::uint8_t>(std::clamp(from_bcd(data[1]), 1u, 12u));
      // Day 31 passes in shorter months too; linear_seconds counts on past the month's end, so 31
      // April reads back as 1 May.
      c.day = static_cast<std::uint8_t>(std::clamp(from_bcd(data[2]), 1u, 31u));
      // Has no effect on the offset, since linear_seconds does not use it; a later read derives
      // the weekday from the date.
      c.weekday = static_cast<std::uint8_t>(data[3] & 7);
      c.hour = decode_hour(data[4]);
      c.minute = static_cast<std::uint8_t>(std::min(from_bcd(data[5]), 59u));
      c.second = static_cast<std::uint8_t>(std::min(from_bcd(data[6]), 59u));
      set_offset_from(c);
      return;
    default:
      return;
  }
}

void GbaRtc::decode_command() {
  // A command may arrive in either bit order, told apart by its fixed code 6. 0x65 is taken as it
  // is; 0xA6 reverses to the same 0x65, a read of register 2. The order found here also sets the
  // bit order of the data bytes.
  const bool as_received = (command >> 4) == 0x6;
  const std::uint8_t normal = as_received ? command : reverse_bits(command);
  lsb_first = as_received;
  const bool read = (normal & 1) != 0;

  std::memset(data, 0, sizeof data);
  reg = static_cast<std::uint8_t>((normal >> 1) & 7);
  bit_index = 0;
  byte_index = 0;
  byte_count = kRegisterBytes[reg];
  if (read) {
    if (reg == kRegDateTime) load_datetime();
    if (reg == kRegTime) load_time();
    if (reg == kRegStatus) data[0] = status;
  }
  // Takes effect as soon as the command is complete, whichever direction its read bit names,
  // because this register has no data bytes to wait for.
  if (reg == kRegReset) reset_clock();
  // With a byte count of 0, clock_bit ignores further clocks in either state until the chip is
  // selected again.
  state = read ? kSending : kReceiving;
  if (trace) {
    std::fprintf(stderr, "rtc: cmd reg=%u %s len=%zu %s\n", static_cast<unsigned>(reg),
                 read ? "read" : "write", static_cast<std::size_t>(byte_count), as_received ? "msb" : "lsb");
  }
}

// ---------------------------------------------------------------------------
// Serial transfer

std::uint8_t GbaRtc::bit_pos() const {
  return static_cast<std::uint8_t>(lsb_first ? bit_index : 7 - bit_index);
}

void GbaRtc::advance_byte(bool write) {
  if (++bit_index < 8) return;
  bit_index = 0;
  ++byte_index;
  // Equality holds once per transfer, at the last bit. A transfer cut short before that changes
  // neither the clock nor the status.
  if (write && byte_index == byte_count) commit_write();
}

void GbaRtc::clock_bit(std::uint8_t bit) {
  switch (state) {
    case kCommand:
      command = static_cast<std::uint8_t>(command << 1 | (bit & 1));
      // decode_command sets bit_index back to 0, so the next clock starts the first data byte.
      if (++bit_index == 8) decode_command();
      return;
    case kSending:
      // Extra clocks after the last byte leave the output at the last bit sent.
      if (byte_index >= byte_count) return;
      output_bit = static_cast<std::uint8_t>((data[byte_index] >> bit_pos()) & 1);
      advance_byte(false);
      return;
    case kReceiving: {
      if (byte_index >= byte_count) return;
      const std::uint8_t mask = static_cast<std::uint8_t>(1u << bit_pos());
      data[byte_index] =
          static_cast<std::uint8_t>((bit & 1) ? data[byte_index] | mask : data[byte_index] & ~mask);
      advance_byte(true);
      return;
    }
    default:
      return;
  }
}

void GbaRtc::gpio_write(std::uint8_t pins) {
  const bool sck = (pins & kSck) != 0;
  const bool cs = (pins & kCs) != 0;
  const std::uint8_t sio = (pins & kSio) ? 1 : 0;
  const bool sck_rises = sck && !sck_high;
  // Selecting the chip starts a new command and drops whatever was left of the previous transfer.
  // A clock edge in the same write already carries the first command bit.
  if (cs && !cs_high) {
    state = kCommand;
    command = 0;
    bit_index = 0;
    if (sck_rises) clock_bit(sio);
  } else if (!cs && cs_high) {
    // The transfer ends; a clock edge in the same write is lost.
    state = kIdle;
  } else if (cs && sck_rises) {
    clock_bit(sio);
  }
  // Stored while deselected as well, so a clock line that was already high at selection is not
  // taken for an edge.
  sck_high = sck;
  cs_high = cs;
}

// ---------------------------------------------------------------------------
// Snapshot

void GbaRtc::serialize(korvane::base::SnapshotWriter& w) const {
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
  // The time as the game sees it, offset included, so the reader needs neither the base nor the
  // kind of source behind it.
  w.u64(static_cast<std::uint64_t>(current_seconds()));
  w.boolean(seeded);
}

void GbaRtc::deserialize(korvane::base::SnapshotReader& r) {
  // Fields are read in the order serialize writes them, into locals, so that a refused body leaves
  // the clock untouched.
  const bool in_active = r.boolean();
  const bool in_sck_high = r.boolean();
  const bool in_cs_high = r.boolean();
  const bool in_output_bit = r.boolean();
  const std::uint8_t in_state = r.u8();
  const std::uint8_t in_command = r.u8();
  const std::uint8_t in_bit_index = r.u8();
  const std::uint64_t in_byte_index = r.u64();
  const std::uint64_t in_byte_count = r.u64();
  std::uint8_t in_data[sizeof data];
  r.bytes(in_data, sizeof in_data);
  const std::uint8_t in_reg = r.u8();
  const bool in_lsb_first = r.boolean();
  const std::uint8_t in_status = r.u8();
  const std::int64_t in_seconds = static_cast<std::int64_t>(r.u64());
  const bool in_seeded = r.boolean();

  // A position or state the protocol never reaches would send the serial
  // shift past a byte or leave the transfer in no state at all: refuse it.
  const bool counts_ok = in_byte_count == 0 || in_byte_count == 1 || in_byte_count == 3 || in_byte_count == 7;
  // A byte index equal to the count is valid: it is where a finished transfer rests until the chip
  // is deselected.
  if (in_state > kReceiving || in_bit_index > 7 || !counts_ok || in_byte_index > in_byte_count ||
      in_reg > 7) {
    r.fail();
  }
  // Nothing is taken from a body that is short or refused.
  if (!r.ok) return;

  active = in_active;
  sck_high = in_sck_high;
  cs_high = in_cs_high;
  output_bit = in_output_bit ? 1 : 0;
  state = in_state;
  command = in_command;
  bit_index = in_bit_index;
  byte_index = in_byte_index;
  byte_count = in_byte_count;
  std::memcpy(data, in_data, sizeof data);
  reg = in_reg;
  lsb_first = in_lsb_first;
  status = in_status;
  seeded = in_seeded;
  // The saved time already holds the emulated cycles counted so far; take
  // them out of the base so the clock reads the saved time right after the
  // load instead of counting them twice.
  base_seconds = emulated
                     ? wrapping_sub(in_seconds, static_cast<std::int64_t>(emulated_cycles / kCyclesPerSecond))
                     : in_seconds;
  // The game's offset is folded into the saved time.
  offset_seconds = 0;
  // Restarts the elapsed count, so host time that passed between saving and loading is not added
  // to the saved time.
  seed_steady_seconds = korvane::platform::host_steady_seconds();
}

}  // namespace gba
