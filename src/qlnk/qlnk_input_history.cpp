// The input history. Indexing is by tick modulo 128, with no search; a row
// ages out when the tick 128 later overwrites it.
#include "qlnk/qlnk_input_history.h"

namespace {

constexpr std::uint32_t kLookBack = kQLnkIhTicks - 1;

bool seat_ok(const QLnkInputHistory* h, int seat) {
  return seat >= 0 && static_cast<std::uint32_t>(seat) < h->seat_count;
}

QLnkRbFrame& slot(QLnkInputHistory* h, int seat, std::uint32_t tick) {
  return h->rows[seat * kQLnkIhTicks + static_cast<int>(tick % kQLnkIhTicks)];
}

const QLnkRbFrame* held(const QLnkInputHistory* h, int seat, std::uint32_t tick) {
  const QLnkRbFrame& row = h->rows[seat * kQLnkIhTicks + static_cast<int>(tick % kQLnkIhTicks)];
  return row.present != 0 && row.tick == tick ? &row : nullptr;
}

// The last row held in the 127 ticks before `tick`, never looking below 0.
const QLnkRbFrame* last_held(const QLnkInputHistory* h, int seat, std::uint32_t tick) {
  for (std::uint32_t back = 1; back <= kLookBack && back <= tick; ++back)
    if (const QLnkRbFrame* row = held(h, seat, tick - back)) return row;
  return nullptr;
}

void take_values(QLnkRbFrame* to, const QLnkRbFrame& from) {
  to->pad = from.pad;
  to->aux = from.aux;
  to->ext0 = from.ext0;
  to->ext1 = from.ext1;
  to->ext2 = from.ext2;
}

void store_invented(QLnkInputHistory* h, int seat, QLnkRbFrame row, std::uint32_t tick, QLnkRbFrame* out) {
  row.tick = tick;
  row.predicted = 1;
  row.present = 1;
  slot(h, seat, tick) = row;
  ++h->invented;
  if (out != nullptr) *out = row;
}

}  // namespace

int qlnk_ih_reset(QLnkInputHistory* history, int seat_count) {
  if (history == nullptr) return 0;
  *history = QLnkInputHistory{};
  history->seat_count = seat_count <= 0 ? 1 : seat_count > kQLnkIhSeats ? kQLnkIhSeats : seat_count;
  for (QLnkRbFrame& n : history->neutral) n.pad = 0xFFFF;
  return 1;
}

int qlnk_ih_set_neutral(QLnkInputHistory* history, int seat, const QLnkRbFrame* row) {
  if (history == nullptr || row == nullptr || seat < 0 || seat >= kQLnkIhSeats) return 0;
  QLnkRbFrame neutral{};
  take_values(&neutral, *row);
  history->neutral[seat] = neutral;
  return 1;
}

void qlnk_ih_frame_to_contract(const QLnkRbFrame* row, QLnkContractFrame* out) {
  if (out == nullptr) return;
  *out = QLnkContractFrame{};
  if (row == nullptr) return;
  out->tick = row->tick;
  out->buttons = row->pad;
  out->stick_x = static_cast<std::int8_t>(static_cast<std::uint8_t>(row->aux & 0xFF));
  out->stick_y = static_cast<std::int8_t>(static_cast<std::uint8_t>(row->aux >> 8));
  out->predicted = row->predicted != 0 ? 1 : 0;
}

int qlnk_ih_put(QLnkInputHistory* history, int seat, const QLnkRbFrame* row) {
  if (history == nullptr || row == nullptr || !seat_ok(history, seat) || row->present == 0) return 0;
  slot(history, seat, row->tick) = *row;
  return 1;
}

int qlnk_ih_get(const QLnkInputHistory* history, int seat, std::uint32_t tick, QLnkRbFrame* out) {
  if (history == nullptr || out == nullptr || !seat_ok(history, seat)) return 0;
  const QLnkRbFrame* row = held(history, seat, tick);
  if (row == nullptr) return 0;
  *out = *row;
  return 1;
}

int qlnk_ih_invent_hold_last(QLnkInputHistory* history, int seat, std::uint32_t tick, QLnkRbFrame* out) {
  if (history == nullptr || !seat_ok(history, seat)) return 0;
  QLnkRbFrame row = history->neutral[seat];
  if (const QLnkRbFrame* last = last_held(history, seat, tick)) take_values(&row, *last);
  store_invented(history, seat, row, tick, out);
  return 1;
}

int qlnk_ih_invent_idle(QLnkInputHistory* history, int seat, std::uint32_t tick, QLnkRbFrame* out) {
  if (history == nullptr || out == nullptr || !seat_ok(history, seat)) return 0;
  QLnkRbFrame row = history->neutral[seat];
  if (const QLnkRbFrame* last = last_held(history, seat, tick)) row.ext0 = last->ext0;
  store_invented(history, seat, row, tick, out);
  return 1;
}

int qlnk_ih_promote(QLnkInputHistory* history, int seat, const QLnkRbFrame* row) {
  if (history == nullptr || row == nullptr || !seat_ok(history, seat) || row->present == 0) return 0;
  QLnkRbFrame confirmed{};
  confirmed.tick = row->tick;
  take_values(&confirmed, *row);
  confirmed.predicted = 0;
  confirmed.present = 1;
  slot(history, seat, row->tick) = confirmed;
  ++history->promoted;
  return 1;
}
