// Hotkeys and the event pump in a real window under a private X server.
// Events are pushed into SDL's queue; held state (keyboard, modifiers,
// ticks, gyroscopes) comes from a test input source, since pushed events
// change none of it. Controllers are SDL virtual joysticks.
#include "host/host_input.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_input_internal.h"
#include "host/host_window.h"
#include "host/host_window_backend.h"
#include "host/pad_binds.h"
#include "host/touch_input.h"
#include "host/veltra_runtime_settings.h"
#include "host/veltra_runtime_ui.h"
#include "support/test_files.h"

namespace korvane {

// Gives the tests the window's internal state, to set what cannot be reached from outside and
// check what pump() leaves behind. It sits in korvane and not in the unnamed namespace, so other
// files can refer to it by name. The reference is good only as long as the window's backend
// exists.
struct HostWindowTestAccess {
  static HostWindow::Backend& backend(HostWindow& w) { return *w.backend_; }
};

namespace {

bool fs_exists(const std::string& path) { return std::filesystem::exists(path); }

class TestSource final : public InputSource {
 public:
  // Indexed by scancode, nonzero for a held key. pump() gets a pointer to this array, so a change
  // shows at the next pump without any event.
  Uint8 keys[SDL_NUM_SCANCODES] = {};
  SDL_Keymod mods = KMOD_NONE;
  // The clock stands still unless a test moves it, which makes the repeat and pulse times exact.
  uint32_t now = 100000;
  bool device_ok = false;
  float device_z = 0.0f;
  bool controller_ok = false;
  float controller_z = 0.0f;

  const Uint8* keyboard_state(int* count) override {
    if (count) *count = SDL_NUM_SCANCODES;
    return keys;
  }
  SDL_Keymod mod_state() override { return mods; }
  uint32_t ticks() override { return now; }
  // The sensor handle is ignored, which is what lets tests pass a dummy pointer. Only the z rate
  // varies, and device_ok decides whether the read counts as successful.
  bool device_gyro(SDL_Sensor*, float out[3]) override {
    out[0] = out[1] = 0.0f;
    out[2] = device_z;
    return device_ok;
  }
  bool controller_gyro(SDL_GameController*, float out[3]) override {
    out[0] = out[1] = 0.0f;
    out[2] = controller_z;
    return controller_ok;
  }
};

// The modifiers travel in the event itself. Neither the held keys nor the modifiers of the test
// source change, so a test of held state sets those separately.
void push_key(SDL_Keycode key, uint16_t mod = 0, bool down = true, bool repeat = false) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat ? 1 : 0;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  e.key.keysym.mod = mod;
  // SDL returns 1 when the event was queued, 0 when a filter dropped it and a negative value on
  // error. A failed assertion leaves this helper but not the calling test.
  ASSERT_EQ(1, SDL_PushEvent(&e));
}

int zero_value(void*, const VeltraRuntimeUiItem*, int* v) {
  *v = 0;
  return 1;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source is installed before the window opens, so even the first pump reads test state and
    // not the real keyboard.
    set_input_source(&source_);
    ASSERT_TRUE(window_.open(1, 240, 160, "host_input_test", nullptr, false, false, false, false, 0));
    // Opening a window queues events of its own. Dropping them and pumping once means that what a
    // test sees comes from what it pushed.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    window_.pump();
  }
  void TearDown() override {
    // The order matters: the window refers to the menu, so it closes first, and the source is a
    // member of this fixture, so it must be unhooked before the fixture is destroyed.
    window_.close();
    veltra_runtime_ui_destroy(ui_);
    set_input_source(nullptr);
  }

  HostWindow::Backend& backend() { return HostWindowTestAccess::backend(window_); }

  // The fixture owns the menu and destroys it in TearDown(). Call this once per test, since a
  // second call would overwrite the only pointer to the first menu.
  VeltraRuntimeUi* attach_menu() {
    VeltraRuntimeUiStandardConfig config{};
    config.base.title = "Settings";
    config.base.get = zero_value;
    config.standard_items = VELTRA_RUNTIME_UI_STD_ALL;
    ui_ = veltra_runtime_ui_create_standard(&config);
    window_.set_runtime_ui(ui_);
    return ui_;
  }

  void set_hotkey(int i, const char* text) {
    // parse_hotkey() packs the key code into the low 32 bits and the modifier groups above them,
    // and this splits the two again. The index is the position of the action in the hotkey table.
    const uint64_t h = parse_hotkey(text);
    backend().hotkeys[i].key = static_cast<int32_t>(h & 0xFFFFFFFFu);
    backend().hotkeys[i].mods = static_cast<uint16_t>(h >> 32);
  }

  TestSource source_;
  HostWindow window_;
  VeltraRuntimeUi* ui_ = nullptr;
};

// ---------------------------------------------------------------------------

TEST(Hotkeys, TextsParseToKeyAndModifiers) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  // Zero means no hotkey: missing text, a modifier without a key, an unknown key or a modifier in
  // the wrong case. Modifier order and repetition make no difference. The modifiers are widened to
  // 64 bits before the shift, because shifting a 32-bit value by 32 is undefined.
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"Shift+", 0},
      {"ctrl+a", 0},
      {"NoSuchKey", 0},
      {"Ctrl+NoSuchKey", 0},
      {"F", SDLK_f},
      {"Tab", SDLK_TAB},
      {"Alt+Return", SDLK_RETURN | uint64_t{kModAlt} << 32},
      {"Alt+Shift+P", SDLK_p | uint64_t{kModAlt | kModShift} << 32},
      {"Shift+Alt+P", SDLK_p | uint64_t{kModAlt | kModShift} << 32},
      {"Ctrl+Ctrl+F5", SDLK_F5 | uint64_t{kModCtrl} << 32},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, parse_hotkey(c.text)) << (c.text ? c.text : "(null)");
}

// Left and right keys count as one group, and the held groups must equal the wanted ones exactly.
// Shift with Ctrl also down does not match a Shift hotkey, while Caps Lock, Num Lock and the GUI
// key play no part.
TEST(Hotkeys, ModifierGroupsMustAgreeAndOthersAreIgnored) {
  struct Case {
    uint16_t hotkey, state;
    bool match;
  };
  const Case cases[] = {
      {kModShift, KMOD_LSHIFT, true},
      {kModShift, KMOD_RSHIFT | KMOD_CAPS, true},
      {kModShift, KMOD_LSHIFT | KMOD_LCTRL, false},
      {kModCtrl | kModShift, KMOD_RCTRL | KMOD_LSHIFT | KMOD_NUM | KMOD_GUI, true},
      {0, KMOD_LALT, false},
      {0, KMOD_CAPS | KMOD_MODE, true},
      {kModAlt, KMOD_NONE, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.match, hotkey_modifiers_match(c.hotkey, c.state)) << c.state;
}

using HotkeysPump = InputTest;

TEST_F(HotkeysPump, HotkeysFireByKeyAndModifierGroups) {
  push_key(SDLK_p, KMOD_LSHIFT | KMOD_LCTRL);
  EXPECT_FALSE(window_.pump().toggle_pause) << "Shift+P does not fire for Ctrl+Shift+P";
  push_key(SDLK_p, KMOD_LSHIFT | KMOD_CAPS);
  EXPECT_TRUE(window_.pump().toggle_pause);
  push_key(SDLK_p, KMOD_LSHIFT, true, true);
  EXPECT_FALSE(window_.pump().toggle_pause) << "a key repeat fires nothing";

  // Two actions bound to the same key both fire from one press, so the search must not stop at the
  // first match.
  set_hotkey(3, "K");  // WindowBigger
  set_hotkey(5, "K");  // VolumeUp
  push_key(SDLK_k);
  const HostFrameInput in = window_.pump();
  EXPECT_TRUE(in.window_bigger);
  EXPECT_TRUE(in.volume_up);

  push_key(SDLK_RETURN, KMOD_LALT);
  EXPECT_TRUE(window_.pump().toggle_fullscreen) << "Alt+Return without a menu";
}

TEST_F(HotkeysPump, KeysTakenFirstNeverFireHotkeys) {
  // The same action is bound in turn to keys that have a fixed meaning. The fixed meaning wins,
  // and the hotkey must stay silent for that press.
  set_hotkey(3, "F2");
  push_key(SDLK_F2);
  HostFrameInput in = window_.pump();
  EXPECT_EQ(2, in.load_slot);
  EXPECT_FALSE(in.window_bigger);

  set_hotkey(3, "Escape");
  push_key(SDLK_ESCAPE);
  in = window_.pump();
  EXPECT_TRUE(in.quit && in.escape);
  EXPECT_FALSE(in.window_bigger);

  set_hotkey(3, "Backspace");
  push_key(SDLK_BACKSPACE);
  EXPECT_TRUE(window_.pump().window_bigger) << "Backspace is free without mouse-touch emulation";
  // The last argument turns on mouse-touch emulation. It uses the shared TouchHub, which is why
  // the test resets the hub at the end.
  window_.configure_touch(false, 0, 0, true);
  push_key(SDLK_BACKSPACE);
  EXPECT_FALSE(window_.pump().window_bigger) << "under emulation Backspace is the back gesture";
  TouchHub::instance().reset_for_tests();
}

// ---------------------------------------------------------------------------

using EventPump = InputTest;

TEST(EventPumpClosed, ClosedWindowQuitsWithNothingPressed) {
  HostWindow w;
  const HostFrameInput in = w.pump();
  EXPECT_TRUE(in.quit);
  // Key bits are active low: a set bit is a released key, so 0x3FF means that none of the ten keys
  // is pressed.
  EXPECT_EQ(0x3FF, in.keyinput);
}

TEST_F(EventPump, FunctionKeysPickStateSlots) {
  struct Case {
    SDL_Keycode key;
    uint16_t mod;
    bool repeat;
    int load, save;
  };
  // The function key number is the slot, Shift turns a load into a save, and 0 means no request. A
  // repeat asks for nothing, so holding F5 does not load over and over.
  const Case cases[] = {{SDLK_F5, 0, false, 5, 0},
                        {SDLK_F5, KMOD_LSHIFT, false, 0, 5},
                        {SDLK_F9, KMOD_RSHIFT, false, 0, 9},
                        {SDLK_F5, 0, true, 0, 0},
                        {SDLK_F10, 0, false, 0, 0}};
  for (const Case& c : cases) {
    push_key(c.key, c.mod, true, c.repeat);
    const HostFrameInput in = window_.pump();
    EXPECT_EQ(c.load, in.load_slot) << c.key << " " << c.mod;
    EXPECT_EQ(c.save, in.save_slot) << c.key << " " << c.mod;
  }
}

TEST_F(EventPump, KeyboardStateMapsToTheKeyRegister) {
  source_.keys[SDL_SCANCODE_X] = 1;      // A
  source_.keys[SDL_SCANCODE_RIGHT] = 1;  // Right
  // A is bit 0 and Right is bit 4, and a pressed key clears its bit: 0x3FF without 0x011 is 0x3EE.
  EXPECT_EQ(0x3FF & ~0x011, window_.pump().keyinput);
}

TEST_F(EventPump, RegisteredMenuTakesNavigationKeysAndBlanksTheGame) {
  VeltraRuntimeUi* ui = attach_menu();
  ASSERT_NE(nullptr, ui);
  // The menu is registered but still closed here. That alone is enough to take Return away from
  // the fullscreen hotkey.
  push_key(SDLK_RETURN, KMOD_LALT);
  EXPECT_FALSE(window_.pump().toggle_fullscreen) << "Return belongs to the menu layer";

  push_key(SDLK_ESCAPE);
  HostFrameInput in = window_.pump();
  EXPECT_FALSE(in.quit);
  EXPECT_TRUE(veltra_runtime_ui_is_open(ui));

  // X is held from here to the end of the test. The game must not see it while the menu is open,
  // and the last check shows A pressed again once the menu is closed, without a new key press.
  source_.keys[SDL_SCANCODE_X] = 1;
  push_key(SDLK_F5);
  push_key(SDLK_p, KMOD_LSHIFT);
  in = window_.pump();
  EXPECT_EQ(0x3FF, in.keyinput);
  EXPECT_EQ(0, in.load_slot);
  EXPECT_FALSE(in.toggle_pause);

  push_key(SDLK_ESCAPE);  // back out of the menu
  window_.pump();
  EXPECT_FALSE(veltra_runtime_ui_is_open(ui));
  EXPECT_EQ(0x3FE, window_.pump().keyinput);
}

TEST_F(EventPump, RewindPulsesEveryHalfSecondWhileHeld) {
  source_.keys[SDL_SCANCODE_1] = 1;
  struct Step {
    uint32_t advance;
    bool held;
    bool pulse;
  };
  // The times since the first pulse are 0, 16, 499 and 500, so the second pulse comes at exactly
  // 500 ms. Releasing the key resets the wait, and the next press pulses at once although just 110
  // ms have passed since the last pulse.
  const Step steps[] = {{0, true, true},    {16, true, false}, {483, true, false}, {1, true, true},
                        {100, true, false}, {0, false, false}, {10, true, true}};
  for (const Step& s : steps) {
    source_.now += s.advance;
    source_.keys[SDL_SCANCODE_1] = s.held ? 1 : 0;
    EXPECT_EQ(s.pulse, window_.pump().rewind) << "at " << source_.now;
  }
  source_.keys[SDL_SCANCODE_2] = 1;
  EXPECT_TRUE(window_.pump().fast_forward);
  source_.keys[SDL_SCANCODE_2] = 0;
  source_.keys[SDL_SCANCODE_TAB] = 1;
  EXPECT_TRUE(window_.pump().fast_forward) << "Turbo is held state";
  // Turbo is bound to Tab without modifiers, so holding Ctrl breaks the match even while Tab stays
  // down.
  source_.mods = KMOD_LCTRL;
  EXPECT_FALSE(window_.pump().fast_forward);
}

TEST_F(EventPump, ControllerGyroReplacesTheDeviceGyro) {
  // The window opens no gyroscope under the test server, so the device
  // sensor is faked through the source with a dummy handle.
  backend().gyro_sensor = reinterpret_cast<SDL_Sensor*>(1);
  source_.device_ok = true;
  source_.device_z = 0.03f;
  testing::internal::CaptureStderr();
  EXPECT_FLOAT_EQ(0.03f, window_.pump().gyro_z);
  window_.pump();
  // Counts the activation messages after two pumps above the threshold. The first one must carry
  // z=0.030, and a second message of any value would raise the count, so exactly 1 shows that it
  // is logged once.
  EXPECT_EQ(1, [] {
    const std::string err = testing::internal::GetCapturedStderr();
    int n = 0;
    for (size_t at = err.find("device gyro input active z=0.030"); at != std::string::npos;
         at = err.find("device gyro input active", at + 1))
      ++n;
    return n;
  }());
  // A rate of 0.02 lies below the device threshold and reads as exactly zero, while 0.03 passed
  // unchanged.
  source_.device_z = 0.02f;
  EXPECT_EQ(0.0f, window_.pump().gyro_z);
  // The dummy handle must be gone before TearDown() closes the window, since it points to no real
  // sensor.
  backend().gyro_sensor = nullptr;
}

// SDL reports fingers as fractions of the window, so pixel positions are divided by 1280 x 720 and
// are right only in a window of that size. The fixed finger id makes successive calls one finger
// moving.
void push_finger(uint32_t type, float x, float y) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.touchId = 1;
  e.tfinger.fingerId = 5;
  e.tfinger.x = x / 1280.0f;
  e.tfinger.y = y / 720.0f;
  ASSERT_EQ(1, SDL_PushEvent(&e));
}

TEST_F(EventPump, FingersPressPadKeysAndTapOrDragTheToggle) {
  korvane::test::TempDir dir;
  window_.set_window_size(1280, 720);
  window_.set_integer_scale(true);
  // The new size arrives as window events, which have to be handled before present() works out the
  // layout.
  window_.service_events();
  window_.configure_touch(true, 0, 1, false);
  backend().touch_controls = true;
  backend().pad_visible = true;
  // Fixing the density makes the controls independent of the display, so they lie where the
  // landscape layout test puts them, with A at about (1230, 611).
  backend().px_per_mm = 4.0f;
  window_.set_touch_config_dir(dir.root().c_str());
  const std::vector<uint8_t> picture(240 * 160 * 3, 128);
  window_.present(picture.data());
  // Integer scaling turns 720 / 160 = 4.5 into 4, so the picture is 240 * 4 = 960 pixels wide. The
  // finger positions below rely on this.
  ASSERT_EQ(960, backend().layout.w);

  push_finger(SDL_FINGERDOWN, 1230, 611);  // A
  EXPECT_EQ(0x3FE, window_.pump().keyinput);
  // One finger sliding from A to B must release A as it presses B: bit 0 is set again and bit 1 is
  // clear, giving 0x3FD.
  push_finger(SDL_FINGERMOTION, 1170, 657);  // slides onto B
  EXPECT_EQ(0x3FD, window_.pump().keyinput);
  push_finger(SDL_FINGERUP, 1170, 657);
  EXPECT_EQ(0x3FF, window_.pump().keyinput);

  // A tap on the toggle (1236, 684.96, 32 x 23.04) hides the pad.
  testing::internal::CaptureStderr();
  // The finger lifts one pixel from where it landed, so a small wobble still counts as a tap and
  // not as a drag.
  push_finger(SDL_FINGERDOWN, 1252, 696);
  push_finger(SDL_FINGERUP, 1253, 697);
  window_.pump();
  EXPECT_EQ("host_window: touch pad hidden\n", testing::internal::GetCapturedStderr());
  EXPECT_FALSE(window_.touch_pad_visible());
  EXPECT_NE(std::string::npos, korvane::test::read_text(dir.path("config.ini")).find("pad_visible = 0"));
  // With the file from the tap removed, its existence below shows whether the drag has written
  // anything.
  std::filesystem::remove(dir.path("config.ini"));

  // A drag moves it and writes the file once, on lift.
  push_finger(SDL_FINGERDOWN, 1252, 696);
  push_finger(SDL_FINGERMOTION, 640, 359.52f);  // the centre, less the grab offset
  window_.pump();
  EXPECT_FALSE(fs_exists(dir.path("config.ini"))) << "nothing is written while dragging";
  push_finger(SDL_FINGERUP, 640, 359.52f);
  window_.pump();
  // The finger grabbed the toggle at (16, 11.04) from its corner, so the corner ends at (624,
  // 348.48). The free range is 1280 - 32 = 1248 by 720 - 23.04 = 696.96, and both fractions come
  // to 0.5.
  EXPECT_NEAR(0.5f, backend().toggle_x, 0.001f);
  EXPECT_NEAR(0.5f, backend().toggle_y, 0.001f);
  const std::string text = korvane::test::read_text(dir.path("config.ini"));
  EXPECT_NE(std::string::npos, text.find("[Touch]\npad_visible = 0\ntoggle_x = 0.5\ntoggle_y = 0.5\n"))
      << text;
  TouchHub::instance().reset_for_tests();
}

// A virtual game controller, attached for one test.
class VirtualPad {
 public:
  VirtualPad() {
    // A negative index means that SDL could not attach the device. Tests check ok() first, because
    // the other calls need an open joystick.
    index_ = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                       SDL_CONTROLLER_BUTTON_MAX, 0);
    if (index_ >= 0) joystick_ = SDL_JoystickOpen(index_);
  }
  ~VirtualPad() { detach(); }
  // Both members are cleared, so a test can detach early and the destructor then does nothing. The
  // joystick is closed before its device is removed.
  void detach() {
    if (joystick_ != nullptr) SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    if (index_ >= 0) SDL_JoystickDetachVirtual(index_);
    index_ = -1;
  }
  bool ok() const { return joystick_ != nullptr; }
  int index() const { return index_; }
  std::string guid() const {
    char text[40] = "";
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joystick_), text, sizeof text);
    return text;
  }
  // SDL applies virtual axis and button values at its next joystick update, so the window sees
  // them at the following pump.
  void axis(int a, int16_t v) { SDL_JoystickSetVirtualAxis(joystick_, a, v); }
  void button(int b, bool down) { SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0); }

 private:
  int index_ = -1;
  SDL_Joystick* joystick_ = nullptr;
};

TEST_F(EventPump, ControllerBindingsFollowInputIniDeadzoneAndAxisSigns) {
  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  korvane::test::TempDir dir;
  const std::string ini = dir.path("input.ini");
  const std::string guid = pad.guid();
  // The file must be complete before the first pump, because that is when the controller is opened
  // and its bindings are read.
  ASSERT_EQ(1, vmu_pad_binds_remember(&kVmuGbaPadSpec, ini.c_str(), guid.c_str(), "Virtual", 0));
  // left_alt (action 12): the left stick pushed left.
  ASSERT_EQ(
      1, vmu_pad_binds_set(&kVmuGbaPadSpec, ini.c_str(), guid.c_str(), 12, 2, SDL_CONTROLLER_AXIS_LEFTX, -1));
  backend().config_dir = dir.root().string();
  testing::internal::CaptureStderr();
  window_.pump();  // the hot-plug event opens it
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, backend().controller) << err;
  EXPECT_NE(std::string::npos, err.find("host_window: controller=")) << err;
  // A deadzone of 0 still gives a threshold of 1. With 0 a centred stick would count as pushed.
  EXPECT_EQ(1, backend().stick_threshold) << "deadzone 0";
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -1);
  EXPECT_EQ(0x3FF & ~0x020, window_.pump().keyinput) << "Left at -threshold";
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
  EXPECT_EQ(0x3FF, window_.pump().keyinput);

  ASSERT_EQ(1, vmu_pad_binds_remember(&kVmuGbaPadSpec, ini.c_str(), guid.c_str(), "", 20));
  // The controller stays open, so the changed file has to be loaded by hand. A deadzone of 20
  // percent gives 32767 * 20 / 100 = 6553, rounded down.
  load_controller_bindings(&backend());
  EXPECT_EQ(6553, backend().stick_threshold);
  // The threshold itself counts as pushed: -6552 leaves Left released and -6553 presses it.
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -6552);
  EXPECT_EQ(0x3FF, window_.pump().keyinput);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -6553);
  EXPECT_EQ(0x3FF & ~0x020, window_.pump().keyinput);

  // The controller gyro (threshold 0.035) replaces the device's 0.03.
  backend().controller_gyro_enabled = true;
  backend().gyro_sensor = reinterpret_cast<SDL_Sensor*>(1);
  source_.device_ok = source_.controller_ok = true;
  // Both sensors report 0.03, which the device path would let through. The result of zero shows
  // that the controller's higher threshold was applied and that there is no fallback to the
  // device.
  source_.device_z = source_.controller_z = 0.03f;
  EXPECT_EQ(0.0f, window_.pump().gyro_z);
  backend().gyro_sensor = nullptr;
  backend().controller_gyro_enabled = false;

  pad.detach();
  window_.pump();
  EXPECT_EQ(nullptr, backend().controller) << "removal closes it";
  EXPECT_EQ(-1, backend().controller_id);
}

TEST_F(EventPump, HeldDpadRepeatsInTheMenu) {
  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  window_.pump();
  ASSERT_NE(nullptr, backend().controller);
  VeltraRuntimeUi* ui = attach_menu();
  veltra_runtime_ui_open(ui);
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
  // This pump registers the press and notes its time, from which the repeat steps below are
  // measured.
  window_.pump();
  ASSERT_EQ(3, backend().menu_repeat_input);
  const uint32_t pressed_at = backend().menu_repeat_press;
  struct Step {
    uint32_t at;  // ms after the press
    bool repeats;
  };
  // The first repeat comes 380 ms after the press and later ones every 90 ms, at 470 and 560. The
  // steps just before, 379 and 559, must not repeat.
  const Step steps[] = {{379, false}, {380, true}, {400, false}, {470, true}, {559, false}, {560, true}};
  for (const Step& s : steps) {
    source_.now = pressed_at + s.at;
    // A repeat updates its own time stamp, so a changed value after the pump means that one fired.
    const uint32_t before = backend().menu_repeat_last;
    window_.pump();
    EXPECT_EQ(s.repeats, backend().menu_repeat_last != before) << "at +" << s.at;
  }
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false);
  window_.pump();
  EXPECT_EQ(-1, backend().menu_repeat_input);
}

TEST_F(EventPump, StartBackChordTogglesOnceAndKeepsStartSelectReleased) {
  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  window_.pump();
  ASSERT_NE(nullptr, backend().controller);
  VeltraRuntimeUi* ui = attach_menu();
  // The buttons go down in separate pumps, so the chord must work without both being pressed in
  // the same frame.
  pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
  window_.pump();
  pad.button(SDL_CONTROLLER_BUTTON_START, true);
  window_.pump();
  EXPECT_TRUE(veltra_runtime_ui_is_open(ui));
  // The latch is set when the chord fires. It keeps held buttons from toggling again and hides
  // Start and Select from the game.
  EXPECT_TRUE(backend().chord_latch);
  window_.pump();
  EXPECT_TRUE(veltra_runtime_ui_is_open(ui)) << "held buttons toggle once";

  // Pressing the chord again closes it; Start and Select stay released for
  // the game while either button is held.
  pad.button(SDL_CONTROLLER_BUTTON_START, false);
  window_.pump();
  pad.button(SDL_CONTROLLER_BUTTON_START, true);
  HostFrameInput in = window_.pump();
  EXPECT_FALSE(veltra_runtime_ui_is_open(ui));
  // The mask 0x00C covers Select (0x004) and Start (0x008), and both bits set means both released,
  // even though both buttons are down.
  EXPECT_EQ(0x00C, in.keyinput & 0x00C);
  pad.button(SDL_CONTROLLER_BUTTON_BACK, false);
  in = window_.pump();
  // Back is up but Start is still held from the chord. Without the latch, closing the menu would
  // send a Start press to the game.
  EXPECT_EQ(0x00C, in.keyinput & 0x00C);
  pad.button(SDL_CONTROLLER_BUTTON_START, false);
  window_.pump();
  // The latch clears once both buttons are up, so the next single press is an ordinary one.
  EXPECT_FALSE(backend().chord_latch);
  pad.button(SDL_CONTROLLER_BUTTON_START, true);
  in = window_.pump();
  EXPECT_EQ(0x004, in.keyinput & 0x00C) << "Start reaches the game again";
  EXPECT_FALSE(veltra_runtime_ui_is_open(ui));
}

}  // namespace
}  // namespace korvane
