// The input history of the rollback driver: the last 128 ticks of input
// rows of every seat, predicted rows invented for peers whose rows have not
// arrived, and their promotion to confirmed rows when the real ones come.
// One plain block; internal to the library, no input or output, no clock.
#pragma once

#include <cstdint>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_input_contract.h"

inline constexpr int kQLnkIhSeats = 8;
inline constexpr int kQLnkIhTicks = 128;

struct QLnkInputHistory {
  // The row of (seat s, tick t) lives at s * 128 + t % 128; it is valid for t
  // only while present and its tick field is t.
  QLnkRbFrame rows[kQLnkIhSeats * kQLnkIhTicks];
  std::uint32_t seat_count;
  std::uint32_t invented;
  std::uint32_t promoted;
  // The row of a seat that has never sent anything.
  QLnkRbFrame neutral[kQLnkIhSeats];
};

// These return 1 on success and 0 on refusal: a null history or row, or a
// seat not below the seat count (set_neutral takes any seat 0..7).
int qlnk_ih_reset(QLnkInputHistory* history, int seat_count);
int qlnk_ih_set_neutral(QLnkInputHistory* history, int seat, const QLnkRbFrame* row);
// A row as the input-correction classifier reads it; the auxiliary value
// holds stick x in its low byte and stick y in its high byte.
void qlnk_ih_frame_to_contract(const QLnkRbFrame* row, QLnkContractFrame* out);
// Stores a present row unchanged at its tick's place.
int qlnk_ih_put(QLnkInputHistory* history, int seat, const QLnkRbFrame* row);
int qlnk_ih_get(const QLnkInputHistory* history, int seat, std::uint32_t tick, QLnkRbFrame* out);
// Invents the seat's row for `tick` from the last row held in the 127 ticks
// before it (the neutral row when there is none), stores it as predicted
// and copies it to `out` when given.
int qlnk_ih_invent_hold_last(QLnkInputHistory* history, int seat, std::uint32_t tick, QLnkRbFrame* out);
// As hold-last, but keeps the neutral values and takes only extension byte
// 0 from the last row held.
int qlnk_ih_invent_idle(QLnkInputHistory* history, int seat, std::uint32_t tick, QLnkRbFrame* out);
// Stores a received present row as confirmed.
int qlnk_ih_promote(QLnkInputHistory* history, int seat, const QLnkRbFrame* row);
