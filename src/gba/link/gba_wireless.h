// The radio that joins the wireless adapters of one session.
//
// Each machine has one adapter on its serial port, served by an Endpoint
// that answers SIODATA32 [0x120, 0x124), SIOCNT [0x128, 0x12A) and RCNT
// [0x134, 0x136). The game talks to its adapter in 32-bit normal-mode
// transfers (256 cycles with the 2 MHz clock, else 2,048): a five-word login,
// then commands framed by a 0x9966 header word, whose replies come back the
// same way. While the game waits for the adapter, the adapter clocks the
// transfers itself to push an event word (0x27 the wait timed out, 0x28 radio
// data arrived, 0x29 the host was lost) and waits for its acknowledgement.
//
// The radio lives inside the domain: an adapter hosts a group and advertises,
// others search for hosts and join in slots 0 to 3, and a host's
// transmission moves its send buffer to every child and each child's queued
// data to the host. The protocol's words and codes are the adapter's own.
//
// Every adapter advances with its machine in lockstep; an event falls when
// the least cycle of the attached adapters reaches it, so that no adapter
// sees an event it has not reached. An adapter's next event is the nearest
// one of the whole domain, so whatever moves one event moves every attached
// adapter's distance; the domain then reschedules each machine whose
// distance changed other than by its own write or tick.
//
// The whole domain saves as the "GRFU" blob (version 1, 12 + 1,388 bytes per
// adapter) through the simulation archive; a blob that does not hold
// together is refused with its reason and changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gba/io/gba_serial.h"

namespace gba {

class GbaWirelessDomain {
 public:
  static constexpr std::uint64_t kMaxAdapters = 256;
  static constexpr std::uint64_t kRecordBytes = 1388;
  static constexpr std::uint64_t kHeaderBytes = 12;
  static constexpr std::uint32_t kFrameCycles = 280896;

  // One adapter. The fields, their order and widths are also the adapter's
  // record in the "GRFU" blob.
  struct Port {
    // The adapter's cycle position.
    std::uint64_t cycle = 0;
    // When the armed 32-bit transfer completes.
    std::uint64_t transfer_at = 0;
    // The host's pending radio transmission; 0 for none.
    std::uint64_t transmit_at = 0;
    // When a wait ends with event 0x27; 0 for no time limit.
    std::uint64_t wait_deadline = 0;
    // When the adapter last started advertising.
    std::uint64_t advertise_start = 0;
    // SIODATA32 as the machine sees it.
    std::uint32_t siodata32 = 0;
    // The machine's word, latched when the transfer is armed.
    std::uint32_t send_latch = 0;
    // The last configuration word (command 0x17); its low byte is the wait
    // time limit in frames.
    std::uint32_t config = 0;
    // Bits 2 and 15 are never stored.
    std::uint16_t siocnt = 0;
    std::uint16_t rcnt = 0x8000;
    std::uint16_t login_last = 0;
    std::uint16_t adapter_id = 0;
    // 0 to 5.
    std::uint8_t login_stage = 0;
    // The command being received, then the reply code being sent.
    std::uint8_t command_code = 0;
    // Words of the command being received, then of the reply.
    std::uint16_t word_count = 0;
    // Words received, or reply words sent (the header counts as one).
    std::uint16_t word_index = 0;
    // 0 login, 1 idle, 2 receiving, 3 replying, 4 stopped.
    std::uint8_t phase = 0;
    bool login_seen = false;
    bool armed = false;
    // The game waits for an event from the adapter.
    bool waiting = false;
    bool event_ready = false;
    // The event's word went out; its acknowledgement is awaited.
    bool event_sent = false;
    bool hosting = false;
    bool accepting = false;
    bool scanning = false;
    bool advertised = false;
    bool data_pending = false;
    std::uint8_t event_code = 0;
    // Slots a host offers, 1 to 4.
    std::uint8_t max_children = 4;
    // The child's slot in its host; 0xFF when not a child.
    std::uint8_t slot = 0xFF;
    // The host this adapter joined; -1 when not a child.
    std::int32_t parent = -1;
    // The child in slot k; -1 for a free slot.
    std::array<std::int32_t, 4> children{-1, -1, -1, -1};
    std::array<std::uint32_t, 6> broadcast{};
    std::array<std::uint32_t, 255> word_buffer{};
    std::array<std::uint8_t, 87> send_bytes{};
    std::array<std::uint8_t, 87> recv_bytes{};
    std::array<std::array<std::uint8_t, 16>, 4> child_bytes{};
    std::uint8_t send_len = 0;
    std::uint8_t recv_len = 0;
    std::array<std::uint8_t, 4> child_len{};
  };

  // Adapter i's serial side, attached to a machine with Machine::attach_serial.
  class Endpoint : public GbaSerialDevice {
   public:
    Endpoint(GbaWirelessDomain& domain, std::uint64_t index) : domain_(&domain), index_(index) {}
    ~Endpoint() override = default;

    std::uint16_t read16(std::uint32_t offset) const override;
    void write16(std::uint32_t offset, std::uint16_t value, std::uint16_t mask) override;
    void tick(std::uint32_t cycles) override;
    std::uint32_t cycles_until_event() const override;
    // A detached adapter is reset, as one pulled out of its console.
    void connection_changed() override;

    std::uint64_t index() const { return index_; }

   private:
    friend class GbaWirelessDomain;
    void notify_timing() { timing_changed(); }

    GbaWirelessDomain* domain_;
    std::uint64_t index_;
  };

  // Throws std::invalid_argument "invalid wireless domain size" unless
  // 1 <= adapters <= 256.
  explicit GbaWirelessDomain(std::uint64_t adapters);
  ~GbaWirelessDomain();
  GbaWirelessDomain(const GbaWirelessDomain&) = delete;
  GbaWirelessDomain& operator=(const GbaWirelessDomain&) = delete;

  std::uint64_t size() const { return ports.size(); }
  // Both throw std::out_of_range for i >= size().
  Endpoint& endpoint(std::uint64_t i);
  std::uint64_t cycle(std::uint64_t i) const;

  std::vector<std::uint8_t> save_state() const;
  // On failure returns false, writes the reason to `error` (when not null)
  // and leaves every record as it was.
  bool load_state(std::span<const std::uint8_t> bytes, std::string* error);

  // Inner operations, public for the session's tests.
  void arm(std::uint64_t i);
  std::uint64_t next_event() const;
  void pump();
  std::uint32_t exchange(std::uint64_t j, std::uint32_t word);
  void transmit(std::uint64_t h);
  void disconnect(std::uint64_t i, std::uint32_t slot_mask);
  void reset(std::uint64_t i);
  // Runs the command adapter i has received and stores its reply.
  void command(std::uint64_t i);
  // The lowest slot a host offers that is free, 0xFF when none.
  std::uint8_t free_slot(std::uint64_t i) const;
  // Posts `code` when no event is pending, then arms.
  void notify(std::uint64_t i, std::uint8_t code);
  // Finishes the armed transfer at once.
  void complete(std::uint64_t i);

  std::vector<Port> ports;
  std::vector<std::unique_ptr<Endpoint>> endpoints;

 private:
  class TimingScope;

  bool attached(std::uint64_t i) const { return endpoints[i]->owner != nullptr; }
  void post(std::uint64_t i, std::uint8_t code);
  void finish_transfer(std::uint64_t j);
  void write(std::uint64_t i, std::uint32_t offset, std::uint16_t value, std::uint16_t mask);
  std::uint32_t distance(std::uint64_t i, std::uint64_t event) const;
  std::string check_record(const Port& p) const;
};

}  // namespace gba
