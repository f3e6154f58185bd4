/*
 * Drives the process-wide touch hub from outside: tests feed it pointer events, ready-made
 * gestures or scripted steps, then compare the JSON documents, drain results and host actions that
 * come out. Submitted items are numbered and wait in bounded queues until a drain stamps them with
 * a frame, while the logs go on holding them. Time is passed in through advance and drain, so
 * limits are checked to the millisecond without sleeping. The last test runs submissions and
 * drains on two threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/touch_input.h"

namespace {

using korvane::Gesture;
using korvane::GestureKind;
using korvane::KeySynthSample;
using korvane::TouchEvent;
using korvane::TouchPhase;
using korvane::TouchPresentation;
using korvane::TouchScriptStep;

// The hub is one per process: every test starts from a reset hub with the
// default presentation and timing, and leaves it so.
class TouchHub : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // reset_for_tests leaves presentation and timing as they are, so both are set again here.
  // Without that, a test that changes the layout would alter the mapping seen by the next one.
  static void reset() {
    korvane::TouchHub& hub = korvane::TouchHub::instance();
    hub.reset_for_tests();
    hub.set_presentation(TouchPresentation{});
    hub.set_timing(350, 450);
  }
  korvane::TouchHub& hub = korvane::TouchHub::instance();
};

// View coordinates assume the default layout, where 960 drawable pixels show 240 view pixels: x =
// 1 gives vx = 0.25. in_view is set to true whatever the point is.
TouchEvent pointer_event(TouchPhase phase, std::int32_t pointer, std::uint32_t t, float x, float y) {
  TouchEvent e;
  e.phase = phase;
  e.pointer = pointer;
  e.t_ms = t;
  e.dx = x;
  e.dy = y;
  e.vx = x / 4;
  e.vy = y / 4;
  e.in_view = true;
  return e;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(TouchHub, FreshStatusIsExact) {
  EXPECT_EQ(
      hub.status_json(),
      "{\"ok\":true,\"claims\":0,\"active_pointers\":0,\"script_pending\":0,\"script_clock\":false,"
      "\"events\":0,"
      "\"gestures\":0,\"synth_frames\":0,\"drawable\":[960,640],\"layout\":[0,0,960,640],\"view\":[240,160],"
      "\"margins\":[0,0,0,0],\"px_per_mm\":6.000,\"insets\":[0,0,0,0]}");
  EXPECT_EQ(hub.events_json(0, 0), "{\"ok\":true,\"total\":0,\"oldest\":0,\"newest\":0,\"events\":[]}");
  EXPECT_EQ(hub.events_json(~0ull, 0), hub.events_json(0, 0));
  EXPECT_EQ(hub.key_synth_json(0, 0), "{\"ok\":true,\"total\":0,\"samples\":[]}");
}

TEST_F(TouchHub, EventLogPagesOverTheHeldWindow) {
  // With 8200 events submitted and 8192 held, the oldest left is 8200 - 8192 + 1 = 9, while total
  // still counts every submission.
  for (int i = 0; i < 8200; ++i) hub.submit(pointer_event(TouchPhase::move, 99, i, 1, 2));
  const std::string all = hub.events_json(0, 0);
  EXPECT_EQ(all.rfind("{\"ok\":true,\"total\":8200,\"oldest\":9,\"newest\":8200,\"events\":[{\"seq\":9,", 0),
            0u);
  // A limit of 0 stands for a page of 512 entries, so this one runs from 9 to 520.
  EXPECT_EQ(count(all, "{\"seq\":"), 512u);
  EXPECT_NE(all.find(",{\"seq\":520,"), std::string::npos);
  EXPECT_EQ(all.find("{\"seq\":521,"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 3), "}]}");

  // since is exclusive: 8200 leaves nothing and 8199 leaves just the last entry.
  EXPECT_EQ(count(hub.events_json(8200, 0), "\"seq\""), 0u);
  EXPECT_EQ(count(hub.events_json(8199, 0), "\"seq\""), 1u);
  // A since of all bits set (a request's -1) wraps round to the oldest entry.
  EXPECT_NE(hub.events_json(~0ull, 5).find("\"events\":[{\"seq\":9,"), std::string::npos);
  // The limit counts up from since, not back from the newest entry, so 8200 is left out. Times
  // start at 0 and sequence numbers at 1, hence t_ms 8197 for entry 8198.
  const std::string tail = hub.events_json(8197, 2);
  EXPECT_NE(tail.find("\"events\":[{\"seq\":8198,\"t_ms\":8197,\"frame\":0,\"pointer\":99,\"phase\":\"move\","
                      "\"source\":\"finger\",\"dx\":1.0,\"dy\":2.0,\"vx\":0.25,\"vy\":0.50,\"in_view\":true},"
                      "{\"seq\":8199,"),
            std::string::npos);
  EXPECT_EQ(count(tail, "\"seq\""), 2u);
  EXPECT_EQ(count(hub.events_json(0, 8192), "\"seq\""), 8192u);
}

TEST_F(TouchHub, GestureEntriesAndKeySynthFramesAreListed) {
  Gesture back;
  back.kind = GestureKind::back;
  back.pointer = -1;
  back.t_ms = 12;
  back.x = 1.5f;
  back.source = korvane::TouchSource::mouse;
  hub.submit_gesture(back);
  EXPECT_EQ(
      hub.gestures_json(0, 0),
      "{\"ok\":true,\"total\":1,\"oldest\":1,\"newest\":1,\"gestures\":[{\"seq\":1,\"kind\":\"back\",\"t_"
      "ms\":12,"
      "\"frame\":0,\"pointer\":-1,\"x\":1.50,\"y\":0.00,\"start_x\":0.00,\"start_y\":0.00,\"velocity_x\":0.0,"
      "\"velocity_y\":0.0,\"duration_ms\":0,\"swipe\":\"none\",\"fingers\":1,\"start_in_view\":false,"
      "\"source\":\"mouse\"}]}");

  // Unlike since in the event log, the first argument of key_synth_json is a frame number and is
  // inclusive: 13 returns frames 13 and 14.
  for (std::uint64_t f = 10; f < 15; ++f) hub.record_key_synth(KeySynthSample{f, 0x3FF, 0x3FE, 0x3FE});
  EXPECT_EQ(
      hub.key_synth_json(13, 0),
      "{\"ok\":true,\"total\":5,\"samples\":[{\"frame\":13,\"host\":1023,\"synth\":1022,\"composed\":1022},"
      "{\"frame\":14,\"host\":1023,\"synth\":1022,\"composed\":1022}]}");
  EXPECT_EQ(count(hub.key_synth_json(0, 2), "\"frame\""), 2u);
  // This adds 16385 samples to the first 5, giving 16390. Only 16384 are held, so frames 10 to 15
  // drop out and 16 comes first. A limit of 1 picks the oldest match, not the newest.
  for (std::uint64_t f = 15; f < 16400; ++f) hub.record_key_synth(KeySynthSample{f, 0, 0, 0});
  const std::string wrapped = hub.key_synth_json(0, 1);
  EXPECT_EQ(
      wrapped,
      "{\"ok\":true,\"total\":16390,\"samples\":[{\"frame\":16,\"host\":0,\"synth\":0,\"composed\":0}]}");

  // The diagnostics carry every held key sample. Their event total is 0 because a gesture handed
  // in directly creates no event.
  const std::string diag = hub.diagnostics_json();
  EXPECT_EQ(diag.rfind("{\"status\":{\"ok\":true,\"claims\":0,", 0), 0u);
  EXPECT_NE(diag.find(",\"events\":{\"ok\":true,\"total\":0,"), std::string::npos);
  EXPECT_NE(diag.find(",\"gestures\":{\"ok\":true,\"total\":1,"), std::string::npos);
  EXPECT_NE(diag.find(",\"key_synth\":{\"ok\":true,\"total\":16390,\"samples\":[{\"frame\":16,"),
            std::string::npos);
  EXPECT_EQ(count(diag, "\"composed\""), 16384u);
  EXPECT_EQ(diag.substr(diag.size() - 3), "]}}");
}

TEST_F(TouchHub, HostActionsFollowTheClaims) {
  struct Row {
    GestureKind kind;
    std::uint32_t claims;
    bool host_action;
  };
  // A three-finger tap reaches the host even with every claim bit set. Long press and back reach
  // it unless their own bit is claimed; the other one's bit makes no difference. The last three
  // kinds stay away even with no claims.
  const Row rows[] = {
      {GestureKind::three_finger_tap, 0, true},
      {GestureKind::three_finger_tap, 0xFFFFFFFF, true},
      {GestureKind::long_press, 0, true},
      {GestureKind::long_press, korvane::kClaimLongPress, false},
      {GestureKind::long_press, korvane::kClaimBack, true},
      {GestureKind::back, 0, true},
      {GestureKind::back, korvane::kClaimBack, false},
      {GestureKind::back, korvane::kClaimLongPress, true},
      {GestureKind::two_finger_tap, 0, false},
      {GestureKind::tap, 0, false},
      {GestureKind::swipe, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(korvane::gesture_kind_name(row.kind) + std::string(" claims ") + std::to_string(row.claims));
    hub.set_claims(row.claims);
    Gesture g;
    g.kind = row.kind;
    hub.submit_gesture(g);
    const std::vector<Gesture> actions = hub.take_host_actions();
    // A wrong size ends the test here, which keeps actions[0] below from reading an empty vector.
    ASSERT_EQ(actions.size(), row.host_action ? 1u : 0u);
    if (row.host_action) {
      EXPECT_EQ(actions[0].kind, row.kind);
    }
    EXPECT_TRUE(hub.take_host_actions().empty());
  }
}

TEST_F(TouchHub, RecognisedLongPressBecomesAHostActionAndOnlyTheNewest64Stay) {
  hub.submit(pointer_event(TouchPhase::down, 1, 1000, 100, 100));
  // The limit is 450 ms after the down at 1000, so 1449 is one millisecond early. advance alone
  // produces the host action; no drain is needed.
  hub.advance(1449);
  EXPECT_TRUE(hub.take_host_actions().empty());
  hub.advance(1450);
  std::vector<Gesture> actions = hub.take_host_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, GestureKind::long_press);
  EXPECT_EQ(actions[0].seq, 1u);

  // The take above emptied the queue, so it receives these 70 alone. Keeping 64 drops t_ms 0 to 5.
  for (int i = 0; i < 70; ++i) {
    Gesture g;
    g.kind = GestureKind::three_finger_tap;
    g.t_ms = i;
    hub.submit_gesture(g);
  }
  actions = hub.take_host_actions();
  ASSERT_EQ(actions.size(), 64u);
  EXPECT_EQ(actions.front().t_ms, 6u);
  EXPECT_EQ(actions.back().t_ms, 69u);
}

TEST_F(TouchHub, DrainHandsEachEventAndGestureOutOnceStampedWithItsFrame) {
  hub.submit(pointer_event(TouchPhase::down, 1, 100, 400, 400));
  hub.submit(pointer_event(TouchPhase::up, 1, 150, 400, 400));
  const korvane::TouchDrainResult first = hub.drain(77, 160);
  ASSERT_EQ(first.events.size(), 2u);
  ASSERT_EQ(first.gestures.size(), 1u);
  EXPECT_EQ(first.events[0].frame, 77u);
  EXPECT_EQ(first.events[1].seq, 2u);
  EXPECT_EQ(first.gestures[0].kind, GestureKind::tap);
  EXPECT_EQ(first.gestures[0].frame, 77u);
  EXPECT_EQ(first.clock_ms, 160u);
  EXPECT_TRUE(first.points.empty());

  hub.submit(pointer_event(TouchPhase::down, 2, 200, 10, 10));
  const korvane::TouchDrainResult second = hub.drain(78, 210);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].seq, 3u);
  EXPECT_TRUE(second.gestures.empty());
  ASSERT_EQ(second.points.size(), 1u);
  EXPECT_EQ(second.points[0].pointer, 2);

  // Draining empties the queues but not the logs, and the frame is written into the log entries as
  // well.
  const std::string events = hub.events_json(0, 0);
  EXPECT_NE(events.find("{\"seq\":1,\"t_ms\":100,\"frame\":77,"), std::string::npos);
  EXPECT_NE(events.find("{\"seq\":2,\"t_ms\":150,\"frame\":77,"), std::string::npos);
  EXPECT_NE(events.find("{\"seq\":3,\"t_ms\":200,\"frame\":78,"), std::string::npos);
  EXPECT_NE(hub.gestures_json(0, 0).find("\"kind\":\"tap\",\"t_ms\":150,\"frame\":77,"), std::string::npos);

  // The drain fires the long press of the held pointer at its own time.
  const korvane::TouchDrainResult third = hub.drain(79, 650);
  // Pointer 2 went down at 200, so 650 is exactly its 450 ms limit.
  ASSERT_EQ(third.gestures.size(), 1u);
  EXPECT_EQ(third.gestures[0].kind, GestureKind::long_press);
  EXPECT_EQ(third.gestures[0].frame, 79u);
}

TEST_F(TouchHub, QueuesKeepTheirNewestEntries) {
  // Of 8202 events, 11 to 8202 stay; of 4099 gestures, 4 to 4099 stay. The cancels must yield no
  // gestures of their own, or the gesture numbers would shift.
  for (int i = 0; i < 8192 + 10; ++i) hub.submit(pointer_event(TouchPhase::cancel, 5, i, 0, 0));
  for (int i = 0; i < 4096 + 3; ++i) hub.submit_gesture(Gesture{});
  const korvane::TouchDrainResult r = hub.drain(1, 0);
  ASSERT_EQ(r.events.size(), 8192u);
  EXPECT_EQ(r.events.front().seq, 11u);
  EXPECT_EQ(r.events.back().seq, 8202u);
  ASSERT_EQ(r.gestures.size(), 4096u);
  EXPECT_EQ(r.gestures.front().seq, 4u);
  EXPECT_NE(hub.gestures_json(0, 1).find("\"oldest\":4,\"newest\":4099,\"gestures\":[{\"seq\":4,"),
            std::string::npos);
}

TEST_F(TouchHub, ScriptClockAdvancesInEmulatedFrames) {
  // The up is listed first although it is due later, so steps must play by frame, not by position.
  // The final false marks view coordinates: 120, 80 becomes 480, 320 in the drawable.
  hub.queue_script({{4, TouchPhase::up, 3, 120, 80, false}, {0, TouchPhase::down, 3, 120, 80, false}});
  EXPECT_TRUE(hub.script_active());
  std::vector<std::uint32_t> clocks;
  std::vector<TouchEvent> events;
  std::vector<Gesture> gestures;
  for (std::uint64_t f = 100; f < 106; ++f) {
    // The passed time rises by only 1 a frame, so the larger steps come from the script clock at
    // 60 frames a second: frame 4 is 4000 / 60, rounded to 67. With no step left and no pointer
    // down, the last drain returns to the host's 5105.
    korvane::TouchDrainResult r = hub.drain(f, 5000 + static_cast<std::uint32_t>(f));
    clocks.push_back(r.clock_ms);
    events.insert(events.end(), r.events.begin(), r.events.end());
    gestures.insert(gestures.end(), r.gestures.begin(), r.gestures.end());
  }
  // Anchored at the first drain (now = 5100): frames 1-3 read +17, +33, +50;
  // the up at frame 4 reads +67, and the spent clock then steps by 17.
  EXPECT_EQ(clocks, (std::vector<std::uint32_t>{5100, 5117, 5133, 5150, 5184, 5105}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].t_ms, 5100u);
  EXPECT_EQ(events[0].frame, 100u);
  EXPECT_EQ(events[0].source, korvane::TouchSource::tcp);
  EXPECT_EQ(events[0].dx, 480.0f);
  EXPECT_EQ(events[0].dy, 320.0f);
  EXPECT_TRUE(events[0].in_view);
  EXPECT_EQ(events[1].t_ms, 5167u);
  EXPECT_EQ(events[1].frame, 104u);
  ASSERT_EQ(gestures.size(), 1u);
  EXPECT_EQ(gestures[0].kind, GestureKind::tap);
  EXPECT_EQ(gestures[0].duration_ms, 67u);
  EXPECT_FALSE(hub.script_active());
}

TEST_F(TouchHub, SpentScriptKeepsItsClockWhileAPointerIsDown) {
  hub.queue_script({{0, TouchPhase::down, 1, 100, 100, true}});
  // This drain plays the down at 1000 and, with no step left, already moves the clock on to 1017.
  // That is why the first drain in the loop reads 1034.
  hub.drain(0, 1000);
  // The host's real-time check is off while the script clock runs.
  hub.advance(900000);
  EXPECT_TRUE(hub.take_host_actions().empty());
  std::uint32_t last = 0;
  bool fired = false;
  for (std::uint64_t f = 1; f < 40 && !fired; ++f) {
    // The host time stays at 1000, so the clock moves by itself. It passes the 450 ms limit at
    // 1000 + 27 * 17 = 1459, in the drain of frame 26.
    const korvane::TouchDrainResult r = hub.drain(f, 1000);
    EXPECT_EQ(r.clock_ms, last == 0 ? 1034u : last + 17);
    last = r.clock_ms;
    fired = !r.gestures.empty();
    if (fired) {
      EXPECT_EQ(r.gestures[0].kind, GestureKind::long_press);
    }
  }
  EXPECT_TRUE(fired);
  EXPECT_GE(last - 1000, 450u);

  // A new script continues from the running clock's value.
  hub.queue_script({{1, TouchPhase::up, 1, 100, 100, true}});
  // The new script is anchored at this drain and its only step is due one frame later, so the
  // clock stands still here.
  EXPECT_EQ(hub.drain(50, 99).clock_ms, last);
  const korvane::TouchDrainResult up = hub.drain(51, 99);
  ASSERT_EQ(up.events.size(), 1u);
  EXPECT_EQ(up.events[0].t_ms, last + 17);
  EXPECT_TRUE(up.gestures.empty());  // a long-pressed pointer lifts silently
  EXPECT_EQ(hub.drain(52, 99).clock_ms, 99u);
}

TEST_F(TouchHub, EmptyScriptClearsPendingStepsAndTheClockRunsOut) {
  hub.queue_script({{0, TouchPhase::down, 1, 10, 10, false}, {30, TouchPhase::up, 1, 10, 10, false}});
  hub.drain(0, 500);
  // The empty script removes the up due at frame 30 and leaves pointer 1 down. That held pointer
  // keeps the script clock running.
  hub.queue_script({});
  EXPECT_NE(hub.status_json().find("\"script_pending\":0,\"script_clock\":true,"), std::string::npos);
  EXPECT_EQ(hub.drain(1, 500).clock_ms, 517u);
  // An up from outside the script is enough to end the clock: the next drain still steps to 534,
  // the one after takes the host's 600.
  hub.submit(pointer_event(TouchPhase::up, 1, 540, 40, 40));
  EXPECT_EQ(hub.drain(2, 500).clock_ms, 534u);
  EXPECT_FALSE(hub.script_active());
  EXPECT_EQ(hub.drain(3, 600).clock_ms, 600u);
}

TEST_F(TouchHub, InvalidLayoutMapsEveryPointOutsideTheView) {
  TouchPresentation bad;
  bad.layout_width = 0;
  hub.set_presentation(bad);
  // Without a usable width the scale falls back to that of the default layout, 240 / 960.
  EXPECT_EQ(hub.gesture_config().view_scale, 0.25f);
  float x = 7, y = 7;
  EXPECT_FALSE(hub.drawable_to_view(100, 100, &x, &y));
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
  // The first step is in drawable coordinates and cannot be mapped. The second is in view
  // coordinates, so its view position is kept and only the drawable one becomes 0.
  hub.queue_script({{0, TouchPhase::down, 1, 100, 100, true}, {0, TouchPhase::down, 2, 100, 100, false}});
  const korvane::TouchDrainResult r = hub.drain(0, 0);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].vx, 0.0f);
  EXPECT_FALSE(r.events[0].in_view);
  EXPECT_EQ(r.events[1].dx, 0.0f);
  EXPECT_EQ(r.events[1].vx, 100.0f);
  EXPECT_TRUE(r.events[1].in_view);  // the view size alone decides for view steps
}

TEST_F(TouchHub, PresentationDrivesMappingAndThresholds) {
  // 1440 / 240 and 960 / 160 both give 6 drawable pixels per view pixel, so the view's far corner
  // lands on 240 * 6 + 160 = 1600 and 160 * 6 + 60 = 1020.
  TouchPresentation p;
  p.drawable_width = 1920;
  p.drawable_height = 1080;
  p.layout_x = 160;
  p.layout_y = 60;
  p.layout_width = 1440;
  p.layout_height = 960;
  p.scale = 6;
  p.px_per_mm = 0.25f;
  p.margin_left = 8;
  p.insets[3] = 44;
  hub.set_presentation(p);
  const korvane::GestureConfig c = hub.gesture_config();
  // The gesture settings raise 0.25 to 0.5, while the status below still reports the value that
  // was set.
  EXPECT_EQ(c.px_per_mm, 0.5f);
  EXPECT_EQ(c.view_scale, 240.0f / 1440.0f);
  float x = 0, y = 0;
  EXPECT_TRUE(hub.drawable_to_view(160 + 720, 60 + 6, &x, &y));
  EXPECT_EQ(x, 120.0f);
  EXPECT_EQ(y, 1.0f);
  // 159 is one pixel left of the layout and 1600 the first one past its right edge. Null outputs
  // are allowed when only the answer matters.
  EXPECT_FALSE(hub.drawable_to_view(159, 100, nullptr, nullptr));
  EXPECT_FALSE(hub.drawable_to_view(160 + 1440, 100, nullptr, nullptr));
  hub.view_to_drawable(240, 160, &x, &y);
  EXPECT_EQ(x, 1600.0f);
  EXPECT_EQ(y, 1020.0f);
  EXPECT_NE(hub.status_json().find("\"drawable\":[1920,1080],\"layout\":[160,60,1440,960],\"view\":[240,160],"
                                   "\"margins\":[8,0,0,0],\"px_per_mm\":0.250,\"insets\":[0,0,0,44]}"),
            std::string::npos);

  hub.set_timing(350, 650);
  EXPECT_EQ(hub.gesture_config().long_press_ms, 650u);
  hub.set_claims(0x22);
  hub.reset_for_tests();
  EXPECT_EQ(hub.presentation().layout_width, 1440);
  EXPECT_EQ(hub.gesture_config().long_press_ms, 650u);
  EXPECT_EQ(hub.claims(), 0u);
}

TEST_F(TouchHub, DocumentsAndSubmissionsFromASecondThreadWhileDraining) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    korvane::TouchHub& h = korvane::TouchHub::instance();
    for (int i = 0; i < 400; ++i) {
      h.submit(pointer_event(i % 2 ? TouchPhase::up : TouchPhase::down, 7, i, 100, 100));
      std::string s =
          h.status_json() + h.events_json(0, 16) + h.gestures_json(0, 16) + h.key_synth_json(0, 4);
      EXPECT_FALSE(s.empty());
      if (i % 50 == 0) h.diagnostics_json();
    }
    done = true;
  });
  std::uint64_t frame = 0;
  std::size_t events = 0;
  while (!done) {
    hub.record_key_synth(KeySynthSample{frame, 0x3FF, 0x3FF, 0x3FF});
    events += hub.drain(frame++, 0).events.size();
    hub.advance(0);
  }
  other.join();
  // Events submitted after the loop's last drain are still queued, so one more drain is needed
  // after the join. All 400 fit in the queue of 8192, so none can be dropped, however slowly this
  // thread runs.
  events += hub.drain(frame, 0).events.size();
  EXPECT_EQ(events, 400u);
}

}  // namespace
