// One console: the bus with every memory and device on it (I/O unit, sound
// unit, save memory, cartridge devices), the video unit, and the scheduler of
// their events. The machine wires its units to each other once, when it is
// built; the cartridge image and a serial peer are attached through it so
// that its schedule follows.
//
// Advancing: advance(n) moves every device on by n cycles in slices that end
// at each scheduled event, so that each device sees its events exactly when
// they fall. While no serial peer is attached and no sound transfer would
// touch an I/O register, the events whose work gives the same result at the
// end of a slice end none: the sound unit's own tick takes its events at
// their cycle; a quiet video event (a line end that neither starts the
// V-blank, wraps the frame nor requests the V-count interrupt, and an
// H-blank below the picture that requests no interrupt) only moves the
// video unit on; without H-blank DMA the work of an H-blank and of a line
// end inside the frame waits for the end of a slice that stops short of
// the next video event; and a timer overflow that only counts and steps
// FIFOs is not scheduled at all (GbaTimers::cycles_until_next_work): the
// timers bring the sound unit to each such overflow inside the slice.
// Within a slice the devices advance in a fixed order (sound, timers,
// serial port, video), which is also the order of events that fall on the
// same cycle. The video unit's events draw the visible
// line at its H-blank, latch the frame at V-blank, start H-blank and
// V-blank DMA and request the V-blank, H-blank and V-count interrupts. What
// the machine's user does at a V-blank or a new frame (counting, input,
// host work) is its client's business.
//
// The machine is large (every memory of the console), so it lives on the
// heap: std::make_unique<gba::Machine>().
#pragma once

#include <cstdint>
#include <memory>

#include "gba/memory/gba_bus.h"
#include "gba/scheduler.h"
#include "gba/video/gba_ppu.h"

namespace gba {

class GbaSerialDevice;

// What a machine's user does when the video unit reaches a frame boundary.
// Each call runs inside advance(); whatever it throws leaves advance() with
// the machine consistent, at the end of the slice that raised the event.
class MachineClient {
 public:
  virtual ~MachineClient() = default;
  // A V-blank began and its frame was latched; V-blank DMA runs next.
  virtual void frame_latched() {}
  // After the V-blank DMA, before the V-blank and H-blank interrupts are
  // requested. `frame_wrapped`: a new frame began in the same slice.
  virtual void vblank_started(bool frame_wrapped) { (void)frame_wrapped; }
  // A new frame began in a slice without a V-blank start.
  virtual void frame_wrapped() {}
  // Whether each visible line's drawing is timed, and where the time goes.
  virtual bool times_scanlines() const { return false; }
  virtual void scanline_rendered(std::uint64_t ns) { (void)ns; }
};

class Machine {
  std::unique_ptr<GbaBus> owned_bus_;

 public:
  GbaBus& bus;
  GbaPpu ppu;

  Machine() : Machine(std::make_unique<GbaBus>()) {}
  // With a bus of a derived type (tests that watch every access).
  explicit Machine(std::unique_ptr<GbaBus> bus);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  GbaIo& io() { return bus.io; }
  const GbaIo& io() const { return bus.io; }

  // Attaches the cartridge image (not owned) and sets up the cartridge
  // devices and the sound unit from it.
  void load_cartridge(const std::uint8_t* image, std::uint64_t size);
  // Attaches a serial peer, or detaches the current one with null (see
  // GbaIo::set_serial_device).
  void attach_serial(GbaSerialDevice* device);

  // Not owned; null for none.
  void set_client(MachineClient* client) { client_ = client; }
  MachineClient* client() const { return client_; }

  // Advances every device by `cycles`.
  void advance(std::uint64_t cycles);
  // Whether advance() is under way (a device event's work, such as a DMA
  // transfer it starts, runs inside it).
  bool advancing() const { return advancing_; }

  const Scheduler& scheduler() const { return scheduler_; }
  // Cycles from the device clock to the nearest event, at least 1.
  std::uint32_t cycles_until_next_event() const {
    const std::uint64_t now = scheduler_.now();
    const std::uint64_t next = scheduler_.next_event();
    return next > now ? static_cast<std::uint32_t>(next - now) : 1;
  }

  // How far a CPU halted until an interrupt may wait in one go, at most
  // `limit` (at least 1) cycles, and how many events a wait that stops at
  // every one would stop at on the way (the last one included). The wait
  // stops at the first event that may request an interrupt, start a DMA
  // transfer or reach the client: a timer or serial event, and every video
  // event but the quiet ones and the H-blanks that only draw their line.
  // Everything the events before it do happens inside advance() at their
  // cycle all the same; passing them in one go leaves out only what a stop
  // does between two advances, which at them is nothing. When the limit
  // comes first, the wait ends at the last event before it, where a walk
  // from event to event makes its last advance (the whole limit when there
  // is none).
  struct HaltedWait {
    std::uint32_t cycles;
    std::uint32_t events;
  };
  HaltedWait halted_wait(std::uint32_t limit) const;

  // The bus reports each I/O write here; the writes that move a device's
  // next event move it in the schedule.
  void note_io_write(std::uint32_t offset, std::uint8_t width) {
    const std::uint32_t end = offset + width;
    std::uint32_t sources = 0;
    // Which timer overflow next has work to do also follows the FIFO timer
    // selects, the FIFOs' fill and the sound DMA channels' setup.
    if ((end > kTimerBegin && offset < kTimerEnd) || (end > kSoundCntHBegin && offset < kSoundCntHEnd) ||
        (end > kFifoBegin && offset < kFifoEnd) || (end > kDmaBegin && offset < kDmaEnd))
      sources |= event_bit(EventSource::Timers);
    if ((end > kSerialBegin && offset < kSerialEnd) || (end > kRcntBegin && offset < kRcntEnd))
      sources |= event_bit(EventSource::Serial);
    if (sources != 0) reschedule(sources);
  }

  // Asks the devices named by `sources` (event_bit()s) for their next event
  // again. Whoever changes a device's timing other than through a bus write
  // (a state load, a serial peer moved by its partner, a test that sets
  // fields) reschedules it.
  void reschedule(std::uint32_t sources);
  void reschedule_all() { reschedule(kAllEventSources); }

  // Whether every scheduled event is where the devices themselves put it.
  bool schedule_matches_devices() const;

  // What advance() has done since the machine was built, for the per-frame
  // figures of the benchmarks: its calls, the slices it cut them into, and
  // the slices that ended with work (an event due or a device moved). Not
  // console state: states neither save nor restore them.
  struct Counts {
    std::uint64_t advances = 0;
    std::uint64_t slices = 0;
    std::uint64_t event_slices = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  static constexpr std::uint32_t kSoundCntHBegin = 0x082;
  static constexpr std::uint32_t kSoundCntHEnd = 0x084;
  static constexpr std::uint32_t kFifoBegin = 0x0A0;
  static constexpr std::uint32_t kFifoEnd = 0x0A8;
  static constexpr std::uint32_t kDmaBegin = 0x0B0;
  static constexpr std::uint32_t kDmaEnd = 0x0E0;
  static constexpr std::uint32_t kTimerBegin = 0x100;
  static constexpr std::uint32_t kTimerEnd = 0x110;
  static constexpr std::uint32_t kSerialBegin = 0x120;
  static constexpr std::uint32_t kSerialEnd = 0x12C;
  static constexpr std::uint32_t kRcntBegin = 0x134;
  static constexpr std::uint32_t kRcntEnd = 0x136;
  // The longest slice, so that it fits the devices' 32-bit ticks.
  static constexpr std::uint64_t kMaxSlice = 0x40000000;

  // One of the video unit's coming events: the H-blank start or the end of
  // `line`, at cycle `at`.
  struct VideoEvent {
    std::uint64_t at;
    bool hblank;
    std::uint32_t line;
  };

  std::uint32_t distance(EventSource source) const;
  void place(EventSource source);
  void ask(std::uint32_t sources);
  void run_slice(std::uint32_t cycles);
  void finish_slice(std::uint32_t events);
  bool cuts_at_every_event(bool dma_enabled) const;
  VideoEvent next_video_event() const;
  std::uint64_t video_cut(std::uint64_t end, std::uint64_t others, bool dma_enabled) const;
  // Out of line: most slices end without one, and inline its calls would
  // cost the slice loop registers.
  [[gnu::noinline]] void video_events(std::uint32_t events);
  void render_line();

  Scheduler scheduler_;
  MachineClient* client_ = nullptr;
  // While the devices are mid-slice their timing is half advanced: a write
  // made then (a sound DMA started by a timer overflow) only marks its
  // sources, which are rescheduled once the slice is complete.
  bool in_slice_ = false;
  bool advancing_ = false;
  std::uint32_t stale_ = 0;
  Counts counts_;
};

}  // namespace gba
