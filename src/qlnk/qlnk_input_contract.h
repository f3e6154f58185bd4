// The input-correction classifier: when a peer's real row replaces the row
// this peer predicted for it, these rules decide whether the difference
// matters enough to roll back. Written for rows with an analog stick (two
// signed bytes) beside the buttons. Pure functions; internal to the library.
#pragma once

#include <cstdint>

// A row as the classifier sees it. Buttons and both stick bytes also
// compare together as one 32-bit input word.
struct QLnkContractFrame {
  std::uint32_t tick;
  std::uint16_t buttons;
  std::int8_t stick_x;
  std::int8_t stick_y;
  std::uint8_t predicted;  // 0 or 1
};

struct QLnkContractParams {
  std::int32_t release;    // centre zone of a release; threshold without the flag
  std::int32_t centre;     // centre zone of a press from the centre; threshold with the flag
  std::int32_t jitter;     // stick deltas up to this are jitter
  std::int32_t drift;      // stick deltas up to this are small drift
  std::int32_t analog;     // dead zone: within it on both axes is not analog
  std::int32_t intent;     // below this an axis cannot disagree in sign
  std::int32_t flip;       // both x magnitudes above this with opposite signs flip
  std::int32_t max_delta;  // an axis delta above this is always significant
  std::int32_t dash_gate;  // x magnitude of the dash gate; 0 or less: none
  std::int8_t digital;     // the stick value of a digital direction; 0: none
};

// The host's optional say in a stick replacement; every entry may be null.
struct QLnkStickReplaceOps {
  void* user;
  bool (*same_row)(void* user, std::uint32_t tick, std::uint8_t flag, const QLnkContractParams* params);
  bool (*same_buttons)(void* user, std::uint32_t tick, std::uint8_t flag, const QLnkContractParams* params);
  bool (*accept_delta)(void* user, std::uint32_t dx, std::uint32_t dy, std::uint32_t jitter,
                       std::uint8_t predicted);
  bool (*veto)(void* user);
  bool (*accept_drift)(void* user);
  bool (*accept_unflagged)(void* user);
};

void qlnk_input_contract_params_init_defaults(QLnkContractParams* params);
bool qlnk_input_contract_stick_looks_analog(std::int8_t x, std::int8_t y, const QLnkContractParams* params);
bool qlnk_input_contract_stick_same_analog_intent(std::int8_t px, std::int8_t py, std::int8_t rx,
                                                  std::int8_t ry, const QLnkContractParams* params);
bool qlnk_input_contract_stick_dash_gate_disagree_x(std::int8_t px, std::int8_t rx,
                                                    const QLnkContractParams* params);
bool qlnk_input_contract_stick_replace_is_release(const QLnkContractFrame* predicted,
                                                  const QLnkContractFrame* received,
                                                  const QLnkContractParams* params);
// True when the correction matters.
bool qlnk_input_contract_correction_is_significant(const QLnkContractFrame* predicted,
                                                   const QLnkContractFrame* received, std::uint8_t flag,
                                                   const QLnkContractParams* params);
// 0 buttons differ, 1 release, 2 press from the centre, 3 jitter, 4 drift,
// 5 any other stick change.
int qlnk_input_contract_classify_correction(const QLnkContractFrame* predicted,
                                            const QLnkContractFrame* received,
                                            const QLnkContractParams* params);
// 0 and 1: a real correction that needs a rollback; 2 to 9: a replacement
// that keeps the simulation as it ran. `ops` may be null.
int qlnk_input_contract_stick_replace_decide(const QLnkContractFrame* predicted,
                                             const QLnkContractFrame* received, std::uint8_t flag,
                                             const QLnkContractParams* params,
                                             const QLnkStickReplaceOps* ops);
