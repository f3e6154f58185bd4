/*
 * Tests the JSON reader, the touch commands built on it, and both together under random damage. A
 * request line goes to touch_tcp_command, which either refuses it or writes a JSON reply and acts
 * on the process-wide TouchHub. Scripted commands queue steps that come out of the hub frame by
 * frame through drain, while immediate ones are recorded at once. Since the hub is shared, the
 * command tests have to reset it around each test and between the rows of a table. The reader
 * tests need no hub and compare values, bytes and error texts exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/touch_input.h"

namespace {

using korvane::TouchEvent;
using korvane::TouchPhase;
using korvane::json::Value;

// ---------------------------------------------------------------------------
// Reader

struct Parsed {
  bool ok;
  Value value;
  std::string error;
};

// Gathers the outcome of one parse so that a test can check it in one place. The error text
// matters only when ok is false.
Parsed read(const std::string& text) {
  Parsed p;
  p.ok = korvane::json::parse(text, p.value, &p.error);
  return p;
}

// Builds balanced arrays, so nested(2) is "[[]]". The bracket that opens level n stands at offset
// n - 1.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Offsets count bytes from 0 and depend on the kind of error. A bad literal is reported where the
// word starts, but a bad number where its characters end: "1.2.3" is read as one run and fails at
// 5. In "0x10" the x isn't a number character, so 0 is complete and the rest is trailing text at
// 1. A vertical tab doesn't count as white space. With 66 arrays the last opening bracket, at
// offset 65, is one level too many.
TEST(JsonReader, MalformedTextsFailWithTheFirstError) {
  struct Row {
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {"[1,]", "expected value at offset 3"},
      {"{\"a\":1,}", "expected key at offset 7"},
      {"{\"a\" 1}", "expected : at offset 5"},
      {"{\"a\":1 \"b\":2}", "expected , or } at offset 7"},
      {"[1 2]", "expected , or ] at offset 3"},
      {"[1", "expected , or ] at offset 2"},
      {"", "unexpected end at offset 0"},
      {"   ", "unexpected end at offset 3"},
      {"{\"a\":", "unexpected end at offset 5"},
      {"tru", "bad literal at offset 0"},
      {"nul", "bad literal at offset 0"},
      {"truex", "trailing text at offset 4"},
      {"1.2.3", "bad number at offset 5"},
      {"-", "bad number at offset 1"},
      {"1e", "bad number at offset 2"},
      {"1-2", "bad number at offset 3"},
      {".", "bad number at offset 1"},
      {"0x10", "trailing text at offset 1"},
      {"@", "expected value at offset 0"},
      {"\"abc", "unterminated string at offset 4"},
      {"\"abc\\", "unterminated string at offset 5"},
      {"\"\\q\"", "bad escape at offset 3"},
      {"\"\\u12zz\"", "bad unicode escape at offset 3"},
      {"\"\\u12\"", "short unicode escape at offset 3"},
      {"[\v1]", "expected value at offset 1"},
      {nested(66), "nesting too deep at offset 65"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Parsed p = read(row.text);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, row.error);
  }
}

TEST(JsonReader, ValuesNumbersAndEscapesReadAsWritten) {
  // 65 levels are the deepest accepted nesting; the table above holds the failing case one level
  // deeper.
  EXPECT_TRUE(read(nested(65)).ok);
  EXPECT_TRUE(read(" \t\r\n{ \"a\" : [ true , false , null ] } \n").ok);

  struct Number {
    std::string text;
    double value;
  };
  // The reader takes more than standard JSON: a leading plus, leading zeros, and a point with
  // digits on one side only. Numbers too large for a double become infinity instead of an error.
  const Number numbers[] = {{"+5", 5.0},         {"007", 7.0},         {"5.", 5.0},    {".5", 0.5},
                            {"-1.5e2", -150.0},  {"2E+1", 20.0},       {"1e-2", 0.01}, {"9.3e18", 9.3e18},
                            {"1e999", HUGE_VAL}, {"-1e999", -HUGE_VAL}};
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.text);
    const Parsed p = read(n.text);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.value.kind, Value::number);
    EXPECT_EQ(p.value.number_value, n.value);
  }

  struct Text {
    std::string json;
    std::string bytes;
  };
  // Escapes become UTF-8. A surrogate pair joins as 0x10000 + ((first - 0xD800) << 10) + (second -
  // 0xDC00), so D83D DE00 gives 1F600. The same sum runs for any second unit: D800 0041 gives
  // 2441, whose bytes are E2 91 81. Bytes that aren't escaped, even control bytes and invalid
  // UTF-8, pass through unchanged.
  const Text texts[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\u0041\\u07FF\\uFFFF\"", "A\xDF\xBF\xEF\xBF\xBF"},
      {"\"\\uD800x\"", "\xED\xA0\x80x"},       // a lone surrogate keeps its three bytes
      {"\"\\uD800\\u0041\"", "\xE2\x91\x81"},  // joined whatever the second unit is
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"raw\x01\xff\"", "raw\x01\xff"},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.json);
    const Parsed p = read(t.json);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.value.string_value, t.bytes);
  }
}

TEST(JsonReader, MembersAreReadWithTheirFallbacks) {
  const Parsed p = read(
      "{\"a\":1,\"a\":2,\"s\":\"text\",\"hex\":\"0x10\",\"oct\":\" -010z\",\"dec\":\"12abc\",\"bad\":\"zz\","
      "\"neg\":-2.9,\"big\":1e999,\"small\":-1e999,\"large\":9.3e18,\"t\":true,\"n\":null}");
  ASSERT_TRUE(p.ok) << p.error;
  const Value& v = p.value;
  // The later of two equal keys wins, which is why the 13 members written above leave 12 entries.
  EXPECT_EQ(v.integer("a", 0), 2);
  EXPECT_EQ(v.object_value.size(), 12u);
  EXPECT_EQ(v.str("s", "x"), "text");
  // Numbers aren't turned into text, so str falls back here, while integer does read numbers out
  // of strings.
  EXPECT_EQ(v.str("a", "fallback"), "fallback");
  EXPECT_EQ(v.str("missing", "fallback"), "fallback");
  // Strings are read the way strtoll does with base 0: 0x means hexadecimal, a leading 0 octal,
  // leading spaces are skipped and text after the digits is ignored. Without any digits the
  // fallback is returned.
  EXPECT_EQ(v.integer("hex", -1), 16);
  EXPECT_EQ(v.integer("oct", -1), -8);
  EXPECT_EQ(v.integer("dec", -1), 12);
  EXPECT_EQ(v.integer("bad", -1), -1);
  // Fractions are cut off towards zero, and values beyond the 64-bit range, infinities included,
  // stop at its ends.
  EXPECT_EQ(v.integer("neg", 0), -2);
  EXPECT_EQ(v.integer("big", 0), INT64_MAX);
  EXPECT_EQ(v.integer("small", 0), INT64_MIN);
  EXPECT_EQ(v.integer("large", 0), INT64_MAX);  // 9.3e18 is past the 64-bit range
  EXPECT_EQ(v.integer("t", -1), -1);
  EXPECT_EQ(v.integer("n", -1), -1);
  EXPECT_EQ(v.get("nope"), nullptr);
  // Looking up a member in something that isn't an object finds nothing, and integer then gives
  // its fallback.
  EXPECT_EQ(v.get("s")->get("s"), nullptr);
  EXPECT_EQ(v.get("s")->integer("s", 7), 7);
  // Keys are ordered by their bytes.
  EXPECT_EQ(v.object_value.begin()->first, "a");
  EXPECT_EQ(v.object_value.rbegin()->first, "t");
}

TEST(JsonReader, ErrorRepliesEscapeEveryByteThatNeedsIt) {
  EXPECT_EQ(korvane::json::error_reply("say \"hi\" \\ now\n\r\t\x01\x1f \xC3\xA9"),
            "{\"ok\":false,\"error\":\"say \\\"hi\\\" \\\\ now\\n\\r\\t\\u0001\\u001f \xC3\xA9\"}");
  // The explicit length 4 keeps the zero byte inside the string; without it the text would end
  // after "a". Reading the reply back must return all four bytes.
  const Parsed back = read(korvane::json::error_reply(std::string("a\0b\"", 4)));
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.value.str("error", ""), std::string("a\0b\"", 4));
}

// ---------------------------------------------------------------------------
// Commands

// The hub is one per process: tests start from a reset hub with the default
// presentation and timing, and leave it so.
void reset_hub() {
  // Presentation and timing are set here explicitly, so a test that changes them, as the immediate
  // events test does, can't affect the next one.
  korvane::TouchHub& hub = korvane::TouchHub::instance();
  hub.reset_for_tests();
  hub.set_presentation(korvane::TouchPresentation{});
  hub.set_timing(350, 450);
}

class TouchCommands : public ::testing::Test {
 protected:
  void SetUp() override { reset_hub(); }
  // Runs even when an ASSERT has ended the test early, so a failure leaves no pending steps
  // behind.
  void TearDown() override { reset_hub(); }

  // Runs one request; "-" stands for "not a touch command".
  static std::string command(const std::string& line) {
    // The reply is filled in beforehand, so a refused line that writes to it anyway is noticed.
    std::string reply = "-";
    const bool taken = korvane::touch_tcp_command(line, reply);
    if (!taken) {
      EXPECT_EQ(reply, "-") << "reply written for a refused line";
    }
    return taken ? reply : "-";
  }

  // Drains `count` frames from frame 0 and returns every event, each as
  // "frame phase pointer x,y" with view coordinates.
  static std::vector<std::string> drained_steps(int count) {
    std::vector<std::string> out;
    // Frames of a script count from the first drain after it was queued, and starting at 0 makes
    // them equal to f. Steps due after the last drained frame would go unseen, so count must
    // exceed the largest expected one.
    for (int f = 0; f < count; ++f) {
      for (const TouchEvent& e : korvane::TouchHub::instance().drain(f, 1000).events) {
        char buf[128];
        // %g prints whole coordinates without a decimal point and 1000000 as 1e+06, which is the
        // form the expected steps use.
        std::snprintf(buf, sizeof buf, "%d %s %d %g,%g", f, korvane::touch_phase_name(e.phase), e.pointer,
                      e.vx, e.vy);
        out.push_back(buf);
        EXPECT_EQ(e.source, korvane::TouchSource::tcp);
      }
    }
    return out;
  }

  // For use in the test bodies. The static helpers have no object and fetch the instance
  // themselves.
  korvane::TouchHub& hub = korvane::TouchHub::instance();
};

TEST_F(TouchCommands, AdmissionRefusesEverythingButTouchCommandObjects) {
  // A line is taken only if it parses completely as an object whose cmd is a string with the exact
  // lowercase prefix, or is exactly key_synth. The text touch_ in another member, in an array or
  // in a broken line isn't enough.
  const char* refused[] = {
      "{\"cmd\":\"status\"}",
      "{\"cmd\":\"status\",\"note\":\"touch_x\"}",
      "{\"cmd\":\"touch_status\"} {}",
      "{\"cmd\":\"touch_status\"",
      "[\"touch_status\"]",
      "{\"cmd\":\"Touch_status\",\"x\":\"touch_\"}",
      "{\"cmd\":[\"touch_status\"]}",
      "{\"cmd\":\"key_synthx\"}",
      "{\"cmd\":\"touch_\"\"}",
      "\"touch_",
  };
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    EXPECT_EQ(command(line), "-");
  }
  // White space around the object is fine. Once the prefix matches, the line counts as taken, so
  // an unknown or empty rest gets an error reply instead of a refusal.
  EXPECT_EQ(command(" {\"cmd\":\"touch_nope\"}\r\n"), "{\"ok\":false,\"error\":\"unknown touch command\"}");
  EXPECT_EQ(command("{\"cmd\":\"touch_\"}"), "{\"ok\":false,\"error\":\"unknown touch command\"}");
  EXPECT_EQ(command("{\"cmd\":\"key_synth\"}"), "{\"ok\":true,\"total\":0,\"samples\":[]}");
  EXPECT_EQ(command("{\"cmd\":\"touch_status\"}"), hub.status_json());
}

// Each request has to give its reply and exactly the listed events. Rows that end in an error
// expect no events at all, even where the first point or step was valid.
TEST_F(TouchCommands, ScriptedCommandsQueueTheirSteps) {
  struct Row {
    std::string request;
    std::string reply;
    std::vector<std::string> steps;  // drained over 8 frames
  };
  const std::string drag_needs = "{\"ok\":false,\"error\":\"touch_drag needs points:[[x,y],...] (>=2)\"}";
  const std::string point_error = "{\"ok\":false,\"error\":\"touch_drag point must be [x,y]\"}";
  const std::string phase_error =
      "{\"ok\":false,\"error\":\"touch_script step needs phase down|move|up|cancel\"}";
  // Taps hold for 4 frames by default and at least 1. A hold of 4294967298 is 2^32 + 2 and wraps
  // to 2. Coordinates count only as numbers, so "5" gives 0, but the pointer may be a string:
  // "0x10" is 16. Extra fingers use pointers from 100 and stand 12 units apart before conversion;
  // drawable units are divided by 4 here, which leaves 3. Drags take 2 frames per point and lift 1
  // frame after the last. Script steps come out in frame order, equal frames as written, and
  // coordinates are limited to a million either way.
  const Row rows[] = {
      {"{\"cmd\":\"touch_tap\",\"x\":120,\"y\":80}",
       "{\"ok\":true,\"queued_steps\":2}",
       {"0 down 0 120,80", "4 up 0 120,80"}},
      {"{\"cmd\":\"touch_tap\",\"x\":1,\"y\":2,\"pointer\":5,\"hold_frames\":0}",
       "{\"ok\":true,\"queued_steps\":2}",
       {"0 down 5 1,2", "1 up 5 1,2"}},
      {"{\"cmd\":\"touch_long_press\",\"x\":\"5\",\"pointer\":\"0x10\",\"hold_frames\":6}",
       "{\"ok\":true,\"queued_steps\":2}",
       {"0 down 16 0,0", "6 up 16 0,0"}},
      {"{\"cmd\":\"touch_tap\",\"x\":40,\"y\":20,\"space\":\"drawable\",\"hold_frames\":4294967298}",
       "{\"ok\":true,\"queued_steps\":2}",
       {"0 down 0 10,5", "2 up 0 10,5"}},
      {"{\"cmd\":\"touch_two_finger_tap\",\"x\":10,\"y\":20,\"pointer\":3}",
       "{\"ok\":true,\"queued_steps\":4}",
       {"0 down 100 10,20", "0 down 101 22,20", "4 up 100 10,20", "4 up 101 22,20"}},
      {"{\"cmd\":\"touch_three_finger_tap\",\"x\":0,\"y\":0,\"space\":\"drawable\"}",
       "{\"ok\":true,\"queued_steps\":6}",
       {"0 down 100 0,0", "0 down 101 3,0", "0 down 102 6,0", "4 up 100 0,0", "4 up 101 3,0",
        "4 up 102 6,0"}},
      {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[60,10],[110,10]]}",
       "{\"ok\":true,\"queued_steps\":4}",
       {"0 down 0 10,10", "2 move 0 60,10", "4 move 0 110,10", "5 up 0 110,10"}},
      {"{\"cmd\":\"touch_drag\",\"points\":[[1,2,9],[3,4]],\"frames_per_point\":0,\"hold_end_frames\":3,"
       "\"pointer\":7}",
       "{\"ok\":true,\"queued_steps\":3}",
       {"0 down 7 1,2", "1 move 7 3,4", "4 up 7 3,4"}},
      {"{\"cmd\":\"touch_drag\",\"points\":[[1,2]]}", drag_needs, {}},
      {"{\"cmd\":\"touch_drag\",\"points\":{\"a\":1}}", drag_needs, {}},
      {"{\"cmd\":\"touch_drag\"}", drag_needs, {}},
      {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],5]}", point_error, {}},
      {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[5]]}", point_error, {}},
      {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[5,\"6\"]]}", point_error, {}},
      {"{\"cmd\":\"touch_script\",\"steps\":[{\"f\":3,\"phase\":\"up\",\"pointer\":2,\"x\":7,\"y\":8},"
       "{\"f\":0,\"phase\":\"down\",\"pointer\":2,\"x\":7},{\"f\":3,\"phase\":\"cancel\",\"pointer\":2}]}",
       "{\"ok\":true,\"queued_steps\":3}",
       {"0 down 2 7,0", "3 up 2 7,8", "3 cancel 2 0,0"}},
      {"{\"cmd\":\"touch_script\",\"steps\":[{\"f\":0,\"phase\":\"down\"},{\"f\":2,\"phase\":\"lift\"}]}",
       phase_error,
       {}},
      {"{\"cmd\":\"touch_script\",\"steps\":[{\"f\":0}]}", phase_error, {}},
      {"{\"cmd\":\"touch_script\",\"steps\":[5]}", phase_error, {}},
      {"{\"cmd\":\"touch_script\",\"steps\":{}}",
       "{\"ok\":false,\"error\":\"touch_script needs steps:[{f,phase,pointer,x,y}]\"}",
       {}},
      {"{\"cmd\":\"touch_tap\",\"x\":1e300,\"y\":-1e300}",
       "{\"ok\":true,\"queued_steps\":2}",
       {"0 down 0 1e+06,-1e+06", "4 up 0 1e+06,-1e+06"}},
      {"{\"cmd\":\"touch_drag\",\"points\":[[1e300,0],[0,-1e999]]}",
       "{\"ok\":true,\"queued_steps\":3}",
       {"0 down 0 1e+06,0", "2 move 0 0,-1e+06", "3 up 0 0,-1e+06"}},
      {"{\"cmd\":\"touch_script\",\"steps\":[{\"phase\":\"down\",\"x\":1e300,\"y\":1e999}]}",
       "{\"ok\":true,\"queued_steps\":1}",
       {"0 down 0 1e+06,1e+06"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    // SetUp runs once for the whole test, so each row has to clear what the previous one left in
    // the hub.
    reset_hub();
    EXPECT_EQ(command(row.request), row.reply);
    EXPECT_EQ(drained_steps(8), row.steps);
  }
}

TEST_F(TouchCommands, AFailedCommandLeavesThePendingScriptAndAnEmptyOneClearsIt) {
  EXPECT_EQ(command("{\"cmd\":\"touch_tap\",\"x\":3,\"y\":4}"), "{\"ok\":true,\"queued_steps\":2}");
  // This script and the drag after it start with a valid entry and fail on the second. Both must
  // be checked in full before the pending tap is replaced, or its two steps would be lost.
  command("{\"cmd\":\"touch_script\",\"steps\":[{\"phase\":\"down\"},{\"phase\":\"lift\"}]}");
  command("{\"cmd\":\"touch_drag\",\"points\":[[1,1],[2]]}");
  // The comma belongs to the search text, so a count such as 20 can't match.
  EXPECT_NE(hub.status_json().find("\"script_pending\":2,"), std::string::npos);
  EXPECT_EQ(command("{\"cmd\":\"touch_script\",\"steps\":[]}"), "{\"ok\":true,\"queued_steps\":0}");
  EXPECT_NE(hub.status_json().find("\"script_pending\":0,"), std::string::npos);
  EXPECT_TRUE(drained_steps(8).empty());
}

TEST_F(TouchCommands, ImmediateEventsAreRecognisedAtOnce) {
  korvane::TouchPresentation p;
  // The picture starts at 100 and is drawn at twice the view size, so a drawable x becomes (x -
  // 100) / 2 in the view: 90 gives -5, outside the view, and 900 gives 400.
  p.layout_x = 100;
  p.layout_width = 480;
  p.layout_height = 320;
  p.view_width = 240;
  p.view_height = 160;
  hub.set_presentation(p);
  EXPECT_EQ(command("{\"cmd\":\"touch_down\",\"pointer\":4,\"x\":20,\"y\":10}"), "{\"ok\":true}");
  EXPECT_EQ(command("{\"cmd\":\"touch_up\",\"pointer\":4,\"x\":20.5,\"y\":10}"), "{\"ok\":true}");
  EXPECT_EQ(command("{\"cmd\":\"touch_down\",\"pointer\":1,\"x\":90,\"y\":10,\"space\":\"drawable\"}"),
            "{\"ok\":true}");
  EXPECT_EQ(command("{\"cmd\":\"touch_move\",\"pointer\":1,\"x\":900,\"y\":10,\"space\":\"drawable\"}"),
            "{\"ok\":true}");
  EXPECT_EQ(command("{\"cmd\":\"touch_cancel\",\"pointer\":1,\"space\":\"Drawable\"}"), "{\"ok\":true}");
  EXPECT_EQ(command("{\"cmd\":\"touch_back\"}"), "{\"ok\":true}");

  // The back gesture is available to the host before any drain, and it still appears among the
  // drained gestures below.
  const std::vector<korvane::Gesture> actions = hub.take_host_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, korvane::GestureKind::back);
  EXPECT_EQ(actions[0].source, korvane::TouchSource::tcp);

  const korvane::TouchDrainResult r = hub.drain(3, 0);
  // Down, up, down, move and cancel make five events; touch_back adds a gesture but no event.
  ASSERT_EQ(r.events.size(), 5u);
  EXPECT_EQ(r.events[0].dx, 140.0f);  // view 20 -> 100 + 480 * 20 / 240
  EXPECT_EQ(r.events[0].dy, 20.0f);
  EXPECT_TRUE(r.events[0].in_view);
  EXPECT_EQ(r.events[2].vx, -5.0f);
  EXPECT_FALSE(r.events[2].in_view);
  EXPECT_EQ(r.events[3].vx, 400.0f);
  EXPECT_EQ(r.events[4].phase, TouchPhase::cancel);
  // The cancel names no position, so x is 0. Taken as drawable it would have become -50, which
  // shows that the name of the space is matched with its case.
  EXPECT_EQ(r.events[4].vx, 0.0f);  // "Drawable" is not the drawable space
  for (const TouchEvent& e : r.events) EXPECT_EQ(e.source, korvane::TouchSource::tcp);
  ASSERT_EQ(r.gestures.size(), 4u);
  // Moving half a unit between down and up still makes a tap, whereas the long move of the second
  // pointer begins a drag, which its cancel then ends.
  EXPECT_EQ(r.gestures[0].kind, korvane::GestureKind::tap);
  EXPECT_EQ(r.gestures[1].kind, korvane::GestureKind::drag_begin);
  EXPECT_EQ(r.gestures[2].kind, korvane::GestureKind::cancel);
  EXPECT_EQ(r.gestures[3].kind, korvane::GestureKind::back);
}

TEST_F(TouchCommands, LogCommandsPageTheHubDocuments) {
  for (int i = 0; i < 5; ++i) command("{\"cmd\":\"touch_move\",\"pointer\":9}");
  // Replies are compared with the hub's own documents, which pins how the arguments arrive: since
  // defaults to 0 and limit to 512, a negative since counts as 0, and a number in a string is
  // accepted.
  EXPECT_EQ(command("{\"cmd\":\"touch_events\",\"since\":3,\"limit\":1}"), hub.events_json(3, 1));
  EXPECT_EQ(command("{\"cmd\":\"touch_events\",\"limit\":1e999}"), hub.events_json(0, 0));
  EXPECT_EQ(command("{\"cmd\":\"touch_events\",\"since\":-1}"), hub.events_json(0, 512));
  EXPECT_EQ(command("{\"cmd\":\"touch_gestures\",\"since\":\"2\"}"), hub.gestures_json(2, 512));
  hub.record_key_synth(korvane::KeySynthSample{4, 1, 2, 3});
  hub.record_key_synth(korvane::KeySynthSample{5, 1, 2, 3});
  // The sample of frame 5 itself is included, so since_frame is an inclusive bound, while total
  // still counts both recorded samples.
  EXPECT_EQ(command("{\"cmd\":\"key_synth\",\"since_frame\":5}"),
            "{\"ok\":true,\"total\":2,\"samples\":[{\"frame\":5,\"host\":1,\"synth\":2,\"composed\":3}]}");
}

// Mutates the requests and reader inputs above with a fixed seed. Every call
// must return, and every reply must itself parse as one JSON object.
TEST(JsonReader, MutatedRequestsAlwaysGetWellFormedReplies) {
  // Together the seeds cover scripted, immediate and log commands, strings with escapes, and
  // extreme numbers. The one with 64 nested arrays sits just below the depth limit, so a few
  // inserted brackets push it over.
  const std::vector<std::string> seeds = {
      "{\"cmd\":\"touch_tap\",\"x\":120,\"y\":80,\"hold_frames\":0}",
      "{\"cmd\":\"touch_drag\",\"points\":[[10,10],[60,10],[110,10]],\"frames_per_point\":2}",
      "{\"cmd\":\"touch_script\",\"steps\":[{\"f\":0,\"phase\":\"down\",\"pointer\":1,\"x\":1,\"y\":2}]}",
      "{\"cmd\":\"touch_down\",\"pointer\":\"0x10\",\"x\":1e300,\"space\":\"drawable\"}",
      "{\"cmd\":\"touch_events\",\"since\":-1,\"limit\":1e999}",
      "{\"cmd\":\"key_synth\",\"since_frame\":9.3e18}",
      "{\"cmd\":\"touch_back\",\"s\":\"\\u00e9\\uD83D\\uDE00\\\"\\\\\"}",
      "{\"cmd\":\"touch_two_finger_tap\",\"x\":-1e999,\"y\":[[[[{\"a\":null}]]]]}",
      "{\"cmd\":\"touch_gestures\",\"a\":" + nested(64) + "}",
  };
  const std::uint32_t seed = 20240611;
  std::printf("mutation seed %u\n", seed);
  std::mt19937 rng(seed);
  // The standard fixes the output of mt19937 but not that of its distributions, so plain modulo
  // keeps the sequence the same with each library. The result is below n, or 0 if n is 0.
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const char alphabet[] = "{}[],:\"\\ 0123456789.eE+-xtouch_fnlru";
  std::size_t taken = 0;
  for (int i = 0; i < 300000; ++i) {
    // In between, state builds up on purpose: requests also meet a hub that holds pointers and
    // scripts left by earlier ones.
    if (i % 256 == 0) reset_hub();
    std::string line = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    // Cutting the line at position 0 empties it, and then there is no position left to edit.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const std::size_t at = pick(line.size());
      switch (pick(6)) {
        case 0:
          line[at] = static_cast<char>(line[at] ^ (1u << pick(8)));
          break;
        case 1:
          line.resize(at);
          break;
        case 2:
          // substr stops at the end of the line, so the repeated piece may be shorter than asked
          // for. It is a copy, so inserting it into its own source is fine.
          line.insert(at, line.substr(at, 1 + pick(12)));
          break;
        case 3:
          // The - 1 leaves out the terminating zero of the alphabet.
          line[at] = alphabet[pick(sizeof alphabet - 1)];
          break;
        case 4:
          // Up to 70 opening brackets of one kind can pass the limit of 65 levels in a single
          // edit.
          line.insert(at, std::string(1 + pick(70), "[{"[pick(2)]));
          break;
        default:
          line.erase(at, 1 + pick(4));
          break;
      }
    }
    std::string reply;
    // A refused line gets no reply, so there is nothing to parse.
    if (!korvane::touch_tcp_command(line, reply)) continue;
    ++taken;
    Value v;
    std::string error;
    ASSERT_TRUE(korvane::json::parse(reply, v, &error)) << line << "\n" << reply << "\n" << error;
    ASSERT_EQ(v.kind, Value::object) << line;
  }
  // Guards against a loop that proves nothing: if nearly all damaged lines were refused, the
  // checks above would hardly ever run.
  EXPECT_GT(taken, 1000u);
  // This test doesn't use the fixture, so it has to leave the hub clean itself.
  reset_hub();
}

}  // namespace
