#include "gba/gba_audio.h"

namespace gba {

namespace {
constexpr std::uint32_t kSoundCntH = 0x082;
constexpr std::uint32_t kSoundBias = 0x088;
constexpr std::uint32_t kFifoA = 0x0A0;
constexpr std::uint32_t kFifoB = 0x0A4;
// SOUNDCNT_H: the timer that steps FIFO A (bit 10) and FIFO B (bit 14).
constexpr unsigned kTimerSelectShift[2] = {10, 14};
}  // namespace

GbaAudio::GbaAudio() { reset(); }

void GbaAudio::reset() {
  event_cycles_ = 0;
  events_completed_ = 0;
  soundcnt_h_ = 0;
  soundbias_ = 0x200;
  fifos_[0] = Fifo{};
  fifos_[1] = Fifo{};
}

std::uint32_t GbaAudio::cycles_until_next_shared_event() const {
  return event_cycles_ >= kCyclesPerEvent ? 1 : kCyclesPerEvent - event_cycles_;
}

void GbaAudio::tick(std::uint32_t cycles) {
  event_cycles_ += cycles;
  if (event_cycles_ >= kCyclesPerEvent) {
    // The excess starts the next event. The caller never passes more than the
    // distance to the event, so one completion per call is all there is.
    event_cycles_ -= kCyclesPerEvent;
    ++events_completed_;
  }
}

void GbaAudio::write_io8(std::uint32_t offset, std::uint8_t value) {
  switch (offset) {
    case kSoundCntH:
      soundcnt_h_ = static_cast<std::uint16_t>((soundcnt_h_ & 0xFF00) | value);
      break;
    case kSoundCntH + 1:
      soundcnt_h_ = static_cast<std::uint16_t>((soundcnt_h_ & 0x00FF) | value << 8);
      break;
    case kSoundBias:
      soundbias_ = static_cast<std::uint16_t>((soundbias_ & 0xFF00) | value);
      break;
    case kSoundBias + 1:
      soundbias_ = static_cast<std::uint16_t>((soundbias_ & 0x00FF) | value << 8);
      break;
    default:
      break;
  }
}

void GbaAudio::write_io16(std::uint32_t offset, std::uint16_t value) {
  write_io8(offset, static_cast<std::uint8_t>(value));
  write_io8(offset + 1, static_cast<std::uint8_t>(value >> 8));
}

void GbaAudio::write_io32(std::uint32_t offset, std::uint32_t value) {
  if (offset == kFifoA || offset == kFifoB) {
    push_fifo(offset == kFifoA ? 0 : 1, value);
    return;
  }
  for (unsigned i = 0; i < 4; ++i) write_io8(offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

void GbaAudio::push_fifo(int index, std::uint32_t word) {
  Fifo& f = fifos_[index];
  if (f.count == kFifoWords) {
    // A full FIFO makes room by losing its oldest word.
    f.head = (f.head + 1) % kFifoWords;
    --f.count;
  }
  f.words[(f.head + f.count) % kFifoWords] = word;
  ++f.count;
}

void GbaAudio::step_fifo(int index) {
  Fifo& f = fifos_[index];
  if (f.current_bytes == 0) {
    // Nothing left to play: the last sample holds until a word arrives.
    if (f.count == 0) return;
    f.current = f.words[f.head];
    f.head = (f.head + 1) % kFifoWords;
    --f.count;
    f.current_bytes = 4;
  }
  f.sample = static_cast<std::int8_t>(f.current & 0xFF);
  f.current >>= 8;
  --f.current_bytes;
}

void GbaAudio::timer_overflow(int timer) {
  for (int i = 0; i < 2; ++i) {
    if (static_cast<int>((soundcnt_h_ >> kTimerSelectShift[i]) & 1) == timer) step_fifo(i);
  }
}

bool GbaAudio::fifo_needs_dma(int fifo) const { return fifos_[fifo & 1].count < 4; }

void GbaAudio::configure_shadow(const std::vector<Mp2kSig>& signatures, const std::uint8_t* rom,
                                std::uint64_t rom_size, const std::uint8_t* ewram, std::uint64_t ewram_size,
                                const std::uint8_t* iwram, std::uint64_t iwram_size, bool enabled) {
  shadow_signatures_ = signatures;
  shadow_rom_ = rom;
  shadow_rom_size_ = rom_size;
  shadow_ewram_ = ewram;
  shadow_ewram_size_ = ewram_size;
  shadow_iwram_ = iwram;
  shadow_iwram_size_ = iwram_size;
  shadow_requested_ = enabled;
  // Without a detected driver there is nothing to shadow.
  shadow_active_ = false;
}

std::vector<Mp2kSig> mp2k_detect(const std::uint8_t* rom, std::uint64_t size) {
  (void)rom;
  (void)size;
  return {};
}

void mp2k_dump_live(GbaBus& bus, std::string& text) {
  (void)bus;
  (void)text;
}

}  // namespace gba
