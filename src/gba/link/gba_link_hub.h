// The link cable that joins two to four consoles of one session.
//
// Each port is an Endpoint, a serial device attached to one machine's I/O
// unit, which hands it every access to SIOMULTI0-3/SIODATA32 [0x120, 0x128),
// SIOCNT [0x128, 0x12A), SIODATA8/SIOMLT_SEND [0x12A, 0x12C) and RCNT
// [0x134, 0x136). The hub keeps every port's registers and cycle position and
// at most one transfer in flight:
// - multiplayer (SIOCNT mode 0x2000 on every port): port 0, the parent,
//   starts it; each port's SIOMLT_SEND is latched at the start and every port
//   reads all of them in SIOMULTI0-3 when it completes, kTransferCycles
//   later (by port count and baud rate);
// - normal (SIOCNT bit 13 clear): port 0 drives the clock; the 8- or 32-bit
//   word of each started port moves one port down the chain, 512 / 2,048
//   cycles at 256 kHz and 64 / 256 at 2 MHz.
// At completion every port whose SIOCNT bit 14 is set gets the serial
// interrupt.
//
// The session advances every machine in lockstep, so every port's cycle
// equals the session clock between device steps. A start at unequal cycles,
// or a port ticked past the completion of a transfer in flight, is a broken
// rendezvous and throws. The hub keeps every machine's schedule true: a
// change of a port's distance to its event that the port's own write or tick
// did not make (a start or end by another port, a cancel, an attach or
// detach, a state load) reschedules that port's machine.
//
// The hub's whole state saves as the "GLNK" blob (version 2, 55 + 23 bytes
// per port); a blob that is malformed, does not fit this hub's wiring or
// describes a transfer no running cable could be in is refused and changes
// nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gba/io/gba_serial.h"

namespace gba {

class GbaLinkHub {
 public:
  static constexpr std::uint64_t kMaxPorts = 4;
  // Cycles of one multiplayer transfer, indexed by (port count - 2) + 3 x
  // baud (SIOCNT bits 0-1: 9,600, 38,400, 57,600, 115,200 bps).
  static constexpr std::uint32_t kTransferCycles[12] = {
      63427, 94884, 125829,  // 9,600 bps
      16241, 24104, 31457,   // 38,400 bps
      10998, 16241, 20972,   // 57,600 bps
      5755,  8376,  10486,   // 115,200 bps
  };
  // Cycles of one normal-mode transfer.
  static constexpr std::uint32_t kNormal8Slow = 512;
  static constexpr std::uint32_t kNormal32Slow = 2048;
  static constexpr std::uint32_t kNormal8Fast = 64;
  static constexpr std::uint32_t kNormal32Fast = 256;
  // Bytes of the "GLNK" blob: the header, then one record per port.
  static constexpr std::uint64_t kStateHeaderBytes = 55;
  static constexpr std::uint64_t kStatePortBytes = 23;

  // The registers and the cycle position of one port.
  struct Port {
    std::uint64_t cycle = 0;
    std::uint16_t siocnt = 0x0000;
    // Bit 15 set: general-purpose mode, the serial port is off.
    std::uint16_t rcnt = 0x8000;
    // SIODATA8 (low byte) / SIOMLT_SEND.
    std::uint16_t send = 0xFFFF;
    // SIOMULTI0-3; multi[0] and multi[1] are SIODATA32 low and high.
    std::array<std::uint16_t, 4> multi{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  };

  // One port of the cable, attached to a machine with Machine::attach_serial.
  class Endpoint : public GbaSerialDevice {
   public:
    Endpoint(GbaLinkHub& hub, std::uint64_t port) : hub_(&hub), port_(port) {}
    ~Endpoint() override = default;

    std::uint16_t read16(std::uint32_t offset) const override;
    void write16(std::uint32_t offset, std::uint16_t value, std::uint16_t mask) override;
    void tick(std::uint32_t cycles) override;
    std::uint32_t cycles_until_event() const override;
    void connection_changed() override;

    // Raises this port's serial interrupt when its SIOCNT bit 14 is set.
    void complete();

    std::uint64_t port() const { return port_; }

   private:
    friend class GbaLinkHub;
    bool attached() const { return owner != nullptr; }
    void notify_timing() { timing_changed(); }

    GbaLinkHub* hub_;
    std::uint64_t port_;
  };

  // Throws std::invalid_argument unless 2 <= port_count <= 4.
  explicit GbaLinkHub(std::uint64_t port_count);
  // Endpoints go last to first, each detaching itself; no transfer is
  // cancelled on the way.
  ~GbaLinkHub();
  GbaLinkHub(const GbaLinkHub&) = delete;
  GbaLinkHub& operator=(const GbaLinkHub&) = delete;

  std::uint64_t port_count() const { return port_count_; }
  // Both throw std::out_of_range "GBA cable port" for i >= port_count().
  Endpoint& endpoint(std::uint64_t i);
  std::uint64_t cycle(std::uint64_t i) const;

  // How far a slice of the session may run ahead of the cable's next
  // possible event, asked with the session's link lookahead `cycles`: while
  // every port is in multiplayer mode no event can come sooner than a
  // transfer takes, otherwise one may come within 63 cycles.
  std::uint32_t safe_lookahead(std::uint32_t cycles) const;

  // Every endpoint attached and every port in multiplayer mode.
  bool ready() const;
  // Every port at the same cycle.
  bool synchronized() const;
  bool multiplayer(std::uint64_t i) const;
  bool normal(std::uint64_t i) const;

  // The steps the endpoints take, callable on their own; each keeps every
  // machine's schedule true.
  void start();
  void start_normal(std::uint64_t port);
  void cancel();
  void complete_if_ready();

  // The "GLNK" blob of the whole cable.
  std::vector<std::uint8_t> save_state() const;
  // Replaces the cable's state with a blob save_state made on a hub wired
  // alike; on any refusal returns false, writes "invalid cable snapshot or
  // wiring mismatch" to `error` (when not null) and changes nothing.
  bool load_state(std::span<const std::uint8_t> bytes, std::string* error);

 private:
  // Everything the blob carries, so that a load checks a copy and commits
  // it in one assignment.
  struct State {
    std::array<Port, kMaxPorts> ports{};
    std::array<std::uint16_t, 4> latched{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    std::array<std::uint32_t, 4> normal_data{};
    std::uint8_t normal_width = 0;
    std::uint8_t normal_mask = 0;
    std::uint64_t normal_start = 0;
    bool active = false;
    std::uint64_t completion = 0;
  };
  class TimingScope;

  bool attached(std::uint64_t i) const { return endpoints_[i]->attached(); }
  static bool multiplayer_mode(const Port& port);
  static bool normal_mode(const Port& port);
  bool ready(const State& state) const;
  bool all_cycles_equal() const;
  std::uint32_t multiplayer_duration() const;

  void do_cancel();
  void do_start();
  void do_start_normal(std::uint64_t port);
  void do_complete();
  bool check_state(const State& state) const;

  std::uint16_t read(std::uint64_t port, std::uint32_t offset) const;
  void write(std::uint64_t port, std::uint32_t offset, std::uint16_t value, std::uint16_t mask);
  void write_siocnt(std::uint64_t port, std::uint16_t value, std::uint16_t mask);
  void tick(std::uint64_t port, std::uint32_t cycles);
  std::uint32_t cycles_until_event(std::uint64_t port) const;

  std::uint64_t port_count_;
  State state_;
  std::array<std::unique_ptr<Endpoint>, kMaxPorts> endpoints_;
  bool destroying_ = false;
};

}  // namespace gba
