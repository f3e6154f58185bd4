// The device event scheduler of one machine.
//
// Every device that needs the CPU's time cut at a known point has one pending
// event at an absolute cycle time on the machine's device clock:
// - Sound: the next sample event, when the sound unit publishes a batch of
//   mixed slots.
// - Timers: the nearest overflow of a running timer that counts cycles and
//   does more than count and step the sound FIFOs: one that requests an
//   interrupt, starts a FIFO's DMA refill or drives a cascade (every
//   overflow while a serial peer is attached).
// - Serial: the end of a transfer, or the attached device's next event.
// - Video: the next H-blank start or line end; line ends carry the V-blank
//   start, the V-count match and the frame wrap, and H-blank and V-blank
//   start their DMA channels.
// A halted CPU wakes at the first of these after which an enabled interrupt
// is requested, so waiting for it is a walk from event to event.
//
// Events are scheduled when a device's timing is set up and again when one
// fires, and moved only when a register write changes them; nothing asks the
// devices between, so "when is the next event" is one read. Events that fall
// on the same cycle are taken in the fixed order of EventSource, the order in
// which the devices advance within one slice.
#pragma once

#include <array>
#include <cstdint>

namespace gba {

enum class EventSource : std::uint8_t { Sound = 0, Timers = 1, Serial = 2, Video = 3 };
inline constexpr std::uint32_t kEventSources = 4;

// One bit per source in EventSource order, for sets of sources.
constexpr std::uint32_t event_bit(EventSource source) { return 1u << static_cast<std::uint32_t>(source); }
inline constexpr std::uint32_t kAllEventSources = (1u << kEventSources) - 1;

class Scheduler {
 public:
  // The time of a source that has nothing pending.
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  // A device's distance that means "nothing pending".
  static constexpr std::uint32_t kNoEvent = 0xFFFFFFFFu;

  // The device clock: cycles the machine's devices have advanced.
  std::uint64_t now() const { return now_; }
  // The earliest pending event of any source.
  std::uint64_t next_event() const { return next_; }
  std::uint64_t event_at(EventSource source) const { return at_[static_cast<std::uint32_t>(source)]; }

  // Sets the event of `source` `distance` cycles from now (kNoEvent: none).
  void schedule_in(EventSource source, std::uint32_t distance) {
    at_[static_cast<std::uint32_t>(source)] = distance == kNoEvent ? kNever : now_ + distance;
    find_next();
  }
  // The same for several sources in a row: each is placed as schedule_in
  // would, and the nearest is found once, by settle(), after the last.
  void place_in(EventSource source, std::uint32_t distance) {
    at_[static_cast<std::uint32_t>(source)] = distance == kNoEvent ? kNever : now_ + distance;
  }
  void settle() { find_next(); }
  // Moves the clock on by `cycles`; the events that are now due stay where
  // they are until they are scheduled again.
  void advance(std::uint64_t cycles) { now_ += cycles; }
  // The sources whose event time has come, as event_bit()s.
  std::uint32_t due() const {
    std::uint32_t bits = 0;
    for (std::uint32_t i = 0; i < kEventSources; ++i) bits |= (at_[i] <= now_ ? 1u : 0u) << i;
    return bits;
  }
  // Clock at 0, nothing pending.
  void reset();

 private:
  // Inline, like the two above: the machine calls them at every event.
  static_assert(kEventSources == 4, "find_next compares four sources");
  void find_next() {
    const std::uint64_t a = at_[0] < at_[1] ? at_[0] : at_[1];
    const std::uint64_t b = at_[2] < at_[3] ? at_[2] : at_[3];
    next_ = a < b ? a : b;
  }

  std::uint64_t now_ = 0;
  std::uint64_t next_ = kNever;
  std::array<std::uint64_t, kEventSources> at_ = {kNever, kNever, kNever, kNever};
};

}  // namespace gba
