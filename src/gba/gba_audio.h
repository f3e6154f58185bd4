// The sound unit of one machine, as far as the rest of the machine sees it:
// a sample clock of 1,024-cycle events that bounds how far the devices may be
// advanced at once, and the two Direct Sound FIFOs (A at I/O 0x0A0, B at
// 0x0A4) of eight words each that timers 0 and 1 step and DMA refills.
//
// This version keeps the clock and the FIFOs but mixes nothing: completed
// events are only counted, and no output or capture ring exists yet. The MP2K
// driver detection finds nothing, so the shadow mixer stays off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gba {

class GbaBus;

// One sound-driver match in a cartridge image.
struct Mp2kSig {
  std::uint64_t rom_offset = 0;
  std::uint32_t routine_address = 0;
};

class GbaAudio {
 public:
  static constexpr std::uint32_t kCyclesPerEvent = 1024;
  static constexpr std::uint32_t kFifoWords = 8;

  struct Fifo {
    std::uint32_t words[kFifoWords] = {};
    // Index of the oldest word, and how many words are held.
    std::uint32_t head = 0;
    std::uint32_t count = 0;
    // The word being played, its bytes still to come, and the current sample.
    std::uint32_t current = 0;
    std::uint32_t current_bytes = 0;
    std::int8_t sample = 0;
  };

  GbaAudio();
  GbaAudio(const GbaAudio&) = delete;
  GbaAudio& operator=(const GbaAudio&) = delete;

  // Back to the power-on state: clock at the start of an event, FIFOs empty,
  // SOUNDBIAS at 0x200.
  void reset();

  // Cycles left in the current sample event; at least 1.
  std::uint32_t cycles_until_next_shared_event() const;
  // Adds cycles to the sample clock and completes at most one event.
  void tick(std::uint32_t cycles);

  // Sound register writes at I/O offsets [0x060, 0x0A8).
  void write_io8(std::uint32_t offset, std::uint8_t value);
  void write_io16(std::uint32_t offset, std::uint16_t value);
  void write_io32(std::uint32_t offset, std::uint32_t value);

  // Steps each FIFO whose SOUNDCNT_H timer select names `timer` (0 or 1).
  void timer_overflow(int timer);
  // FIFO A (0) or B (1) holds fewer than four words.
  bool fifo_needs_dma(int fifo) const;

  void configure_shadow(const std::vector<Mp2kSig>& signatures, const std::uint8_t* rom,
                        std::uint64_t rom_size, const std::uint8_t* ewram, std::uint64_t ewram_size,
                        const std::uint8_t* iwram, std::uint64_t iwram_size, bool enabled);

  // Read-only views for the machine and its tests.
  std::uint64_t events_completed() const { return events_completed_; }
  std::uint32_t event_cycles() const { return event_cycles_; }
  std::uint16_t soundcnt_h() const { return soundcnt_h_; }
  std::uint16_t soundbias() const { return soundbias_; }
  const Fifo& fifo(int index) const { return fifos_[index & 1]; }
  bool shadow_requested() const { return shadow_requested_; }
  bool shadow_active() const { return shadow_active_; }
  const std::vector<Mp2kSig>& shadow_signatures() const { return shadow_signatures_; }

 private:
  void push_fifo(int index, std::uint32_t word);
  void step_fifo(int index);

  std::uint32_t event_cycles_ = 0;
  std::uint64_t events_completed_ = 0;
  std::uint16_t soundcnt_h_ = 0;
  std::uint16_t soundbias_ = 0x200;
  Fifo fifos_[2];

  std::vector<Mp2kSig> shadow_signatures_;
  const std::uint8_t* shadow_rom_ = nullptr;
  std::uint64_t shadow_rom_size_ = 0;
  const std::uint8_t* shadow_ewram_ = nullptr;
  std::uint64_t shadow_ewram_size_ = 0;
  const std::uint8_t* shadow_iwram_ = nullptr;
  std::uint64_t shadow_iwram_size_ = 0;
  bool shadow_requested_ = false;
  bool shadow_active_ = false;
};

// Finds up to four MP2K driver addresses in a cartridge image. This version
// recognises no driver and returns an empty list.
std::vector<Mp2kSig> mp2k_detect(const std::uint8_t* rom, std::uint64_t size);

// Appends a JSON description of the live MP2K driver state to `text`;
// appends nothing while no driver has been detected.
void mp2k_dump_live(GbaBus& bus, std::string& text);

}  // namespace gba
