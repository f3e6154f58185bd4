#include "gba/machine.h"

#include <utility>

#include "gba/io/gba_serial.h"
#include "gba/video/gba_ppu_render.h"
#include "platform/platform.h"

namespace gba {

namespace {

constexpr std::uint16_t kStatVblankIrq = 1u << 3;
constexpr std::uint16_t kStatHblankIrq = 1u << 4;
constexpr std::uint16_t kStatVcountIrq = 1u << 5;
constexpr std::uint16_t kIrqVblank = 1;
constexpr std::uint16_t kIrqHblank = 2;
constexpr std::uint16_t kIrqVcount = 4;
constexpr int kDmaVblank = 1;
constexpr int kDmaHblank = 2;
constexpr std::uint32_t kDispcnt = 0;

}  // namespace

Machine::Machine(std::unique_ptr<GbaBus> bus_of_machine)
    : owned_bus_(std::move(bus_of_machine)), bus(*owned_bus_) {
  bus.machine = this;
  bus.io.machine = this;
  bus.io.ppu = &ppu;
  bus.io.dma_bus = &bus;
  ppu.io_registers = bus.io.regs.data();
  reschedule_all();
}

Machine::~Machine() {
  // The serial peer may outlive the machine; it must not keep an owner that
  // is gone.
  bus.io.set_serial_device(nullptr);
  bus.io.machine = nullptr;
  bus.machine = nullptr;
}

void Machine::load_cartridge(const std::uint8_t* image, std::uint64_t size) {
  bus.set_rom(image, size);
  reschedule_all();
}

void Machine::attach_serial(GbaSerialDevice* device) {
  bus.io.set_serial_device(device);
  reschedule(event_bit(EventSource::Serial) | event_bit(EventSource::Timers));
}

// Defined before its callers so that, with the source a constant, the switch
// folds to the one device's answer.
inline std::uint32_t Machine::distance(EventSource source) const {
  switch (source) {
    case EventSource::Sound:
      return bus.audio.cycles_until_next_shared_event();
    case EventSource::Timers:
      // A serial peer sees every slice as it is cut, so with one attached
      // every overflow still ends one.
      return bus.io.serial.device() != nullptr ? bus.io.cycles_until_next_timer_event()
                                               : bus.io.cycles_until_next_timer_work();
    case EventSource::Serial:
      return bus.io.cycles_until_next_sio_event();
    case EventSource::Video:
      return ppu.cycles_until_next_event();
  }
  return Scheduler::kNoEvent;
}

// The source's next event, from the device's own distance to it; the
// nearest event is left for the caller to find.
inline void Machine::place(EventSource source) { scheduler_.place_in(source, distance(source)); }

// Each named source asked in turn, and the nearest event found once at the
// end.
inline void Machine::ask(std::uint32_t sources) {
  if ((sources & event_bit(EventSource::Sound)) != 0) place(EventSource::Sound);
  if ((sources & event_bit(EventSource::Timers)) != 0) place(EventSource::Timers);
  if ((sources & event_bit(EventSource::Serial)) != 0) place(EventSource::Serial);
  if ((sources & event_bit(EventSource::Video)) != 0) place(EventSource::Video);
  scheduler_.settle();
}

void Machine::reschedule(std::uint32_t sources) {
  if (in_slice_) {
    stale_ |= sources;
    return;
  }
  // Only the named sources are asked: at an event that is one or two.
  if ((sources & kAllEventSources) != 0) ask(sources);
}

bool Machine::schedule_matches_devices() const {
  for (std::uint32_t i = 0; i < kEventSources; ++i) {
    const auto source = static_cast<EventSource>(i);
    const std::uint32_t d = distance(source);
    const std::uint64_t expected = d == Scheduler::kNoEvent ? Scheduler::kNever : scheduler_.now() + d;
    if (scheduler_.event_at(source) != expected) return false;
  }
  return true;
}

// The video unit's next event, from where it stands; each one after it is
// following() the one before.
Machine::VideoEvent Machine::next_video_event() const {
  return {scheduler_.event_at(EventSource::Video), ppu.dot < GbaPpu::kHblankDot, ppu.line};
}

namespace {

constexpr std::uint64_t kHblankToLineEnd =
    (GbaPpu::kDotsPerLine - GbaPpu::kHblankDot) * GbaPpu::kCyclesPerDot;
constexpr std::uint64_t kLineStartToHblank = GbaPpu::kHblankDot * GbaPpu::kCyclesPerDot;

template <typename Event>
Event following(const Event& e) {
  if (e.hblank) return {e.at + kHblankToLineEnd, false, e.line};
  return {e.at + kLineStartToHblank, true, e.line + 1 < GbaPpu::kLinesPerFrame ? e.line + 1 : 0};
}

// Whether a line end does nothing but move the video unit to the next line:
// it neither starts the V-blank, wraps the frame nor requests the V-count
// interrupt (a V-count match with the interrupt off only sets the status
// bit, which only a register read sees).
bool quiet_line_end(std::uint32_t line, std::uint16_t stat) {
  const std::uint32_t next = line + 1;
  if (next == GbaPpu::kVblankLine || next >= GbaPpu::kLinesPerFrame) return false;
  return next != static_cast<std::uint32_t>(stat >> 8) || (stat & kStatVcountIrq) == 0;
}

// Whether a video event may pass inside a slice: a quiet line end, or an
// H-blank below the picture (which neither draws nor starts DMA) that
// requests no interrupt. The H-blank of the last line is not one: its mark
// would be taken at the end of a slice that wrapped the frame, on line 0.
template <typename Event>
bool quiet(const Event& e, std::uint16_t stat) {
  if (!e.hblank) return quiet_line_end(e.line, stat);
  return e.line >= GbaPpu::kVblankLine && e.line + 1 < GbaPpu::kLinesPerFrame && (stat & kStatHblankIrq) == 0;
}

}  // namespace

// Where a slice that may run to `end` must end for the video unit, when its
// next event comes before `others`, the nearest event of the other units.
// `dma_enabled`: an H-blank DMA channel is enabled.
// Quiet video events are passed: nothing in a slice reads the line or the
// dot but a register read, and no unit reads a register inside a slice (a
// sound transfer that could is one that cuts at every event). The first
// event with work to do ends the slice, but while no H-blank DMA channel is
// enabled its work may wait for the end of the slice when that comes before
// the video event after it: an H-blank draws its line from video memory and
// registers and may request an interrupt; a line end that neither starts
// the V-blank nor wraps the frame may request one. Without DMA, nothing the
// units do in the rest of the slice changes what that work reads or what
// it writes, and no client runs for either, so it gives the same result at
// the end of the slice, provided the slice ends before the next event: the
// H-blank must draw the line it fell on. (A client that times the drawing
// learns only the host's time.) A presentation observer is handed the
// video unit itself as it draws, so it keeps every event at its cycle.
std::uint64_t Machine::video_cut(std::uint64_t end, std::uint64_t others, bool dma_enabled) const {
  VideoEvent e = next_video_event();
  const std::uint64_t limit = end < others ? end : others;
  if (e.at >= limit || e.at <= scheduler_.now() || ppu.observer != nullptr) return e.at;
  const auto waits = [](const VideoEvent& v) {
    const std::uint32_t next_line = v.line + 1;
    return v.hblank || (next_line != GbaPpu::kVblankLine && next_line < GbaPpu::kLinesPerFrame);
  };
  // Without DMA the usual slice to ask about is the last of an advance,
  // which ends before the video event after this one: this event's work
  // waits, whatever the events after it.
  if (!dma_enabled && waits(e) && end < following(e).at) return following(e).at;
  // An H-blank on a visible line, the most common event, draws it: that is
  // known without the registers.
  if (!e.hblank || e.line >= GbaPpu::kVblankLine) {
    const std::uint16_t stat = bus.io.dispstat();
    while (quiet(e, stat)) {
      e = following(e);
      if (e.at >= limit) return e.at;
    }
  }
  if (dma_enabled || !waits(e)) return e.at;
  const std::uint64_t after = following(e).at;
  return end < after ? after : e.at;
}

// Out of line: inlined into the frame loop's halted step it changes the code
// of the interpreter's loop beside it.
[[gnu::noinline]] Machine::HaltedWait Machine::halted_wait(std::uint32_t limit) const {
  const std::uint64_t now = scheduler_.now();
  const std::uint64_t next = scheduler_.next_event();
  if (next <= now) return {1, 1};
  const std::uint64_t end = now + limit;
  // The sound unit's events follow each other every kCyclesPerEvent cycles
  // once its accumulator is below that; an accumulator past it (a state
  // made so) first has an event at the next cycle.
  if (cuts_at_every_event(bus.io.dma.any_enabled()) || ppu.observer != nullptr ||
      bus.audio.cycle_accumulator >= GbaAudio::kCyclesPerEvent)
    return {static_cast<std::uint32_t>((next < end ? next : end) - now), 1};

  const std::uint64_t timers = scheduler_.event_at(EventSource::Timers);
  const std::uint64_t serial = scheduler_.event_at(EventSource::Serial);
  std::uint64_t stop = timers < serial ? timers : serial;

  // The video events passed before the stop and within the limit, those of
  // them on a sound event's cycle (a stop at every event takes the two as
  // one), and the last of them.
  const std::uint64_t sound = scheduler_.event_at(EventSource::Sound);
  const auto on_sound = [sound](std::uint64_t at) {
    return at >= sound && (at - sound) % GbaAudio::kCyclesPerEvent == 0;
  };
  const std::uint16_t stat = bus.io.dispstat();
  const bool hblank_dma = bus.io.dma.any_timed(kDmaHblank);
  std::uint32_t passed = 0;
  std::uint32_t shared = 0;
  std::uint64_t last_video = 0;
  for (VideoEvent e = next_video_event(); e.at < stop && e.at <= end; e = following(e)) {
    const bool passes = e.hblank
                            ? (stat & kStatHblankIrq) == 0 && (e.line >= GbaPpu::kVblankLine || !hblank_dma)
                            : quiet_line_end(e.line, stat);
    if (!passes) {
      stop = e.at;
      break;
    }
    ++passed;
    if (on_sound(e.at)) ++shared;
    last_video = e.at;
  }
  if (stop > end) {
    // The limit comes first. A walk from event to event stops at the last
    // event on the way and only charges the rest, without reaching the
    // next: this wait ends at that event, or, with none on the way, takes
    // the whole limit.
    const bool sound_on_the_way = sound <= end;
    std::uint64_t last =
        sound_on_the_way ? sound + (end - sound) / GbaAudio::kCyclesPerEvent * GbaAudio::kCyclesPerEvent : 0;
    if (passed != 0 && last_video >= last) {
      // The last video event is the wait's own last stop, not one passed.
      last = last_video;
      --passed;
      if (on_sound(last_video)) --shared;
    } else if (!sound_on_the_way) {
      return {limit, 1};
    }
    stop = last;
  }
  const std::uint64_t sounds = sound < stop ? (stop - 1 - sound) / GbaAudio::kCyclesPerEvent + 1 : 0;
  return {static_cast<std::uint32_t>(stop - now), static_cast<std::uint32_t>(sounds + passed - shared + 1)};
}

// Whether every event must end a slice. A serial peer sees every slice as
// it is cut. A sound transfer started by a timer overflow at the end of a
// slice runs in the middle of the timers' tick, while the timers after the
// one that overflowed still stand where the slice began: at the sound event
// when that ended a slice, earlier in a slice that runs past it. A transfer
// that reads I/O registers, or writes any but the FIFOs, could tell.
inline bool Machine::cuts_at_every_event(bool dma_enabled) const {
  return bus.io.serial.device() != nullptr || (dma_enabled && bus.io.dma.sound_transfer_touches_io());
}

void Machine::advance(std::uint64_t cycles) {
  // Put back however advance() is left: a client's hook may throw.
  struct AdvanceScope {
    bool& flag;
    bool saved;
    explicit AdvanceScope(bool& f) : flag(f), saved(f) { flag = true; }
    ~AdvanceScope() { flag = saved; }
  } scope(advancing_);
  ++counts_.advances;
  while (cycles > 0) {
    const std::uint64_t now = scheduler_.now();
    const bool dma_enabled = bus.io.dma.any_enabled();
    std::uint64_t next;
    if (cuts_at_every_event(dma_enabled)) [[unlikely]] {
      next = scheduler_.next_event();
    } else {
      // A sound event changes nothing but the sound unit, whose tick takes
      // each one at its own cycle, and no other unit reads what it changes
      // within a slice; so it ends no slice. A video event may not need
      // to either (video_cut).
      const std::uint64_t timers = scheduler_.event_at(EventSource::Timers);
      const std::uint64_t serial = scheduler_.event_at(EventSource::Serial);
      const std::uint64_t others = timers < serial ? timers : serial;
      std::uint64_t video = scheduler_.event_at(EventSource::Video);
      // Of the DMA channels only H-blank transfers run inside the video
      // work that may wait: a V-blank ends its slice, and a sound transfer
      // runs at a timer event, which ends one too, and writes nothing but
      // the FIFOs (a transfer that could do more cuts at every event).
      if (video < others)
        video = video_cut(now + cycles, others, dma_enabled && bus.io.dma.any_timed(kDmaHblank));
      next = others < video ? others : video;
    }
    std::uint64_t slice = next > now ? next - now : 1;
    if (slice > cycles) slice = cycles;
    if (slice > kMaxSlice) slice = kMaxSlice;
    run_slice(static_cast<std::uint32_t>(slice));
    cycles -= slice;
  }
}

inline void Machine::run_slice(std::uint32_t cycles) {
  GbaIo& io = bus.io;
  std::uint32_t events;
  {
    // Cleared however the slice is left: a write observer may throw from
    // inside a sound DMA.
    struct SliceScope {
      bool& flag;
      explicit SliceScope(bool& f) : flag(f) { flag = true; }
      ~SliceScope() { flag = false; }
    } scope(in_slice_);
    // The timers bring the sound unit to each overflow that steps a FIFO,
    // which may fall inside the slice; then the rest of the slice.
    GbaTimers::SoundClock sound(bus.audio);
    io.timers.tick(cycles, &sound);
    if (cycles > sound.at()) bus.audio.tick(cycles - sound.at());
    io.tick_sio(cycles);
    events = ppu.tick(cycles, static_cast<std::uint16_t>(io.dispstat() >> 8));
  }
  scheduler_.advance(cycles);
  ++counts_.slices;
  // Most slices end with nothing due, nothing moved and no video event:
  // the nearest event lies past the clock, which is one compare.
  if (scheduler_.next_event() > scheduler_.now() && stale_ == 0 && events == 0) [[likely]]
    return;
  ++counts_.event_slices;
  finish_slice(events);
}

// The events that fell in the slice, and whatever a write inside it moved,
// are asked again before any client code runs, so that the schedule is
// whole even when that code throws.
//
// Each source is tested on its own, as a write's mark or an event time that
// has come, rather than gathered into a set for ask: one or two are due.
inline void Machine::finish_slice(std::uint32_t events) {
  const std::uint64_t now = scheduler_.now();
  const std::uint32_t stale = std::exchange(stale_, 0);
  const auto due = [&](EventSource source) {
    return (stale & event_bit(source)) != 0 || scheduler_.event_at(source) <= now;
  };
  bool asked = false;
  const auto place_due = [&](EventSource source) {
    if (!due(source)) return;
    place(source);
    asked = true;
  };
  place_due(EventSource::Sound);
  place_due(EventSource::Timers);
  place_due(EventSource::Serial);
  place_due(EventSource::Video);
  if (asked) scheduler_.settle();
  if (events != 0) video_events(events);
}

void Machine::render_line() {
  GbaIo& io = bus.io;
  const std::uint16_t dispcnt = io.read16(kDispcnt);
  // Every change to the bus's OAM goes through its memory, so the stamp
  // tells the rasterizer whether its object index is still good without
  // comparing OAM.
  const OamStampScope stamped(bus.oam.data(), bus.oam.stamp());
  if (client_ != nullptr && client_->times_scanlines()) {
    const std::uint64_t start = korvane::platform::monotonic_ns();
    ppu.render_scanline(ppu.line, dispcnt, io.regs.data(), bus.vram.data(), bus.oam.data(),
                        bus.palette.data());
    client_->scanline_rendered(korvane::platform::monotonic_ns() - start);
    return;
  }
  ppu.render_scanline(ppu.line, dispcnt, io.regs.data(), bus.vram.data(), bus.oam.data(), bus.palette.data());
}

void Machine::video_events(std::uint32_t events) {
  GbaIo& io = bus.io;
  const std::uint16_t stat = io.dispstat();
  const bool hblank = (events & GbaPpu::kEventHblank) != 0;
  const bool vblank = (events & GbaPpu::kEventVblank) != 0;
  const bool wrapped = (events & GbaPpu::kEventFrameWrap) != 0;

  // Lines 160 to 227 are not drawn and start no H-blank DMA.
  if (hblank && ppu.line < GbaPpu::kVblankLine) {
    render_line();
    io.run_timed_dma(kDmaHblank);
  }

  if (vblank) {
    ppu.mark_framebuffer_latched();
    if (client_ != nullptr) client_->frame_latched();
    io.run_timed_dma(kDmaVblank);
    if (client_ != nullptr) client_->vblank_started(wrapped);
    if ((stat & kStatVblankIrq) != 0) io.request_irq(kIrqVblank);
    if (hblank && (stat & kStatHblankIrq) != 0) io.request_irq(kIrqHblank);
  } else {
    if (wrapped && client_ != nullptr) client_->frame_wrapped();
    if (hblank && (stat & kStatHblankIrq) != 0) io.request_irq(kIrqHblank);
  }

  if ((events & GbaPpu::kEventVcount) != 0 && (stat & kStatVcountIrq) != 0) io.request_irq(kIrqVcount);
}

}  // namespace gba
