#include "gba/machine.h"

#include <utility>

#include "gba/gba_serial.h"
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
  bus.io.ppu = &ppu;
  bus.io.dma_bus = &bus;
  reschedule_all();
}

Machine::~Machine() {
  // The serial peer may outlive the machine; it must not keep an owner that
  // is gone.
  bus.io.set_serial_device(nullptr);
  bus.machine = nullptr;
}

void Machine::load_cartridge(const std::uint8_t* image, std::uint64_t size) {
  bus.set_rom(image, size);
  reschedule_all();
}

void Machine::attach_serial(GbaSerialDevice* device) {
  bus.io.set_serial_device(device);
  reschedule(event_bit(EventSource::Serial));
}

// Each named source asked in turn, without a switch, and the nearest event
// found once at the end.
inline void Machine::ask(std::uint32_t sources) {
  if ((sources & event_bit(EventSource::Sound)) != 0)
    scheduler_.place_in(EventSource::Sound, bus.audio.cycles_until_next_shared_event());
  if ((sources & event_bit(EventSource::Timers)) != 0)
    scheduler_.place_in(EventSource::Timers, bus.io.cycles_until_next_timer_event());
  if ((sources & event_bit(EventSource::Serial)) != 0)
    scheduler_.place_in(EventSource::Serial, bus.io.cycles_until_next_sio_event());
  if ((sources & event_bit(EventSource::Video)) != 0)
    scheduler_.place_in(EventSource::Video, ppu.cycles_until_next_event());
  scheduler_.settle();
}

std::uint32_t Machine::distance(EventSource source) const {
  switch (source) {
    case EventSource::Sound:
      return bus.audio.cycles_until_next_shared_event();
    case EventSource::Timers:
      return bus.io.cycles_until_next_timer_event();
    case EventSource::Serial:
      return bus.io.cycles_until_next_sio_event();
    case EventSource::Video:
      return ppu.cycles_until_next_event();
  }
  return Scheduler::kNoEvent;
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

void Machine::advance(std::uint64_t cycles) {
  while (cycles > 0) {
    std::uint64_t slice = cycles_until_next_event();
    if (slice > cycles) slice = cycles;
    run_slice(static_cast<std::uint32_t>(slice));
    cycles -= slice;
  }
}

void Machine::run_slice(std::uint32_t cycles) {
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
    bus.audio.tick(cycles);
    io.tick_timers(cycles);
    io.tick_sio(cycles);
    events = ppu.tick(cycles, static_cast<std::uint16_t>(io.dispstat() >> 8));
  }
  scheduler_.advance(cycles);
  // The events that fell in this slice, and whatever a write inside it
  // moved, are asked again before any client code runs, so that the
  // schedule is whole even when that code throws.
  const std::uint32_t stale = scheduler_.due() | std::exchange(stale_, 0);
  if (stale != 0) ask(stale);
  if (events != 0) video_events(events);
}

void Machine::render_line() {
  GbaIo& io = bus.io;
  const std::uint16_t dispcnt = io.read16(kDispcnt);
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
