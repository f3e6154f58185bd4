/*
 * Keeps pointer input as two parallel streams, raw events and the gestures recognised from them.
 * An event gets a sequence number, goes into a fixed-size log and a per-frame queue, and then runs
 * through the recognizer, whose gestures take the same two routes, some of them also joining a
 * queue of host actions. Draining a frame first plays the script steps that are due, then checks
 * for long presses, then stamps the queued entries with the frame and hands them over. The JSON
 * functions read the logs without consuming them. One non-recursive mutex guards the hub's state,
 * so methods ending in _locked need it held already, while the other hub methods that take it must
 * not be called with it held.
 */
#include "host/touch_input.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/platform.h"

namespace korvane {

namespace {

// Positions and velocities are single precision; printf wants doubles.
double d(float v) { return static_cast<double>(v); }

const char* bool_text(bool v) { return v ? "true" : "false"; }

// Keeps the newest `cap` entries by moving them to the front.
template <typename T>
void keep_newest(std::vector<T>& queue, std::size_t cap) {
  // The order of the survivors is kept: with a cap of 64 and 66 entries, the two oldest at the
  // front are erased. A queue at or under the cap is left alone, which also keeps the subtraction
  // from wrapping.
  if (queue.size() > cap)
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - cap));
}

// Guards the divisions in both mapping functions, which divide by the layout size one way and by
// the view size the other.
bool layout_valid(const TouchPresentation& p) {
  return p.layout_width > 0 && p.layout_height > 0 && p.view_width > 0 && p.view_height > 0;
}

}  // namespace

// Shifts the point by the layout origin, then scales it by view over layout. With the default 960
// x 640 layout and 240 x 160 view, (480, 320) becomes (120, 80). A point beside the picture still
// gets its extrapolated coordinates, and the return value alone tells that it lies outside. Either
// output pointer may be null.
bool touch_drawable_to_view(const TouchPresentation& p, float x, float y, float* out_x, float* out_y) {
  float vx = 0.0f;
  float vy = 0.0f;
  bool inside = false;
  if (layout_valid(p)) {
    const float vw = static_cast<float>(p.view_width);
    const float vh = static_cast<float>(p.view_height);
    vx = (x - static_cast<float>(p.layout_x)) * vw / static_cast<float>(p.layout_width);
    vy = (y - static_cast<float>(p.layout_y)) * vh / static_cast<float>(p.layout_height);
    // The far edges are exclusive: with the default sizes a drawable x of 960 maps to exactly 240,
    // which is already outside.
    inside = vx >= 0.0f && vy >= 0.0f && vx < vw && vy < vh;
  }
  if (out_x) *out_x = vx;
  if (out_y) *out_y = vy;
  return inside;
}

// The inverse mapping: scale first, then add the layout origin, so (120, 80) goes back to (480,
// 320) with the defaults. Nothing is clipped, so a view point outside the picture maps outside the
// layout rectangle.
void touch_view_to_drawable(const TouchPresentation& p, float x, float y, float* out_x, float* out_y) {
  float dx = 0.0f;
  float dy = 0.0f;
  if (layout_valid(p)) {
    dx = static_cast<float>(p.layout_width) * x / static_cast<float>(p.view_width) +
         static_cast<float>(p.layout_x);
    dy = static_cast<float>(p.layout_height) * y / static_cast<float>(p.view_height) +
         static_cast<float>(p.layout_y);
  }
  if (out_x) *out_x = dx;
  if (out_y) *out_y = dy;
}

namespace {

// Pages a ring of sequence-numbered entries: entries since+1 (at least
// `oldest`) up to `newest`, at most `limit` of them.
template <typename Format>
void page(std::uint64_t since, std::uint64_t limit, std::uint64_t oldest, std::uint64_t newest,
          Format format) {
  // since + 1 wraps on purpose: a since of -1 (all bits set) starts at the
  // oldest entry. Sequence numbers start at 1.
  std::uint64_t seq = std::max({since + 1, oldest, std::uint64_t{1}});
  // On an empty log newest is 0 while seq is at least 1, so nothing is written. With since 5,
  // newest 10 and limit 3, entries 6, 7 and 8 come out, the first without a leading comma.
  for (std::uint64_t n = 0; seq <= newest && n < limit; ++seq, ++n) format(seq, n == 0 ? "" : ",");
}

}  // namespace

std::uint32_t touch_clock_ms() {
  // The static is initialised before the second clock reading of the first call, so the difference
  // starts near zero and cannot go below it. The cast to 32 bits makes the clock wrap after about
  // 49.7 days, which is why time differences elsewhere are taken unsigned.
  static const std::uint64_t origin = platform::monotonic_ns();
  return static_cast<std::uint32_t>((platform::monotonic_ns() - origin) / 1000000u);
}

const char* gesture_kind_name(GestureKind kind) {
  switch (kind) {
    case GestureKind::tap:
      return "tap";
    case GestureKind::long_press:
      return "long_press";
    case GestureKind::drag_begin:
      return "drag_begin";
    case GestureKind::drag_move:
      return "drag_move";
    case GestureKind::drag_end:
      return "drag_end";
    case GestureKind::swipe:
      return "swipe";
    case GestureKind::two_finger_tap:
      return "two_finger_tap";
    case GestureKind::three_finger_tap:
      return "three_finger_tap";
    case GestureKind::back:
      return "back";
    case GestureKind::cancel:
      return "cancel";
  }
  // Reached when the value matches no enumerator, which a cast from an integer can produce.
  return "unknown";
}

const char* touch_phase_name(TouchPhase phase) {
  switch (phase) {
    case TouchPhase::down:
      return "down";
    case TouchPhase::move:
      return "move";
    case TouchPhase::up:
      return "up";
    case TouchPhase::cancel:
      return "cancel";
  }
  return "unknown";
}

const char* touch_source_name(TouchSource source) {
  switch (source) {
    case TouchSource::finger:
      return "finger";
    case TouchSource::mouse:
      return "mouse";
    case TouchSource::tcp:
      return "tcp";
  }
  return "unknown";
}

const char* swipe_direction_name(SwipeDirection direction) {
  switch (direction) {
    case SwipeDirection::none:
      return "none";
    case SwipeDirection::left:
      return "left";
    case SwipeDirection::right:
      return "right";
    case SwipeDirection::up:
      return "up";
    case SwipeDirection::down:
      return "down";
  }
  return "none";
}

// ---------------------------------------------------------------------------
// Recognizer

GestureRecognizer::Pointer* GestureRecognizer::find(std::int32_t id) {
  for (Pointer& slot : slots_) {
    // The active test matters because a lifted pointer's slot keeps its old id until the slot is
    // reused.
    if (slot.active && slot.id == id) return &slot;
  }
  return nullptr;
}

GestureRecognizer::Pointer* GestureRecognizer::allocate(std::int32_t id) {
  // Looking for the id first keeps a repeated down from occupying a second slot for the same
  // pointer.
  if (Pointer* slot = find(id)) return slot;
  for (Pointer& slot : slots_) {
    if (!slot.active) {
      // Clears what the previous pointer left behind. A stale moved or long_pressed flag would
      // keep the new touch from ever becoming a tap.
      slot = Pointer{};
      slot.active = true;
      slot.id = id;
      return &slot;
    }
  }
  return nullptr;
}

int GestureRecognizer::active_count() const {
  int n = 0;
  for (const Pointer& slot : slots_) n += slot.active ? 1 : 0;
  return n;
}

// Builds a gesture from the slot's present state, so callers update the slot's position first.
// Velocity stays zero here and is filled in by release; the sequence number and frame are the
// hub's to write.
Gesture GestureRecognizer::make(const Pointer& slot, GestureKind kind, std::uint32_t t_ms) const {
  Gesture g;
  g.kind = kind;
  g.pointer = slot.id;
  g.t_ms = t_ms;
  g.x = slot.vx;
  g.y = slot.vy;
  g.start_x = slot.start_vx;
  g.start_y = slot.start_vy;
  g.drawable_x = slot.dx;
  g.drawable_y = slot.dy;
  g.drawable_start_x = slot.start_dx;
  g.drawable_start_y = slot.start_dy;
  // Unsigned subtraction gives the right length across a clock wrap: down at 4294967290 and now at
  // 10 yields 16.
  g.duration_ms = t_ms - slot.down_ms;
  g.swipe = SwipeDirection::none;
  g.fingers = 1;
  g.start_in_view = slot.start_in_view;
  g.source = slot.source;
  return g;
}

// The group's start time, finger count and moved flag are left stale, because the next down that
// opens a group sets them again.
void GestureRecognizer::close_group() {
  group_open_ = false;
  multi_active_ = false;
}

// Pointers are judged in groups: a group opens with the first down and closes when no pointer is
// active any more. While it has held just one finger, that pointer produces taps and drags. Once a
// second finger joins, multi_active_ stays set until the group closes, and the single outcome left
// is a multi-finger tap at the last lift. Gestures are appended to out, which is not cleared here.
void GestureRecognizer::on_event(const TouchEvent& event, std::vector<Gesture>& out) {
  const std::uint32_t t = event.t_ms;
  switch (event.phase) {
    case TouchPhase::down: {
      Pointer* slot = allocate(event.pointer);
      // With all ten slots taken the new pointer is dropped, and its later moves and ups are
      // ignored because find returns null for them.
      if (!slot) return;
      // A second down for an active id restarts its positions and times but
      // keeps its flags.
      slot->source = event.source;
      slot->start_dx = slot->dx = event.dx;
      slot->start_dy = slot->dy = event.dy;
      slot->start_vx = slot->vx = event.vx;
      slot->start_vy = slot->vy = event.vy;
      slot->start_in_view = event.in_view;
      slot->down_ms = slot->last_ms = t;
      // The history restarts with this one sample, so a release velocity cannot reach back into an
      // earlier touch.
      slot->history[0] = Sample{event.dx, event.dy, t};
      slot->history_count = 1;
      slot->history_newest = 0;

      const int n = active_count();
      if (!group_open_) {
        group_open_ = true;
        group_start_ms_ = t;
        group_moved_ = false;
        multi_active_ = false;
        max_fingers_ = std::max(n, 1);
        return;
      }
      // The count is still 1 when the lone active pointer sends a second down, and that must not
      // turn the group into a multi-finger one.
      if (n >= 2) {
        if (!multi_active_) {
          // A second finger turns the group into a multi-finger gesture: the
          // drags and long presses already under way are called off.
          for (Pointer& other : slots_) {
            // The landing finger is skipped, since it has nothing under way to call off.
            if (!other.active || other.id == event.pointer) continue;
            if (other.dragging || other.long_pressed) out.push_back(make(other, GestureKind::cancel, t));
            other.dragging = false;
          }
          multi_active_ = true;
        }
        // A finger that lands late spoils the multi-finger tap through the same flag that movement
        // sets. With the default gap of 200 ms, a first down at 1000 and a second at 1250 rule the
        // tap out.
        if (t - group_start_ms_ > config.multi_gap_ms) group_moved_ = true;
      }
      max_fingers_ = std::max(max_fingers_, n);
      return;
    }
    case TouchPhase::move:
    case TouchPhase::up: {
      Pointer* slot = find(event.pointer);
      if (!slot) return;
      // Ring step over six samples: after index 5 comes 0, overwriting the oldest. The count stops
      // at six.
      slot->history_newest = static_cast<std::uint8_t>((slot->history_newest + 1) % kHistory);
      slot->history[slot->history_newest] = Sample{event.dx, event.dy, t};
      if (slot->history_count < kHistory) ++slot->history_count;
      slot->dx = event.dx;
      slot->dy = event.dy;
      slot->vx = event.vx;
      slot->vy = event.vy;
      slot->last_ms = t;

      // The distance is taken from the down point and the flag is never cleared while the pointer
      // stays active, so sliding away and back does not become a tap. With the defaults the slop
      // is 2.5 x 6 = 15 pixels; an offset of (9, 12) is exactly 15 and still counts as still.
      // Comparing squares avoids a square root.
      if (!slot->moved) {
        const float ox = event.dx - slot->start_dx;
        const float oy = event.dy - slot->start_dy;
        const float slop = config.slop_mm * config.px_per_mm;
        if (ox * ox + oy * oy > slop * slop) {
          slot->moved = true;
          group_moved_ = true;
        }
      }

      if (event.phase == TouchPhase::move) {
        // This return comes after the slop check on purpose: movement in a multi-finger group must
        // still reach group_moved_, although it makes no drag.
        if (multi_active_) return;
        // A pointer that has fired its long press no longer starts a drag, however far it moves.
        if (slot->moved && !slot->long_pressed) {
          if (!slot->dragging) {
            slot->dragging = true;
            out.push_back(make(*slot, GestureKind::drag_begin, t));
          } else {
            out.push_back(make(*slot, GestureKind::drag_move, t));
          }
        }
        return;
      }
      if (!multi_active_) {
        // The up itself can be the first event beyond the slop, with no move before it. A
        // drag_begin is sent first so that the drag_end from release has its partner.
        if (slot->moved && !slot->long_pressed && !slot->dragging) {
          slot->dragging = true;
          out.push_back(make(*slot, GestureKind::drag_begin, t));
        }
        if (slot->dragging) {
          release(*slot, t, out);
        } else if (!slot->moved && !slot->long_pressed) {
          // There is no separate time limit for a tap: a still pointer counts as one unless its
          // long press has already fired, in which case the lift adds nothing.
          out.push_back(make(*slot, GestureKind::tap, t));
        }
      }

      // The slot is freed before counting, so the test below sees the remaining pointers. Its
      // fields stay readable and still feed the multi-finger tap.
      slot->active = false;
      if (active_count() > 0) return;
      // Reached by the last finger to lift. A group that held three or more fingers at its peak
      // reports three_finger_tap, with the real peak in fingers, so four fingers give that kind
      // with fingers set to 4.
      if (multi_active_ && !group_moved_ && t - group_start_ms_ <= config.multi_tap_ms) {
        Gesture g =
            make(*slot, max_fingers_ > 2 ? GestureKind::three_finger_tap : GestureKind::two_finger_tap, t);
        // Replaces the value from make, which counts from this pointer's own down, with the time
        // since the group's first down.
        g.duration_ms = t - group_start_ms_;
        g.fingers = static_cast<std::uint8_t>(max_fingers_);
        out.push_back(g);
      }
      close_group();
      return;
    }
    case TouchPhase::cancel: {
      Pointer* slot = find(event.pointer);
      if (!slot) return;
      // In a multi-finger group the cancels for drags and long presses were already sent when the
      // second finger landed, so none is sent again. A pointer that had produced nothing yet ends
      // silently.
      if (!multi_active_ && (slot->dragging || slot->long_pressed)) {
        out.push_back(make(*slot, GestureKind::cancel, t));
      }
      slot->active = false;
      if (active_count() == 0) close_group();
      return;
    }
  }
}

// The up of a dragging pointer: drag_end with the release velocity, and a
// swipe when the movement was long, fast and straight enough.
void GestureRecognizer::release(Pointer& slot, std::uint32_t t, std::vector<Gesture>& out) {
  // The reference sample is the oldest one that is at most 100 ms older
  // than the up (the newest sample is the up itself).
  const Sample* ref = &slot.history[slot.history_newest];
  // Walks backwards from the newest sample; adding kHistory keeps the index from going negative,
  // as in (1 + 6 - 3) % 6 = 4. The break at the first sample that is too old relies on samples
  // being stored in time order.
  for (int back = 1; back < slot.history_count; ++back) {
    const Sample& s = slot.history[(slot.history_newest + kHistory - back) % kHistory];
    if (t - s.t_ms > 100u) break;
    ref = &s;
  }
  const std::uint32_t dt = t - ref->t_ms;
  float vx = 0.0f;
  float vy = 0.0f;
  // When all the usable samples share the time of the up, the velocity stays zero instead of
  // dividing by zero, and the swipe test then fails. Otherwise 40 pixels in 50 ms gives 800
  // drawable pixels per second.
  if (dt != 0) {
    vx = (slot.dx - ref->x) * 1000.0f / static_cast<float>(dt);
    vy = (slot.dy - ref->y) * 1000.0f / static_cast<float>(dt);
  }
  Gesture end = make(slot, GestureKind::drag_end, t);
  // The gesture carries view pixels per second, so 800 becomes 200 at a scale of 0.25. The swipe
  // tests below keep using the unscaled drawable velocity, to match thresholds given in
  // millimetres.
  end.velocity_x = vx * config.view_scale;
  end.velocity_y = vy * config.view_scale;
  out.push_back(end);

  const float mx = slot.dx - slot.start_dx;
  const float my = slot.dy - slot.start_dy;
  const float ax = std::fabs(mx);
  const float ay = std::fabs(my);
  // With the defaults a swipe needs 8 x 6 = 48 pixels from start to end and 120 x 6 = 720 pixels
  // per second at release. It also needs one axis at least twice the other: (60, 30) passes, (60,
  // 40) does not.
  const bool far = std::sqrt(mx * mx + my * my) >= config.swipe_min_mm * config.px_per_mm;
  const bool fast = std::sqrt(vx * vx + vy * vy) >= config.px_per_mm * config.swipe_min_mm_per_s;
  const bool straight = ax >= 2.0f * ay || ay >= 2.0f * ax;
  if (!(far && fast && straight)) return;
  // The swipe follows its drag_end and copies its position, duration and velocity. Consumers
  // therefore see both for one movement.
  Gesture swipe = end;
  swipe.kind = GestureKind::swipe;
  if (ax > ay) {
    swipe.swipe = mx >= 0.0f ? SwipeDirection::right : SwipeDirection::left;
  } else {
    // Y grows downwards, so a positive offset is a downward swipe.
    swipe.swipe = my >= 0.0f ? SwipeDirection::down : SwipeDirection::up;
  }
  out.push_back(swipe);
}

// Fires at most one long press per touch, because long_pressed then excludes the slot. It depends
// on being called regularly: a still finger sends no events of its own.
void GestureRecognizer::advance(std::uint32_t now, std::vector<Gesture>& out) {
  if (multi_active_) return;
  for (Pointer& slot : slots_) {
    if (!slot.active || slot.moved || slot.long_pressed) continue;
    // A down stamped on one clock checked on the other can lie in the
    // future; read signed, that difference is negative and must not fire.
    const std::uint32_t elapsed = now - slot.down_ms;
    // For a down at 1000 checked at 990, elapsed is 4294967286, which passes the first comparison;
    // read signed it is -10 and fails the second.
    if (elapsed >= config.long_press_ms && static_cast<std::int32_t>(elapsed) >= 0) {
      slot.long_pressed = true;
      out.push_back(make(slot, GestureKind::long_press, now));
    }
  }
}

// Drops all the pointers at once. Those that had a drag or long press under way outside a
// multi-finger group get a cancel; a touch that might still have become a tap vanishes without a
// gesture.
void GestureRecognizer::cancel_all(std::uint32_t now, std::vector<Gesture>& out) {
  for (Pointer& slot : slots_) {
    if (!slot.active) continue;
    if (!multi_active_ && (slot.dragging || slot.long_pressed))
      out.push_back(make(slot, GestureKind::cancel, now));
    slot.active = false;
  }
  close_group();
}

void GestureRecognizer::snapshot(std::vector<TouchPointSnapshot>& out) const {
  out.clear();
  for (const Pointer& slot : slots_) {
    if (!slot.active) continue;
    TouchPointSnapshot p;
    p.pointer = slot.id;
    p.x = slot.vx;
    p.y = slot.vy;
    p.drawable_x = slot.dx;
    p.drawable_y = slot.dy;
    p.start_x = slot.start_vx;
    p.start_y = slot.start_vy;
    p.down_ms = slot.down_ms;
    p.moved = slot.moved;
    p.long_pressed = slot.long_pressed;
    out.push_back(p);
  }
}

// ---------------------------------------------------------------------------
// Hub

TouchHub& TouchHub::instance() {
  // Built on the first call; C++ makes that initialisation safe when several threads arrive
  // together.
  static TouchHub hub;
  return hub;
}

// The rings get their full size here because entries are written by index and not appended.
// Calling the _locked method without the lock is fine in a constructor, as no other thread can
// reach the object yet.
TouchHub::TouchHub() : event_ring_(kEventRing), gesture_ring_(kGestureRing), synth_ring_(kSynthRing) {
  update_config_locked();
}

// Rewrites the two values derived from the presentation and leaves timing and swipe limits alone.
// The floor of 0.5 keeps the slop and swipe thresholds above zero when the reported density is
// zero or negative.
void TouchHub::update_config_locked() {
  GestureConfig& c = recognizer_.config;
  c.px_per_mm = presentation_.px_per_mm > 0.5f ? presentation_.px_per_mm : 0.5f;
  c.view_scale = presentation_.layout_width >= 1 ? static_cast<float>(presentation_.view_width) /
                                                       static_cast<float>(presentation_.layout_width)
                                                 : 0.25f;
}

void TouchHub::submit(TouchEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  submit_locked(event);
}

void TouchHub::submit_locked(TouchEvent event) {
  event.seq = next_event_seq_++;
  // Sequence numbers start at 1, so seq 1 sits in slot 0 and seq 8193 overwrites it. The mask
  // replaces a modulo and works because the ring size is a power of two.
  event_ring_[(event.seq - 1) & (kEventRing - 1)] = event;
  ++events_total_;
  queued_events_.push_back(event);
  // Bounds the queue if events keep arriving while nobody drains; the oldest are lost first.
  keep_newest(queued_events_, kEventRing);
  scratch_.clear();
  recognizer_.on_event(event, scratch_);
  push_gestures_locked(scratch_);
}

// Lets a ready-made gesture skip the recognizer but still get a sequence number, a log entry and
// its place in the queues.
void TouchHub::submit_gesture(Gesture gesture) {
  std::lock_guard<std::mutex> lock(mutex_);
  scratch_.clear();
  scratch_.push_back(gesture);
  push_gestures_locked(scratch_);
}

void TouchHub::push_gestures_locked(std::vector<Gesture>& gestures) {
  if (gestures.empty()) return;
  for (Gesture& g : gestures) {
    g.seq = next_gesture_seq_++;
    gesture_ring_[(g.seq - 1) & (kGestureRing - 1)] = g;
    ++gestures_total_;
    queued_gestures_.push_back(g);
    // A three-finger tap has no claim bit, so it goes to the host regardless. A long press or back
    // goes there unless the game has claimed it. Either way the gesture also stays in the frame
    // queue and the log.
    const bool host_action = g.kind == GestureKind::three_finger_tap ||
                             (g.kind == GestureKind::long_press && !(claims_ & kClaimLongPress)) ||
                             (g.kind == GestureKind::back && !(claims_ & kClaimBack));
    if (host_action) host_action_queue_.push_back(g);
  }
  keep_newest(queued_gestures_, kGestureRing);
  keep_newest(host_action_queue_, kHostActionCap);
}

void TouchHub::advance(std::uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // During a script the drain fires long presses on the script clock.
  if (script_clock_running_ || recognizer_.multi_active()) return;
  scratch_.clear();
  recognizer_.advance(now, scratch_);
  push_gestures_locked(scratch_);
}

void TouchHub::cancel_all(std::uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  scratch_.clear();
  recognizer_.cancel_all(now, scratch_);
  push_gestures_locked(scratch_);
}

std::vector<Gesture> TouchHub::take_host_actions() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Gesture> out = std::move(host_action_queue_);
  // A moved-from vector has an unspecified content, so the clear is what makes the queue
  // dependably empty.
  host_action_queue_.clear();
  return out;
}

// Fills in both coordinate spaces from whichever one the step is written in, so a scripted event
// looks like any other to the recognizer.
void TouchHub::take_in_step_locked(const TouchScriptStep& step, std::uint32_t t_ms) {
  TouchEvent e;
  e.t_ms = t_ms;
  e.pointer = step.pointer;
  e.phase = step.phase;
  e.source = TouchSource::tcp;
  if (step.drawable) {
    e.dx = step.x;
    e.dy = step.y;
    e.in_view = touch_drawable_to_view(presentation_, step.x, step.y, &e.vx, &e.vy);
  } else {
    e.vx = step.x;
    e.vy = step.y;
    touch_view_to_drawable(presentation_, step.x, step.y, &e.dx, &e.dy);
    e.in_view = step.x >= 0.0f && step.y >= 0.0f && step.x < static_cast<float>(presentation_.view_width) &&
                step.y < static_cast<float>(presentation_.view_height);
  }
  // Uses the _locked form because drain already holds the mutex; calling submit here would lock it
  // twice.
  submit_locked(e);
}

TouchDrainResult TouchHub::drain(std::uint64_t frame, std::uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t t = now;
  if (!script_queue_.empty()) {
    std::uint64_t elapsed = 0;
    // The first drain after queue_script fixes the script's frame zero. If an earlier script's
    // clock is still running, the new one continues from it, so pointers left down do not see time
    // jump.
    if (!script_started_) {
      script_started_ = true;
      script_start_frame_ = frame;
      script_base_ms_ = script_clock_running_ ? script_clock_ms_ : now;
      script_clock_running_ = true;
    } else {
      elapsed = frame - script_start_frame_;
    }
    // Rounded half away from zero, then reduced modulo 2^32 like the clock
    // (fmod is exact, so the cast never sees a value out of range).
    const double offset = std::round(static_cast<double>(elapsed) * kScriptFrameMs);
    // The offset comes from the total of elapsed frames, so rounding errors do not add up: 100
    // frames give 1674 ms, where 17 ms per frame would give 1700.
    const auto offset_ms = static_cast<std::uint32_t>(std::fmod(offset, 4294967296.0));
    script_clock_ms_ = script_base_ms_ + offset_ms;
    t = script_clock_ms_;
    // Plays every step that is due, so a jump in the frame number catches up in one drain, with
    // all those steps stamped with the same time.
    while (!script_queue_.empty() && script_queue_.front().frame <= elapsed) {
      const TouchScriptStep step = script_queue_.front();
      script_queue_.pop_front();
      take_in_step_locked(step, t);
    }
  }
  // Also entered by the drain that has just played the last step, so its long-press check already
  // runs 17 ms after that step.
  if (script_queue_.empty()) {
    if (script_clock_running_) {
      // A spent script keeps its clock until its last pointer has lifted, so
      // touch times never jump between the two clocks mid-gesture.
      script_clock_ms_ += 17;
      t = script_clock_ms_;
      // The clock is released for the next drain; this one still finishes on script time.
      if (recognizer_.active_count() == 0) script_clock_running_ = false;
    } else {
      t = now;
    }
  }
  scratch_.clear();
  recognizer_.advance(t, scratch_);
  push_gestures_locked(scratch_);

  for (TouchEvent& e : queued_events_) {
    e.frame = frame;
    TouchEvent& copy = event_ring_[(e.seq - 1) & (kEventRing - 1)];
    // The sequence check makes sure the ring slot still holds this very entry before its frame is
    // written. Entries trimmed from the queue before the drain are not stamped.
    if (copy.seq == e.seq) copy.frame = frame;
  }
  for (Gesture& g : queued_gestures_) {
    g.frame = frame;
    Gesture& copy = gesture_ring_[(g.seq - 1) & (kGestureRing - 1)];
    if (copy.seq == g.seq) copy.frame = frame;
  }
  TouchDrainResult result;
  result.events = std::move(queued_events_);
  result.gestures = std::move(queued_gestures_);
  queued_events_.clear();
  queued_gestures_.clear();
  // Taken after the steps and the long-press check, so the points show the state at the end of
  // this drain.
  recognizer_.snapshot(result.points);
  result.clock_ms = t;
  return result;
}

// Replaces whatever steps were still pending. The sort is stable so that steps for the same frame
// keep the caller's order, such as a down before its up, and drain relies on the sorted order to
// stop at the first step not yet due. The script clock is left as it is.
void TouchHub::queue_script(std::vector<TouchScriptStep> steps) {
  std::stable_sort(steps.begin(), steps.end(),
                   [](const TouchScriptStep& a, const TouchScriptStep& b) { return a.frame < b.frame; });
  std::lock_guard<std::mutex> lock(mutex_);
  script_queue_.assign(steps.begin(), steps.end());
  script_started_ = false;
}

// Remains true after the last step while the script clock still waits for pointers to lift.
bool TouchHub::script_active() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !script_queue_.empty() || script_clock_running_;
}

void TouchHub::record_key_synth(const KeySynthSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The running total doubles as the write index, and key_synth_json uses the same numbering to
  // find the samples again.
  synth_ring_[synth_total_ & (kSynthRing - 1)] = sample;
  ++synth_total_;
}

// The new mapping applies to conversions from now on; view positions already stored for active
// pointers are not recomputed.
void TouchHub::set_presentation(const TouchPresentation& presentation) {
  std::lock_guard<std::mutex> lock(mutex_);
  presentation_ = presentation;
  update_config_locked();
}

TouchPresentation TouchHub::presentation() {
  std::lock_guard<std::mutex> lock(mutex_);
  return presentation_;
}

// Takes effect for gestures pushed from now on; host actions already queued stay queued.
void TouchHub::set_claims(std::uint32_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  claims_ = mask;
}

std::uint32_t TouchHub::claims() {
  std::lock_guard<std::mutex> lock(mutex_);
  return claims_;
}

// The long-press time also applies to pointers already down, since it is compared afresh at each
// check.
void TouchHub::set_timing(std::uint32_t hold_ms, std::uint32_t long_press_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  recognizer_.config.hold_ms = hold_ms;
  recognizer_.config.long_press_ms = long_press_ms;
  update_config_locked();
}

GestureConfig TouchHub::gesture_config() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recognizer_.config;
}

std::vector<TouchPointSnapshot> TouchHub::points() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TouchPointSnapshot> out;
  recognizer_.snapshot(out);
  return out;
}

bool TouchHub::drawable_to_view(float x, float y, float* out_x, float* out_y) {
  std::lock_guard<std::mutex> lock(mutex_);
  return touch_drawable_to_view(presentation_, x, y, out_x, out_y);
}

void TouchHub::view_to_drawable(float x, float y, float* out_x, float* out_y) {
  std::lock_guard<std::mutex> lock(mutex_);
  touch_view_to_drawable(presentation_, x, y, out_x, out_y);
}

std::string TouchHub::status_json() {
  std::lock_guard<std::mutex> lock(mutex_);
  const TouchPresentation& p = presentation_;
  char buf[768];
  std::snprintf(
      buf, sizeof buf,
      "{\"ok\":true,\"claims\":%u,\"active_pointers\":%zu,\"script_pending\":%zu,\"script_clock\":%s,"
      "\"events\":%llu,\"gestures\":%llu,\"synth_frames\":%llu,\"drawable\":[%d,%d],"
      "\"layout\":[%d,%d,%d,%d],\"view\":[%d,%d],\"margins\":[%u,%u,%u,%u],\"px_per_mm\":%.3f,"
      "\"insets\":[%d,%d,%d,%d]}",
      claims_, static_cast<std::size_t>(recognizer_.active_count()), script_queue_.size(),
      bool_text(script_clock_running_), static_cast<unsigned long long>(events_total_),
      static_cast<unsigned long long>(gestures_total_), static_cast<unsigned long long>(synth_total_),
      p.drawable_width, p.drawable_height, p.layout_x, p.layout_y, p.layout_width, p.layout_height,
      p.view_width, p.view_height, p.margin_left, p.margin_right, p.margin_top, p.margin_bottom,
      d(p.px_per_mm), p.insets[0], p.insets[1], p.insets[2], p.insets[3]);
  return buf;
}

std::string TouchHub::events_json(std::uint64_t since, std::uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t newest = next_event_seq_ - 1;
  // With 10000 events logged, the oldest still held is 10000 - 8191 = 1809. An empty log reports
  // 0.
  const std::uint64_t oldest = newest == 0 ? 0 : (newest <= kEventRing ? 1 : newest - (kEventRing - 1));
  // A limit of 0 asks for the default page size, not for an empty page.
  if (limit == 0) limit = 512;
  std::string out;
  char buf[512];
  std::snprintf(buf, sizeof buf, "{\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"newest\":%llu,\"events\":[",
                static_cast<unsigned long long>(events_total_), static_cast<unsigned long long>(oldest),
                static_cast<unsigned long long>(newest));
  out += buf;
  page(since, limit, oldest, newest, [&](std::uint64_t seq, const char* sep) {
    const TouchEvent& e = event_ring_[(seq - 1) & (kEventRing - 1)];
    std::snprintf(
        buf, sizeof buf,
        "%s{\"seq\":%llu,\"t_ms\":%u,\"frame\":%llu,\"pointer\":%d,\"phase\":\"%s\",\"source\":\"%s\","
        "\"dx\":%.1f,\"dy\":%.1f,\"vx\":%.2f,\"vy\":%.2f,\"in_view\":%s}",
        sep, static_cast<unsigned long long>(e.seq), e.t_ms, static_cast<unsigned long long>(e.frame),
        e.pointer, touch_phase_name(e.phase), touch_source_name(e.source), d(e.dx), d(e.dy), d(e.vx), d(e.vy),
        bool_text(e.in_view));
    out += buf;
  });
  out += "]}";
  return out;
}

std::string TouchHub::gestures_json(std::uint64_t since, std::uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t newest = next_gesture_seq_ - 1;
  // With 5000 gestures logged, the oldest still held is 5000 - 4095 = 905.
  const std::uint64_t oldest = newest <= kGestureRing ? 1 : newest - (kGestureRing - 1);
  if (limit == 0) limit = 512;
  std::string out;
  char buf[768];
  std::snprintf(buf, sizeof buf, "{\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"newest\":%llu,\"gestures\":[",
                static_cast<unsigned long long>(gestures_total_), static_cast<unsigned long long>(oldest),
                static_cast<unsigned long long>(newest));
  out += buf;
  page(since, limit, oldest, newest, [&](std::uint64_t seq, const char* sep) {
    const Gesture& g = gesture_ring_[(seq - 1) & (kGestureRing - 1)];
    std::snprintf(
        buf, sizeof buf,
        "%s{\"seq\":%llu,\"kind\":\"%s\",\"t_ms\":%u,\"frame\":%llu,\"pointer\":%d,\"x\":%.2f,\"y\":%.2f,"
        "\"start_x\":%.2f,\"start_y\":%.2f,\"velocity_x\":%.1f,\"velocity_y\":%.1f,\"duration_ms\":%u,"
        "\"swipe\":\"%s\",\"fingers\":%u,\"start_in_view\":%s,\"source\":\"%s\"}",
        sep, static_cast<unsigned long long>(g.seq), gesture_kind_name(g.kind), g.t_ms,
        static_cast<unsigned long long>(g.frame), g.pointer, d(g.x), d(g.y), d(g.start_x), d(g.start_y),
        d(g.velocity_x), d(g.velocity_y), g.duration_ms, swipe_direction_name(g.swipe),
        static_cast<unsigned>(g.fingers), bool_text(g.start_in_view), touch_source_name(g.source));
    out += buf;
  });
  out += "]}";
  return out;
}

// Filters by frame number and includes since_frame itself, unlike the event and gesture logs,
// where since names the last entry already seen.
std::string TouchHub::key_synth_json(std::uint64_t since_frame, std::uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (limit == 0) limit = 1024;
  std::string out;
  char buf[160];
  std::snprintf(buf, sizeof buf, "{\"ok\":true,\"total\":%llu,\"samples\":[",
                static_cast<unsigned long long>(synth_total_));
  out += buf;
  // With 20000 samples recorded, the ring still holds numbers 3616 to 19999.
  const std::uint64_t first = synth_total_ > kSynthRing ? synth_total_ - kSynthRing : 0;
  std::uint64_t listed = 0;
  for (std::uint64_t n = first; n < synth_total_ && listed < limit; ++n) {
    const KeySynthSample& s = synth_ring_[n & (kSynthRing - 1)];
    if (s.frame < since_frame) continue;
    std::snprintf(buf, sizeof buf, "%s{\"frame\":%llu,\"host\":%u,\"synth\":%u,\"composed\":%u}",
                  listed == 0 ? "" : ",", static_cast<unsigned long long>(s.frame),
                  static_cast<unsigned>(s.host), static_cast<unsigned>(s.synth),
                  static_cast<unsigned>(s.composed));
    out += buf;
    // Counts listed samples alone, so those skipped by the frame filter use up none of the limit
    // and do not upset the commas.
    ++listed;
  }
  out += "]}";
  return out;
}

// The mutex must not be held around these calls, since each takes it itself. The parts can
// therefore disagree slightly when input arrives between them. The ring sizes as limits ask for
// the whole of each log.
std::string TouchHub::diagnostics_json() {
  // Four consecutive snapshots, each under its own lock spell.
  std::string out = "{\"status\":";
  out += status_json();
  out += ",\"events\":";
  out += events_json(0, kEventRing);
  out += ",\"gestures\":";
  out += gestures_json(0, kGestureRing);
  out += ",\"key_synth\":";
  out += key_synth_json(0, kSynthRing);
  out += "}";
  return out;
}

void TouchHub::reset_for_tests() {
  std::lock_guard<std::mutex> lock(mutex_);
  scratch_.clear();
  // Releases pointers still down; the cancels this produces are discarded by the second clear. The
  // presentation and the gesture timing are not reset.
  recognizer_.cancel_all(0, scratch_);
  scratch_.clear();
  next_event_seq_ = 1;
  next_gesture_seq_ = 1;
  events_total_ = 0;
  gestures_total_ = 0;
  synth_total_ = 0;
  std::fill(event_ring_.begin(), event_ring_.end(), TouchEvent{});
  std::fill(gesture_ring_.begin(), gesture_ring_.end(), Gesture{});
  std::fill(synth_ring_.begin(), synth_ring_.end(), KeySynthSample{});
  queued_events_.clear();
  queued_gestures_.clear();
  host_action_queue_.clear();
  script_queue_.clear();
  script_started_ = false;
  script_clock_running_ = false;
  claims_ = 0;
}

}  // namespace korvane
