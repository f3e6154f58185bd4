// The device state of one machine for a multiplayer session: everything
// apart from the processor that decides what the machine does from here on
// (the memories, the bus latches and wait values, the I/O unit, the sound
// unit, the cartridge's save memory, clock and GPIO port, and the video
// unit's timing and frames).
//
// SimulationStateCodec::visit is the one field order, written once over the
// archive type: the writer appends each field of a const machine, the reader
// stores each field into a live one as soon as it has read it. Both
// directions apply the same refusals and range checks, so an out-of-range
// live state is never archived and an out-of-range archive never installed.
//
// Peers compare these bytes and hash them, so any change to the fields of
// the units below must keep this byte order: every field goes through the
// archive one by one (a bool as one byte), never as a copied struct whose
// padding or layout could differ.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "gba/audio/gba_audio.h"
#include "gba/link/simulation_archive.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"

namespace gba {

struct SimulationStateCodec {
  template <bool L>
  using BusOf = std::conditional_t<L, GbaBus, const GbaBus>;
  template <bool L>
  using PpuOf = std::conditional_t<L, GbaPpu, const GbaPpu>;
  template <bool L>
  using AudioOf = std::conditional_t<L, GbaAudio, const GbaAudio>;
  template <bool L>
  using FifoOf = std::conditional_t<L, GbaAudioState::DirectFifo, const GbaAudioState::DirectFifo>;

  static constexpr std::size_t kFrameRegion = 240 * 160 * 3;
  // Timers clocked by 1,024 cycles per tick have the longest prescaler
  // period; a live remainder is always below it.
  static constexpr std::uint32_t kPrescaleLimit = 1024;

  [[noreturn]] static void fail(const char* message) { throw std::invalid_argument(message); }

  // A flag the unit keeps in a byte travels as an archive bool.
  template <bool L, typename Byte>
  static void flag(SimulationArchive<L>& a, Byte& f) {
    if constexpr (L) {
      bool b = false;
      a.value(b);
      f = static_cast<std::remove_const_t<Byte>>(b ? 1 : 0);
    } else {
      a.value(static_cast<bool>(f != 0));
    }
  }

  // One Direct Sound FIFO, then its check.
  template <bool L>
  static void fifo(SimulationArchive<L>& a, FifoOf<L>& f) {
    for (auto& w : f.words) a.value(w);
    a.value(f.write);
    a.value(f.read);
    a.value(f.count);
    a.value(f.shift_word);
    a.value(f.bytes_remaining);
    for (auto& s : f.samples) a.value(s);
    if (f.write > 7 || f.read > 7 || f.count > 8 || f.bytes_remaining > 4) fail("invalid audio FIFO state");
  }

  template <bool L, typename Square>
  static void square(SimulationArchive<L>& a, Square& c) {
    flag(a, c.active);
    a.value(c.duty);
    a.value(c.length);
    flag(a, c.length_enable);
    a.value(c.env_initial);
    flag(a, c.env_increase);
    a.value(c.env_step);
    a.value(c.volume);
    a.value(c.frequency);
    a.value(c.freq_timer);
    a.value(c.duty_pos);
    a.value(c.env_counter);
    a.value(c.length_timer);
  }

  // The sound unit's section.
  template <bool L>
  static void audio(SimulationArchive<L>& a, AudioOf<L>& s) {
    if (s.shadow_armed) fail("audio shadow is not qualified for multiplayer");

    square(a, s.ch1.square);
    square(a, s.ch2);
    a.value(s.ch1.sweep_shift);
    flag(a, s.ch1.sweep_decrease);
    a.value(s.ch1.sweep_time);
    a.value(s.ch1.sweep_counter);

    auto& w = s.ch3;
    flag(a, w.active);
    flag(a, w.dac_enable);
    flag(a, w.two_banks);
    a.value(w.bank_select);
    a.value(w.length);
    flag(a, w.length_enable);
    a.value(w.volume_code);
    flag(a, w.force_75);
    a.value(w.frequency);
    a.value(w.freq_timer);
    a.value(w.position);
    a.value(w.length_timer);
    a.region(s.wave_ram, sizeof(s.wave_ram));

    auto& n = s.ch4;
    flag(a, n.active);
    a.value(n.length);
    flag(a, n.length_enable);
    a.value(n.env_initial);
    flag(a, n.env_increase);
    a.value(n.env_step);
    a.value(n.volume);
    a.value(n.divisor_code);
    flag(a, n.width7);
    a.value(n.shift_clock);
    a.value(n.lfsr);
    a.value(n.freq_timer);
    a.value(n.env_counter);
    a.value(n.length_timer);

    flag(a, s.master_enable);
    a.value(s.volume_left);
    a.value(s.volume_right);
    for (auto& r : s.route) flag(a, r);
    a.value(s.psg_ratio);

    fifo(a, s.fifo[0]);
    fifo(a, s.fifo[1]);

    flag(a, s.a_left);
    flag(a, s.a_right);
    flag(a, s.a_timer);
    flag(a, s.a_full);
    flag(a, s.b_left);
    flag(a, s.b_right);
    flag(a, s.b_timer);
    flag(a, s.b_full);

    a.value(s.soundbias);
    a.value(s.cycles_per_sample);
    a.value(s.cycle_accumulator);
    // The unit keeps a mixed frame as one word, left in bits 0-15.
    for (auto& f : s.event_frames) {
      if constexpr (L) {
        std::int16_t left = 0, right = 0;
        a.value(left);
        a.value(right);
        f = static_cast<std::uint16_t>(left) | static_cast<std::uint32_t>(static_cast<std::uint16_t>(right))
                                                   << 16;
      } else {
        a.value(static_cast<std::int16_t>(f & 0xFFFF));
        a.value(static_cast<std::int16_t>(f >> 16));
      }
    }
    a.value(s.slots_done);

    const std::uint32_t period = s.cycles_per_sample;
    bool bad = w.bank_select > 1 || w.position > 63 || s.ch1.square.frequency > 2047 ||
               s.ch2.frequency > 2047 || w.frequency > 2047 || n.divisor_code > 7 || n.shift_clock > 15 ||
               s.ch1.square.duty > 3 || s.ch2.duty > 3 || s.ch1.square.duty_pos > 7 || s.ch2.duty_pos > 7 ||
               s.slots_done > 16 || (period != 64 && period != 128 && period != 256 && period != 512) ||
               s.cycle_accumulator > 1024;
    // The unit picks scalings and table entries by these codes and
    // multiplies by these levels, and steps a channel's timer once per
    // period: a state from a peer must lie in the ranges a live unit keeps.
    auto envelope_bad = [](const auto& c) {
      return c.env_initial > 15 || c.volume > 15 || c.env_step > 7 || c.length > 64;
    };
    bad = bad || envelope_bad(s.ch1.square) || envelope_bad(s.ch2) || envelope_bad(n) ||
          s.ch1.sweep_shift > 7 || s.ch1.sweep_time > 7 || w.volume_code > 3 || w.length > 256 ||
          s.volume_left > 7 || s.volume_right > 7 || s.psg_ratio > 3 || s.ch1.square.freq_timer >= 32768 ||
          s.ch2.freq_timer >= 32768 || w.freq_timer >= 16384 || n.freq_timer >= 14680064 || n.lfsr > 0x7FFF;
    if (bad) fail("invalid audio channel state");
  }

  template <bool L>
  static void visit(SimulationArchive<L>& a, BusOf<L>& bus, PpuOf<L>& ppu) {
    // 1. Only machines configured for multiplayer travel; the receiving
    // machine is tested before anything is read.
    if (bus.gyro.active || bus.solar.active || bus.matrix.enabled)
      fail("cartridge peripheral is not qualified for multiplayer");
    if (ppu.left != 0 || ppu.right != 0 || ppu.top != 0 || ppu.bottom != 0)
      fail("expanded view is not qualified for multiplayer");

    // 2. Bus and memories. The wait values are those of the table the bus
    // uses now: its own, or the runtime's while the bus lends it its values.
    a.region(bus.ewram.data(), bus.ewram.size());
    a.region(bus.iwram.data(), bus.iwram.size());
    a.region(bus.palette.data(), bus.palette.size());
    a.region(bus.vram.data(), bus.vram.size());
    if constexpr (L) {
      // Through OAM's own writer, so that the rasterizer learns of the change.
      std::array<std::uint8_t, OamMemory::kSize> oam{};
      a.region(oam.data(), oam.size());
      bus.oam.assign(0, oam.data(), oam.size());
    } else {
      a.region(bus.oam.data(), bus.oam.size());
    }
    a.value(bus.last_bios_read);
    a.value(bus.bios_readable);
    if constexpr (L) {
      std::uint32_t latch = 0;
      a.value(latch);
      bus.set_bios_latch(latch);
    } else {
      a.value(bus.bios_latch_word());
    }
    a.value(bus.open_bus_pc);
    a.value(bus.open_bus_thumb);
    a.value(bus.memctl);
    a.value(bus.waits->n16[2]);
    a.value(bus.waits->prefetch_head);
    if (bus.waits->n16[2] < 1 || bus.waits->n16[2] > 15) fail("invalid EWRAM wait state");

    // 3. The I/O unit.
    auto& io = bus.io;
    a.region(io.regs.data(), io.regs.size());
    a.value(io.halted);
    a.value(io.host_keys);
    a.value(io.synth_keys);
    GbaTimers::State timer[4];
    for (int t = 0; t < 4; ++t) timer[t] = io.timers.state(t);
    for (auto& t : timer) a.value(t.reload);
    for (auto& t : timer) a.value(t.counter);
    for (auto& t : timer) a.value(t.control);
    for (auto& t : timer) a.value(t.prescale);
    GbaDma::Channel channel[4];
    for (int c = 0; c < 4; ++c) channel[c] = io.dma.channel(c);
    for (auto& c : channel) a.value(c.source);
    for (auto& c : channel) a.value(c.destination);
    bool serial_active = io.serial.active();
    std::uint32_t serial_remaining = io.serial.remaining();
    a.value(serial_active);
    a.value(serial_remaining);
    std::uint32_t stall = static_cast<std::uint32_t>(io.dma.stall());
    a.value(stall);
    // A remainder at or past the longest prescaler period would make the
    // next tick run through billions of overflows one at a time; a stall
    // that does not fit the unit's signed count would turn negative.
    for (const auto& t : timer)
      if (t.prescale >= kPrescaleLimit) fail("invalid I/O timer state");
    if (stall > 0x7FFFFFFFu) fail("invalid I/O timer state");
    if constexpr (L) {
      // Restoring a timer also writes its count and control into the
      // register file, so it follows the register-file region. A channel
      // keeps its run and unit counters and its latch.
      for (int t = 0; t < 4; ++t) io.timers.restore(t, timer[t]);
      for (int c = 0; c < 4; ++c) {
        GbaDma::Channel kept = io.dma.channel(c);
        kept.source = channel[c].source;
        kept.destination = channel[c].destination;
        io.dma.restore(c, kept);
      }
      io.serial.restore_transfer(serial_active, serial_remaining);
      io.dma.set_stall(static_cast<std::int32_t>(stall));
    }

    // 4. The sound unit.
    audio(a, bus.audio);

    // 5. Save memory (its change counter is not carried).
    auto& save = bus.save;
    a.value(save.sram_enabled);
    a.value(save.sram_size);
    a.vector(save.sram, 131072);
    a.value(save.eeprom_enabled);
    a.value(save.dirty);
    a.value(save.eeprom_size);
    a.value(save.eeprom_address_bits);
    a.value(save.eeprom_address_mask);
    a.region(save.eeprom_data.data(), save.eeprom_data.size());
    a.vector(save.eeprom_bits, 128);
    a.value(save.eeprom_reading);
    a.value(save.eeprom_read_address);
    a.value(save.eeprom_read_position);
    a.value(save.flash_enabled);
    a.value(save.flash_size);
    a.value(save.flash_bank_count);
    a.value(save.flash_manufacturer_id);
    a.value(save.flash_device_id);
    a.value(save.flash_state);
    a.value(save.flash_id_mode);
    a.value(save.flash_bank);
    a.vector(save.flash, 131072);
    if (save.sram.size() != save.sram_size || save.flash.size() != save.flash_size ||
        save.eeprom_size > 8192 || save.eeprom_address_bits > 14 || save.eeprom_read_address > 8192 ||
        save.eeprom_read_position > 68 || save.flash_bank_count > 2 ||
        save.flash_bank >= save.flash_bank_count || save.flash_state > 7)
      fail("invalid cartridge save state");

    // 6. The real-time clock (its host-time fields are not carried).
    auto& rtc = bus.rtc;
    a.value(rtc.active);
    a.value(rtc.sck_high);
    a.value(rtc.cs_high);
    flag(a, rtc.output_bit);
    a.value(rtc.state);
    a.value(rtc.command);
    a.value(rtc.bit_index);
    a.value(rtc.byte_index);
    a.value(rtc.byte_count);
    for (auto& d : rtc.data) a.value(d);
    a.value(rtc.reg);
    if constexpr (L) {
      bool msb_first = false;
      a.value(msb_first);
      rtc.lsb_first = !msb_first;
    } else {
      a.value(static_cast<bool>(!rtc.lsb_first));
    }
    a.value(rtc.status);
    a.value(rtc.offset_seconds);
    a.value(rtc.seeded);
    a.value(rtc.base_seconds);
    a.value(rtc.emulated);
    a.value(rtc.emulated_cycles);
    // The clock wraps its bit index to 0 at once, and with MSB-first order
    // an index of 8 would shift by far more than the byte's width.
    if (!rtc.emulated || rtc.byte_index > 7 || rtc.byte_count > 7 || rtc.bit_index > 7 || rtc.state > 3)
      fail("invalid emulated RTC state");

    // 7. The GPIO port.
    auto& gpio = bus.gpio;
    a.value(gpio.written);
    a.value(gpio.driven);
    a.value(gpio.direction);
    a.value(gpio.read_enable);
    if (gpio.written > 15 || gpio.driven > 15 || gpio.direction > 15) fail("invalid GPIO state");

    // 8. The video unit's timing and affine latches. Its rasterization
    // switch, high-resolution frame and observer stay the receiver's.
    a.value(ppu.line);
    a.value(ppu.dot);
    a.value(ppu.cycle_remainder);
    a.value(ppu.vcount);
    a.value(ppu.frames);
    a.value(ppu.latched);
    for (auto& l : ppu.affine) {
      a.value(l.x);
      a.value(l.y);
      a.value(l.x_valid);
      a.value(l.y_valid);
      a.value(l.reload_x);
      a.value(l.reload_y);
    }
    if (ppu.line > 227 || ppu.dot > 307 || ppu.cycle_remainder > 3 || ppu.vcount > 227)
      fail("invalid PPU phase");

    // 9. The console area of both frames.
    a.region(std::span(ppu.working_frame), kFrameRegion);
    a.region(std::span(ppu.latched_frame), kFrameRegion);
  }
};

// Appends the machine's device state; throws std::invalid_argument with the
// user-visible message on a refusal or an out-of-range value.
void append_device_state(SimulationArchive<false>& archive, const GbaBus& bus, const GbaPpu& ppu);
// The same into a fresh byte vector.
std::vector<std::uint8_t> save_device_state(const GbaBus& bus, const GbaPpu& ppu);
// Reads one device state from all of `bytes` into the machine; false when the
// state is refused or bytes are left over (the machine may then be partly
// overwritten). After a successful load the bus's wait table is rebuilt and
// its machine reschedules every event source.
bool load_device_state(GbaBus& bus, GbaPpu& ppu, std::span<const std::uint8_t> bytes);

}  // namespace gba
