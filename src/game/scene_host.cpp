/*
 * Replaces the game's scene drawing with a native picture: hooks on guest functions skip or speed
 * up the guest's work, and a composer builds the output frame. While a scene is drawn the hooks
 * skip its column and plane routines; at its end scene_end_hook records the camera and the
 * finished page in g_state and clears that page. compose() later reads g_state and the bus,
 * renders the 3D view into g_frame and lays the page bitmap, the fade and the sprites over it, in
 * that order. A hook returns true only through skip(), after the guest has been moved to its
 * return address; false lets the guest function run. The present callbacks hand out a pointer into
 * g_frame, which the next compose() overwrites.
 */
#include "game/scene_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "game/pc_controls.h"
#include "game/pc_controls_mouse.h"
#include "game/scene/vornscene.h"
#include "game/scene_hle/vornhle.h"
#include "game/scene_hle/wall_shadow.h"
#include "game/scene_probe.h"
#include "game/vorn_game_layer.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu_render.h"
#include "multiplayer/multiplayer_launch.h"
#include "multiplayer/multiplayer_runner.h"
#include "platform/env_switch.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/translated_interface.h"

namespace vornscenehost {

SceneSettings g_settings;
SceneState g_state;
// The one output buffer, as 0xAARRGGBB rows from the top. compose() resizes it, so a pointer
// handed out earlier may dangle after the next call.
std::vector<std::uint32_t> g_frame;
std::atomic<std::uint32_t> g_native_presents{0};
bool g_menu_active = false;
View g_last_view;
bool g_match = false;
// Stays null until the first compose_netplay call; in a match no scene is recorded before then.
gba::GbaBus* g_local_bus = nullptr;
// 1 only when every hook was registered; the code that enables the hooks tests it first.
int g_registered = 0;

namespace {

constexpr std::uint32_t kIwramBase = 0x03000000;
constexpr std::uint32_t kEwramBase = 0x02000000;
constexpr std::uint32_t kEwramEnd = 0x02040000;
// Upper limit, 8 MiB, on the ROM size handed to the scene renderer.
constexpr std::uint64_t kRomWindow = 0x800000;

// I/O register offsets.
constexpr std::uint32_t kDispcnt = 0x000;
constexpr std::uint32_t kBldcnt = 0x050;
constexpr std::uint32_t kBldy = 0x054;
constexpr std::uint32_t kHaltcnt = 0x04000301;

constexpr std::uint16_t kDispcntPage = 1u << 4;
constexpr std::uint16_t kDispcntObj1d = 1u << 6;
constexpr std::uint16_t kDispcntBg2 = 1u << 10;
constexpr std::uint16_t kDispcntObj = 1u << 12;
// Set while the CPU masks interrupts.
constexpr std::uint32_t kCpsrI = 1u << 7;

// The HUD's columns: a left part that stays at the output's left edge, a
// right part at its right edge and the middle stretched between.
constexpr int kHudLeft = 68;
constexpr int kHudRight = 172;
// A sprite whose box ends at or above this row is laid out as HUD, unless a menu is active.
constexpr int kHudRows = 46;

// Registers the hooks during static initialisation, so nobody has to call for it. The variable
// exists only for that side effect.
[[maybe_unused]] const bool g_hooks_at_start = (register_scene_hooks(), true);

// Assembled byte by byte, so neither the pointer's alignment nor the host's byte order matters.
std::uint32_t read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The address is not checked: all four bytes must lie in IWRAM.
std::uint32_t iwram32(const gba::GbaBus& bus, std::uint32_t address) {
  return read32(&bus.iwram[address - kIwramBase]);
}

std::uint16_t dispcnt_of(gba::GbaBus& bus) { return bus.io.read16(kDispcnt); }

// The low three bits of DISPCNT are the video mode. Scenes are drawn in mode 4, the paletted
// bitmap with two pages; in other modes the guest code is left alone.
bool native_view_on() {
  if (g_settings.native_renderer == 0) return false;
  gba::GbaBus* bus = korvane::active_bus();
  return bus != nullptr && (dispcnt_of(*bus) & 7u) == 4;
}

bool valid_entity(std::uint32_t entity) {
  return entity >= kEwramBase && entity + vornpc::kEntityYaw + 2 <= kEwramEnd;
}

// Does no range check of its own, so callers ask valid_entity first.
std::uint16_t entity_yaw(const gba::GbaBus& bus, std::uint32_t entity) {
  return read16(&bus.ewram[entity - kEwramBase + vornpc::kEntityYaw]);
}

// Leaves the guest function at once, as its own return would.
bool skip(ArmCpuState* cpu) {
  // Bit 0 of the link register marks a Thumb caller and is not part of the address: 0x08001235
  // returns to 0x08001234. A guest result has to be in R0 before this is called.
  const std::uint32_t ret = cpu->R[14] & ~1u;
  runtime_call_should_return(ret);
  cpu->R[15] = ret;
  return true;
}

int percent() {
  // A setting outside 0 to 4 picks the nearest entry instead of reading past the table.
  const int index = std::clamp(g_settings.resolution, 0, 4);
  return kPercent[index];
}

}  // namespace

void register_scene_hooks() {
  struct Entry {
    std::uint32_t pc;
    std::uint32_t thumb;
    GbaModFunctionEntryFn hook;
  };
  // The second column tells whether the entry point is Thumb (1) or ARM (0) code.
  static constexpr Entry kEntries[] = {
      {kSceneEndPc, 1, scene_end_hook},     {kPlanePc, 1, plane_hook},
      {kWallColumnPc, 0, wall_column_hook}, {kWallColumnPc2, 0, wall_column_hook},
      {kSegmentPc, 1, segment_hook},        {kFlipWaitPc, 1, flip_wait_hook},
      {kSceneStartPc, 1, scene_start_hook}, {kHleWallPc, 1, hle_wall_hook},
      {kBoxCheckPc, 0, hle_check_hook},     {kPlaneCheckPc, 1, hle_check_hook},
  };
  g_registered = 0;
  for (const Entry& e : kEntries) {
    // One failed registration ends the loop with g_registered still 0, so the later enable calls
    // are not made.
    if (gba_mod_register_function_entry_plugin(kHookId, e.pc, e.thumb, e.hook) == 0) return;
  }
  g_registered = 1;
}

// Gives 0 for the game's routine alone, 1 for the native routine in its place and 2 for the shadow
// check. An unset or unknown value counts as 1.
int hle_mode() {
  static korvane::env::Cached<int> mode([] {
    const char* value = korvane::env::raw("VORN_HLE");
    if (value == nullptr) return 1;
    if (std::strcmp(value, "0") == 0) return 0;
    if (std::strcmp(value, "shadow") == 0) return 2;
    return 1;
  });
  return mode.get();
}

bool scene_start_hook(std::uint32_t, std::uint32_t, ArmCpuState*) {
  probe_scene_start();
  return false;
}

// Runs at the entry of the guest's wall routine. In mode 1 the native routine works on live memory
// and the guest's is skipped; in mode 2 the guest's runs as usual while the native one works on
// copies.
bool hle_wall_hook(std::uint32_t, std::uint32_t, ArmCpuState* cpu) {
  const int mode = hle_mode();
  if (mode == 0 || g_settings.native_renderer == 0 || cpu == nullptr) return false;
  gba::GbaBus* bus = korvane::active_bus();
  if (bus == nullptr || (dispcnt_of(*bus) & 7u) != 4) return false;
  // The guest passes its arguments in R0 to R2 and expects the result in R0.
  const std::uint32_t segment = cpu->R[0];
  const auto left = static_cast<std::int32_t>(cpu->R[1]);
  const auto right = static_cast<std::int32_t>(cpu->R[2]);
  if (mode == 1) {
    // Asked before the run, because run() writes to guest memory and the game's routine needs that
    // memory untouched if it is to take over.
    if (!vornhle::supported(bus->iwram.data(), bus->ewram.data(), segment)) return false;
    cpu->R[0] =
        vornhle::run(bus->iwram.data(), bus->ewram.data(), bus->rom, bus->rom_size, segment, left, right);
    return skip(cpu);
  }
  // Shadow mode: the game's routine always runs on the real memory; the
  // native one runs on copies, compared at the next check point.
  ShadowCheck& check = g_shadows[bus];
  // The same segment, sp and lr with a result still pending count as the same call, so the first
  // copies are kept and not taken again.
  if (check.pending != 0 && segment == check.wall_segment && cpu->R[13] == check.call_sp &&
      cpu->R[14] == check.call_lr)
    return false;
  // Settles the previous wall before shadow_take overwrites its copies; it does nothing when no
  // result is pending.
  shadow_compare(check, bus->iwram.data(), bus->ewram.data());
  if (!vornhle::supported(bus->iwram.data(), bus->ewram.data(), segment)) {
    shadow_decline();
    return false;
  }
  shadow_take(check, bus->iwram.data(), bus->ewram.data(), bus->rom, bus->rom_size, segment, left, right,
              cpu->R[13], cpu->R[14]);
  return false;
}

// Serves both check points and tells them apart by pc. Whichever comes first after a wall settles
// the pending result.
bool hle_check_hook(std::uint32_t pc, std::uint32_t, ArmCpuState*) {
  if (hle_mode() != 2) return false;
  if (pc == kBoxCheckPc) g_check_box += 1;
  if (pc == kPlaneCheckPc) g_check_planes += 1;
  // A bus seen for the first time gets an empty check here, with nothing pending, and the
  // comparison returns at once.
  if (gba::GbaBus* bus = korvane::active_bus())
    shadow_compare(g_shadows[bus], bus->iwram.data(), bus->ewram.data());
  return false;
}

// The discount outlasts this call: scene_end_hook resets it, and so does vorn_scene_frame_start
// when the native renderer is off.
bool segment_hook(std::uint32_t, std::uint32_t, ArmCpuState*) {
  // The rest of the scene's code is charged an eighth of its cycles until
  // the scene end, so the emulated game keeps its pace without the drawing
  // the host does instead.
  if (native_view_on()) g_runtime_cycle_discount_shift = 3;
  return false;
}

// The operands run from left to right, so skip() is reached only with a CPU and the native view
// on; otherwise the guest draws its plane itself.
bool plane_hook(std::uint32_t, std::uint32_t, ArmCpuState* cpu) {
  return cpu != nullptr && native_view_on() && skip(cpu);
}

bool wall_column_hook(std::uint32_t, std::uint32_t, ArmCpuState* cpu) {
  return cpu != nullptr && native_view_on() && skip(cpu);
}

// Turns the guest's busy wait for the page flip into a halt, and only when an interrupt can really
// end that wait.
bool flip_wait_hook(std::uint32_t, std::uint32_t, ArmCpuState* cpu) {
  gba::GbaBus* bus = korvane::active_bus();
  // R1 must hold the flag's address, which confirms that the guest is waiting on this flag.
  if (bus == nullptr || cpu == nullptr || cpu->R[1] != kFlipPending) return false;
  if (bus->iwram[kFlipPending - kIwramBase] == 0) return false;
  const std::uint16_t ie = bus->io.ie();
  // Needs the master enable, the V-blank interrupt enabled (bit 0) and no enabled interrupt
  // already waiting; in the last case there is nothing to halt for.
  if ((bus->io.ime() & 1u) == 0 || (ie & 1u) == 0 || (ie & bus->io.if_reg()) != 0) return false;
  // With interrupts masked in the CPU the V-blank handler could not run to clear the flag.
  if ((cpu->cpsr & kCpsrI) != 0) return false;
  // The game spins on the flag until its V-blank handler flips the page;
  // halting until the next interrupt does the same wait without running
  // the loop. The console halts only for a HALTCNT store made by BIOS code,
  // and this store takes the place of the BIOS's halt, so it is made as one.
  const bool from_bios = bus->io.store_from_bios;
  // Raised for this one store and then put back, so later guest stores are judged by their own
  // origin.
  bus->io.store_from_bios = true;
  bus->write8(kHaltcnt, 0);
  bus->io.store_from_bios = from_bios;
  // The guest's loop still runs and tests the flag itself, since an interrupt other than V-blank
  // may have ended the halt.
  return false;
}

bool scene_end_hook(std::uint32_t, std::uint32_t, ArmCpuState* cpu) {
  probe_scene_end();
  // Reset ahead of the early returns, so the guest gets its full cycle cost back even if the view
  // was switched off during the scene.
  g_runtime_cycle_discount_shift = 0;
  if (cpu == nullptr || !native_view_on()) return false;
  gba::GbaBus& bus = *korvane::active_bus();
  const std::uint32_t address = iwram32(bus, kDrawPage);
  int page = -1;
  if (address == kPage0) page = 0;
  if (address == kPage1) page = 1;
  // Only the two page addresses are accepted; with another value the guest's function runs and no
  // scene is recorded.
  if (page < 0) return false;
  // compose() lets the 3D view show wherever the page holds index 0, so the page is emptied for
  // what the game draws on it afterwards.
  std::memset(&bus.vram[static_cast<std::size_t>(page) * (kPage1 - kPage0)], 0, kPageBytes);

  // In a match every machine runs these hooks, but only the local one's
  // scenes are the picture on this screen.
  if (!g_match || &bus == g_local_bus) {
    // compose() compares this count with seen[] to tell a new scene from an old page put on screen
    // again.
    g_state.drawn[page] += 1;
    // When this word is not zero the page still counts as drawn, but the camera of the last
    // recorded scene stays in use.
    if (iwram32(bus, kCaptureBlock) == 0) {
      // Camera positions are 24.8 fixed point: 0x180 becomes 1.5.
      g_state.x = static_cast<float>(static_cast<std::int32_t>(iwram32(bus, kCameraX)) / 256.0);
      g_state.y = static_cast<float>(static_cast<std::int32_t>(iwram32(bus, kCameraY)) / 256.0);
      g_state.z = static_cast<float>(static_cast<std::int32_t>(iwram32(bus, kCameraZ)) / 256.0);
      g_state.angle = read16(&bus.iwram[kCameraAngle - kIwramBase]);
      const std::uint32_t entity = vorn_pc_controls_player_entity();
      if (valid_entity(entity)) {
        // The yaw that belongs to this camera angle; compose() adds only what the player has
        // turned since.
        g_state.scene_yaw = entity_yaw(bus, entity);
        g_state.scene_yaw_valid = 1;
      } else {
        g_state.scene_yaw_valid = 0;
      }
      g_state.camera_valid = 1;
    }
  }
  return skip(cpu);
}

// Widens each 5-bit channel to 8 bits by repeating its top bits, so 31 becomes 255 and 16 becomes
// 132. Red sits in the low bits of the input: 0x001F gives 0xFFFF0000.
std::uint32_t expand_colour(std::uint16_t k) {
  const auto e = [](unsigned v) { return (v << 3) | (v >> 2); };
  return 0xFF000000u | e(k & 31u) << 16 | e((k >> 5) & 31u) << 8 | e((k >> 10) & 31u);
}

// Rounds each edge to the nearest pixel and leaves out the right and bottom edges, so rectangles
// that share an edge neither overlap nor leave a gap. At scale 6.75 the edges 0, 6.75, 13.5 and
// 20.25 become 0, 7, 14 and 20. Parts outside the layout are cut off; g_frame must already have
// the layout's size.
void fill(const Layout& layout, float left, float top, float right, float bottom, std::uint32_t colour) {
  const int x0 = std::max(0, static_cast<int>(left + 0.5f));
  const int x1 = std::min(layout.width, static_cast<int>(right + 0.5f));
  const int y0 = std::max(0, static_cast<int>(top + 0.5f));
  const int y1 = std::min(layout.height, static_cast<int>(bottom + 0.5f));
  if (x0 >= x1 || y0 >= y1) return;
  const std::size_t stride = static_cast<std::size_t>(layout.width);
  for (int y = y0; y < y1; ++y) {
    std::uint32_t* row = g_frame.data() + static_cast<std::size_t>(y) * stride;
    std::fill(row + x0, row + x1, colour);
  }
}

namespace {

// The output column where game column n starts, for a HUD sprite and for
// any other.
float hud_edge(const Layout& layout, int n) {
  if (n <= kHudLeft) return static_cast<float>(n) * layout.scale;
  if (n >= kHudRight) return static_cast<float>(layout.width) - static_cast<float>(240 - n) * layout.scale;
  // 136 is the width of both fixed parts and 104 that of the middle, so the pieces meet. At
  // 1920x1080 the scale is 6.75: column 68 lands at 459, the middle takes 1002 pixels and column
  // 172 lands at 1461.
  const float middle = static_cast<float>(layout.width) - 136.0f * layout.scale;
  return kHudLeft * layout.scale + static_cast<float>(n - kHudLeft) * middle / 104.0f;
}

// Centres the 240 columns: at 1920x1080 they run from 150 to 1770.
float game_edge(const Layout& layout, int n) {
  return static_cast<float>(layout.x_offset) + static_cast<float>(n) * layout.scale;
}

// Draws one OAM entry by walking its box on the 240x160 screen, finding the texel behind each
// pixel and filling runs of one colour at output scale.
void draw_object(const Layout& layout, const gba::GbaBus& bus, std::uint16_t dispcnt, int entry,
                 const std::uint32_t* obj_colours) {
  const std::uint8_t* attrs = &bus.oam[static_cast<std::size_t>(entry) * 8];
  const std::uint16_t a0 = read16(attrs);
  const std::uint16_t a1 = read16(attrs + 2);
  const std::uint16_t a2 = read16(attrs + 4);
  const bool affine = (a0 & (1u << 8)) != 0;
  // Bit 9 has two meanings: it hides a plain sprite and doubles the box of an affine one.
  if (!affine && (a0 & (1u << 9)) != 0) return;
  // Mode 2 marks an object window, which has no picture of its own.
  if (((a0 >> 10) & 3u) == 2) return;
  const unsigned shape = (a0 >> 14) & 3u;
  // Shape 3 is not a valid shape, so it leaves before the size table is indexed.
  if (shape == 3) return;
  const int width = gba::kSpriteWH[shape][(a1 >> 14) & 3u][0];
  const int height = gba::kSpriteWH[shape][(a1 >> 14) & 3u][1];
  const bool double_size = affine && (a0 & (1u << 9)) != 0;
  const int box_w = double_size ? 2 * width : width;
  const int box_h = double_size ? 2 * height : height;

  int y = a0 & 0xFF;
  // Positions wrap, which is how a sprite sticks out at the top or left: y 250 means -6 and x 511
  // means -1.
  if (y >= 160) y -= 256;
  int x = a1 & 0x1FF;
  if (x >= 240) x -= 512;
  const bool colours256 = (a0 & (1u << 13)) != 0;
  const int palette_base = colours256 ? 0 : static_cast<int>((a2 >> 12) & 15u) * 16;
  const int base_tile = a2 & 0x3FF;
  const bool hud = y + box_h <= kHudRows && !g_menu_active;
  // Tile numbers count 32-byte units, and a 256-colour tile takes two of them.
  const int m = colours256 ? 2 : 1;
  // In one-dimensional mapping the sprite's tile rows follow each other directly; otherwise tiles
  // form a sheet 32 units wide.
  const int row_tiles = (dispcnt & kDispcntObj1d) != 0 ? (width / 8) * m : 32;

  std::int32_t pa = 256, pb = 0, pc = 0, pd = 256;
  if (affine) {
    // A parameter group is spread over four OAM entries, in the last halfword of each, hence the
    // 32-byte groups and the offsets 6, 14, 22 and 30.
    const std::size_t g = (a1 >> 9) & 31u;
    const auto param = [&](std::size_t offset) {
      return static_cast<std::int32_t>(static_cast<std::int16_t>(read16(&bus.oam[32 * g + offset])));
    };
    pa = param(6);
    pb = param(14);
    pc = param(22);
    pd = param(30);
  }
  // In an affine entry these bits belong to the group number, so they must not be read as flips.
  const bool hflip = !affine && (a1 & (1u << 12)) != 0;
  const bool vflip = !affine && (a1 & (1u << 13)) != 0;
  const std::uint8_t* obj_vram = &bus.vram[0x10000];

  for (int by = 0; by < box_h; ++by) {
    const int sy = y + by;
    if (sy < 0 || sy >= 160) continue;
    const float top = static_cast<float>(sy) * layout.scale;
    const float bottom = static_cast<float>(sy + 1) * layout.scale;
    // The colour of box pixel bx of this row; false where nothing is drawn.
    const auto texel = [&](int bx, std::uint32_t* colour) {
      int tx = 0, ty = 0;
      if (affine) {
        // The matrix maps screen to texture, around the centre of the box and in 8.8 fixed point.
        // With pa 128 a pixel 10 columns from the centre reads the texel 5 columns from it, so the
        // sprite appears twice as wide.
        const std::int32_t ax = pa * (bx - box_w / 2) + pb * (by - box_h / 2);
        const std::int32_t ay = pc * (bx - box_w / 2) + pd * (by - box_h / 2);
        tx = (ax >> 8) + width / 2;
        ty = (ay >> 8) + height / 2;
        if (tx < 0 || tx >= width || ty < 0 || ty >= height) return false;
      } else {
        tx = hflip ? width - 1 - bx : bx;
        ty = vflip ? height - 1 - by : by;
      }
      // The bitmap modes leave the lower 512 tiles to the bitmap.
      int tile = base_tile + (ty / 8) * row_tiles + (tx / 8) * m;
      if ((tile & 0x200) == 0) return false;
      tile &= 0x3FF;
      int index = 0;
      if (colours256) {
        const int offset = (ty % 8) * 8 + (tx % 8);
        // A 256-colour tile at the last number would run past the 32 KiB of sprite memory: 1023 *
        // 32 + 63 is 32799, above 0x7FFF.
        if (tile * 32 + offset > 0x7FFF) return false;
        index = obj_vram[tile * 32 + offset];
      } else {
        const std::uint8_t pair = obj_vram[tile * 32 + (ty % 8) * 4 + (tx % 8) / 2];
        // The low half of the byte is the left pixel of the pair.
        index = (tx & 1) != 0 ? pair >> 4 : pair & 15;
      }
      // Index 0 is transparent in each 16-colour bank too, so it is tested before the bank's base
      // is added.
      if (index == 0) return false;
      *colour = obj_colours[(palette_base + index) & 0xFF];
      return true;
    };
    // Neighbouring pixels of one colour are filled as one rectangle: the
    // edges of whole game pixels tile the row, so the pixels are the same.
    int run_start = -1;
    std::uint32_t run_colour = 0;
    // run_end is the column after the run. With no run open this does nothing, so it can be called
    // at each break.
    const auto flush = [&](int run_end) {
      if (run_start < 0) return;
      const float left = hud ? hud_edge(layout, run_start) : game_edge(layout, run_start);
      const float right = hud ? hud_edge(layout, run_end) : game_edge(layout, run_end);
      fill(layout, left, top, right, bottom, run_colour);
      run_start = -1;
    };
    for (int bx = 0; bx < box_w; ++bx) {
      const int sx = x + bx;
      if (sx < 0 || sx >= 240) continue;
      std::uint32_t colour = 0;
      if (!texel(bx, &colour)) {
        flush(sx);
        continue;
      }
      if (run_start >= 0 && colour != run_colour) flush(sx);
      if (run_start < 0) {
        run_start = sx;
        run_colour = colour;
      }
    }
    // Closes a run that reaches the end of the box or the screen's right edge.
    flush(std::min(x + box_w, 240));
  }
}

}  // namespace

void draw_objects(const Layout& layout, const gba::GbaBus& bus, std::uint16_t dispcnt) {
  std::uint32_t obj_colours[256];
  for (int i = 0; i < 256; ++i)
    obj_colours[i] = expand_colour(read16(&bus.palette[0x200 + 2 * static_cast<std::size_t>(i)]));
  // Paints from back to front: priority 0 comes last and ends on top, and within one priority the
  // lower entry number covers the higher.
  for (int priority = 3; priority >= 0; --priority) {
    for (int entry = 127; entry >= 0; --entry) {
      const std::uint16_t a2 = read16(&bus.oam[static_cast<std::size_t>(entry) * 8 + 4]);
      if (static_cast<int>((a2 >> 10) & 3u) == priority)
        draw_object(layout, bus, dispcnt, entry, obj_colours);
    }
  }
}

// Builds the whole picture in g_frame. False means there is no native picture for this frame, and
// g_frame may then hold an older or partly drawn one.
bool compose(int width, int height, gba::GbaBus* bus, bool without_aim) {
  if (g_settings.native_renderer == 0 || bus == nullptr) return false;
  // Sizes come from windows and from debug requests alike; anything beyond
  // the largest side fails here instead of overflowing the buffer's size.
  if (width < kMinWidth || height < kMinHeight || width > kMaxSide || height > kMaxSide) return false;

  const std::uint16_t dispcnt = dispcnt_of(*bus);
  if ((dispcnt & 7u) != 4 || (dispcnt & kDispcntBg2) == 0) {
    // Forgetting the page makes the next bitmap frame judge it afresh, even if the same page comes
    // back.
    g_state.shown_page = -1;
    return false;
  }
  // A page is composed only while it shows a scene the game finished into
  // it and had not shown before it was put on screen: a bitmap menu, or a
  // page shown again after the other one without a new scene, stays the
  // game's own picture.
  const int page = (dispcnt & kDispcntPage) != 0 ? 1 : 0;
  // Freshness is decided once, when a page comes on screen, and holds while it stays there. With
  // drawn 5 and seen 4 the page is fresh and seen becomes 5; if it returns without another scene,
  // 5 equals 5 and it is not.
  if (page != g_state.shown_page) {
    g_state.fresh[page] = g_state.drawn[page] != g_state.seen[page] ? 1 : 0;
    g_state.seen[page] = g_state.drawn[page];
    g_state.shown_page = page;
  }
  if (g_state.fresh[page] == 0 || g_state.camera_valid == 0) return false;

  std::uint16_t palette[512];
  // The first 256 entries are background colours, the rest sprite colours. The array must live
  // until render() returns, because memory only points to it.
  for (std::size_t i = 0; i < 512; ++i) palette[i] = read16(&bus->palette[2 * i]);
  vornscene::Memory memory;
  memory.ewram = bus->ewram.data();
  memory.iwram = bus->iwram.data();
  memory.rom = bus->rom;
  memory.rom_size = bus->rom == nullptr ? 0 : std::min<std::uint64_t>(kRomWindow, bus->rom_size);
  memory.palette = palette;
  memory.oam = bus->oam.data();
  if (!vornscene::in_level(memory)) return false;

  vornscene::Options options;
  options.width = width;
  options.height = height;
  // The setting is a percentage: 100 leaves the field of view at scale 1.
  options.fov_scale = static_cast<float>(g_settings.fov / 100.0);
  options.threads = 0;
  options.sprites = 1;
  options.pitch_offset = 0.0f;
  options.use_camera = 1;
  options.camera_x = g_state.x;
  options.camera_y = g_state.y;
  options.camera_z = g_state.z;
  options.camera_angle = g_state.angle;

  // The player's latest turn, shown at once even before the game has run
  // its next update.
  if (!without_aim && g_state.scene_yaw_valid != 0) {
    const std::uint32_t entity = vorn_pc_controls_player_entity();
    if (valid_entity(entity)) {
      double pending_yaw = 0.0;
      double pending_pitch = 0.0;
      vorn_pc_controls_pending_aim(&pending_yaw, &pending_pitch);
      // The 16-bit cast takes the short way round the circle: from 0xFFF0 to 0x0010 is a turn of
      // 32, not -65504.
      const std::int32_t turned = static_cast<std::int16_t>(entity_yaw(*bus, entity) - g_state.scene_yaw);
      const double step = std::round(pending_yaw);
      const double delta = static_cast<double>(turned) + step;
      // A larger jump is not taken as a turn of the player, and the scene's own angle stays. The
      // sum wraps at 16 bits like the angle itself.
      if (delta >= -kMaxAimDelta && delta <= kMaxAimDelta)
        options.camera_angle = static_cast<std::uint16_t>(g_state.angle + static_cast<std::int32_t>(delta));
      const double pitch = static_cast<std::int32_t>(iwram32(*bus, kPitch));
      // The limit applies to the final pitch, and the renderer gets only the difference: pitch 50
      // with 20 pending is held at 60, an offset of 10.
      const double p = std::clamp(pending_pitch + pitch, -60.0, 60.0);
      options.pitch_offset = static_cast<float>(p - pitch);
    }
  }
  g_last_view = View{options.camera_x, options.camera_y, options.camera_z, options.camera_angle};

  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  g_frame.resize(pixels);
  if (!vornscene::render(memory, options, g_frame.data())) return false;

  Layout layout;
  layout.width = width;
  layout.height = height;
  // The scale follows the height alone. An output narrower than 3:2 gets a negative x_offset, and
  // fill() cuts off the columns outside.
  layout.scale = static_cast<float>(height) / 160.0f;
  layout.x_offset = static_cast<std::int32_t>((static_cast<float>(width) - 240.0f * layout.scale) * 0.5f);

  std::uint32_t bg_colours[256];
  for (int i = 0; i < 256; ++i) bg_colours[i] = expand_colour(palette[i]);
  // The mode-4 page: runs of equal non-zero indices as whole rectangles.
  const std::uint8_t* bitmap = &bus->vram[static_cast<std::size_t>(page) * (kPage1 - kPage0)];
  for (int y = 0; y < 160; ++y) {
    const std::uint8_t* row = bitmap + static_cast<std::size_t>(y) * 240;
    const float top = static_cast<float>(y) * layout.scale;
    const float bottom = static_cast<float>(y + 1) * layout.scale;
    for (int x = 0; x < 240;) {
      const std::uint8_t index = row[x];
      int e = x + 1;
      while (e < 240 && row[e] == index) ++e;
      // Index 0 is left unpainted so the 3D view stays visible there.
      if (index != 0)
        fill(layout, game_edge(layout, x), top, game_edge(layout, e), bottom, bg_colours[index]);
      x = e;
    }
  }

  // The brightness fade, over the 3D view and the bitmap but not the
  // sprites drawn after it.
  const std::uint16_t bldcnt = bus->io.read16(kBldcnt);
  const unsigned evy = std::min(bus->io.read16(kBldy) & 31u, 16u);
  const unsigned effect = (bldcnt >> 6) & 3u;
  // Bit 2 selects BG2 as a fade target, and bit 7 is set for both brightness effects, 2 (brighten)
  // and 3 (darken). A strength of 0 would change nothing.
  if ((bldcnt & (1u << 2)) != 0 && (bldcnt & (1u << 7)) != 0 && evy != 0) {
    std::uint8_t table[256];
    // The strength runs in sixteenths up to 16, which is full white or black. At 8, a channel of
    // 100 brightens to 177 or darkens to 50.
    for (unsigned v = 0; v < 256; ++v)
      table[v] = static_cast<std::uint8_t>(effect == 2 ? v + (((255 - v) * evy) >> 4) : v - ((v * evy) >> 4));
    for (std::uint32_t& p : g_frame) {
      p = 0xFF000000u | static_cast<std::uint32_t>(table[(p >> 16) & 0xFF]) << 16 |
          static_cast<std::uint32_t>(table[(p >> 8) & 0xFF]) << 8 | table[p & 0xFF];
    }
  }

  if ((dispcnt & kDispcntObj) != 0) draw_objects(layout, *bus, dispcnt);
  return true;
}

// Scales the drawable by the resolution setting, but keeps at least the game's own 240x160.
void present_size(std::int32_t dw, std::int32_t dh, int* width, int* height) {
  const std::int64_t p = percent();
  *width = static_cast<int>(std::max<std::int64_t>(240, std::int64_t{dw} * p / 100));
  *height = static_cast<int>(std::max<std::int64_t>(160, std::int64_t{dh} * p / 100));
}

// Limits the height to 160 to 1080 and derives the width from the drawable's proportions:
// 3840x2160 at 100 percent gives 1920x1080. The width stays 64-bit because a very flat drawable
// can make it huge.
void netplay_size(std::int32_t dw, std::int32_t dh, std::int64_t* width, int* height) {
  const std::int64_t p = percent();
  const std::int64_t h = std::clamp<std::int64_t>(std::int64_t{dh} * p / 100, 160, 1080);
  // Keeps the division below defined when the drawable has no height.
  const std::int64_t drawable_h = std::max<std::int64_t>(1, dh);
  *height = static_cast<int>(h);
  *width = std::max<std::int64_t>(240, std::int64_t{dw} * h / drawable_h);
}

// On false the frame's output fields are left as they were. On true out_pixels borrows g_frame and
// stays good only until the next compose().
bool present_frame(korvane::RunOptions::PresentFrame* frame) {
  if (frame == nullptr) return false;
  int width = 0;
  int height = 0;
  present_size(frame->drawable_width, frame->drawable_height, &width, &height);
  if (!compose(width, height, korvane::active_bus(), false)) return false;
  frame->out_pixels = g_frame.data();
  frame->out_width = static_cast<std::uint32_t>(width);
  frame->out_height = static_cast<std::uint32_t>(height);
  g_native_presents.fetch_add(1);
  return true;
}

bool compose_netplay(std::int32_t dw, std::int32_t dh, gba::GbaBus* bus, const std::uint32_t** pixels,
                     int* width, int* height) {
  if (bus == nullptr) return false;
  // Set before composing, and even if that fails: scene_end_hook records a match's scenes only for
  // this bus, and compose() needs a recorded scene before it can succeed.
  g_local_bus = bus;
  std::int64_t w = 0;
  int h = 0;
  netplay_size(dw, dh, &w, &h);
  // A width beyond the composer's limit fails there; it must not wrap on
  // the way.
  const int w32 = static_cast<int>(std::min<std::int64_t>(w, std::numeric_limits<int>::max()));
  // Composed without the pending aim, so the picture shows the camera exactly as the last scene
  // recorded it.
  if (!compose(w32, h, bus, true)) return false;
  *pixels = g_frame.data();
  *width = w32;
  *height = h;
  g_native_presents.fetch_add(1);
  return true;
}

bool netplay_present(korvane::GbaNetplayPresentFrame& frame) {
  const std::uint32_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  if (!compose_netplay(frame.drawable_width, frame.drawable_height, frame.bus, &pixels, &width, &height))
    return false;
  frame.out_pixels = pixels;
  frame.out_width = static_cast<std::uint32_t>(width);
  frame.out_height = static_cast<std::uint32_t>(height);
  return true;
}

}  // namespace vornscenehost

vornscenehost::SceneSettings* vorn_scene_settings() { return &vornscenehost::g_settings; }

void vorn_scene_install(korvane::RunOptions* options) {
  if (options != nullptr) options->present_frame = vornscenehost::present_frame;
}

void vorn_scene_install_match(korvane::GbaNetplayLaunch& launch) {
  using namespace vornscenehost;
  g_match = true;
  // The match always shows the native view; the saved setting stays as it is.
  g_settings.native_renderer = 1;
  if (g_registered != 0) gba_mod_set_function_hook_enabled(kHookId, 1);
  launch.present_frame = netplay_present;
}

void vorn_scene_frame_start() {
  using namespace vornscenehost;
  if (g_registered != 0) gba_mod_set_function_hook_enabled(kHookId, 1);
  // Covers a renderer switched off between segment_hook and the scene's end.
  if (g_settings.native_renderer == 0) g_runtime_cycle_discount_shift = 0;
}

void vorn_scene_set_menu_active(bool active) { vornscenehost::g_menu_active = active; }

std::uint32_t vorn_scene_native_presents() { return vornscenehost::g_native_presents.load(); }

vornscenehost::View vorn_scene_debug_view() { return vornscenehost::g_last_view; }

// Writes a newly composed frame as a binary PPM: a text header, then rows of red, green and blue
// bytes from the top. Composing here overwrites g_frame and updates the page bookkeeping like a
// normal present.
bool vorn_scene_debug_shot(const char* path, int width, int height) {
  using namespace vornscenehost;
  if (path == nullptr || !compose(width, height, korvane::active_bus(), false)) return false;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  std::fprintf(file, "P6\n%d %d\n255\n", width, height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  bool ok = true;
  for (int y = 0; y < height && ok; ++y) {
    const std::uint32_t* src = g_frame.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      row[3 * static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(src[x] >> 16);
      row[3 * static_cast<std::size_t>(x) + 1] = static_cast<std::uint8_t>(src[x] >> 8);
      row[3 * static_cast<std::size_t>(x) + 2] = static_cast<std::uint8_t>(src[x]);
    }
    ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
  }
  // fclose comes first so that the file is closed even after a failed write; its own result counts
  // because buffered data may fail only then.
  return std::fclose(file) == 0 && ok;
}
