// The input-correction classifier. Magnitudes are taken as unsigned bytes
// (|-128| is 128) and every comparison is done in int, so no stick value
// can overflow a difference.
#include "qlnk/qlnk_input_contract.h"

#include <algorithm>

namespace {

// Stick bytes that the forgiving digital-shape rules compare against.
constexpr int kDigitalCross = 14;
constexpr int kDigitalSlack = 25;
constexpr int kPressFar = 25;

int mag(std::int8_t v) { return v < 0 ? -static_cast<int>(v) : static_cast<int>(v); }

bool same_sign(std::int8_t a, std::int8_t b) {
  return (a > 0 && b > 0) || (a < 0 && b < 0) || (a == 0 && b == 0);
}

bool opposite_sign(std::int8_t a, std::int8_t b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

bool within(std::int8_t x, std::int8_t y, int zone) { return mag(x) <= zone && mag(y) <= zone; }

bool is_digital(std::int8_t v, const QLnkContractParams* p) {
  return p->digital != 0 && (v == p->digital || static_cast<int>(v) == -static_cast<int>(p->digital));
}

bool any_digital(const QLnkContractFrame* a, const QLnkContractFrame* b, const QLnkContractParams* p) {
  return is_digital(a->stick_x, p) || is_digital(a->stick_y, p) || is_digital(b->stick_x, p) ||
         is_digital(b->stick_y, p);
}

std::uint32_t input_word(const QLnkContractFrame* f) {
  return static_cast<std::uint32_t>(f->buttons) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(f->stick_x)) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(f->stick_y)) << 24;
}

int delta(std::int8_t a, std::int8_t b) {
  const int d = static_cast<int>(a) - static_cast<int>(b);
  return d < 0 ? -d : d;
}

bool is_release(const QLnkContractFrame* P, const QLnkContractFrame* R, const QLnkContractParams* p) {
  if (within(P->stick_x, P->stick_y, p->release)) return false;
  if (within(R->stick_x, R->stick_y, p->release)) return true;
  return p->release + std::max(mag(R->stick_x), mag(R->stick_y)) < std::max(mag(P->stick_x), mag(P->stick_y));
}

bool significant(const QLnkContractFrame* P, const QLnkContractFrame* R, std::uint8_t flag,
                 const QLnkContractParams* p) {
  if (P->buttons != R->buttons) return true;
  const int px = mag(P->stick_x), py = mag(P->stick_y), rx = mag(R->stick_x), ry = mag(R->stick_y);
  if (flag != 0 && p->digital != 0) {
    // A digital direction read as a slightly different analog shape is the
    // same intent, not a correction.
    if (is_digital(P->stick_y, p) && !is_digital(R->stick_y, p) && px <= kDigitalCross &&
        rx <= kDigitalCross && ry <= kDigitalSlack)
      return false;
    if (is_digital(P->stick_x, p) && !is_digital(R->stick_x, p) && py <= kDigitalCross &&
        ry <= kDigitalCross && rx < kDigitalSlack + 1)
      return false;
  }
  const int e = flag != 0 ? p->centre : p->release;
  if (px <= e && py <= e && (rx > e || ry > e || rx > kPressFar || ry > kPressFar)) return true;
  if (px > p->flip && rx > p->flip && opposite_sign(P->stick_x, R->stick_x)) return true;
  const int dx = delta(R->stick_x, P->stick_x), dy = delta(R->stick_y, P->stick_y);
  if (dx > p->max_delta || dy > p->max_delta) return true;
  return std::max(dx, dy) > e;
}

}  // namespace

void qlnk_input_contract_params_init_defaults(QLnkContractParams* params) {
  if (params == nullptr) return;
  *params = QLnkContractParams{12, 14, 3, 12, 12, 8, 4, 40, 56, 85};
}

bool qlnk_input_contract_stick_looks_analog(std::int8_t x, std::int8_t y, const QLnkContractParams* params) {
  if (params == nullptr) return false;
  if (within(x, y, params->analog)) return false;
  if (params->digital == 0) return true;
  return !is_digital(x, params) && !is_digital(y, params);
}

bool qlnk_input_contract_stick_same_analog_intent(std::int8_t px, std::int8_t py, std::int8_t rx,
                                                  std::int8_t ry, const QLnkContractParams* params) {
  if (params == nullptr) return false;
  if (within(px, py, params->analog)) return false;
  if (is_digital(px, params) || is_digital(py, params) || is_digital(rx, params) || is_digital(ry, params))
    return false;
  if (within(rx, ry, params->analog)) return false;
  const bool x_agrees = std::min(mag(px), mag(rx)) < params->intent || same_sign(px, rx);
  const bool y_agrees = std::min(mag(py), mag(ry)) < params->intent || same_sign(py, ry);
  return x_agrees && y_agrees;
}

bool qlnk_input_contract_stick_dash_gate_disagree_x(std::int8_t px, std::int8_t rx,
                                                    const QLnkContractParams* params) {
  if (params == nullptr || params->dash_gate <= 0 || px == 0) return false;
  const bool p_below = mag(px) < params->dash_gate;
  const bool r_below = mag(rx) < params->dash_gate;
  if (p_below != r_below) return true;
  if (p_below) return false;
  return rx != 0 && !same_sign(px, rx);
}

bool qlnk_input_contract_stick_replace_is_release(const QLnkContractFrame* predicted,
                                                  const QLnkContractFrame* received,
                                                  const QLnkContractParams* params) {
  if (predicted == nullptr || received == nullptr || params == nullptr) return false;
  return is_release(predicted, received, params);
}

bool qlnk_input_contract_correction_is_significant(const QLnkContractFrame* predicted,
                                                   const QLnkContractFrame* received, std::uint8_t flag,
                                                   const QLnkContractParams* params) {
  if (predicted == nullptr || received == nullptr || params == nullptr) return true;
  return significant(predicted, received, flag, params);
}

int qlnk_input_contract_classify_correction(const QLnkContractFrame* predicted,
                                            const QLnkContractFrame* received,
                                            const QLnkContractParams* params) {
  if (predicted == nullptr || received == nullptr || params == nullptr) return 0;
  const QLnkContractFrame* P = predicted;
  const QLnkContractFrame* R = received;
  const QLnkContractParams* p = params;
  if (P->buttons != R->buttons) return 0;
  if (is_release(P, R, p)) return 1;
  if (within(P->stick_x, P->stick_y, p->centre) && !within(R->stick_x, R->stick_y, p->centre)) return 2;
  if (within(P->stick_x, P->stick_y, p->analog)) return 5;
  if (any_digital(P, R, p) || within(R->stick_x, R->stick_y, p->analog) ||
      !qlnk_input_contract_stick_same_analog_intent(P->stick_x, P->stick_y, R->stick_x, R->stick_y, p))
    return 5;
  const int dx = delta(P->stick_x, R->stick_x), dy = delta(P->stick_y, R->stick_y);
  if (p->jitter != 0 && dx <= p->jitter && dy <= p->jitter) return 3;
  if (dx <= p->drift && dy <= p->drift && p->jitter < p->drift) return 4;
  return 5;
}

int qlnk_input_contract_stick_replace_decide(const QLnkContractFrame* predicted,
                                             const QLnkContractFrame* received, std::uint8_t flag,
                                             const QLnkContractParams* params,
                                             const QLnkStickReplaceOps* ops) {
  if (predicted == nullptr || received == nullptr || params == nullptr) return 0;
  const QLnkContractFrame* P = predicted;
  const QLnkContractFrame* R = received;
  const QLnkContractParams* p = params;

  if (P->tick == R->tick && input_word(P) == input_word(R)) {
    if (ops != nullptr && P->predicted != 0 && ops->same_row != nullptr &&
        ops->same_row(ops->user, P->tick, flag, p))
      return 1;
    return 2;
  }
  if (ops != nullptr && P->buttons == R->buttons && ops->same_buttons != nullptr &&
      ops->same_buttons(ops->user, P->tick, flag, p))
    return 3;
  // With ops every later acceptance goes through the host's callbacks.
  const bool callbacks = ops != nullptr;

  if (flag == 0) {
    if (is_release(P, R, p)) return 0;
    if (callbacks && ops->accept_unflagged != nullptr && ops->accept_unflagged(ops->user)) return 8;
    return significant(P, R, 0, p) ? 0 : 9;
  }

  if (P->buttons != R->buttons || is_release(P, R, p)) return 0;
  if (within(P->stick_x, P->stick_y, p->analog)) return 0;
  if (any_digital(P, R, p)) return 0;
  if (within(R->stick_x, R->stick_y, p->analog)) return 0;
  if (!qlnk_input_contract_stick_same_analog_intent(P->stick_x, P->stick_y, R->stick_x, R->stick_y, p))
    return 0;
  if (p->dash_gate > 0) {
    const bool p_beyond = mag(P->stick_x) >= p->dash_gate;
    const bool r_beyond = mag(R->stick_x) >= p->dash_gate;
    if (p_beyond != r_beyond) return 0;
    if (p_beyond && R->stick_x != 0 && !same_sign(P->stick_x, R->stick_x)) return 0;
  }
  const int dx = delta(P->stick_x, R->stick_x), dy = delta(P->stick_y, R->stick_y);
  if (callbacks) {
    if (ops->accept_delta != nullptr &&
        ops->accept_delta(ops->user, static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy),
                          static_cast<std::uint32_t>(p->jitter), P->predicted))
      return 4;
    if (ops->veto != nullptr && ops->veto(ops->user)) return 0;
    if (P->predicted != 0)
      return std::max(dx, dy) <= p->drift && ops->accept_drift != nullptr && ops->accept_drift(ops->user) ? 7
                                                                                                          : 0;
  } else if (P->predicted != 0) {
    return 0;
  }
  if (p->jitter != 0 && dx <= p->jitter && dy <= p->jitter) return 5;
  if (p->jitter < p->drift && dx <= p->drift && dy <= p->drift) return 6;
  return 0;
}
