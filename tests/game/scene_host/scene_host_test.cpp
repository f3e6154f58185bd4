// The scene hooks and the native frame composer over a bound console whose
// memories hold the synthetic room level, its camera, the two mode-4 pages,
// the palettes, OBJ tiles and OAM, and the display, blending and interrupt
// registers. Hooks are entered as translated code enters them, through
// gba_mod_function_entry at their guest addresses. The scene state, the
// hooks' switches and the output buffer are process-wide, so every case
// runs in a fresh child process.
#include "game/scene_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "game/pc_controls.h"
#include "game/pc_controls_mouse.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"
#include "game/vorn_game_layer.h"
#include "gba/memory/gba_bus.h"
#include "multiplayer/multiplayer_launch.h"
#include "multiplayer/multiplayer_runner.h"
#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/translated_interface.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace {

namespace host = vornscenehost;
using korvane::test::in_child;

// The address given to the player's entity in the image. enter_gameplay checks that the mouse
// controls have picked up this same address, so the two have to stay in step.
constexpr std::uint32_t kEntity = 0x02030000;
constexpr std::uint32_t kReturn = 0x08001235;  // a Thumb caller
constexpr std::uint16_t kAngle = 0x0400;

// Colours of our own (BGR555) and their expansions.
constexpr std::uint16_t kHudColour = 0x001F;     // red
constexpr std::uint16_t kSpriteColour = 0x03E0;  // green
constexpr std::uint16_t kPageColour = 0x7C00;    // blue
// An index other than 0 and 7: scene pages are filled with 7 and the scene end clears them to 0,
// so a pixel of this index can only be one a case wrote itself.
constexpr std::uint8_t kPageIndex = 0xF0;

// Goes through the composer's own conversion, so the colour checks compare what is drawn where and
// say nothing about how a colour is expanded.
std::uint32_t rgb(std::uint16_t c) { return host::expand_colour(c); }

// A console bound to the runtime with the room level, the player, both
// pages drawn by the game (index 7) and no sprites.
struct World {
  vornsynth::Image image;  // holds the cartridge image, so it outlives the console
  korvane::Console console;

  // The level and the player go into the image first, because load_into hands the image to the
  // machine; everything after it writes to the bound console's memory. The last step points the
  // draw page at page 1, so a scene end without a further draw_into finishes page 1.
  World() {
    vornsynth::Level level = vornsynth::room_scene();
    level.camera_x = 500 << 8;
    level.camera_y = 300 << 8;
    level.camera_angle = kAngle;
    image.place_level(level);
    vornsynth::Player player;
    player.entity = kEntity;
    player.yaw = 0x2000;
    image.place_player(player);
    image.load_into(console.machine());
    korvane::runtime_bind(console);
    vornsynth::set_screen_io(bus(), {});
    vornsynth::clear_oam(bus());
    vornsynth::fill_page(bus(), 0, 7);
    vornsynth::fill_page(bus(), 1, 7);
    vornsynth::put_obj_colour(bus(), 1, kHudColour);
    vornsynth::put_obj_colour(bus(), 2, kSpriteColour);
    vornsynth::put_bg_colour(bus(), kPageIndex, kPageColour);
    draw_into(1);
  }
  ~World() { korvane::runtime_unbind(); }

  gba::GbaBus& bus() { return console.bus(); }
  // Writes the machine's IWRAM directly, in the host's byte order, and checks no range: the
  // address must lie in IWRAM, from 0x03000000 up.
  void put32(std::uint32_t address, std::uint32_t value) {
    std::memcpy(&bus().iwram[address - 0x03000000], &value, 4);
  }
  // Sets the word from which the scene end learns which page it has just finished. It does not
  // change the page on screen; show does that.
  void draw_into(int page) {
    put32(vornsynth::kDrawPageWord, page == 0 ? vornsynth::kPage0 : vornsynth::kPage1);
  }
  // Bit 4 of DISPCNT selects the second mode-4 page. The other registers of ScreenIo go back to
  // their defaults here, so a case that wants blending has to set its registers after this call.
  void show(int page) {
    vornsynth::ScreenIo io;
    io.dispcnt = static_cast<std::uint16_t>(vornsynth::kDispcntView | (page == 1 ? 0x10 : 0));
    vornsynth::set_screen_io(bus(), io);
  }
  void set_dispcnt(std::uint16_t value) { bus().io.write16(0, value); }

  // The game enters one of its routines from kReturn.
  bool enter(std::uint32_t pc, std::uint32_t thumb) {
    // Leaves the CPU as a call would: the return address in R14, the routine in R15, and System
    // mode with the Thumb bit (0x20) set or clear. The entry address carries the Thumb state in
    // bit 0 as well. A true result means that the hook has replaced the routine; false lets the
    // game's own code run.
    g_cpu.R[14] = kReturn;
    g_cpu.R[15] = pc;
    g_cpu.cpsr = thumb != 0 ? 0x3F : 0x1F;
    return gba_mod_function_entry(pc | thumb, thumb, &g_cpu);
  }
  bool scene_end() { return enter(host::kSceneEndPc, 1); }
  // A scene finished into `page`, then that page put on screen.
  void scene_on(int page) {
    // The frame start comes first because the hooks are off until then and the scene end would
    // return false. The page is shown only after its scene is finished, as in the game's double
    // buffering. A failed assertion here returns from this helper only, not from the case that
    // called it.
    vorn_scene_frame_start();
    draw_into(page);
    ASSERT_TRUE(scene_end());
    show(page);
  }
  // The player update runs between two frame starts in the 3D view, so the
  // mouse aim trusts the player's entity.
  void enter_gameplay() {
    const vornsynth::FrameInfo info(vornsynth::FrameIo::kMode4);
    vornpc::frame_start(info.get());
    // The hook only observes the update: it returns false, so the game's routine still runs.
    ASSERT_FALSE(gba_mod_function_entry(vornpc::kPlayerUpdatePc | 1, 1, &g_cpu));
    vornpc::frame_start(info.get());
    ASSERT_EQ(vorn_pc_controls_player_entity(), kEntity);
  }
  std::uint8_t vram(std::uint32_t offset) { return bus().vram[offset]; }
};

// A composition at width x height, as the frame's pixels.
struct Frame {
  int width = 0, height = 0;
  bool ok = false;
  // Empty when the composition failed. The accessor below checks no bounds, so a case has to look
  // at ok before it reads a pixel.
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

// Passes true as the last argument, which leaves out the pending mouse aim, so frames depend on
// the captured camera alone. The pixels are copied because the next composition writes into the
// same g_frame, and some cases compare two frames.
Frame compose(World& w, int width, int height) {
  Frame f;
  f.width = width;
  f.height = height;
  f.ok = host::compose(width, height, &w.bus(), true);
  if (f.ok) f.pixels = host::g_frame;
  return f;
}

// The frame colour of BG palette entry `index` of the image.
std::uint32_t scene_colour(const World& w, std::uint8_t index) { return rgb(w.image.palette[index]); }

// --- Hooks ----------------------------------------------------------------

TEST(SceneHooks, TenHooksRegisterDisabledAndTheFrameStartSwitchesThemOn) {
  in_child([] {
    // Checked before a World exists: registering needs neither a console nor a frame start.
    EXPECT_EQ(host::g_registered, 1);
    World w;
    EXPECT_FALSE(gba_mod_function_hook_enabled(host::kHookId));
    EXPECT_FALSE(w.enter(host::kPlanePc, 1)) << "a hook ran before the first frame start";
    vorn_scene_frame_start();
    EXPECT_TRUE(gba_mod_function_hook_enabled(host::kHookId));
    // Switched off by hand, the hook has to come back at the next frame start. A frame start that
    // enabled it only once would fail here.
    gba_mod_set_function_hook_enabled(host::kHookId, 0);
    vorn_scene_frame_start();
    EXPECT_TRUE(gba_mod_function_hook_enabled(host::kHookId));
  });
}

TEST(SceneHooks, PlanesAndWallColumnsReturnToTheCallerWithTheNativeViewOn) {
  const struct {
    std::uint32_t pc, thumb;
  } hooks[] = {{host::kPlanePc, 1}, {host::kWallColumnPc, 0}, {host::kWallColumnPc2, 0}};
  // Each routine gets its own child, so the call stack and the hook state of one cannot carry over
  // to the next. The plane routine is Thumb code and the two wall column routines are ARM code,
  // hence the flag beside each address.
  for (const auto& h : hooks) {
    SCOPED_TRACE(h.pc);
    in_child([&] {
      World w;
      vorn_scene_frame_start();
      // Stands for the return entry that a translated call pushes. A hook that skips its routine
      // has to pop it as well as set R15; otherwise the runtime's call stack would stay one entry
      // deeper than the guest's.
      runtime_call_push_return(kReturn & ~1u);
      const std::uint32_t depth = runtime_call_stack_depth();
      EXPECT_TRUE(w.enter(h.pc, h.thumb));
      EXPECT_EQ(g_cpu.R[15], kReturn & ~1u);
      EXPECT_EQ(runtime_call_stack_depth(), depth - 1);
    });
  }
}

TEST(SceneHooks, WithTheNativeViewOffNothingIsSkippedOrCleared) {
  enum Off { kSetting, kNoBus, kMode3 };
  for (const Off off : {kSetting, kNoBus, kMode3}) {
    SCOPED_TRACE(static_cast<int>(off));
    in_child([&] {
      World w;
      vorn_scene_frame_start();
      // Each of the three cases switches the native view off in its own way: by the setting, by
      // having no bound console, or by display mode 3 in place of mode 4. They come after the
      // frame start, so the hooks themselves are enabled and have to decline on their own.
      if (off == kSetting) host::g_settings.native_renderer = 0;
      if (off == kMode3) w.set_dispcnt(0x0403);
      if (off == kNoBus) korvane::runtime_unbind();
      runtime_call_push_return(kReturn & ~1u);
      const std::uint32_t depth = runtime_call_stack_depth();
      for (const std::uint32_t pc : {host::kPlanePc, host::kSceneEndPc}) EXPECT_FALSE(w.enter(pc, 1));
      for (const std::uint32_t pc : {host::kWallColumnPc, host::kWallColumnPc2}) EXPECT_FALSE(w.enter(pc, 0));
      // R15 still holds what enter put there for the last routine tried, which is the second wall
      // column routine. No hook has moved the program counter or popped the return entry.
      EXPECT_EQ(g_cpu.R[15], host::kWallColumnPc2);
      EXPECT_EQ(runtime_call_stack_depth(), depth);
      EXPECT_EQ(w.vram(0xA000), 7);
      EXPECT_EQ(host::g_state.drawn[1], 0u);
    });
  }
}

TEST(SceneHooks, TheSegmentChargesAnEighthUntilTheSceneEnd) {
  in_child([] {
    World w;
    vorn_scene_frame_start();
    // False although the hook acts: the game's segment routine still runs, and only its cost
    // changes. A shift of 3 divides the cycles by 2^3 = 8, and the scene end sets it back to 0.
    EXPECT_FALSE(w.enter(host::kSegmentPc, 1));
    EXPECT_EQ(g_runtime_cycle_discount_shift, 3u);
    EXPECT_TRUE(w.scene_end());
    EXPECT_EQ(g_runtime_cycle_discount_shift, 0u);

    // With the native view off the segment leaves the charge alone and the
    // frame start takes back a discount left over.
    host::g_settings.native_renderer = 0;
    EXPECT_FALSE(w.enter(host::kSegmentPc, 1));
    EXPECT_EQ(g_runtime_cycle_discount_shift, 0u);
    g_runtime_cycle_discount_shift = 3;
    vorn_scene_frame_start();
    EXPECT_EQ(g_runtime_cycle_discount_shift, 0u);
  });
}

TEST(SceneHooks, TheSceneEndClearsItsPageCountsAndCapturesTheCamera) {
  in_child([] {
    World w;
    w.enter_gameplay();
    runtime_call_push_return(kReturn & ~1u);
    const std::uint32_t depth = runtime_call_stack_depth();
    // The first byte after page 1. The page starts at 0xA000 and holds 240 x 160 = 0x9600 bytes,
    // so its last byte is 0x135FF. The mark of 9 shows a clear that runs one byte too far, and
    // 0x95FF below is likewise the last byte of page 0.
    w.bus().vram[0x13600] = 9;
    ASSERT_TRUE(w.scene_end());
    EXPECT_EQ(g_cpu.R[15], kReturn & ~1u);
    EXPECT_EQ(runtime_call_stack_depth(), depth - 1);
    EXPECT_EQ(w.vram(0x95FF), 7) << "page 0 was touched";
    EXPECT_EQ(w.vram(0xA000), 0);
    EXPECT_EQ(w.vram(0x135FF), 0);
    EXPECT_EQ(w.vram(0x13600), 9) << "the clear ran past the page";
    EXPECT_EQ(host::g_state.drawn[0], 0u);
    EXPECT_EQ(host::g_state.drawn[1], 1u);
    EXPECT_EQ(host::g_state.camera_valid, 1);
    // The camera is stored with eight fraction bits, 500 << 8 in the level, and is captured as the
    // plain number 500.
    EXPECT_FLOAT_EQ(host::g_state.x, 500.0f);
    EXPECT_FLOAT_EQ(host::g_state.y, 300.0f);
    EXPECT_FLOAT_EQ(host::g_state.z, 41.0f);
    EXPECT_EQ(host::g_state.angle, kAngle);
    EXPECT_EQ(host::g_state.scene_yaw, 0x2000);
    // The yaw counts as valid only because enter_gameplay has made the player's entity known. A
    // scene end without that step captures the camera but no yaw.
    EXPECT_EQ(host::g_state.scene_yaw_valid, 1);
  });
}

TEST(SceneHooks, TheSceneEndLeavesUnknownPagesBlockedCapturesAndOtherMachinesAlone) {
  in_child([] {
    World w;
    vorn_scene_frame_start();
    // An address that is neither page: the game's own routine runs.
    w.put32(vornsynth::kDrawPageWord, 0x06001000);
    // The address lies inside page 0 but is not its start, so matching by range would be wrong.
    // The scene end must decline without clearing or counting anything.
    EXPECT_FALSE(w.scene_end());
    EXPECT_EQ(w.vram(0x1000), 7);
    EXPECT_EQ(w.vram(0xA000), 7);
    EXPECT_EQ(host::g_state.drawn[0] + host::g_state.drawn[1], 0u);

    // The capture word set: counted, cleared, but the camera stays unread.
    w.draw_into(0);
    w.put32(host::kCaptureBlock, 1);
    EXPECT_TRUE(w.scene_end());
    EXPECT_EQ(w.vram(0), 0);
    EXPECT_EQ(host::g_state.drawn[0], 1u);
    EXPECT_EQ(host::g_state.camera_valid, 0);
    w.put32(host::kCaptureBlock, 0);
    // The second scene finished into page 0, so its count is now 2. The match scenes below build
    // on that: the one drawn while another machine is local leaves the 2, and the one after the
    // local bus is corrected makes it 3.
    EXPECT_TRUE(w.scene_end());
    EXPECT_EQ(host::g_state.camera_valid, 1);
    EXPECT_EQ(host::g_state.scene_yaw_valid, 0) << "no trusted player";

    // In a match only the local machine's scenes count.
    gba::GbaBus other;
    host::g_match = true;
    host::g_local_bus = &other;
    // Put back to 0 so that a capture by the wrong machine would show. The page is refilled for
    // the same reason, since the scene above has already cleared it.
    host::g_state.camera_valid = 0;
    vornsynth::fill_page(w.bus(), 0, 7);
    EXPECT_TRUE(w.scene_end());
    EXPECT_EQ(w.vram(0), 0) << "the page is the drawing machine's own";
    EXPECT_EQ(host::g_state.drawn[0], 2u);
    EXPECT_EQ(host::g_state.camera_valid, 0);
    host::g_local_bus = &w.bus();
    EXPECT_TRUE(w.scene_end());
    EXPECT_EQ(host::g_state.drawn[0], 3u);
  });
}

TEST(SceneHooks, TheFlipWaitHaltsOnlyWhenEveryConditionHolds) {
  enum Broken { kNone, kNoBus, kR1, kFlag, kIme, kIe, kPending, kIrqOff };
  // kNone keeps every condition and must halt; each other value breaks exactly one and must not. A
  // condition dropped from the hook therefore fails under its own trace number.
  for (const Broken broken : {kNone, kNoBus, kR1, kFlag, kIme, kIe, kPending, kIrqOff}) {
    SCOPED_TRACE(static_cast<int>(broken));
    in_child([&] {
      World w;
      vorn_scene_frame_start();
      vornsynth::ScreenIo io;
      io.ime = broken == kIme ? 0 : 1;
      io.ie = broken == kIe ? 0x0008 : 0x0009;             // timer 0, and V-blank unless broken
      // An interrupt counts as pending only if IF and IE share a bit. The flag 0x0002 shares none
      // with 0x0009, so the halt may go ahead; 0x0008 shares the timer bit, and the CPU would have
      // work to do at once.
      io.if_flags = broken == kPending ? 0x0008 : 0x0002;  // H-blank is flagged but not enabled
      vornsynth::set_screen_io(w.bus(), io);
      w.bus().iwram[host::kFlipPending - 0x03000000] = broken == kFlag ? 0 : 1;
      w.bus().io.store_from_bios = false;
      g_cpu.R[14] = kReturn;
      // The hook has to find the address of the flip flag in R1. One word further on it must leave
      // the loop alone, even though the flag itself is set.
      g_cpu.R[1] = broken == kR1 ? host::kFlipPending + 4 : host::kFlipPending;
      // 0xBF is 0x3F with bit 7 set, which masks interrupts in the CPU itself, whatever IME and IE
      // say.
      g_cpu.cpsr = broken == kIrqOff ? 0xBF : 0x3F;
      gba::GbaBus& bus = w.bus();
      if (broken == kNoBus) korvane::runtime_unbind();
      // False even when the CPU is halted: the game's own wait loop goes on afterwards and tests
      // the flag again. The hook only saves the time spent spinning.
      EXPECT_FALSE(gba_mod_function_entry(host::kFlipWaitPc | 1, 1, &g_cpu));
      EXPECT_EQ(bus.io.halted, broken == kNone);
      EXPECT_FALSE(bus.io.store_from_bios) << "the store's origin was left changed";
    });
  }
}

// The room level leaves the words the native wall routine tests at 0, and
// no probe report is asked for: the scene start and the wall and check
// entries then let the game's routines run and change nothing.
TEST(SceneHooks, ProbeAndWallEntriesLeaveTheRoutinesToTheGameOutsideTheirConditions) {
  in_child([] {
    World w;
    vorn_scene_frame_start();
    EXPECT_FALSE(w.enter(host::kSceneStartPc, 1));
    EXPECT_FALSE(w.enter(host::kHleWallPc, 1));
    EXPECT_FALSE(w.enter(host::kBoxCheckPc, 0));
    EXPECT_FALSE(w.enter(host::kPlaneCheckPc, 1));
    EXPECT_EQ(w.vram(0xA000), 7);
  });
}

// --- Composition ------------------------------------------------------------

TEST(FrameComposer, SizesFollowTheResolutionSettingAndTheLimits) {
  // The setting scales the drawable and the result has a floor of 240 x 160. Setting 3 matches 33
  // percent rounded down: 1920 gives 633.6, so 633, and 1080 gives 356.4, so 356. Settings outside
  // the range still give a size: 9 yields a quarter and -1 the full drawable.
  const struct {
    int resolution;
    std::int32_t dw, dh;
    int width, height;
  } present[] = {{0, 1920, 1080, 1920, 1080},
                 {3, 1920, 1080, 633, 356},
                 {4, 400, 200, 240, 160},
                 {9, 1920, 1080, 480, 270},
                 {-1, 640, 480, 640, 480}};
  for (const auto& c : present) {
    host::g_settings.resolution = c.resolution;
    int w = 0, h = 0;
    host::present_size(c.dw, c.dh, &w, &h);
    EXPECT_EQ(w, c.width) << c.resolution;
    EXPECT_EQ(h, c.height) << c.resolution;
  }
  // Here the height is also limited to 1080 with the shape kept, so 3840 x 2160 becomes 1920 x
  // 1080. In the last row the height of 0 acts as 1, and the width grows to 0x7FFFFFFF x 160,
  // which needs the 64-bit result.
  const struct {
    int resolution;
    std::int32_t dw, dh;
    std::int64_t width;
    int height;
  } netplay[] = {{0, 2560, 1080, 2560, 1080},
                 {1, 2560, 1080, 1920, 810},
                 {0, 100, 100, 240, 160},
                 {0, 3840, 2160, 1920, 1080},
                 {0, 0x7FFFFFFF, 0, 0x7FFFFFFFll * 160, 160}};
  for (const auto& c : netplay) {
    host::g_settings.resolution = c.resolution;
    std::int64_t w = 0;
    int h = 0;
    host::netplay_size(c.dw, c.dh, &w, &h);
    EXPECT_EQ(w, c.width) << c.dw << "x" << c.dh;
    EXPECT_EQ(h, c.height) << c.dw << "x" << c.dh;
  }
  // This case runs in the test process itself and not in a child, so the setting has to go back to
  // 0 for whatever runs after it.
  host::g_settings.resolution = 0;
}

TEST(FrameComposer, ThePresentShowsTheRoomAndCountsOnlyWhatItHandsOut) {
  in_child([] {
    World w;
    w.scene_on(1);
    host::g_settings.resolution = 1;
    korvane::RunOptions::PresentFrame frame;
    frame.drawable_width = 1280;
    frame.drawable_height = 720;
    ASSERT_TRUE(host::present_frame(&frame));
    EXPECT_EQ(frame.out_width, 960u);
    EXPECT_EQ(frame.out_height, 540u);
    // The record points into g_frame and owns nothing; the next composition overwrites what it
    // shows.
    EXPECT_EQ(frame.out_pixels, host::g_frame.data());
    EXPECT_EQ(host::g_frame.size(), 960u * 540u);
    EXPECT_EQ(vorn_scene_native_presents(), 1u);
    // The three probes share the middle column: the centre row meets the wall, a row close to the
    // bottom the floor, and one close to the top the ceiling.
    const auto px = [&](int x, int y) { return host::g_frame[static_cast<std::size_t>(y) * 960 + x]; };
    EXPECT_EQ(px(480, 270), scene_colour(w, vornsynth::kWallIndex));
    EXPECT_EQ(px(480, 535), scene_colour(w, vornsynth::kFloorIndex));
    EXPECT_EQ(px(480, 4), scene_colour(w, vornsynth::kCeilingIndex));

    // Mode 3 with BG 2 and sprites on. The present fails, and the counter must stay at 1 because
    // no frame was handed out.
    w.set_dispcnt(0x1403);
    EXPECT_FALSE(host::present_frame(&frame));
    EXPECT_EQ(vorn_scene_native_presents(), 1u);
  });
}

TEST(FrameComposer, EveryFailureLeavesTheEmulatedFrame) {
  enum Case { kSetting, kNoBus, kNarrow, kLow, kWide, kTall, kMode3, kNoBg2, kNoLevel, kNoCamera };
  for (const Case c : {kSetting, kNoBus, kNarrow, kLow, kWide, kTall, kMode3, kNoBg2, kNoLevel, kNoCamera}) {
    SCOPED_TRACE(static_cast<int>(c));
    in_child([&] {
      World w;
      if (c != kNoCamera) w.scene_on(1);
      if (c == kNoCamera) w.show(1);
      // A size well inside the limits. The size cases move one value just past its limit: widths
      // run from 64 to 16384 and heights from 48 to 16384.
      int width = 320, height = 200;
      gba::GbaBus* bus = &w.bus();
      if (c == kSetting) host::g_settings.native_renderer = 0;
      if (c == kNoBus) bus = nullptr;
      if (c == kNarrow) width = 63;
      if (c == kLow) height = 47;
      if (c == kWide) width = 16385;
      if (c == kTall) height = 16385;
      if (c == kMode3) w.set_dispcnt(0x1413);
      // Mode 4, page 1 and sprites, but without the BG 2 bit (0x0400), so the bitmap that the 3D
      // view replaces is not on screen.
      if (c == kNoBg2) w.set_dispcnt(0x1014);
      if (c == kNoLevel) w.bus().iwram[0x2F] = 1;
      EXPECT_FALSE(host::compose(width, height, bus, true));
      // Asks again with a good bus and the smallest size allowed. It succeeds exactly when only an
      // argument was wrong, which also shows that a refused call does not use up the fresh scene.
      // When the setting or the machine's state is at fault, it has to fail again.
      EXPECT_TRUE(host::compose(64, 48, &w.bus(), true) ==
                  (c == kNoBus || c == kNarrow || c == kLow || c == kWide || c == kTall))
          << "a case that must fail for its own reason failed for another";
    });
  }
}

TEST(FrameComposer, OnlyAFreshSceneIsComposedAndAsOftenAsItStaysOnScreen) {
  in_child([] {
    World w;
    // A page the game filled without a scene (a bitmap menu).
    w.show(0);
    EXPECT_FALSE(compose(w, 320, 200).ok);
    w.scene_on(1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(compose(w, 320, 200).ok) << i;
    // Back to page 0, which holds no new scene, and again to page 1, which
    // has been shown already.
    w.show(0);
    // This failing call matters. Only the composer runs between the two flips, so it has to note
    // the change of page here even though it returns false; otherwise page 1 would still pass as
    // the scene on screen. The mode 3 call further down works the same way.
    EXPECT_FALSE(compose(w, 320, 200).ok);
    w.show(1);
    EXPECT_FALSE(compose(w, 320, 200).ok);
    // A new scene into page 0 shows; leaving the bitmap mode forgets the
    // page on screen, and the same page returned holds nothing new.
    w.scene_on(0);
    EXPECT_TRUE(compose(w, 320, 200).ok);
    w.set_dispcnt(0x1403);
    EXPECT_FALSE(compose(w, 320, 200).ok);
    w.show(0);
    EXPECT_FALSE(compose(w, 320, 200).ok);
  });
}

// The layout at 1280 x 720: scale 4.5, the game area from column 100.
struct Wide : World {
  Wide() {
    // Tiles start at 512 because in the bitmap modes the lower half of the OBJ tile memory belongs
    // to the bitmap. Tile 512 lies at VRAM offset 0x14000, past the end of page 1, so the scene
    // end's clear does not touch it.
    vornsynth::fill_obj_tiles(bus(), 512, 32, false, 1);  // red, 16 colours
    vornsynth::fill_obj_tiles(bus(), 600, 32, false, 2);  // green
    vornsynth::fill_obj_tiles(bus(), 700, 16, true, 2);   // green, 256 colours
    scene_on(1);
  }
};

TEST(FrameComposer, HudSpritesHoldTheCornersAndOthersTheGameArea) {
  in_child([] {
    Wide w;
    vornsynth::ObjSprite left;  // HUD: 8 x 8 at the top-left corner
    left.tile = 512;
    vornsynth::ObjSprite right = left;
    // The last eight columns of the 240. Anchored to the right edge, they cover 8 x 4.5 = 36
    // pixels, 1244 to 1279, where the centred game area would have ended at 1179.
    right.x = 232;
    vornsynth::ObjSprite middle = left;
    // Still measured from the left edge of the frame: 68 x 4.5 = 306. In the centred game area the
    // same column would start at 406.
    middle.x = 68;
    vornsynth::ObjSprite low;  // below the HUD rows: in the game area
    low.y = 100;
    low.tile = 600;
    low.palette = 0;
    vornsynth::put_sprite(w.bus(), 0, left);
    vornsynth::put_sprite(w.bus(), 1, right);
    vornsynth::put_sprite(w.bus(), 2, middle);
    vornsynth::put_sprite(w.bus(), 3, low);
    const Frame f = compose(w, 1280, 720);
    ASSERT_TRUE(f.ok);
    const std::uint32_t red = rgb(kHudColour);
    const std::uint32_t green = rgb(kSpriteColour);
    EXPECT_EQ(f.at(0, 0), red);
    EXPECT_EQ(f.at(35, 35), red);
    EXPECT_NE(f.at(36, 0), red);
    EXPECT_EQ(f.at(1279, 0), red) << "column 239 ends at the right edge";
    EXPECT_EQ(f.at(1244, 0), red);
    EXPECT_NE(f.at(1243, 0), red);
    EXPECT_EQ(f.at(306, 0), red) << "column 68 starts at 306";
    EXPECT_NE(f.at(305, 0), red);
    EXPECT_EQ(f.at(100, 450), green) << "a sprite outside the HUD starts in the game area";
    EXPECT_NE(f.at(99, 450), green);
    EXPECT_EQ(f.at(135, 485), green);
    EXPECT_NE(f.at(136, 485), green);

    // With the game's menu up nothing is anchored.
    host::g_menu_active = true;
    const Frame menu = compose(w, 1280, 720);
    // The corner sprite now starts at column 100 like any other, and the corner of the frame is
    // free of it.
    EXPECT_EQ(menu.at(100, 0), red);
    EXPECT_NE(menu.at(0, 0), red);
  });
}

TEST(FrameComposer, SpritesDrawOnlyTheirTilesFrom512InPriorityOrder) {
  in_child([] {
    Wide w;
    // A 16 x 16 sprite from tile 510 in 1D mapping: its top row of tiles is
    // 510 and 511, its bottom row 512 and 513.
    vornsynth::fill_obj_tiles(w.bus(), 510, 2, false, 2);
    vornsynth::ObjSprite straddle;
    straddle.x = 100;
    straddle.y = 100;
    straddle.size = 1;
    straddle.tile = 510;
    vornsynth::put_sprite(w.bus(), 5, straddle);
    // Hidden, object-window and prohibited-shape entries draw nothing.
    vornsynth::ObjSprite hidden;
    hidden.x = 20;
    hidden.y = 100;
    hidden.hidden = true;
    vornsynth::put_sprite(w.bus(), 6, hidden);
    vornsynth::ObjSprite window = hidden;
    window.hidden = false;
    window.mode = 2;
    window.x = 40;
    vornsynth::put_sprite(w.bus(), 7, window);
    vornsynth::ObjSprite prohibited = window;
    prohibited.mode = 0;
    prohibited.shape = 3;
    prohibited.x = 60;
    vornsynth::put_sprite(w.bus(), 8, prohibited);
    // Two overlapping sprites: entry 9 at priority 0 over entry 10 at
    // priority 1, whatever their order in OAM.
    vornsynth::ObjSprite front;
    front.x = 160;
    front.y = 100;
    front.tile = 700;
    front.colours256 = true;
    vornsynth::ObjSprite back = front;
    back.tile = 512;
    back.colours256 = false;
    back.priority = 1;
    // The sprite with priority 1 takes the lower OAM entry, 9, and the front one takes 10. On
    // entry order alone the red sprite would win, so a green pixel proves that priority is
    // compared first.
    vornsynth::put_sprite(w.bus(), 10, front);
    vornsynth::put_sprite(w.bus(), 9, back);
    const Frame f = compose(w, 1280, 720);
    ASSERT_TRUE(f.ok);
    const std::uint32_t green = rgb(kSpriteColour);
    const std::uint32_t red = rgb(kHudColour);
    // Turns a game pixel into a frame pixel at scale 4.5. The extra 2 moves the probe off the edge
    // of the block: game column 115 gives 100 + 517 + 2 = 619.
    const auto game = [&](int gx, int gy) { return f.at(100 + gx * 9 / 2 + 2, gy * 9 / 2 + 2); };
    EXPECT_NE(game(100, 100), green) << "tile 510 was drawn";
    EXPECT_NE(game(108, 107), green) << "tile 511 was drawn";
    EXPECT_EQ(game(100, 108), red);
    EXPECT_EQ(game(115, 115), red);
    for (const int x : {20, 40, 60}) EXPECT_NE(game(x + 2, 102), red) << x;
    EXPECT_EQ(game(163, 103), green) << "the lower priority was drawn over the higher";
  });
}

TEST(FrameComposer, AnIdentityAffineSpriteMatchesTheRegularOne) {
  in_child([] {
    Wide w;
    // A 16 x 16 sprite with a 16 x 16 texture of two colours (left half red,
    // right half green) in 2D mapping.
    w.set_dispcnt(0x1414);
    vornsynth::fill_obj_tiles(w.bus(), 800, 1, false, 1);
    vornsynth::fill_obj_tiles(w.bus(), 801, 1, false, 2);
    // With 2D mapping the tile rows of a sprite lie 32 tile numbers apart, so the lower half of a
    // sprite from tile 800 begins at 832.
    vornsynth::fill_obj_tiles(w.bus(), 832, 1, false, 1);
    vornsynth::fill_obj_tiles(w.bus(), 833, 1, false, 2);
    vornsynth::ObjSprite regular;
    regular.x = 50;
    regular.y = 80;
    regular.size = 1;
    regular.tile = 800;
    vornsynth::put_sprite(w.bus(), 0, regular);
    const Frame a = compose(w, 1280, 720);
    vornsynth::ObjSprite affine = regular;
    affine.affine = true;
    affine.affine_group = 3;
    // An affine value of 256 is 1.0 in 8.8 fixed point, so this matrix neither scales nor turns.
    vornsynth::put_affine(w.bus(), 3, 256, 0, 0, 256);
    vornsynth::put_sprite(w.bus(), 0, affine);
    const Frame b = compose(w, 1280, 720);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_TRUE(a.pixels == b.pixels);

    // Doubled, the box is 32 x 32 and the picture sits in its middle; a
    // mirror through PA = -256 swaps the halves.
    affine.double_size = true;
    vornsynth::put_affine(w.bus(), 3, -256, 0, 0, 256);
    vornsynth::put_sprite(w.bus(), 0, affine);
    const Frame c = compose(w, 1280, 720);
    const auto game = [&](const Frame& f, int gx, int gy) {
      return f.at(100 + gx * 9 / 2 + 2, gy * 9 / 2 + 2);
    };
    EXPECT_EQ(game(a, 50, 80), rgb(kHudColour));
    EXPECT_EQ(game(a, 58, 80), rgb(kSpriteColour));
    // The doubled box covers columns 50 to 81 and rows 80 to 111, with the picture from (58, 88)
    // to (73, 103). The probe at (53, 83) is in the empty margin. Column 60 is the picture's
    // third, which the mirror takes from the green right half, and column 70 comes from the red
    // left half.
    EXPECT_NE(game(c, 53, 83), rgb(kHudColour)) << "the doubled box drew outside its picture";
    EXPECT_NE(game(c, 53, 83), rgb(kSpriteColour)) << "the doubled box drew outside its picture";
    EXPECT_EQ(game(c, 60, 90), rgb(kSpriteColour));
    EXPECT_EQ(game(c, 70, 90), rgb(kHudColour));
  });
}

TEST(FrameComposer, TheFadeDarkensTheViewAndThePageButNotTheSprites) {
  in_child([] {
    Wide w;
    // A strip of the page in the game's own colour over the 3D view.
    std::fill_n(w.bus().vram.begin() + 0xA000 + 240 * 150, 240, kPageIndex);
    // The strip was written after the scene end had cleared the page, so it survives as something
    // the game drew over the view. Its row 150 begins at frame row 675, which is why 677 is
    // probed.
    vornsynth::ObjSprite low;
    low.y = 100;
    low.x = 10;
    low.tile = 600;
    vornsynth::put_sprite(w.bus(), 0, low);
    const Frame plain = compose(w, 1280, 720);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.at(640, 677), rgb(kPageColour));
    vornsynth::ScreenIo io;
    io.dispcnt = vornsynth::kDispcntView | 0x10;
    io.bldcnt = 0x00C4;  // BG 2 first target, brightness decrease
    // BLDY values above 16 act as 16, the full effect, so the darkened view must be exactly black.
    // Sprites are not among the first targets in BLDCNT and keep their colour.
    io.bldy = 20;
    vornsynth::set_screen_io(w.bus(), io);
    const Frame dark = compose(w, 1280, 720);
    ASSERT_TRUE(dark.ok);
    EXPECT_EQ(dark.at(640, 360), 0xFF000000u);
    EXPECT_EQ(dark.at(640, 677), 0xFF000000u);
    EXPECT_EQ(dark.at(100 + 12 * 9 / 2, 102 * 9 / 2), rgb(kSpriteColour));
    io.bldcnt = 0x0084;  // brightness increase: white
    vornsynth::set_screen_io(w.bus(), io);
    EXPECT_EQ(compose(w, 1280, 720).at(640, 360), 0xFFFFFFFFu);
  });
}

TEST(FrameComposer, ThePendingAimTurnsTheCameraWithinItsReach) {
  // Each mouse count is worth 40 angle units, so 100 counts turn the view by 4000. To the left the
  // sum wraps in 16 bits: 1024 - 4000 gives 62560. A turn beyond the reach is dropped entirely and
  // not cut down to the limit.
  const struct {
    int dx;
    std::uint16_t angle;
  } cases[] = {{100, static_cast<std::uint16_t>(kAngle + 4000)},
               {-100, static_cast<std::uint16_t>(kAngle - 4000)},
               {154, kAngle}};  // 6,160 units: beyond the reach
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dx);
    in_child([&] {
      World w;
      w.enter_gameplay();
      // The movement comes after enter_gameplay, since the aim needs a known player, and before
      // the scene, so that it is still pending when the view is composed.
      vorn_pc_controls_debug_mouse(c.dx, 0);
      w.scene_on(1);
      ASSERT_TRUE(host::compose(320, 200, &w.bus(), false));
      EXPECT_EQ(vorn_scene_debug_view().angle, c.angle);
      // The netplay composer takes no correction.
      ASSERT_TRUE(host::compose(320, 200, &w.bus(), true));
      EXPECT_EQ(vorn_scene_debug_view().angle, kAngle);
    });
  }
}

TEST(FrameComposer, TheShotWritesAPpmOfTheViewAndRefusesHugeSizes) {
  in_child([] {
    korvane::test::TempDir dir;
    World w;
    w.scene_on(1);
    const std::string small = (dir.path() / "small.ppm").string();
    ASSERT_TRUE(vorn_scene_debug_shot(small.c_str(), 64, 48));
    const std::string bytes = korvane::test::read_text(small);
    // The header takes 13 bytes and the pixels 64 x 48 x 3 = 9216.
    EXPECT_EQ(bytes.size(), 9229u);
    EXPECT_EQ(bytes.substr(0, 13), "P6\n64 48\n255\n");
    const std::uint32_t first = host::g_frame[0];
    // A frame word holds red in bits 16 to 23 and blue in the low byte, while the file stores red,
    // green, blue. Checking the first and third byte would show the two swapped.
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[13]), static_cast<std::uint8_t>(first >> 16));
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[15]), static_cast<std::uint8_t>(first));

    // The capacity, unlike the size, also reveals a buffer that was grown and then shrunk again.
    // The refusal has to come before both the allocation and the creation of the file.
    const std::size_t capacity = host::g_frame.capacity();
    const std::string huge = (dir.path() / "huge.ppm").string();
    EXPECT_FALSE(vorn_scene_debug_shot(huge.c_str(), 100000, 100000));
    EXPECT_EQ(host::g_frame.capacity(), capacity) << "the refused size was allocated";
    EXPECT_FALSE(std::filesystem::exists(huge));

    const std::string shot = (dir.path() / "shot.ppm").string();
    ASSERT_TRUE(vorn_scene_debug_shot(shot.c_str(), 960, 640));
    EXPECT_EQ(std::filesystem::file_size(shot), 15u + 960u * 640u * 3u);
    const host::View view = vorn_scene_debug_view();
    EXPECT_FLOAT_EQ(view.x, 500.0f);
    EXPECT_FLOAT_EQ(view.y, 300.0f);
    EXPECT_FLOAT_EQ(view.z, 41.0f);
    EXPECT_EQ(view.angle, kAngle);
    // Debug shots compose through the same code but do not count as presents.
    EXPECT_EQ(vorn_scene_native_presents(), 0u);
    EXPECT_FALSE(vorn_scene_debug_shot((dir.path() / "no" / "such.ppm").string().c_str(), 64, 48));
  });
}

TEST(FrameComposer, TheNetplayComposerUsesTheLocalMachine) {
  in_child([] {
    World w;
    const std::uint32_t* pixels = nullptr;
    int width = 0, height = 0;
    EXPECT_FALSE(host::compose_netplay(2560, 1080, nullptr, &pixels, &width, &height));
    host::g_match = true;
    // Until the composer has named the local machine, no scene counts.
    w.scene_on(1);
    // The scene end still succeeds and clears the page; it just leaves the count alone, because no
    // local machine is known yet.
    EXPECT_EQ(host::g_state.drawn[1], 0u);
    // Fails for lack of a counted scene, yet records the bus as the local machine. The scene
    // finished after this call is therefore the first one that can be shown.
    EXPECT_FALSE(host::compose_netplay(2560, 1080, &w.bus(), &pixels, &width, &height));
    EXPECT_EQ(host::g_local_bus, &w.bus());
    w.scene_on(0);
    host::g_settings.resolution = 1;
    ASSERT_TRUE(host::compose_netplay(2560, 1080, &w.bus(), &pixels, &width, &height));
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 810);
    EXPECT_EQ(pixels, host::g_frame.data());
    EXPECT_EQ(vorn_scene_native_presents(), 1u);
  });
}

TEST(FrameComposer, TheMatchInstallerForcesTheNativeViewAndReplacesThePresentFunction) {
  in_child([] {
    World w;
    host::g_settings.native_renderer = 0;
    korvane::GbaNetplayLaunch launch;
    int previous_calls = 0;
    // Stands for a present function that was installed earlier. Its call count shows whether the
    // replacement still passes frames on to it.
    launch.present_frame = [&previous_calls](korvane::GbaNetplayPresentFrame&) {
      return ++previous_calls, false;
    };
    vorn_scene_install_match(launch);
    EXPECT_TRUE(host::g_match);
    EXPECT_EQ(host::g_settings.native_renderer, 1);
    EXPECT_TRUE(gba_mod_function_hook_enabled(host::kHookId));
    ASSERT_TRUE(launch.present_frame);

    korvane::GbaNetplayPresentFrame frame;
    frame.drawable_width = 2560;
    frame.drawable_height = 1080;
    EXPECT_FALSE(launch.present_frame(frame)) << "no bus in the record";
    frame.bus = &w.bus();
    // Refused, but this call has named the local machine, as in the netplay case above, and
    // without it the scene that follows would not count.
    EXPECT_FALSE(launch.present_frame(frame)) << "no scene of the local machine yet";
    w.scene_on(1);
    host::g_settings.resolution = 1;
    ASSERT_TRUE(launch.present_frame(frame));
    EXPECT_EQ(frame.out_width, 1920u);
    EXPECT_EQ(frame.out_height, 810u);
    EXPECT_EQ(frame.out_pixels, host::g_frame.data());
    // The earlier function was not called even for the two refused frames, so the replacement does
    // not fall back on it.
    EXPECT_EQ(previous_calls, 0);
    EXPECT_EQ(vorn_scene_native_presents(), 1u);
  });
}

}  // namespace
