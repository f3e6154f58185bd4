/*
 * Emulates a group of wireless adapters, each plugged into one machine's serial port, with all
 * adapter records held in one domain. A machine's register write can arm a 32-bit transfer, and
 * its tick moves its own cycle on and calls pump, which carries out transfers, radio transmissions
 * and wait timeouts once the slowest attached adapter has reached them. Each finished transfer
 * passes its word through exchange, a state machine driven by the record's `phase`: login, command
 * header, parameters, reply. Writes, ticks and loads run inside a TimingScope, so machines
 * affected by another's action get rescheduled.
 */
#include "gba/link/gba_wireless.h"

#include <exception>
#include <limits>
#include <stdexcept>

#include "gba/link/simulation_archive.h"

namespace gba {

namespace {

constexpr std::uint32_t kSioData32Low = 0x120;
constexpr std::uint32_t kSioData32High = 0x122;
constexpr std::uint32_t kSioCnt = 0x128;
constexpr std::uint32_t kRcnt = 0x134;

constexpr std::uint16_t kInternalClock = 1u << 0;
constexpr std::uint16_t kFastClock = 1u << 1;
constexpr std::uint16_t kSo = 1u << 3;
constexpr std::uint16_t kStart = 1u << 7;
constexpr std::uint16_t kIrqEnable = 1u << 14;
// Bits 12-13 select the serial mode; arm starts a transfer only when they read 0x1000, and a
// SIOCNT write with another mode drops the one in flight.
constexpr std::uint16_t kModeBits = 0x3000;
constexpr std::uint16_t kNormal32 = 0x1000;
constexpr std::uint16_t kRcntGeneral = 1u << 15;
// RCNT with SD raised as an output in general-purpose mode: the adapter's
// reset signal.
constexpr std::uint16_t kResetSignal = 0x8022;
constexpr std::uint16_t kRcntSd = 1u << 1;

// Upper half of command, reply and event words. The low byte is the code and the byte above it the
// number of words that follow.
constexpr std::uint32_t kHeader = 0x99660000;
constexpr std::uint32_t kIdle = 0x80000000;
// Stands for "no event". It is larger than the due times compared with it, so next_event and pump
// can start a minimum search from it.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint32_t kMagic = 0x55465247;  // "GRFU"
constexpr std::uint32_t kVersion = 1;

// Only the bits set in `mask` change: old 0xABCD, value 0x0012 and mask 0x00FF give 0xAB12.
std::uint16_t merge(std::uint16_t old, std::uint16_t value, std::uint16_t mask) {
  return static_cast<std::uint16_t>((old & ~mask) | (value & mask));
}

// One adapter record in blob order. `P` is Port or const Port.
template <typename Archive, typename P>
void visit_port(Archive& a, P& p) {
  // Saving and loading both walk this list, so its order is the blob's layout. Adding, removing or
  // moving a field makes existing blobs read wrongly, so it calls for a new kVersion and, if the
  // size changes, a matching kRecordBytes.
  a.value(p.cycle);
  a.value(p.transfer_at);
  a.value(p.transmit_at);
  a.value(p.wait_deadline);
  a.value(p.advertise_start);
  a.value(p.siodata32);
  a.value(p.send_latch);
  a.value(p.config);
  a.value(p.siocnt);
  a.value(p.rcnt);
  a.value(p.login_last);
  a.value(p.adapter_id);
  a.value(p.login_stage);
  a.value(p.command_code);
  a.value(p.word_count);
  a.value(p.word_index);
  a.value(p.phase);
  a.value(p.login_seen);
  a.value(p.armed);
  a.value(p.waiting);
  a.value(p.event_ready);
  a.value(p.event_sent);
  a.value(p.hosting);
  a.value(p.accepting);
  a.value(p.scanning);
  a.value(p.advertised);
  a.value(p.data_pending);
  a.value(p.event_code);
  a.value(p.max_children);
  a.value(p.slot);
  a.value(p.parent);
  for (auto& c : p.children) a.value(c);
  for (auto& w : p.broadcast) a.value(w);
  for (auto& w : p.word_buffer) a.value(w);
  for (auto& b : p.send_bytes) a.value(b);
  for (auto& b : p.recv_bytes) a.value(b);
  for (auto& slot : p.child_bytes) {
    for (auto& b : slot) a.value(b);
  }
  a.value(p.send_len);
  a.value(p.recv_len);
  for (auto& n : p.child_len) a.value(n);
}

}  // namespace

// Remembers the domain's next event and every adapter's cycle, and when the
// scope ends reschedules the machine of each attached adapter whose distance
// to the next event changed. The adapter whose own write or tick it is
// (`self`) is left to its machine unless the operation failed.
class GbaWirelessDomain::TimingScope {
 public:
  static constexpr std::uint64_t kNoAdapter = kNone;

  // Must be built before the operation changes anything: the event and cycles taken here are the
  // "before" side of the comparison in the destructor.
  explicit TimingScope(GbaWirelessDomain& d, std::uint64_t self = kNoAdapter)
      : domain_(d), self_(self), exceptions_(std::uncaught_exceptions()), event_(d.next_event()) {
    for (std::uint64_t i = 0; i < d.ports.size(); ++i) cycles_[i] = d.ports[i].cycle;
  }
  ~TimingScope() {
    // Compares with the count taken at construction, so a scope opened while another exception is
    // already unwinding is not mistaken for a failed one.
    const bool failed = std::uncaught_exceptions() > exceptions_;
    const std::uint64_t now = domain_.next_event();
    for (std::uint64_t i = 0; i < domain_.ports.size(); ++i) {
      if ((i == self_ && !failed) || !domain_.attached(i)) continue;
      // The old distance uses the old cycle as well as the old event, because a load can replace
      // both.
      const std::uint32_t before = distance_from(event_, cycles_[i]);
      if (domain_.distance(i, now) != before) domain_.endpoints[i]->notify_timing();
    }
  }
  TimingScope(const TimingScope&) = delete;
  TimingScope& operator=(const TimingScope&) = delete;

  static std::uint32_t distance_from(std::uint64_t event, std::uint64_t cycle) {
    // An event already due gives 0, and a distance beyond 32 bits is capped. Event 5,000 seen from
    // cycle 4,744 is 256 away, while kNone normally comes out as 0xFFFFFFFF.
    if (event <= cycle) return 0;
    const std::uint64_t d = event - cycle;
    return d > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(d);
  }

 private:
  GbaWirelessDomain& domain_;
  std::uint64_t self_;
  int exceptions_;
  std::uint64_t event_;
  // Only the first size() entries are used; a tick allocates nothing.
  std::array<std::uint64_t, kMaxAdapters> cycles_;
};

// ---------------------------------------------------------------------------
// The domain

GbaWirelessDomain::GbaWirelessDomain(std::uint64_t adapters) {
  // The upper bound also protects TimingScope, whose cycle array has a fixed kMaxAdapters entries.
  if (adapters < 1 || adapters > kMaxAdapters) throw std::invalid_argument("invalid wireless domain size");
  ports.resize(adapters);
  // The id follows from the index, 0x6000 for the first adapter and 0x6001 for the second;
  // load_state refuses a blob whose ids differ from this.
  for (std::uint64_t i = 0; i < adapters; ++i) ports[i].adapter_id = static_cast<std::uint16_t>(0x6000 + i);
  endpoints.reserve(adapters);
  for (std::uint64_t i = 0; i < adapters; ++i) endpoints.push_back(std::make_unique<Endpoint>(*this, i));
}

GbaWirelessDomain::~GbaWirelessDomain() {
  // Each endpoint detaches itself without a reset: the records go with it.
  for (auto& e : endpoints) e.reset();
}

GbaWirelessDomain::Endpoint& GbaWirelessDomain::endpoint(std::uint64_t i) {
  if (i >= ports.size()) throw std::out_of_range("wireless adapter");
  return *endpoints[i];
}

std::uint64_t GbaWirelessDomain::cycle(std::uint64_t i) const {
  if (i >= ports.size()) throw std::out_of_range("wireless adapter");
  return ports[i].cycle;
}

std::uint32_t GbaWirelessDomain::distance(std::uint64_t i, std::uint64_t event) const {
  return TimingScope::distance_from(event, ports[i].cycle);
}

// Starts a transfer if the registers allow it, and otherwise does nothing, so callers may try at
// any time. A machine on the external clock keeps its start bit set meanwhile, and a later notify
// or timeout arms it.
void GbaWirelessDomain::arm(std::uint64_t i) {
  Port& p = ports[i];
  if ((p.siocnt & kStart) == 0 || p.armed || (p.rcnt & kRcntGeneral) != 0 ||
      (p.siocnt & kModeBits) != kNormal32)
    return;
  // The machine clocks its own transfers; the adapter clocks only to deliver
  // an event the machine waits for.
  if ((p.siocnt & kInternalClock) == 0 && !(p.waiting && p.event_ready)) return;
  p.armed = true;
  // The outgoing word is latched here, so writes to SIODATA32 during the transfer do not alter
  // what exchange receives.
  p.send_latch = p.siodata32;
  // 32 bits take 8 cycles each at the fast clock and 64 at the slow one, hence 256 or 2,048.
  p.transfer_at = p.cycle + ((p.siocnt & kFastClock) != 0 ? 256 : 2048);
}

// Finds the earliest due time over the attached adapters. A zero transmit_at or wait_deadline
// means none is set, while transfer_at counts only with `armed`. A deadline stops counting once an
// event is posted, since that event ends the wait instead.
std::uint64_t GbaWirelessDomain::next_event() const {
  std::uint64_t e = kNone;
  for (std::uint64_t i = 0; i < ports.size(); ++i) {
    if (!attached(i)) continue;
    const Port& p = ports[i];
    if (p.armed && p.transfer_at < e) e = p.transfer_at;
    if (p.transmit_at != 0 && p.transmit_at < e) e = p.transmit_at;
    if (p.waiting && !p.event_ready && p.wait_deadline != 0 && p.wait_deadline < e) e = p.wait_deadline;
  }
  return e;
}

void GbaWirelessDomain::post(std::uint64_t i, std::uint8_t code) {
  Port& p = ports[i];
  p.event_code = code;
  p.event_ready = true;
  p.event_sent = false;
}

// An event not yet acknowledged is kept and the new code dropped; post itself would overwrite it.
// Arming is tried either way, in case the machine is already waiting with its start bit set.
void GbaWirelessDomain::notify(std::uint64_t i, std::uint8_t code) {
  if (!ports[i].event_ready) post(i, code);
  arm(i);
}

// The reply must be in SIODATA32 and the start bit clear before the interrupt is requested, so
// that the handler finds a finished transfer. `armed` stays set during exchange, so an arm for
// this adapter from inside it has no effect.
void GbaWirelessDomain::finish_transfer(std::uint64_t j) {
  Port& p = ports[j];
  p.siodata32 = exchange(j, p.send_latch);
  p.armed = false;
  p.siocnt &= static_cast<std::uint16_t>(~kStart);
  if ((p.siocnt & kIrqEnable) != 0) endpoints[j]->request_irq();
}

void GbaWirelessDomain::complete(std::uint64_t i) {
  if (ports[i].armed) finish_transfer(i);
}

void GbaWirelessDomain::pump() {
  // `a` is the cycle of the slowest attached adapter. With adapters at 1,000 and 1,300, a transfer
  // due at 1,256 waits until the first one gets there, so no machine sees an effect of a moment
  // another has yet to reach.
  std::uint64_t a = kNone;
  bool any = false;
  for (std::uint64_t i = 0; i < ports.size(); ++i) {
    if (!attached(i)) continue;
    any = true;
    if (ports[i].cycle < a) a = ports[i].cycle;
  }
  if (!any) return;
  // Index order settles ties, which keeps runs repeatable. A transfer armed during this pass ends
  // at least 256 cycles after its adapter's own cycle, so it cannot also finish in this pass.
  for (std::uint64_t j = 0; j < ports.size(); ++j) {
    if (!attached(j)) continue;
    Port& p = ports[j];
    if (p.armed && p.transfer_at <= a) finish_transfer(j);
    if (p.transmit_at != 0 && p.transmit_at <= a) {
      p.transmit_at = 0;
      transmit(j);
    }
    if (p.waiting && !p.event_ready && p.wait_deadline != 0 && p.wait_deadline <= a) {
      // The wait ran out with no event, so the timeout is itself posted as one. That sets
      // event_ready, which keeps the deadline from firing again.
      post(j, 0x27);
      arm(j);
    }
  }
}

std::uint32_t GbaWirelessDomain::exchange(std::uint64_t j, std::uint32_t w) {
  Port& p = ports[j];

  // The adapter clocks the transfer: it pushes the event word, then waits
  // for the machine to acknowledge it.
  if (p.waiting && (p.siocnt & kInternalClock) == 0) {
    if (!p.event_sent) {
      p.event_sent = true;
      return kHeader | p.event_code;
    }
    if (w == (kHeader | static_cast<std::uint32_t>(p.event_code + 0x80))) {
      p.event_sent = false;
      p.waiting = false;
      p.event_ready = false;
      p.wait_deadline = 0;
      p.phase = 1;
    }
    return kIdle;
  }

  switch (p.phase) {
    case 0: {
      // The login: each halfword echoed above the complement of the one
      // before it.
      const auto h = static_cast<std::uint16_t>(w);
      const auto complement = static_cast<std::uint16_t>(~p.login_last);
      // With 0x494E received before, the word 0xB6B1544E is answered 0x544EB6B1, as 0xB6B1 is the
      // complement of 0x494E. The very first word has no predecessor and gets 0.
      const std::uint32_t echo = p.login_seen ? (static_cast<std::uint32_t>(h) << 16) | complement : 0;
      int step = -1;
      switch (h) {
        case 0x494E:
          step = 0;
          break;
        case 0x544E:
          step = 1;
          break;
        case 0x4E45:
          step = 2;
          break;
        case 0x4F44:
          step = 3;
          break;
        case 0x8001:
          step = 4;
          break;
        default:
          break;
      }
      p.login_seen = true;
      if (step < 0) {
        p.login_last = h;
        return 0;
      }
      if (step == 0) {
        p.login_stage = 1;
      } else if (p.login_stage >= step && (w >> 16) == complement) {
        p.login_stage = static_cast<std::uint8_t>(step + 1);
        if (step == 4) p.phase = 1;
      }
      p.login_last = h;
      return echo;
    }
    case 1:
      // A word such as 0x99660224 opens command 0x24 with two parameter words to follow. A word
      // without the header is ignored, and a command with no parameters runs at once.
      if ((w & 0xFFFF0000u) == kHeader) {
        p.command_code = static_cast<std::uint8_t>(w);
        p.word_count = static_cast<std::uint16_t>((w >> 8) & 0xFF);
        p.word_index = 0;
        p.phase = 2;
        if (p.word_count == 0) command(j);
      }
      return kIdle;
    case 2:
      p.word_buffer[p.word_index] = w;
      ++p.word_index;
      // The command runs during the transfer of its last parameter, which is still answered with
      // the idle word.
      if (p.word_index >= p.word_count) command(j);
      return kIdle;
    case 3: {
      // Here word_count is the length of the reply, which takes word_count + 1 transfers: the
      // header at index 0, then buffer entries 0 to word_count - 1.
      const std::uint32_t reply =
          p.word_index == 0 ? kHeader | (static_cast<std::uint32_t>(p.word_count) << 8) | p.command_code
                            : p.word_buffer[p.word_index - 1];
      ++p.word_index;
      if (p.word_index > p.word_count) {
        p.phase = 1;
        // Phase 4 answers idle to every word in the switch below; no case there leaves it, but a
        // reset does.
        if (p.command_code == 0xBD) p.phase = 4;
        // After these replies the adapter waits for an event that it will clock out itself. The
        // low byte of `config` is the time limit in frames, and 0 waits without one.
        if (p.command_code == 0xA5 || p.command_code == 0xA7 || p.command_code == 0xB7) {
          const std::uint64_t frames = p.config & 0xFF;
          p.waiting = true;
          p.wait_deadline = frames == 0 ? 0 : p.cycle + frames * kFrameCycles;
        }
      }
      return reply;
    }
    default:
      return kIdle;
  }
}

// One radio exchange: the host's bytes go to each child, and each child's pending bytes go into
// the host's buffer for that slot. A child is told only if the host sent something; the host gets
// its event in either case.
void GbaWirelessDomain::transmit(std::uint64_t h) {
  Port& host = ports[h];
  if (!host.hosting) return;
  for (std::uint64_t k = 0; k < 4; ++k) {
    const std::int32_t q = host.children[k];
    if (q < 0) continue;
    Port& child = ports[static_cast<std::uint64_t>(q)];
    if (host.send_len != 0) {
      for (std::uint8_t b = 0; b < host.send_len; ++b) child.recv_bytes[b] = host.send_bytes[b];
      child.recv_len = host.send_len;
      notify(static_cast<std::uint64_t>(q), 0x28);
    }
    if (child.data_pending) {
      for (std::uint8_t b = 0; b < child.send_len; ++b) host.child_bytes[k][b] = child.send_bytes[b];
      host.child_len[k] = child.send_len;
      child.data_pending = false;
    }
  }
  host.data_pending = false;
  notify(h, 0x28);
}

void GbaWirelessDomain::disconnect(std::uint64_t i, std::uint32_t slot_mask) {
  Port& p = ports[i];
  // The mask applies to both roles: here to this adapter's own slot under its parent, below to its
  // children. An adapter without a parent has slot 0xFF, and shifting a 32-bit value that far is
  // undefined, hence the test for < 4.
  if (p.parent >= 0 && p.slot < 4 && ((slot_mask >> p.slot) & 1u) != 0) {
    ports[static_cast<std::uint64_t>(p.parent)].children[p.slot] = -1;
    p.parent = -1;
    p.slot = 0xFF;
    p.data_pending = false;
  }
  for (std::uint64_t k = 0; k < 4; ++k) {
    if (((slot_mask >> k) & 1u) == 0 || p.children[k] < 0) continue;
    // The index is saved before the slot is cleared, because notify needs it after both sides of
    // the link are gone.
    const auto q = static_cast<std::uint64_t>(p.children[k]);
    Port& child = ports[q];
    child.slot = 0xFF;
    child.data_pending = false;
    child.parent = -1;
    p.child_len[k] = 0;
    p.children[k] = -1;
    notify(q, 0x29);
  }
}

void GbaWirelessDomain::reset(std::uint64_t i) {
  // Links must be cut first, since clearing the record would leave a parent or children pointing
  // at an adapter that no longer knows them. The cycle survives because pump compares it across
  // adapters, and the id because it belongs to the position.
  disconnect(i, 15);
  Port& p = ports[i];
  const std::uint64_t cycle = p.cycle;
  const std::uint16_t id = p.adapter_id;
  p = Port{};
  p.cycle = cycle;
  p.adapter_id = id;
}

// Returns the lowest open slot below max_children, or 0xFF when the adapter is full or not
// accepting.
std::uint8_t GbaWirelessDomain::free_slot(std::uint64_t i) const {
  const Port& p = ports[i];
  if (!p.accepting || p.max_children == 0) return 0xFF;
  for (std::uint8_t k = 0; k < p.max_children && k < 4; ++k) {
    if (p.children[k] == -1) return k;
  }
  return 0xFF;
}

// ---------------------------------------------------------------------------
// Registers

void GbaWirelessDomain::write(std::uint64_t i, std::uint32_t offset, std::uint16_t value,
                              std::uint16_t mask) {
  Port& p = ports[i];
  switch (offset) {
    case kSioData32Low:
    case kSioData32High: {
      const unsigned shift = offset == kSioData32High ? 16 : 0;
      const std::uint32_t m = static_cast<std::uint32_t>(mask) << shift;
      p.siodata32 = (p.siodata32 & ~m) | ((static_cast<std::uint32_t>(value) << shift) & m);
      return;
    }
    case kRcnt: {
      const std::uint16_t old = p.rcnt;
      const std::uint16_t next = merge(old, value, mask);
      if ((next & kResetSignal) == kResetSignal) {
        // Only the rise of SD resets; writing the same level again leaves the record alone. RCNT
        // is stored afterwards because reset puts the whole record back to its defaults.
        if ((old & kRcntSd) == 0) reset(i);
        ports[i].rcnt = next;
        ports[i].siocnt &= static_cast<std::uint16_t>(~kStart);
        ports[i].armed = false;
        return;
      }
      p.rcnt = next;
      if ((next & kRcntGeneral) != 0) {
        p.siocnt &= static_cast<std::uint16_t>(~kStart);
        p.armed = false;
      }
      return;
    }
    case kSioCnt: {
      const std::uint16_t next = merge(p.siocnt, value, mask);
      // Bit 2 (SI) is not stored, since read16 works it out, and bit 15 is dropped. Outside 32-bit
      // normal mode the start bit goes too.
      p.siocnt = next & 0x7FFB;
      if ((p.rcnt & kRcntGeneral) != 0 || (next & kModeBits) != kNormal32) {
        p.siocnt = next & 0x7F7B;
        p.armed = false;
      } else if ((next & kStart) == 0) {
        p.armed = false;
      } else if (!p.armed) {
        arm(i);
      }
      return;
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// The "GRFU" blob

std::vector<std::uint8_t> GbaWirelessDomain::save_state() const {
  SimulationArchive<false> a;
  a.output.reserve(kHeaderBytes + kRecordBytes * ports.size());
  a.value(kMagic);
  a.value(kVersion);
  a.value(static_cast<std::uint32_t>(ports.size()));
  for (const Port& p : ports) visit_port(a, p);
  // `output` is a member, not a local variable, so without the explicit move the return would copy
  // it.
  return std::move(a.output);
}

// The reason a record read from a blob cannot be an adapter's, or "".
std::string GbaWirelessDomain::check_record(const Port& p) const {
  // Checks what one record can show alone. Its ranges for parent, slot and children must hold
  // before load_state uses them as indices in the cross-checks between records.
  const auto n = static_cast<std::int64_t>(ports.size());
  const bool child = p.parent != -1;
  const bool bad = p.login_stage > 5 || p.word_count > 255 || p.word_index > 256 ||
                   p.word_index > p.word_count + 1 || p.phase > 4 || p.max_children == 0 ||
                   p.max_children > 4 || (p.phase == 3 && p.word_index > p.word_count) ||
                   (p.phase == 2 && p.word_index >= p.word_count) || p.parent < -1 || p.parent >= n ||
                   (child && (p.slot > 3 || p.send_len > 87 || p.recv_len > 87 || p.send_len > 16)) ||
                   (!child && (p.slot != 0xFF || p.send_len > 87 || p.recv_len > 87)) ||
                   (p.armed && ((p.siocnt & kStart) == 0 || p.transfer_at < p.cycle)) ||
                   (p.transmit_at != 0 && p.transmit_at < p.cycle) || (p.accepting && !p.hosting);
  if (bad) return "invalid wireless adapter state";
  for (std::uint64_t k = 0; k < 4; ++k) {
    if (p.children[k] < -1 || p.children[k] >= n || p.child_len[k] > 16) return "invalid RFU child slot";
  }
  return "";
}

bool GbaWirelessDomain::load_state(std::span<const std::uint8_t> bytes, std::string* error) {
  const auto refuse = [error](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  std::vector<Port> copy;
  try {
    SimulationArchive<true> a(bytes);
    std::uint32_t word = 0;
    if (bytes.size() < 4) return refuse("truncated simulation state");
    a.value(word);
    if (word != kMagic) return refuse("simulation state identity mismatch");
    if (bytes.size() < 8) return refuse("truncated simulation state");
    a.value(word);
    if (word != kVersion) return refuse("simulation state identity mismatch");
    if (bytes.size() < 12) return refuse("truncated simulation state");
    a.value(word);
    if (word != ports.size()) return refuse("simulation state identity mismatch");

    // Everything is read into a copy, so a refusal at any later point leaves the running domain
    // untouched.
    copy = ports;
    for (Port& p : copy) {
      visit_port(a, p);
      const std::string fault = check_record(p);
      if (!fault.empty()) return refuse(fault);
    }
    for (std::uint64_t i = 0; i < copy.size(); ++i) {
      const Port& p = copy[i];
      if (p.adapter_id != 0x6000 + i) return refuse("inconsistent RFU association");
      // Links are checked from both ends: a child's parent must list it in the same slot, and a
      // host's child must name that host and slot. One-sided links would break disconnect and
      // transmit.
      if (p.parent != -1) {
        const auto host = static_cast<std::uint64_t>(p.parent);
        if (host == i || copy[host].children[p.slot] != static_cast<std::int32_t>(i))
          return refuse("inconsistent RFU association");
      }
      for (std::uint64_t k = 0; k < 4; ++k) {
        if (p.children[k] < 0) continue;
        const Port& c = copy[static_cast<std::uint64_t>(p.children[k])];
        if (c.parent != static_cast<std::int32_t>(i) || c.slot != k || !p.hosting)
          return refuse("inconsistent RFU child association");
      }
    }
    if (a.position != bytes.size()) return refuse("trailing RFU state data");
  } catch (const std::invalid_argument& e) {
    return refuse(e.what());
  }
  // Opened only after the blob is accepted and before the swap, so it compares old timing with
  // new. It names no adapter as its own, so every attached machine is considered.
  TimingScope scope(*this);
  ports = std::move(copy);
  return true;
}

// ---------------------------------------------------------------------------
// Endpoint

std::uint16_t GbaWirelessDomain::Endpoint::read16(std::uint32_t offset) const {
  const Port& p = domain_->ports[index_];
  switch (offset) {
    case kSioData32Low:
      return static_cast<std::uint16_t>(p.siodata32);
    case kSioData32High:
      return static_cast<std::uint16_t>(p.siodata32 >> 16);
    case kSioCnt: {
      // SI reads what the adapter drives: high while the machine's clock and
      // SO disagree.
      const bool si = ((p.siocnt & kInternalClock) != 0) != ((p.siocnt & kSo) != 0);
      return static_cast<std::uint16_t>((p.siocnt & ~(1u << 2)) | (si ? 1u << 2 : 0u));
    }
    case kRcnt:
      return p.rcnt;
    default:
      return 0;
  }
}

void GbaWirelessDomain::Endpoint::write16(std::uint32_t offset, std::uint16_t value, std::uint16_t mask) {
  TimingScope scope(*domain_, index_);
  domain_->write(index_, offset, value, mask);
}

void GbaWirelessDomain::Endpoint::tick(std::uint32_t cycles) {
  TimingScope scope(*domain_, index_);
  Port& p = domain_->ports[index_];
  // Tested before the addition, so on overflow the cycle keeps its old value and nothing is
  // pumped.
  if (p.cycle > kNone - cycles) throw std::overflow_error("RFU cycle overflow");
  p.cycle += cycles;
  domain_->pump();
}

std::uint32_t GbaWirelessDomain::Endpoint::cycles_until_event() const {
  // The distance is to the next event of the whole domain, not just this adapter's, because
  // another adapter's event can change this one's state.
  return domain_->distance(index_, domain_->next_event());
}

void GbaWirelessDomain::Endpoint::connection_changed() {
  // Which adapters are attached decides the domain's next event, so every
  // machine asks again whichever way the connection went.
  if (owner == nullptr) domain_->reset(index_);
  for (std::uint64_t i = 0; i < domain_->ports.size(); ++i) domain_->endpoints[i]->notify_timing();
}

}  // namespace gba
