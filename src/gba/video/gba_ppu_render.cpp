// Background layers and line composition of the scanline rasterizer.
//
// Modes: 0 has four text backgrounds, 1 two text backgrounds and affine BG2,
// 2 affine BG2 and BG3, 3-5 a bitmap on BG2 (3: 240x160 direct colour,
// 4: 240x160 palette indices with two frames, 5: 160x128 direct colour with
// two frames), 6 and 7 no background at all. Text maps are 256 or 512 pixels
// each way, built from 32x32-entry screen blocks; affine maps are 128..1024
// pixels square with one tile byte per cell and always 256-colour tiles.
#include "gba/video/gba_ppu_render.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__SSE4_1__) && defined(__GNUC__)
// The affine layers' table lookups, for processors that have them.
#include <immintrin.h>
#define KORVANE_AFFINE_TABLES 1
// Text layers sixty-four columns to a register, for processors with
// AVX-512.
#define KORVANE_TEXT512 1
#define KORVANE_TEXT512_TARGET "avx512f,avx512bw"
#endif

#include "gba/video/gba_ppu_effects.h"
#include "gba/video/gba_ppu_render_internal.h"
#include "gba/video/gba_simd.h"

namespace gba {
namespace render_internal {

namespace {

// The fixed part of one background layer's candidates; per pixel only the
// colour and the window's effect bit change.
struct BackgroundProto {
  SlotPixel plain;       // without the first-target flag
  SlotPixel with_first;  // with it, where the window lets effects through

  BackgroundProto(const LineTarget& target, int32_t key, unsigned bg) {
    plain = slot_of(pack_pixel(LinePixel{0, key, static_cast<uint8_t>(bg), 0,
                                         static_cast<uint8_t>((target.bldcnt >> (8 + bg)) & 1), 1}));
    with_first = plain | (((target.bldcnt >> bg) & 1) ? static_cast<SlotPixel>(kPackedFirstTarget) : 0);
  }

  SlotPixel at(const LineTarget& target, int column) const {
    return (target.mask[column] & kWindowEffectBit) ? with_first : plain;
  }

  LayerCandidates candidates(const LineTarget& target) const {
    return {with_first, plain, wants_second(with_first, target.alpha) ? kColumnWantsSecond : kColumnDone,
            wants_second(plain, target.alpha) ? kColumnWantsSecond : kColumnDone};
  }
};

// One bit per group of eight target columns, for the widest view and one
// group more.
inline constexpr int kGroupWords = (kMaxViewColumns / 8 + 1 + 63) / 64;
struct GroupBits {
  uint64_t words[kGroupWords] = {};

  template <typename Visit>
  void for_each(Visit&& visit) const {
    for_each(kGroupWords, visit);
  }
  // The same over the first `used` words only, where the others are known
  // to be clear.
  template <typename Visit>
  void for_each(int used, Visit&& visit) const {
    for (int w = 0; w < used; ++w) {
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) visit(w * 64 + std::countr_zero(bits));
    }
  }
};

// The words of GroupBits that can hold a bit for a target: its groups and
// the tile past the last one.
inline int used_group_words(const LineTarget& target) {
  return std::min(kGroupWords, ((target.columns + 7) / 8 + 1 + 63) / 64);
}

#if defined(__SSE2__)
// One bit per group of eight for the groups whose sum is not zero, from the
// eight sums `sums(0)` to `sums(3)` give, two to a register. Each sum fits
// the low 16 bits of its 64-bit lane, so two signed narrowings put group
// j's sum in 16-bit lane j, and one compare decides all eight.
template <typename Sums>
unsigned nonzero_groups8(Sums sums) {
  const __m128i sums8 = _mm_packs_epi32(_mm_packs_epi32(sums(0), sums(1)), _mm_packs_epi32(sums(2), sums(3)));
  const __m128i zero = _mm_cmpeq_epi16(sums8, _mm_setzero_si128());
  return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(zero, zero))) & 0xFFu;
}

// The same for sixteen groups, from the sums `sums(0)` to `sums(7)` give:
// the two halves' compares narrowed into one register and read at once.
template <typename Sums>
unsigned nonzero_groups16(Sums sums) {
  auto zero8 = [&](int k) {
    const __m128i sums8 =
        _mm_packs_epi32(_mm_packs_epi32(sums(k), sums(k + 1)), _mm_packs_epi32(sums(k + 2), sums(k + 3)));
    return _mm_cmpeq_epi16(sums8, _mm_setzero_si128());
  };
  return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(zero8(0), zero8(4)))) & 0xFFFFu;
}
#endif

#if defined(KORVANE_TEXT512)
bool has_text512() { return simd_level() >= SimdLevel::Avx512; }

// open_groups, or with kShown open_shown_groups for the mask's bit
// `layer_bit`, for processors with AVX-512: the eight groups of sixty-four
// columns at a time, a group's eight bytes tested as one 64-bit lane.
template <bool kShown>
[[gnu::target(KORVANE_TEXT512_TARGET)]] bool open_groups_by_blocks(const LineTarget& target,
                                                                   [[maybe_unused]] uint8_t layer_bit,
                                                                   GroupBits& groups) {
  const int count = (target.columns + 7) / 8;
  const __m512i done = _mm512_set1_epi8(static_cast<char>(kColumnDone));
  [[maybe_unused]] const __m512i bit = _mm512_set1_epi8(static_cast<char>(layer_bit));
  uint64_t any = 0;
  for (int w = 0; w * 64 < count; ++w) {
    const int end = std::min(64, count - w * 64);
    uint64_t bits = 0;
    for (int b = 0; 8 * b < end; ++b) {
      const int at = 512 * w + 64 * b;
      __m512i open = _mm512_xor_si512(_mm512_loadu_si512(target.state + at), done);
      if constexpr (kShown) {
        open = _mm512_min_epu8(open, _mm512_and_si512(_mm512_loadu_si512(target.mask + at), bit));
      }
      bits |= uint64_t{_mm512_test_epi64_mask(open, open)} << (8 * b);
    }
    if (end < 64) bits &= (uint64_t{1} << end) - 1;
    groups.words[w] = bits;
    any |= bits;
  }
  return any != 0;
}

#endif

// The groups of eight columns that hold an open column; false when none
// does. The state slack past the last column reaches far enough that the
// line is read in whole blocks of sixty-four columns.
bool open_groups_by_sums(const LineTarget& target, GroupBits& groups) {
  const int count = (target.columns + 7) / 8;
#if defined(__SSE2__)
  if (count > 24 && count <= 32) {
    // The console's line and views about as wide: four blocks of eight
    // groups, the ones the loop below reads, into the first word with no
    // test between them.
    const __m128i done = _mm_set1_epi8(static_cast<char>(kColumnDone));
    uint64_t bits = 0;
    for (int g = 0; g < 32; g += 16) {
      bits |= uint64_t{nonzero_groups16([&](int k) {
                return _mm_sad_epu8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(target.state + 8 * g + 16 * k)), done);
              })}
              << g;
    }
    groups.words[0] = bits & ((uint64_t{1} << count) - 1);
    return groups.words[0] != 0;
  }
#endif
  uint64_t any = 0;
  for (int w = 0; w * 64 < count; ++w) {
    const int end = std::min(64, count - w * 64);
    const uint8_t* state = target.state + w * 512;
    uint64_t bits = 0;
#if defined(__SSE2__)
    // The sum of absolute differences from kColumnDone over each group's
    // eight state bytes is zero exactly when the group is closed; the sums
    // of eight groups are narrowed into one register and compared at once.
    const __m128i done = _mm_set1_epi8(static_cast<char>(kColumnDone));
    for (int g = 0; g < end; g += 8) {
      bits |= uint64_t{nonzero_groups8([&](int k) {
                return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 8 * g + 16 * k)),
                                    done);
              })}
              << g;
    }
    // A target that is part of a wider line (the screen columns of a
    // widened view) has the columns of that line past its end, not slack.
    if (end < 64) bits &= (uint64_t{1} << end) - 1;
#else
    for (int g = 0; g < end; ++g) bits |= uint64_t{load8(state + 8 * g) != kEveryByte * kColumnDone} << g;
#endif
    groups.words[w] = bits;
    any |= bits;
  }
  return any != 0;
}

// open_groups by the steps the processor runs fastest.
bool open_groups(const LineTarget& target, GroupBits& groups) {
#if defined(KORVANE_TEXT512)
  static const bool by_blocks = has_text512();
  if (by_blocks) return open_groups_by_blocks<false>(target, 0, groups);
#endif
  return open_groups_by_sums(target, groups);
}

// open_groups for a layer under windows: the groups that hold a column
// both open and shown by its window (the mask's bit `layer_bit`), read
// from the state and mask bytes side by side in one pass; false when none
// does. A layer the windows hide over most of the line then reads no tile
// for the rest. The mask slack past the last column lets it be read
// sixty-four columns at a time.
bool open_shown_groups(const LineTarget& target, uint8_t layer_bit, GroupBits& groups) {
  const int count = (target.columns + 7) / 8;
  uint64_t any = 0;
#if defined(__SSE2__)
  // A byte that is not zero both in the state's difference from
  // kColumnDone and in the mask's layer bit has a minimum that is not zero
  // either, so one sum per group decides, as in open_groups.
  const __m128i done = _mm_set1_epi8(static_cast<char>(kColumnDone));
  const __m128i bit = _mm_set1_epi8(static_cast<char>(layer_bit));
  auto sums = [&](const uint8_t* state, const uint8_t* mask, int at) {
    const __m128i open = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + at)), done);
    const __m128i shown = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + at)), bit);
    return _mm_sad_epu8(_mm_min_epu8(open, shown), _mm_setzero_si128());
  };
  if (count > 24 && count <= 32) {
    // As in open_groups: the console's line in four blocks with no test
    // between them.
    uint64_t bits = 0;
    for (int g = 0; g < 32; g += 16) {
      bits |=
          uint64_t{nonzero_groups16([&](int k) { return sums(target.state, target.mask, 8 * g + 16 * k); })}
          << g;
    }
    groups.words[0] = bits & ((uint64_t{1} << count) - 1);
    return groups.words[0] != 0;
  }
  for (int w = 0; w * 64 < count; ++w) {
    const int end = std::min(64, count - w * 64);
    const uint8_t* const state = target.state + w * 512;
    const uint8_t* const mask = target.mask + w * 512;
    uint64_t bits = 0;
    for (int g = 0; g < end; g += 8) {
      bits |= uint64_t{nonzero_groups8([&](int k) { return sums(state, mask, 8 * g + 16 * k); })} << g;
    }
    if (end < 64) bits &= (uint64_t{1} << end) - 1;
    groups.words[w] = bits;
    any |= bits;
  }
#else
  for (int w = 0; w * 64 < count; ++w) {
    const int end = std::min(64, count - w * 64);
    uint64_t bits = 0;
    for (int g = 0; g < end; ++g) {
      const int at = (w * 64 + g) * 8;
      const uint64_t open = nonzero_bytes(load8(target.state + at) ^ (kEveryByte * kColumnDone));
      bits |= uint64_t{(open & nonzero_bytes(load8(target.mask + at) & (kEveryByte * layer_bit))) != 0} << g;
    }
    groups.words[w] = bits;
    any |= bits;
  }
#endif
  return any != 0;
}

// Tile rows of 16-colour text: four bytes of two pixels each (the left one
// in the low nibble) become eight bytes of one pixel each, with the tile's
// palette bank in the high nibble, for `count` tiles laid end to end;
// `shown` gets a bit for every tile whose row has a pixel. The rows and
// banks are read in blocks of four, so their arrays reach that far.
void spread_text_rows(uint8_t* out, const uint32_t* rows, const uint8_t* banks, int count, GroupBits& shown) {
  int t = 0;
#if defined(__SSE2__)
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  for (; t < count; t += 4) {
    const __m128i packed = _mm_load_si128(reinterpret_cast<const __m128i*>(rows + t));
    const unsigned empty = static_cast<unsigned>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(packed, _mm_setzero_si128()))));
    shown.words[t >> 6] |= uint64_t{~empty & 0xFu} << (t & 63);
    const __m128i even = _mm_and_si128(packed, low_nibbles);
    const __m128i odd = _mm_and_si128(_mm_srli_epi16(packed, 4), low_nibbles);
    uint32_t four_banks;
    std::memcpy(&four_banks, banks + t, 4);
    __m128i bank = _mm_cvtsi32_si128(static_cast<int>(four_banks));
    bank = _mm_unpacklo_epi8(bank, bank);
    bank = _mm_unpacklo_epi16(bank, bank);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * t),
                     _mm_or_si128(_mm_unpacklo_epi8(even, odd), _mm_unpacklo_epi32(bank, bank)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * t + 16),
                     _mm_or_si128(_mm_unpackhi_epi8(even, odd), _mm_unpackhi_epi32(bank, bank)));
  }
#else
  for (; t < count; ++t) {
    shown.words[t >> 6] |= uint64_t{rows[t] != 0} << (t & 63);
    const uint64_t pixels = spread_nibbles(rows[t]) | kEveryByte * banks[t];
    std::memcpy(out + 8 * t, &pixels, 8);
  }
#endif
}

// The tile row of each of the first `count` map entries (32 or 64) as a
// byte offset from the character base, the vertical flip applied: tile
// number times the tile's size plus the row times the row's. Every offset
// fits 16 bits, so eight entries are worked out at a time, and the tile
// loops look each one up instead of working it out per tile. For 16-colour
// tiles `banks` gets each entry's palette bank in the high nibble. The
// answer says whether any of the entries flips its tile horizontally.
template <bool kColor256>
bool tile_row_offsets(const uint16_t* entries, int count, unsigned row_in_tile, uint16_t* offsets,
                      [[maybe_unused]] uint8_t* banks) {
  constexpr int kTileShift = kColor256 ? 6 : 5;
  constexpr int kRowShift = kColor256 ? 3 : 2;
#if defined(__SSE2__)
  const __m128i tile_mask = _mm_set1_epi16(0x3FF);
  const __m128i row = _mm_set1_epi16(static_cast<short>(row_in_tile));
  const __m128i seven = _mm_set1_epi16(7);
  const __m128i bank_mask = _mm_set1_epi16(0xF0);
  __m128i any = _mm_setzero_si128();
  for (int i = 0; i < count; i += 16) {
    __m128i bank_pair[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(entries + i + 8 * k));
      any = _mm_or_si128(any, e);
      // Where bit 11 flips the tile, the row is 7 - r, which is r ^ 7.
      const __m128i flip = _mm_and_si128(_mm_srai_epi16(_mm_slli_epi16(e, 4), 15), seven);
      const __m128i r = _mm_xor_si128(row, flip);
      _mm_store_si128(reinterpret_cast<__m128i*>(offsets + i + 8 * k),
                      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(e, tile_mask), kTileShift),
                                   _mm_slli_epi16(r, kRowShift)));
      bank_pair[k] = _mm_and_si128(_mm_srli_epi16(e, 8), bank_mask);
    }
    if constexpr (!kColor256) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(banks + i), _mm_packus_epi16(bank_pair[0], bank_pair[1]));
    }
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(any, _mm_set1_epi16(0x400)), _mm_setzero_si128())) !=
         0xFFFF;
#else
  bool flips = false;
  for (int i = 0; i < count; ++i) {
    const unsigned row = (entries[i] & 0x800) ? 7 - row_in_tile : row_in_tile;
    offsets[i] = static_cast<uint16_t>((entries[i] & 0x3FFu) << kTileShift | row << kRowShift);
    if constexpr (!kColor256) banks[i] = static_cast<uint8_t>((entries[i] >> 12) << 4);
    flips |= (entries[i] & 0x400) != 0;
  }
  return flips;
#endif
}

// Whether the 32 map entries of a screen block's row at `row` are all
// `entry`.
bool same_entries(const uint8_t* row, uint16_t entry) {
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi16(static_cast<short>(entry));
  __m128i equal = _mm_set1_epi8(-1);
  for (int i = 0; i < 64; i += 16) {
    equal = _mm_and_si128(equal,
                          _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), first));
  }
  return _mm_movemask_epi8(equal) == 0xFFFF;
#else
  for (int i = 0; i < 64; i += 2) {
    if (read16(row, static_cast<uint32_t>(i)) != entry) return false;
  }
  return true;
#endif
}

// Row `row_in_tile` of the tile a text map entry names, as the screen shows
// it (flips applied), one palette index per byte with the 16-colour bank in
// the high nibble of every byte.
template <bool kColor256>
uint64_t text_tile_row(const uint8_t* vram, uint32_t char_base, uint16_t entry, unsigned row_in_tile) {
  const unsigned row = (entry & 0x800) ? 7 - row_in_tile : row_in_tile;
  if constexpr (kColor256) {
    // A tile row is 8 aligned bytes, so it lies wholly inside VRAM or
    // wholly past it; past it, the row reads as transparent.
    const uint32_t row_addr = char_base + (entry & 0x3FFu) * 64 + row * 8;
    if (row_addr >= kVramBytes) return 0;
    const uint64_t pixels = load8(vram + row_addr);
    return (entry & 0x400) ? __builtin_bswap64(pixels) : pixels;
  } else {
    uint32_t packed;
    std::memcpy(&packed, vram + char_base + (entry & 0x3FFu) * 32 + row * 4, 4);
    uint64_t pixels = spread_nibbles(packed);
    if (entry & 0x400) pixels = __builtin_bswap64(pixels);
    return pixels | kEveryByte * ((entry >> 12) << 4);
  }
}

#if defined(__SSE4_1__)
// EightSlots::place for the text loops, which call it once per group: kept
// inline whatever the compiler weighs, since a call there spills the loop's
// registers around every group.
[[gnu::always_inline]] inline void place_group(const EightSlots& slots, const LineTarget& target, int start,
                                               __m128i wanted, __m128i states, __m128i front_state) {
  const __m128i to_front = _mm_and_si128(wanted, _mm_cmpeq_epi8(states, _mm_setzero_si128()));
  const unsigned front_bits = static_cast<unsigned>(_mm_movemask_epi8(to_front));
  if (front_bits == 0xFF) {
    slots.store(target.top + start);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(target.state + start), front_state);
    return;
  }
  const __m128i to_back = _mm_andnot_si128(to_front, wanted);
  if (front_bits != 0) EightSlots::blend_slots(target.top + start, slots.low, slots.high, to_front);
  if (static_cast<unsigned>(_mm_movemask_epi8(to_back)) != 0) {
    EightSlots::blend_slots(target.second + start, slots.low, slots.high, to_back);
  }
  const __m128i done = _mm_set1_epi8(static_cast<char>(kColumnDone));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(target.state + start),
                   _mm_blendv_epi8(_mm_blendv_epi8(states, front_state, to_front), done, to_back));
}
#endif

#if defined(__SSE4_1__)
// place_group for the sixteen columns from `start` on, which lie wholly on
// the target: `first` takes columns 0-7, `next` 8-15, and `wanted`,
// `states` and `front_state` hold a byte per column.
[[gnu::always_inline]] inline void place_pair(const EightSlots& first, const EightSlots& next,
                                              const LineTarget& target, int start, __m128i wanted,
                                              __m128i states, __m128i front_state) {
  const __m128i to_front = _mm_and_si128(wanted, _mm_cmpeq_epi8(states, _mm_setzero_si128()));
  const unsigned front_bits = static_cast<unsigned>(_mm_movemask_epi8(to_front));
  __m128i* const state = reinterpret_cast<__m128i*>(target.state + start);
  if (front_bits == 0xFFFF) {
    first.store(target.top + start);
    next.store(target.top + start + 8);
    _mm_storeu_si128(state, front_state);
    return;
  }
  const __m128i to_back = _mm_andnot_si128(to_front, wanted);
  if (front_bits != 0) {
    EightSlots::blend_slots(target.top + start, first.low, first.high, to_front);
    EightSlots::blend_slots(target.top + start + 8, next.low, next.high, _mm_srli_si128(to_front, 8));
  }
  if (_mm_movemask_epi8(to_back) != 0) {
    EightSlots::blend_slots(target.second + start, first.low, first.high, to_back);
    EightSlots::blend_slots(target.second + start + 8, next.low, next.high, _mm_srli_si128(to_back, 8));
  }
  const __m128i done = _mm_set1_epi8(static_cast<char>(kColumnDone));
  _mm_storeu_si128(state, _mm_blendv_epi8(_mm_blendv_epi8(states, front_state, to_front), done, to_back));
}
#endif

// Places the opaque pixels of a text layer's line over the open columns
// of `groups`: `shown` holds the palette index of every target column, the
// bank included for 16-colour tiles.
template <bool kWindowed, bool kColor256>
[[gnu::always_inline]] inline void place_text_groups(unsigned bg, unsigned priority, const uint8_t* palette,
                                                     const LineTarget& target, const GroupBits& groups,
                                                     const uint8_t* shown) {
  const BackgroundProto proto(target, background_key(priority, bg), bg);
  // The state a column takes when this layer's pixel becomes its front one.
  const uint8_t state_plain = wants_second(proto.plain, target.alpha) ? kColumnWantsSecond : kColumnDone;
  const uint8_t state_first = wants_second(proto.with_first, target.alpha) ? kColumnWantsSecond : kColumnDone;
  const uint64_t layer_bytes = kEveryByte * (1u << bg);
  uint8_t* const state = target.state;
  SlotPixel* const top = target.top;
  SlotPixel* const second = target.second;

#if defined(__SSE4_1__)
  [[maybe_unused]] const __m128i front_state_first = _mm_set1_epi8(static_cast<char>(state_first));
  // Under windows: the mask's layer and effect bits as byte patterns. A
  // layer that is no first target has one form of candidate for every
  // column, whatever the effect bit says.
  [[maybe_unused]] const __m128i layer_bit = _mm_set1_epi8(static_cast<char>(1u << bg));
  [[maybe_unused]] const __m128i effect_bit = _mm_set1_epi8(static_cast<char>(kWindowEffectBit));
  [[maybe_unused]] const __m128i front_state_plain = _mm_set1_epi8(static_cast<char>(state_plain));
  [[maybe_unused]] const bool one_form = proto.with_first == proto.plain;
  // The 16-colour bank the last group's pixels all came from, in every
  // byte, and its colours, looked up by byte shuffles; the groups of a line
  // mostly keep to one. It starts as no bank at all (a pixel's high nibble
  // never shows bits 0-3).
  [[maybe_unused]] __m128i bank_bytes = _mm_set1_epi8(0x0F);
  [[maybe_unused]] BankColors bank{};
#endif
  groups.for_each(used_group_words(target), [&](int g) {
    const int start = 8 * g;
    const uint64_t pixels = load8(shown + start);
#if defined(__SSE4_1__)
    if (start + 8 <= target.columns) {
      // The tests are byte compares, whose all-ones bytes choose the
      // slots and states to change: opaque pixels over open columns
      // (the upper eight bytes come out clear), under windows only where
      // the mask shows the layer.
      const __m128i zero = _mm_setzero_si128();
      const __m128i p = _mm_cvtsi64_si128(static_cast<long long>(pixels));
      const __m128i states = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(state + start));
      const __m128i clear = _mm_cmpeq_epi8(kColor256 ? p : _mm_and_si128(p, _mm_set1_epi8(0x0F)), zero);
      __m128i hidden =
          _mm_or_si128(clear, _mm_cmpeq_epi8(states, _mm_set1_epi8(static_cast<char>(kColumnDone))));
      [[maybe_unused]] __m128i window;
      if constexpr (kWindowed) {
        window = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(target.mask + start));
        hidden = _mm_or_si128(hidden, _mm_cmpeq_epi8(_mm_and_si128(window, layer_bit), zero));
      }
      const __m128i wanted = _mm_andnot_si128(hidden, _mm_set1_epi8(-1));
      if (_mm_movemask_epi8(wanted) == 0) return;
      __m128i colors;
      if constexpr (kColor256) {
        colors = EightColors::from_palette(palette, pixels).v;
      } else {
        // Whether every chosen pixel comes from the bank (high nibble)
        // looked up last; else from the bank of the first chosen one.
        const __m128i banks = _mm_and_si128(p, _mm_set1_epi8(static_cast<char>(0xF0)));
        if (_mm_testc_si128(_mm_cmpeq_epi8(banks, bank_bytes), wanted)) {
          colors = bank.eight(pixels & (kEveryByte * 0x0F));
        } else {
          const unsigned wanted_bits = static_cast<unsigned>(_mm_movemask_epi8(wanted));
          const unsigned b = static_cast<unsigned>(pixels >> (8 * std::countr_zero(wanted_bits))) & 0xF0;
          const __m128i b_bytes = _mm_set1_epi8(static_cast<char>(b));
          if (_mm_testc_si128(_mm_cmpeq_epi8(banks, b_bytes), wanted)) {
            bank = BankColors::of(palette + 2 * b);
            bank_bytes = b_bytes;
            colors = bank.eight(pixels & (kEveryByte * 0x0F));
          } else {
            colors = EightColors::from_palette(palette, pixels).v;
          }
        }
      }
      EightSlots slots(colors, proto.with_first);
      __m128i front_state = front_state_first;
      if constexpr (kWindowed) {
        if (!one_form) {
          // Each column's form by its effect bit: the first-target flag
          // joins the plain candidate where the bit is set.
          const __m128i firsts = _mm_cmpeq_epi8(_mm_and_si128(window, effect_bit), effect_bit);
          const __m128i flag = _mm_set1_epi32(static_cast<int>(kPackedFirstTarget));
          const EightSlots plain(colors, proto.plain);
          slots = EightSlots(
              _mm_or_si128(plain.low, _mm_and_si128(_mm_cvtepi8_epi32(firsts), flag)),
              _mm_or_si128(plain.high, _mm_and_si128(_mm_cvtepi8_epi32(_mm_srli_si128(firsts, 4)), flag)));
          front_state = _mm_blendv_epi8(front_state_plain, front_state_first, firsts);
        }
      }
      place_group(slots, target, start, wanted, states, front_state);
      return;
    }
#endif
    const uint64_t states = load8(state + start);
    // Bytes below 0x80 need no masking before the carry test.
    const uint64_t opaque = kColor256
                                ? nonzero_bytes(pixels)
                                : ((pixels & (kEveryByte * 0x0F)) + kEveryByte * 0x7F) & (kEveryByte * 0x80);
    uint64_t wanted =
        opaque & nonzero_bytes(states ^ (kEveryByte * kColumnDone)) & first_bytes(target.columns - start);
    [[maybe_unused]] uint64_t window = 0;
    if constexpr (kWindowed) {
      window = load8(target.mask + start);
      wanted &= nonzero_bytes(window & layer_bytes);
    }
    if (wanted == 0) return;
    uint8_t index_of[8];
    std::memcpy(index_of, shown + start, 8);
    if (!kWindowed && wanted == kEveryByte * 0x80 && states == 0) {
      // Eight opaque pixels over eight empty columns, as in a solid layer
      // drawn first: every one becomes its column's front candidate.
      SlotPixel* const dst = top + start;
      for (int i = 0; i < 8; ++i) dst[i] = proto.with_first | read16(palette, index_of[i] * 2u);
      const uint64_t front = kEveryByte * state_first;
      std::memcpy(state + start, &front, 8);
      return;
    }
    if ((wanted & nonzero_bytes(states)) == 0) {
      // Every chosen column is empty, so every pixel goes in front.
      const uint64_t taken = (wanted >> 7) * 0xFF;
      uint64_t front = kEveryByte * state_first;
      if constexpr (kWindowed) {
        const uint64_t firsts = nonzero_bytes(window & (kEveryByte * kWindowEffectBit));
        place_front_eight(top + start, palette, pixels, proto.with_first, proto.plain, firsts, wanted);
        const uint64_t first_bytes_all = (firsts >> 7) * 0xFF;
        front = (front & first_bytes_all) | (kEveryByte * state_plain & ~first_bytes_all);
      } else {
        place_front_eight(top + start, palette, pixels, proto.with_first, wanted);
      }
      const uint64_t updated = (states & ~taken) | (front & taken);
      std::memcpy(state + start, &updated, 8);
      return;
    }
    while (wanted != 0) {
      const int i = std::countr_zero(wanted) >> 3;
      wanted &= wanted - 1;
      const int c = start + i;
      const bool first = !kWindowed || (target.mask[c] & kWindowEffectBit);
      const SlotPixel p = (first ? proto.with_first : proto.plain) | read16(palette, index_of[i] * 2u);
      // The first pixel of a column goes in front, a second behind it;
      // chosen without a branch, since the two alternate unpredictably.
      const bool empty = state[c] == kColumnEmpty;
      (empty ? top : second)[c] = p;
      state[c] = empty ? (first ? state_first : state_plain) : kColumnDone;
    }
  });
}

#if defined(__SSE4_1__)
// place_text_groups for a layer whose line shows one tile row over and over,
// so that every group of eight columns shows the same eight pixels `pixels`
// (palette indices, the bank included for 16 colours): the eight candidates
// are made once, with and without the first-target flag, and each group
// takes them with whole-register selects.
template <bool kWindowed, bool kColor256>
void place_uniform_groups(unsigned bg, unsigned priority, const uint8_t* palette, const LineTarget& target,
                          const GroupBits& groups, uint64_t pixels) {
  const BackgroundProto proto(target, background_key(priority, bg), bg);
  const uint8_t state_first = wants_second(proto.with_first, target.alpha) ? kColumnWantsSecond : kColumnDone;
  const uint8_t state_plain = wants_second(proto.plain, target.alpha) ? kColumnWantsSecond : kColumnDone;
  const uint64_t opaque = kColor256
                              ? nonzero_bytes(pixels)
                              : ((pixels & (kEveryByte * 0x0F)) + kEveryByte * 0x7F) & (kEveryByte * 0x80);
  const uint64_t layer_bytes = kEveryByte * (1u << bg);
  alignas(16) SlotPixel made_first[8];
  alignas(16) SlotPixel made_plain[8];
  for (int j = 0; j < 8; ++j) {
    const uint16_t color = read16(palette, static_cast<uint32_t>((pixels >> (8 * j)) & 0xFF) * 2u);
    made_first[j] = proto.with_first | color;
    made_plain[j] = proto.plain | color;
  }
  uint8_t* const state = target.state;
  // Without windows every column takes the first-target form.
  const EightSlots made(_mm_load_si128(reinterpret_cast<const __m128i*>(made_first)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(made_first) + 1));
  [[maybe_unused]] const EightSlots made_plain_slots(
      _mm_load_si128(reinterpret_cast<const __m128i*>(made_plain)),
      _mm_load_si128(reinterpret_cast<const __m128i*>(made_plain) + 1));
  [[maybe_unused]] const __m128i opaque_bytes =
      _mm_cvtsi64_si128(static_cast<long long>((opaque >> 7) * 0xFF));
  [[maybe_unused]] const __m128i front_state_first = _mm_set1_epi8(static_cast<char>(state_first));
  // Under windows, the mask's layer bit and effect bit as byte patterns,
  // and the plain candidates beside the first-target ones. A layer that is
  // no first target has one candidate for every column, whatever the
  // effect bit says.
  [[maybe_unused]] const __m128i layer_bit = _mm_set1_epi8(static_cast<char>(1u << bg));
  [[maybe_unused]] const __m128i effect_bit = _mm_set1_epi8(static_cast<char>(kWindowEffectBit));
  [[maybe_unused]] const __m128i front_state_plain = _mm_set1_epi8(static_cast<char>(state_plain));
  [[maybe_unused]] const bool one_form = proto.with_first == proto.plain;
  auto place_one = [&](int g) {
    const int start = 8 * g;
    if (start + 8 <= target.columns) {
      // The tests are byte compares, whose all-ones bytes choose the
      // slots and states to change.
      const __m128i states = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(state + start));
      __m128i wanted = _mm_andnot_si128(_mm_cmpeq_epi8(states, _mm_set1_epi8(static_cast<char>(kColumnDone))),
                                        opaque_bytes);
      if constexpr (kWindowed) {
        const __m128i window = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(target.mask + start));
        wanted =
            _mm_andnot_si128(_mm_cmpeq_epi8(_mm_and_si128(window, layer_bit), _mm_setzero_si128()), wanted);
        if (_mm_movemask_epi8(wanted) == 0) return;
        if (!one_form) {
          // Each column's form by its effect bit.
          const __m128i firsts = _mm_cmpeq_epi8(_mm_and_si128(window, effect_bit), effect_bit);
          const EightSlots chosen(_mm_blendv_epi8(made_plain_slots.low, made.low, _mm_cvtepi8_epi32(firsts)),
                                  _mm_blendv_epi8(made_plain_slots.high, made.high,
                                                  _mm_cvtepi8_epi32(_mm_srli_si128(firsts, 4))));
          place_group(chosen, target, start, wanted, states,
                      _mm_blendv_epi8(front_state_plain, front_state_first, firsts));
          return;
        }
      } else {
        if (_mm_movemask_epi8(wanted) == 0) return;
      }
      place_group(made, target, start, wanted, states, front_state_first);
      return;
    }
    const uint64_t states = load8(state + start);
    uint64_t wanted =
        opaque & nonzero_bytes(states ^ (kEveryByte * kColumnDone)) & first_bytes(target.columns - start);
    // Bit 7 of the columns whose window lets the effect through.
    uint64_t firsts = kEveryByte * 0x80;
    if constexpr (kWindowed) {
      const uint64_t window = load8(target.mask + start);
      wanted &= nonzero_bytes(window & layer_bytes);
      firsts = nonzero_bytes(window & (kEveryByte * kWindowEffectBit));
    }
    if (wanted == 0) return;
    // The last, partial group: the slot arrays end with the line.
    const uint64_t to_front = wanted & ~nonzero_bytes(states);
    const uint64_t to_back = wanted & ~to_front;
    const uint64_t first_bytes_all = (firsts >> 7) * 0xFF;
    for (uint64_t m = wanted; m != 0; m &= m - 1) {
      const int j = std::countr_zero(m) >> 3;
      const SlotPixel p = ((firsts >> (8 * j)) & 0x80) ? made_first[j] : made_plain[j];
      (((to_front >> (8 * j)) & 0x80) ? target.top : target.second)[start + j] = p;
    }
    const uint64_t front_bytes = (to_front >> 7) * 0xFF;
    const uint64_t back_bytes = (to_back >> 7) * 0xFF;
    const uint64_t front_state =
        (kEveryByte * state_first & first_bytes_all) | (kEveryByte * state_plain & ~first_bytes_all);
    const uint64_t updated = (states & ~(front_bytes | back_bytes)) | (front_state & front_bytes) |
                             (kEveryByte * kColumnDone & back_bytes);
    std::memcpy(state + start, &updated, 8);
  };
  // Two groups at a time, a register of sixteen state and mask bytes: the
  // pattern repeats every eight columns, so both halves take the same
  // candidates. A group of a pair that is not in `groups` has no column
  // both open and shown, so its half wants nothing and changes nothing.
  const __m128i opaque16 = _mm_unpacklo_epi64(opaque_bytes, opaque_bytes);
  const int used_words = used_group_words(target);
  for (int w = 0; w < used_words; ++w) {
    const uint64_t bits = groups.words[w];
    for (uint64_t pairs = (bits | bits >> 1) & 0x5555555555555555ull; pairs != 0; pairs &= pairs - 1) {
      const int first_group = std::countr_zero(pairs);
      const int g = w * 64 + first_group;
      const int start = 8 * g;
      if (start + 16 > target.columns) {
        if ((bits >> first_group) & 1) place_one(g);
        if ((bits >> (first_group + 1)) & 1) place_one(g + 1);
        continue;
      }
      const __m128i states = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + start));
      __m128i wanted =
          _mm_andnot_si128(_mm_cmpeq_epi8(states, _mm_set1_epi8(static_cast<char>(kColumnDone))), opaque16);
      EightSlots first = made;
      EightSlots next = made;
      __m128i front_state = front_state_first;
      if constexpr (kWindowed) {
        const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target.mask + start));
        wanted =
            _mm_andnot_si128(_mm_cmpeq_epi8(_mm_and_si128(window, layer_bit), _mm_setzero_si128()), wanted);
        if (!one_form) {
          // Each column's form by its effect bit.
          const __m128i firsts = _mm_cmpeq_epi8(_mm_and_si128(window, effect_bit), effect_bit);
          auto chosen = [&](__m128i bytes) {
            return EightSlots(_mm_blendv_epi8(made_plain_slots.low, made.low, _mm_cvtepi8_epi32(bytes)),
                              _mm_blendv_epi8(made_plain_slots.high, made.high,
                                              _mm_cvtepi8_epi32(_mm_srli_si128(bytes, 4))));
          };
          first = chosen(firsts);
          next = chosen(_mm_srli_si128(firsts, 8));
          front_state = _mm_blendv_epi8(front_state_plain, front_state_first, firsts);
        }
      }
      if (_mm_movemask_epi8(wanted) == 0) continue;
      place_pair(first, next, target, start, wanted, states, front_state);
    }
  }
}
#endif

#if defined(KORVANE_TEXT512)

// The slots of `columns` (one bit each) of sixteen take those of `slots`:
// a whole store where all sixteen do, which costs less than a masked one.
[[gnu::target(KORVANE_TEXT512_TARGET), gnu::always_inline]] inline void store_slots(SlotPixel* at,
                                                                                    __mmask16 columns,
                                                                                    __m512i slots) {
  if (columns == 0xFFFF) {
    _mm512_storeu_si512(at, slots);
  } else if (columns != 0) {
    _mm512_mask_storeu_epi32(at, columns, slots);
  }
}

// place_uniform_groups for processors with AVX-512, over every column of
// the target rather than the groups found open first: sixty-four state and
// mask bytes to a register, the tests in mask registers, the slots written
// by masked stores, which leave the other columns as they are. The
// candidates of sixteen columns repeat the eight of a group twice.
template <bool kWindowed, bool kColor256>
[[gnu::target(KORVANE_TEXT512_TARGET)]] void place_uniform_columns(unsigned bg, unsigned priority,
                                                                   const uint8_t* palette,
                                                                   const LineTarget& target,
                                                                   uint64_t pixels) {
  const BackgroundProto proto(target, background_key(priority, bg), bg);
  const uint8_t state_first = wants_second(proto.with_first, target.alpha) ? kColumnWantsSecond : kColumnDone;
  const uint8_t state_plain = wants_second(proto.plain, target.alpha) ? kColumnWantsSecond : kColumnDone;
  const uint64_t opaque_bytes =
      kColor256 ? nonzero_bytes(pixels)
                : ((pixels & (kEveryByte * 0x0F)) + kEveryByte * 0x7F) & (kEveryByte * 0x80);
  // Bit j of every byte for column j of each group.
  const uint64_t opaque =
      kEveryByte *
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cvtsi64_si128(static_cast<long long>(opaque_bytes))));
  alignas(32) SlotPixel made_first[8];
  alignas(32) SlotPixel made_plain[8];
  for (int j = 0; j < 8; ++j) {
    const uint16_t color = read16(palette, static_cast<uint32_t>((pixels >> (8 * j)) & 0xFF) * 2u);
    made_first[j] = proto.with_first | color;
    made_plain[j] = proto.plain | color;
  }
  const __m512i first16 =
      _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i*>(made_first)));
  [[maybe_unused]] const __m512i plain16 =
      _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i*>(made_plain)));
  const __m512i done = _mm512_set1_epi8(static_cast<char>(kColumnDone));
  const __m512i front_first = _mm512_set1_epi8(static_cast<char>(state_first));
  [[maybe_unused]] const __m512i front_plain = _mm512_set1_epi8(static_cast<char>(state_plain));
  [[maybe_unused]] const __m512i layer_bit = _mm512_set1_epi8(static_cast<char>(1u << bg));
  [[maybe_unused]] const __m512i effect_bit = _mm512_set1_epi8(static_cast<char>(kWindowEffectBit));
  // A layer that is no first target has one candidate for every column.
  [[maybe_unused]] const bool one_form = proto.with_first == proto.plain;
  // A local copy, so that the stores cannot be taken to change the fields.
  SlotPixel* const top = target.top;
  SlotPixel* const second = target.second;
  uint8_t* const state = target.state;
  const uint8_t* const mask = target.mask;
  const int columns = target.columns;
  for (int start = 0; start < columns; start += 64) {
    // The state and mask slack past the last column lets both be read
    // sixty-four columns at a time.
    const __m512i states = _mm512_loadu_si512(state + start);
    __mmask64 wanted = _mm512_cmpneq_epi8_mask(states, done) & opaque;
    if (columns - start < 64) wanted &= (__mmask64{1} << (columns - start)) - 1;
    [[maybe_unused]] __mmask64 firsts = ~__mmask64{0};
    __m512i front_state = front_first;
    if constexpr (kWindowed) {
      const __m512i window = _mm512_loadu_si512(mask + start);
      wanted &= _mm512_test_epi8_mask(window, layer_bit);
      firsts = _mm512_test_epi8_mask(window, effect_bit);
      front_state = _mm512_mask_blend_epi8(firsts, front_plain, front_first);
    }
    if (wanted == 0) continue;
    const __mmask64 to_front = wanted & _mm512_testn_epi8_mask(states, states);
    const __mmask64 to_back = wanted & ~to_front;
    // The state bytes go back whole, those of the other columns as they
    // were read: a masked store costs more.
    _mm512_storeu_si512(
        state + start,
        _mm512_mask_blend_epi8(to_back, _mm512_mask_blend_epi8(to_front, states, front_state), done));
    for (int q = 0; q < 4; ++q) {
      const __mmask16 front = static_cast<__mmask16>(to_front >> (16 * q));
      const __mmask16 back = static_cast<__mmask16>(to_back >> (16 * q));
      if ((front | back) == 0) continue;
      __m512i slots = first16;
      if constexpr (kWindowed) {
        if (!one_form) {
          slots = _mm512_mask_blend_epi32(static_cast<__mmask16>(firsts >> (16 * q)), plain16, first16);
        }
      }
      const int at = start + 16 * q;
      store_slots(top + at, front, slots);
      store_slots(second + at, back, slots);
    }
  }
}

// The colours of 32 palette indices (0-255, one per 16-bit lane), from
// the background palette held in eight registers: each pair of registers
// looks up 64 entries by the low six bits, and bits 6 and 7 choose among
// the four.
[[gnu::target(KORVANE_TEXT512_TARGET), gnu::always_inline]] inline __m512i palette_colors32(
    __m512i indices, const __m512i (&palette)[8]) {
  const __mmask32 upper_quarter = _mm512_test_epi16_mask(indices, _mm512_set1_epi16(0x40));
  const __mmask32 upper_half = _mm512_test_epi16_mask(indices, _mm512_set1_epi16(0x80));
  const __m512i low =
      _mm512_mask_blend_epi16(upper_quarter, _mm512_permutex2var_epi16(palette[0], indices, palette[1]),
                              _mm512_permutex2var_epi16(palette[2], indices, palette[3]));
  const __m512i high =
      _mm512_mask_blend_epi16(upper_quarter, _mm512_permutex2var_epi16(palette[4], indices, palette[5]),
                              _mm512_permutex2var_epi16(palette[6], indices, palette[7]));
  return _mm512_mask_blend_epi16(upper_half, low, high);
}

// place_text_groups for processors with AVX-512: the blocks of sixty-four
// columns that hold a group of `groups`, each with its state, mask and
// palette index bytes in one register, the colours looked up by permutes,
// the tests in mask registers and the slots written by masked stores. Only
// the columns of `groups` are taken: the indices of the other tiles were
// never filled in.
template <bool kWindowed, bool kColor256>
[[gnu::target(KORVANE_TEXT512_TARGET)]] void place_text_columns(unsigned bg, unsigned priority,
                                                                const uint8_t* palette,
                                                                const LineTarget& target,
                                                                const GroupBits& groups,
                                                                const uint8_t* shown) {
  const BackgroundProto proto(target, background_key(priority, bg), bg);
  const uint8_t state_first = wants_second(proto.with_first, target.alpha) ? kColumnWantsSecond : kColumnDone;
  const uint8_t state_plain = wants_second(proto.plain, target.alpha) ? kColumnWantsSecond : kColumnDone;
  __m512i colors[8];
  for (int k = 0; k < 8; ++k) colors[k] = _mm512_loadu_si512(palette + 64 * k);
  const __m512i first_proto = _mm512_set1_epi32(static_cast<int>(proto.with_first));
  [[maybe_unused]] const __m512i plain_proto = _mm512_set1_epi32(static_cast<int>(proto.plain));
  const __m512i done = _mm512_set1_epi8(static_cast<char>(kColumnDone));
  const __m512i front_first = _mm512_set1_epi8(static_cast<char>(state_first));
  [[maybe_unused]] const __m512i front_plain = _mm512_set1_epi8(static_cast<char>(state_plain));
  [[maybe_unused]] const __m512i layer_bit = _mm512_set1_epi8(static_cast<char>(1u << bg));
  [[maybe_unused]] const __m512i effect_bit = _mm512_set1_epi8(static_cast<char>(kWindowEffectBit));
  const __m512i color_bits = _mm512_set1_epi8(kColor256 ? static_cast<char>(0xFF) : 0x0F);
  // Bit g in the eight bytes of group g of a block: the block's group
  // bits in every byte, tested against it, mark the columns of its groups.
  const __m512i group_columns =
      _mm512_set_epi64(static_cast<long long>(kEveryByte * 0x80), static_cast<long long>(kEveryByte * 0x40),
                       static_cast<long long>(kEveryByte * 0x20), static_cast<long long>(kEveryByte * 0x10),
                       static_cast<long long>(kEveryByte * 0x08), static_cast<long long>(kEveryByte * 0x04),
                       static_cast<long long>(kEveryByte * 0x02), static_cast<long long>(kEveryByte * 0x01));
  [[maybe_unused]] const bool one_form = proto.with_first == proto.plain;
  SlotPixel* const top = target.top;
  SlotPixel* const second = target.second;
  uint8_t* const state = target.state;
  const uint8_t* const mask = target.mask;
  const int columns = target.columns;
  const int blocks = (columns + 63) / 64;
  for (int block = 0; block < blocks; ++block) {
    const unsigned block_groups = static_cast<unsigned>(groups.words[block >> 3] >> (8 * (block & 7))) & 0xFF;
    if (block_groups == 0) continue;
    const int start = 64 * block;
    const __m512i states = _mm512_loadu_si512(state + start);
    const __m512i pixels = _mm512_loadu_si512(shown + start);
    __mmask64 wanted =
        _mm512_test_epi8_mask(_mm512_set1_epi8(static_cast<char>(block_groups)), group_columns) &
        _mm512_test_epi8_mask(pixels, color_bits) & _mm512_cmpneq_epi8_mask(states, done);
    if (columns - start < 64) wanted &= (__mmask64{1} << (columns - start)) - 1;
    [[maybe_unused]] __mmask64 firsts = ~__mmask64{0};
    __m512i front_state = front_first;
    if constexpr (kWindowed) {
      const __m512i window = _mm512_loadu_si512(mask + start);
      wanted &= _mm512_test_epi8_mask(window, layer_bit);
      firsts = _mm512_test_epi8_mask(window, effect_bit);
      front_state = _mm512_mask_blend_epi8(firsts, front_plain, front_first);
    }
    if (wanted == 0) continue;
    const __mmask64 to_front = wanted & _mm512_testn_epi8_mask(states, states);
    const __mmask64 to_back = wanted & ~to_front;
    // The state bytes go back whole, those of the other columns as they
    // were read: a masked store costs more.
    _mm512_storeu_si512(
        state + start,
        _mm512_mask_blend_epi8(to_back, _mm512_mask_blend_epi8(to_front, states, front_state), done));
    // A block whose chosen 16-colour pixels all come from one palette
    // bank, as most do, looks its colours up in that bank alone.
    bool one_bank = false;
    [[maybe_unused]] __m512i bank_colors;
    if constexpr (!kColor256) {
      const char bank = static_cast<char>(shown[start + std::countr_zero(wanted)] & 0xF0);
      const __m512i banks = _mm512_and_si512(pixels, _mm512_set1_epi8(static_cast<char>(0xF0)));
      if ((_mm512_cmpneq_epi8_mask(banks, _mm512_set1_epi8(bank)) & wanted) == 0) {
        one_bank = true;
        bank_colors = _mm512_loadu_si512(palette + 2 * static_cast<uint8_t>(bank));
      }
    }
    for (int h = 0; h < 2; ++h) {
      if (static_cast<uint32_t>(wanted >> (32 * h)) == 0) continue;
      const __m512i indices = _mm512_cvtepu8_epi16(h == 0 ? _mm512_castsi512_si256(pixels)
                                                          : _mm512_extracti64x4_epi64(pixels, 1));
      const __m512i looked_up =
          one_bank ? _mm512_permutexvar_epi16(_mm512_and_si512(indices, _mm512_set1_epi16(0x0F)), bank_colors)
                   : palette_colors32(indices, colors);
      for (int q = 0; q < 2; ++q) {
        const int part = 2 * h + q;
        const __mmask16 front = static_cast<__mmask16>(to_front >> (16 * part));
        const __mmask16 back = static_cast<__mmask16>(to_back >> (16 * part));
        if ((front | back) == 0) continue;
        const __m512i color32 = _mm512_cvtepu16_epi32(q == 0 ? _mm512_castsi512_si256(looked_up)
                                                             : _mm512_extracti64x4_epi64(looked_up, 1));
        __m512i proto16 = first_proto;
        if constexpr (kWindowed) {
          if (!one_form) {
            proto16 = _mm512_mask_blend_epi32(static_cast<__mmask16>(firsts >> (16 * part)), plain_proto,
                                              first_proto);
          }
        }
        const __m512i slots = _mm512_or_si512(color32, proto16);
        const int at = start + 16 * part;
        store_slots(top + at, front, slots);
        store_slots(second + at, back, slots);
      }
    }
  }
}
#endif

// The groups of eight columns that hold an open column, under windows one
// the layer is shown in; false when none does.
template <bool kWindowed, bool kByColumns>
bool find_open_groups(const LineTarget& target, unsigned bg, GroupBits& groups) {
#if defined(KORVANE_TEXT512)
  if constexpr (kByColumns) {
    return open_groups_by_blocks<kWindowed>(target, static_cast<uint8_t>(1u << bg), groups);
  }
#endif
  return kWindowed ? open_shown_groups(target, static_cast<uint8_t>(1u << bg), groups)
                   : open_groups_by_sums(target, groups);
}

// A text background in two passes over the groups of eight columns that
// are still open. The first reads one map entry and one tile row for each
// tile under such a group and lays the palette indices out in map order,
// without a branch that depends on the picture, so that the reads of many
// tiles are under way at once. The second places the opaque pixels of the
// open columns.
// With kByColumns (a processor with AVX-512) the open groups are found
// and the pixels placed sixty-four columns at a time, a row of one entry
// throughout over every column.
template <bool kWindowed, bool kColor256, bool kByColumns>
void draw_text_rows(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                    const uint8_t* palette, const LineTarget& line_target) {
  // A local copy: stores into the byte arrays could otherwise alias the
  // fields, and every pixel would load them again.
  const LineTarget target = line_target;
  const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
  const unsigned priority = cnt & 3;
  const uint32_t char_base = ((cnt >> 2) & 3) * 0x4000u;
  const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800u;
  const bool wide = cnt & 0x4000;
  const bool tall = cnt & 0x8000;
  const unsigned width_mask = wide ? 511 : 255;
  const unsigned height_mask = tall ? 511 : 255;
  const unsigned hofs = read16(io, kRegBg0Hofs + 4 * bg) & 0x1FF;
  const unsigned vofs = read16(io, kRegBg0Vofs + 4 * bg) & 0x1FF;

  const unsigned y = (vofs + line) & height_mask;
  const unsigned block_row = y >= 256 ? (wide ? 2 : 1) : 0;
  const uint32_t row_base = screen_base + 64 * (((y >> 3) & 31) + 32 * block_row);

  // Palette indices (the 16-colour bank included; transparent where the
  // colour number within the bank, or for 256 colours the index, is 0) of
  // map pixels from the tile that holds the first column on: group g lies
  // over tiles g and, unless the first column starts a tile, g + 1. Only
  // the tiles under open groups are filled, and only those are read.
  // Unsigned arithmetic lets a negative origin wrap like the map.
  // The 16-colour rows are spread four tiles at a time, so the array
  // reaches past the last tile by three.
  alignas(16) uint8_t indices[8 * (kMaxViewColumns / 8 + 5)];
  const unsigned x0 = (hofs + static_cast<unsigned>(target.origin_x)) & width_mask;
  const int offset = static_cast<int>(x0 & 7);
  const unsigned row_in_tile = y & 7;

  // A map row of one entry throughout (an unused layer of blank tiles, a
  // plain backdrop plane) shows one tile row over and over: it is decoded
  // once, and a row without a shown pixel ends the layer's work on the line
  // before any column is looked at.
  const uint8_t* const map_row = vram + row_base;
  const uint16_t first_map_entry = read16(map_row, 0);
  if (same_entries(map_row, first_map_entry) && (!wide || same_entries(map_row + 0x800, first_map_entry))) {
    const uint64_t pattern = text_tile_row<kColor256>(vram, char_base, first_map_entry, row_in_tile);
    const uint64_t shown_bytes =
        kColor256 ? nonzero_bytes(pattern)
                  : ((pattern & (kEveryByte * 0x0F)) + kEveryByte * 0x7F) & (kEveryByte * 0x80);
    if (shown_bytes == 0) return;
    // Group g starts `offset` pixels into a tile.
    [[maybe_unused]] const uint64_t rotated =
        offset == 0 ? pattern : pattern >> (8 * offset) | pattern << (64 - 8 * offset);
#if defined(KORVANE_TEXT512)
    if constexpr (kByColumns) {
      place_uniform_columns<kWindowed, kColor256>(bg, priority, palette, target, rotated);
      return;
    }
#endif
    GroupBits groups;
#if defined(__SSE4_1__)
    if constexpr (kWindowed) {
      // Under windows every group is handed over: the pairs of groups test
      // their columns' states and window bits as they place, which costs
      // less than finding the open and shown ones first. Without windows
      // finding the open ones first pays, since a layer drawn late finds
      // most columns done.
      const int count = (target.columns + 7) / 8;
      for (int w = 0; w * 64 < count; ++w) {
        groups.words[w] = count - w * 64 >= 64 ? ~uint64_t{0} : (uint64_t{1} << (count - w * 64)) - 1;
      }
    } else if (!find_open_groups<false, false>(target, bg, groups)) {
      return;
    }
    place_uniform_groups<kWindowed, kColor256>(bg, priority, palette, target, groups, rotated);
    return;
#endif
    if (!find_open_groups<kWindowed, false>(target, bg, groups)) return;
    const int tile_count = (target.columns + 7) / 8 + 1;
#if defined(__SSE2__)
    // Two tiles to a store; the array has room for the odd one past the end.
    const __m128i twice = _mm_set1_epi64x(static_cast<long long>(pattern));
    for (int t = 0; t < tile_count; t += 2)
      _mm_store_si128(reinterpret_cast<__m128i*>(indices + 8 * t), twice);
#else
    for (int t = 0; t < tile_count; ++t) std::memcpy(indices + 8 * t, &pattern, 8);
#endif
    place_text_groups<kWindowed, kColor256>(bg, priority, palette, target, groups, indices + offset);
    return;
  }

  GroupBits groups;
  if (!find_open_groups<kWindowed, kByColumns>(target, bg, groups)) return;
  // The map entries of the line's map row, both screen blocks of a wide
  // map side by side, read once.
  alignas(16) uint16_t entries[64];
  std::memcpy(entries, map_row, 64);
  if (wide) std::memcpy(entries + 32, map_row + 0x800, 64);
  const unsigned entry_mask = wide ? 63 : 31;
  const unsigned first_entry = x0 >> 3;
  alignas(16) uint16_t row_offsets[64];
  alignas(16) uint8_t entry_banks[64];
  const bool flips =
      tile_row_offsets<kColor256>(entries, wide ? 64 : 32, row_in_tile, row_offsets, entry_banks);
  const int used_words = used_group_words(target);
  GroupBits tiles = groups;
  if (offset != 0) {
    for (int w = used_words - 1; w >= 0; --w) {
      tiles.words[w] |= groups.words[w] << 1 | (w > 0 ? groups.words[w - 1] >> 63 : 0);
    }
  }
  // The tiles whose row shows a pixel; the groups over none of them are
  // not looked at again.
  GroupBits shown_tiles;
  if constexpr (kColor256) {
    // The 1024 tiles from the character base reach past VRAM only from the
    // third base on; below it no row needs the test. A map row without a
    // flipped tile needs no flip test either.
    auto gather = [&](auto checked, auto flipped) {
      for (int w = 0; w < used_words; ++w) {
        uint64_t shown = 0;
        for (uint64_t bits = tiles.words[w]; bits != 0; bits &= bits - 1) {
          const int t = w * 64 + std::countr_zero(bits);
          const unsigned e = (first_entry + static_cast<unsigned>(t)) & entry_mask;
          // A tile row is 8 aligned bytes, so it lies wholly inside VRAM or
          // wholly past it; past it, the row reads as transparent.
          const uint32_t row_addr = char_base + row_offsets[e];
          uint64_t pixels;
          if constexpr (decltype(checked)::value) {
            const bool inside = row_addr < kVramBytes;
            pixels = load8(vram + (inside ? row_addr : 0));
            pixels = inside ? pixels : 0;
          } else {
            pixels = load8(vram + row_addr);
          }
          shown |= uint64_t{pixels != 0} << (t & 63);
          if constexpr (decltype(flipped)::value) {
            pixels = (entries[e] & 0x400) ? __builtin_bswap64(pixels) : pixels;
          }
          std::memcpy(indices + 8 * t, &pixels, 8);
        }
        shown_tiles.words[w] = shown;
      }
    };
    if (char_base + 1024 * 64 > kVramBytes) {
      gather(std::true_type{}, std::true_type{});
    } else if (flips) {
      gather(std::false_type{}, std::true_type{});
    } else {
      gather(std::false_type{}, std::false_type{});
    }
  } else {
    // First the packed rows, flipped as a whole where the map entry says
    // so, and each tile's palette bank; then all of them spread to one
    // byte per pixel at once.
    constexpr int kTiles = kMaxViewColumns / 8 + 2;
    alignas(16) uint32_t rows[kTiles + 3];
    alignas(4) uint8_t banks[kTiles + 3];
    const int tile_count = (target.columns + 7) / 8 + 1;
    const int spread_count = (tile_count + 3) & ~3;
#if defined(__SSE2__)
    // Cleared four tiles to a store: a call to memset costs more than the
    // few stores a line needs.
    for (int t = 0; t < spread_count; t += 4) {
      _mm_store_si128(reinterpret_cast<__m128i*>(rows + t), _mm_setzero_si128());
      std::memset(banks + t, 0, 4);
    }
#else
    std::memset(rows, 0, sizeof(uint32_t) * static_cast<size_t>(spread_count));
    std::memset(banks, 0, static_cast<size_t>(spread_count));
#endif
    auto gather = [&](auto flipped) {
      for (int w = 0; w < used_words; ++w) {
        for (uint64_t bits = tiles.words[w]; bits != 0; bits &= bits - 1) {
          const int t = w * 64 + std::countr_zero(bits);
          const unsigned e = (first_entry + static_cast<unsigned>(t)) & entry_mask;
          // Every 16-colour tile row lies inside VRAM: the last character
          // block ends well before it does.
          uint32_t packed;
          std::memcpy(&packed, vram + char_base + row_offsets[e], 4);
          if constexpr (decltype(flipped)::value) {
            if (entries[e] & 0x400) {
              // Pixel j moves to 7 - j: the bytes reversed, then the two
              // pixels within each byte.
              packed = __builtin_bswap32(packed);
              packed = (packed >> 4 & 0x0F0F0F0Fu) | (packed & 0x0F0F0F0Fu) << 4;
            }
          }
          rows[t] = packed;
          // The bank goes into every byte, the transparent ones too: a
          // pixel's own nibble tells whether it is shown.
          banks[t] = entry_banks[e];
        }
      }
    };
    if (flips) {
      gather(std::true_type{});
    } else {
      gather(std::false_type{});
    }
    // The tiles left out read as empty rows, so they show nothing.
    spread_text_rows(indices, rows, banks, tile_count, shown_tiles);
  }

  // Group g shows pixels of tile g and, unless the first column starts a
  // tile, of tile g + 1.
  for (int w = 0; w < used_words; ++w) {
    uint64_t reach = shown_tiles.words[w];
    if (offset != 0)
      reach |= shown_tiles.words[w] >> 1 | (w + 1 < used_words ? shown_tiles.words[w + 1] << 63 : 0);
    groups.words[w] &= reach;
  }

#if defined(KORVANE_TEXT512)
  if constexpr (kByColumns) {
    place_text_columns<kWindowed, kColor256>(bg, priority, palette, target, groups, indices + offset);
    return;
  }
#endif
  place_text_groups<kWindowed, kColor256>(bg, priority, palette, target, groups, indices + offset);
}

// The columns start + a .. start + b - 1 of a group of eight, a and b
// clamped to 0..8.
uint64_t range_bytes(int a, int b) {
  return first_bytes(std::clamp(b, 0, 8)) & ~first_bytes(std::clamp(a, 0, 8));
}

// A run of target columns, first .. end - 1.
struct ColumnRun {
  int first;
  int end;
};

int32_t floor_div(int32_t a, int32_t d) {
  const int32_t q = a / d;
  return (a % d != 0 && a < 0) ? q - 1 : q;
}

// The columns c of 0 .. count - 1 where v0 + step * c lies in 0 .. limit - 1.
// The value moves one way along the line, so they are one run. A line's
// positions stay within 2^29 of zero (a 28-bit reference, 16-bit steps
// over at most 1280 columns and 160 lines), so neither the 32-bit stepping
// nor the sums here wrap, and the two agree.
ColumnRun columns_inside(int32_t v0, int32_t step, int32_t limit, int count) {
  int32_t lo = 0;
  int32_t hi = count - 1;
  // An end of the line already inside keeps its column, so only an end
  // outside needs a division to find where the run starts or stops.
  const int32_t v_last = v0 + step * hi;
  if (step == 0) {
    if (v0 < 0 || v0 >= limit) return {0, 0};
  } else if (step > 0) {
    if (v0 < 0) lo = std::max(lo, -floor_div(v0, step));  // the ceiling of -v0 / step
    if (v_last >= limit) hi = std::min(hi, floor_div(limit - 1 - v0, step));
  } else {
    if (v0 >= limit) lo = std::max(lo, -floor_div(limit - 1 - v0, -step));
    if (v_last < 0) hi = std::min(hi, floor_div(v0, -step));
  }
  if (lo > hi) return {0, 0};
  return {lo, hi + 1};
}

// The columns of an affine or bitmap layer's line whose texel lies on a
// picture of width x height texels (both coordinates tested unsigned).
ColumnRun columns_on_picture(int32_t x0, int32_t pa, int32_t y0, int32_t pc, uint32_t width, uint32_t height,
                             int count) {
  const ColumnRun xs = columns_inside(x0, pa, static_cast<int32_t>(width << 8), count);
  const ColumnRun ys = columns_inside(y0, pc, static_cast<int32_t>(height << 8), count);
  const ColumnRun both{std::max(xs.first, ys.first), std::min(xs.end, ys.end)};
  return both.first < both.end ? both : ColumnRun{0, 0};
}

// `run` narrowed to the columns from the first to the last whose window
// mask enables the layer of window bit `layer_bit`, so that the groups a
// window leaves out on either side are not visited; empty when it enables
// none. The mask slack past the last column lets the mask be read sixteen
// columns at a time.
ColumnRun window_span(const LineTarget& target, uint8_t layer_bit, ColumnRun run) {
  int first = -1;
  int last = -1;
#if defined(__SSE2__)
  const __m128i bit = _mm_set1_epi8(static_cast<char>(layer_bit));
  auto on_at = [&](int c) {
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target.mask + c));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(mask, bit), bit)));
  };
  // The first enabled column from the start on, then the last from the end
  // back, each loop ending at its first find.
  const int first_block = run.first & ~15;
  for (int c = first_block; c < run.end; c += 16) {
    if (const unsigned on = on_at(c); on != 0) {
      first = c + std::countr_zero(on);
      break;
    }
  }
  if (first >= 0) {
    for (int c = (run.end - 1) & ~15; c >= first_block; c -= 16) {
      if (const unsigned on = on_at(c); on != 0) {
        last = c + 31 - std::countl_zero(on);
        break;
      }
    }
  }
#else
  for (int c = run.first; c < run.end; ++c) {
    if (!(target.mask[c] & layer_bit)) continue;
    if (first < 0) first = c;
    last = c;
  }
#endif
  if (first < 0) return {0, 0};
  const ColumnRun span{std::max(first, run.first), std::min(last + 1, run.end)};
  return span.first < span.end ? span : ColumnRun{0, 0};
}

#if defined(__SSE4_1__)
// Places a layer's eight colours into the group at `start`, whose eight
// columns are all empty and all on the line: the chosen ones (`wanted`)
// take their candidate in front, with the first-target flag where
// `firsts` says the window lets effects through. The others stay empty,
// and what their front slot now holds is written over by whatever fills
// them later, as an empty column's slots always are; so all eight slots
// take plain stores.
[[gnu::always_inline]] inline void place_over_empty(const LineTarget& target, int start, __m128i colors,
                                                    uint64_t wanted, uint64_t firsts,
                                                    const LayerCandidates& layer) {
  __m128i* const dst = reinterpret_cast<__m128i*>(target.top + start);
  const __m128i with_first = _mm_set1_epi32(static_cast<int>(layer.with_first));
  const uint64_t first_bytes_all = (firsts >> 7) * 0xFF;
  // The colours of columns 4k .. 4k + 3, one 32-bit lane each.
  const __m128i lanes[2] = {_mm_cvtepu16_epi32(colors), _mm_cvtepu16_epi32(_mm_srli_si128(colors, 8))};
  if (first_bytes_all == ~uint64_t{0}) {
    for (int k = 0; k < 2; ++k) _mm_storeu_si128(dst + k, _mm_or_si128(lanes[k], with_first));
  } else {
    const __m128i plain = _mm_set1_epi32(static_cast<int>(layer.plain));
    for (int k = 0; k < 2; ++k) {
      const __m128i first = _mm_cvtepi8_epi32(
          _mm_cvtsi32_si128(static_cast<int>(static_cast<uint32_t>(first_bytes_all >> (32 * k)))));
      _mm_storeu_si128(dst + k, _mm_or_si128(lanes[k], _mm_blendv_epi8(plain, with_first, first)));
    }
  }
  const uint64_t front_state = (kEveryByte * layer.state_first & first_bytes_all) |
                               (kEveryByte * layer.state_plain & ~first_bytes_all);
  const uint64_t updated = front_state & ((wanted >> 7) * 0xFF);
  std::memcpy(target.state + start, &updated, 8);
}
#endif

// Places a layer's colours into the group of eight columns at `start`:
// column start + j takes colour j where bit 7 of byte j of `wanted` says
// so (those columns are open).
[[gnu::always_inline]] inline void place_group(const LineTarget& target, int start, const EightColors& colors,
                                               uint64_t wanted, uint64_t states, uint64_t firsts,
                                               const LayerCandidates& layer) {
#if defined(__SSE4_1__)
  if (states == 0 && start + 8 <= target.columns) {
    place_over_empty(target, start, colors.v, wanted, firsts, layer);
    return;
  }
#endif
  place_eight(target, start, colors, wanted, states, firsts, layer);
}

// Four bytes as they lie in memory.
inline uint32_t load4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Background palette entry `index`, the index widened first so that the
// read needs no arithmetic beyond the scaled address.
inline uint16_t palette_entry(const uint8_t* palette, size_t index) {
  uint16_t v;
  std::memcpy(&v, palette + index * 2, 2);
  if constexpr (std::endian::native != std::endian::little) v = static_cast<uint16_t>(v << 8 | v >> 8);
  return v;
}

#if defined(__SSE4_1__)
// The texels of eight columns of an affine layer: the palette index of
// column j in byte j of `indices`, its colour in lane j of `colors`. The
// map cell and the offset within the tile of each are worked out side by
// side, in 16-bit lanes (the coordinates are masked to the map, below
// 1024); only the two reads and the palette read are left per pixel. The
// positions of the eight columns of the group the walk is at are carried
// from group to group in registers, so that each group's reads can start
// at once rather than after a multiply.
struct AffineFetch {
  const uint8_t* map;    // VRAM from the screen base on
  const uint8_t* chars;  // VRAM from the character base on
  const uint8_t* palette;
  __m128i size_mask;
  __m128i row_shift;
  __m128i x_steps;
  __m128i y_steps;
  __m128i x_four;
  __m128i y_four;
  __m128i xa;
  __m128i ya;

  AffineFetch(const uint8_t* map_bytes, const uint8_t* char_bytes, const uint8_t* palette_bytes,
              uint32_t size, unsigned shift, int32_t pa, int32_t pc)
      : map(map_bytes),
        chars(char_bytes),
        palette(palette_bytes),
        size_mask(_mm_set1_epi32(static_cast<int>(size - 1))),
        row_shift(_mm_cvtsi32_si128(static_cast<int>(shift))),
        x_steps(_mm_setr_epi32(0, pa, 2 * pa, 3 * pa)),
        y_steps(_mm_setr_epi32(0, pc, 2 * pc, 3 * pc)),
        x_four(_mm_set1_epi32(4 * pa)),
        y_four(_mm_set1_epi32(4 * pc)),
        xa(x_steps),
        ya(y_steps) {}

  // The group's first column is at (x, y).
  [[gnu::always_inline]] void seek(uint32_t x, uint32_t y) {
    xa = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(x)), x_steps);
    ya = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(y)), y_steps);
  }
  [[gnu::always_inline]] void step() {
    xa = _mm_add_epi32(xa, _mm_add_epi32(x_four, x_four));
    ya = _mm_add_epi32(ya, _mm_add_epi32(y_four, y_four));
  }
  [[gnu::always_inline]] void jump(uint32_t x, uint32_t y, unsigned) { seek(x, y); }

  template <int j>
  [[gnu::always_inline]] void one(const uint16_t* cells, const uint16_t* within, __m128i& indices,
                                  __m128i& colors) const {
    // With a base of at most 0xF800 and a map of at most 128x128 cells,
    // and tile data of at most 0xC000 + 255 * 64 + 63, neither read can
    // leave VRAM.
    const unsigned tile = map[cells[j]];
    const unsigned index = chars[tile * 64 + within[j]];
    indices = _mm_insert_epi8(indices, static_cast<int>(index), j);
    colors = _mm_insert_epi16(colors, palette_entry(palette, index), j);
  }

  // Columns whose position lies off the map read the texel it wraps to.
  [[gnu::always_inline]] void eight(uint64_t& indices, EightColors& colors) const {
    const __m128i xb = _mm_add_epi32(xa, x_four);
    const __m128i yb = _mm_add_epi32(ya, y_four);
    const __m128i tx = _mm_packs_epi32(_mm_and_si128(_mm_srai_epi32(xa, 8), size_mask),
                                       _mm_and_si128(_mm_srai_epi32(xb, 8), size_mask));
    const __m128i ty = _mm_packs_epi32(_mm_and_si128(_mm_srai_epi32(ya, 8), size_mask),
                                       _mm_and_si128(_mm_srai_epi32(yb, 8), size_mask));
    const __m128i seven = _mm_set1_epi16(7);
    alignas(16) uint16_t cells[8];
    alignas(16) uint16_t within[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(cells),
                    _mm_add_epi16(_mm_srli_epi16(tx, 3), _mm_sll_epi16(_mm_srli_epi16(ty, 3), row_shift)));
    _mm_store_si128(reinterpret_cast<__m128i*>(within),
                    _mm_or_si128(_mm_slli_epi16(_mm_and_si128(ty, seven), 3), _mm_and_si128(tx, seven)));
    __m128i idx = _mm_setzero_si128();
    __m128i col = _mm_setzero_si128();
    one<0>(cells, within, idx, col);
    one<1>(cells, within, idx, col);
    one<2>(cells, within, idx, col);
    one<3>(cells, within, idx, col);
    one<4>(cells, within, idx, col);
    one<5>(cells, within, idx, col);
    one<6>(cells, within, idx, col);
    one<7>(cells, within, idx, col);
    indices = static_cast<uint64_t>(_mm_cvtsi128_si64(idx));
    colors.v = col;
  }
};
#endif

#if defined(KORVANE_AFFINE_TABLES)
// With BMI2 the shifts by the map's row width take any register rather
// than CL, which keeps the walk's positions out of the stack.
#define KORVANE_AFFINE_TABLES_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,bmi,bmi2"

// The largest step (8.8 fixed point) with which `columns` consecutive
// columns meet at most `cells` map cells on that axis: their positions then
// span at most (cells - 1) * 8 * 256 in 1/256 texel, so their texels at
// most (cells - 1) * 8 + 1, which never reach into one cell more.
constexpr int32_t cell_step_limit(int columns, int cells) { return (cells - 1) * 8 * 256 / (columns - 1); }

bool step_within(int32_t p, int32_t limit) { return p >= -limit && p <= limit; }

// The texels of an affine layer `kColumns` (8 or 16) columns at a time,
// where those columns meet at most four map cells, 2 x 2 or, on a line
// that keeps to one map row (`kRow`, PC 0), four in a row: by table lookups
// instead of reads per pixel. The up to four tiles' numbers are read once,
// the four tiles (64 bytes each) are loaded whole and each column's byte is
// picked out of them by a permute, and the colours are picked the same way
// out of the background palette, held in registers for the line. No column
// waits on a read of its own. Sixteen columns are looked up at once: with
// groups of eight meeting 2 x 2 cells, a group and the next one each from
// their own four tiles, their colours then in one palette step. A group's
// lookups thus also give the next group's texels, which it takes unless
// the walk moved on; only eight in a row are looked up one group at a
// time.
//
// Gathered (`kGathered`, sixteen columns, any steps): each column's map
// byte and then its texel are read by two gathers of sixteen lanes, for
// steps too large for the tables; the colours come out of the palette
// registers as with the tables.
template <int kColumns, bool kRow, bool kGathered = false>
struct AffineTableFetch {
  static_assert(kColumns == 8 || kColumns == 16);
  static_assert(!kGathered || (kColumns == 16 && !kRow));
  // Whether one lookup covers sixteen columns, two groups.
  static constexpr bool kTwoGroups = kColumns == 16 || !kRow;
  const uint8_t* map;
  const uint8_t* chars;
  // Along a row: the map's cells per row less one, and the cell step from
  // one of the four cells to the next (1, or that mask for leftwards).
  unsigned cell_mask;
  unsigned cell_step;
  // The low and high bytes of the 256 colours, 64 to a register.
  __m512i color_low[4];
  __m512i color_high[4];
  __m512i size_mask;
  __m512i x_steps;
  __m512i y_steps;
  __m512i x_eight;
  __m512i y_eight;
  __m512i x_sixteen;
  __m512i y_sixteen;
  __m512i xs;  // positions of columns 0-15 from the group's first
  __m512i ys;
  // The group's first column's position and the steps to its other
  // columns, kept in scalar registers as well, so that the map reads
  // need not wait for the positions to come out of the vector ones.
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t pa_step;
  uint32_t pc_step;
  unsigned row_shift;
  __m128i row_shift_count;
  // Groups stepped over since the walk began, and the one whose texels
  // `next_indices` and `next_colors` hold.
  unsigned group = 0;
  unsigned next_group = ~0u;
  uint64_t next_indices = 0;
  __m128i next_colors;

  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] AffineTableFetch(const uint8_t* map_bytes,
                                                                 const uint8_t* char_bytes,
                                                                 const uint8_t* palette_bytes, uint32_t size,
                                                                 unsigned shift, int32_t pa, int32_t pc)
      : map(map_bytes),
        chars(char_bytes),
        cell_mask((size >> 3) - 1),
        cell_step(pa < 0 ? (size >> 3) - 1 : 1),
        pa_step(static_cast<uint32_t>(pa)),
        pc_step(static_cast<uint32_t>(pc)),
        row_shift(shift),
        row_shift_count(_mm_cvtsi32_si128(static_cast<int>(shift))) {
    static_assert(std::endian::native == std::endian::little);
    alignas(64) uint8_t even[64];
    alignas(64) uint8_t odd[64];
    for (int i = 0; i < 64; ++i) {
      even[i] = static_cast<uint8_t>(2 * i);
      odd[i] = static_cast<uint8_t>(2 * i + 1);
    }
    const __m512i pick_low = _mm512_load_si512(even);
    const __m512i pick_high = _mm512_load_si512(odd);
    for (int k = 0; k < 4; ++k) {
      const __m512i a = _mm512_loadu_si512(palette_bytes + 128 * k);
      const __m512i b = _mm512_loadu_si512(palette_bytes + 128 * k + 64);
      color_low[k] = _mm512_permutex2var_epi8(a, pick_low, b);
      color_high[k] = _mm512_permutex2var_epi8(a, pick_high, b);
    }
    size_mask = _mm512_set1_epi32(static_cast<int>(size - 1));
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    x_steps = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(pa));
    y_steps = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(pc));
    x_eight = _mm512_set1_epi32(8 * pa);
    y_eight = _mm512_set1_epi32(8 * pc);
    x_sixteen = _mm512_set1_epi32(16 * pa);
    y_sixteen = _mm512_set1_epi32(16 * pc);
    xs = x_steps;
    ys = y_steps;
    next_colors = _mm_setzero_si128();
  }

  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] void seek(uint32_t x_first, uint32_t y_first) {
    jump(x_first, y_first, 1);
  }
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] void step() {
    xs = _mm512_add_epi32(xs, x_eight);
    ys = _mm512_add_epi32(ys, y_eight);
    x += 8 * pa_step;
    y += 8 * pc_step;
    ++group;
  }
  // The walk moved on by two or four groups at once.
  template <int kGroups>
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] void step_over() {
    static_assert(kGroups == 2 || kGroups == 4);
    const __m512i x_step = kGroups == 2 ? x_sixteen : _mm512_add_epi32(x_sixteen, x_sixteen);
    const __m512i y_step = kGroups == 2 ? y_sixteen : _mm512_add_epi32(y_sixteen, y_sixteen);
    xs = _mm512_add_epi32(xs, x_step);
    ys = _mm512_add_epi32(ys, y_step);
    x += 8 * kGroups * pa_step;
    y += 8 * kGroups * pc_step;
    group += kGroups;
  }
  // The group `groups` on from the one the walk is at has its first
  // column at (x, y).
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] void jump(uint32_t x_first, uint32_t y_first,
                                                          unsigned groups) {
    xs = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(x_first)), x_steps);
    ys = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(y_first)), y_steps);
    x = x_first;
    y = y_first;
    group += groups;
  }

  // One bit per group of eight from `state` on, `count` (1..64) of them,
  // for those with a column not closed. The state slack past the last
  // column lets the line be read sixty-four columns at a time.
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] static uint64_t open_groups(const uint8_t* state, int count) {
    const __m512i done = _mm512_set1_epi8(static_cast<char>(kColumnDone));
    uint64_t open = 0;
    for (int k = 0; 8 * k < count; ++k) {
      open |= uint64_t{_mm512_cmpneq_epi64_mask(_mm512_loadu_si512(state + 64 * k), done)} << (8 * k);
    }
    return count == 64 ? open : open & ((uint64_t{1} << count) - 1);
  }
  // The same for the groups with a column whose window mask from `mask` on
  // has `layer_bit` set; the mask slack past the last column reads as
  // enabling nothing.
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] static uint64_t enabled_groups(const uint8_t* mask, int count,
                                                                               uint8_t layer_bit) {
    const __m512i bit = _mm512_set1_epi8(static_cast<char>(layer_bit));
    uint64_t enabled = 0;
    for (int k = 0; 8 * k < count; ++k) {
      enabled |= uint64_t{_mm512_test_epi64_mask(_mm512_loadu_si512(mask + 64 * k), bit)} << (8 * k);
    }
    return enabled;
  }

  // Columns whose position lies off the map read the texel it wraps to, as
  // AffineFetch's do.
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] void eight(uint64_t& indices, EightColors& colors) {
    if (kTwoGroups && next_group == group) {
      indices = next_indices;
      colors.v = next_colors;
      return;
    }
    const __m128i texels = texels_at(xs, ys, x, y);
    __m256i low_planes;
    __m256i high_planes;
    planes_of(_mm256_zextsi128_si256(texels), low_planes, high_planes);
    const __m128i low = _mm256_castsi256_si128(low_planes);
    const __m128i high = _mm256_castsi256_si128(high_planes);
    indices = static_cast<uint64_t>(_mm_cvtsi128_si64(texels));
    colors.v = _mm_unpacklo_epi8(low, high);
    if constexpr (kTwoGroups) {
      next_group = group + 1;
      next_indices = static_cast<uint64_t>(_mm_extract_epi64(texels, 1));
      next_colors = _mm_unpackhi_epi8(low, high);
    }
  }

  // The `kGroups` (2 or 4) groups from the one the walk is at on, all
  // wholly on the line and empty, as place_over_empty would leave them for
  // each: the opaque columns the window (if any) enables the layer in,
  // window bit `layer_bit`, take their candidate in front, with the
  // first-target flag where the window lets effects through, and a group
  // without such a column keeps its slots. With four, two lookups'
  // colours come out of one palette step.
  template <int kGroups, bool kWindowed>
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] void over_empty(const LineTarget& target, int start,
                                                                const LayerCandidates& layer,
                                                                uint8_t layer_bit) {
    static_assert(kTwoGroups && (kGroups == 2 || kGroups == 4));
    __m256i texels = _mm256_zextsi128_si256(texels_at(xs, ys, x, y));
    if constexpr (kGroups == 4) {
      texels =
          _mm256_inserti128_si256(texels,
                                  texels_at(_mm512_add_epi32(xs, x_sixteen), _mm512_add_epi32(ys, y_sixteen),
                                            x + 16 * pa_step, y + 16 * pc_step),
                                  1);
    }
    constexpr __mmask32 kAll = kGroups == 4 ? ~__mmask32{0} : 0xFFFF;
    __mmask32 wanted = _mm256_test_epi8_mask(texels, texels);
    __mmask32 firsts = kAll;
    if constexpr (kWindowed) {
      const __m256i mask = kGroups == 4
                               ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target.mask + start))
                               : _mm256_zextsi128_si256(
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(target.mask + start)));
      wanted &= _mm256_test_epi8_mask(mask, _mm256_set1_epi8(static_cast<char>(layer_bit)));
      firsts = _mm256_test_epi8_mask(mask, _mm256_set1_epi8(static_cast<char>(kWindowEffectBit)));
    }
    if (wanted == 0) return;
    __m256i low;
    __m256i high;
    planes_of(texels, low, high);
    // Column 16h + j's colour in 32-bit lane j of half h: low byte, high
    // byte, zeros.
    alignas(64) static constexpr auto kWiden = [] {
      std::array<uint8_t, 128> widen{};
      for (int c = 0; c < 32; ++c) {
        widen[static_cast<size_t>(4 * c)] = static_cast<uint8_t>(c);
        widen[static_cast<size_t>(4 * c + 1)] = static_cast<uint8_t>(64 + c);
      }
      return widen;
    }();
    const __m512i with_first = _mm512_set1_epi32(static_cast<int>(layer.with_first));
    const __m512i plain = _mm512_set1_epi32(static_cast<int>(layer.plain));
    for (int h = 0; h < kGroups / 2; ++h) {
      const unsigned half = (wanted >> (16 * h)) & 0xFFFFu;
      if (half == 0) continue;
      const __m512i widened = _mm512_maskz_permutex2var_epi8(
          0x3333333333333333ull, _mm512_castsi256_si512(low), _mm512_load_si512(kWiden.data() + 64 * h),
          _mm512_castsi256_si512(high));
      const __mmask16 half_firsts = static_cast<__mmask16>(firsts >> (16 * h));
      const __m512i slots = _mm512_or_si512(
          widened,
          half_firsts == 0xFFFF ? with_first : _mm512_mask_blend_epi32(half_firsts, plain, with_first));
      SlotPixel* const top = target.top + start + 16 * h;
      if ((half & 0xFF) != 0 && (half >> 8) != 0) {
        _mm512_storeu_si512(top, slots);
      } else {
        _mm512_mask_storeu_epi32(top, (half & 0xFF) != 0 ? 0x00FF : 0xFF00, slots);
      }
    }
    const __m256i front = _mm256_maskz_mov_epi8(
        wanted, _mm256_mask_blend_epi8(firsts, _mm256_set1_epi8(static_cast<char>(layer.state_plain)),
                                       _mm256_set1_epi8(static_cast<char>(layer.state_first))));
    if constexpr (kGroups == 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(target.state + start), front);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(target.state + start), _mm256_castsi256_si128(front));
    }
  }

 private:
  // The palette indices of the columns from the one at (x_first, y_first)
  // on, whose positions `xv` and `yv` hold: sixteen where a lookup covers
  // two groups and eight otherwise.
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] [[gnu::always_inline]] __m128i texels_at(
      __m512i xv, __m512i yv, uint32_t x_first, uint32_t y_first) const {
    if constexpr (kGathered) {
      // A map of at most 128 x 128 cells from a base of at most 0xF800,
      // and tile data of at most 0xC000 + 255 * 64 + 63: the four bytes
      // each lane reads from there on stay inside VRAM, and its own byte
      // is the lowest.
      const __m512i tx = _mm512_and_si512(_mm512_srai_epi32(xv, 8), size_mask);
      const __m512i ty = _mm512_and_si512(_mm512_srai_epi32(yv, 8), size_mask);
      const __m512i seven = _mm512_set1_epi32(7);
      const __m512i cells = _mm512_add_epi32(_mm512_srli_epi32(tx, 3),
                                             _mm512_sll_epi32(_mm512_srli_epi32(ty, 3), row_shift_count));
      const __m512i tiles = _mm512_and_si512(_mm512_i32gather_epi32(cells, map, 1), _mm512_set1_epi32(0xFF));
      const __m512i at = _mm512_or_si512(
          _mm512_slli_epi32(tiles, 6),
          _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(ty, seven), 3), _mm512_and_si512(tx, seven)));
      return _mm512_cvtepi32_epi8(_mm512_i32gather_epi32(at, chars, 1));
    }
    // The texel coordinates, 16 bits a column.
    const __m256i tx = _mm512_cvtepi32_epi16(_mm512_and_si512(_mm512_srai_epi32(xv, 8), size_mask));
    const __m256i ty = _mm512_cvtepi32_epi16(_mm512_and_si512(_mm512_srai_epi32(yv, 8), size_mask));
    const __m256i cx = _mm256_srli_epi16(tx, 3);
    const __m256i cy = _mm256_srli_epi16(ty, 3);
    // Column j's map cell from the scalar position: the texel's bits 3 and
    // up within the map are bits 11 and up of the position.
    auto cell_x = [&](unsigned j) { return ((x_first + j * pa_step) >> 11) & cell_mask; };
    auto row_at = [&](unsigned j) {
      return map + ((((y_first + j * pc_step) >> 11) & cell_mask) << row_shift);
    };
    const unsigned cx0 = cell_x(0);
    const uint8_t* const row0 = row_at(0);
    const __m256i seven = _mm256_set1_epi16(7);
    const __m256i within =
        _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(ty, seven), 3), _mm256_and_si256(tx, seven));
    // With a base of at most 0xC000 and 256 tiles of 64 bytes, every tile
    // lies inside VRAM, as AffineFetch's reads do. Byte j of `at` is the
    // offset within column j's tile plus 64 times the tile's place among
    // the four.
    if constexpr (kRow) {
      // The four cells from the first column's on, the way the line goes.
      const unsigned cx1 = (cx0 + cell_step) & cell_mask;
      const unsigned cx2 = (cx1 + cell_step) & cell_mask;
      const unsigned cx3 = (cx2 + cell_step) & cell_mask;
      const __m512i tile0 = _mm512_loadu_si512(chars + row0[cx0] * 64u);
      const __m512i tile1 = _mm512_loadu_si512(chars + row0[cx1] * 64u);
      const __m512i tile2 = _mm512_loadu_si512(chars + row0[cx2] * 64u);
      const __m512i tile3 = _mm512_loadu_si512(chars + row0[cx3] * 64u);
      const __m256i forwards = _mm256_sub_epi16(cx, _mm256_broadcastw_epi16(_mm256_castsi256_si128(cx)));
      const __m256i place = cell_step == 1 ? forwards : _mm256_sub_epi16(_mm256_setzero_si256(), forwards);
      const __m256i mask = _mm256_set1_epi16(static_cast<short>(cell_mask));
      const __m256i at = _mm256_or_si256(within, _mm256_slli_epi16(_mm256_and_si256(place, mask), 6));
      return pick(at, tile0, tile1, tile2, tile3);
    } else if constexpr (kColumns == 8) {
      // Each group of eight on its own, lanes 0-7 and 8-15: the positions
      // move one way along the line, so a column not in its group's first
      // column's cell is in its last column's. Word 0 of each 128-bit half
      // spread over that half gives every lane its group's first cell.
      const unsigned ax1 = cell_x(7);
      const unsigned bx0 = cell_x(8);
      const unsigned bx1 = cell_x(15);
      const uint8_t* const a_row1 = row_at(7);
      const uint8_t* const b_row0 = row_at(8);
      const uint8_t* const b_row1 = row_at(15);
      const __m256i word0 = _mm256_set1_epi16(0x0100);
      const __mmask16 across = _mm256_cmpneq_epi16_mask(cx, _mm256_shuffle_epi8(cx, word0));
      const __mmask16 down = _mm256_cmpneq_epi16_mask(cy, _mm256_shuffle_epi8(cy, word0));
      __m256i at = _mm256_mask_add_epi16(within, across, within, _mm256_set1_epi16(64));
      at = _mm256_mask_add_epi16(at, down, at, _mm256_set1_epi16(128));
      const __m128i a =
          pick(at, _mm512_loadu_si512(chars + row0[cx0] * 64u), _mm512_loadu_si512(chars + row0[ax1] * 64u),
               _mm512_loadu_si512(chars + a_row1[cx0] * 64u), _mm512_loadu_si512(chars + a_row1[ax1] * 64u));
      const __m128i b = pick(
          at, _mm512_loadu_si512(chars + b_row0[bx0] * 64u), _mm512_loadu_si512(chars + b_row0[bx1] * 64u),
          _mm512_loadu_si512(chars + b_row1[bx0] * 64u), _mm512_loadu_si512(chars + b_row1[bx1] * 64u));
      return _mm_mask_blend_epi8(0xFF00, a, b);
    } else {
      // The positions move one way along the line, so a column not in the
      // first column's cell is in the last column's.
      const unsigned cx1 = cell_x(kColumns - 1);
      const uint8_t* const row1 = row_at(kColumns - 1);
      // The second cell across is place 1, the second one down place 2.
      const __mmask16 across =
          _mm256_cmpneq_epi16_mask(cx, _mm256_broadcastw_epi16(_mm256_castsi256_si128(cx)));
      const __mmask16 down =
          _mm256_cmpneq_epi16_mask(cy, _mm256_broadcastw_epi16(_mm256_castsi256_si128(cy)));
      __m256i at = _mm256_mask_add_epi16(within, across, within, _mm256_set1_epi16(64));
      at = _mm256_mask_add_epi16(at, down, at, _mm256_set1_epi16(128));
      return pick(at, _mm512_loadu_si512(chars + row0[cx0] * 64u),
                  _mm512_loadu_si512(chars + row0[cx1] * 64u), _mm512_loadu_si512(chars + row1[cx0] * 64u),
                  _mm512_loadu_si512(chars + row1[cx1] * 64u));
    }
  }

  // The bytes that `at` (16-bit lanes) picks out of four tiles.
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] [[gnu::always_inline]] static __m128i pick(
      __m256i at, __m512i tile0, __m512i tile1, __m512i tile2, __m512i tile3) {
    const __m512i at_bytes = _mm512_castsi128_si512(_mm256_cvtepi16_epi8(at));
    const __m512i upper = _mm512_permutex2var_epi8(tile0, at_bytes, tile1);
    const __m512i lower = _mm512_permutex2var_epi8(tile2, at_bytes, tile3);
    const __m128i at16 = _mm512_castsi512_si128(at_bytes);
    return _mm_mask_blend_epi8(_mm_movepi8_mask(at16), _mm512_castsi512_si128(upper),
                               _mm512_castsi512_si128(lower));
  }

  // The low and high bytes of the colours of the palette indices in
  // `texels`.
  [[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] [[gnu::always_inline]] void planes_of(__m256i texels,
                                                                                      __m256i& low,
                                                                                      __m256i& high) const {
    // A palette index's bits 0-6 pick within a pair of registers, bit 7 the
    // pair; the second pair is left out where no index needs it, as with
    // a layer that keeps to the palette's first half. Only the low 32
    // lanes of each permute are wanted.
    const __m512i index = _mm512_castsi256_si512(texels);
    const __mmask32 second_half = _mm256_movepi8_mask(texels);
    low = _mm512_castsi512_si256(_mm512_permutex2var_epi8(color_low[0], index, color_low[1]));
    high = _mm512_castsi512_si256(_mm512_permutex2var_epi8(color_high[0], index, color_high[1]));
    if (second_half == 0) return;
    low = _mm256_mask_blend_epi8(
        second_half, low,
        _mm512_castsi512_si256(_mm512_permutex2var_epi8(color_low[2], index, color_low[3])));
    high = _mm256_mask_blend_epi8(
        second_half, high,
        _mm512_castsi512_si256(_mm512_permutex2var_epi8(color_high[2], index, color_high[3])));
  }
};

bool has_affine_tables() {
  __builtin_cpu_init();
  return simd_level() >= SimdLevel::Avx512 && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}
#endif

// Whether one of `Fetch`'s lookups gives two groups' texels, so that two
// empty groups can be placed at once.
template <typename Fetch>
constexpr bool looks_up_two_groups() {
  if constexpr (requires { Fetch::kTwoGroups; }) {
    return Fetch::kTwoGroups;
  } else {
    return false;
  }
}

// An affine layer eight columns at a time over the groups that are still
// open, stepping by additions that wrap at 32 bits as the console's adders
// do: the eight palette indices and colours first, then the opaque ones
// placed at once. Without wrap-around only the run of columns whose texel
// lies on the map is visited; with it, every column.
template <bool kWrap, typename Fetch>
void draw_affine_groups(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                        const uint8_t* palette, const LineTarget& line_target) {
  // A local copy: stores into the byte arrays could otherwise alias the
  // fields, and every pixel would load them again.
  const LineTarget target = line_target;
  const uint16_t cnt = read16(io, kRegBg0Cnt + 2 * bg);
  const unsigned priority = cnt & 3;
  const uint32_t char_base = ((cnt >> 2) & 3) * 0x4000u;
  const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800u;
  const uint32_t size = 128u << (cnt >> 14);
  const unsigned row_shift = 4 + (cnt >> 14);  // log2 of the map's tiles per row

  const unsigned block = (bg - 2) * 0x10;
  const int32_t pa = read_s16(io, kRegBg2Pa + block);
  const int32_t pb = read_s16(io, kRegBg2Pa + block + 2);
  const int32_t pc = read_s16(io, kRegBg2Pa + block + 4);
  const int32_t pd = read_s16(io, kRegBg2Pa + block + 6);
  const int32_t l = static_cast<int32_t>(line);
  const int32_t x0 = read_reference(io, kRegBg2X + block) + pb * l + pa * target.origin_x;
  const int32_t y0 = read_reference(io, kRegBg2Y + block) + pd * l + pc * target.origin_x;

  ColumnRun run{0, target.columns};
  if constexpr (!kWrap) run = columns_on_picture(x0, pa, y0, pc, size, size, target.columns);
  if (target.windowed) run = window_span(target, static_cast<uint8_t>(1u << bg), run);
  if (run.first == run.end) return;

  const BackgroundProto proto(target, background_key(priority, bg), bg);
  const LayerCandidates layer = proto.candidates(target);
  const uint64_t layer_bytes = kEveryByte * (1u << bg);
#if defined(__SSE4_1__)
  Fetch fetch(vram + screen_base, vram + char_base, palette, size, row_shift, pa, pc);
  constexpr bool kSixteen = looks_up_two_groups<Fetch>();
  auto seek = [&](int start) __attribute__((always_inline)) {
    const uint32_t x = static_cast<uint32_t>(x0) + static_cast<uint32_t>(pa) * static_cast<uint32_t>(start);
    const uint32_t y = static_cast<uint32_t>(y0) + static_cast<uint32_t>(pc) * static_cast<uint32_t>(start);
    fetch.seek(x, y);
  };
  auto step = [&]() __attribute__((always_inline)) { fetch.step(); };
  // From the group at `from` on to the one at `start`, further on.
  [[maybe_unused]] auto jump = [&](int start, int from) __attribute__((always_inline)) {
    const uint32_t x = static_cast<uint32_t>(x0) + static_cast<uint32_t>(pa) * static_cast<uint32_t>(start);
    const uint32_t y = static_cast<uint32_t>(y0) + static_cast<uint32_t>(pc) * static_cast<uint32_t>(start);
    fetch.jump(x, y, static_cast<unsigned>(start - from) / 8);
  };
#else
  auto seek = [](int) {};
  auto step = []() {};
#endif
  // The palette indices and colours of the eight columns of the group at
  // `start`, the group the loops are at.
  auto fetch_group = [&](int start, uint64_t& indices, EightColors& colors) __attribute__((always_inline)) {
#if defined(__SSE4_1__)
    static_cast<void>(start);
    fetch.eight(indices, colors);
#else
    const uint32_t x = static_cast<uint32_t>(x0) + static_cast<uint32_t>(pa) * static_cast<uint32_t>(start);
    const uint32_t y = static_cast<uint32_t>(y0) + static_cast<uint32_t>(pc) * static_cast<uint32_t>(start);
    indices = 0;
    for (int j = 0; j < 8; ++j) {
      const uint32_t tx =
          static_cast<uint32_t>(static_cast<int32_t>(x + static_cast<uint32_t>(pa * j)) >> 8) & (size - 1);
      const uint32_t ty =
          static_cast<uint32_t>(static_cast<int32_t>(y + static_cast<uint32_t>(pc * j)) >> 8) & (size - 1);
      const unsigned tile = vram[screen_base + (tx >> 3) + ((ty >> 3) << row_shift)];
      indices |= uint64_t{vram[char_base + tile * 64 + (ty & 7) * 8 + (tx & 7)]} << (8 * j);
    }
    colors = EightColors::from_palette(palette, indices);
#endif
  };
  // One group of eight columns, whatever its columns hold.
  auto draw_group = [&](int start) __attribute__((always_inline)) {
    const uint64_t states = load8(target.state + start);
    // Past the last column the state slack reads as closed; a group still
    // empty, as every group is for the first layer, is open throughout.
    uint64_t wanted = kEveryByte * 0x80;
    if (states != 0) {
      // A layer behind others meets many groups they have closed.
      if (states == kEveryByte * kColumnDone) return;
      wanted = open_columns(states);
      if (wanted == 0) return;
    }
    if (!kWrap && (start < run.first || start + 8 > run.end)) {
      wanted &= range_bytes(run.first - start, run.end - start);
      if (wanted == 0) return;
    }
    uint64_t firsts = kEveryByte * 0x80;
    if (target.windowed) {
      const uint64_t mask = load8(target.mask + start);
      wanted &= nonzero_bytes(mask & layer_bytes);
      firsts = nonzero_bytes(mask & (kEveryByte * kWindowEffectBit));
      if (wanted == 0) return;
    }
    uint64_t indices;
    EightColors colors;
    fetch_group(start, indices, colors);
    wanted &= nonzero_bytes(indices);
    if (wanted == 0) return;
    place_group(target, start, colors, wanted, states, firsts, layer);
  };
#if defined(__SSE4_1__)
  if constexpr (kSixteen) {
    // Only the groups that still hold an open column the window enables
    // the layer in are visited: the walk jumps over the ones the layers in
    // front have closed. Whole groups over empty columns, as a first layer
    // has them, go two or four at once where one or two lookups give them
    // all.
    const int first_group = run.first & ~7;
    const int first_whole = (run.first + 7) & ~7;
    const int end_whole = run.end & ~7;
    const uint8_t layer_bit = static_cast<uint8_t>(1u << bg);
    seek(first_group);
    int at = first_group;  // the group the positions are at
    // The walk built once for lines with windows and once for lines
    // without, which need no mask.
    auto walk = [&](auto windowed) __attribute__((always_inline)) {
      constexpr bool kWindowed = decltype(windowed)::value;
      for (int base = first_group; base < run.end; base += 64 * 8) {
        const int count = std::min(64, (run.end - base + 7) / 8);
        uint64_t open = fetch.open_groups(target.state + base, count);
        if constexpr (kWindowed) open &= fetch.enabled_groups(target.mask + base, count, layer_bit);
        while (open != 0) {
          const int g = std::countr_zero(open);
          const int start = base + 8 * g;
          if (start != at) {
            jump(start, at);
            at = start;
          }
          const uint64_t states = load8(target.state + start);
          auto whole = [&](int groups) { return start >= first_whole && start + 8 * groups <= end_whole; };
          if (g < 61 && ((open >> g) & 15) == 15 && whole(4) &&
              (states | load8(target.state + start + 8) | load8(target.state + start + 16) |
               load8(target.state + start + 24)) == 0) {
            fetch.template over_empty<4, kWindowed>(target, start, layer, layer_bit);
            open &= ~(uint64_t{15} << g);
            fetch.template step_over<4>();
            at += 32;
          } else if (g < 63 && ((open >> (g + 1)) & 1) != 0 && whole(2) &&
                     (states | load8(target.state + start + 8)) == 0) {
            fetch.template over_empty<2, kWindowed>(target, start, layer, layer_bit);
            open &= ~(uint64_t{3} << g);
            fetch.template step_over<2>();
            at += 16;
          } else {
            draw_group(start);
            open &= open - 1;
            step();
            at += 8;
          }
        }
      }
    };
    if (target.windowed) {
      walk(std::true_type{});
    } else {
      walk(std::false_type{});
    }
    return;
  }
  if (!target.windowed) {
    // The whole groups of the run over empty columns, as a first layer
    // without windows has them, take their opaque pixels in front.
    const int first_whole = (run.first + 7) & ~7;
    const int end_whole = run.end & ~7;
    seek(run.first & ~7);
    for (int start = run.first & ~7; start < first_whole; start += 8, step()) draw_group(start);
    // One whole group, whatever its columns hold.
    auto whole_group = [&](int start) __attribute__((always_inline)) {
      if (load8(target.state + start) != 0) {
        draw_group(start);
        return;
      }
      uint64_t indices;
      EightColors colors;
      fetch_group(start, indices, colors);
      const uint64_t opaque = nonzero_bytes(indices);
      if (opaque != 0) place_over_empty(target, start, colors.v, opaque, kEveryByte * 0x80, layer);
    };
    for (int start = first_whole; start < end_whole; start += 8, step()) whole_group(start);
    // The loops above leave the positions at the first group after them.
    for (int start = std::max(end_whole, first_whole); start < run.end; start += 8, step()) draw_group(start);
    return;
  }
#endif
  seek(run.first & ~7);
  for (int start = run.first & ~7; start < run.end; start += 8, step()) draw_group(start);
}

#if defined(__SSE4_1__)
using ReadFetch = AffineFetch;
#else
struct ReadFetch {};
#endif

// An affine layer with a read per pixel and its map cell, as every
// processor can draw it.
void draw_affine_columns_by_reads(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                                  const uint8_t* palette, const LineTarget& target) {
  if (read16(io, kRegBg0Cnt + 2 * bg) & 0x2000) {
    draw_affine_groups<true, ReadFetch>(bg, line, io, vram, palette, target);
  } else {
    draw_affine_groups<false, ReadFetch>(bg, line, io, vram, palette, target);
  }
}

#if defined(KORVANE_AFFINE_TABLES)
// The group walk built for the table lookups. Everything it calls is
// inlined into it, so that the lookups' instructions, which the rest of
// the program is not built for, stay within it.
template <bool kWrap, int kColumns, bool kRow, bool kGathered = false>
[[gnu::target(KORVANE_AFFINE_TABLES_TARGET)]] [[gnu::flatten]] void draw_affine_groups_by_tables(
    unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram, const uint8_t* palette,
    const LineTarget& target) {
  draw_affine_groups<kWrap, AffineTableFetch<kColumns, kRow, kGathered>>(bg, line, io, vram, palette, target);
}

// Draws the layer by table lookups where its steps let them, sixteen
// columns at a time where they can be, and by gathers where they are too
// large for the tables.
template <bool kWrap>
void draw_affine_by_tables(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                           const uint8_t* palette, const LineTarget& target) {
  const unsigned block = (bg - 2) * 0x10;
  const int32_t pa = read_s16(io, kRegBg2Pa + block);
  const int32_t pc = read_s16(io, kRegBg2Pa + block + 4);
  if (pc == 0) {
    if (step_within(pa, cell_step_limit(16, 4))) {
      draw_affine_groups_by_tables<kWrap, 16, true>(bg, line, io, vram, palette, target);
      return;
    }
    if (step_within(pa, cell_step_limit(8, 4))) {
      draw_affine_groups_by_tables<kWrap, 8, true>(bg, line, io, vram, palette, target);
      return;
    }
  }
  if (step_within(pa, cell_step_limit(16, 2)) && step_within(pc, cell_step_limit(16, 2))) {
    draw_affine_groups_by_tables<kWrap, 16, false>(bg, line, io, vram, palette, target);
    return;
  }
  if (step_within(pa, cell_step_limit(8, 2)) && step_within(pc, cell_step_limit(8, 2))) {
    draw_affine_groups_by_tables<kWrap, 8, false>(bg, line, io, vram, palette, target);
    return;
  }
  draw_affine_groups_by_tables<kWrap, 16, false, true>(bg, line, io, vram, palette, target);
}
#endif

void draw_affine_columns(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                         const uint8_t* palette, const LineTarget& target) {
#if defined(KORVANE_AFFINE_TABLES)
  static const bool tables = has_affine_tables();
  if (tables) {
    if (read16(io, kRegBg0Cnt + 2 * bg) & 0x2000) {
      draw_affine_by_tables<true>(bg, line, io, vram, palette, target);
    } else {
      draw_affine_by_tables<false>(bg, line, io, vram, palette, target);
    }
    return;
  }
#endif
  draw_affine_columns_by_reads(bg, line, io, vram, palette, target);
}

// The shape of a bitmap mode's picture.
template <unsigned kMode>
struct BitmapShape {
  static constexpr uint32_t width = kMode == 5 ? 160 : 240;
  static constexpr uint32_t height = kMode == 5 ? 128 : 160;
  static constexpr uint32_t bytes_per_pixel = kMode == 4 ? 1 : 2;
  // Mode 3 has one frame; the second frame of modes 4 and 5 starts at
  // 0xA000.
  static constexpr uint32_t last_frame_base = kMode == 3 ? 0 : 0xA000;
  // Every frame ends inside VRAM, so no pixel on the picture needs a test
  // of its address.
  static_assert(last_frame_base + width * height * bytes_per_pixel <= kVramBytes);
};

template <unsigned kMode>
void draw_bitmap_columns(unsigned line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                         const uint8_t* palette, const LineTarget& line_target) {
  using Shape = BitmapShape<kMode>;
  constexpr uint32_t width = Shape::width;
  constexpr uint32_t height = Shape::height;
  constexpr uint32_t bytes_per_pixel = Shape::bytes_per_pixel;
  // A local copy: stores into the byte arrays could otherwise alias the
  // fields, and every pixel would load them again.
  const LineTarget target = line_target;
  const uint32_t frame_base = (kMode != 3 && (dispcnt & kDispFrameSelect)) ? 0xA000 : 0;
  const uint8_t* const frame = vram + frame_base;

  const uint16_t cnt = read16(io, kRegBg0Cnt + 4);
  const int32_t pa = read_s16(io, kRegBg2Pa);
  const int32_t pb = read_s16(io, kRegBg2Pa + 2);
  const int32_t pc = read_s16(io, kRegBg2Pa + 4);
  const int32_t pd = read_s16(io, kRegBg2Pa + 6);
  const int32_t l = static_cast<int32_t>(line);
  const int32_t x0 = read_reference(io, kRegBg2X) + pb * l + pa * target.origin_x;
  const int32_t y0 = read_reference(io, kRegBg2Y) + pd * l + pc * target.origin_x;

  const BackgroundProto proto(target, bitmap_key(cnt & 3), 2);
  const LayerCandidates layer = proto.candidates(target);
  // Only the columns whose texel lies on the picture are visited.
  ColumnRun run = columns_on_picture(x0, pa, y0, pc, width, height, target.columns);
  if (target.windowed) run = window_span(target, 0x04, run);
  if (run.first == run.end) return;
  // The open columns of the group at `start` that the layer may draw
  // into (those on the picture, where the window enables BG2), and where
  // the window lets effects through.
  auto open_of = [&](int start, uint64_t states, uint64_t& wanted, uint64_t& firsts) {
    wanted = open_columns(states);
    firsts = kEveryByte * 0x80;
    if (wanted == 0) return false;
    if (start < run.first || start + 8 > run.end) wanted &= range_bytes(run.first - start, run.end - start);
    if (target.windowed) {
      const uint64_t mask = load8(target.mask + start);
      wanted &= nonzero_bytes(mask & (kEveryByte * 0x04));
      firsts = nonzero_bytes(mask & (kEveryByte * kWindowEffectBit));
    }
    return wanted != 0;
  };

  if (pa == 256 && pc == 0) {
    // Unscaled and unrotated, as bitmaps nearly always are: one source row,
    // read eight columns at once where all eight lie on it.
    const int32_t tx0 = x0 >> 8;
    const uint8_t* const row = frame + static_cast<uint32_t>(y0 >> 8) * width * bytes_per_pixel;
    // One group of eight columns, whatever its columns hold.
    auto draw_group = [&](int start) {
      const uint64_t states = load8(target.state + start);
      uint64_t wanted;
      uint64_t firsts;
      if (!open_of(start, states, wanted, firsts)) return;
      // Only the bytes of columns on the bitmap are read.
      const ptrdiff_t src = static_cast<ptrdiff_t>(tx0 + start) * static_cast<ptrdiff_t>(bytes_per_pixel);
      const bool whole = start >= run.first && start + 8 <= run.end;
      if constexpr (bytes_per_pixel == 1) {
        uint64_t indices = 0;
        if (whole) {
          indices = load8(row + src);
        } else {
          for (int j = std::max(0, run.first - start); j < std::min(8, run.end - start); ++j) {
            indices |= uint64_t{row[src + j]} << (8 * j);
          }
        }
        wanted &= nonzero_bytes(indices);
        if (wanted == 0) return;
        place_group(target, start, EightColors::from_palette(palette, indices), wanted, states, firsts,
                    layer);
      } else if (whole) {
        place_group(target, start, EightColors::load(row + src), wanted, states, firsts, layer);
      } else {
        alignas(16) uint8_t colors[16] = {};
        for (int j = std::max(0, run.first - start); j < std::min(8, run.end - start); ++j) {
          std::memcpy(colors + 2 * j, row + src + 2 * j, 2);
        }
        place_group(target, start, EightColors::load(colors), wanted, states, firsts, layer);
      }
    };
#if defined(__SSE4_1__)
    if (!target.windowed) {
      // Without windows, as most bitmap lines are, a whole group over empty
      // columns goes in front as draw_group would put it: direct colours,
      // never transparent, widened straight from the row; palette indices,
      // as a software-drawn mode 4 frame holds them, straight from the
      // palette when all eight are opaque. Any other group takes draw_group.
      const int first_whole = (run.first + 7) & ~7;
      const int end_whole = run.end & ~7;
      for (int start = run.first & ~7; start < first_whole; start += 8) draw_group(start);
      const __m128i with_first = _mm_set1_epi32(static_cast<int>(layer.with_first));
      const uint64_t front = kEveryByte * layer.state_first;
      for (int start = first_whole; start < end_whole; start += 8) {
        __m128i colors;
        if constexpr (bytes_per_pixel == 1) {
          const uint64_t indices = load8(row + tx0 + start);
          if (load8(target.state + start) != 0 || nonzero_bytes(indices) != kEveryByte * 0x80) {
            draw_group(start);
            continue;
          }
          colors = EightColors::from_palette(palette, indices).v;
        } else {
          if (load8(target.state + start) != 0) {
            draw_group(start);
            continue;
          }
          colors = EightColors::load(row + static_cast<ptrdiff_t>(tx0 + start) * 2).v;
        }
        __m128i* const dst = reinterpret_cast<__m128i*>(target.top + start);
        _mm_storeu_si128(dst, _mm_or_si128(_mm_cvtepu16_epi32(colors), with_first));
        _mm_storeu_si128(dst + 1, _mm_or_si128(_mm_cvtepu16_epi32(_mm_srli_si128(colors, 8)), with_first));
        std::memcpy(target.state + start, &front, 8);
      }
      for (int start = std::max(end_whole, first_whole); start < run.end; start += 8) draw_group(start);
      return;
    }
#endif
    for (int start = run.first & ~7; start < run.end; start += 8) draw_group(start);
    return;
  }

#if defined(__SSE4_1__)
  const __m128i x_steps = _mm_setr_epi32(0, pa, 2 * pa, 3 * pa);
  const __m128i y_steps = _mm_setr_epi32(0, pc, 2 * pc, 3 * pc);
  const __m128i x_four = _mm_set1_epi32(4 * pa);
  const __m128i y_four = _mm_set1_epi32(4 * pc);
  const __m128i last_x = _mm_set1_epi32(static_cast<int>(width - 1));
  const __m128i last_y = _mm_set1_epi32(static_cast<int>(height - 1));
  const __m128i row_pixels = _mm_set1_epi32(static_cast<int>(width));
#endif
  for (int start = run.first & ~7; start < run.end; start += 8) {
    const uint64_t states = load8(target.state + start);
    uint64_t wanted;
    uint64_t firsts;
    if (!open_of(start, states, wanted, firsts)) continue;
    const uint32_t x = static_cast<uint32_t>(x0) + static_cast<uint32_t>(pa) * static_cast<uint32_t>(start);
    const uint32_t y = static_cast<uint32_t>(y0) + static_cast<uint32_t>(pc) * static_cast<uint32_t>(start);
    alignas(16) uint32_t offsets[8];
#if defined(__SSE4_1__)
    // Columns off the picture (outside the run) read its last row or
    // column instead: the unsigned minimum keeps every read on it.
    auto offsets_of = [&](__m128i xs, __m128i ys) {
      const __m128i tx = _mm_min_epu32(_mm_srai_epi32(xs, 8), last_x);
      const __m128i ty = _mm_min_epu32(_mm_srai_epi32(ys, 8), last_y);
      return _mm_add_epi32(_mm_mullo_epi32(ty, row_pixels), tx);
    };
    const __m128i xa = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(x)), x_steps);
    const __m128i ya = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(y)), y_steps);
    _mm_store_si128(reinterpret_cast<__m128i*>(offsets), offsets_of(xa, ya));
    _mm_store_si128(reinterpret_cast<__m128i*>(offsets + 4),
                    offsets_of(_mm_add_epi32(xa, x_four), _mm_add_epi32(ya, y_four)));
#else
    for (int j = 0; j < 8; ++j) {
      const uint32_t tx = std::min<uint32_t>(
          static_cast<uint32_t>(static_cast<int32_t>(x + static_cast<uint32_t>(pa * j)) >> 8), width - 1);
      const uint32_t ty = std::min<uint32_t>(
          static_cast<uint32_t>(static_cast<int32_t>(y + static_cast<uint32_t>(pc * j)) >> 8), height - 1);
      offsets[j] = ty * width + tx;
    }
#endif
    if constexpr (bytes_per_pixel == 1) {
      uint64_t indices = 0;
      for (int j = 0; j < 8; ++j) indices |= uint64_t{frame[offsets[j]]} << (8 * j);
      wanted &= nonzero_bytes(indices);
      if (wanted == 0) continue;
      place_group(target, start, EightColors::from_palette(palette, indices), wanted, states, firsts, layer);
    } else {
      alignas(16) uint16_t colors[8];
      for (int j = 0; j < 8; ++j) colors[j] = read16(frame, offsets[j] * 2);
      place_group(target, start, EightColors::load(reinterpret_cast<const uint8_t*>(colors)), wanted, states,
                  firsts, layer);
    }
  }
}

}  // namespace

namespace {

template <bool kByColumns>
void draw_text_background_as(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                             const uint8_t* palette, const LineTarget& target) {
  const bool color256 = read16(io, kRegBg0Cnt + 2 * bg) & 0x80;
  if (target.windowed) {
    if (color256) {
      draw_text_rows<true, true, kByColumns>(bg, line, io, vram, palette, target);
    } else {
      draw_text_rows<true, false, kByColumns>(bg, line, io, vram, palette, target);
    }
  } else if (color256) {
    draw_text_rows<false, true, kByColumns>(bg, line, io, vram, palette, target);
  } else {
    draw_text_rows<false, false, kByColumns>(bg, line, io, vram, palette, target);
  }
}

}  // namespace

// A background layer under mosaic: the layer of the block's first line,
// each column showing what the first column of its block shows. `draw`
// draws the layer's line at a given line, from given register bytes, into a
// given target; it is handed the registers with the layer's mosaic bit
// clear, so that the layer step it calls draws the plain layer. The layer
// is drawn unmasked into a line of its own first; the columns then take
// their block's pixel through their own window, as the windows are not
// mosaicked. Kept out of line, so that the layer steps stay as they were
// for every line without mosaic.
template <typename Draw>
[[gnu::noinline, gnu::cold]] void draw_mosaic_layer(unsigned bg, unsigned line, const uint8_t* io,
                                                    uint16_t mosaic, const LineTarget& target, Draw&& draw) {
  uint8_t plain_io[kRasterIoBytes];
  std::memcpy(plain_io, io, kRasterIoBytes);
  plain_io[kRegBg0Cnt + 2 * bg] &= static_cast<uint8_t>(~0x40);
  const unsigned block_line =
      static_cast<unsigned>(mosaic_start(static_cast<int>(line), mosaic_height(mosaic)));
  const int width = mosaic_width(mosaic);
  if (width == 1) {
    draw(block_line, plain_io, target);
    return;
  }
  // The pixel arrays are written eight columns at a time, so they carry
  // as much slack as the line's own.
  alignas(16) SlotPixel top[kMaxViewColumns + 8];
  alignas(16) SlotPixel second[kMaxViewColumns + 8];
  alignas(16) uint8_t state[kMaxViewColumns + kColumnSlack];
  alignas(16) uint8_t open_mask[kMaxViewColumns + kColumnSlack];
  std::memset(open_mask, kWindowAll, static_cast<size_t>(target.columns));
  std::memset(open_mask + target.columns, 0, kColumnSlack);
  const LineTarget own{top,           second,       state,          nullptr,
                       nullptr,       open_mask,    target.columns, target.origin_x,
                       target.bldcnt, target.alpha, false};
  begin_line(own);
  draw(block_line, plain_io, own);
  // Only the first block can start left of the target's first column; its
  // pixel is drawn on its own.
  const int first_start = mosaic_start(target.origin_x, width);
  alignas(16) SlotPixel first_top[8];
  alignas(16) SlotPixel first_second[8];
  alignas(16) uint8_t first_state[8 + kColumnSlack];
  const LineTarget first{first_top, first_second, first_state,   nullptr,      nullptr, open_mask,
                         1,         first_start,  target.bldcnt, target.alpha, false};
  if (first_start < target.origin_x) {
    begin_line(first);
    draw(block_line, plain_io, first);
  }
  const uint8_t layer_bit = static_cast<uint8_t>(1u << bg);
  for (int c = 0; c < target.columns; ++c) {
    if (!target.open(c) || !(target.mask[c] & layer_bit)) continue;
    const int s = mosaic_start(target.origin_x + c, width) - target.origin_x;
    const uint8_t st = s < 0 ? first_state[0] : state[s];
    if (st == kColumnEmpty) continue;
    SlotPixel p = s < 0 ? first_top[0] : top[s];
    if (!(target.mask[c] & kWindowEffectBit)) p &= ~static_cast<SlotPixel>(kPackedFirstTarget);
    target.place(c, p);
  }
}

void draw_text_background(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                          const uint8_t* palette, const LineTarget& target) {
  if (const uint16_t mosaic = background_mosaic(io, read16(io, kRegBg0Cnt + 2 * bg))) [[unlikely]] {
    draw_mosaic_layer(bg, line, io, mosaic, target,
                      [&](unsigned l, const uint8_t* plain_io, const LineTarget& t) {
                        draw_text_background(bg, l, plain_io, vram, palette, t);
                      });
    return;
  }
#if defined(KORVANE_TEXT512)
  static const bool by_columns = has_text512();
  if (by_columns) {
    draw_text_background_as<true>(bg, line, io, vram, palette, target);
    return;
  }
#endif
  draw_text_background_as<false>(bg, line, io, vram, palette, target);
}

void draw_text_background_by_groups(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                                    const uint8_t* palette, const LineTarget& target) {
  draw_text_background_as<false>(bg, line, io, vram, palette, target);
}

void draw_affine_background(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                            const uint8_t* palette, const LineTarget& target) {
  if (const uint16_t mosaic = background_mosaic(io, read16(io, kRegBg0Cnt + 2 * bg))) [[unlikely]] {
    draw_mosaic_layer(bg, line, io, mosaic, target,
                      [&](unsigned l, const uint8_t* plain_io, const LineTarget& t) {
                        draw_affine_background(bg, l, plain_io, vram, palette, t);
                      });
    return;
  }
  draw_affine_columns(bg, line, io, vram, palette, target);
}

void draw_affine_background_by_reads(unsigned bg, unsigned line, const uint8_t* io, const uint8_t* vram,
                                     const uint8_t* palette, const LineTarget& target) {
  draw_affine_columns_by_reads(bg, line, io, vram, palette, target);
}

void draw_bitmap_background(unsigned mode, unsigned line, uint16_t dispcnt, const uint8_t* io,
                            const uint8_t* vram, const uint8_t* palette, const LineTarget& target) {
  if (const uint16_t mosaic = background_mosaic(io, read16(io, kRegBg0Cnt + 4))) [[unlikely]] {
    draw_mosaic_layer(2, line, io, mosaic, target,
                      [&](unsigned l, const uint8_t* plain_io, const LineTarget& t) {
                        draw_bitmap_background(mode, l, dispcnt, plain_io, vram, palette, t);
                      });
    return;
  }
  // One instance per mode, so that the pixel size and bitmap shape are
  // constants in the loops.
  switch (mode) {
    case 3:
      return draw_bitmap_columns<3>(line, dispcnt, io, vram, palette, target);
    case 4:
      return draw_bitmap_columns<4>(line, dispcnt, io, vram, palette, target);
    default:
      return draw_bitmap_columns<5>(line, dispcnt, io, vram, palette, target);
  }
}

namespace {

// The mask of a line without windows: every layer and the effect enabled
// in every column, the slack closed, as build_window_mask and the slack
// clearing would make it. Read where it stands instead of being written
// again for every line.
struct OpenMask {
  alignas(16) uint8_t bytes[kScreenWidth + kColumnSlack];
  constexpr OpenMask() : bytes() {
    for (int x = 0; x < kScreenWidth; ++x) bytes[x] = kWindowAll;
  }
};
constexpr OpenMask kOpenMask;

// begin_line for a native line, in whole registers: the string store a
// fill of these few hundred bytes would otherwise become costs more to
// start than the stores take.
void begin_native_line(uint8_t* state) {
#if defined(__SSE2__)
  static_assert(kScreenWidth % 16 == 0 && kColumnSlack % 16 == 0);
  const __m128i empty = _mm_set1_epi8(static_cast<char>(kColumnEmpty));
  const __m128i done = _mm_set1_epi8(static_cast<char>(kColumnDone));
  __m128i* p = reinterpret_cast<__m128i*>(state);
#pragma GCC unroll 15
  for (int k = 0; k < kScreenWidth / 16; ++k) _mm_store_si128(p + k, empty);
#pragma GCC unroll 4
  for (int k = 0; k < kColumnSlack / 16; ++k) _mm_store_si128(p + kScreenWidth / 16 + k, done);
#else
  std::memset(state, kColumnEmpty, kScreenWidth);
  std::memset(state + kScreenWidth, kColumnDone, kColumnSlack);
#endif
}

// The background layers a mode shows, as one bit per layer at 4 x its
// priority + its number: rising bits are the layers front to back, found
// without a table in memory to build and read back.
unsigned background_slots(uint16_t dispcnt, const uint8_t* io, unsigned mode) {
  static constexpr uint8_t kModeLayers[8] = {0x0F, 0x07, 0x0C, 0x04, 0x04, 0x04, 0, 0};
  const unsigned layers = kModeLayers[mode & 7] & (dispcnt >> 8);
  unsigned slots = 0;
  for (unsigned bg = 0; bg < 4; ++bg) {
    if ((layers >> bg) & 1) slots |= 1u << (4 * (read16(io, kRegBg0Cnt + 2 * bg) & 3) + bg);
  }
  return slots;
}

// A native row of nothing but the backdrop where no effect can change its
// colour: the 48 bytes of sixteen pixels made in registers and stored
// along the row. False, with nothing written, where brightening or
// darkening may apply; write_backdrop_row draws those.
bool write_plain_backdrop_row(uint8_t* row, uint16_t color, const ColorEffects& fx) {
#if defined(__SSSE3__)
  if ((fx.bldcnt & (1u << 5)) && fx.effect >= 2) return false;
  const __m128i rgb = _mm_cvtsi32_si128(static_cast<int>(rgb888_of(color)));
  const __m128i bytes[3] = {
      _mm_shuffle_epi8(rgb, _mm_setr_epi8(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0)),
      _mm_shuffle_epi8(rgb, _mm_setr_epi8(1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1)),
      _mm_shuffle_epi8(rgb, _mm_setr_epi8(2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2))};
  static_assert(kFrameRowBytes % 48 == 0);
#pragma GCC unroll 15
  for (size_t at = 0; at < kFrameRowBytes; at += 48) {
    for (int k = 0; k < 3; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(row + at + 16 * k), bytes[k]);
  }
  return true;
#else
  (void)row;
  (void)color;
  (void)fx;
  return false;
#endif
}

}  // namespace

void begin_line(const LineTarget& target) {
  std::memset(target.state, kColumnEmpty, static_cast<size_t>(target.columns));
  // The slack reads as closed, so a run at the end never looks open there.
  std::memset(target.state + target.columns, kColumnDone, kColumnSlack);
}

void place_objects_before(const LineTarget& line_target, int32_t key) {
  const LineTarget target = line_target;
  const PackedPixel limit = static_cast<PackedPixel>(static_cast<uint32_t>(key)) << 32;
  auto place_column = [&](int c) {
    PackedPixel front = target.obj_front[c];
    if (front >= limit) return;
    uint8_t st = target.state[c];
    while (st != kColumnDone && front < limit) {
      if (st == kColumnEmpty) {
        target.top[c] = slot_of(front);
        st = wants_second(front, target.alpha) ? kColumnWantsSecond : kColumnDone;
      } else {
        target.second[c] = slot_of(front);
        st = kColumnDone;
      }
      front = target.obj_back[c];
      target.obj_back[c] = kEmptyPixel;
    }
    target.obj_front[c] = st == kColumnDone ? kEmptyPixel : front;
    target.state[c] = st;
  };
  int c = 0;
#if defined(__SSE2__)
  // Eight columns at a time are passed over when none of their waiting
  // candidates has a key below the limit; keys are never negative and fill
  // the upper half of a candidate, so the signed compare of the upper
  // halves decides.
  const __m128i limit_key = _mm_set1_epi32(key);
  for (; c + 8 <= target.columns; c += 8) {
    const __m128* p = reinterpret_cast<const __m128*>(target.obj_front + c);
    const __m128i keys0 = _mm_castps_si128(_mm_shuffle_ps(_mm_loadu_ps(reinterpret_cast<const float*>(p)),
                                                          _mm_loadu_ps(reinterpret_cast<const float*>(p + 1)),
                                                          _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i keys1 = _mm_castps_si128(_mm_shuffle_ps(_mm_loadu_ps(reinterpret_cast<const float*>(p + 2)),
                                                          _mm_loadu_ps(reinterpret_cast<const float*>(p + 3)),
                                                          _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i below = _mm_or_si128(_mm_cmplt_epi32(keys0, limit_key), _mm_cmplt_epi32(keys1, limit_key));
    if (_mm_movemask_epi8(below) == 0) continue;
    for (int k = 0; k < 8; ++k) place_column(c + k);
  }
#endif
  for (; c < target.columns; ++c) place_column(c);
}

void finish_line(const LineTarget& line_target, SlotPixel backdrop, SlotPixel backdrop_first) {
  const LineTarget target = line_target;
  // Lines where a layer covers every column are often done throughout by
  // now, which one pass over the state bytes tells at little cost; the
  // groups of eight that are not done are looked for only after it.
  uint64_t open_any = 0;
  for (int c = 0; c < target.columns; c += 8)
    open_any |= load8(target.state + c) ^ (kEveryByte * kColumnDone);
  if (open_any == 0) return;
  GroupBits groups;
  if (!open_groups(target, groups)) return;
  // The column-by-column form, for columns where objects still wait and
  // for the last, partial group.
  auto finish_column = [&](int c) {
    if (target.obj_front != nullptr) {
      while (target.obj_front[c] != kEmptyPixel) {
        target.place(c, slot_of(target.obj_front[c]));
        target.obj_front[c] = target.obj_back[c];
        target.obj_back[c] = kEmptyPixel;
        if (target.state[c] == kColumnDone) break;
      }
      if (target.state[c] == kColumnDone) return;
    }
    const SlotPixel b = backdrop | ((target.mask[c] & kWindowEffectBit) ? backdrop_first : 0);
    if (target.state[c] == kColumnEmpty) {
      target.top[c] = b;
      target.second[c] = kEmptySlot;
    } else {
      target.second[c] = b;
    }
    target.state[c] = kColumnDone;
  };
#if defined(__SSE4_1__)
  const __m128i plain = _mm_set1_epi32(static_cast<int>(backdrop));
  const __m128i first = _mm_set1_epi32(static_cast<int>(backdrop | backdrop_first));
  const __m128i empty_pixel = _mm_set1_epi64x(static_cast<long long>(kEmptyPixel));
  const __m128i empty_slot = _mm_set1_epi32(static_cast<int>(kEmptySlot));
#endif
  groups.for_each([&](int g) {
    const int start = 8 * g;
    const int count = std::min(8, target.columns - start);
    const uint64_t states = load8(target.state + start);
    uint64_t open = nonzero_bytes(states ^ (kEveryByte * kColumnDone)) & first_bytes(count);
#if defined(__SSE4_1__)
    // A whole group where no object waits (the usual case: a line with
    // nothing but the backdrop, or columns every layer left transparent)
    // takes the backdrop with whole-register selects.
    bool waiting = false;
    if (count == 8 && target.obj_front != nullptr) {
      const __m128i* waits = reinterpret_cast<const __m128i*>(target.obj_front + start);
      __m128i same = _mm_set1_epi8(-1);
      for (int k = 0; k < 4; ++k) {
        same = _mm_and_si128(same, _mm_cmpeq_epi64(_mm_loadu_si128(waits + k), empty_pixel));
      }
      waiting = _mm_movemask_epi8(same) != 0xFFFF;
    }
    if (count == 8 && !waiting) {
      const uint64_t empty_bytes = ((open & ~nonzero_bytes(states)) >> 7) * 0xFF;
      const uint64_t open_bytes = (open >> 7) * 0xFF;
      const uint64_t first_bytes_all =
          (nonzero_bytes(load8(target.mask + start) & (kEveryByte * kWindowEffectBit)) >> 7) * 0xFF;
      // Four bytes of a mask, one per column, widened to a 32-bit lane each.
      auto lanes = [](uint64_t bytes, int k) {
        return _mm_cvtepi8_epi32(
            _mm_cvtsi32_si128(static_cast<int>(static_cast<uint32_t>(bytes >> (32 * k)))));
      };
      __m128i* top = reinterpret_cast<__m128i*>(target.top + start);
      __m128i* second = reinterpret_cast<__m128i*>(target.second + start);
      for (int k = 0; k < 2; ++k) {
        const __m128i em = lanes(empty_bytes, k);
        const __m128i om = lanes(open_bytes, k);
        const __m128i b = _mm_blendv_epi8(plain, first, lanes(first_bytes_all, k));
        _mm_storeu_si128(top + k, _mm_blendv_epi8(_mm_loadu_si128(top + k), b, em));
        const __m128i behind = _mm_blendv_epi8(b, empty_slot, em);
        _mm_storeu_si128(second + k, _mm_blendv_epi8(_mm_loadu_si128(second + k), behind, om));
      }
      const uint64_t updated = (states & ~open_bytes) | (kEveryByte * kColumnDone & open_bytes);
      std::memcpy(target.state + start, &updated, 8);
      return;
    }
#endif
    while (open != 0) {
      const int c = start + (std::countr_zero(open) >> 3);
      open &= open - 1;
      finish_column(c);
    }
  });
}

LayerOrder background_order(uint16_t dispcnt, const uint8_t* io, unsigned mode) {
  // Keys rise with priority, then background number.
  LayerOrder order;
  uint32_t bgs = 0;
  uint32_t priorities = 0;
  for (unsigned slots = background_slots(dispcnt, io, mode); slots != 0; slots &= slots - 1) {
    const unsigned slot = static_cast<unsigned>(std::countr_zero(slots));
    bgs |= (slot & 3) << (8 * order.count);
    priorities |= (slot >> 2) << (8 * order.count);
    ++order.count;
  }
  for (unsigned i = 0; i < 4; ++i) {
    order.bg[i] = static_cast<uint8_t>(bgs >> (8 * i));
    order.priority[i] = static_cast<uint8_t>(priorities >> (8 * i));
  }
  return order;
}

void draw_background(unsigned mode, unsigned bg, unsigned line, uint16_t dispcnt, const uint8_t* io,
                     const uint8_t* vram, const uint8_t* palette, const LineTarget& target) {
  if (mode == 0 || (mode == 1 && bg < 2)) {
    draw_text_background(bg, line, io, vram, palette, target);
  } else if (mode <= 2) {
    draw_affine_background(bg, line, io, vram, palette, target);
  } else {
    draw_bitmap_background(mode, line, dispcnt, io, vram, palette, target);
  }
}

}  // namespace render_internal

template <bool kUiLayers>
void render_scanline_impl(uint8_t* out, unsigned line, uint16_t dispcnt, const uint8_t* io,
                          const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                          const GbaUiLayerJob* job, const GbaUiLayerOutput* job_out, const uint8_t* columns) {
  using namespace render_internal;
  if constexpr (kUiLayers) {
    // The interface instance draws its two pictures into the job's output
    // over the marked columns; `out` is the full picture's buffer there.
    (void)out;
    if (line < static_cast<unsigned>(kScreenHeight)) {
      render_interface_line(line, dispcnt, io, vram, oam, palette, *job, *job_out, columns);
    }
    return;
  } else {
    (void)job;
    (void)job_out;
    (void)columns;
  }

  if (line >= static_cast<unsigned>(kScreenHeight)) return;
  uint8_t* row = out + line * kFrameRowBytes;
  if (dispcnt & kDispForcedBlank) {
    std::fill(row, row + kFrameRowBytes, uint8_t{0xFF});
    return;
  }

  const ColorEffects fx = ColorEffects::from_io(io);
  const bool windowed = (dispcnt & (kDispWin0 | kDispWin1 | kDispObjWin)) != 0;
  // The window mask fills every column; only the slack is cleared here.
  // Without windows the line reads the open mask where it stands.
  alignas(16) uint8_t window_mask[kScreenWidth + kColumnSlack];
  const uint8_t* mask = kOpenMask.bytes;
  if (windowed) {
    build_window_mask(window_mask, line, dispcnt, io, vram, oam);
    std::memset(window_mask + kScreenWidth, 0, kColumnSlack);
    mask = window_mask;
  }

  alignas(16) SlotPixel top[kScreenWidth];
  alignas(16) SlotPixel second[kScreenWidth];
  alignas(16) uint8_t state[kScreenWidth + kColumnSlack];

  // A foreign background or a screen overlay takes the background layers'
  // place, before the objects: such a line is drawn in that order instead.
  if (foreign_presentation_internal::g_foreign_background != nullptr ||
      foreign_presentation_internal::g_foreign_screen_overlay != nullptr) [[unlikely]] {
    PackedPixel obj_front[kScreenWidth];
    PackedPixel obj_back[kScreenWidth];
    const LineTarget target{top,          second, state,     obj_front,      obj_back, mask,
                            kScreenWidth, 0,      fx.bldcnt, fx.effect == 1, windowed};
    begin_native_line(state);
    render_foreign_line(row, line, dispcnt, io, vram, oam, palette, target, fx);
    return;
  }

  const unsigned mode = dispcnt & 7;
  const unsigned slots = background_slots(dispcnt, io, mode);
  unsigned objects = (dispcnt & kDispObj) ? object_priorities(line, oam) : 0;
  // Object mosaic is drawn only where the objects are gathered.
  if (objects != 0 && has_object_mosaic(io)) [[unlikely]]
    objects |= kObjectsMoved;
  if (slots == 0 && objects == 0) {
    // Nothing but the backdrop: one colour, or two where the windows let
    // the brightness effect through in some columns only.
    const uint16_t color = palette_color(palette, 0);
    if (!write_plain_backdrop_row(row, color, fx)) write_backdrop_row(row, color, mask, kScreenWidth, fx);
    return;
  }
  // The targets are made whole, each from its own values, never copied from
  // one written field by field just before (a copy read straight after
  // narrower stores waits for them to reach the cache). Backgrounds are
  // drawn with a target without object slots.
  const LineTarget backgrounds{top,          second, state,     nullptr,        nullptr, mask,
                               kScreenWidth, 0,      fx.bldcnt, fx.effect == 1, windowed};
  begin_native_line(state);
  const SlotPixel backdrop =
      slot_of(pack_pixel(LinePixel{palette_color(palette, 0), kKeyBackdrop, kLayerBackdrop, 0,
                                   static_cast<uint8_t>((fx.bldcnt >> 13) & 1), 1}));
  const SlotPixel backdrop_first = (fx.bldcnt & (1u << 5)) ? static_cast<SlotPixel>(kPackedFirstTarget) : 0;

  // The background layers front to back, as background_slots lists them.
  auto for_each_background = [&](auto&& before) {
    for (unsigned rest = slots; rest != 0; rest &= rest - 1) {
      const unsigned slot = static_cast<unsigned>(std::countr_zero(rest));
      before(slot >> 2);
      draw_background(mode, slot & 3, line, dispcnt, io, vram, palette, backgrounds);
    }
  };
  if (objects == 0) {
    for_each_background([](unsigned) {});
    finish_line(backgrounds, backdrop, backdrop_first);
  } else if (objects & kObjectsMoved) {
    // Objects a transform moves are gathered first into their own slots and
    // take their places before each priority's backgrounds, which then see
    // those columns finished.
    PackedPixel obj_front[kScreenWidth];
    PackedPixel obj_back[kScreenWidth];
    const LineTarget gathered{top,          second, state,     obj_front,      obj_back, mask,
                              kScreenWidth, 0,      fx.bldcnt, fx.effect == 1, windowed};
    if (draw_objects(line, dispcnt, read16(io, kRegMosaic), vram, oam, palette, gathered)) {
      int objects_placed_through = -1;
      for_each_background([&](unsigned priority) {
        if (static_cast<int>(priority) > objects_placed_through) {
          place_objects_before(gathered, background_key(priority, 0));
          objects_placed_through = static_cast<int>(priority);
        }
      });
      finish_line(gathered, backdrop, backdrop_first);
    } else {
      for_each_background([](unsigned) {});
      finish_line(backgrounds, backdrop, backdrop_first);
    }
  } else {
    // Front to back: each priority's objects, then its backgrounds.
    ScreenObjects screen_objects(line, dispcnt, vram, oam, palette, backgrounds);
    // The priorities whose objects are still to come.
    unsigned waiting = objects;
    for_each_background([&](unsigned priority) {
      const unsigned through = (2u << priority) - 1;
      for (unsigned before = waiting & through; before != 0; before &= before - 1) {
        screen_objects.place(static_cast<unsigned>(std::countr_zero(before)));
      }
      waiting &= ~through;
    });
    for (; waiting != 0; waiting &= waiting - 1) {
      screen_objects.place(static_cast<unsigned>(std::countr_zero(waiting)));
    }
    finish_line(backgrounds, backdrop, backdrop_first);
  }

  compose_row(row, top, second, kScreenWidth, fx);
}

template void render_scanline_impl<false>(uint8_t*, unsigned, uint16_t, const uint8_t*, const uint8_t*,
                                          const uint8_t*, const uint8_t*, const GbaUiLayerJob*,
                                          const GbaUiLayerOutput*, const uint8_t*);
template void render_scanline_impl<true>(uint8_t*, unsigned, uint16_t, const uint8_t*, const uint8_t*,
                                         const uint8_t*, const uint8_t*, const GbaUiLayerJob*,
                                         const GbaUiLayerOutput*, const uint8_t*);

}  // namespace gba
