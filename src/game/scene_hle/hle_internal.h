// Inside the native wall routine: the guest view with its address rule, the
// game's arithmetic, the division routine, the wall pieces and the class
// that runs the routine's stages. Shared by the routine's sources and its
// tests; nothing else includes it.
//
// Every guest value is held as a std::uint32_t and wraps as the game's
// processor does; a signed comparison or shift goes through an explicit
// signed view, so no host arithmetic can overflow.
#pragma once

#include <array>
#include <cstdint>

namespace vornhle {

// Guest addresses of the words the routine reads and writes, in address
// order. They are the game's own; each is a 32-bit word unless said.
namespace guest {
inline constexpr std::uint32_t kAnimationTable = 0x03000D94;  // address of the signed animation bytes
inline constexpr std::uint32_t kTextures = 0x03002474;        // address of the texture records
inline constexpr std::uint32_t kTextured = 0x03002494;        // byte: segment flag 0x0001
inline constexpr std::uint32_t kMaskedPass = 0x03002495;      // byte
inline constexpr std::uint32_t kSceneReady = 0x030024A0;      // non-zero for native handling
inline constexpr std::uint32_t kFloorRelation = 0x030024A4;
inline constexpr std::uint32_t kCeilingRelation = 0x030024A8;
inline constexpr std::uint32_t kUpperWall = 0x030024AC;
inline constexpr std::uint32_t kLowerWall = 0x030024B0;
inline constexpr std::uint32_t kSegmentFlag40 = 0x030024B4;
inline constexpr std::uint32_t kSegmentFlag80 = 0x030024B8;
inline constexpr std::uint32_t kMaskedRatio = 0x030024BC;  // 4.12
inline constexpr std::uint32_t kMaskedCount = 0x030024C0;
inline constexpr std::uint32_t kSideIndex = 0x030024C4;
// Projected rows of the wall's edges, whole rows, at the first (A) and the
// second (B) end.
inline constexpr std::uint32_t kOpenTopA = 0x030024CC;
inline constexpr std::uint32_t kOpenBottomA = 0x030024D0;
inline constexpr std::uint32_t kOpenTopB = 0x030024D4;
inline constexpr std::uint32_t kOpenBottomB = 0x030024D8;
inline constexpr std::uint32_t kUpperTopA = 0x030024DC;
inline constexpr std::uint32_t kLowerBottomA = 0x030024E0;
inline constexpr std::uint32_t kUpperTopB = 0x030024E4;
inline constexpr std::uint32_t kLowerBottomB = 0x030024E8;
inline constexpr std::uint32_t kReferenceA = 0x030024EC;
inline constexpr std::uint32_t kReferenceB = 0x030024F0;
inline constexpr std::uint32_t kMiddleTexture = 0x03002504;  // -1: none
inline constexpr std::uint32_t kMiddleRow = 0x03002508;      // 20.12
inline constexpr std::uint32_t kMiddleMask = 0x0300250C;
// Per-column steps of the projected rows (24.8).
inline constexpr std::uint32_t kStepOpenTop = 0x03002524;
inline constexpr std::uint32_t kStepOpenBottom = 0x03002528;
inline constexpr std::uint32_t kStepUpperTop = 0x0300252C;
inline constexpr std::uint32_t kStepLowerBottom = 0x03002530;
inline constexpr std::uint32_t kStepReference = 0x03002534;
inline constexpr std::uint32_t kEndA = 0x03002538;  // projected positions after centring
inline constexpr std::uint32_t kEndB = 0x0300253C;
inline constexpr std::uint32_t kClipArray = 0x0300254C;  // address of the per-column clip entries
inline constexpr std::uint32_t kSpanArray = 0x03002550;  // address of the per-column span entries
inline constexpr std::uint32_t kPieceCount = 0x03002568;
inline constexpr std::uint32_t kDrawer = 0x0300256C;
inline constexpr std::uint32_t kHorizon = 0x03002574;
inline constexpr std::uint32_t kFrontTop = 0x03002578;
inline constexpr std::uint32_t kFrontBottom = 0x0300257C;
inline constexpr std::uint32_t kOpeningTop = 0x03002580;
inline constexpr std::uint32_t kOpeningBottom = 0x03002584;
inline constexpr std::uint32_t kWindowLeft = 0x03002588;
inline constexpr std::uint32_t kWindowRight = 0x0300258C;
inline constexpr std::uint32_t kFrontSector = 0x03002594;
inline constexpr std::uint32_t kBackSector = 0x03002598;
inline constexpr std::uint32_t kPlaneFlags = 0x030025A0;
inline constexpr std::uint32_t kBytesOnly = 0x030025A8;   // the span array takes bytes only
inline constexpr std::uint32_t kSmallTable = 0x030025AC;  // address of the small reciprocal table
inline constexpr std::uint32_t kFrameStamp = 0x0300264C;
inline constexpr std::uint32_t kClosedCount = 0x0300266C;
inline constexpr std::uint32_t kSolidFlags = 0x03002690;  // one byte per column, at this address itself
inline constexpr std::uint32_t kSides = 0x03002728;
inline constexpr std::uint32_t kSectors = 0x03002824;
inline constexpr std::uint32_t kCameraHeight = 0x03002828;
inline constexpr std::uint32_t kWallHandler = 0x03002834;  // the game's own handler while in a level
inline constexpr std::uint32_t kMode = 0x0300284C;
inline constexpr std::uint32_t kLines = 0x03002884;
inline constexpr std::uint32_t kSeenOff = 0x030028DC;  // lines are marked seen while 0
inline constexpr std::uint32_t kEqualFloors = 0x030028F0;
inline constexpr std::uint32_t kScroll = 0x03002E50;
inline constexpr std::uint32_t kVertices = 0x03002E7C;
inline constexpr std::uint32_t kWallMark = 0x03002E80;
inline constexpr std::uint32_t kSceneActive = 0x03002E84;  // non-zero for native handling
inline constexpr std::uint32_t kCameraX = 0x03002EA4;
inline constexpr std::uint32_t kCameraY = 0x03002EAC;
inline constexpr std::uint32_t kRotation = 0x03002EC4;  // four words
inline constexpr std::uint32_t kMaskedBuffer = 0x03002F00;
inline constexpr std::uint32_t kDivisor = 0x03003338;
inline constexpr std::uint32_t kExponent = 0x0300333C;
inline constexpr std::uint32_t kReciprocal = 0x03003340;
inline constexpr std::uint32_t kPower = 0x03003344;
inline constexpr std::uint32_t kReciprocalTable = 0x08000770;

inline constexpr std::uint32_t kHandlerValue = 0x08002F51;
inline constexpr std::uint32_t kDrawerMasked = 0x08020CF9;
inline constexpr std::uint32_t kDrawerTextured = 0x08020DBD;
inline constexpr std::uint32_t kDrawerSolid = 0x08020E19;
}  // namespace guest

// The signed view of a guest value.
constexpr std::int32_t sv(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// Arithmetic right shift by a constant amount below 32.
constexpr std::uint32_t sar(std::uint32_t v, int amount) {
  return static_cast<std::uint32_t>(sv(v) >> amount);
}

// Shifts by an amount held in a register: only its low 8 bits count, and 32
// or more shifts everything out (an arithmetic shift then leaves the sign).
constexpr std::uint32_t asr_reg(std::uint32_t v, std::uint32_t amount) {
  amount &= 0xFF;
  if (amount >= 32) return sv(v) < 0 ? 0xFFFFFFFFu : 0u;
  return static_cast<std::uint32_t>(sv(v) >> amount);
}
constexpr std::uint32_t lsl_reg(std::uint32_t v, std::uint32_t amount) {
  amount &= 0xFF;
  return amount >= 32 ? 0u : v << amount;
}

// The upper 32 bits of the signed 64-bit product.
constexpr std::uint32_t hi32(std::uint32_t a, std::uint32_t b) {
  const std::int64_t product = static_cast<std::int64_t>(sv(a)) * static_cast<std::int64_t>(sv(b));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(product) >> 32);
}

constexpr std::uint32_t smin(std::uint32_t a, std::uint32_t b) { return sv(a) < sv(b) ? a : b; }
constexpr std::uint32_t smax(std::uint32_t a, std::uint32_t b) { return sv(a) < sv(b) ? b : a; }

// Reads of guest memory by the routine's address rule: EWRAM and IWRAM
// through their masks, each byte of a wider access masked on its own so the
// access wraps inside the region; the ROM while the 4-byte test at the
// offset passes; everything else (and a region given as null) reads 0.
// Little-endian at any alignment.
class Reader {
 public:
  Reader(const std::uint8_t* iwram, const std::uint8_t* ewram, const std::uint8_t* rom,
         std::uint64_t rom_size)
      : iwram_(iwram), ewram_(ewram), rom_(rom), rom_size_(rom ? rom_size : 0) {}

  // The host location of the guest byte, or null where it reads 0.
  const std::uint8_t* ptr(std::uint32_t address) const;

  std::uint32_t u8(std::uint32_t address) const { return load(address, 1); }
  std::uint32_t u16(std::uint32_t address) const { return load(address, 2); }
  std::uint32_t word(std::uint32_t address) const { return load(address, 4); }
  // Sign-extended to 32 bits.
  std::uint32_t s8(std::uint32_t address) const {
    return static_cast<std::uint32_t>(static_cast<std::int8_t>(load(address, 1)));
  }
  std::uint32_t s16(std::uint32_t address) const {
    return static_cast<std::uint32_t>(static_cast<std::int16_t>(load(address, 2)));
  }

 private:
  std::uint32_t load(std::uint32_t address, int bytes) const;

  const std::uint8_t* iwram_;
  const std::uint8_t* ewram_;
  const std::uint8_t* rom_;
  std::uint64_t rom_size_;
};

// One wall piece: view x, depth, texture column and projected position
// (sixteenths of a column) of its first and second end.
struct Piece {
  std::uint32_t xa = 0, xb = 0, za = 0, zb = 0, ta = 0, tb = 0, pa = 0, pb = 0;
};

// At most this many pieces are kept; one more slot takes the second half
// while a split is decided.
inline constexpr int kMaxPieces = 20;
using Pieces = std::array<Piece, kMaxPieces + 1>;

// A piece index is examined at most this often. On sane data every
// examination halves the piece in map space, so 32 would do; the guard only
// ends the splitting of damaged data whose midpoints stop narrowing.
inline constexpr int kMaxExaminations = 64;

// A reciprocal from the division routine's table path: the table word and
// the exponent it goes with.
struct Reciprocal {
  std::uint32_t r = 0;
  std::uint32_t n = 0;
};

// What the driver knows about the wall once the sectors are read.
struct WallSetup {
  std::uint32_t side = 0, line = 0, back = 0;
  std::uint32_t hi = 0, fl = 0, bceil = 0, bfloor = 0;  // whole-unit heights
};

// The routine over one set of guest memories. Writes follow the same rule
// as reads; the ROM region and unmapped addresses drop them.
class Hle : public Reader {
 public:
  Hle(std::uint8_t* iwram, std::uint8_t* ewram, const std::uint8_t* rom, std::uint64_t rom_size)
      : Reader(iwram, ewram, rom, rom_size), iwram_(iwram), ewram_(ewram) {}

  void put8(std::uint32_t address, std::uint32_t value) { store(address, value, 1); }
  void put16(std::uint32_t address, std::uint32_t value) { store(address, value, 2); }
  void put32(std::uint32_t address, std::uint32_t value) { store(address, value, 4); }

  // The game's division routine with its cache words, and its table path
  // alone: the reciprocal lookup and the table quotient T(v, z).
  std::uint32_t div(std::uint32_t u, std::uint32_t d);
  Reciprocal reciprocal(std::uint32_t d);
  static std::uint32_t apply(std::uint32_t u, Reciprocal reciprocal);
  std::uint32_t table_quotient(std::uint32_t v, std::uint32_t z);

  // The driver: the whole routine for one segment; 0 processed, 1 rejected.
  std::uint32_t wall(std::uint32_t segment, std::uint32_t left, std::uint32_t right);

  // The stages. The clip stages fill piece 0 and may narrow the window; each
  // returns 0 to go on or 1 to reject.
  std::uint32_t clip(Piece& piece, std::uint32_t segment, std::uint32_t& left, std::uint32_t& right);
  std::uint32_t side_clip(Piece& piece);
  std::uint32_t project(Piece& piece, std::uint32_t za, std::uint32_t zb);
  void middle_texture(const WallSetup& wall);
  // Splits piece 0 until each piece is narrower than the depth limit or 20
  // pieces exist; returns the piece count.
  int split(Pieces& pieces);
  void loop_general(const Piece& piece, std::uint32_t left, std::uint32_t right);
  void loop_solid(const Piece& piece, std::uint32_t left, std::uint32_t right);

 private:
  // The occlusion test's two scans over the clip entries the wall covers:
  // 0 when some open column shows part of the wall above (below) what is
  // closed there; the ceiling scan gives 1 when it finds none, the floor
  // scan's 1 is the test's answer "occluded".
  std::uint32_t ceiling_scan(const Piece& piece, std::uint32_t front_ceiling);
  std::uint32_t floor_scan(const Piece& piece, std::uint32_t front_ceiling);
  void store(std::uint32_t address, std::uint32_t value, int bytes);

  std::uint8_t* iwram_;
  std::uint8_t* ewram_;
};

}  // namespace vornhle
