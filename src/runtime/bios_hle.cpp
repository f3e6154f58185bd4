#include "runtime/bios_hle.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"
#include "gba/memory/wait_states.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_modes.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"

namespace gba {
namespace {

BiosHleMode g_mode = BiosHleMode::Lle;

// The charge of calls whose cost does not depend on their input.
constexpr uint32_t kFixedCycles = 45;
constexpr uint32_t kSoundBias = 0x04000088;
constexpr uint32_t kIrqHandlerPointer = 0x03007FFC;
constexpr uint32_t kDispCnt = 0x04000000;
constexpr uint32_t kDispCntForcedBlank = 0x0080;
constexpr uint32_t kPostFlg = 0x04000300;
constexpr uint32_t kFloatToIntOutOfRange = 0x80000000u;

uint32_t& reg(int n) { return g_cpu.R[n]; }

// Charges that can exceed 32 bits (a huge affine count) go in pieces, so no
// cycle is lost to truncation.
void charge(uint64_t cycles) {
  while (cycles > UINT32_MAX) {
    runtime_tick(UINT32_MAX);
    cycles -= UINT32_MAX;
  }
  if (cycles != 0) runtime_tick(static_cast<uint32_t>(cycles));
}

// Converting a float outside the target's range (or NaN) to an integer is
// undefined in C++, so the range is checked first; the BIOS's answer for
// such values is 0x80000000.
uint32_t float_to_i32_bits(float f) {
  if (!(f >= -2147483648.0f && f < 2147483648.0f)) return kFloatToIntOutOfRange;
  return static_cast<uint32_t>(static_cast<int32_t>(f));
}

uint64_t float_to_i64_bits(float f) {
  if (!(f >= -9223372036854775808.0f && f < 9223372036854775808.0f)) return kFloatToIntOutOfRange;
  return static_cast<uint64_t>(static_cast<int64_t>(f));
}

int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
int32_t s16(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// ---- Calls timed as the stand-in BIOS runs them ------------------------------
//
// Div and CpuSet take as long as the BIOS's own routines take for them, so
// that a program pacing itself by these calls keeps its timing whether they
// are emulated or run. The console's BIOS has no published cycle counts;
// the routines timed are those of our stand-in BIOS (the test fixture
// image), instruction for instruction: zero-wait ARM code whose stack is in
// IWRAM, with the cycle rules of the CPU (an ALU instruction 1, a taken
// branch 3, a load 2 plus its access, a store 1 plus its access, LDM 2 plus
// one per register, STM 1 plus one per register). What depends on the
// caller is worked out from it: the comment byte the handler reads from the
// caller's code and the refill of the return.

// The cycles of the handler around a routine: the vector's branch, the
// prologue (its read of the comment byte included), the routine's place in
// the handler's chain of compares (`chain`), the epilogue and the return's
// refill; plus the two cycles by which the entry of a call that the BIOS
// runs exceeds that of an emulated one.
uint32_t standin_handler_cycles(uint32_t chain) {
  const uint32_t ret = reg(15);
  const bool thumb = (g_cpu.cpsr & korvane::base::kCpsrT) != 0;
  const auto comment_read = static_cast<uint32_t>(waits_access_cycles(g_runtime_waits, ret - 2, 1, false));
  const auto refill = static_cast<uint32_t>(waits_code(g_runtime_waits, ret, thumb, false) +
                                            waits_code(g_runtime_waits, ret, thumb, true));
  constexpr uint32_t kEntryDifference = 2;
  constexpr uint32_t kVectorBranch = 3;
  constexpr uint32_t kPrologue = 9;   // stmfd of three, ldrb (2 + its read), mrs, stmfd of one
  constexpr uint32_t kEpilogue = 12;  // ldmfd of one, msr, ldmfd of three, movs pc (3 + refill)
  return kEntryDifference + kVectorBranch + kPrologue + comment_read + chain + kEpilogue + refill;
}

// The handler's compares: two cycles per number passed over (Halt, IntrWait,
// VBlankIntrWait, then Div), and the compare and taken branch of the match.
constexpr uint32_t kDivChain = 3 * 2 + 4;
constexpr uint32_t kCpuSetChain = 4 * 2 + 4;

// The stand-in's division: the operands made positive, the divisor shifted
// up while it is below both the dividend and bit 31, then one step per
// shift and one more. Division by zero takes its own short path.
uint32_t standin_div_cycles(uint32_t n, uint32_t d) {
  if (d == 0) return 19;
  const uint32_t a = s32(n) < 0 ? 0u - n : n;
  uint32_t b = s32(d) < 0 ? 0u - d : d;
  uint32_t shifts = 0;
  uint32_t last_look = 6;  // the compares that end the shifting
  for (;;) {
    if (b >= 0x80000000u) {
      last_look = 4;
      break;
    }
    if (b >= a) break;
    b <<= 1;
    ++shifts;
  }
  // 13 to set up, 8 per shift, 8 per step but 6 for the last, 14 to finish.
  return 13 + 8 * shifts + last_look + 8 * (shifts + 1) - 2 + 14;
}

// ---- Division --------------------------------------------------------------

void do_div(uint32_t n, uint32_t d) {
  const int32_t sn = s32(n);
  const int32_t sd = s32(d);
  if (sd == 0) {
    reg(1) = n;
    reg(3) = 1;
    reg(0) = sn < 0 ? UINT32_MAX : 1;
  } else if (sd == -1 && n == 0x80000000u) {
    reg(0) = 0x80000000u;
    reg(1) = 0;
    reg(3) = 0x80000000u;
  } else {
    const int32_t q = sn / sd;
    reg(0) = static_cast<uint32_t>(q);
    reg(1) = static_cast<uint32_t>(sn % sd);
    reg(3) = q < 0 ? 0u - static_cast<uint32_t>(q) : static_cast<uint32_t>(q);
  }
  charge(standin_handler_cycles(kDivChain) + standin_div_cycles(n, d));
}

// ---- Square root -----------------------------------------------------------

void do_sqrt() {
  const uint32_t v = reg(0);
  if (v == 0) {
    charge(53);
    return;
  }
  uint32_t cycles = 15;
  uint32_t x = 1;
  if (v > 1) {
    uint32_t t = v;
    do {
      t >>= 1;
      x <<= 1;
      cycles += 6;
    } while (x < t);
  }
  const uint32_t half = v >> 1;
  for (;;) {
    cycles += 6;
    // The smallest x·2^j above half: the top bit of the long division.
    uint32_t d = x;
    for (;;) {
      cycles += 5;
      if (half < d) break;
      const bool equal = half == d;
      d <<= 1;
      if (equal) break;
    }
    uint32_t q = 0;
    uint32_t r = v;
    for (;;) {
      cycles += 8;
      q <<= 1;
      if (r >= d) {
        q += 1;
        r -= d;
      }
      if (d == x) break;
      d >>= 1;
    }
    const uint32_t y = (x + q) >> 1;
    if (y >= x) break;
    x = y;
  }
  reg(0) = x;
  charge(cycles);
}

// ---- Arctangent ------------------------------------------------------------

struct ArcTan {
  uint32_t angle;  // 0 .. 0xFFFF
  int32_t a;
  int32_t b;
  uint32_t cycles;
};

int32_t mul32(int32_t x, int32_t y) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(y));
}

// The multiplier's early termination: how many bytes of the product's upper
// bits are not mere sign extension.
uint32_t mul_cost(int32_t p) {
  if ((p >> 8) == 0 || (p >> 8) == -1) return 1;
  if ((p >> 16) == 0 || (p >> 16) == -1) return 2;
  if ((p >> 24) == 0 || (p >> 24) == -1) return 3;
  return 4;
}

ArcTan arctan(int32_t i) {
  ArcTan r{};
  r.cycles = 37;
  int32_t p = mul32(i, i);
  r.cycles += mul_cost(p);
  r.a = -(p >> 14);
  p = mul32(0xA9, r.a);
  r.cycles += mul_cost(p);
  r.b = (p >> 14) + 0x390;
  for (const int32_t k : {0x91C, 0xFB6, 0x16AA, 0x2081, 0x3651, 0xA2F9}) {
    p = mul32(r.b, r.a);
    r.cycles += mul_cost(p);
    r.b = (p >> 14) + k;
  }
  r.angle = static_cast<uint32_t>(mul32(i, r.b)) >> 16;
  return r;
}

void do_arctan() {
  const ArcTan t = arctan(s32(reg(0)));
  reg(0) = static_cast<uint32_t>(s16(t.angle));
  reg(1) = static_cast<uint32_t>(t.a);
  reg(3) = static_cast<uint32_t>(t.b);
  charge(t.cycles);
}

// (a << 14) / b with 32-bit wrapping and the one overflowing quotient pinned.
int32_t arctan2_ratio(int32_t a, int32_t b) {
  const int32_t shifted = static_cast<int32_t>(static_cast<uint32_t>(a) << 14);
  if (shifted == INT32_MIN && b == -1) return INT32_MIN;
  return shifted / b;
}

void do_arctan2() {
  const int32_t x = s32(reg(0));
  const int32_t y = s32(reg(1));
  reg(3) = 0x170;
  if (y == 0 || x == 0) {
    reg(0) = y == 0 ? (x < 0 ? 0x8000u : 0u) : (y < 0 ? 0xC000u : 0x4000u);
    reg(1) = static_cast<uint32_t>(y);
    charge(11);
    return;
  }
  // Negations in 64 bits: -INT32_MIN must compare as the positive value.
  const int64_t wx = x;
  const int64_t wy = y;
  bool over_y;  // q = (x << 14) / y, else (y << 14) / x
  uint32_t base;
  bool subtract;
  if (y > 0) {
    if (x > 0)
      over_y = wy > wx;
    else
      over_y = wy > -wx;
    if (over_y) {
      base = 0x4000;
      subtract = true;
    } else {
      base = x > 0 ? 0 : 0x8000;
      subtract = false;
    }
  } else if (x > 0) {
    over_y = !(wx >= -wy);
    base = over_y ? 0xC000 : 0x10000;
    subtract = over_y;
  } else {
    over_y = -wx <= -wy;
    base = over_y ? 0xC000 : 0x8000;
    subtract = over_y;
  }
  const int32_t q = over_y ? arctan2_ratio(x, y) : arctan2_ratio(y, x);
  const ArcTan t = arctan(q);
  const auto r = static_cast<uint32_t>(s16(t.angle));
  reg(0) = subtract ? base - r : base + r;
  reg(1) = static_cast<uint32_t>(t.a);
  charge(t.cycles);
}

// ---- Memory copy and fill ---------------------------------------------------

constexpr uint32_t kCountMask = 0x1FFFFF;
constexpr uint32_t kFillBit = 1u << 24;
constexpr uint32_t kWordBit = 1u << 26;

void do_cpu_set() {
  const uint32_t src = reg(0);
  const uint32_t dst = reg(1);
  const uint32_t control = reg(2);
  const uint32_t count = control & kCountMask;
  const bool fill = (control & kFillBit) != 0;
  const bool words = (control & kWordBit) != 0;
  const uint32_t size = words ? 4 : 2;
  // The stand-in's loop: 10 cycles per unit besides its read and write, 18
  // (halfwords) or 20 (words) to set up and finish.
  uint64_t cycles = standin_handler_cycles(kCpuSetChain) + (words ? 20 : 18);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t from = fill ? src : src + i * size;
    const uint32_t to = dst + i * size;
    if (words)
      bus_write_u32(to, bus_read_u32(from));
    else
      bus_write_u16(to, bus_read_u16(from));
    cycles += 10 + static_cast<uint64_t>(
                       waits_access_cycles(g_runtime_waits, from, static_cast<uint8_t>(size), false) +
                       waits_access_cycles(g_runtime_waits, to, static_cast<uint8_t>(size), false));
  }
  charge(cycles);
}

bool do_cpu_fast_set() {
  uint32_t src = reg(0);
  uint32_t dst = reg(1);
  if (((src | dst) & 3) != 0) return false;
  const uint32_t control = reg(2);
  const uint32_t count = control & kCountMask;
  const bool fill = (control & kFillBit) != 0;
  if (count == 0) {
    charge(10);
    return true;
  }
  uint32_t buffer[8];
  if (fill) std::fill(std::begin(buffer), std::end(buffer), bus_read_u32(src));
  uint32_t moved = 0;
  do {
    if (!fill)
      for (uint32_t& w : buffer) {
        w = bus_read_u32(src);
        src += 4;
      }
    for (const uint32_t w : buffer) {
      bus_write_u32(dst, w);
      dst += 4;
    }
    moved += 8;
  } while (moved < count);
  reg(0) = src;
  reg(1) = dst;
  reg(3) = buffer[1];
  charge(2ull * moved + 10);
  return true;
}

void do_checksum() {
  reg(0) = 0xBAAE187F;
  reg(1) = 1;
  reg(3) = 0x4000;
  charge(kFixedCycles);
}

// ---- Affine set-ups ---------------------------------------------------------

struct AffineParams {
  float pa, pb, pc, pd;
};

AffineParams affine_params(uint32_t scale_x, uint32_t scale_y, uint32_t angle) {
  const float theta = static_cast<float>((angle & 0xFFFF) >> 8) / 128.0f * std::numbers::pi_v<float>;
  const float sx = static_cast<float>(s16(scale_x)) / 256.0f;
  const float sy = static_cast<float>(s16(scale_y)) / 256.0f;
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  return {sx * c, -sx * s, sy * s, sy * c};
}

uint32_t fixed_8_8(float v) { return float_to_i32_bits(v * 256.0f); }

void do_bg_affine_set() {
  uint32_t src = reg(0);
  uint32_t dst = reg(1);
  const int32_t count = s32(reg(2));
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t origin_x = bus_read_u32(src);
    const uint32_t origin_y = bus_read_u32(src + 4);
    const auto screen_x = static_cast<uint32_t>(s16(bus_read_u16(src + 8)));
    const auto screen_y = static_cast<uint32_t>(s16(bus_read_u16(src + 10)));
    const AffineParams p =
        affine_params(bus_read_u16(src + 12), bus_read_u16(src + 14), bus_read_u16(src + 16));
    // The start point comes from the parameters as written, rounded to 8.8,
    // in the BIOS's 32-bit integer arithmetic (which wraps):
    // X0 = ox - (pa * cx + pb * cy), Y0 = oy - (pc * cx + pd * cy).
    const uint32_t pa = static_cast<uint32_t>(s16(fixed_8_8(p.pa)));
    const uint32_t pb = static_cast<uint32_t>(s16(fixed_8_8(p.pb)));
    const uint32_t pc = static_cast<uint32_t>(s16(fixed_8_8(p.pc)));
    const uint32_t pd = static_cast<uint32_t>(s16(fixed_8_8(p.pd)));
    bus_write_u16(dst, pa);
    bus_write_u16(dst + 2, pb);
    bus_write_u16(dst + 4, pc);
    bus_write_u16(dst + 6, pd);
    bus_write_u32(dst + 8, origin_x - (pa * screen_x + pb * screen_y));
    bus_write_u32(dst + 12, origin_y - (pc * screen_x + pd * screen_y));
    src += 20;
    dst += 16;
  }
  charge(60ull * static_cast<uint32_t>(std::max(count, 0)) + 10);
}

void do_obj_affine_set() {
  uint32_t src = reg(0);
  uint32_t dst = reg(1);
  const int32_t count = s32(reg(2));
  const uint32_t stride = reg(3);
  for (int32_t i = 0; i < count; ++i) {
    const AffineParams p = affine_params(bus_read_u16(src), bus_read_u16(src + 2), bus_read_u16(src + 4));
    bus_write_u16(dst, fixed_8_8(p.pa));
    bus_write_u16(dst + stride, fixed_8_8(p.pb));
    bus_write_u16(dst + 2 * stride, fixed_8_8(p.pc));
    bus_write_u16(dst + 3 * stride, fixed_8_8(p.pd));
    dst += 4 * stride;
    src += 8;
  }
  charge(40ull * static_cast<uint32_t>(std::max(count, 0)) + 10);
}

// ---- Bit unpacking ----------------------------------------------------------

void do_bit_unpack() {
  const uint32_t info = reg(2);
  uint32_t length = bus_read_u16(info);
  const uint32_t src_width = bus_read_u8(info + 2);
  const uint32_t dst_width = bus_read_u8(info + 3);
  const uint32_t offset = bus_read_u32(info + 4);
  const bool src_ok = src_width == 1 || src_width == 2 || src_width == 4 || src_width == 8;
  const bool dst_ok = dst_width == 1 || dst_width == 2 || dst_width == 4 || dst_width == 8 ||
                      dst_width == 16 || dst_width == 32;
  if (!src_ok || !dst_ok) {
    charge(kFixedCycles);
    return;
  }
  const bool offset_zeros = (offset & 0x80000000u) != 0;
  const uint32_t base = offset & 0x7FFFFFFFu;
  const uint32_t unit_mask = (1u << src_width) - 1;
  uint32_t src = reg(0);
  uint32_t dst = reg(1);
  uint32_t word = 0;
  uint32_t position = 0;
  while (length > 0) {
    const uint32_t byte = bus_read_u8(src++);
    --length;
    for (uint32_t shift = 0; shift < 8; shift += src_width) {
      uint32_t unit = (byte >> shift) & unit_mask;
      unit = (unit != 0 || offset_zeros) ? unit + base : 0;
      // Not cut to the destination width: excess bits spill into the next
      // positions of the same word.
      word |= static_cast<uint32_t>(uint64_t{unit} << position);
      position += dst_width;
      if (position >= 32) {
        bus_write_u32(dst, word);
        dst += 4;
        word = 0;
        position = 0;
      }
    }
  }
  reg(0) = src;
  reg(1) = dst;
  charge(kFixedCycles);
}

// ---- Decompressors ----------------------------------------------------------

// Output either byte by byte, or in halfwords for memories that take no byte
// writes: the byte for an even address waits until its odd partner arrives.
class Output {
 public:
  Output(uint32_t address, bool halfwords) : address_(address), halfwords_(halfwords) {}

  void put(uint32_t byte) {
    byte &= 0xFF;
    if (!halfwords_) {
      bus_write_u8(address_, byte);
    } else if ((address_ & 1) == 0) {
      pending_ = byte;
    } else {
      bus_write_u16(address_ - 1, (byte << 8) | pending_);
    }
    ++address_;
  }

  // A byte already produced, read back for a back-reference.
  uint32_t get(uint32_t at) const {
    if (!halfwords_) return bus_read_u8(at);
    return (bus_read_u16(at & ~1u) >> ((at & 1) * 8)) & 0xFF;
  }

  uint32_t address() const { return address_; }
  void skip_byte() { ++address_; }

 private:
  uint32_t address_;
  bool halfwords_;
  uint32_t pending_ = 0;
};

void do_lz77(bool halfwords) {
  const uint32_t header = bus_read_u32(reg(0));
  int64_t remaining = header >> 8;
  if (remaining == 0) {
    reg(0) += 4;
    reg(3) = 0;
    charge(20);
    return;
  }
  uint32_t src = reg(0) + 4;
  Output out(reg(1), halfwords);
  uint64_t cycles = 20;
  while (remaining > 0) {
    const uint32_t flags = bus_read_u8(src++);
    cycles += 14;
    for (int bit = 7; bit >= 0 && remaining > 0; --bit) {
      if ((flags >> bit) & 1) {
        const uint32_t b0 = bus_read_u8(src);
        const uint32_t b1 = bus_read_u8(src + 1);
        src += 2;
        const uint32_t length_field = b0 >> 4;
        const uint32_t displacement = ((b0 & 0xF) << 8) | b1;
        // Byte by byte, so that a copy overlapping its own output repeats.
        for (uint32_t i = 0; i < length_field + 3; ++i) out.put(out.get(out.address() - displacement - 1));
        remaining -= length_field + 3;
        cycles += halfwords ? 74 + 14 * length_field : 62 + 10 * length_field;
      } else {
        out.put(bus_read_u8(src++));
        remaining -= 1;
        cycles += 32;
      }
    }
  }
  reg(0) = src;
  reg(1) = out.address();
  reg(3) = 0;
  charge(cycles);
}

void do_huffman() {
  const uint32_t source = reg(0) & ~3u;
  const uint32_t header = bus_read_u32(source);
  uint32_t unit = header & 0xF;
  if (unit == 0) unit = 8;
  if (32 % unit != 0 || unit == 1) {
    charge(kFixedCycles);
    return;
  }
  int64_t remaining = header >> 8;
  const uint32_t tree_size = bus_read_u8(source + 4);
  const uint32_t root = source + 5;
  // Children lie at least two bytes past their parent, so a walk from the
  // root that takes more steps than the tree has bytes never meets a leaf:
  // the tree is malformed and decoding stops where it got to.
  const uint32_t max_steps = 2 * tree_size + 2;
  const uint32_t unit_mask = (1u << unit) - 1;
  uint32_t stream = source + 6 + 2 * tree_size;
  uint32_t dst = reg(1);
  uint32_t node = root;
  uint32_t steps = 0;
  uint32_t word = 0;
  uint32_t filled = 0;
  bool malformed = false;
  while (remaining > 0 && !malformed) {
    const uint32_t bits = bus_read_u32(stream);
    stream += 4;
    for (int bit = 31; bit >= 0; --bit) {
      const uint32_t direction = (bits >> bit) & 1;
      const uint32_t value = bus_read_u8(node);
      const uint32_t child = (node & ~1u) + 2 * (value & 0x3F) + 2 + direction;
      const bool leaf = (value & (direction ? 0x40u : 0x80u)) != 0;
      if (!leaf) {
        node = child;
        if (++steps > max_steps) {
          malformed = true;
          break;
        }
        continue;
      }
      word |= (bus_read_u8(child) & unit_mask) << filled;
      filled += unit;
      node = root;
      steps = 0;
      if (filled == 32) {
        bus_write_u32(dst, word);
        dst += 4;
        word = 0;
        filled = 0;
        remaining -= 4;
        if (remaining <= 0) break;
      }
    }
  }
  reg(0) = stream;
  reg(1) = dst;
  charge(kFixedCycles);
}

void do_run_length(bool halfwords) {
  const uint32_t header = bus_read_u32(reg(0) & ~3u);
  const uint32_t size = header >> 8;
  uint32_t src = reg(0) + 4;
  Output out(reg(1), halfwords);
  uint32_t written = 0;
  while (written < size) {
    const uint32_t flag = bus_read_u8(src++);
    if (flag & 0x80) {
      const uint32_t byte = bus_read_u8(src++);
      for (uint32_t i = 0; i < (flag & 0x7F) + 3 && written < size; ++i, ++written) out.put(byte);
    } else {
      for (uint32_t i = 0; i < (flag & 0x7F) + 1 && written < size; ++i, ++written)
        out.put(bus_read_u8(src++));
    }
  }
  uint32_t fill = (0u - size) & 3;
  if (!halfwords) {
    for (; fill > 0; --fill) out.put(0);
  } else {
    uint32_t dst = out.address();
    if (dst & 1) {
      // The pending byte of the odd position is dropped; stepping over it
      // takes one byte of the fill.
      ++dst;
      if (fill > 0) --fill;
    }
    for (uint32_t i = 0; i < fill; i += 2, dst += 2) bus_write_u16(dst, 0);
    reg(1) = dst;
    reg(0) = src;
    charge(kFixedCycles);
    return;
  }
  reg(0) = src;
  reg(1) = out.address();
  charge(kFixedCycles);
}

void do_diff8(bool halfwords) {
  const uint32_t h = reg(0) & ~3u;
  const uint32_t size = bus_read_u32(h) >> 8;
  uint32_t src = h + 4;
  uint32_t dst = reg(1);
  uint32_t sum = 0;
  if (!halfwords) {
    for (uint32_t i = 0; i < size; ++i) {
      sum = (sum + bus_read_u8(src++)) & 0xFF;
      bus_write_u8(dst++, sum);
    }
  } else if (size != 0) {
    // Signed, and tested after each halfword: an odd size reads one more
    // byte and writes a whole last halfword, then stops instead of counting
    // past zero.
    int64_t left = size;
    do {
      sum = (sum + bus_read_u8(src++)) & 0xFF;
      const uint32_t low = sum;
      sum = (sum + bus_read_u8(src++)) & 0xFF;
      bus_write_u16(dst, (sum << 8) | low);
      dst += 2;
      left -= 2;
    } while (left > 0);
  }
  reg(0) = src;
  reg(1) = dst;
  charge(kFixedCycles);
}

void do_diff16() {
  const uint32_t h = reg(0) & ~3u;
  const uint32_t size = bus_read_u32(h) >> 8;
  uint32_t src = h + 4;
  uint32_t dst = reg(1);
  if (size > 0) {
    const uint32_t halfwords = ((size - 1) & ~1u) / 2 + 1;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < halfwords; ++i) {
      sum = (sum + bus_read_u16(src)) & 0xFFFF;
      src += 2;
      bus_write_u16(dst, sum);
      dst += 2;
    }
  }
  reg(0) = src;
  reg(1) = dst;
  charge(kFixedCycles);
}

void do_sound_bias() {
  bus_write_u16(kSoundBias, reg(0) != 0 ? 0x200 : 0);
  charge(kFixedCycles);
}

void do_midi_key_to_freq() {
  const auto rate = static_cast<float>(bus_read_u32(reg(0) + 4));
  const float exponent = (180.0f - static_cast<float>(reg(1)) - static_cast<float>(reg(2)) / 256.0f) / 12.0f;
  const float f = rate / std::pow(2.0f, exponent);
  reg(0) = static_cast<uint32_t>(float_to_i64_bits(f));
  charge(kFixedCycles);
}

bool dispatch(uint32_t swi) {
  switch (swi) {
    case 0x06:
      do_div(reg(0), reg(1));
      return true;
    case 0x07:
      do_div(reg(1), reg(0));
      return true;
    case 0x08:
      do_sqrt();
      return true;
    case 0x09:
      do_arctan();
      return true;
    case 0x0A:
      do_arctan2();
      return true;
    case 0x0B:
      do_cpu_set();
      return true;
    case 0x0C:
      return do_cpu_fast_set();
    case 0x0D:
      do_checksum();
      return true;
    case 0x0E:
      do_bg_affine_set();
      return true;
    case 0x0F:
      do_obj_affine_set();
      return true;
    case 0x10:
      do_bit_unpack();
      return true;
    case 0x11:
      do_lz77(false);
      return true;
    case 0x12:
      do_lz77(true);
      return true;
    case 0x13:
      do_huffman();
      return true;
    case 0x14:
      do_run_length(false);
      return true;
    case 0x15:
      do_run_length(true);
      return true;
    case 0x16:
      do_diff8(false);
      return true;
    case 0x17:
      do_diff8(true);
      return true;
    case 0x18:
      do_diff16();
      return true;
    case 0x19:
      do_sound_bias();
      return true;
    case 0x1F:
      do_midi_key_to_freq();
      return true;
    default:
      return false;
  }
}

void set_latch(uint32_t value) {
  if (g_active_bus != nullptr) g_active_bus->set_bios_latch(value);
}

// The hook's shape; where the call came from makes no difference here. A
// served call leaves the latch as the console's SWI return does.
bool g_serving = false;

int bios_hook(uint32_t swi, uint32_t /*region*/) {
  g_serving = true;
  const bool served = dispatch(swi);
  g_serving = false;
  if (!served) return 0;
  set_latch(kBiosPrefetchAfterSwi);
  return 1;
}

}  // namespace

void bios_hle_set_mode(BiosHleMode mode) {
  g_mode = mode;
  g_bios_hle_hook = mode == BiosHleMode::Hle ? &bios_hook : nullptr;
  // Translated BIOS code names its instructions for the latch only while
  // the emulation leaves the latch to it; the name left so far becomes the
  // word it stands for.
  if (g_active_bus != nullptr) {
    g_active_bus->set_bios_latch(g_active_bus->bios_latch_word());
    g_runtime_mem.bios_fetch = bios_hle_owns_latch() ? nullptr : &g_active_bus->bios_fetch;
  }
}

BiosHleMode bios_hle_mode() { return g_mode; }

bool bios_hle_serving() { return g_serving; }

const char* bios_hle_mode_name(BiosHleMode mode) {
  switch (mode) {
    case BiosHleMode::Lle:
      return "LLE (recompiled BIOS)";
    case BiosHleMode::Hle:
      return "HLE (with LLE fallback)";
  }
  return "unknown";
}

bool bios_native_math_enabled() { return false; }

bool bios_hle_owns_latch() { return g_mode == BiosHleMode::Hle; }

void bios_hle_latch_power_on() {
  if (bios_hle_owns_latch()) set_latch(kBiosPrefetchAfterStartup);
}

void bios_hle_latch_irq_entry() {
  if (bios_hle_owns_latch()) set_latch(kBiosPrefetchInIrqHandler);
}

void bios_hle_latch_exception_return(uint32_t old_mode) {
  if (!bios_hle_owns_latch()) return;
  switch (old_mode & 0x1F) {
    case 0x12:  // IRQ
      set_latch(kBiosPrefetchAfterIrq);
      break;
    case 0x13:  // Supervisor
      set_latch(kBiosPrefetchAfterSwi);
      break;
    default:
      break;
  }
}

void bios_hle_boot_skip(uint32_t entry) {
  for (int i = 0; i <= 12; ++i) g_cpu.R[i] = 0;
  g_cpu.R[13] = 0x03007F00;
  g_cpu.R[14] = 0;
  g_cpu.R[15] = entry;
  g_cpu.cpsr = 0x1F;
  g_cpu.r13_bank[0] = 0x03007F00;
  g_cpu.r13_bank[2] = 0x03007FA0;
  g_cpu.r13_bank[3] = 0x03007FE0;
  g_cpu.r14_bank[2] = 0;
  g_cpu.r14_bank[3] = 0;
  bus_write_u32(kIrqHandlerPointer, 0);
  // The screen in forced blank until the program sets DISPCNT, and POSTFLG
  // marking the boot done, as the BIOS's start-up leaves them.
  bus_write_u16(kDispCnt, kDispCntForcedBlank);
  bus_write_u8(kPostFlg, 1);
  set_latch(kBiosPrefetchAfterStartup);
}

}  // namespace gba
