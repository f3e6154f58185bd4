// Touch and pointer input: the gesture recognizer and the process-wide touch
// hub.
//
// The host window feeds the hub finger and mouse events (and a few gestures
// it makes itself); the frame loop drains it once per emulated frame; debug
// commands inject synthetic events and scripted touch sequences and read its
// logs. Inside the hub, `GestureRecognizer` turns the pointer stream into
// taps, long presses, drags, swipes, multi-finger taps and cancels.
//
// Two coordinate spaces are used throughout. Drawable space is the window's
// drawable surface in pixels; view space is the emulated picture in game
// pixels (240 x 160 plus the widened margins). Distances are judged in
// drawable pixels through a pixels-per-millimetre figure, so thresholds are
// physical sizes; positions and velocities in gestures are view pixels.
//
// Time is the touch clock (`touch_clock_ms`), or the hub's script clock while
// a touch script plays. All time differences are unsigned 32-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

enum class TouchPhase : std::uint8_t { down = 0, move = 1, up = 2, cancel = 3 };
enum class TouchSource : std::uint8_t { finger = 0, mouse = 1, tcp = 2 };
enum class GestureKind : std::uint8_t {
  tap = 0,
  long_press = 1,
  drag_begin = 2,
  drag_move = 3,
  drag_end = 4,
  swipe = 5,
  two_finger_tap = 6,
  three_finger_tap = 7,
  back = 8,
  cancel = 9,
};
enum class SwipeDirection : std::uint8_t { none = 0, left = 1, right = 2, up = 3, down = 4 };

// Claim bits: host gestures the game takes over, so they stop being host
// actions.
inline constexpr std::uint32_t kClaimLongPress = 0x2;
inline constexpr std::uint32_t kClaimBack = 0x20;

// The script clock's length of one emulated frame in milliseconds.
inline constexpr double kScriptFrameMs = 16.7427;

// One pointer event.
struct TouchEvent {
  std::uint64_t seq = 0;  // given by the hub on intake
  std::uint32_t t_ms = 0;
  std::uint64_t frame = 0;  // written when the frame is drained
  std::int32_t pointer = 0;
  TouchPhase phase = TouchPhase::down;
  TouchSource source = TouchSource::finger;
  float dx = 0.0f;  // drawable pixels
  float dy = 0.0f;
  float vx = 0.0f;  // view pixels
  float vy = 0.0f;
  bool in_view = false;
};

// One recognised gesture.
struct Gesture {
  std::uint64_t seq = 0;
  GestureKind kind = GestureKind::tap;
  std::int32_t pointer = 0;  // a multi-finger tap: the pointer lifted last
  std::uint32_t t_ms = 0;
  std::uint64_t frame = 0;
  float x = 0.0f;  // view pixels
  float y = 0.0f;
  float start_x = 0.0f;
  float start_y = 0.0f;
  float drawable_x = 0.0f;
  float drawable_y = 0.0f;
  float drawable_start_x = 0.0f;
  float drawable_start_y = 0.0f;
  float velocity_x = 0.0f;  // view pixels per second
  float velocity_y = 0.0f;
  std::uint32_t duration_ms = 0;
  SwipeDirection swipe = SwipeDirection::none;
  std::uint8_t fingers = 1;
  bool start_in_view = false;
  TouchSource source = TouchSource::finger;
};

// One live pointer.
struct TouchPointSnapshot {
  std::int32_t pointer = 0;
  float x = 0.0f;  // view pixels
  float y = 0.0f;
  float drawable_x = 0.0f;
  float drawable_y = 0.0f;
  float start_x = 0.0f;
  float start_y = 0.0f;
  std::uint32_t down_ms = 0;
  bool moved = false;
  bool long_pressed = false;
};

// One frame of key synthesis; the masks are the console's 10-bit active-low
// key masks.
struct KeySynthSample {
  std::uint64_t frame = 0;
  std::uint16_t host = 0x3FF;
  std::uint16_t synth = 0x3FF;
  std::uint16_t composed = 0x3FF;
};

// Where the presenter shows the view inside the drawable. The hub maps with
// the layout rectangle, the view size and px_per_mm; scale, margins and
// insets are kept only to be reported.
struct TouchPresentation {
  std::int32_t drawable_width = 960;
  std::int32_t drawable_height = 640;
  std::int32_t layout_x = 0;
  std::int32_t layout_y = 0;
  std::int32_t layout_width = 960;
  std::int32_t layout_height = 640;
  std::int32_t scale = 4;
  std::int32_t view_width = 240;
  std::int32_t view_height = 160;
  std::uint32_t margin_left = 0;
  std::uint32_t margin_right = 0;
  std::uint32_t margin_top = 0;
  std::uint32_t margin_bottom = 0;
  float px_per_mm = 6.0f;
  std::int32_t insets[4] = {0, 0, 0, 0};  // in the presenter's order
};

// One scripted event, `frame` frames after the frame at which the script
// starts.
struct TouchScriptStep {
  std::uint32_t frame = 0;
  TouchPhase phase = TouchPhase::down;
  std::int32_t pointer = 0;
  float x = 0.0f;
  float y = 0.0f;
  bool drawable = false;  // x and y are drawable pixels, else view pixels
};

struct GestureConfig {
  float px_per_mm = 6.0f;       // derived: max(0.5, presentation px_per_mm)
  float view_scale = 0.25f;     // derived: view width / layout width
  float slop_mm = 2.5f;         // radius within which a pointer counts as still
  std::uint32_t hold_ms = 350;  // reported only
  std::uint32_t long_press_ms = 450;
  float swipe_min_mm = 8.0f;
  float swipe_min_mm_per_s = 120.0f;
  std::uint32_t multi_gap_ms = 200;  // later fingers land within this of the first
  std::uint32_t multi_tap_ms = 450;  // the last finger lifts within this of the first down
};

struct TouchDrainResult {
  std::vector<TouchEvent> events;
  std::vector<Gesture> gestures;
  std::vector<TouchPointSnapshot> points;
  std::uint32_t clock_ms = 0;
};

// Milliseconds on the steady clock since the first call.
std::uint32_t touch_clock_ms();
const char* gesture_kind_name(GestureKind kind);
const char* touch_phase_name(TouchPhase phase);
const char* touch_source_name(TouchSource source);
const char* swipe_direction_name(SwipeDirection direction);

// The mapping between the two spaces under a given presentation. The layout
// is valid when the layout and view sizes are all above 0; an invalid layout
// maps every point to (0, 0), outside the view.
bool touch_drawable_to_view(const TouchPresentation& p, float x, float y, float* out_x, float* out_y);
void touch_view_to_drawable(const TouchPresentation& p, float x, float y, float* out_x, float* out_y);

class GestureRecognizer {
 public:
  static constexpr int kSlots = 10;
  static constexpr int kHistory = 6;

  struct Sample {
    float x = 0.0f;  // drawable pixels
    float y = 0.0f;
    std::uint32_t t_ms = 0;
  };

  struct Pointer {
    bool active = false;
    std::int32_t id = 0;
    TouchSource source = TouchSource::finger;
    float start_dx = 0.0f;
    float start_dy = 0.0f;
    float start_vx = 0.0f;
    float start_vy = 0.0f;
    float dx = 0.0f;
    float dy = 0.0f;
    float vx = 0.0f;
    float vy = 0.0f;
    bool start_in_view = false;
    std::uint32_t down_ms = 0;
    std::uint32_t last_ms = 0;
    bool moved = false;
    bool dragging = false;
    bool long_pressed = false;
    Sample history[kHistory] = {};
    std::uint8_t history_count = 0;   // 1 to 6 while active
    std::uint8_t history_newest = 0;  // 0 to 5
  };

  GestureConfig config;

  void on_event(const TouchEvent& event, std::vector<Gesture>& out);
  // The long-press check at `now`.
  void advance(std::uint32_t now, std::vector<Gesture>& out);
  void cancel_all(std::uint32_t now, std::vector<Gesture>& out);
  void snapshot(std::vector<TouchPointSnapshot>& out) const;

  // The active slot with that id, or null.
  Pointer* find(std::int32_t id);
  // The active slot with that id; else the first inactive slot, cleared and
  // made active with that id; else null.
  Pointer* allocate(std::int32_t id);
  int active_count() const;
  Gesture make(const Pointer& slot, GestureKind kind, std::uint32_t t_ms) const;

  bool multi_active() const { return multi_active_; }
  bool group_open() const { return group_open_; }

 private:
  void release(Pointer& slot, std::uint32_t t_ms, std::vector<Gesture>& out);
  void close_group();

  Pointer slots_[kSlots];
  bool group_open_ = false;
  std::uint32_t group_start_ms_ = 0;
  std::int32_t max_fingers_ = 0;
  bool group_moved_ = false;
  bool multi_active_ = false;
};

class TouchHub {
 public:
  static constexpr std::size_t kEventRing = 8192;
  static constexpr std::size_t kGestureRing = 4096;
  static constexpr std::size_t kSynthRing = 16384;
  static constexpr std::size_t kHostActionCap = 64;

  static TouchHub& instance();

  TouchHub(const TouchHub&) = delete;
  TouchHub& operator=(const TouchHub&) = delete;

  // The hub mutex, for callers that take it around `submit_locked` and the
  // other `_locked` bodies.
  std::mutex& mutex() { return mutex_; }

  void submit(TouchEvent event);
  void submit_locked(TouchEvent event);
  void submit_gesture(Gesture gesture);
  void push_gestures_locked(std::vector<Gesture>& gestures);
  void advance(std::uint32_t now);
  void cancel_all(std::uint32_t now);
  std::vector<Gesture> take_host_actions();
  TouchDrainResult drain(std::uint64_t frame, std::uint32_t now);
  void queue_script(std::vector<TouchScriptStep> steps);
  bool script_active();
  void record_key_synth(const KeySynthSample& sample);
  void set_presentation(const TouchPresentation& presentation);
  TouchPresentation presentation();
  void set_claims(std::uint32_t mask);
  std::uint32_t claims();
  void set_timing(std::uint32_t hold_ms, std::uint32_t long_press_ms);
  GestureConfig gesture_config();
  std::vector<TouchPointSnapshot> points();
  bool drawable_to_view(float x, float y, float* out_x, float* out_y);
  void view_to_drawable(float x, float y, float* out_x, float* out_y);
  void update_config_locked();

  std::string status_json();
  std::string events_json(std::uint64_t since, std::uint64_t limit);
  std::string gestures_json(std::uint64_t since, std::uint64_t limit);
  std::string key_synth_json(std::uint64_t since_frame, std::uint64_t limit);
  std::string diagnostics_json();

  void reset_for_tests();

 private:
  TouchHub();

  void take_in_step_locked(const TouchScriptStep& step, std::uint32_t t_ms);

  std::mutex mutex_;
  GestureRecognizer recognizer_;
  TouchPresentation presentation_;
  std::uint32_t claims_ = 0;
  std::uint64_t next_event_seq_ = 1;
  std::uint64_t next_gesture_seq_ = 1;
  std::uint64_t events_total_ = 0;
  std::uint64_t gestures_total_ = 0;
  std::uint64_t synth_total_ = 0;
  std::vector<TouchEvent> event_ring_;
  std::vector<Gesture> gesture_ring_;
  std::vector<KeySynthSample> synth_ring_;
  std::vector<TouchEvent> queued_events_;
  std::vector<Gesture> queued_gestures_;
  std::vector<Gesture> host_action_queue_;
  std::deque<TouchScriptStep> script_queue_;
  bool script_started_ = false;
  std::uint64_t script_start_frame_ = 0;
  std::uint32_t script_base_ms_ = 0;
  bool script_clock_running_ = false;
  std::uint32_t script_clock_ms_ = 0;
  // Reused by the recognizer calls so recognition allocates only when a
  // batch outgrows it.
  std::vector<Gesture> scratch_;
};

// The touch commands of the local debug protocol. True when `line` is a
// touch command (a JSON object whose "cmd" begins "touch_" or is
// "key_synth"); `reply` then holds the one-line answer. False leaves `reply`
// untouched, so the line can go on to other handlers.
bool touch_tcp_command(const std::string& line, std::string& reply);

// A small JSON reader for the touch commands' requests.
namespace json {

struct Value {
  enum Kind : std::uint32_t { null = 0, boolean = 1, number = 2, string = 3, array = 4, object = 5 };

  std::uint32_t kind = null;
  bool boolean_value = false;
  double number_value = 0.0;
  std::string string_value;
  std::vector<Value> array_value;
  // Ordered by the keys' bytes; a later duplicate key replaces the earlier.
  std::map<std::string, Value> object_value;

  // The member, or null when this is no object or has no such key.
  const Value* get(const char* key) const;
  // The member's text when it is a string, else `fallback`.
  std::string str(const char* key, const std::string& fallback) const;
  // A number member truncated toward zero (limited to the signed 64-bit
  // range first); a string member read like strtoll with base 0 when any of
  // it reads as a number; `fallback` otherwise.
  std::int64_t integer(const char* key, std::int64_t fallback) const;
};

// The protocol's error reply: {"ok":false,"error":"<escaped message>"}.
std::string error_reply(std::string_view message);

namespace detail {

// One pass over one text (not owned, not NUL-terminated). Every reader
// returns false after a failure, and only the first failure is recorded, as
// "<message> at offset <position>".
struct Parser {
  Parser(const char* text, std::size_t length) : text(text), length(length) {}

  bool value(Value& out, int depth);
  bool array(Value& out, int depth);
  bool object(Value& out, int depth);
  bool string(std::string& out);
  bool literal(const char* word);
  bool fail(const char* message);
  void skip_whitespace();

  const char* text;
  std::size_t length;
  std::size_t pos = 0;
  std::string error;
};

}  // namespace detail

// Parses one value at depth 0 after leading whitespace, requiring only
// whitespace after it. On failure returns false with `error` set.
bool parse(std::string_view text, Value& out, std::string* error = nullptr);

}  // namespace json

}  // namespace korvane
