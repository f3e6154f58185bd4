#include "multiplayer/multiplayer_startup.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "gba/link/simulation_archive.h"

namespace korvane {

namespace {

using Writer = gba::SimulationArchive<false>;
using Reader = gba::SimulationArchive<true>;

constexpr std::uint8_t kOwnerMagic[4] = {'G', 'B', 'S', 'V'};
constexpr std::uint8_t kAssemblyMagic[4] = {'G', 'B', 'S', 'A'};
constexpr std::uint8_t kVersion = 2;

// Transfer ops of the peer session: a seat's upload to the host, and the
// host's broadcast to every other seat.
constexpr std::uint8_t kOpUpload = 5;
constexpr std::uint8_t kOpBroadcast = 4;
constexpr std::uint8_t kOpProbe = 0;

enum SaveKind : std::uint8_t { kNone = 0, kFlash = 1, kSram = 2, kEeprom = 3 };

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

void write_header(Writer& w, const std::uint8_t (&magic)[4]) {
  w.region(magic, 4);
  w.value(kVersion);
  for (int i = 0; i < 3; ++i) w.value(std::uint8_t{0});
}

// The magic and version checks both records share, each refusal in the
// order a short record meets them.
void read_header(Reader& r, const std::uint8_t (&magic)[4]) {
  const std::span<const std::uint8_t> in = r.input;
  if (in.size() < 4) refuse("truncated simulation state");
  if (std::memcmp(in.data(), magic, 4) != 0) refuse("simulation state identity mismatch");
  if (in.size() < 8) refuse("truncated simulation state");
  if (in[4] != kVersion || in[5] != 0 || in[6] != 0 || in[7] != 0)
    refuse("simulation state identity mismatch");
  r.position = 8;
}

// The kind of save memory the machine's record carries and its whole image.
std::uint8_t save_kind(const gba::GbaSave& save) {
  if (save.flash_enabled) return kFlash;
  if (save.sram_enabled) return kSram;
  if (save.eeprom_enabled) return kEeprom;
  return kNone;
}

std::vector<std::uint8_t> save_image(const gba::GbaSave& save, std::uint8_t kind) {
  switch (kind) {
    case kFlash:
      return save.flash_bytes();
    case kSram:
      return save.sram_bytes();
    case kEeprom:
      return save.eeprom_bytes();
    default:
      return {};
  }
}

// An owner record that has passed every check against its machine.
struct CheckedOwner {
  std::uint8_t kind = kNone;
  std::uint64_t clock = 0;
  std::vector<std::uint8_t> image;
};

CheckedOwner check_owner(const GbaInstance& machine, const std::string& identity,
                         std::span<const std::uint8_t> record) {
  Reader r(record);
  read_header(r, kOwnerMagic);
  r.text_identity(identity);
  std::uint32_t id = 0;
  r.value(id);
  if (id != machine.id) refuse("simulation state identity mismatch");
  r.text_identity(machine.program_identity);
  r.text_identity(machine.cartridge_identity);
  CheckedOwner owner;
  r.value(owner.kind);
  r.value(owner.clock);
  r.vector(owner.image, GbaNetplayStartup::kMaxSaveBytes);
  if (r.remaining() != 0) refuse("peer save/RTC configuration mismatch");
  // The host configured every seat's cartridge the same way its owner did,
  // so a record of another kind or size means the two disagree on the game.
  const gba::GbaSave& save = machine.bus().save;
  const std::uint8_t own_kind = save_kind(save);
  if (owner.kind != own_kind || owner.image.size() != save_image(save, own_kind).size() ||
      owner.clock > GbaNetplayStartup::kLatestClock)
    refuse("peer save/RTC configuration mismatch");
  return owner;
}

void load_owner(GbaInstance& machine, const CheckedOwner& owner) {
  gba::GbaSave& save = machine.bus().save;
  const std::uint8_t* data = owner.image.data();
  const std::uint64_t size = owner.image.size();
  bool loaded = true;
  switch (owner.kind) {
    case kFlash:
      loaded = save.load_flash_bytes(data, size);
      break;
    case kSram:
      loaded = save.load_sram_bytes(data, size);
      break;
    case kEeprom:
      loaded = save.load_eeprom_bytes(data, size);
      break;
    default:
      break;
  }
  if (!loaded) refuse("invalid peer save image");
  save.dirty = false;
  machine.bus().rtc.set_emulated_clock(static_cast<std::int64_t>(owner.clock), 0);
}

}  // namespace

std::string gba_netplay_seat_names(std::uint32_t mask) {
  if (mask == 0) return "no player";
  std::string text;
  for (std::uint32_t seat = 0; seat < 32; ++seat) {
    if (((mask >> seat) & 1u) == 0) continue;
    if (!text.empty()) text += ", ";
    text += "player " + std::to_string(seat + 1);
  }
  return text;
}

namespace startup_detail {

std::vector<std::uint8_t> owner_record(const GbaInstance& machine, const std::string& identity,
                                       std::int64_t rtc_seed) {
  const gba::GbaSave& save = machine.bus().save;
  const std::uint8_t kind = save_kind(save);
  Writer w;
  write_header(w, kOwnerMagic);
  w.text_identity(identity);
  w.value(machine.id);
  w.text_identity(machine.program_identity);
  w.text_identity(machine.cartridge_identity);
  w.value(kind);
  w.value(static_cast<std::uint64_t>(rtc_seed));
  w.vector(save_image(save, kind), GbaNetplayStartup::kMaxSaveBytes);
  return std::move(w.output);
}

void apply_owner(GbaInstance& machine, const std::string& identity, std::span<const std::uint8_t> record) {
  load_owner(machine, check_owner(machine, identity, record));
}

}  // namespace startup_detail

// --- Construction ----------------------------------------------------------

GbaNetplayStartup::GbaNetplayStartup(GbaMultiplayerSession& session, QLnkSession* peer, unsigned local_seat,
                                     std::string identity, std::int64_t rtc_seed)
    : session_(session),
      peer_(peer),
      local_seat_(local_seat),
      seat_count_(static_cast<std::uint32_t>(session.config().input_seats.size())),
      identity_(std::move(identity)) {
  if (local_seat_ >= seat_count_ || peer_ == nullptr || seat_count_ < 2 || seat_count_ > 4 ||
      session_.clock() != 0 || static_cast<int>(local_seat_) != qlnk_session_local_slot(peer_) ||
      identity_.empty() || identity_.size() > Writer::kIdentityBound)
    throw std::invalid_argument("invalid multiplayer startup boundary");
  if (static_cast<std::uint64_t>(rtc_seed) > kLatestClock)
    throw std::invalid_argument("RTC seed outside 1970..2099");
  GbaInstance& machine = session_.input_machine(local_seat_);
  std::vector<std::uint8_t> record = startup_detail::owner_record(machine, identity_, rtc_seed);
  machine.bus().rtc.set_emulated_clock(rtc_seed, 0);
  owner_records_.resize(seat_count_);
  owner_records_[local_seat_] = std::move(record);
  state_ = local_seat_ == 0 ? kCollectRecords : kSendOwnRecord;
}

// --- The assembly ------------------------------------------------------------

void GbaNetplayStartup::apply_assembly(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  read_header(r, kAssemblyMagic);
  r.text_identity(identity_);
  std::uint32_t count = 0;
  r.value(count);
  if (count != seat_count_) refuse("simulation state identity mismatch");
  std::vector<std::vector<std::uint8_t>> records(count);
  for (std::vector<std::uint8_t>& record : records) r.vector(record, kMaxRecordBytes);
  if (r.remaining() != 0) throw std::runtime_error("trailing startup assembly data");
  if (records[local_seat_] != owner_records_[local_seat_])
    throw std::runtime_error("host did not assemble this player's exact save and clock");
  // Every record is checked before any is loaded, so that a refused
  // assembly leaves every machine as it was.
  std::vector<CheckedOwner> owners;
  owners.reserve(count);
  for (std::uint32_t seat = 0; seat < count; ++seat)
    owners.push_back(check_owner(session_.input_machine(seat), identity_, records[seat]));
  for (std::uint32_t seat = 0; seat < count; ++seat) load_owner(session_.input_machine(seat), owners[seat]);
}

// --- Polling -----------------------------------------------------------------

int GbaNetplayStartup::poll(std::uint64_t now_ms) {
  if (state_ == kDone) return 1;
  if (state_ == kFailed) return 2;
  try {
    step(now_ms);
  } catch (const std::exception& e) {
    error_ = e.what();
    state_ = kFailed;
  }
  return state_ == kDone ? 1 : state_ == kFailed ? 2 : 0;
}

void GbaNetplayStartup::finish() {
  qlnk_session_hard_resync(peer_);
  const std::uint8_t neutral[2] = {0, 0};
  qlnk_session_prime_delay_inputs(peer_, neutral, 2);
  state_ = kDone;
}

std::string GbaNetplayStartup::timeout_text() {
  std::string text = "multiplayer startup timed out";
  std::uint32_t waiting = 0;
  if (state_ == kBroadcast) {
    waiting = qlnk_session_state_pending_receivers(peer_);
  } else if (state_ == kProbeBootState) {
    std::uint32_t receivers = 0, replied = 0, positive = 0;
    if (qlnk_session_state_probe_replies(peer_, &receivers, &replied, &positive) != 0)
      waiting = receivers & ~replied;
  }
  if (waiting != 0) text += " waiting for " + gba_netplay_seat_names(waiting);
  return text;
}

void GbaNetplayStartup::step(std::uint64_t now_ms) {
  if (timer_started_ == 0) {
    timer_started_ = 1;
    start_time_ = now_ms;
  } else if (now_ms < start_time_ || now_ms - start_time_ >= kTimeoutMs) {
    throw std::runtime_error(timeout_text());
  }
  qlnk_session_pump(peer_);
  const std::uint32_t seats = (1u << seat_count_) - 1;
  const std::uint32_t gone = qlnk_session_peer_gone_mask(peer_) & seats & ~(1u << local_seat_);
  if (gone != 0) throw std::runtime_error(gba_netplay_seat_names(gone) + " left during startup");
  if (qlnk_session_is_running(peer_) == 0) return;

  int slot = -1;
  std::uint8_t op = 0;
  std::uint8_t value = 0;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  const bool ready = qlnk_session_state_take_ready_from(peer_, &slot, &op, &value, &data, &size) != 0;

  switch (state_) {
    case kSendOwnRecord: {
      if (in_flight_ == 0) {
        // Whatever has completed waits for the next call.
        const std::vector<std::uint8_t>& own = owner_records_[local_seat_];
        if (qlnk_session_state_begin(peer_, kOpUpload, static_cast<std::uint8_t>(local_seat_), own.data(),
                                     own.size()) == 0)
          in_flight_ = 1;
        return;
      }
      if (!ready) return;
      if (slot != 0) {
        if (slot != static_cast<int>(local_seat_) || op != kOpUpload || value != (local_seat_ & 0xFF))
          throw std::runtime_error("unexpected save upload response");
        qlnk_session_state_finish_from(peer_, slot, 0);
        in_flight_ = 0;
        state_ = kAwaitAssembly;
        return;
      }
      // The host's broadcast overtook the report of our own upload.
      in_flight_ = 0;
      state_ = kAwaitAssembly;
      take_broadcast(ready, slot, op, value, data, size);
      return;
    }
    case kAwaitAssembly:
      take_broadcast(ready, slot, op, value, data, size);
      return;
    case kCollectRecords:
      collect(ready, slot, op, value, data, size);
      return;
    case kBroadcast:
      if (in_flight_ == 0) {
        if (qlnk_session_state_begin(peer_, kOpBroadcast, 0, assembly_.data(), assembly_.size()) == 0)
          in_flight_ = 1;
        return;
      }
      if (!ready) return;
      if (slot != 0 || op != kOpBroadcast || value != 0)
        throw std::runtime_error("unexpected startup broadcast response");
      qlnk_session_state_finish_from(peer_, 0, 0);
      in_flight_ = 0;
      state_ = kProbeBootState;
      return;
    case kProbeBootState: {
      if (in_flight_ == 0) {
        const std::uint32_t hash = session_.state_hash();
        if (qlnk_session_state_probe(peer_, kOpProbe, 0, 0, hash) == 0) in_flight_ = 1;
        return;
      }
      std::uint32_t receivers = 0, replied = 0, positive = 0;
      if (qlnk_session_state_probe_replies(peer_, &receivers, &replied, &positive) != 0) {
        const std::uint32_t rejected = replied & ~positive;
        if (rejected != 0)
          throw std::runtime_error(gba_netplay_seat_names(rejected) +
                                   " rejected the assembled multiplayer state");
      }
      int ok = 0;
      if (qlnk_session_state_probe_take_reply(peer_, &ok) == 0) return;
      if (ok == 0) throw std::runtime_error("a peer rejected the assembled multiplayer state");
      qlnk_session_state_probe_finish(peer_);
      complete();
      return;
    }
    case kAnswerBootProbe: {
      std::uint8_t probe_op = 0;
      std::uint8_t probe_value = 0;
      std::uint32_t argument = 0;
      std::uint32_t key = 0;
      if (qlnk_session_state_probe_pending(peer_, &probe_op, &probe_value, &argument, &key) == 0) return;
      if (probe_op == kOpProbe && probe_value == 0 && argument == 0 && key == session_.state_hash()) {
        if (qlnk_session_state_probe_reply(peer_, 1) != 0)
          throw std::runtime_error("boot ready reply failed");
        complete();
        return;
      }
      if (qlnk_session_state_probe_reply(peer_, 0) != 0) throw std::runtime_error("boot ready reply failed");
      throw std::runtime_error("boot state digest mismatch");
    }
    default:
      return;
  }
}

void GbaNetplayStartup::collect(bool ready, int slot, std::uint8_t op, std::uint8_t value,
                                const std::uint8_t* data, std::uint64_t size) {
  if (ready) {
    if (op != kOpUpload || slot <= 0 || static_cast<std::uint32_t>(slot) >= seat_count_ ||
        value != static_cast<std::uint8_t>(slot) || !owner_records_[slot].empty() || size > kMaxRecordBytes ||
        data == nullptr || size == 0)
      throw std::runtime_error("unexpected player save transfer");
    const std::span<const std::uint8_t> record(data, static_cast<std::size_t>(size));
    startup_detail::apply_owner(session_.input_machine(static_cast<std::uint64_t>(slot)), identity_, record);
    owner_records_[slot].assign(record.begin(), record.end());
    qlnk_session_state_finish_from(peer_, slot, 0);
  }
  for (const std::vector<std::uint8_t>& record : owner_records_)
    if (record.empty()) return;
  startup_detail::apply_owner(session_.input_machine(local_seat_), identity_, owner_records_[local_seat_]);
  Writer w;
  write_header(w, kAssemblyMagic);
  w.text_identity(identity_);
  w.value(seat_count_);
  for (const std::vector<std::uint8_t>& record : owner_records_) w.vector(record, kMaxRecordBytes);
  assembly_ = std::move(w.output);
  state_ = kBroadcast;
  in_flight_ = 0;
}

void GbaNetplayStartup::take_broadcast(bool ready, int slot, std::uint8_t op, std::uint8_t value,
                                       const std::uint8_t* data, std::uint64_t size) {
  if (!ready) return;
  if (slot != 0 || op != kOpBroadcast || value != 0 || size > kMaxAssemblyBytes ||
      (data == nullptr && size != 0))
    throw std::runtime_error("unexpected startup broadcast");
  apply_assembly({data, static_cast<std::size_t>(size)});
  qlnk_session_state_finish_from(peer_, 0, 0);
  state_ = kAnswerBootProbe;
}

void GbaNetplayStartup::complete() {
  qlnk_session_hard_resync(peer_);
  const std::uint8_t neutral[2] = {0, 0};
  qlnk_session_prime_delay_inputs(peer_, neutral, 2);
  state_ = kDone;
}

}  // namespace korvane
