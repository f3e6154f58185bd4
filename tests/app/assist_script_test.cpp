// The assist script: which texts are scripts, and which events a call of the
// host-action step gets and what they ask of it.
#include "app/assist_script.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Table-driven check of the grammar's edges. The largest 64-bit pump, 18446744073709551615,
// parses, while one more must be refused instead of wrapping to 0, and pump 0 is itself invalid.
// Slots run from 1 to 10, so save10 passes and both save0 and save11 fail. Signs, spaces, capitals
// and trailing characters are refused too.
TEST(AssistScript, ScriptsParseOnlyWithDigitPumpsAndKnownActions) {
  const struct {
    const char* text;
    bool valid;
    const char* bad_token;
  } cases[] = {
      {"120:save3;120:load3;300:rewind", true, ""},
      {"1:fast_on;1:fast_off;2:save10;2:load1", true, ""},
      {"18446744073709551615:rewind", true, ""},
      {"0:fast_on", false, "0:fast_on"},
      {"5:save11", false, "5:save11"},
      {"5:save0", false, "5:save0"},
      {"5:save3x", false, "5:save3x"},
      {"5:save", false, "5:save"},
      {"5:save+3", false, "5:save+3"},
      {"a:rewind", false, "a:rewind"},
      {":rewind", false, ":rewind"},
      {"+5:rewind", false, "+5:rewind"},
      {"18446744073709551616:rewind", false, "18446744073709551616:rewind"},
      {"5:Rewind", false, "5:Rewind"},
      {"5 :rewind", false, "5 :rewind"},
      {"5:rewind;4:fast_on", false, "4:fast_on"},  // pump numbers never go down
      {"5:rewind;", false, ""},                    // an empty token is no event
      {"5rewind", false, "5rewind"},
  };
  // `bad` starts with a marker text, so a refusal that leaves it unset fails the comparison, even
  // for "5:rewind;", whose offending token is the empty string.
  for (const auto& c : cases) {
    std::vector<AssistScriptEvent> events;
    std::string bad = "untouched";
    EXPECT_EQ(parse_assist_script(c.text, &events, &bad), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(bad, c.bad_token) << c.text;
      // A refusal leaves no partial result: in "5:rewind;4:fast_on" the first token is fine by
      // itself, yet its event must not remain in the list.
      EXPECT_TRUE(events.empty()) << c.text;
    }
  }
}

// Also covers a null pointer for the bad token, which a caller may pass when it does not need the
// text.
TEST(AssistScript, ParsedEventsKeepTheirKindSlotAndText) {
  std::vector<AssistScriptEvent> events;
  ASSERT_TRUE(
      parse_assist_script("120:save3;120:load3;300:rewind;301:fast_on;302:fast_off", &events, nullptr));
  const struct {
    std::uint64_t pump;
    AssistKind kind;
    std::int32_t slot;
    const char* action;
  } expected[] = {
      {120, AssistKind::save, 3, "save3"},        {120, AssistKind::load, 3, "load3"},
      {300, AssistKind::rewind, 0, "rewind"},     {301, AssistKind::fast_on, 0, "fast_on"},
      {302, AssistKind::fast_off, 0, "fast_off"},
  };
  // Fatal on a mismatch, because the loop below indexes `expected` by the size of `events`.
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].pump, expected[i].pump) << i;
    EXPECT_EQ(events[i].kind, expected[i].kind) << i;
    // Actions without a slot number carry slot 0, which no save or load can have.
    EXPECT_EQ(events[i].slot, expected[i].slot) << i;
    EXPECT_EQ(events[i].action, expected[i].action) << i;
  }
}

TEST(AssistScript, DueEventsAreHandedOutOnceInOrder) {
  std::vector<AssistScriptEvent> events;
  ASSERT_TRUE(parse_assist_script("2:save1;2:load1;5:rewind;9:fast_on", &events, nullptr));
  AssistScript script(std::move(events));
  // Joins the action texts of one call, each followed by a space, so an empty string means that
  // nothing was due.
  auto take = [&](std::uint64_t pump) {
    std::string names;
    for (const AssistScriptEvent& e : script.take_due(pump)) names += e.action + " ";
    return names;
  };
  EXPECT_EQ(take(1), "");
  // An event is due as soon as the counter equals its pump, and events that share a pump keep
  // their script order.
  EXPECT_EQ(take(2), "save1 load1 ");
  EXPECT_EQ(take(2), "");
  // A pump counter that jumped past several events gets them all at once.
  EXPECT_EQ(take(20), "rewind fast_on ");
  EXPECT_EQ(take(21), "");
}

TEST(AssistScript, DueEventsChangeTheStepsRequestsAndPrintTheirLines) {
  std::vector<AssistScriptEvent> events;
  ASSERT_TRUE(parse_assist_script("3:fast_on;3:save2;3:save4;3:load2;3:rewind;4:fast_off", &events, nullptr));
  AssistScript script(std::move(events));

  AssistRequests requests;
  requests.load_slot = 7;  // the player's own request of this call
  testing::internal::CaptureStdout();
  // Pump 2 comes before every event, so the step prints nothing and the load request already
  // present survives.
  script.apply_due(2, requests);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(requests.load_slot, 7);

  testing::internal::CaptureStdout();
  // All five events fall due together. Each prints its line, even save2, whose slot is then
  // replaced by save4, and load2 replaces the 7 set above.
  script.apply_due(3, requests);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "assist_script_event pump=3 action=fast_on\n"
            "assist_script_event pump=3 action=save2\n"
            "assist_script_event pump=3 action=save4\n"
            "assist_script_event pump=3 action=load2\n"
            "assist_script_event pump=3 action=rewind\n");
  EXPECT_TRUE(requests.script_fast_forward);
  EXPECT_EQ(requests.save_slot, 4);  // the later save of the call wins
  EXPECT_EQ(requests.load_slot, 2);
  EXPECT_TRUE(requests.rewind);

  AssistRequests next;
  // Set beforehand so that the check below proves fast_off clears the flag; a flag that was false
  // from the start would pass without it.
  next.script_fast_forward = true;
  testing::internal::CaptureStdout();
  script.apply_due(4, next);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "assist_script_event pump=4 action=fast_off\n");
  EXPECT_FALSE(next.script_fast_forward);
  // The requests of pump 3 are not applied again to this fresh object.
  EXPECT_EQ(next.save_slot, 0);
  EXPECT_FALSE(next.rewind);
}

TEST(AssistScript, StartUpRefusesABadTokenAndCountsAGoodScript) {
  AssistScript script;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // One bad token refuses the whole script, though 5:save3 before it is valid, and no count line
  // appears on standard output.
  EXPECT_FALSE(start_assist_script("5:save3;5:save11", false, &script));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[korvane:runtime] invalid Assist script event: 5:save11\n");

  testing::internal::CaptureStdout();
  EXPECT_TRUE(start_assist_script("120:save3;120:load3;300:rewind", false, &script));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "assist_script=ENABLED events=3\n");
  // The same object was passed to the refused start, so a count of 3 also shows that nothing of
  // that script was kept.
  EXPECT_EQ(script.size(), 3u);

  // Null and empty text both mean no script: the start succeeds silently with no events. The cast
  // gives both list elements the type const char*, without which the loop's list type could not be
  // deduced.
  for (const char* text : {"", static_cast<const char*>(nullptr)}) {
    AssistScript none;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(start_assist_script(text, false, &none));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(none.size(), 0u);
  }
  testing::internal::CaptureStdout();
  // With the second argument true, a valid script still starts successfully but prints no count
  // line.
  EXPECT_TRUE(start_assist_script("1:rewind", true, &script));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace korvane
