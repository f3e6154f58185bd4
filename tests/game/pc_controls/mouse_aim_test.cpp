// Mouse aim, the keyboard layout and the relative-mouse capture of the game's
// PC controls, over synthetic guest memory in a bound console and a scripted
// SDL: focus, keys, buttons, relative mode, a clock the test moves, and an
// event watch the test feeds (also from a second thread). The controls'
// state is process-wide and partly one-shot (the hooks registered at start,
// the watch added once, the debug capture, the log's first line), so every
// case runs in a fresh child process that starts the program again.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "game/pc_controls.h"
#include "game/pc_controls_mouse.h"
#include "game/support/vorn_synth.h"
#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime_iface/function_entry_plugins.h"
#include "runtime_iface/translated_interface.h"
#include "sdl_events.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::test::in_child;
using vornsynth::FrameIo;

constexpr std::uint32_t kEntity = 0x02001000;

// GBA keys, active low.
constexpr std::uint16_t kAll = 0x3FF;
constexpr std::uint16_t pressed(std::initializer_list<int> bits) {
  std::uint16_t keys = kAll;
  for (int b : bits) keys = static_cast<std::uint16_t>(keys & ~(1u << b));
  return keys;
}

// SDL as the controls see it, scripted. The switch into or out of relative
// mode hands the watch the events SDL produces from inside it (the pointer
// warped to the window's centre), on the calling thread.
class ScriptedSdl final : public vornpc::SdlCalls {
 public:
  bool video = true;
  bool focus = true;
  std::array<std::uint8_t, SDL_NUM_SCANCODES> keys{};
  std::uint32_t buttons = 0;
  bool relative = false;
  bool refuse = false;
  int switched_on = 0;
  int switched_off = 0;
  int watches_added = 0;
  std::vector<SDL_Event> inside_switch;
  std::atomic<std::uint32_t> clock{5000};
  vornpc::SdlEventWatch watch = nullptr;
  void* watch_data = nullptr;

  bool video_initialised() override { return video; }
  bool focused_window_flags(std::uint32_t* flags) override {
    *flags = 0;
    return focus;
  }
  const std::uint8_t* keyboard_state(int* count) override {
    *count = static_cast<int>(keys.size());
    return keys.data();
  }
  std::uint32_t mouse_buttons() override { return buttons; }
  bool relative_mode() override { return relative; }
  bool set_relative_mode(bool on) override {
    (on ? switched_on : switched_off) += 1;
    if (refuse) return false;
    relative = on;
    for (SDL_Event e : inside_switch) send(e);
    return true;
  }
  void add_event_watch(vornpc::SdlEventWatch w, void* data) override {
    ++watches_added;
    watch = w;
    watch_data = data;
  }
  bool mouse_window(vornpc::MouseWindow*) override { return false; }
  std::uint32_t now_ms() override { return clock.load(); }

  void send(SDL_Event e) {
    if (watch != nullptr) watch(watch_data, &e);
  }
  void advance(std::uint32_t ms) { clock.fetch_add(ms); }
};

using vornpc_test::button;
using vornpc_test::motion;
using vornpc_test::wheel;

SDL_Event window_event(std::uint8_t what) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = what;
  return e;
}

// A console bound to the runtime with the synthetic player in its memory,
// the scripted SDL in place and the settings at their defaults (mouse aim on,
// sensitivity 10, WASD on).
struct World {
  vornsynth::Image image;  // holds the cartridge image, so it outlives the console
  korvane::Console console;
  ScriptedSdl sdl;

  explicit World(const vornsynth::Player& player = {}) {
    image.place_player(player);
    image.load_into(console.machine());
    korvane::runtime_bind(console);
    vornpc::set_sdl_calls(&sdl);
  }
  ~World() {
    vornpc::set_sdl_calls(nullptr);
    korvane::runtime_unbind();
  }

  void frame(FrameIo io = FrameIo::kMode4) {
    const vornsynth::FrameInfo info(io);
    vornpc::frame_start(info.get());
  }
  // The game enters its player-update routine.
  bool update() { return gba_mod_function_entry(vornpc::kPlayerUpdatePc | 1, 1, &g_cpu); }
  // The game runs its player update between two frame starts in its 3D view.
  void enter_gameplay() {
    frame();
    update();
    frame();
    ASSERT_TRUE(vorn_pc_controls_in_gameplay());
  }
  std::uint16_t yaw(std::uint32_t entity = kEntity) {
    const std::uint8_t* p = &console.bus().ewram[entity - 0x02000000 + 0x74];
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
  }
  std::int32_t pitch() {
    std::int32_t v;
    std::memcpy(&v, &console.bus().iwram[0x2F10], 4);
    return v;
  }
  std::uint16_t input() { return vornpc::input_frame(nullptr); }
};

// A world whose settings live in a private folder, so the capture log is
// written there.
struct LoggedWorld : World {
  korvane::test::TempDir dir;
  LoggedWorld() { vornpc::g_settings_path = (dir.path() / "vorn_pc.ini").string(); }
  ~LoggedWorld() { vornpc::g_settings_path.clear(); }
  fs::path log() const { return dir.path() / "vorn_mouse.log"; }
  std::vector<std::string> log_lines() const {
    return korvane::test::lines_of(korvane::test::read_text(log()));
  }
  // The texts of the log's lines.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& line : log_lines()) {
      const std::size_t at = line.find(" ms  ");
      std::string text = at == std::string::npos ? line : line.substr(at + 5, 22);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out.push_back(text);
    }
    return out;
  }
  // Gameplay with the mouse captured by the first input frame.
  void capture() {
    enter_gameplay();
    input();
    ASSERT_TRUE(vornpc::g_captured.load());
  }
};

using Strings = std::vector<std::string>;

// --- Hooks and the aim ---------------------------------------------------

TEST(MouseAim, HooksRunFromTheFirstFrameStartAndLeaveTheRegisters) {
  in_child([] {
    EXPECT_EQ(vornpc::g_mouse_hook_registered, 1);
    World w;
    for (int i = 0; i < 16; ++i) g_cpu.R[i] = 0x11110000u + static_cast<std::uint32_t>(i);
    g_cpu.cpsr = 0x3F;
    const ArmCpuState before = g_cpu;

    EXPECT_FALSE(w.update());
    EXPECT_EQ(vornpc::g_entity, 0u) << "a hook ran before the first frame start";

    w.frame();
    vorn_pc_controls_debug_mouse(1, 0);
    EXPECT_FALSE(w.update());
    EXPECT_EQ(std::memcmp(&g_cpu, &before, sizeof g_cpu), 0) << "the registers changed";
    EXPECT_EQ(vornpc::g_entity, kEntity);
    EXPECT_EQ(vornpc::g_last_update_frame, 1u);
    EXPECT_EQ(w.yaw(), 40) << "one count at sensitivity 10";

    g_cpu.R[0] = 0x02003300;
    EXPECT_FALSE(gba_mod_function_entry(vornpc::kMenuUpdatePc | 1, 1, &g_cpu));
    EXPECT_EQ(vornpc::g_menu, 0x02003300u);
    EXPECT_EQ(vornpc::g_menu_frame, 1u);
    w.frame();
    g_cpu.R[0] = 0x02003400;
    EXPECT_FALSE(gba_mod_function_entry(vornpc::kMenuUpdatePc2 | 1, 1, &g_cpu));
    EXPECT_EQ(vornpc::g_menu, 0x02003400u);
    EXPECT_EQ(vornpc::g_menu_frame, 2u);
  });
}

TEST(MouseAim, EveryFrameStartSwitchesTheHooksAndTheOverrideBackOn) {
  in_child([] {
    World w;
    w.frame();
    gba_mod_set_function_hook_enabled(vornpc::kMouseHookId, 0);
    g_runtime_thumb_alu_imm_override = nullptr;
    w.frame();
    EXPECT_TRUE(gba_mod_function_hook_enabled(vornpc::kMouseHookId));
    EXPECT_EQ(g_runtime_thumb_alu_imm_override, &vornpc::recentre_override);
  });
}

TEST(MouseAim, TheYawTurnsBySensitivityAndWraps) {
  const struct {
    int sensitivity, dx;
    std::uint16_t yaw, expected;
  } cases[] = {
      {10, 3, 1000, 1120}, {1, 1, 0, 4}, {1, 1, 65534, 2}, {40, -2, 100, 65316}, {1, 0, 77, 77},
  };
  for (const auto& c : cases) {
    in_child([&] {
      World w({kEntity, c.yaw, 0});
      vornpc::g_settings.mouse_sensitivity = c.sensitivity;
      w.enter_gameplay();
      vorn_pc_controls_debug_mouse(c.dx, 0);
      EXPECT_FALSE(w.update());
      EXPECT_EQ(w.yaw(), c.expected) << c.sensitivity << " x " << c.dx << " from " << c.yaw;
      EXPECT_EQ(w.pitch(), 0);
    });
  }
}

TEST(MouseAim, ThePitchCarriesItsFractionAndStopsAtTheLimit) {
  // One count toward the player per update at sensitivity 1: -0.088 a step,
  // nothing shows for five updates and the sixth (-0.528) rounds to -1.
  for (const int invert : {0, 1}) {
    in_child([&] {
      World w;
      vornpc::g_settings.mouse_sensitivity = 1;
      vornpc::g_settings.mouse_invert_y = invert;
      w.enter_gameplay();
      for (int i = 1; i <= 5; ++i) {
        vorn_pc_controls_debug_mouse(0, 1);
        w.update();
        EXPECT_EQ(w.pitch(), 0) << "update " << i;
      }
      vorn_pc_controls_debug_mouse(0, 1);
      w.update();
      EXPECT_EQ(w.pitch(), invert != 0 ? 1 : -1);
      EXPECT_NEAR(vornpc::g_pitch_fraction, invert != 0 ? -0.472 : 0.472, 1e-9);
      EXPECT_EQ(w.yaw(), 0);
    });
  }
  // 57 counts away from the player make a step of 5.016: the limit cuts the
  // step, the fraction keeps only the rounding remainder.
  const struct {
    std::int32_t pitch, dy, expected;
    double fraction;
  } limits[] = {{59, -57, 60, 0.016}, {-59, 57, -60, -0.016}, {0, -57, 5, 0.016}};
  for (const auto& c : limits) {
    in_child([&] {
      World w({kEntity, 0, c.pitch});
      vornpc::g_settings.mouse_sensitivity = 1;
      w.enter_gameplay();
      vorn_pc_controls_debug_mouse(0, c.dy);
      w.update();
      EXPECT_EQ(w.pitch(), c.expected) << c.pitch << " by " << c.dy;
      EXPECT_NEAR(vornpc::g_pitch_fraction, c.fraction, 1e-9);
    });
  }
}

TEST(MouseAim, EntityPointersOutsideEwramOrMisalignedChangeNothing) {
  for (const std::uint32_t entity : {0x0203FF04u, 0x02001002u, 0x03000000u, 0x01FFFFFCu}) {
    in_child([&] {
      World w({entity, 0, 7});
      w.frame();
      vorn_pc_controls_debug_mouse(3, 3);
      EXPECT_FALSE(w.update());
      EXPECT_EQ(vornpc::g_entity, 0u) << std::hex << entity;
      EXPECT_EQ(vornpc::g_last_update_frame, 0u);
      EXPECT_EQ(w.pitch(), 7);
      EXPECT_EQ(vornpc::g_mouse_dx.load(), 3) << "the motion was taken";
      w.frame();
      EXPECT_FALSE(vorn_pc_controls_in_gameplay());
    });
  }
  in_child([] {
    // The last record that fits is taken.
    World w({0x0203FF00u, 65535, 0});
    w.enter_gameplay();
    vorn_pc_controls_debug_mouse(1, 0);
    w.update();
    EXPECT_EQ(vornpc::g_entity, 0x0203FF00u);
    EXPECT_EQ(w.yaw(0x0203FF00u), 39);
    // Without a bound console the hook reads nothing.
    korvane::runtime_unbind();
    vornpc::g_entity = 0;
    vorn_pc_controls_debug_mouse(1, 0);
    EXPECT_FALSE(w.update());
    EXPECT_EQ(vornpc::g_entity, 0u);
    EXPECT_EQ(vornpc::g_mouse_dx.load(), 1);
    korvane::runtime_bind(w.console);
  });
}

TEST(MouseAim, AnotherModeNoIoOrTwentyFramesWithoutAnUpdateEndGameplay) {
  for (const FrameIo io : {FrameIo::kMode3, FrameIo::kNone}) {
    in_child([&] {
      World w;
      w.enter_gameplay();
      EXPECT_EQ(vorn_pc_controls_player_entity(), kEntity);
      vorn_pc_controls_debug_mouse(5, 2);
      w.frame(io);
      EXPECT_FALSE(vorn_pc_controls_in_gameplay());
      EXPECT_EQ(vorn_pc_controls_player_entity(), 0u);
      EXPECT_EQ(vornpc::g_mouse_dx.load(), 0) << "the motion was dropped";
      EXPECT_EQ(vornpc::g_mouse_dy.load(), 0);
      // Back in the 3D view the dropped motion never reaches the player.
      w.enter_gameplay();
      w.update();
      EXPECT_EQ(w.yaw(), 0);
      EXPECT_EQ(w.pitch(), 0);
    });
  }
  in_child([] {
    World w;
    w.enter_gameplay();
    for (int i = 2; i <= 20; ++i) {
      w.frame();
      ASSERT_TRUE(vorn_pc_controls_in_gameplay()) << "frame start " << i << " after the update";
    }
    w.frame();
    EXPECT_FALSE(vorn_pc_controls_in_gameplay()) << "the 21st frame start without an update";
    EXPECT_EQ(vorn_pc_controls_player_entity(), 0u);
  });
}

TEST(MouseAim, ThePendingAimIsTheNextUpdatesStepUntaken) {
  in_child([] {
    World w;
    double yaw = -1, pitch = -1;
    w.frame();
    vorn_pc_controls_debug_mouse(2, 3);
    vorn_pc_controls_pending_aim(&yaw, &pitch);
    EXPECT_EQ(yaw, 0.0) << "not in gameplay";
    EXPECT_EQ(pitch, 0.0);
    w.enter_gameplay();
    vorn_pc_controls_debug_mouse(2, 3);
    vorn_pc_controls_pending_aim(&yaw, &pitch);
    EXPECT_DOUBLE_EQ(yaw, 80.0);
    EXPECT_NEAR(pitch, -2.64, 1e-9);
    vorn_pc_controls_pending_aim(&yaw, &pitch);
    EXPECT_DOUBLE_EQ(yaw, 80.0) << "asking took the motion";
    w.update();
    EXPECT_EQ(w.yaw(), 80);
    EXPECT_EQ(w.pitch(), -3);
    vorn_pc_controls_pending_aim(&yaw, &pitch);
    EXPECT_EQ(yaw, 0.0);
    EXPECT_NEAR(pitch, 0.36, 1e-9) << "only the carried fraction is left";
    vornpc::g_settings.mouse_aim = 0;
    vorn_pc_controls_debug_mouse(2, 3);
    vorn_pc_controls_pending_aim(&yaw, &pitch);
    EXPECT_EQ(yaw, 0.0);
    EXPECT_EQ(pitch, 0.0);
    w.update();
    EXPECT_EQ(w.yaw(), 80) << "mouse aim is off";
  });
}

TEST(MouseAim, TheRecentreOverrideAnswersOnlyAtItsTwoComparesWithMouseAim) {
  const struct {
    int aim;
    std::uint32_t pc;
    bool answers;
    std::uint32_t value;
  } cases[] = {
      {1, 0x0801C3E4, true, 0x7FFFFFFF}, {1, 0x0801C3FA, true, 0x80000000}, {1, 0x0801C3E6, false, 0},
      {1, 0x0801C3F8, false, 0},         {0, 0x0801C3E4, false, 0},         {0, 0x0801C3FA, false, 0},
  };
  for (const auto& c : cases) {
    vornpc::g_settings.mouse_aim = c.aim;
    std::uint32_t out = 0x1234;
    EXPECT_EQ(vornpc::recentre_override(c.pc, 0x10, &out), c.answers) << std::hex << c.pc << " aim " << c.aim;
    EXPECT_EQ(out, c.answers ? c.value : 0x1234u) << std::hex << c.pc;
  }
  vornpc::g_settings.mouse_aim = 1;
}

// --- Keyboard and buttons -------------------------------------------------

TEST(KeyboardMapping, WasdKeysPressTheirGbaKeys) {
  in_child([] {
    World w;
    const struct {
      std::vector<int> scancodes;
      std::uint16_t keys;
    } cases[] = {
        {{SDL_SCANCODE_W}, pressed({6})},
        {{SDL_SCANCODE_S}, pressed({7})},
        {{SDL_SCANCODE_A}, pressed({9})},
        {{SDL_SCANCODE_D}, pressed({8})},
        {{SDL_SCANCODE_SPACE}, pressed({0})},
        {{SDL_SCANCODE_LCTRL}, pressed({1})},
        {{SDL_SCANCODE_Q, SDL_SCANCODE_E}, pressed({2})},
        {{SDL_SCANCODE_E}, pressed({2})},
        {{SDL_SCANCODE_W, SDL_SCANCODE_D, SDL_SCANCODE_SPACE}, pressed({6, 8, 0})},
        {{SDL_SCANCODE_RCTRL, SDL_SCANCODE_Z, SDL_SCANCODE_UP}, kAll},
    };
    for (const auto& c : cases) {
      w.sdl.keys.fill(0);
      for (int s : c.scancodes) w.sdl.keys[static_cast<std::size_t>(s)] = 1;
      EXPECT_EQ(w.input(), c.keys) << "first scancode " << c.scancodes[0];
    }
  });
}

TEST(KeyboardMapping, WithoutFocusVideoOrTheLayoutNoKeyIsPressed) {
  in_child([] {
    World w;
    w.sdl.keys[SDL_SCANCODE_W] = 1;
    w.sdl.keys[SDL_SCANCODE_SPACE] = 1;
    w.sdl.focus = false;
    EXPECT_EQ(w.input(), kAll) << "the keyboard state still reports them";
    w.sdl.focus = true;
    vornpc::g_settings.wasd = 0;
    EXPECT_EQ(w.input(), kAll);
    vornpc::g_settings.wasd = 1;
    EXPECT_EQ(w.input(), pressed({6, 0}));
    w.sdl.video = false;
    EXPECT_EQ(w.input(), kAll);
  });
  in_child([] {
    // Without SDL video the input frame asks SDL nothing.
    World w;
    w.sdl.video = false;
    w.input();
    EXPECT_EQ(w.sdl.watches_added, 0);
  });
}

TEST(KeyboardMapping, MouseButtonsPressKeysOnlyWhileCaptured) {
  in_child([] {
    LoggedWorld w;
    w.sdl.buttons = SDL_BUTTON_LMASK | SDL_BUTTON_RMASK | SDL_BUTTON_MMASK;
    EXPECT_EQ(w.input(), kAll);
    w.capture();
    const struct {
      std::uint32_t buttons;
      std::uint16_t keys;
    } cases[] = {
        {SDL_BUTTON_LMASK, pressed({1})}, {SDL_BUTTON_RMASK, pressed({0})},
        {SDL_BUTTON_MMASK, pressed({2})}, {SDL_BUTTON_LMASK | SDL_BUTTON_RMASK, pressed({0, 1})},
        {SDL_BUTTON_X1MASK, kAll},
    };
    for (const auto& c : cases) {
      w.sdl.buttons = c.buttons;
      EXPECT_EQ(w.input(), c.keys) << c.buttons;
    }
  });
}

TEST(KeyboardMapping, AFilterThatClaimsTheFrameReturnsItsOwnMask) {
  in_child([] {
    LoggedWorld w;
    w.capture();
    w.sdl.keys[SDL_SCANCODE_W] = 1;
    w.sdl.buttons = SDL_BUTTON_LMASK;
    vorn_pc_controls_set_overlay_input([](const korvane::TouchFrameInfo*, std::uint16_t* keys) {
      EXPECT_EQ(*keys, 0x3FF);
      *keys = 0x3F7;  // the overlay presses Start
      return true;
    });
    EXPECT_EQ(w.input(), 0x3F7);
    vorn_pc_controls_set_overlay_input([](const korvane::TouchFrameInfo*, std::uint16_t* keys) {
      *keys = 0x3F7;
      return false;
    });
    EXPECT_EQ(w.input(), 0x3F7 & pressed({6, 1})) << "a declining filter's keys stay with the layout's";
    vorn_pc_controls_set_overlay_input(nullptr);
  });
  in_child([] {
    // A claimed frame still keeps the capture up to date.
    World w;
    vorn_pc_controls_set_overlay_input([](const korvane::TouchFrameInfo*, std::uint16_t*) { return true; });
    w.enter_gameplay();
    w.input();
    EXPECT_EQ(w.sdl.watches_added, 1);
    EXPECT_TRUE(vornpc::g_captured.load());
    vorn_pc_controls_set_overlay_input(nullptr);
  });
}

// --- Capture, event watch and log ----------------------------------------

TEST(MouseCapture, TheWantedStateSwitchesRelativeModeOnOnce) {
  in_child([] {
    LoggedWorld w;
    // SDL warps the pointer while it switches, which comes back into the
    // watch and from there into the capture.
    w.sdl.inside_switch = {motion(40, -30), window_event(SDL_WINDOWEVENT_ENTER)};
    w.enter_gameplay();
    for (int i = 0; i < 5; ++i) {
      w.sdl.advance(16);
      w.input();
    }
    EXPECT_EQ(w.sdl.switched_on, 1);
    EXPECT_EQ(w.sdl.switched_off, 0);
    EXPECT_EQ(w.sdl.watches_added, 1);
    EXPECT_TRUE(vornpc::g_captured.load());
    EXPECT_EQ(w.events(), Strings{"captured"});
    EXPECT_EQ(vornpc::g_mouse_dx.load(), 0) << "the warp is not motion";

    // Motion counts while captured; taking the capture again zeroes it.
    w.sdl.send(motion(5, 7));
    EXPECT_EQ(vornpc::g_mouse_dx.load(), 5);
    EXPECT_EQ(vornpc::g_mouse_dy.load(), 7);
    w.sdl.send(window_event(SDL_WINDOWEVENT_LEAVE));
    EXPECT_EQ(w.events(), (Strings{"captured", "re-arm (pointer left)", "captured"}));
    EXPECT_EQ(w.sdl.switched_on, 2);
    EXPECT_EQ(w.sdl.switched_off, 1);
    EXPECT_EQ(vornpc::g_mouse_dx.load(), 0);
    EXPECT_EQ(vornpc::g_mouse_dy.load(), 0);
    w.sdl.send(window_event(SDL_WINDOWEVENT_FOCUS_GAINED));
    EXPECT_EQ(w.events().back(), "captured");
    EXPECT_EQ(w.events()[3], "re-arm (focus gained)");
  });
  in_child([] {
    // A refused switch is tried again at the next frame, silently.
    LoggedWorld w;
    w.sdl.refuse = true;
    w.enter_gameplay();
    w.input();
    EXPECT_FALSE(vornpc::g_captured.load());
    w.sdl.refuse = false;
    w.input();
    EXPECT_TRUE(vornpc::g_captured.load());
    EXPECT_EQ(w.sdl.switched_on, 2);
    EXPECT_EQ(w.events(), Strings{"captured"});
  });
}

TEST(MouseCapture, AnUnwantedCaptureWithFocusIsKeptFor200Ms) {
  in_child([] {
    LoggedWorld w;
    w.capture();
    w.frame(FrameIo::kMode3);  // the game leaves its 3D view
    w.sdl.advance(16);
    w.input();
    EXPECT_TRUE(vornpc::g_captured.load());
    w.sdl.advance(200);
    w.input();
    EXPECT_TRUE(vornpc::g_captured.load()) << "200 ms after it was first unwanted";
    EXPECT_EQ(w.sdl.switched_off, 0);
    w.sdl.advance(1);
    w.input();
    EXPECT_FALSE(vornpc::g_captured.load());
    EXPECT_EQ(w.sdl.switched_off, 1);
    EXPECT_EQ(w.events(), (Strings{"captured", "released"}));
    EXPECT_NE(w.log_lines().back().find("focus=1 live=1 gameplay=0 aim=1"), std::string::npos)
        << w.log_lines().back();
  });
  in_child([] {
    // Without focus, or with mouse aim off, there is no grace.
    LoggedWorld w;
    w.capture();
    w.sdl.focus = false;
    w.sdl.advance(16);
    w.input();
    EXPECT_FALSE(vornpc::g_captured.load());
    EXPECT_NE(w.log_lines().back().find("released"), std::string::npos);
    EXPECT_NE(w.log_lines().back().find("focus=0 live=1 gameplay=1 aim=1"), std::string::npos);
    w.sdl.focus = true;
    w.input();
    EXPECT_TRUE(vornpc::g_captured.load());
    vornpc::g_settings.mouse_aim = 0;
    w.input();
    EXPECT_FALSE(vornpc::g_captured.load());
    EXPECT_NE(w.log_lines().back().find("aim=0"), std::string::npos);
  });
  in_child([] {
    // Input frames that stop (the settings menu is open) release it once
    // the last one is more than 200 ms old, at the next event.
    LoggedWorld w;
    w.capture();
    w.sdl.advance(199);
    w.sdl.send(motion(1, 0));
    EXPECT_TRUE(vornpc::g_captured.load()) << "still live";
    w.sdl.advance(1);
    w.sdl.send(motion(1, 0));
    EXPECT_TRUE(vornpc::g_captured.load()) << "in the grace";
    w.sdl.advance(201);
    w.sdl.send(motion(1, 0));
    EXPECT_FALSE(vornpc::g_captured.load());
    EXPECT_NE(w.log_lines().back().find("focus=1 live=0 gameplay=1 aim=1"), std::string::npos)
        << w.log_lines().back();
  });
}

TEST(MouseCapture, LogLinesKeepTheirFormatAndStopAt2000) {
  in_child([] {
    LoggedWorld w;
    { std::ofstream(w.log()) << "a line of the last run\n"; }
    w.capture();
    w.frame(FrameIo::kMode3);
    w.sdl.advance(16);
    w.input();  // the grace begins
    w.sdl.advance(300);
    w.input();  // released
    w.enter_gameplay();
    w.input();  // captured
    w.sdl.send(window_event(SDL_WINDOWEVENT_FOCUS_GAINED));
    // Each leave logs a re-arm and a capture.
    for (int i = 0; i < 1000; ++i) w.sdl.send(window_event(SDL_WINDOWEVENT_LEAVE));
    const std::vector<std::string> lines = w.log_lines();
    ASSERT_EQ(lines.size(), 2000u) << "line 2,001 was written";
    const std::regex shape(
        R"(^ *[0-9]+ ms  (captured|released|re-arm \(pointer left\)|re-arm \(focus gained\)) +focus=[01] live=[01] gameplay=[01] aim=[01]$)");
    for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(lines[0], std::string(6, ' ') + "5000 ms  captured" + std::string(15, ' ') +
                            "focus=1 live=1 gameplay=1 aim=1");
    const Strings events = w.events();
    EXPECT_EQ(Strings(events.begin(), events.begin() + 6),
              (Strings{"captured", "released", "captured", "re-arm (focus gained)", "captured",
                       "re-arm (pointer left)"}));
  });
  in_child([] {
    // Without a settings path nothing is logged anywhere.
    korvane::test::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    {
      World w;
      w.enter_gameplay();
      w.input();
      EXPECT_TRUE(vornpc::g_captured.load());
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::current_path(before);
  });
}

TEST(MouseCapture, TheWatchCountsClicksAndWheelStepsOnlyWhileInputFramesRun) {
  in_child([] {
    World w;
    w.input();
    for (const SDL_Event& e :
         {button(SDL_BUTTON_LEFT), button(SDL_BUTTON_LEFT, false), button(SDL_BUTTON_RIGHT),
          button(SDL_BUTTON_MIDDLE), wheel(2), wheel(0), wheel(-3), wheel(-1)})
      w.sdl.send(e);
    int left = 0, right = 0, steps = 0;
    vorn_pc_controls_peek_mouse(&left, &right, &steps);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(right, 1);
    EXPECT_EQ(steps, -1);
    vorn_pc_controls_take_mouse(&left, &right, &steps);
    EXPECT_EQ(left + right + steps, 1);
    vorn_pc_controls_peek_mouse(&left, &right, &steps);
    EXPECT_EQ(left + right + steps, 0) << "taking emptied the counters";

    w.sdl.advance(200);  // the last input frame is no longer live
    w.sdl.send(button(SDL_BUTTON_LEFT));
    w.sdl.send(wheel(1));
    vorn_pc_controls_peek_mouse(&left, &right, &steps);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(steps, 0);
    w.input();
    w.sdl.send(button(SDL_BUTTON_LEFT));
    vorn_pc_controls_peek_mouse(&left, &right, &steps);
    EXPECT_EQ(left, 1);
  });
  in_child([] {
    // While captured the buttons are GBA keys, not clicks.
    LoggedWorld w;
    w.capture();
    w.sdl.send(button(SDL_BUTTON_LEFT));
    w.sdl.send(wheel(1));
    int left = 0, right = 0, steps = 0;
    vorn_pc_controls_peek_mouse(&left, &right, &steps);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(steps, 0);
  });
}

TEST(MouseCapture, AnEventFromASecondThreadCountsButNeverSwitches) {
  in_child([] {
    LoggedWorld w;
    w.capture();
    const int on = w.sdl.switched_on;
    std::thread pusher([&] {
      for (int i = 0; i < 100; ++i) w.sdl.send(motion(1, -2));
      w.sdl.send(button(SDL_BUTTON_LEFT));
      w.sdl.send(window_event(SDL_WINDOWEVENT_LEAVE));
    });
    for (int i = 0; i < 100; ++i) w.sdl.send(motion(1, 0));
    pusher.join();
    EXPECT_EQ(vornpc::g_mouse_dx.load(), 200);
    EXPECT_EQ(vornpc::g_mouse_dy.load(), -200);
    EXPECT_EQ(w.sdl.switched_on, on);
    EXPECT_EQ(w.sdl.switched_off, 0);
    EXPECT_EQ(w.events(), Strings{"captured"});
    // The leave's re-arm waits for the next input frame, on this thread.
    w.input();
    EXPECT_EQ(w.events(), (Strings{"captured", "re-arm (pointer left)", "captured"}));
    EXPECT_EQ(w.sdl.switched_off, 1);

    // Without focus any capture update releases at once, but not one from
    // another thread: the release waits for the input frame.
    w.sdl.focus = false;
    std::thread again([&] {
      SDL_Event key{};
      key.type = SDL_KEYDOWN;
      for (const SDL_Event& e : {motion(2, 0), button(SDL_BUTTON_LEFT, false), key}) w.sdl.send(e);
    });
    again.join();
    EXPECT_TRUE(vornpc::g_captured.load());
    EXPECT_EQ(w.sdl.switched_off, 1);
    EXPECT_EQ(vornpc::g_mouse_dx.load(), 2);
    w.input();
    EXPECT_FALSE(vornpc::g_captured.load());
    EXPECT_EQ(w.events().back(), "released");
  });
  in_child([] {
    // Not captured: the clicks and wheel steps of another thread count.
    World w;
    w.input();
    std::thread pusher([&] {
      w.sdl.send(button(SDL_BUTTON_LEFT));
      w.sdl.send(wheel(4));
      w.sdl.send(motion(3, 3));
    });
    pusher.join();
    int left = 0, right = 0, steps = 0;
    vorn_pc_controls_peek_mouse(&left, &right, &steps);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(vornpc::g_mouse_dx.load(), 0);
  });
}

TEST(MouseCapture, TheDebugMouseHoldsTheCaptureWithoutRelativeMode) {
  in_child([] {
    LoggedWorld w;
    vorn_pc_controls_debug_mouse(-4, 6);
    w.sdl.focus = false;
    w.input();
    w.sdl.send(window_event(SDL_WINDOWEVENT_LEAVE));
    w.sdl.send(motion(1, 1));
    EXPECT_TRUE(vornpc::g_captured.load());
    EXPECT_EQ(vornpc::g_mouse_dx.load(), -3);
    EXPECT_EQ(vornpc::g_mouse_dy.load(), 7);
    EXPECT_EQ(w.sdl.switched_on + w.sdl.switched_off, 0);
    EXPECT_FALSE(fs::exists(w.log()));
    // The debug pointer adds its clicks, and input frames never go stale.
    vorn_pc_controls_debug_pointer(10, 20, 2, 1, -3);
    int left = 0, right = 0, steps = 0;
    vorn_pc_controls_peek_mouse(&left, &right, &steps);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(right, 1);
    EXPECT_EQ(steps, -3);
    EXPECT_EQ(vornpc::g_test_pointer_x.load(), 10);
    EXPECT_EQ(vornpc::g_test_pointer_y.load(), 20);
  });
}

}  // namespace
