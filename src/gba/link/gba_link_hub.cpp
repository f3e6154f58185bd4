#include "gba/link/gba_link_hub.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

#include "base/snapshot_stream.h"

namespace gba {

namespace {

constexpr std::uint32_t kSioMulti0 = 0x120;
constexpr std::uint32_t kSioMulti1 = 0x122;
constexpr std::uint32_t kSioMulti3 = 0x126;
constexpr std::uint32_t kSioCnt = 0x128;
constexpr std::uint32_t kSioSend = 0x12A;
constexpr std::uint32_t kRcnt = 0x134;

constexpr std::uint16_t kInternalClock = 1u << 0;
constexpr std::uint16_t kFastClock = 1u << 1;
constexpr std::uint16_t kSo = 1u << 3;
constexpr std::uint16_t kStart = 1u << 7;
constexpr std::uint16_t kWide = 1u << 12;
constexpr std::uint16_t kModeBits = 0x3000;
constexpr std::uint16_t kModeHigh = 1u << 13;
constexpr std::uint16_t kModeMultiplayer = 0x2000;
constexpr std::uint16_t kModeUart = 0x3000;
constexpr std::uint16_t kIrqEnable = 1u << 14;
// SIOCNT bits a multiplayer port stores: baud, mode and IRQ enable.
constexpr std::uint16_t kMultiplayerStored = 0x7003;
// SIOCNT bits a normal-mode port reads back as stored.
constexpr std::uint16_t kNormalRead = 0x508B;
constexpr std::uint16_t kRcntGeneral = 1u << 15;
constexpr std::uint16_t kRcntModeBits = 0xC000;
// RCNT bits a multiplayer port reads back as stored.
constexpr std::uint16_t kRcntMultiplayerRead = 0xC1F0;

constexpr std::uint32_t kMagic = 0x4B4E4C47;  // "GLNK"
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kNoEvent = 0xFFFFFFFF;
constexpr const char* kRefused = "invalid cable snapshot or wiring mismatch";

std::uint16_t merge(std::uint16_t old, std::uint16_t value, std::uint16_t mask) {
  return static_cast<std::uint16_t>((old & ~mask) | (value & mask));
}

// Duration of a normal-mode transfer of `width` bits driven at the clock of
// port 0's SIOCNT bit 1.
std::uint32_t normal_duration(std::uint8_t width, bool fast) {
  if (width == 32) return fast ? GbaLinkHub::kNormal32Fast : GbaLinkHub::kNormal32Slow;
  return fast ? GbaLinkHub::kNormal8Fast : GbaLinkHub::kNormal8Slow;
}

}  // namespace

// Remembers every port's distance to its event and, when the scope ends,
// reschedules the machine of each port whose distance the operation changed.
// The port whose own write or tick it is (`self`) is left to its machine,
// which asks it after a write and at the end of the slice of a tick, unless
// the operation fails: the machine does not ask after a write that threw.
class GbaLinkHub::TimingScope {
 public:
  static constexpr std::uint64_t kNoPort = ~std::uint64_t{0};

  explicit TimingScope(GbaLinkHub& hub, std::uint64_t self = kNoPort)
      : hub_(hub), self_(self), exceptions_(std::uncaught_exceptions()) {
    for (std::uint64_t i = 0; i < hub_.port_count_; ++i) before_[i] = hub_.cycles_until_event(i);
  }
  ~TimingScope() {
    const bool failed = std::uncaught_exceptions() > exceptions_;
    for (std::uint64_t i = 0; i < hub_.port_count_; ++i) {
      if (i == self_ && !failed) continue;
      if (hub_.cycles_until_event(i) != before_[i]) hub_.endpoints_[i]->notify_timing();
    }
  }
  TimingScope(const TimingScope&) = delete;
  TimingScope& operator=(const TimingScope&) = delete;

 private:
  GbaLinkHub& hub_;
  std::uint64_t self_;
  int exceptions_;
  std::array<std::uint32_t, kMaxPorts> before_{};
};

// ---------------------------------------------------------------------------
// The hub

GbaLinkHub::GbaLinkHub(std::uint64_t port_count) : port_count_(port_count) {
  if (port_count < 2 || port_count > kMaxPorts)
    throw std::invalid_argument("GBA cable requires two to four ports");
  for (std::uint64_t i = 0; i < port_count_; ++i) endpoints_[i] = std::make_unique<Endpoint>(*this, i);
}

GbaLinkHub::~GbaLinkHub() {
  destroying_ = true;
  for (std::uint64_t i = port_count_; i-- > 0;) endpoints_[i].reset();
}

GbaLinkHub::Endpoint& GbaLinkHub::endpoint(std::uint64_t i) {
  if (i >= port_count_) throw std::out_of_range("GBA cable port");
  return *endpoints_[i];
}

std::uint64_t GbaLinkHub::cycle(std::uint64_t i) const {
  if (i >= port_count_) throw std::out_of_range("GBA cable port");
  return state_.ports[i].cycle;
}

bool GbaLinkHub::multiplayer_mode(const Port& port) {
  return (port.rcnt & kRcntGeneral) == 0 && (port.siocnt & kModeBits) == kModeMultiplayer;
}

bool GbaLinkHub::normal_mode(const Port& port) {
  return (port.rcnt & kRcntGeneral) == 0 && (port.siocnt & kModeHigh) == 0;
}

bool GbaLinkHub::multiplayer(std::uint64_t i) const {
  return i < port_count_ && multiplayer_mode(state_.ports[i]);
}

bool GbaLinkHub::normal(std::uint64_t i) const { return i < port_count_ && normal_mode(state_.ports[i]); }

bool GbaLinkHub::ready(const State& state) const {
  for (std::uint64_t i = 0; i < port_count_; ++i) {
    if (!attached(i) || !multiplayer_mode(state.ports[i])) return false;
  }
  return true;
}

bool GbaLinkHub::ready() const { return ready(state_); }

bool GbaLinkHub::all_cycles_equal() const {
  for (std::uint64_t i = 1; i < port_count_; ++i) {
    if (state_.ports[i].cycle != state_.ports[0].cycle) return false;
  }
  return true;
}

bool GbaLinkHub::synchronized() const { return all_cycles_equal(); }

std::uint32_t GbaLinkHub::multiplayer_duration() const {
  return kTransferCycles[(port_count_ - 2) + 3 * (state_.ports[0].siocnt & 3u)];
}

std::uint32_t GbaLinkHub::safe_lookahead(std::uint32_t cycles) const {
  for (std::uint64_t i = 0; i < port_count_; ++i) {
    if (!multiplayer_mode(state_.ports[i])) return cycles < 63 ? cycles : 63;
  }
  // No transfer can start and complete within one transfer's time, so a
  // slice shorter than that cannot step over a completion.
  const std::uint32_t t = multiplayer_duration() - 1;
  const std::uint32_t within = cycles < t ? cycles : t;
  return within > 63 ? within : 63;
}

void GbaLinkHub::start() {
  TimingScope scope(*this);
  do_start();
}

void GbaLinkHub::start_normal(std::uint64_t port) {
  if (port >= port_count_) throw std::out_of_range("GBA cable port");
  TimingScope scope(*this);
  do_start_normal(port);
}

void GbaLinkHub::cancel() {
  TimingScope scope(*this);
  do_cancel();
}

void GbaLinkHub::complete_if_ready() {
  TimingScope scope(*this);
  if (!state_.active) return;
  for (std::uint64_t i = 0; i < port_count_; ++i) {
    if (state_.ports[i].cycle != state_.completion) return;
  }
  do_complete();
}

void GbaLinkHub::do_cancel() {
  State& s = state_;
  if (s.normal_width != 0) {
    for (std::uint64_t i = 0; i < port_count_; ++i) {
      if ((s.normal_mask >> i) & 1u) s.ports[i].siocnt &= static_cast<std::uint16_t>(~kStart);
    }
  }
  s.active = false;
  s.normal_width = 0;
  s.normal_mask = 0;
  s.normal_start = 0;
  s.completion = 0;
  s.latched.fill(0xFFFF);
  s.normal_data.fill(0);
}

void GbaLinkHub::do_start() {
  if (!ready()) return;
  State& s = state_;
  const std::uint64_t from = s.ports[0].cycle;
  const std::uint32_t duration = multiplayer_duration();
  if (from > std::numeric_limits<std::uint64_t>::max() - duration)
    throw std::overflow_error("GBA cable cycle overflow");
  s.completion = from + duration;
  s.latched.fill(0xFFFF);
  for (std::uint64_t i = 0; i < port_count_; ++i) {
    s.latched[i] = s.ports[i].send;
    s.ports[i].multi.fill(0xFFFF);
  }
  s.active = true;
}

void GbaLinkHub::do_start_normal(std::uint64_t port) {
  if (!all_cycles_equal()) throw std::logic_error("normal serial start requires a session rendezvous");
  // The parent drives the clock; a child's start only waits for it.
  if (port != 0) return;
  State& s = state_;
  const Port& parent = s.ports[0];
  const std::uint8_t width = (parent.siocnt & kWide) != 0 ? 32 : 8;
  const std::uint32_t duration = normal_duration(width, (parent.siocnt & kFastClock) != 0);
  if (s.active) {
    if (s.normal_width == 0 || s.normal_start != parent.cycle || s.normal_width != width ||
        s.completion - s.normal_start != duration)
      throw std::logic_error("conflicting serial clock drivers");
    s.normal_mask |= 1u;
    return;
  }
  if (parent.cycle > std::numeric_limits<std::uint64_t>::max() - duration)
    throw std::overflow_error("normal serial cycle overflow");
  s.completion = parent.cycle + duration;
  s.normal_width = width;
  s.normal_mask = 0;
  for (std::uint64_t i = 0; i < port_count_; ++i) {
    const Port& p = s.ports[i];
    const std::uint16_t mode = p.siocnt & kModeBits;
    const bool same_mode = width == 8 ? mode == 0 : mode == kWide;
    if (attached(i) && (p.rcnt & kRcntGeneral) == 0 && same_mode) {
      s.normal_data[i] =
          width == 8 ? (p.send & 0xFFu) : (p.multi[0] | static_cast<std::uint32_t>(p.multi[1]) << 16);
      if ((p.siocnt & kStart) != 0) s.normal_mask |= static_cast<std::uint8_t>(1u << i);
    } else {
      s.normal_data[i] = 0xFFFFFFFF;
    }
  }
  s.normal_start = parent.cycle;
  s.active = true;
}

void GbaLinkHub::do_complete() {
  State& s = state_;
  s.active = false;
  if (s.normal_width == 0) {
    for (std::uint64_t i = 0; i < port_count_; ++i) s.ports[i].multi = s.latched;
    for (std::uint64_t i = 0; i < port_count_; ++i) endpoints_[i]->complete();
  } else {
    for (std::uint64_t i = 0; i < port_count_; ++i) {
      if (((s.normal_mask >> i) & 1u) == 0) continue;
      // Each port shifts in what the port before it shifted out; nothing
      // drives the parent's input.
      const bool fed = i > 0 && ((s.normal_mask >> (i - 1)) & 1u) != 0;
      const std::uint32_t word = fed ? s.normal_data[i - 1] : 0xFFFFFFFF;
      Port& p = s.ports[i];
      if (s.normal_width == 8) {
        p.send = static_cast<std::uint16_t>((p.send & 0xFF00u) | (word & 0xFFu));
      } else {
        p.multi[0] = static_cast<std::uint16_t>(word);
        p.multi[1] = static_cast<std::uint16_t>(word >> 16);
      }
      p.siocnt &= static_cast<std::uint16_t>(~kStart);
      endpoints_[i]->complete();
    }
  }
  s.normal_start = 0;
  s.normal_width = 0;
  s.normal_mask = 0;
  s.completion = 0;
  s.latched.fill(0xFFFF);
  s.normal_data.fill(0);
}

// ---------------------------------------------------------------------------
// Register access of one port

std::uint16_t GbaLinkHub::read(std::uint64_t port, std::uint32_t offset) const {
  const Port& p = state_.ports[port];
  if (offset >= kSioMulti0 && offset <= kSioMulti3) {
    if ((offset & 1u) != 0) return 0;
    return p.multi[(offset - kSioMulti0) / 2];
  }
  if (offset == kSioSend) return p.send;
  if (offset == kSioCnt) {
    const std::uint16_t v = p.siocnt;
    if ((p.rcnt & kRcntGeneral) != 0) return v;
    if ((v & kModeHigh) == 0) {
      // SI is the SO of the port before: low while that port is there and
      // drives it low; the parent's SI is pulled high.
      bool si = true;
      if (port > 0 && attached(port - 1) && (state_.ports[port - 1].siocnt & kSo) == 0) si = false;
      return static_cast<std::uint16_t>((v & kNormalRead) | (si ? 1u << 2 : 0u));
    }
    if ((v & kModeBits) == kModeUart) return v;
    std::uint16_t r = v & kMultiplayerStored;
    if (port > 0) r |= 1u << 2;
    if (ready()) r |= 1u << 3;
    r |= static_cast<std::uint16_t>(port << 4);
    if (state_.active && state_.normal_width == 0) r |= kStart;
    return r;
  }
  if (offset == kRcnt) {
    const std::uint16_t v = p.rcnt;
    if ((v & kRcntGeneral) != 0 || !multiplayer_mode(p)) return v;
    std::uint16_t r = v & kRcntMultiplayerRead;
    if (!state_.active) r |= 1u << 0;
    if (ready()) r |= 1u << 1;
    if (port > 0) r |= 1u << 2;
    return r;
  }
  return 0;
}

void GbaLinkHub::write(std::uint64_t port, std::uint32_t offset, std::uint16_t value, std::uint16_t mask) {
  Port& p = state_.ports[port];
  switch (offset) {
    case kSioSend:
      p.send = merge(p.send, value, mask);
      return;
    case kSioMulti0:
    case kSioMulti1:
      // Only SIODATA32 of a normal 32-bit port is written by the game; the
      // multiplayer words are the cable's.
      if ((p.rcnt & kRcntGeneral) == 0 && (p.siocnt & kModeHigh) == 0 && (p.siocnt & kWide) != 0) {
        std::uint16_t& word = p.multi[(offset - kSioMulti0) / 2];
        word = merge(word, value, mask);
      }
      return;
    case kRcnt: {
      const std::uint16_t old = p.rcnt;
      p.rcnt = merge(old, value, mask);
      if (((old ^ p.rcnt) & kRcntModeBits) != 0) do_cancel();
      return;
    }
    case kSioCnt:
      write_siocnt(port, value, mask);
      return;
    default:
      return;
  }
}

void GbaLinkHub::write_siocnt(std::uint64_t port, std::uint16_t value, std::uint16_t mask) {
  State& s = state_;
  Port& p = s.ports[port];
  const std::uint16_t old = p.siocnt;
  p.siocnt = merge(old, value, mask);
  const bool written_start = (value & mask & kStart) != 0;

  if (((old ^ p.siocnt) & kModeBits) != 0) {
    do_cancel();
  } else if (s.active && s.normal_width != 0 && ((s.normal_mask >> port) & 1u) != 0 &&
             (p.siocnt & kStart) == 0) {
    // A participant that drops its start bit stops the clock for everyone.
    do_cancel();
  }

  if ((p.rcnt & kRcntGeneral) != 0) return;
  if ((p.siocnt & kModeBits) == kModeUart && written_start) {
    char text[64];
    std::snprintf(text, sizeof text, "unqualified serial start: SIOCNT=%04x RCNT=%04x", p.siocnt, p.rcnt);
    throw std::logic_error(text);
  }
  if ((p.siocnt & kModeHigh) == 0 && written_start && (p.siocnt & kInternalClock) != 0) {
    try {
      do_start_normal(port);
    } catch (const std::logic_error&) {
      // A start refused at a broken rendezvous leaves SIOCNT as it was.
      p.siocnt = old;
      throw;
    }
    if ((p.rcnt & kRcntGeneral) != 0) return;
  }
  if (!multiplayer_mode(p)) return;

  p.siocnt &= kMultiplayerStored;
  if (port != 0 || !written_start || s.active) return;
  if (!all_cycles_equal()) {
    p.siocnt = old;
    throw std::logic_error("SIO start requires a session rendezvous");
  }
  do_start();
}

void GbaLinkHub::tick(std::uint64_t port, std::uint32_t cycles) {
  State& s = state_;
  Port& p = s.ports[port];
  if (p.cycle > std::numeric_limits<std::uint64_t>::max() - cycles)
    throw std::overflow_error("GBA serial cycle overflow");
  const std::uint64_t next = p.cycle + cycles;
  if (!s.active) {
    p.cycle = next;
    return;
  }
  if (next > s.completion) throw std::logic_error("GBA crossed an unprocessed cable event");
  p.cycle = next;
  // The last port to reach the completion cycle completes the transfer for
  // every port.
  for (std::uint64_t i = 0; i < port_count_; ++i) {
    if (s.ports[i].cycle != s.completion) return;
  }
  do_complete();
}

std::uint32_t GbaLinkHub::cycles_until_event(std::uint64_t port) const {
  if (!state_.active) return kNoEvent;
  return static_cast<std::uint32_t>(state_.completion - state_.ports[port].cycle);
}

// ---------------------------------------------------------------------------
// The "GLNK" blob

std::vector<std::uint8_t> GbaLinkHub::save_state() const {
  const State& s = state_;
  korvane::base::SnapshotWriter w;
  w.reserve(kStateHeaderBytes + kStatePortBytes * port_count_);
  w.u32(kMagic);
  w.u32(kVersion);
  w.u32(static_cast<std::uint32_t>(port_count_));
  w.u8(s.active ? 1 : 0);
  w.u64(s.completion);
  w.u8(s.normal_width);
  w.u8(s.normal_mask);
  w.u64(s.normal_start);
  for (const std::uint32_t d : s.normal_data) w.u32(d);
  for (const std::uint16_t l : s.latched) w.u16(l);
  for (std::uint64_t i = 0; i < port_count_; ++i) {
    const Port& p = s.ports[i];
    w.u8(attached(i) ? 1 : 0);
    w.u64(p.cycle);
    w.u16(p.siocnt);
    w.u16(p.rcnt);
    w.u16(p.send);
    for (const std::uint16_t m : p.multi) w.u16(m);
  }
  return w.take();
}

// Whether `state` (already parsed, port records and transfer) is one this
// hub, wired as it is, could be in.
bool GbaLinkHub::check_state(const State& s) const {
  if (s.normal_width == 0) {
    if (s.normal_mask != 0 || s.normal_start != 0) return false;
    for (const std::uint32_t d : s.normal_data) {
      if (d != 0) return false;
    }
  } else {
    if (s.normal_width != 8 && s.normal_width != 32) return false;
    if (!s.active || s.normal_mask == 0 || (s.normal_mask >> port_count_) != 0) return false;
    if (s.normal_start >= s.completion) return false;
    const std::uint64_t span = s.completion - s.normal_start;
    if (span != s.normal_width * 8u && span != s.normal_width * 64u) return false;
  }

  if (s.active) {
    for (std::uint64_t i = 0; i < port_count_; ++i) {
      const Port& p = s.ports[i];
      if (p.cycle > s.completion) return false;
      if (s.normal_width == 0) {
        if (!attached(i) || !multiplayer_mode(p)) return false;
      } else {
        // A running cable starts a transfer with every port at one cycle,
        // and no port passes the completion, so no port stands before the
        // start: a port far behind would report its event after minutes or,
        // 2^32 cycles behind, in no cycles at all.
        if (p.cycle < s.normal_start) return false;
        if (((s.normal_mask >> i) & 1u) == 0) continue;
        if (!attached(i) || (p.rcnt & kRcntGeneral) != 0 || (p.siocnt & (kModeHigh | kStart)) != kStart)
          return false;
        if (((p.siocnt & kWide) != 0) != (s.normal_width == 32)) return false;
      }
    }
    if (s.completion == 0) return false;
    bool all_done = true;
    for (std::uint64_t i = 0; i < port_count_; ++i) {
      if (s.ports[i].cycle != s.completion) all_done = false;
    }
    if (all_done) return false;
    if (s.normal_width == 0) {
      // A running cable sets the completion at most one transfer at the
      // slowest baud rate ahead of the ports, and a later baud write does
      // not move it. A blob that puts it further cannot come from one.
      const std::uint64_t longest = kTransferCycles[port_count_ - 2];
      for (std::uint64_t i = 0; i < port_count_; ++i) {
        if (s.completion - s.ports[i].cycle > longest) return false;
      }
    }
  } else if (s.completion != 0) {
    return false;
  }
  return true;
}

bool GbaLinkHub::load_state(std::span<const std::uint8_t> bytes, std::string* error) {
  const auto refuse = [error] {
    if (error != nullptr) *error = kRefused;
    return false;
  };
  if (bytes.size() != kStateHeaderBytes + kStatePortBytes * port_count_) return refuse();
  korvane::base::SnapshotReader r(bytes.data(), bytes.size());
  if (r.u32() != kMagic || r.u32() != kVersion || r.u32() != port_count_) return refuse();

  State s;
  const std::uint8_t active = r.u8();
  s.completion = r.u64();
  s.normal_width = r.u8();
  s.normal_mask = r.u8();
  s.normal_start = r.u64();
  for (std::uint32_t& d : s.normal_data) d = r.u32();
  for (std::uint16_t& l : s.latched) l = r.u16();
  for (std::uint64_t i = 0; i < port_count_; ++i) {
    Port& p = s.ports[i];
    const std::uint8_t was_attached = r.u8();
    p.cycle = r.u64();
    p.siocnt = r.u16();
    p.rcnt = r.u16();
    p.send = r.u16();
    for (std::uint16_t& m : p.multi) m = r.u16();
    if (was_attached > 1 || (was_attached != 0) != attached(i)) return refuse();
  }
  if (!r.ok || !r.at_end() || active > 1) return refuse();
  s.active = active != 0;
  if (!check_state(s)) return refuse();

  TimingScope scope(*this);
  state_ = s;
  return true;
}

// ---------------------------------------------------------------------------
// Endpoint

std::uint16_t GbaLinkHub::Endpoint::read16(std::uint32_t offset) const { return hub_->read(port_, offset); }

void GbaLinkHub::Endpoint::write16(std::uint32_t offset, std::uint16_t value, std::uint16_t mask) {
  TimingScope scope(*hub_, port_);
  hub_->write(port_, offset, value, mask);
}

void GbaLinkHub::Endpoint::tick(std::uint32_t cycles) {
  TimingScope scope(*hub_, port_);
  hub_->tick(port_, cycles);
}

std::uint32_t GbaLinkHub::Endpoint::cycles_until_event() const { return hub_->cycles_until_event(port_); }

void GbaLinkHub::Endpoint::connection_changed() {
  if (hub_->destroying_) return;
  TimingScope scope(*hub_);
  hub_->do_cancel();
}

void GbaLinkHub::Endpoint::complete() {
  if ((hub_->state_.ports[port_].siocnt & kIrqEnable) != 0) request_irq();
}

}  // namespace gba
