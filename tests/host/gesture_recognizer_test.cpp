/*
 * Feeds timed touch sequences to a GestureRecognizer and compares the gestures it emits, in order,
 * with short text lines. Each step becomes a TouchEvent or a direct call to advance or cancel_all,
 * and one recognizer sees the whole sequence, so slots, drags and finger groups carry over from
 * step to step. Time comes only from the steps, never from a clock. Two further tests look at
 * fields the text leaves out, namely positions in both coordinate spaces and the snapshot of live
 * pointers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/touch_input.h"

namespace {

using korvane::Gesture;
using korvane::GestureKind;
using korvane::GestureRecognizer;
using korvane::TouchEvent;
using korvane::TouchPhase;

// One step of a timed sequence: a pointer event in drawable pixels, or a
// long-press check / cancel of everything at time t.
enum class Op { down, move, up, cancel, advance, cancel_all };

// For advance and cancel_all only op and t are used; the pointer given with them has no effect,
// and the position can be left at its default.
struct Step {
  Op op;
  std::int32_t pointer;
  std::uint32_t t;
  float x = 0.0f;
  float y = 0.0f;
};

// The expected list is complete and ordered: a gesture too many fails the case just like a missing
// one, and an empty list means that nothing may be emitted.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};

// The default presentation: 960 x 640 drawable over a 240 x 160 view.
TouchEvent event(const Step& s) {
  TouchEvent e;
  e.pointer = s.pointer;
  e.t_ms = s.t;
  e.dx = s.x;
  e.dy = s.y;
  e.vx = s.x / 4.0f;
  e.vy = s.y / 4.0f;
  // The right and bottom edges are outside: drawable x 959 gives 239.75 and is in view, while 960
  // gives 240 and is not.
  e.in_view = e.vx >= 0 && e.vy >= 0 && e.vx < 240 && e.vy < 160;
  switch (s.op) {
    case Op::down:
      e.phase = TouchPhase::down;
      break;
    case Op::move:
      e.phase = TouchPhase::move;
      break;
    case Op::up:
      e.phase = TouchPhase::up;
      break;
    // Only Op::cancel gets here, because run handles advance and cancel_all before it would build
    // an event.
    default:
      e.phase = TouchPhase::cancel;
      break;
  }
  return e;
}

// Turns a gesture into text, adding finger count, velocity and swipe direction only when they
// differ from the plain case. An expected line without them therefore also asserts one finger,
// zero velocity and no swipe.
std::string describe(const Gesture& g) {
  char buf[200];
  // The duration of a drag or long press runs from that pointer's own down, but that of a
  // multi-finger tap from the first down of the group. In the two-finger case pointer 1 lands at
  // 150 and lifts at 400, yet dur is 400.
  std::snprintf(buf, sizeof buf, "%s p=%d t=%u dur=%u", korvane::gesture_kind_name(g.kind), g.pointer, g.t_ms,
                g.duration_ms);
  std::string s = buf;
  if (g.fingers != 1) s += " fingers=" + std::to_string(g.fingers);
  if (g.velocity_x != 0.0f || g.velocity_y != 0.0f) {
    // Velocity is in view pixels per second, rounded to whole numbers so that float noise does not
    // reach the comparison.
    std::snprintf(buf, sizeof buf, " v=(%.0f,%.0f)", g.velocity_x, g.velocity_y);
    s += buf;
  }
  if (g.swipe != korvane::SwipeDirection::none)
    s += std::string(" ") + korvane::swipe_direction_name(g.swipe);
  return s;
}

// Plays the steps through a fresh recognizer, so no case depends on another. Calls append to the
// same vector, which keeps gestures of different steps in the order they were emitted.
std::vector<std::string> run(const std::vector<Step>& steps) {
  GestureRecognizer r;
  std::vector<Gesture> out;
  for (const Step& s : steps) {
    if (s.op == Op::advance) {
      // Long presses fire only from this call: a pointer held for 2000 ms without a check still
      // ends as a tap. The time may lie before the down, as with a check at 50 and a down at 100;
      // the difference must then count as -50, since an unsigned one would wrap and fire at once.
      r.advance(s.t, out);
    } else if (s.op == Op::cancel_all) {
      // Emits a cancel only for a pointer that is dragging or has fired its long press, and drops
      // the others silently. In the cancel_all case the call at 40 gives nothing, because the
      // second finger at 30 has already cancelled the drag.
      r.cancel_all(s.t, out);
    } else {
      r.on_event(event(s), out);
    }
  }
  std::vector<std::string> text;
  for (const Gesture& g : out) {
    // The recognizer is expected to leave seq and frame at zero, so a value in either would mean
    // that it had started numbering gestures itself.
    EXPECT_EQ(g.seq, 0u);
    EXPECT_EQ(g.frame, 0u);
    text.push_back(describe(g));
  }
  return text;
}

// 6 px/mm and a 2.5 mm slop: 15 drawable pixels; the view is a quarter of the
// drawable, so a velocity of -2,000 drawable px/s reads -500 in the view.
const std::vector<Case> kCases = {
    {"a move of exactly the slop is still a tap",
     {{Op::down, 0, 1000, 100, 100}, {Op::up, 0, 1080, 115, 100}},
     {"tap p=0 t=1080 dur=80"}},
    {"a move one pixel past the slop is a drag",
     {{Op::down, 0, 1000, 100, 100}, {Op::up, 0, 1080, 116, 100}},
     {"drag_begin p=0 t=1080 dur=80", "drag_end p=0 t=1080 dur=80 v=(50,0)"}},
    {"moves give drag_begin on leaving the slop and drag_move after",
     {{Op::down, 3, 0, 100, 100},
      {Op::move, 3, 10, 110, 100},
      {Op::move, 3, 20, 130, 100},
      {Op::move, 3, 30, 140, 100},
      {Op::up, 3, 40, 140, 100}},
     {"drag_begin p=3 t=20 dur=20", "drag_move p=3 t=30 dur=30", "drag_end p=3 t=40 dur=40 v=(250,0)"}},
    {"a still pointer held without a check is a tap",
     {{Op::down, 0, 0, 100, 100}, {Op::up, 0, 2000, 100, 100}},
     {"tap p=0 t=2000 dur=2000"}},
    {"a check at the long-press time fires once and silences the up",
     {{Op::down, 0, 0, 100, 100},
      {Op::advance, 0, 449},
      {Op::advance, 0, 450},
      {Op::advance, 0, 900},
      {Op::move, 0, 1000, 200, 100},
      {Op::up, 0, 2000, 200, 100}},
     {"long_press p=0 t=450 dur=450"}},
    {"a check before the down, read signed, never fires",
     {{Op::down, 0, 100, 100, 100}, {Op::advance, 0, 50}, {Op::up, 0, 120, 100, 100}},
     {"tap p=0 t=120 dur=20"}},
    {"a fast flick left is a swipe from the up alone",
     {{Op::down, 0, 0, 500, 300}, {Op::up, 0, 50, 400, 300}},
     {"drag_begin p=0 t=50 dur=50", "drag_end p=0 t=50 dur=50 v=(-500,0)",
      "swipe p=0 t=50 dur=50 v=(-500,0) left"}},
    {"a fast flick upwards is an up swipe",
     {{Op::down, 0, 0, 300, 500}, {Op::move, 0, 20, 305, 450}, {Op::up, 0, 50, 310, 400}},
     {"drag_begin p=0 t=20 dur=20", "drag_end p=0 t=50 dur=50 v=(50,-500)",
      "swipe p=0 t=50 dur=50 v=(50,-500) up"}},
    {"a release after resting over 100 ms has no velocity and no swipe",
     {{Op::down, 0, 0, 500, 300}, {Op::move, 0, 40, 400, 300}, {Op::up, 0, 200, 400, 300}},
     {"drag_begin p=0 t=40 dur=40", "drag_end p=0 t=200 dur=200"}},
    {"the velocity reaches back only through samples at most 100 ms old",
     {{Op::down, 0, 0, 0, 300},
      {Op::move, 0, 50, 100, 300},
      {Op::move, 0, 150, 200, 300},
      {Op::move, 0, 200, 400, 300},
      {Op::up, 0, 250, 600, 300}},
     {"drag_begin p=0 t=50 dur=50", "drag_move p=0 t=150 dur=150", "drag_move p=0 t=200 dur=200",
      "drag_end p=0 t=250 dur=250 v=(1000,0)", "swipe p=0 t=250 dur=250 v=(1000,0) right"}},
    {"a diagonal flick is no swipe",
     {{Op::down, 0, 0, 500, 300}, {Op::up, 0, 50, 400, 200}},
     {"drag_begin p=0 t=50 dur=50", "drag_end p=0 t=50 dur=50 v=(-500,-500)"}},
    {"a slow drag is no swipe",
     {{Op::down, 0, 0, 500, 300}, {Op::up, 0, 100, 560, 300}},
     {"drag_begin p=0 t=100 dur=100", "drag_end p=0 t=100 dur=100 v=(150,0)"}},
    {"two still fingers make one two-finger tap named after the last lift",
     {{Op::down, 0, 0, 100, 100},
      {Op::down, 1, 150, 300, 100},
      {Op::up, 0, 300, 100, 100},
      {Op::up, 1, 400, 300, 100}},
     {"two_finger_tap p=1 t=400 dur=400 fingers=2"}},
    {"a second finger 201 ms late gives nothing",
     {{Op::down, 0, 0, 100, 100},
      {Op::down, 1, 201, 300, 100},
      {Op::up, 0, 300, 100, 100},
      {Op::up, 1, 400, 300, 100}},
     {}},
    {"a last lift 451 ms after the first down gives nothing",
     {{Op::down, 0, 0, 100, 100},
      {Op::down, 1, 150, 300, 100},
      {Op::up, 0, 300, 100, 100},
      {Op::up, 1, 451, 300, 100}},
     {}},
    {"a finger leaving its slop spoils the multi-finger tap",
     {{Op::down, 0, 0, 100, 100},
      {Op::down, 1, 50, 300, 100},
      {Op::move, 1, 80, 330, 100},
      {Op::up, 0, 100, 100, 100},
      {Op::up, 1, 120, 330, 100}},
     {}},
    {"four fingers make a three-finger tap with four fingers",
     {{Op::down, 0, 0, 100, 100},
      {Op::down, 1, 10, 200, 100},
      {Op::down, 2, 20, 300, 100},
      {Op::down, 3, 30, 400, 100},
      {Op::up, 2, 100, 300, 100},
      {Op::up, 0, 110, 100, 100},
      {Op::up, 3, 120, 400, 100},
      {Op::up, 1, 130, 200, 100}},
     {"three_finger_tap p=1 t=130 dur=130 fingers=4"}},
    {"a second finger cancels a drag and no drag follows until all lift",
     {{Op::down, 0, 0, 100, 100},
      {Op::move, 0, 20, 150, 100},
      {Op::down, 1, 40, 400, 100},
      {Op::move, 0, 60, 200, 100},
      {Op::up, 0, 80, 250, 100},
      {Op::up, 1, 100, 400, 100},
      {Op::down, 0, 200, 100, 100},
      {Op::move, 0, 220, 150, 100}},
     {"drag_begin p=0 t=20 dur=20", "cancel p=0 t=40 dur=40", "drag_begin p=0 t=220 dur=20"}},
    {"a second finger cancels a long press, and checks are off while both are down",
     {{Op::down, 0, 0, 100, 100},
      {Op::advance, 0, 500},
      {Op::down, 1, 600, 400, 100},
      {Op::advance, 0, 2000},
      {Op::up, 1, 2100, 400, 100},
      {Op::up, 0, 2200, 100, 100}},
     {"long_press p=0 t=500 dur=500", "cancel p=0 t=600 dur=600"}},
    {"a cancel of a still pointer gives nothing and closes the group",
     {{Op::down, 0, 0, 100, 100},
      {Op::cancel, 0, 10, 100, 100},
      {Op::down, 1, 500, 100, 100},
      {Op::down, 2, 520, 300, 100},
      {Op::up, 1, 600, 100, 100},
      {Op::up, 2, 650, 300, 100}},
     {"two_finger_tap p=2 t=650 dur=150 fingers=2"}},
    {"a cancel of a dragging pointer gives cancel at the slot's last position",
     {{Op::down, 0, 0, 100, 100}, {Op::move, 0, 20, 150, 100}, {Op::cancel, 0, 30, 999, 999}},
     {"drag_begin p=0 t=20 dur=20", "cancel p=0 t=30 dur=30"}},
    {"a cancelled last finger never yields a multi-finger tap",
     {{Op::down, 0, 0, 100, 100},
      {Op::down, 1, 10, 300, 100},
      {Op::up, 0, 50, 100, 100},
      {Op::cancel, 1, 60, 300, 100}},
     {}},
    {"cancel_all cancels drags and long presses only",
     {{Op::down, 0, 0, 100, 100},
      {Op::move, 0, 20, 150, 100},
      {Op::down, 5, 30, 500, 500},
      {Op::cancel_all, 0, 40},
      {Op::down, 1, 100, 100, 100},
      {Op::advance, 0, 600},
      {Op::down, 2, 700, 700, 100},
      {Op::cancel_all, 0, 710},
      {Op::up, 1, 720, 100, 100},
      {Op::down, 3, 800, 100, 100},
      {Op::move, 3, 820, 150, 100},
      {Op::cancel_all, 0, 830}},
     {"drag_begin p=0 t=20 dur=20", "cancel p=0 t=30 dur=30", "long_press p=1 t=600 dur=500",
      "cancel p=1 t=700 dur=600", "drag_begin p=3 t=820 dur=20", "cancel p=3 t=830 dur=30"}},
    {"events for unknown pointers and an eleventh finger are ignored",
     {{Op::move, 7, 0, 100, 100}, {Op::up, 7, 5, 100, 100}, {Op::down, 0, 10, 0, 0}, {Op::down, 1, 10, 0, 0},
      {Op::down, 2, 10, 0, 0},    {Op::down, 3, 10, 0, 0},  {Op::down, 4, 10, 0, 0}, {Op::down, 5, 10, 0, 0},
      {Op::down, 6, 10, 0, 0},    {Op::down, 7, 10, 0, 0},  {Op::down, 8, 10, 0, 0}, {Op::down, 9, 10, 0, 0},
      {Op::down, 10, 10, 0, 0},   {Op::up, 10, 20, 0, 0},   {Op::up, 0, 30, 0, 0},   {Op::up, 1, 30, 0, 0},
      {Op::up, 2, 30, 0, 0},      {Op::up, 3, 30, 0, 0},    {Op::up, 4, 30, 0, 0},   {Op::up, 5, 30, 0, 0},
      {Op::up, 6, 30, 0, 0},      {Op::up, 7, 30, 0, 0},    {Op::up, 8, 30, 0, 0},   {Op::up, 9, 40, 0, 0}},
     {"three_finger_tap p=9 t=40 dur=30 fingers=10"}},
};

// The velocity case shows the 100 ms window at work. At the up, time 250 and x 600, the oldest
// usable sample is the one at 150 with x 200: 400 pixels in 100 ms is 4000 drawable pixels per
// second, or 1000 in the view. Reaching back to the sample at 50 would give 625 instead.
TEST(GestureRecognizer, TimedSequencesGiveTheirGestures) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // In the last case ten pointers fill the recognizer, so the down and the up of pointer 10 are
    // both ignored. The remaining lifts make one tap with fingers=10, lasting from the shared down
    // at 10 to the last lift at 40.
    EXPECT_EQ(run(c.steps), c.expected);
  }
}

TEST(GestureRecognizer, GesturesCarryBothSpacesAndTheStartPoint) {
  GestureRecognizer r;
  std::vector<Gesture> out;
  r.on_event(event({Op::down, 4, 0, 500, 300}), out);
  r.on_event(event({Op::up, 4, 50, 400, 300}), out);
  // The up alone yields drag_begin, drag_end and swipe, because the pointer leaves its slop only
  // there. The swipe is last, hence index 2 below.
  ASSERT_EQ(out.size(), 3u);
  const Gesture& swipe = out[2];
  // View positions are drawable ones divided by 4: the end (400, 300) becomes (100, 75) and the
  // start x 500 becomes 125. The start must survive the jump to the end position.
  EXPECT_EQ(swipe.x, 100.0f);
  EXPECT_EQ(swipe.y, 75.0f);
  EXPECT_EQ(swipe.start_x, 125.0f);
  EXPECT_EQ(swipe.drawable_x, 400.0f);
  EXPECT_EQ(swipe.drawable_start_x, 500.0f);
  EXPECT_EQ(swipe.drawable_start_y, 300.0f);
  EXPECT_TRUE(swipe.start_in_view);
  EXPECT_EQ(swipe.source, korvane::TouchSource::finger);
}

TEST(GestureRecognizer, SnapshotListsLivePointersInSlotOrder) {
  GestureRecognizer r;
  std::vector<Gesture> out;
  r.on_event(event({Op::down, 8, 5, 100, 100}), out);
  r.on_event(event({Op::down, 2, 6, 300, 100}), out);
  r.on_event(event({Op::up, 8, 7, 100, 100}), out);
  r.on_event(event({Op::down, 9, 8, 40, 40}), out);  // reuses the first slot
  r.on_event(event({Op::move, 2, 9, 360, 100}), out);
  // Begins with three elements so that the size check also proves that snapshot replaces the old
  // contents instead of adding to them.
  std::vector<korvane::TouchPointSnapshot> points(3);
  r.snapshot(points);
  ASSERT_EQ(points.size(), 2u);
  // Pointer 9 went down after pointer 2 but is listed first, since it took the slot freed by
  // pointer 8. Order in a snapshot says nothing about age.
  EXPECT_EQ(points[0].pointer, 9);
  EXPECT_EQ(points[0].down_ms, 8u);
  EXPECT_EQ(points[1].pointer, 2);
  // The move from 300 to 360 is 60 drawable pixels, well past the 15 pixel slop. In view units it
  // runs from 75 to 90.
  EXPECT_TRUE(points[1].moved);
  EXPECT_EQ(points[1].x, 90.0f);
  EXPECT_EQ(points[1].start_x, 75.0f);
  EXPECT_EQ(r.active_count(), 2);
}

}  // namespace
