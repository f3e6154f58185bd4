#include "qlnk/qlnk_input_contract.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

QLnkContractParams defaults() {
  QLnkContractParams p{};
  qlnk_input_contract_params_init_defaults(&p);
  return p;
}

QLnkContractFrame row(std::uint16_t buttons, int x, int y, std::uint8_t predicted, std::uint32_t tick = 5) {
  return QLnkContractFrame{tick, buttons, static_cast<std::int8_t>(x), static_cast<std::int8_t>(y),
                           predicted};
}

TEST(QlnkInputContract, DefaultsAreTheDocumentedZones) {
  const QLnkContractParams p = defaults();
  EXPECT_EQ(p.release, 12);
  EXPECT_EQ(p.centre, 14);
  EXPECT_EQ(p.jitter, 3);
  EXPECT_EQ(p.drift, 12);
  EXPECT_EQ(p.analog, 12);
  EXPECT_EQ(p.intent, 8);
  EXPECT_EQ(p.flip, 4);
  EXPECT_EQ(p.max_delta, 40);
  EXPECT_EQ(p.dash_gate, 56);
  EXPECT_EQ(p.digital, 85);
  qlnk_input_contract_params_init_defaults(nullptr);
}

// Each row: a predicted and a received row, the class, significance with and
// without the flag, and the flagged decision without ops, with empty ops
// (this program's), and with empty ops once the predicted row is marked as
// predicted.
TEST(QlnkInputContract, CorrectionTable) {
  const QLnkContractParams p = defaults();
  const QLnkStickReplaceOps empty{};
  const struct {
    const char* name;
    QLnkContractFrame predicted, received;
    int klass;
    bool significant_flagged, significant_plain;
    int decide_no_ops, decide_empty_ops;
  } cases[] = {
      {"different buttons", row(0x1, 0, 0, 0), row(0x2, 0, 0, 0), 0, true, true, 0, 0},
      {"identical rows", row(0x5, 0, 0, 0), row(0x5, 0, 0, 0), 5, false, false, 2, 2},
      {"release toward the centre", row(0, 40, 0, 0), row(0, 2, 0, 0), 1, true, true, 0, 0},
      {"press from the centre", row(0, 0, 0, 0), row(0, 30, 0, 0), 2, true, true, 0, 0},
      {"jitter", row(0, 40, 20, 0), row(0, 42, 21, 0), 3, false, false, 5, 5},
      {"small drift", row(0, 40, 20, 0), row(0, 50, 20, 0), 4, false, false, 6, 6},
      {"x sign flip", row(0, -30, 0, 0), row(0, 30, 0, 0), 5, true, true, 0, 0},
      {"digital x to analog", row(0, 85, 0, 0), row(0, 80, 0, 0), 5, false, false, 0, 0},
      {"digital up forgiven only with the flag", row(0, 0, 85, 0), row(0, 0, 20, 0), 1, false, true, 0, 0},
      {"across the dash gate", row(0, 60, 20, 0), row(0, 50, 20, 0), 4, false, false, 0, 0},
      {"large delta", row(0, 20, 50, 0), row(0, 20, 95, 0), 5, true, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qlnk_input_contract_classify_correction(&c.predicted, &c.received, &p), c.klass);
    EXPECT_EQ(qlnk_input_contract_correction_is_significant(&c.predicted, &c.received, 1, &p),
              c.significant_flagged);
    EXPECT_EQ(qlnk_input_contract_correction_is_significant(&c.predicted, &c.received, 0, &p),
              c.significant_plain);
    EXPECT_EQ(qlnk_input_contract_stick_replace_decide(&c.predicted, &c.received, 1, &p, nullptr),
              c.decide_no_ops);
    EXPECT_EQ(qlnk_input_contract_stick_replace_decide(&c.predicted, &c.received, 1, &p, &empty),
              c.decide_empty_ops);

    // A predicted row with the empty ops: identical rows keep the run (2);
    // any other input word is a correction (0).
    QLnkContractFrame guessed = c.predicted;
    guessed.predicted = 1;
    const bool same = c.predicted.buttons == c.received.buttons &&
                      c.predicted.stick_x == c.received.stick_x && c.predicted.stick_y == c.received.stick_y;
    EXPECT_EQ(qlnk_input_contract_stick_replace_decide(&guessed, &c.received, 1, &p, &empty), same ? 2 : 0);
  }
}

TEST(QlnkInputContract, UnflaggedDecisionTestsReleaseThenSignificance) {
  const QLnkContractParams p = defaults();
  const QLnkContractFrame P = row(0, 40, 20, 0);
  const QLnkContractFrame small = row(0, 42, 21, 0);
  const QLnkContractFrame released = row(0, 2, 0, 0);
  const QLnkContractFrame far = row(0, 40, 80, 0);
  EXPECT_EQ(qlnk_input_contract_stick_replace_decide(&P, &small, 0, &p, nullptr), 9);
  EXPECT_EQ(qlnk_input_contract_stick_replace_decide(&P, &released, 0, &p, nullptr), 0);
  EXPECT_EQ(qlnk_input_contract_stick_replace_decide(&P, &far, 0, &p, nullptr), 0);
  // The same input word of another tick is not "the same row": the stick
  // rules judge it, here as jitter.
  const QLnkContractFrame later = row(0, 40, 20, 0, 6);
  EXPECT_EQ(qlnk_input_contract_stick_replace_decide(&P, &later, 1, &p, nullptr), 5);
}

struct Answers {
  bool same_row = false, same_buttons = false, accept_delta = false, veto = false, accept_drift = false,
       accept_unflagged = false;
};

QLnkStickReplaceOps ops_for(Answers* a) {
  QLnkStickReplaceOps ops{};
  ops.user = a;
  ops.same_row = [](void* u, std::uint32_t, std::uint8_t, const QLnkContractParams*) {
    return static_cast<Answers*>(u)->same_row;
  };
  ops.same_buttons = [](void* u, std::uint32_t, std::uint8_t, const QLnkContractParams*) {
    return static_cast<Answers*>(u)->same_buttons;
  };
  ops.accept_delta = [](void* u, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) {
    return static_cast<Answers*>(u)->accept_delta;
  };
  ops.veto = [](void* u) { return static_cast<Answers*>(u)->veto; };
  ops.accept_drift = [](void* u) { return static_cast<Answers*>(u)->accept_drift; };
  ops.accept_unflagged = [](void* u) { return static_cast<Answers*>(u)->accept_unflagged; };
  return ops;
}

TEST(QlnkInputContract, HostCallbacksAcceptReplacementsTheRulesWouldRefuse) {
  const QLnkContractParams p = defaults();
  const QLnkContractFrame guessed = row(0, 40, 20, 1);
  const QLnkContractFrame near = row(0, 48, 20, 0);
  const struct {
    const char* name;
    Answers answers;
    QLnkContractFrame received;
    std::uint8_t flag;
    int decision;
  } cases[] = {
      {"same row", {.same_row = true}, guessed, 1, 1},
      {"same buttons", {.same_buttons = true}, near, 1, 3},
      {"delta accepted", {.accept_delta = true}, near, 1, 4},
      {"vetoed", {.veto = true, .accept_drift = true}, near, 1, 0},
      {"drift accepted", {.accept_drift = true}, near, 1, 7},
      {"nothing accepts", {}, near, 1, 0},
      {"unflagged accepted", {.accept_unflagged = true}, near, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a = c.answers;
    const QLnkStickReplaceOps ops = ops_for(&a);
    EXPECT_EQ(qlnk_input_contract_stick_replace_decide(&guessed, &c.received, c.flag, &p, &ops), c.decision);
  }
}

TEST(QlnkInputContract, StickPrimitives) {
  QLnkContractParams p = defaults();
  EXPECT_FALSE(qlnk_input_contract_stick_looks_analog(5, -5, &p));
  EXPECT_TRUE(qlnk_input_contract_stick_looks_analog(40, 0, &p));
  EXPECT_FALSE(qlnk_input_contract_stick_looks_analog(-85, 0, &p));
  EXPECT_TRUE(qlnk_input_contract_stick_looks_analog(-128, -128, &p));

  EXPECT_TRUE(qlnk_input_contract_stick_same_analog_intent(40, 20, 30, 5, &p));
  EXPECT_TRUE(qlnk_input_contract_stick_same_analog_intent(40, 5, 5, -30, &p));  // small axes cannot disagree
  EXPECT_FALSE(qlnk_input_contract_stick_same_analog_intent(40, 20, -30, 20, &p));
  EXPECT_FALSE(qlnk_input_contract_stick_same_analog_intent(40, 20, 85, 20, &p));
  EXPECT_FALSE(qlnk_input_contract_stick_same_analog_intent(40, 20, 3, 3, &p));

  EXPECT_TRUE(qlnk_input_contract_stick_dash_gate_disagree_x(60, 50, &p));
  EXPECT_TRUE(qlnk_input_contract_stick_dash_gate_disagree_x(60, -60, &p));
  EXPECT_FALSE(qlnk_input_contract_stick_dash_gate_disagree_x(60, 70, &p));
  EXPECT_FALSE(qlnk_input_contract_stick_dash_gate_disagree_x(30, -20, &p));
  EXPECT_FALSE(qlnk_input_contract_stick_dash_gate_disagree_x(0, 70, &p));

  const QLnkContractFrame P = row(0, 40, 0, 1), R = row(0, 2, 0, 0);
  EXPECT_TRUE(qlnk_input_contract_stick_replace_is_release(&P, &R, &p));
  EXPECT_FALSE(qlnk_input_contract_stick_replace_is_release(&R, &P, &p));
  EXPECT_FALSE(qlnk_input_contract_stick_replace_is_release(nullptr, &R, &p));

  // Without a digital value, digital-looking sticks are plain analog.
  p.digital = 0;
  EXPECT_TRUE(qlnk_input_contract_stick_looks_analog(85, 0, &p));
  p.dash_gate = 0;
  EXPECT_FALSE(qlnk_input_contract_stick_dash_gate_disagree_x(60, -60, &p));
}

}  // namespace
