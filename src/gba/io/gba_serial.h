// The console's serial port: SIODATA32/SIOMULTI [0x120, 0x128), SIOCNT
// [0x128, 0x12A), SIODATA8/SIOMLT_SEND [0x12A, 0x12C) and RCNT [0x134,
// 0x136) in the I/O page.
//
// A link partner is a GbaSerialDevice attached to one I/O unit's port: while
// it is attached it answers every access to those registers, and the cycle
// accounting ticks it among the other devices. With nothing attached, a
// transfer started with the internal clock runs for a fixed time, then ends
// as if no partner answered: the data registers read all ones, SIOCNT's
// start bit drops and, when enabled, the serial interrupt (IF bit 7) is
// requested. An externally clocked transfer never ends on its own.
//
// GbaSerial is the port side, one per I/O unit: the attached device and the
// device-less transfer. The registers stay in the I/O unit's register file.
#pragma once

#include <cstdint>

namespace gba {

class GbaIo;
class GbaSerialDevice;

// Cycles of a device-less transfer, indexed by SIOCNT bit 1 (2 MHz clock)
// plus bit 12 (32-bit transfer) times 2.
inline constexpr std::uint32_t kSioCycles[4] = {512, 64, 2048, 256};

// A peer on the serial port (the link-cable hub port, the wireless adapter).
// Attaching is exclusive both ways: one I/O unit per device and one device
// per I/O unit.
class GbaSerialDevice {
 public:
  // The I/O unit this device is attached to; null while detached. Only
  // GbaSerial::set_device and the destructor change it.
  GbaIo* owner = nullptr;

  // Detaches from the owner without calling connection_changed: by now the
  // derived device is already gone.
  virtual ~GbaSerialDevice();

  // The value of the serial register at I/O `offset`.
  virtual std::uint16_t read16(std::uint32_t offset) const = 0;
  // Writes the bits of `value` selected by `mask` (0xFFFF for a halfword;
  // 0x00FF or 0xFF00 for a byte, which already sits in its lane).
  virtual void write16(std::uint32_t offset, std::uint16_t value, std::uint16_t mask) = 0;
  // Advances the device by `cycles` CPU cycles.
  virtual void tick(std::uint32_t cycles) = 0;
  // Cycles until the device next needs a tick.
  virtual std::uint32_t cycles_until_event() const = 0;
  // Called after the device was attached or detached.
  virtual void connection_changed() {}

  // Requests the serial interrupt on the owner; nothing while detached.
  void request_irq();

 protected:
  GbaSerialDevice() = default;
  // The machine asks a device for its next event only after its own serial
  // registers were written, the device was attached or its event fell. A
  // device whose distance changed otherwise (a partner started or ended a
  // transfer, a state was loaded) calls this so that the owner's machine
  // asks again; nothing happens while detached or for an I/O unit without a
  // machine.
  void timing_changed();
  // A copy would claim an owner that does not know it.
  GbaSerialDevice(const GbaSerialDevice&) = delete;
  GbaSerialDevice& operator=(const GbaSerialDevice&) = delete;
};

// The serial port of one I/O unit.
class GbaSerial {
 public:
  static constexpr std::uint32_t kSioCnt = 0x128;

  explicit GbaSerial(GbaIo& io) : io_(io) {}
  // Detaches the device.
  ~GbaSerial();
  GbaSerial(const GbaSerial&) = delete;
  GbaSerial& operator=(const GbaSerial&) = delete;

  // Attaches `device`, or detaches the current one with null; throws
  // std::logic_error when `device` belongs to another I/O unit.
  void set_device(GbaSerialDevice* device);
  // Null when no peer is attached.
  GbaSerialDevice* device() const { return device_; }

  // Whether an access at `offset` belongs to the attached device.
  bool routed(std::uint32_t offset) const {
    return device_ != nullptr && ((offset >= 0x120 && offset <= 0x12B) || offset == 0x134 || offset == 0x135);
  }
  // SIOCNT halfword write with the device-less start.
  void write_siocnt(std::uint16_t value);

  void tick(std::uint32_t cycles);
  // The device's distance to its next event, the rest of a device-less
  // transfer, or 0xFFFFFFFF when nothing is due.
  std::uint32_t cycles_until_next_event() const;

  // A device-less transfer is in flight, with `remaining` cycles to go.
  bool active() const { return active_; }
  std::uint32_t remaining() const { return remaining_; }
  // Sets the device-less transfer, for a state loader.
  void restore_transfer(bool active, std::uint32_t remaining) {
    active_ = active;
    remaining_ = remaining;
  }

 private:
  friend class GbaSerialDevice;
  // Called by a dying device that is still attached here.
  void forget_device();

  GbaIo& io_;
  GbaSerialDevice* device_ = nullptr;
  bool active_ = false;
  std::uint32_t remaining_ = 0;
};

}  // namespace gba
