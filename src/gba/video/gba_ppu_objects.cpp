// Objects (sprites) and the object window of the scanline rasterizer.
//
// OAM holds 128 entries of four u16: attributes 0, 1 and 2 and one quarter of
// an affine parameter group (group g is the fourth u16 of entries 4g..4g+3:
// PA, PB, PC, PD in 8.8 fixed point). Object tiles start at VRAM 0x10000 in
// 32-byte units; in the bitmap modes 3-5 the units below 512 lie under the
// bitmap and such objects are not shown. Every entry that covers a line is
// drawn in full: there is no per-line limit.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/video/gba_ppu_effects.h"
#include "gba/video/gba_ppu_render.h"
#include "gba/video/gba_ppu_render_internal.h"

namespace gba {
namespace render_internal {

namespace {

constexpr unsigned kModeNormal = 0;
constexpr unsigned kModeSemiTransparent = 1;
constexpr unsigned kModeWindow = 2;

// The object tile row at addr, one byte per pixel; false when it would reach
// past the end of video memory.
inline bool object_tile_row(const uint8_t* vram, uint32_t addr, bool color256, uint64_t& pixels) {
  if (color256) {
    if (addr + 8 > kVramBytes) return false;
    pixels = load8(vram + addr);
    return true;
  }
  if (addr + 4 > kVramBytes) return false;
  uint32_t packed;
  std::memcpy(&packed, vram + addr, 4);
  pixels = spread_nibbles(packed);
  return true;
}

// The decoded attributes of one OAM entry.
struct ObjEntry {
  unsigned index;
  bool affine;
  bool double_size;
  unsigned mode;
  bool color256;
  int w, h;
  int x, y;
  unsigned affine_group;
  bool hflip, vflip;
  unsigned tile;
  unsigned priority;
  unsigned bank;
  bool mosaic;
};

// The object mosaic's block sizes (MOSAIC bits 8-15); 1 x 1 leaves every
// object as it is.
struct ObjMosaic {
  int w, h;
  explicit ObjMosaic(uint16_t mosaic) : w(((mosaic >> 8) & 15) + 1), h(((mosaic >> 12) & 15) + 1) {}
  bool applies(const ObjEntry& e) const { return e.mosaic && (w > 1 || h > 1); }
};

// Decodes entry n and tells whether it may be shown at all: hidden regular
// objects, the forbidden shape and, in the bitmap modes, tiles under the
// bitmap never are. The object mode is left for the caller to judge.
bool decode_attributes(uint16_t a0, uint16_t a1, uint16_t a2, unsigned n, ObjEntry& e) {
  e.index = n;
  e.affine = a0 & 0x100;
  e.double_size = a0 & 0x200;
  if (!e.affine && e.double_size) return false;
  const unsigned shape = a0 >> 14;
  if (shape == 3) return false;
  e.tile = a2 & 0x3FF;
  e.mode = (a0 >> 10) & 3;
  e.color256 = a0 & 0x2000;
  const unsigned size = a1 >> 14;
  e.w = kSpriteWH[shape][size][0];
  e.h = kSpriteWH[shape][size][1];
  e.y = a0 & 0xFF;
  if (e.y >= 160) e.y -= 256;
  e.x = a1 & 0x1FF;
  if (e.x >= 256) e.x -= 512;
  e.affine_group = (a1 >> 9) & 31;
  e.hflip = !e.affine && (a1 & 0x1000);
  e.vflip = !e.affine && (a1 & 0x2000);
  e.priority = (a2 >> 10) & 3;
  e.bank = a2 >> 12;
  e.mosaic = a0 & 0x1000;
  return true;
}

// Modes 3-5, whose bitmap takes the object tiles below unit 512.
bool bitmap_mode(unsigned video_mode) { return video_mode >= 3 && video_mode <= 5; }

bool hidden_by_bitmap(const ObjEntry& e, unsigned video_mode) {
  return bitmap_mode(video_mode) && e.tile < 512;
}

bool decode_entry(const uint8_t* oam, unsigned n, unsigned video_mode, ObjEntry& e) {
  return decode_attributes(read16(oam, n * 8), read16(oam, n * 8 + 2), read16(oam, n * 8 + 4), n, e) &&
         !hidden_by_bitmap(e, video_mode);
}

// How many pixels an object side of n source pixels covers when drawn at
// scale/256 of its size; at least one.
int shown_size(int n, unsigned scale) {
  const unsigned scaled = static_cast<unsigned>(n) * scale;
  return scaled <= 383 ? 1 : static_cast<int>((scaled + 128) >> 8);
}

// A cheap first test of whether entry n can reach `line` at its own
// position: the decoded y against the height of its box (doubled for
// double-size affine objects). Entries it rejects could only be shown by a
// transform that moves them.
bool may_cover_line(const uint8_t* oam, unsigned n, unsigned line) {
  const uint16_t a0 = read16(oam, n * 8);
  const unsigned shape = a0 >> 14;
  if (shape == 3 || (a0 & 0x300) == 0x200) return false;
  const unsigned size = read16(oam, n * 8 + 2) >> 14;
  int h = kSpriteWH[shape][size][1];
  if ((a0 & 0x300) == 0x300) h *= 2;
  int y = a0 & 0xFF;
  if (y >= 160) y -= 256;
  return static_cast<unsigned>(static_cast<int>(line) - y) < static_cast<unsigned>(h);
}

// One regular object's tile rows on a line, as placing them needs them:
// everything is worked out before the first tile, so that the loop over
// the tiles keeps it in registers.
struct ObjectRowRun {
  SlotPixel proto;
  // The state a column takes when this object's pixel becomes its front
  // one, in every byte.
  uint64_t states_front;
  // Bytes into the object palette: the 16-colour bank.
  uint32_t pal_offset;
  // VRAM address of the first tile's row (in the form an entry keeps, its
  // offset from the start of the entry's row), and the step to the next
  // tile to the right (backwards in VRAM when the object is flipped).
  uint32_t addr;
  uint32_t step;
  // Target column of byte 0 of the first tile.
  int base;
  int tiles;
  // The columns of the first and the last tile inside the clip (bit 7 of
  // each byte).
  uint64_t first_clip;
  uint64_t last_clip;
};

// What placing a regular entry straight into a line needs, worked out once
// per OAM change rather than for every entry on every line.
struct ObjDraw {
  // The entry's candidate without colour and second-target flag.
  PackedPixel proto = 0;
  // Byte address of texel row 0 and the bytes from one tile row of the
  // object to the next in one-dimensional mapping (two-dimensional mapping
  // always steps 1024).
  uint32_t tile_base = 0;
  uint32_t stride_1d = 0;
  int16_t x = 0, y = 0;
  uint8_t w = 0, h = 0;
  uint8_t row_bytes = 4;    // one row of one tile
  uint8_t tile_step = 32;   // one tile
  uint16_t pal_offset = 0;  // bytes into the object palette: the 16-colour bank
  bool drawn = false;       // decodes, and its mode draws pixels
  bool affine = false;
  bool semi = false;
  bool hflip = false, vflip = false;
  bool color256 = false;
  bool low_tile = false;  // hidden under the bitmap of modes 3-5
  // The step from one tile of a row to the next one to the right, back
  // through VRAM when the entry is flipped.
  uint32_t step = 32;
  // A regular entry's run on the console's columns 0..239, as a line drawn
  // where the console put it visits them, without the second-target flag
  // and with the address an offset from the start of the entry's row;
  // no tiles when it lies off the screen.
  ObjectRowRun screen_run{};
};

// A regular entry's run over the target columns that are the console's
// columns clip_left..clip_right-1, target column 0 being the console's
// `origin_x`: without the second-target flag and with the address an offset
// from the start of the entry's row; no tiles when none of it is inside.
ObjectRowRun row_run(const ObjDraw& d, int clip_left, int clip_right, int origin_x) {
  ObjectRowRun run{};
  const int k_first = std::max(0, clip_left - d.x);
  const int k_end = std::min<int>(d.w, clip_right - d.x);
  if (k_first >= k_end) return run;
  const int t_first = k_first >> 3;
  const int t_last = (k_end - 1) >> 3;
  run.proto = slot_of(d.proto);
  // A semi-transparent object waits for the candidate behind.
  run.states_front = kEveryByte * (d.semi ? kColumnWantsSecond : kColumnDone);
  run.pal_offset = d.pal_offset;
  // Screen tiles run left to right; their source tiles run the other way
  // when the object is flipped.
  run.addr = static_cast<uint32_t>(d.hflip ? d.w / 8 - 1 - t_first : t_first) * d.tile_step;
  run.step = d.step;
  run.base = d.x + t_first * 8 - origin_x;
  run.tiles = t_last - t_first + 1;
  run.first_clip = ~first_bytes(k_first - 8 * t_first);
  run.last_clip = first_bytes(k_end - 8 * t_last);
  return run;
}

// How the native line places a regular entry's tile rows on the console's
// screen, worked out when OAM changes: up to four pieces of sixteen
// columns, each the rows of two tiles side by side as VRAM holds them
// (one tile when the object's width leaves one over) and a byte shuffle
// that puts their pixels into the piece's columns. The flips and the screen
// edges live in the shuffle, so that every piece of every such entry is
// placed by the same few register steps, without a branch per tile.
// Entries whose rows could reach past the end of video memory, and affine
// ones, are placed by the general steps instead.
struct ScreenPieces {
  // Byte j of piece p: the pixel of the piece's pair of tile rows that
  // column base[p] + j shows, 0x80 for a column the entry does not reach.
  alignas(16) uint8_t order[4][16] = {};
  // Byte address of the first tile's row 0.
  uint32_t tile_base = 0;
  // ty = ((line - y) ^ flip_xor) + flip_add: the source row, flipped or
  // not.
  uint32_t flip_xor = 0;
  uint32_t flip_add = 0;
  // The upper half of the candidate, without the second-target flag, in
  // every 16-bit lane.
  alignas(16) uint16_t proto_high[8] = {};
  // The state a column takes when this entry's pixel becomes its front
  // one, in every byte.
  alignas(16) uint8_t front_states[16] = {};
  // The two tile rows of each piece, as offsets from the start of the row.
  uint16_t offset[4][2] = {};
  // The first target column of each piece (at most kScreenWidth - 16).
  uint8_t base[4] = {};
  uint8_t pieces = 0;
  uint8_t kind = 0;
  // A source row's tile row steps the row address by 1 << row_shift[m],
  // m = 1 in one-dimensional mapping.
  uint8_t row_shift[2] = {};
  uint8_t bank = 0;
  int16_t y = 0;
};

// ScreenPieces::kind.
constexpr uint8_t kPiecesGeneral = 0;
constexpr uint8_t kPieces16 = 1;
constexpr uint8_t kPieces256 = 2;

// The pieces of a regular entry that stays where the console put it.
ScreenPieces screen_pieces_of(const ObjEntry& e, const ObjDraw& d) {
  ScreenPieces s;
  if (!d.drawn || e.affine) return s;
  const int tiles = e.w / 8;
  const uint32_t row_bytes = e.color256 ? 8 : 4;
  const uint32_t tile_step = e.color256 ? 64 : 32;
  // The last byte any row reads, with the larger row step of the two
  // mappings (two-dimensional mapping steps 1024 bytes per tile row, the
  // one-dimensional at most 512).
  const uint32_t end = d.tile_base + static_cast<uint32_t>(e.h / 8 - 1) * 1024u + 7 * row_bytes +
                       static_cast<uint32_t>(tiles - 1) * tile_step + row_bytes;
  if (end > kVramBytes) return s;
  s.kind = e.color256 ? kPieces256 : kPieces16;
  s.tile_base = d.tile_base;
  s.flip_xor = e.vflip ? ~0u : 0u;
  s.flip_add = e.vflip ? static_cast<uint32_t>(e.h) : 0u;
  std::fill(std::begin(s.proto_high), std::end(s.proto_high), static_cast<uint16_t>(slot_of(d.proto) >> 16));
  std::fill(std::begin(s.front_states), std::end(s.front_states), d.semi ? kColumnWantsSecond : kColumnDone);
  s.row_shift[0] = 10;
  s.row_shift[1] = static_cast<uint8_t>(std::countr_zero(d.stride_1d));
  s.bank = static_cast<uint8_t>(e.bank);
  s.y = static_cast<int16_t>(e.y);
  for (int p = 0; 2 * p < tiles; ++p) {
    // Screen tiles 2p and 2p + 1 (when there is one), from screen column
    // start on.
    const int width = std::min(16, e.w - 16 * p);
    const int start = e.x + 16 * p;
    const int lo = std::max(0, start);
    const int hi = std::min(kScreenWidth, start + width);
    if (lo >= hi) continue;
    const int base = std::min(lo, kScreenWidth - 16);
    // The source tiles, loaded in VRAM order: flipped, the screen's first
    // tile of the pair shows the later source tile.
    int first = 2 * p;
    int second = width == 16 ? 2 * p + 1 : 2 * p;
    if (e.hflip) {
      first = tiles - 1 - (width == 16 ? 2 * p + 1 : 2 * p);
      second = tiles - 1 - 2 * p;
    }
    const int k = s.pieces++;
    s.offset[k][0] = static_cast<uint16_t>(static_cast<uint32_t>(first) * tile_step);
    s.offset[k][1] = static_cast<uint16_t>(static_cast<uint32_t>(second) * tile_step);
    s.base[k] = static_cast<uint8_t>(base);
    for (int j = 0; j < 16; ++j) {
      const int col = base + j;
      const int o = col - start;
      s.order[k][j] = col < lo || col >= hi ? 0x80 : static_cast<uint8_t>(e.hflip ? width - 1 - o : o);
    }
  }
  return s;
}

// Which OAM entries can reach each screen line at their own position, kept
// per thread and brought up to date by comparing OAM with the copy it was
// built from: one 1 KiB comparison per line when nothing changed, none at
// all when the caller names the bytes by the stamp the copy was built
// from (OamStampScope), and only the entries that changed are moved when
// something did. Object-window
// entries are listed apart from the drawn ones. Whether an entry is shown
// in the current video mode, and everything about its pixels, is decided
// when it is drawn, so the index depends on OAM alone.
class ObjectLineIndex {
 public:
  // The drawn entries of a line, of one priority or of all.
  const uint64_t* drawn(unsigned priority, unsigned line) const { return drawn_[priority][line]; }
  void drawn(unsigned line, uint64_t* words) const {
    words[0] = drawn_[0][line][0] | drawn_[1][line][0] | drawn_[2][line][0] | drawn_[3][line][0];
    words[1] = drawn_[0][line][1] | drawn_[1][line][1] | drawn_[2][line][1] | drawn_[3][line][1];
  }
  const uint64_t* window(unsigned line) const { return window_[line]; }
  // The attributes of entry n as the OAM copy holds them; only entries
  // listed as drawn are asked for, and those always decode.
  const ObjEntry& entry(unsigned n) const { return entries_[n]; }
  // Whether entry n may be shown at all (see decode_attributes).
  bool decodes(unsigned n) const { return decodes_[n]; }
  const ObjDraw& draw(unsigned n) const { return draws_[n]; }
  const ScreenPieces* screen_pieces() const { return screen_; }
  // The drawn entries whose tiles lie under the bitmap of modes 3-5.
  const uint64_t* low_tiles() const { return low_tiles_; }

  // Rises whenever the OAM copy changes, so that what is derived from it
  // elsewhere knows when to follow.
  uint64_t generation() const { return generation_; }

  // Whether the copy was last brought up to date with the bytes `stamp`
  // names, so that it holds the bytes at `oam` without a comparison.
  bool holds(const uint8_t* oam, uint64_t stamp) const {
    if (stamp == 0 || stamp != stamp_) return false;
#if defined(KORVANE_CHECK_OAM_STAMPS)
    if (std::memcmp(words_, oam, sizeof words_) != 0) stale_stamp(stamp);
#else
    (void)oam;
#endif
    return true;
  }

  // Brings the copy up to date with the bytes at `oam`, which `stamp` names
  // (0 when nothing does). Out of line: a line whose bytes are named by the
  // stamp the copy holds needs none of it.
  [[gnu::noinline]] void update(const uint8_t* oam, uint64_t stamp) {
    stamp_ = stamp;
    if (std::memcmp(words_, oam, sizeof words_) == 0) return;
    ++generation_;
    for (unsigned n = 0; n < 128; ++n) {
      uint64_t word;
      std::memcpy(&word, oam + n * 8, 8);
      if (word == words_[n]) continue;
      const Reach before = reach(words_[n]);
      const Reach after = reach(word);
      words_[n] = word;
      decode(n);
      if (before == after) continue;
      set(before, n, false);
      set(after, n, true);
    }
  }

 private:
  struct Reach {
    uint8_t kind = 0;  // 0 none, 1..4 drawn with priority kind - 1, 5 object window
    int first = 0, end = 0;
    bool operator==(const Reach&) const = default;
  };

  static Reach reach(uint64_t word) {
    const uint16_t a0 = static_cast<uint16_t>(word);
    const uint16_t a1 = static_cast<uint16_t>(word >> 16);
    const uint16_t a2 = static_cast<uint16_t>(word >> 32);
    Reach r;
    const unsigned shape = a0 >> 14;
    const unsigned mode = (a0 >> 10) & 3;
    if (shape == 3 || (a0 & 0x300) == 0x200 || mode == 3) return r;
    int h = kSpriteWH[shape][a1 >> 14][1];
    if ((a0 & 0x300) == 0x300) h *= 2;
    int y = a0 & 0xFF;
    if (y >= 160) y -= 256;
    r.first = std::max(0, y);
    r.end = std::min(kScreenHeight, y + h);
    if (r.first >= r.end) return Reach{};
    r.kind = static_cast<uint8_t>(mode == 2 ? 5 : 1 + ((a2 >> 10) & 3));
    return r;
  }

  void decode(unsigned n) {
    const uint64_t word = words_[n];
    decodes_[n] = decode_attributes(static_cast<uint16_t>(word), static_cast<uint16_t>(word >> 16),
                                    static_cast<uint16_t>(word >> 32), n, entries_[n]);
    if (!decodes_[n]) entries_[n] = ObjEntry{};
    const ObjEntry& e = entries_[n];
    ObjDraw& d = draws_[n];
    d = ObjDraw{};
    screen_[n] = ScreenPieces{};
    low_tiles_[n >> 6] &= ~(uint64_t{1} << (n & 63));
    d.drawn = decodes_[n] && (e.mode == kModeNormal || e.mode == kModeSemiTransparent);
    if (!d.drawn) return;
    if (e.tile < 512) low_tiles_[n >> 6] |= uint64_t{1} << (n & 63);
    d.semi = e.mode == kModeSemiTransparent;
    d.proto =
        pack_pixel(LinePixel{0, object_key(e.priority, n), kLayerObj, static_cast<uint8_t>(d.semi), 0, 1});
    d.tile_base = kObjTileBase + e.tile * 32;
    d.stride_1d = static_cast<uint32_t>(e.w / 8) * (e.color256 ? 2u : 1u) * 32;
    d.x = static_cast<int16_t>(e.x);
    d.y = static_cast<int16_t>(e.y);
    d.w = static_cast<uint8_t>(e.w);
    d.h = static_cast<uint8_t>(e.h);
    d.row_bytes = e.color256 ? 8 : 4;
    d.tile_step = e.color256 ? 64 : 32;
    d.pal_offset = static_cast<uint16_t>(e.color256 ? 0 : e.bank * 32);
    d.affine = e.affine;
    d.hflip = e.hflip;
    d.vflip = e.vflip;
    d.color256 = e.color256;
    d.low_tile = e.tile < 512;
    d.step = e.hflip ? 0u - d.tile_step : d.tile_step;
    if (!e.affine) {
      d.screen_run = row_run(d, 0, kScreenWidth, 0);
      screen_[n] = screen_pieces_of(e, d);
    }
  }

  void set(const Reach& r, unsigned n, bool on) {
    if (r.kind == 0) return;
    uint64_t(*lists)[2] = r.kind == 5 ? window_ : drawn_[r.kind - 1];
    const uint64_t bit = uint64_t{1} << (n & 63);
    for (int l = r.first; l < r.end; ++l) {
      if (on) {
        lists[l][n >> 6] |= bit;
      } else {
        lists[l][n >> 6] &= ~bit;
      }
    }
  }

  // All-zero OAM is what the lists start from: 128 drawn 8x8 objects of
  // priority 0 on lines 0..7, which the constructor enters.
  uint64_t words_[128] = {};
  uint64_t drawn_[4][kScreenHeight][2] = {};
  uint64_t window_[kScreenHeight][2] = {};
  ObjEntry entries_[128] = {};
  bool decodes_[128] = {};
  ObjDraw draws_[128] = {};
  ScreenPieces screen_[128] = {};
  uint64_t low_tiles_[2] = {};
  uint64_t generation_ = 0;
  // The stamp of the bytes the copy was last brought up to date with; 0
  // when they had none.
  uint64_t stamp_ = 0;

#if defined(KORVANE_CHECK_OAM_STAMPS)
  // The checking build compares even when the stamp matches: a stamp that
  // still names bytes that have changed means some writer of OAM did not
  // say so, and the picture would be drawn from the old attributes.
  [[noreturn, gnu::cold]] static void stale_stamp(uint64_t stamp) {
    std::fprintf(stderr, "gba: OAM changed under stamp %llu without its memory noting it\n",
                 static_cast<unsigned long long>(stamp));
    std::abort();
  }
#endif

 public:
  ObjectLineIndex() {
    for (unsigned n = 0; n < 128; ++n) {
      set(reach(0), n, true);
      decode(n);
    }
  }
};

ObjectLineIndex& object_index_as_is() {
  thread_local ObjectLineIndex index;
  return index;
}

// What the OamStampScope of this thread names, if one lives.
struct StampedOam {
  const uint8_t* oam = nullptr;
  uint64_t stamp = 0;
};
thread_local StampedOam t_stamped;

ObjectLineIndex& object_index(const uint8_t* oam) {
  ObjectLineIndex& index = object_index_as_is();
  const StampedOam& stamped = t_stamped;
  const uint64_t stamp = oam == stamped.oam ? stamped.stamp : 0;
  if (!index.holds(oam, stamp)) index.update(oam, stamp);
  return index;
}

// Where a focus transform puts each entry, and which entries then reach
// each screen line: an entry's answer depends on its attributes and the
// transform alone, so it is worked out once for as long as neither OAM
// nor the transform's contents change, instead of for every entry on
// every line. Kept per thread beside the line index.
class FocusedObjects {
 public:
  struct Placed {
    int x = 0, y = 0;
    unsigned scale = 256;
  };

  // Brings the answers up to date with the index (already up to date with
  // OAM) and a transform the caller found valid.
  void update(const ObjectLineIndex& index, const GbaForeignObjFocusTransform& focus) {
    if (built_ && generation_ == index.generation() && std::memcmp(&focus_, &focus, sizeof focus_) == 0) {
      return;
    }
    built_ = true;
    generation_ = index.generation();
    std::memcpy(&focus_, &focus, sizeof focus_);
    std::memset(lines_, 0, sizeof lines_);
    for (unsigned n = 0; n < 128; ++n) {
      if (!index.decodes(n)) continue;
      const ObjEntry& e = index.entry(n);
      if (e.mode != kModeNormal && e.mode != kModeSemiTransparent) continue;
      Placed& p = placed_[n];
      p = Placed{e.x, e.y, 256};
      int h = 0;
      if (e.affine) {
        const int bw = e.double_size ? 2 * e.w : e.w;
        const int bh = e.double_size ? 2 * e.h : e.h;
        const uint64_t r = apply_valid_obj_focus(focus_, &p.x, &p.y, bw, bh, e.tile, false, n);
        if (static_cast<uint32_t>(r) == kForeignFocusHidden) continue;
        h = bh;
      } else {
        const uint64_t r = apply_valid_obj_focus(focus_, &p.x, &p.y, e.w, e.h, e.tile, true, n);
        if (static_cast<uint32_t>(r) == kForeignFocusHidden) continue;
        p.scale = static_cast<unsigned>(r >> 32);
        h = shown_size(e.h, p.scale);
      }
      const int first = std::max(0, p.y);
      const int end = static_cast<int>(std::min<int64_t>(kScreenHeight, int64_t{p.y} + h));
      for (int l = first; l < end; ++l) lines_[l][n >> 6] |= uint64_t{1} << (n & 63);
    }
  }

  // The entries that reach screen line `line` where the transform puts them.
  const uint64_t* listed(unsigned line) const { return lines_[line]; }
  const Placed& placed(unsigned n) const { return placed_[n]; }

 private:
  bool built_ = false;
  uint64_t generation_ = 0;
  GbaForeignObjFocusTransform focus_{};
  Placed placed_[128] = {};
  uint64_t lines_[kScreenHeight][2] = {};
};

FocusedObjects& focused_objects() {
  thread_local FocusedObjects focused;
  return focused;
}

// Calls visit(n) for every entry listed in a line's two words, from OAM
// index 0 up to 127: front to back among objects of one priority.
template <typename Visit>
void for_each_listed_ascending(const uint64_t* words, Visit&& visit) {
  for (int w = 0; w < 2; ++w) {
    uint64_t bits = words[w];
    while (bits != 0) {
      const int b = std::countr_zero(bits);
      bits &= bits - 1;
      visit(static_cast<unsigned>(w * 64 + b));
    }
  }
}

// Calls visit(n) for every entry listed in a line's two words, from OAM
// index 127 down to 0.
template <typename Visit>
void for_each_listed(const uint64_t* words, Visit&& visit) {
  for (int w = 1; w >= 0; --w) {
    uint64_t bits = words[w];
    while (bits != 0) {
      const int b = 63 - std::countl_zero(bits);
      bits &= ~(uint64_t{1} << b);
      visit(static_cast<unsigned>(w * 64 + b));
    }
  }
}

// Addressing of one source row of an object. Tile units advance by one per
// tile column (two for 256-colour tiles) from the row's first unit, which
// lies 32 units further per tile row in two-dimensional mapping and one
// object width further in one-dimensional mapping.
struct ObjRow {
  uint32_t base;  // byte address of texel (0, ty)
  uint32_t tile_step;
  bool color256;
  unsigned bank16;

  ObjRow(const ObjEntry& e, bool one_d, unsigned ty)
      : tile_step(e.color256 ? 64 : 32), color256(e.color256), bank16(e.bank * 16) {
    const unsigned u = e.color256 ? 2 : 1;
    const unsigned tile_row = ty >> 3;
    const unsigned unit =
        one_d ? e.tile + tile_row * static_cast<unsigned>(e.w / 8) * u : e.tile + tile_row * 32;
    base = kObjTileBase + unit * 32 + (ty & 7) * (e.color256 ? 8 : 4);
  }

  // Palette index of texel column tx, 0 when transparent or past VRAM. The
  // index already includes the 16-colour bank.
  unsigned index(const uint8_t* vram, unsigned tx) const {
    const uint32_t tile = base + (tx >> 3) * tile_step;
    if (color256) {
      const uint32_t addr = tile + (tx & 7);
      return addr < kVramBytes ? vram[addr] : 0;
    }
    const uint32_t addr = tile + (tx & 7) / 2;
    if (addr >= kVramBytes) return 0;
    const unsigned nibble = (tx & 1) ? vram[addr] >> 4 : vram[addr] & 15;
    return nibble ? bank16 + nibble : 0;
  }
};

// Calls emit(screen_column, palette_index) for every opaque pixel of an
// affine object on the line, for screen columns in [clip_left, clip_right).
template <typename Emit>
void walk_affine(const ObjEntry& e, const uint8_t* vram, const uint8_t* oam, bool one_d, int line, int x,
                 int y, int clip_left, int clip_right, Emit&& emit, const ObjMosaic* mosaic = nullptr) {
  const int bw = e.double_size ? 2 * e.w : e.w;
  const int bh = e.double_size ? 2 * e.h : e.h;
  const int dy = line - y;
  if (dy < 0 || dy >= bh) return;
  const uint32_t group = e.affine_group * 32;
  const int32_t pa = read_s16(oam, group + 6);
  const int32_t pb = read_s16(oam, group + 8 + 6);
  const int32_t pc = read_s16(oam, group + 16 + 6);
  const int32_t pd = read_s16(oam, group + 24 + 6);
  const int k_first = std::max(0, clip_left - x);
  const int k_end = std::min(bw, clip_right - x);
  if (mosaic != nullptr && mosaic->applies(e)) [[unlikely]] {
    // A pixel shows the object where the first column and line of its
    // screen block meet it, or the object's own first column or line where
    // the block starts before the object.
    const int32_t dm = std::max(0, mosaic_start(line, mosaic->h) - y) - bh / 2;
    for (int k = k_first; k < k_end; ++k) {
      const int km = std::max(0, mosaic_start(x + k, mosaic->w) - x) - bw / 2;
      const int tx = e.w / 2 + ((pa * km + pb * dm) >> 8);
      const int ty = e.h / 2 + ((pc * km + pd * dm) >> 8);
      if (tx < 0 || tx >= e.w || ty < 0 || ty >= e.h) continue;
      const unsigned index =
          ObjRow(e, one_d, static_cast<unsigned>(ty)).index(vram, static_cast<unsigned>(tx));
      if (index) emit(x + k, index);
    }
    return;
  }
  const int32_t d = dy - bh / 2;
  int32_t u = pa * (k_first - bw / 2) + pb * d;
  int32_t v = pc * (k_first - bw / 2) + pd * d;
  for (int k = k_first; k < k_end; ++k, u += pa, v += pc) {
    const int tx = e.w / 2 + (u >> 8);
    const int ty = e.h / 2 + (v >> 8);
    if (tx < 0 || tx >= e.w || ty < 0 || ty >= e.h) continue;
    const unsigned index = ObjRow(e, one_d, static_cast<unsigned>(ty)).index(vram, static_cast<unsigned>(tx));
    if (index) emit(x + k, index);
  }
}

// The same for a regular object drawn at scale/256 of its size (256 leaves
// it unscaled); each shown pixel samples the source at its centre.
template <typename Emit>
void walk_regular(const ObjEntry& e, const uint8_t* vram, bool one_d, int line, int x, int y, unsigned scale,
                  int clip_left, int clip_right, Emit&& emit, const ObjMosaic* mosaic = nullptr) {
  const int sw = shown_size(e.w, scale);
  const int sh = shown_size(e.h, scale);
  const int dy = line - y;
  if (static_cast<unsigned>(dy) >= static_cast<unsigned>(sh)) return;
  // Mosaic as for affine objects.
  const bool blocks = mosaic != nullptr && mosaic->applies(e);
  const int dym = blocks ? std::max(0, mosaic_start(line, mosaic->h) - y) : dy;
  int r = (e.h * (2 * dym + 1)) / (2 * sh);
  if (e.vflip) r = e.h - 1 - r;
  const ObjRow row(e, one_d, static_cast<unsigned>(r));

  const int k_first = std::max(0, clip_left - x);
  const int k_end = std::min(sw, clip_right - x);
  for (int k = k_first; k < k_end; ++k) {
    const int km = blocks ? std::max(0, mosaic_start(x + k, mosaic->w) - x) : k;
    int s = sw == e.w ? km : (e.w * (2 * km + 1)) / (2 * sw);
    if (e.hflip) s = e.w - 1 - s;
    const unsigned index = row.index(vram, static_cast<unsigned>(s));
    if (index) emit(x + k, index);
  }
}

// An unscaled regular object: its source row is decoded a tile (eight
// pixels) at a time, with the flips applied to the whole row, and empty
// tile rows are skipped.
template <typename Emit>
void walk_regular_rows(const ObjEntry& e, const uint8_t* vram, bool one_d, int line, int x, int y,
                       int clip_left, int clip_right, Emit&& emit) {
  const int dy = line - y;
  if (static_cast<unsigned>(dy) >= static_cast<unsigned>(e.h)) return;
  const int r = e.vflip ? e.h - 1 - dy : dy;
  const ObjRow row(e, one_d, static_cast<unsigned>(r));
  const int k_first = std::max(0, clip_left - x);
  const int k_end = std::min(e.w, clip_right - x);
  if (k_first >= k_end) return;
  const int tiles = e.w / 8;
  for (int t = k_first / 8; t * 8 < k_end; ++t) {
    // Source tile column of screen tile t.
    const int source_tile = e.hflip ? tiles - 1 - t : t;
    const uint32_t addr = row.base + static_cast<uint32_t>(source_tile) * row.tile_step;
    uint64_t pixels;
    if (!object_tile_row(vram, addr, e.color256, pixels) || pixels == 0) continue;
    if (e.hflip) pixels = __builtin_bswap64(pixels);
    // Byte j is screen column x + 8t + j; keep the opaque ones inside the
    // clip.
    const int k0 = std::max(k_first, t * 8) - t * 8;
    const int k1 = std::min(k_end, t * 8 + 8) - t * 8;
    uint64_t wanted = nonzero_bytes(pixels) & first_bytes(k1) & ~first_bytes(k0);
    while (wanted != 0) {
      const int j = std::countr_zero(wanted) >> 3;
      wanted &= wanted - 1;
      const unsigned index = static_cast<unsigned>(pixels >> (8 * j)) & 0xFF;
      emit(x + t * 8 + j, e.color256 ? index : row.bank16 + index);
    }
  }
}

}  // namespace

namespace {

// The native line's objects into the target's object slots, given the
// entries to visit.
template <typename ForEachEntry>
void draw_native_objects(unsigned line, uint16_t dispcnt, const ObjMosaic& mosaic, const uint8_t* vram,
                         const uint8_t* oam, const uint8_t* palette, const LineTarget& line_target,
                         const GbaForeignObjFocusTransform* focus, const FocusedObjects* focused,
                         ForEachEntry&& for_each_entry) {
  // A local copy, so that the pixel stores need not reload the fields.
  const LineTarget target = line_target;
  const unsigned video_mode = dispcnt & 7;
  const bool one_d = dispcnt & kDispObj1D;
  const uint8_t second_target = (target.bldcnt >> 12) & 1;
  const int clip_left = std::max(0, target.origin_x);
  const int clip_right = std::min(kScreenWidth, target.origin_x + target.columns);
  const uint8_t* obj_palette = palette + 0x200;

  // Attributes come decoded from the line index, brought up to date here.
  const ObjectLineIndex& index = object_index(oam);
  for_each_entry([&](unsigned n) {
    if (!index.decodes(n)) return;
    const ObjEntry& e = index.entry(n);
    if (hidden_by_bitmap(e, video_mode)) return;
    if (e.mode != kModeNormal && e.mode != kModeSemiTransparent) return;

    const PackedPixel proto =
        pack_pixel(LinePixel{0, object_key(e.priority, n), kLayerObj,
                             static_cast<uint8_t>(e.mode == kModeSemiTransparent ? 1 : 0), second_target, 1});
    auto emit = [&](int screen_x, unsigned index) {
      const int col = screen_x - target.origin_x;
      if (target.windowed && !(target.mask[col] & kWindowObjBit)) return;
      insert_candidate(target.obj_front[col], target.obj_back[col],
                       proto | palette_color(obj_palette, index));
    };

    int x = e.x;
    int y = e.y;
    unsigned scale = 256;
    if (focused != nullptr) {
      // Only entries the transform leaves shown are listed.
      const FocusedObjects::Placed& p = focused->placed(n);
      x = p.x;
      y = p.y;
      scale = p.scale;
    } else if (focus != nullptr) {
      const int bw = e.affine && e.double_size ? 2 * e.w : e.w;
      const int bh = e.affine && e.double_size ? 2 * e.h : e.h;
      const uint64_t answer = apply_valid_obj_focus(*focus, &x, &y, bw, bh, e.tile, !e.affine, n);
      if (static_cast<uint32_t>(answer) == kForeignFocusHidden) return;
      scale = static_cast<unsigned>(answer >> 32);
    }
    if (e.affine) {
      walk_affine(e, vram, oam, one_d, static_cast<int>(line), x, y, clip_left, clip_right, emit, &mosaic);
    } else {
      if (scale == 256 && !mosaic.applies(e)) {
        walk_regular_rows(e, vram, one_d, static_cast<int>(line), x, y, clip_left, clip_right, emit);
      } else {
        walk_regular(e, vram, one_d, static_cast<int>(line), x, y, scale, clip_left, clip_right, emit,
                     &mosaic);
      }
    }
  });
}

void fill_empty(PackedPixel* slots, int count) { std::fill(slots, slots + count, kEmptyPixel); }

}  // namespace

unsigned object_priorities(unsigned line, const uint8_t* oam) {
  if (valid_foreign_obj_focus(foreign_presentation_internal::obj_focus())) return kObjectsMoved;
  if (line >= static_cast<unsigned>(kScreenHeight)) return 0;
  const ObjectLineIndex& index = object_index(oam);
  unsigned found = 0;
  for (unsigned p = 0; p < 4; ++p) {
    const uint64_t* listed = index.drawn(p, line);
    if ((listed[0] | listed[1]) != 0) found |= 1u << p;
  }
  return found;
}

namespace {

#if defined(__SSE4_1__)
// The 16-colour bank of the last object placed, looked up for shuffles:
// the objects of one priority often share one.
struct LastBank {
  const uint8_t* pal = nullptr;
  BankColors colors{};
};
#else
struct LastBank {};
#endif

// Places the opaque pixels of `run`'s tiles into the open columns of the
// target, the first pixel a column takes in front and a second behind it.
template <bool kColor256, bool kHflip, bool kWindowed>
[[gnu::always_inline]] inline void place_object_run(const LineTarget& target, const uint8_t* vram,
                                                    const uint8_t* obj_palette, const ObjectRowRun& run,
                                                    [[maybe_unused]] LastBank& last_bank) {
  SlotPixel* const top = target.top;
  SlotPixel* const second = target.second;
  uint8_t* const state = target.state;
  const uint8_t* const mask = target.mask;
  const unsigned last_base = static_cast<unsigned>(target.columns - 8);
  const SlotPixel proto = run.proto;
  const uint64_t states_front = run.states_front;
  const uint8_t* const pal = obj_palette + run.pal_offset;
  const uint32_t step = run.step;
  const uint64_t first_clip = run.first_clip;
  const uint64_t last_clip = run.last_clip;
  const int last = run.tiles - 1;
#if defined(__SSE4_1__)
  // A 16-colour object's tile rows all look up one palette bank.
  if (!kColor256 && last_bank.pal != pal) {
    last_bank.colors = BankColors::of(pal);
    last_bank.pal = pal;
  }
  const BankColors bank = kColor256 ? BankColors{} : last_bank.colors;
  // The tests of a whole tile are byte compares, whose all-ones bytes
  // choose the slots and states to change as they stand.
  const __m128i zero = _mm_setzero_si128();
  const __m128i done = _mm_set1_epi8(static_cast<char>(kColumnDone));
  const __m128i front_states = _mm_cvtsi64_si128(static_cast<long long>(states_front));
  const __m128i obj_bit = _mm_set1_epi8(static_cast<char>(kWindowObjBit));
#endif
  uint32_t addr = run.addr;
  int base = run.base;
  for (int t = 0; t <= last; ++t, addr += step, base += 8) {
#if defined(__SSE4_1__)
    if constexpr (!kColor256) {
      // Two 16-colour tiles side by side, both wholly on the target and in
      // VRAM, go as sixteen columns at once.
      const uint32_t next = addr + step;
      if (t < last && static_cast<unsigned>(base) <= last_base - 8 && addr + 4 <= kVramBytes &&
          next + 4 <= kVramBytes) {
        uint32_t rows[2];
        std::memcpy(&rows[0], vram + addr, 4);
        std::memcpy(&rows[1], vram + next, 4);
        const int pair_base = base;
        const bool first_pair = t == 0;
        const bool last_pair = t + 1 == last;
        // The loop's step moves on by the second tile.
        ++t;
        addr = next;
        base += 8;
        if ((rows[0] | rows[1]) == 0) continue;
        const __m128i packed = _mm_cvtsi64_si128(static_cast<long long>(rows[0] | uint64_t{rows[1]} << 32));
        const __m128i low_nibbles = _mm_set1_epi8(0x0F);
        __m128i pixels = _mm_unpacklo_epi8(_mm_and_si128(packed, low_nibbles),
                                           _mm_and_si128(_mm_srli_epi16(packed, 4), low_nibbles));
        if constexpr (kHflip) {
          pixels =
              _mm_shuffle_epi8(pixels, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
        }
        // The clips as whole bytes (the first one has more bits set than
        // bit 7).
        const uint64_t left_clip = first_pair ? ((first_clip & kEveryByte * 0x80) >> 7) * 0xFF : ~uint64_t{0};
        const uint64_t right_clip = last_pair ? ((last_clip & kEveryByte * 0x80) >> 7) * 0xFF : ~uint64_t{0};
        const __m128i clip =
            _mm_set_epi64x(static_cast<long long>(right_clip), static_cast<long long>(left_clip));
        const __m128i states = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + pair_base));
        __m128i wanted =
            _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(pixels, zero), _mm_cmpeq_epi8(states, done)), clip);
        if constexpr (kWindowed) {
          const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + pair_base));
          wanted = _mm_and_si128(wanted, _mm_cmpeq_epi8(_mm_and_si128(window, obj_bit), obj_bit));
        }
        const unsigned wanted_bits = static_cast<unsigned>(_mm_movemask_epi8(wanted));
        if (wanted_bits == 0) continue;
        // The bank's colours of all sixteen pixels by two shuffles.
        const __m128i low = _mm_shuffle_epi8(bank.low, pixels);
        const __m128i high = _mm_shuffle_epi8(bank.high, pixels);
        const EightSlots left(_mm_unpacklo_epi8(low, high), proto);
        const EightSlots right(_mm_unpackhi_epi8(low, high), proto);
        const __m128i to_front = _mm_and_si128(wanted, _mm_cmpeq_epi8(states, zero));
        const unsigned front_bits = static_cast<unsigned>(_mm_movemask_epi8(to_front));
        if (front_bits == 0xFFFF) {
          left.store(top + pair_base);
          right.store(top + pair_base + 8);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(state + pair_base),
                           _mm_unpacklo_epi64(front_states, front_states));
          continue;
        }
        const __m128i to_back = _mm_andnot_si128(to_front, wanted);
        if (front_bits != 0) {
          left.store_where_bytes(top + pair_base, to_front);
          right.store_where_bytes(top + pair_base + 8, _mm_srli_si128(to_front, 8));
        }
        if (wanted_bits != front_bits) {
          left.store_where_bytes(second + pair_base, to_back);
          right.store_where_bytes(second + pair_base + 8, _mm_srli_si128(to_back, 8));
        }
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(state + pair_base),
            _mm_blendv_epi8(_mm_blendv_epi8(states, _mm_unpacklo_epi64(front_states, front_states), to_front),
                            done, to_back));
        continue;
      }
    }
#endif
    uint64_t pixels;
    if (!object_tile_row(vram, addr, kColor256, pixels) || pixels == 0) continue;
    if constexpr (kHflip) pixels = __builtin_bswap64(pixels);
    // Byte j is target column base + j; the first and last tiles may
    // reach past the clip.
    uint64_t clip = kEveryByte * 0x80;
    if (t == 0) clip &= first_clip;
    if (t == last) clip &= last_clip;
    if (static_cast<unsigned>(base) > last_base) {
      for (uint64_t wanted = nonzero_bytes(pixels) & clip; wanted != 0; wanted &= wanted - 1) {
        const int j = std::countr_zero(wanted) >> 3;
        const int c = base + j;
        if (!target.open(c)) continue;
        if (kWindowed && !(mask[c] & kWindowObjBit)) continue;
        target.place(c, proto | read16(pal, ((pixels >> (8 * j)) & 0xFF) * 2u));
      }
      continue;
    }
#if defined(__SSE4_1__)
    const __m128i states = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(state + base));
    // Opaque pixels inside the clip over open columns; the upper eight
    // bytes are clear with the clip's.
    __m128i wanted =
        _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_cvtsi64_si128(static_cast<long long>(pixels)), zero),
                                      _mm_cmpeq_epi8(states, done)),
                         _mm_cvtsi64_si128(static_cast<long long>((clip >> 7) * 0xFF)));
    if constexpr (kWindowed) {
      const __m128i window = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask + base));
      wanted = _mm_and_si128(wanted, _mm_cmpeq_epi8(_mm_and_si128(window, obj_bit), obj_bit));
    }
    const unsigned wanted_bits = static_cast<unsigned>(_mm_movemask_epi8(wanted));
    if (wanted_bits == 0) continue;
    const EightSlots slots(kColor256 ? EightColors::from_palette(pal, pixels).v : bank.eight(pixels), proto);
    // Each column takes at most one pixel of the tile, so the states read
    // above hold throughout: empty columns take the pixel in front, the
    // others behind their front one.
    const __m128i to_front = _mm_and_si128(wanted, _mm_cmpeq_epi8(states, zero));
    const unsigned front_bits = static_cast<unsigned>(_mm_movemask_epi8(to_front));
    if (front_bits == 0xFF) {
      // A whole opaque tile row over eight empty columns, the usual case
      // for objects, which are mostly in front: all of it goes in front.
      slots.store(top + base);
      std::memcpy(state + base, &states_front, 8);
      continue;
    }
    const __m128i to_back = _mm_andnot_si128(to_front, wanted);
    if (front_bits != 0) slots.store_where_bytes(top + base, to_front);
    if (wanted_bits != front_bits) slots.store_where_bytes(second + base, to_back);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(state + base),
                     _mm_blendv_epi8(_mm_blendv_epi8(states, front_states, to_front), done, to_back));
#else
    const uint64_t states = load8(state + base);
    uint64_t wanted = nonzero_bytes(pixels) & clip & open_columns(states);
    if constexpr (kWindowed) wanted &= nonzero_bytes(load8(mask + base) & (kEveryByte * kWindowObjBit));
    if (wanted == 0) continue;
    const uint64_t to_front = wanted & ~nonzero_bytes(states);
    const uint64_t to_back = wanted & ~to_front;
    if (to_front != 0) place_front_eight(top + base, pal, pixels, proto, to_front);
    for (uint64_t m = to_back; m != 0; m &= m - 1) {
      const int j = std::countr_zero(m) >> 3;
      second[base + j] = proto | read16(pal, ((pixels >> (8 * j)) & 0xFF) * 2u);
    }
    // Whole bytes of the changed columns.
    const uint64_t front_bytes = (to_front >> 7) * 0xFF;
    const uint64_t back_bytes = (to_back >> 7) * 0xFF;
    const uint64_t updated = (states & ~(front_bytes | back_bytes)) | (states_front & front_bytes) |
                             (kEveryByte * kColumnDone & back_bytes);
    std::memcpy(state + base, &updated, 8);
#endif
  }
}

template <bool kColor256, bool kHflip>
[[gnu::always_inline]] inline void place_object_run(const LineTarget& target, const uint8_t* vram,
                                                    const uint8_t* obj_palette, const ObjectRowRun& run,
                                                    LastBank& last_bank) {
  if (target.windowed) {
    place_object_run<kColor256, kHflip, true>(target, vram, obj_palette, run, last_bank);
  } else {
    place_object_run<kColor256, kHflip, false>(target, vram, obj_palette, run, last_bank);
  }
}

// Places the entries `listed` names (two words of OAM index bits) as
// place_objects does; they are of one priority.
[[gnu::always_inline]] inline void place_listed(unsigned line, uint16_t dispcnt, const uint8_t* vram,
                                                const uint8_t* oam, const uint8_t* palette,
                                                const LineTarget& line_target, const uint64_t* listed,
                                                int first_x, int end_x) {
  // A local copy, so that the pixel stores need not reload the fields.
  const LineTarget target = line_target;
  const unsigned video_mode = dispcnt & 7;
  const bool under_bitmap = bitmap_mode(video_mode);
  const bool one_d = dispcnt & kDispObj1D;
  const uint8_t second_target = (target.bldcnt >> 12) & 1;
  const PackedPixel second_flag = second_target ? kPackedSecondTarget : 0;
  const SlotPixel second_slot = static_cast<SlotPixel>(second_flag);
  const int clip_left = std::max(first_x, target.origin_x);
  const int clip_right = std::min(end_x, target.origin_x + target.columns);
  const uint8_t* obj_palette = palette + 0x200;
  // Target columns that are the console's columns 0..239 exactly.
  const bool on_screen_clip = clip_left == 0 && clip_right == kScreenWidth && target.origin_x == 0;
  const ObjectLineIndex& index = object_index_as_is();
  const ObjDraw* const draws = &index.draw(0);
  // Ascending OAM index is front to back within one priority, so the first
  // pixel a column takes is its front one, as the insertion rule would
  // have it.
  LastBank last_bank;
  for (uint64_t bits = listed[0], next = listed[1], word = 0;; bits &= bits - 1) {
    if (bits == 0) {
      if (word != 0 || next == 0) break;
      bits = next;
      word = 64;
    }
    const unsigned n = static_cast<unsigned>(word) + static_cast<unsigned>(std::countr_zero(bits));
    const ObjDraw& d = draws[n];
    if (!d.drawn || (under_bitmap && d.low_tile)) continue;
    if (d.affine) {
      const SlotPixel proto = slot_of(d.proto | second_flag);
      auto emit = [&](int screen_x, unsigned palette_index) {
        const int col = screen_x - target.origin_x;
        if (!target.open(col)) return;
        if (target.windowed && !(target.mask[col] & kWindowObjBit)) return;
        target.place(col, proto | palette_color(obj_palette, palette_index));
      };
      const ObjEntry e = index.entry(n);
      walk_affine(e, vram, oam, one_d, static_cast<int>(line), e.x, e.y, clip_left, clip_right, emit);
      continue;
    }
    // A regular object a tile row at a time; a tile that lies wholly on the
    // target's columns is placed with one look at eight state (and window)
    // bytes, the others pixel by pixel.
    const int dy = static_cast<int>(line) - d.y;
    if (static_cast<unsigned>(dy) >= d.h) continue;
    const unsigned ty = static_cast<unsigned>(d.vflip ? d.h - 1 - dy : dy);
    const uint32_t row_base =
        d.tile_base + (ty >> 3) * (one_d ? d.stride_1d : 1024u) + (ty & 7) * d.row_bytes;
    // The run on the screen was found when the entry was decoded.
    ObjectRowRun run = on_screen_clip ? d.screen_run : row_run(d, clip_left, clip_right, target.origin_x);
    if (run.tiles == 0) continue;
    run.proto |= second_slot;
    run.addr += row_base;
    if (d.color256) {
      if (d.hflip) {
        place_object_run<true, true>(target, vram, obj_palette, run, last_bank);
      } else {
        place_object_run<true, false>(target, vram, obj_palette, run, last_bank);
      }
    } else if (d.hflip) {
      place_object_run<false, true>(target, vram, obj_palette, run, last_bank);
    } else {
      place_object_run<false, false>(target, vram, obj_palette, run, last_bank);
    }
  }
}

}  // namespace

// Kept out of the line renderer, which would otherwise take it in whole:
// on its own the loops over the objects and their tiles keep what they
// need in registers.
[[gnu::noinline]] void place_objects(unsigned line, uint16_t dispcnt, const uint8_t* vram, const uint8_t* oam,
                                     const uint8_t* palette, const LineTarget& target, unsigned priority,
                                     int first_x, int end_x) {
  place_listed(line, dispcnt, vram, oam, palette, target, object_index_as_is().drawn(priority, line), first_x,
               end_x);
}

namespace {

// One entry that ScreenObjects leaves to the general steps.
[[gnu::noinline]] void place_general_entry(unsigned line, uint16_t dispcnt, const uint8_t* vram,
                                           const uint8_t* oam, const uint8_t* palette,
                                           const LineTarget& target, unsigned n) {
  uint64_t listed[2] = {};
  listed[n >> 6] = uint64_t{1} << (n & 63);
  place_listed(line, dispcnt, vram, oam, palette, target, listed, 0, kScreenWidth);
}

#if defined(__SSE4_1__)
// The line's slots and states as place_piece writes them.
struct PieceTarget {
  SlotPixel* top;
  SlotPixel* second;
  uint8_t* state;
  const uint8_t* mask;
};

// Places the pixels of one piece (see ScreenPieces) at target column
// `base`: `pixels` are its sixteen colour numbers (0 where transparent or
// not the entry's), `colors_low` and `colors_high` the colours of the
// first and last eight, `proto_high` the upper half of the entry's
// candidate in every 16-bit lane.
template <bool kWindowed>
[[gnu::always_inline]] inline void place_piece(const PieceTarget& target, int base, __m128i pixels,
                                               __m128i colors_low, __m128i colors_high, __m128i proto_high,
                                               __m128i front_states) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i done = _mm_set1_epi8(static_cast<char>(kColumnDone));
  const __m128i states = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target.state + base));
  __m128i skip = _mm_or_si128(_mm_cmpeq_epi8(pixels, zero), _mm_cmpeq_epi8(states, done));
  if constexpr (kWindowed) {
    const __m128i obj_bit = _mm_set1_epi8(static_cast<char>(kWindowObjBit));
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target.mask + base));
    skip = _mm_or_si128(skip, _mm_cmpeq_epi8(_mm_and_si128(window, obj_bit), zero));
  }
  const unsigned skip_bits = static_cast<unsigned>(_mm_movemask_epi8(skip));
  if (skip_bits == 0xFFFF) return;
  const __m128i empty = _mm_cmpeq_epi8(states, zero);
  const __m128i to_front = _mm_andnot_si128(skip, empty);
  const unsigned front_bits = static_cast<unsigned>(_mm_movemask_epi8(to_front));
  // Column j's candidate: its colour below the entry's upper half.
  const __m128i slots[4] = {
      _mm_unpacklo_epi16(colors_low, proto_high), _mm_unpackhi_epi16(colors_low, proto_high),
      _mm_unpacklo_epi16(colors_high, proto_high), _mm_unpackhi_epi16(colors_high, proto_high)};
  __m128i* const top = reinterpret_cast<__m128i*>(target.top + base);
  __m128i* const state = reinterpret_cast<__m128i*>(target.state + base);
  if (front_bits == 0xFFFF) {
    // Sixteen opaque pixels over sixteen empty columns, the usual case
    // for objects, which are mostly in front: all of them go in front.
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(top + k, slots[k]);
    _mm_storeu_si128(state, front_states);
    return;
  }
  // The byte masks widened to one 32-bit lane per column.
  auto blend = [&](__m128i* dst, __m128i bytes) {
    const __m128i words_low = _mm_unpacklo_epi8(bytes, bytes);
    const __m128i words_high = _mm_unpackhi_epi8(bytes, bytes);
    const __m128i lanes[4] = {
        _mm_unpacklo_epi16(words_low, words_low), _mm_unpackhi_epi16(words_low, words_low),
        _mm_unpacklo_epi16(words_high, words_high), _mm_unpackhi_epi16(words_high, words_high)};
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_si128(dst + k, _mm_blendv_epi8(_mm_loadu_si128(dst + k), slots[k], lanes[k]));
    }
  };
  // Each column takes at most one pixel of the piece, so the states read
  // above hold throughout: empty columns take the pixel in front, the
  // others behind their front one.
  const __m128i to_back = _mm_andnot_si128(_mm_or_si128(skip, empty), _mm_set1_epi8(-1));
  if (front_bits != 0) blend(top, to_front);
  if ((skip_bits | front_bits) != 0xFFFF) blend(reinterpret_cast<__m128i*>(target.second + base), to_back);
  _mm_storeu_si128(state, _mm_blendv_epi8(_mm_blendv_epi8(states, front_states, to_front), done, to_back));
}

// The screen line's listed entries of one priority that are shown in its
// video mode: those with pieces go by them, the others by the general
// steps. `banks` and `banks_ready` are ScreenObjects' bank colours.
template <bool kWindowed>
void place_screen_entries(const LineTarget& line_target, const uint8_t* vram, const uint8_t* oam,
                          const uint8_t* palette, unsigned line, uint16_t dispcnt, const uint64_t* shown,
                          uint8_t (*banks)[32], uint32_t& banks_ready) {
  const PieceTarget target{line_target.top, line_target.second, line_target.state, line_target.mask};
  const ScreenPieces* const pieces = object_index_as_is().screen_pieces();
  const uint8_t* const obj_palette = palette + 0x200;
  const unsigned mapping = (dispcnt & kDispObj1D) ? 1 : 0;
  const __m128i second_high =
      _mm_set1_epi16(static_cast<short>(((line_target.bldcnt >> 12) & 1) ? kPackedSecondTarget >> 16 : 0));
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  uint32_t ready = banks_ready;
  for (int w = 0; w < 2; ++w) {
    const ScreenPieces* const word_pieces = pieces + 64 * w;
    for (uint64_t bits = shown[w]; bits != 0; bits &= bits - 1) {
      const ScreenPieces& s = word_pieces[std::countr_zero(bits)];
      if (s.kind == kPiecesGeneral) [[unlikely]] {
        place_general_entry(line, dispcnt, vram, oam, palette, line_target,
                            static_cast<unsigned>(64 * w + std::countr_zero(bits)));
        continue;
      }
      // Listed entries cover the line.
      const unsigned ty = ((line - static_cast<unsigned>(s.y)) ^ s.flip_xor) + s.flip_add;
      const __m128i proto_high =
          _mm_or_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(s.proto_high)), second_high);
      const __m128i front_states = _mm_load_si128(reinterpret_cast<const __m128i*>(s.front_states));
      const unsigned count = s.pieces;
      const uint8_t* const row = vram + s.tile_base + ((ty >> 3) << s.row_shift[mapping]);
      if (s.kind == kPieces16) {
        const uint8_t* const texels = row + (ty & 7) * 4;
        const unsigned bank = s.bank;
        if (!((ready >> bank) & 1)) {
          const BankColors colors = BankColors::of(obj_palette + bank * 32);
          _mm_store_si128(reinterpret_cast<__m128i*>(banks[bank]), colors.low);
          _mm_store_si128(reinterpret_cast<__m128i*>(banks[bank] + 16), colors.high);
          ready |= 1u << bank;
        }
        const __m128i bank_low = _mm_load_si128(reinterpret_cast<const __m128i*>(banks[bank]));
        const __m128i bank_high = _mm_load_si128(reinterpret_cast<const __m128i*>(banks[bank] + 16));
        for (unsigned k = 0; k < count; ++k) {
          uint32_t rows[2];
          std::memcpy(&rows[0], texels + s.offset[k][0], 4);
          std::memcpy(&rows[1], texels + s.offset[k][1], 4);
          const __m128i packed = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(rows[0])),
                                                    _mm_cvtsi32_si128(static_cast<int>(rows[1])));
          const __m128i pixels =
              _mm_shuffle_epi8(_mm_unpacklo_epi8(_mm_and_si128(packed, low_nibbles),
                                                 _mm_and_si128(_mm_srli_epi16(packed, 4), low_nibbles)),
                               _mm_load_si128(reinterpret_cast<const __m128i*>(s.order[k])));
          const __m128i low = _mm_shuffle_epi8(bank_low, pixels);
          const __m128i high = _mm_shuffle_epi8(bank_high, pixels);
          place_piece<kWindowed>(target, s.base[k], pixels, _mm_unpacklo_epi8(low, high),
                                 _mm_unpackhi_epi8(low, high), proto_high, front_states);
        }
      } else {
        const uint8_t* const texels = row + (ty & 7) * 8;
        for (unsigned k = 0; k < count; ++k) {
          const __m128i pixels = _mm_shuffle_epi8(
              _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + s.offset[k][0])),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(texels + s.offset[k][1]))),
              _mm_load_si128(reinterpret_cast<const __m128i*>(s.order[k])));
          const uint64_t low_pixels = static_cast<uint64_t>(_mm_cvtsi128_si64(pixels));
          const uint64_t high_pixels = static_cast<uint64_t>(_mm_extract_epi64(pixels, 1));
          place_piece<kWindowed>(
              target, s.base[k], pixels, EightColors::from_palette(obj_palette, low_pixels).v,
              EightColors::from_palette(obj_palette, high_pixels).v, proto_high, front_states);
        }
      }
    }
  }
  banks_ready = ready;
}
#endif

}  // namespace

// Kept out of the line renderer, which would otherwise take it in whole.
[[gnu::noinline]] void ScreenObjects::place(unsigned priority) {
  const ObjectLineIndex& index = object_index_as_is();
  // Ascending OAM index is front to back within one priority, so the first
  // pixel a column takes is its front one, as the insertion rule would
  // have it.
  const uint64_t* const listed = index.drawn(priority, line_);
  uint64_t shown[2] = {listed[0], listed[1]};
  if (bitmap_mode(dispcnt_ & 7u)) {
    shown[0] &= ~index.low_tiles()[0];
    shown[1] &= ~index.low_tiles()[1];
  }
#if defined(__SSE4_1__)
  if (target_.windowed) {
    place_screen_entries<true>(target_, vram_, oam_, palette_, line_, dispcnt_, shown, banks_, banks_ready_);
  } else {
    place_screen_entries<false>(target_, vram_, oam_, palette_, line_, dispcnt_, shown, banks_, banks_ready_);
  }
#else
  (void)banks_ready_;
  (void)banks_;
  for (int w = 0; w < 2; ++w) {
    for (uint64_t bits = shown[w]; bits != 0; bits &= bits - 1) {
      place_general_entry(line_, dispcnt_, vram_, oam_, palette_, target_,
                          static_cast<unsigned>(w * 64 + std::countr_zero(bits)));
    }
  }
#endif
}

bool draw_objects(unsigned line, uint16_t dispcnt, uint16_t mosaic_register, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, const LineTarget& target) {
  const ObjMosaic mosaic(mosaic_register);
  // Without a valid focus transform every object stays where the console
  // put it, and the line index names the entries worth a look.
  const GbaForeignObjFocusTransform* focus = foreign_presentation_internal::obj_focus();
  if (valid_foreign_obj_focus(focus)) {
    fill_empty(target.obj_front, target.columns);
    if (line < static_cast<unsigned>(kScreenHeight)) {
      // The entries the transform leaves on this line, worked out once for
      // the whole screen.
      FocusedObjects& focused = focused_objects();
      focused.update(object_index(oam), *focus);
      const uint64_t* listed = focused.listed(line);
      draw_native_objects(line, dispcnt, mosaic, vram, oam, palette, target, focus, &focused,
                          [listed](auto&& visit) { for_each_listed(listed, visit); });
    } else {
      draw_native_objects(line, dispcnt, mosaic, vram, oam, palette, target, focus, nullptr,
                          [](auto&& visit) {
                            for (unsigned n = 128; n-- > 0;) visit(n);
                          });
    }
    return true;
  }
  if (line >= static_cast<unsigned>(kScreenHeight)) return false;
  uint64_t listed[2];
  object_index(oam).drawn(line, listed);
  if ((listed[0] | listed[1]) == 0) return false;
  fill_empty(target.obj_front, target.columns);
  draw_native_objects(line, dispcnt, mosaic, vram, oam, palette, target, nullptr, nullptr,
                      [&listed](auto&& visit) { for_each_listed(listed, visit); });
  return true;
}

namespace {

// Provider answers are the providers' own; a position this far out is off
// every view whatever its exact value, and keeping it small keeps the
// column arithmetic of the walkers clear of overflow.
constexpr int kFarOutside = 1 << 16;
int clamp_position(int v) { return std::clamp(v, -kFarOutside, kFarOutside); }

}  // namespace

void draw_wide_objects(int line, uint16_t dispcnt, uint16_t mosaic_register, const uint8_t* vram,
                       const uint8_t* oam, const uint8_t* palette, const WideObjectTarget& target) {
  const ObjMosaic mosaic(mosaic_register);
  const auto y_provider = g_ws_obj_attr_y_provider;
  const bool on_screen = line >= 0 && line < kScreenHeight;
  if (!on_screen && y_provider == nullptr) return;

  const auto attr_x_provider = g_ws_obj_attr_x_provider;
  const auto x_provider = g_ws_obj_x_provider;
  const auto period_provider = g_ws_obj_x_period_provider;
  const bool native_clip = g_ws_obj_native_clip != 0;
  const unsigned video_mode = dispcnt & 7;
  const bool one_d = dispcnt & kDispObj1D;
  const uint8_t second_target = (target.bldcnt >> 12) & 1;
  const uint8_t* obj_palette = palette + 0x200;
  const int width = target.width;
  const int left = target.left;
  const GbaForeignObjFocusTransform* const focus = foreign_presentation_internal::obj_focus();
  const bool focus_installed = valid_foreign_obj_focus(focus);
  auto clear_native_ok = [&target] {
    if (target.native_ok != nullptr) *target.native_ok = false;
  };

  // Where the window lets objects into every column of the view and
  // nothing clips them to the screen, every pixel goes straight into its
  // column's slots.
  uint8_t every_mask = 0xFF;
  for (int p = 0; p < width; ++p) every_mask &= target.mask[p];
  const bool open_everywhere = !native_clip && (every_mask & kWindowObjBit) != 0;

  // Without a provider or transform that moves objects, the line index
  // names the entries that can reach the line.
  const bool indexed = y_provider == nullptr && !focus_installed;
  uint64_t listed[2] = {};
  const ObjectLineIndex& index = object_index(oam);
  if (indexed) index.drawn(static_cast<unsigned>(line), listed);
  // Where every column takes object pixels as they come, the pixels of
  // objects repeated every 240 columns are gathered once per console column
  // and spread over the view at the end: a column's pair of candidates is
  // the two lowest keys it is offered, whatever the order, and keys differ
  // between objects.
  PackedPixel periodic_front[kScreenWidth];
  PackedPixel periodic_back[kScreenWidth];
  bool any_periodic = false;
  // Whether a pixel went straight into the view's slots.
  bool direct = false;
  auto for_each_entry = [&](auto&& visit) {
    if (indexed) {
      for_each_listed(listed, visit);
    } else {
      for (unsigned n = 128; n-- > 0;) visit(n);
    }
  };
  for_each_entry([&](unsigned n) {
    if (!index.decodes(n)) return;
    const ObjEntry& e = index.entry(n);
    if (hidden_by_bitmap(e, video_mode)) return;
    if (e.mode != kModeNormal && e.mode != kModeSemiTransparent) return;
    const uint16_t a0 = read16(oam, n * 8);
    const uint16_t a1 = read16(oam, n * 8 + 2);
    const uint16_t a2 = read16(oam, n * 8 + 4);
    const int index = static_cast<int>(n);

    int y = e.y;
    bool placed = false;
    if (y_provider != nullptr) {
      int answer = e.y;
      if (y_provider(index, a0, a1, a2, &answer) != 0) {
        answer = clamp_position(answer);
        if (answer != e.y) clear_native_ok();
        y = answer;
        placed = true;
      }
    }
    if (!on_screen && !placed) return;

    auto resolve_x = [&]() {
      int answer = e.x;
      bool answered = false;
      if (attr_x_provider != nullptr) answered = attr_x_provider(index, a0, a1, a2, &answer) != 0;
      if (!answered && x_provider != nullptr) {
        answer = e.x;
        answered = x_provider(static_cast<int>(a1 & 0x1FF), &answer) != 0;
      }
      const int x = answered ? clamp_position(answer) : e.x;
      if (x != e.x) clear_native_ok();
      return x;
    };

    const int bw = e.affine && e.double_size ? 2 * e.w : e.w;
    const int bh = e.affine && e.double_size ? 2 * e.h : e.h;
    int x = 0;
    if (focus_installed) {
      x = resolve_x();
    } else {
      if (static_cast<unsigned>(line - y) >= static_cast<unsigned>(bh)) return;
      x = resolve_x();
    }
    const bool periodic = period_provider != nullptr && period_provider(index, a0, a1, a2) == kScreenWidth;
    if (periodic && open_everywhere && !any_periodic) {
      std::fill(periodic_front, periodic_front + kScreenWidth, kEmptyPixel);
      any_periodic = true;
    }

    const PackedPixel proto =
        pack_pixel(LinePixel{0, object_key(e.priority, n), kLayerObj,
                             static_cast<uint8_t>(e.mode == kModeSemiTransparent ? 1 : 0), second_target, 1});
    const bool bypass = placed && target.margin_bypass;
    auto put = [&](int p, PackedPixel pixel) {
      if (open_everywhere) {
        insert_candidate(target.obj_front[p], target.obj_back[p], pixel);
        return;
      }
      const bool margin_column = p < left || p >= left + kScreenWidth;
      if (native_clip && margin_column) return;
      if (!(target.mask[p] & kWindowObjBit) && !(bypass && (!on_screen || margin_column))) return;
      insert_candidate(target.obj_front[p], target.obj_back[p], pixel);
    };
    auto emit = [&](int console_x, unsigned palette_index) {
      const PackedPixel pixel = proto | palette_color(obj_palette, palette_index);
      const int p = console_x + left;
      if (!periodic) {
        put(p, pixel);
        direct = true;
        return;
      }
      if (open_everywhere) {
        insert_candidate(periodic_front[console_x], periodic_back[console_x], pixel);
        return;
      }
      // A periodic object repeats its on-screen pixels every 240 columns
      // across the whole view.
      for (int c = p; c >= 0; c -= kScreenWidth) put(c, pixel);
      for (int c = p + kScreenWidth; c < width; c += kScreenWidth) put(c, pixel);
    };
    // The console columns a pixel may come from.
    const int clip_left = periodic || native_clip ? 0 : -left;
    const int clip_right = periodic || native_clip ? kScreenWidth : width - left;

    if (e.affine) {
      if (focus_installed) {
        const uint64_t answer = apply_valid_obj_focus(*focus, &x, &y, bw, bh, e.tile, false, n);
        if (static_cast<uint32_t>(answer) == kForeignFocusHidden) return;
      }
      walk_affine(e, vram, oam, one_d, line, x, y, clip_left, clip_right, emit, &mosaic);
    } else {
      unsigned scale = 256;
      if (focus_installed) {
        const uint64_t answer = apply_valid_obj_focus(*focus, &x, &y, e.w, e.h, e.tile, true, n);
        if (static_cast<uint32_t>(answer) == kForeignFocusHidden) return;
        scale = static_cast<unsigned>(answer >> 32);
      }
      if (scale == 256 && !mosaic.applies(e)) {
        walk_regular_rows(e, vram, one_d, line, x, y, clip_left, clip_right, emit);
      } else {
        walk_regular(e, vram, one_d, line, x, y, scale, clip_left, clip_right, emit, &mosaic);
      }
    }
  });
  if (any_periodic) {
    // View column p repeats console column p - left, modulo 240.
    int c = ((-left) % kScreenWidth + kScreenWidth) % kScreenWidth;
    if (!direct) {
      // The view's slots are all empty: the gathered ones are copied.
      for (int p = 0; p < width;) {
        const int run = std::min(width - p, kScreenWidth - c);
        std::memcpy(target.obj_front + p, periodic_front + c, sizeof(PackedPixel) * static_cast<size_t>(run));
        std::memcpy(target.obj_back + p, periodic_back + c, sizeof(PackedPixel) * static_cast<size_t>(run));
        p += run;
        c = 0;
      }
      return;
    }
    for (int p = 0; p < width; ++p) {
      if (periodic_front[c] != kEmptyPixel) {
        insert_candidate(target.obj_front[p], target.obj_back[p], periodic_front[c]);
        insert_candidate(target.obj_front[p], target.obj_back[p], periodic_back[c]);
      }
      if (++c == kScreenWidth) c = 0;
    }
  }
}

WideObjectPlan plan_wide_objects(unsigned line, uint16_t dispcnt, const uint8_t* oam) {
  WideObjectPlan plan;
  if (line >= static_cast<unsigned>(kScreenHeight)) return plan;
  const auto period_provider = g_ws_obj_x_period_provider;
  const unsigned video_mode = dispcnt & 7;
  const ObjectLineIndex& index = object_index(oam);
  uint64_t listed[2];
  index.drawn(line, listed);
  // The provider is asked about the same entries, in the same order, as
  // draw_wide_objects asks it: those shown in this mode that reach the line,
  // from 127 down to 0.
  for_each_listed(listed, [&](unsigned n) {
    const ObjEntry& e = index.entry(n);
    if (hidden_by_bitmap(e, video_mode)) return;
    plan.priorities |= 1u << e.priority;
    if (period_provider != nullptr &&
        period_provider(static_cast<int>(n), read16(oam, n * 8), read16(oam, n * 8 + 2),
                        read16(oam, n * 8 + 4)) == kScreenWidth) {
      plan.periodic[n >> 6] |= uint64_t{1} << (n & 63);
    }
  });
  return plan;
}

namespace {

// The candidates of one object tile row, decoded once and placed at every
// copy of a repeated object.
struct TileCandidates {
  alignas(16) SlotPixel px[8];
};

// Places the opaque pixels `wanted` (bit 7 of byte j for column base + j)
// of a tile row into the open columns of the line that lie on it, as
// place_objects places a tile: empty columns take the pixel in front, the
// others behind their front one. A row that reaches past either end of the
// line goes column by column.
inline void place_wide_tile(const LineTarget& target, int base, uint64_t wanted, const TileCandidates& tile,
                            uint8_t front_state) {
  const int width = target.columns;
  if (base < 0 || base + 8 > width) {
    if (base <= -8 || base >= width) return;
    wanted &= base < 0 ? ~first_bytes(-base) : first_bytes(width - base);
    for (; wanted != 0; wanted &= wanted - 1) {
      const int j = std::countr_zero(wanted) >> 3;
      const int c = base + j;
      if (!target.open(c)) continue;
      if (target.windowed && !(target.mask[c] & kWindowObjBit)) continue;
      target.place(c, tile.px[j]);
    }
    return;
  }
  const uint64_t states = load8(target.state + base);
  wanted &= open_columns(states);
  if (target.windowed) wanted &= nonzero_bytes(load8(target.mask + base) & (kEveryByte * kWindowObjBit));
  if (wanted == 0) return;
  const uint64_t states_front = kEveryByte * front_state;
  if (wanted == kEveryByte * 0x80 && states == 0) {
    // A whole opaque row over eight empty columns: all of it goes in front.
    std::memcpy(target.top + base, tile.px, sizeof tile.px);
    std::memcpy(target.state + base, &states_front, 8);
    return;
  }
  const uint64_t to_front = wanted & ~nonzero_bytes(states);
  const uint64_t to_back = wanted & ~to_front;
  if (to_front != 0) {
#if defined(__SSE4_1__)
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>((to_front >> 7) * 0xFF));
    const __m128i* src = reinterpret_cast<const __m128i*>(tile.px);
    __m128i* dst = reinterpret_cast<__m128i*>(target.top + base);
    _mm_storeu_si128(dst,
                     _mm_blendv_epi8(_mm_loadu_si128(dst), _mm_load_si128(src), _mm_cvtepi8_epi32(bytes)));
    _mm_storeu_si128(dst + 1, _mm_blendv_epi8(_mm_loadu_si128(dst + 1), _mm_load_si128(src + 1),
                                              _mm_cvtepi8_epi32(_mm_srli_si128(bytes, 4))));
#else
    for (uint64_t m = to_front; m != 0; m &= m - 1) {
      const int j = std::countr_zero(m) >> 3;
      target.top[base + j] = tile.px[j];
    }
#endif
  }
  for (uint64_t m = to_back; m != 0; m &= m - 1) {
    const int j = std::countr_zero(m) >> 3;
    target.second[base + j] = tile.px[j];
  }
  const uint64_t front_bytes = (to_front >> 7) * 0xFF;
  const uint64_t back_bytes = (to_back >> 7) * 0xFF;
  const uint64_t updated = (states & ~(front_bytes | back_bytes)) | (states_front & front_bytes) |
                           (kEveryByte * kColumnDone & back_bytes);
  std::memcpy(target.state + base, &updated, 8);
}

}  // namespace

void place_wide_objects(unsigned line, uint16_t dispcnt, const uint8_t* vram, const uint8_t* oam,
                        const uint8_t* palette, const LineTarget& line_target, unsigned priority,
                        const WideObjectPlan& plan, int left, bool native_clip) {
  // A local copy, so that the pixel stores need not reload the fields.
  const LineTarget target = line_target;
  const int width = target.columns;
  const unsigned video_mode = dispcnt & 7;
  const bool under_bitmap = bitmap_mode(video_mode);
  const bool one_d = dispcnt & kDispObj1D;
  const PackedPixel second_flag = ((target.bldcnt >> 12) & 1) ? kPackedSecondTarget : 0;
  const uint8_t* obj_palette = palette + 0x200;
  const ObjectLineIndex& index = object_index_as_is();

  // View column p = console column x + left + shift. A repeated object's
  // copies lie 240 columns apart, each showing the console's 240 columns,
  // and every copy that reaches the view is drawn; under the native clip
  // only the one on the console screen is.
  int copies[kMaxViewColumns / kScreenWidth + 3];
  int copy_count = 0;
  if (native_clip) {
    copies[copy_count++] = 0;
  } else {
    int shift = 0;
    while (left + shift > 0) shift -= kScreenWidth;
    for (; left + shift < width; shift += kScreenWidth) copies[copy_count++] = shift;
  }
  const int no_shift = 0;

  // Ascending OAM index is front to back within one priority, and copies of
  // one object never share a column, so the first pixel a column takes is
  // its front one, as the insertion rule would have it.
  for_each_listed_ascending(index.drawn(priority, line), [&](unsigned n) {
    // A copy: the pixel stores could otherwise alias the index.
    const ObjDraw d = index.draw(n);
    if (!d.drawn || (under_bitmap && d.low_tile)) return;
    const bool periodic = ((plan.periodic[n >> 6] >> (n & 63)) & 1) != 0;
    // The console columns the object's pixels may come from, and the
    // shifts that take them into the view.
    const bool screen_only = periodic || native_clip;
    const int clip_left = screen_only ? 0 : -left;
    const int clip_right = screen_only ? kScreenWidth : width - left;
    const int* const shifts = periodic ? copies : &no_shift;
    const int shift_count = periodic ? copy_count : 1;
    const SlotPixel proto = slot_of(d.proto | second_flag);
    const uint8_t front_state = d.semi ? kColumnWantsSecond : kColumnDone;
    if (d.affine) {
      auto emit = [&](int screen_x, unsigned palette_index) {
        const SlotPixel p = proto | palette_color(obj_palette, palette_index);
        for (int s = 0; s < shift_count; ++s) {
          const int c = screen_x + left + shifts[s];
          if (c < 0 || c >= width || !target.open(c)) continue;
          if (target.windowed && !(target.mask[c] & kWindowObjBit)) continue;
          target.place(c, p);
        }
      };
      const ObjEntry e = index.entry(n);
      walk_affine(e, vram, oam, one_d, static_cast<int>(line), e.x, e.y, clip_left, clip_right, emit);
      return;
    }
    // A regular object a tile row at a time, each row's candidates made
    // once for all its copies.
    const int dy = static_cast<int>(line) - d.y;
    if (static_cast<unsigned>(dy) >= d.h) return;
    const int k_first = std::max(0, clip_left - d.x);
    const int k_end = std::min<int>(d.w, clip_right - d.x);
    if (k_first >= k_end) return;
    const unsigned ty = static_cast<unsigned>(d.vflip ? d.h - 1 - dy : dy);
    const uint32_t row_base =
        d.tile_base + (ty >> 3) * (one_d ? d.stride_1d : 1024u) + (ty & 7) * d.row_bytes;
    const bool hflip = d.hflip;
    const uint8_t* pal = obj_palette + d.pal_offset;
    const int t_first = k_first >> 3;
    const int t_last = (k_end - 1) >> 3;
    const uint32_t tile_step = hflip ? 0u - d.tile_step : d.tile_step;
    uint32_t addr = row_base + static_cast<uint32_t>(hflip ? d.w / 8 - 1 - t_first : t_first) * d.tile_step;
#if defined(__SSE4_1__)
    const BankColors bank = d.color256 ? BankColors{} : BankColors::of(pal);
#endif
    for (int t = t_first; t <= t_last; ++t, addr += tile_step) {
      uint64_t pixels;
      if (!object_tile_row(vram, addr, d.color256, pixels) || pixels == 0) continue;
      if (hflip) pixels = __builtin_bswap64(pixels);
      uint64_t wanted = nonzero_bytes(pixels);
      if (t == t_first) wanted &= ~first_bytes(k_first - 8 * t);
      if (t == t_last) wanted &= first_bytes(k_end - 8 * t);
      if (wanted == 0) continue;
      TileCandidates tile;
#if defined(__SSE4_1__)
      const __m128i colors = d.color256 ? EightColors::from_palette(pal, pixels).v : bank.eight(pixels);
      EightSlots(colors, proto).store(tile.px);
#else
      for (int j = 0; j < 8; ++j) tile.px[j] = proto | read16(pal, ((pixels >> (8 * j)) & 0xFF) * 2u);
#endif
      const int console_base = d.x + t * 8 + left;
      for (int s = 0; s < shift_count; ++s) {
        place_wide_tile(target, console_base + shifts[s], wanted, tile, front_state);
      }
    }
  });
}

}  // namespace render_internal

OamStampScope::OamStampScope(const uint8_t* oam, uint64_t stamp) {
  render_internal::t_stamped = {oam, stamp};
}

OamStampScope::~OamStampScope() { render_internal::t_stamped = {}; }

void mark_obj_window_scanline(bool* mask, unsigned line, uint16_t dispcnt, uint16_t mosaic_register,
                              const uint8_t* vram, const uint8_t* oam) {
  using namespace render_internal;
  const ObjMosaic mosaic(mosaic_register);
  const unsigned video_mode = dispcnt & 7;
  const bool one_d = dispcnt & kDispObj1D;
  auto mark = [mask](int screen_x, unsigned) { mask[screen_x] = true; };
  auto visit = [&](unsigned n) {
    ObjEntry e;
    if (!decode_entry(oam, n, video_mode, e) || e.mode != kModeWindow) return;
    // The object window follows the console's own object placement; a focus
    // transform moves only what is drawn.
    if (e.affine) {
      walk_affine(e, vram, oam, one_d, static_cast<int>(line), e.x, e.y, 0, kScreenWidth, mark, &mosaic);
    } else if (mosaic.applies(e)) {
      walk_regular(e, vram, one_d, static_cast<int>(line), e.x, e.y, 256, 0, kScreenWidth, mark, &mosaic);
    } else {
      walk_regular_rows(e, vram, one_d, static_cast<int>(line), e.x, e.y, 0, kScreenWidth, mark);
    }
  };
  if (line < static_cast<unsigned>(kScreenHeight)) {
    for_each_listed(object_index(oam).window(line), visit);
    return;
  }
  // Below the screen the index has no lists; a tall object can still reach.
  for (unsigned n = 128; n-- > 0;) {
    if (may_cover_line(oam, n, line)) visit(n);
  }
}

}  // namespace gba
