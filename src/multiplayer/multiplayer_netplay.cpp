#include "multiplayer/multiplayer_netplay.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "qlnk/rbe_mono_ms.h"

namespace korvane {

namespace {

constexpr std::uint32_t kFnvPrime = 0x01000193u;
// Folded into the digest whenever a checkpoint request is held, so that a
// digest with a request can never equal the plain digest of the same bytes
// by accident of the request's value. The bytes spell "CKPT".
constexpr std::uint32_t kControlTag = 0x54504B43u;
constexpr std::uint8_t kSnapshotMagic[4] = {'G', 'B', 'N', '1'};

constexpr std::uint16_t kKeyBits = 0x03FF;
constexpr std::uint16_t kRowBits = 0x07FF;
constexpr std::uint16_t kLeaveBit = 0x0400;

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void write_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A seat's wire sample as its row value: length 0 is the neutral value,
// length 2 carries bits 0-7 and 8-10; anything else is refused.
bool decode_wire_sample(const QLnkInputSample* sample, std::uint16_t& value) {
  if (sample == nullptr || sample->present == 0) return false;
  if (sample->length == 0) {
    value = 0;
    return true;
  }
  if (sample->length != 2 || sample->data[1] > 7) return false;
  value = static_cast<std::uint16_t>(sample->data[0] | sample->data[1] << 8);
  return true;
}

GbaNetplayHost* self(void* user) { return static_cast<GbaNetplayHost*>(user); }

}  // namespace

// --- Connection status -----------------------------------------------------

GbaNetplayLinkFacts gba_netplay_link_facts(const QLnkSession* session) {
  GbaNetplayLinkFacts facts;
  if (session == nullptr) return facts;
  // The library's queries take a mutable handle but change nothing here.
  QLnkSession* s = const_cast<QLnkSession*>(session);
  QLnkStats stats{};
  qlnk_session_get_stats(s, &stats);
  facts.has_session = true;
  facts.running = qlnk_session_is_running(s) != 0;
  facts.goodbye = qlnk_session_peer_disconnected(s, 0) != 0;
  facts.slot_count = stats.slot_count;
  facts.local_slot = stats.local_slot;
  facts.gone_mask = qlnk_session_peer_gone_mask(s);
  facts.ms_since_last_rx = stats.ms_since_last_rx;
  for (int slot = 0; slot < 8; ++slot) facts.rx_age_ms[slot] = qlnk_session_peer_rx_age_ms(s, slot);
  return facts;
}

GbaNetplayConnectionStatus gba_netplay_connection_status(const GbaNetplayLinkFacts& facts) {
  if (!facts.has_session) return {0, kNetplayTimeoutMs, 0};
  const std::uint32_t slots = std::min<std::uint32_t>(facts.slot_count, 8);
  std::uint32_t remote = 0;
  for (std::uint32_t seat = 0; seat < slots; ++seat)
    if (seat != facts.local_slot) remote |= 1u << seat;
  if (const std::uint32_t gone = facts.gone_mask & remote; gone != 0) return {4, 0, gone};
  if (facts.goodbye) return {4, 0, remote};
  if (!facts.running) return {0, kNetplayTimeoutMs, 0};
  std::uint64_t longest = 0;
  std::uint32_t silent = 0;
  std::uint32_t timed_out = 0;
  for (std::uint32_t seat = 0; seat < slots; ++seat) {
    if (((remote >> seat) & 1u) == 0) continue;
    const std::int64_t age = facts.rx_age_ms[seat];
    // A seat never heard from is as silent as the whole link.
    const std::uint64_t silence = age < 0 ? facts.ms_since_last_rx : static_cast<std::uint64_t>(age);
    longest = std::max(longest, silence);
    if (silence >= kNetplayReconnectingMs) silent |= 1u << seat;
    if (silence >= kNetplayTimeoutMs) timed_out |= 1u << seat;
  }
  if (timed_out != 0) return {3, 0, timed_out};
  const auto remaining = static_cast<std::uint32_t>(kNetplayTimeoutMs - longest);
  return silent != 0 ? GbaNetplayConnectionStatus{2, remaining, silent}
                     : GbaNetplayConnectionStatus{1, remaining, 0};
}

GbaNetplayConnectionStatus gba_netplay_connection_status(const QLnkSession* session) {
  return gba_netplay_connection_status(gba_netplay_link_facts(session));
}

// --- Construction and records ----------------------------------------------

GbaNetplayHost::GbaNetplayHost(GbaMultiplayerSession& session) : session_(session) {
  const std::uint64_t seats = session.config().input_seats.size();
  if (seats > kMaxSeats) throw std::invalid_argument("session exceeds this quenlink version's seat capacity");
  input_row_.assign(seats, 0);
  confirmed_state_ = current_state();
  confirmed_tick_ = 0;
  ring_ = rbe_snap_ring_create(kRingSlots);
  if (ring_ == nullptr) throw std::bad_alloc();
}

GbaNetplayHost::~GbaNetplayHost() { rbe_snap_ring_destroy(ring_); }

void GbaNetplayHost::set_input_source(InputSource source) { input_source_ = std::move(source); }

QLnkRbHost GbaNetplayHost::callbacks() {
  QLnkRbHost h{};
  h.user = this;
  h.snap_save = &cb_snap_save;
  h.snap_load = &cb_snap_load;
  h.snap_has = &cb_snap_has;
  h.snap_oldest = &cb_snap_oldest;
  h.snap_drop_after = &cb_snap_drop_after;
  h.publish = &cb_publish;
  h.run_tick = &cb_run_tick;
  h.resim_begin = &cb_resim_begin;
  h.resim_end = &cb_resim_end;
  h.digest_master = &cb_digest_master;
  h.digest_parts = &cb_digest_parts;
  h.decode_sample = &cb_decode_sample;
  h.filter_row = &cb_filter_row;
  h.neutral_row = &cb_neutral_row;
  h.on_live_sample = nullptr;
  h.on_boot_digest = nullptr;
  h.request_return_to_lobby = &cb_request_return_to_lobby;
  h.log_line = nullptr;
  h.now_ms = &cb_now_ms;
  return h;
}

QLnkSessionHost GbaNetplayHost::delay_callbacks() {
  QLnkSessionHost h{};
  h.sample = &cb_sample;
  h.deliver = &cb_deliver;
  h.now_ms = nullptr;
  h.reserved = nullptr;
  h.user = this;
  return h;
}

RbeSnapCallbacks GbaNetplayHost::snapshot_callbacks() {
  return RbeSnapCallbacks{this, &serialize, &deserialize};
}

// --- Rows and ticks ----------------------------------------------------------

void GbaNetplayHost::publish(std::uint32_t tick, const QLnkRbFrame* rows, std::int32_t count, bool replay) {
  if (tick != tick_ || count < 0 || static_cast<std::uint64_t>(count) != input_row_.size() ||
      rows == nullptr || published_ != 0 || replay != (resimulating_ != 0)) {
    fail("invalid netplay input publication boundary");
    return;
  }
  leave_bit_ = 0;
  for (std::size_t seat = 0; seat < input_row_.size(); ++seat) {
    if (rows[seat].present == 0) {
      fail("missing netplay input seat");
      return;
    }
    input_row_[seat] = rows[seat].pad & kKeyBits;
    leave_bit_ |= (rows[seat].pad & kLeaveBit) != 0 ? 1 : 0;
  }
  published_ = 1;
}

bool GbaNetplayHost::run_published_tick() {
  if (published_ == 0 || stopped_ != 0) return false;
  output_ready_ = 0;
  // Whatever is queued belongs to earlier ticks: the tick's own sound is all
  // that take_output may drain.
  session_.discard_audio_output();
  try {
    if (pin_tick_ == tick_) pinned_state_ = current_state();
    ++generation_;
    session_.run_frame(input_row_);
    ++generation_;
    if (leave_bit_ != 0 && checkpoint_request_ == kNoTick) checkpoint_request_ = tick_;
  } catch (const std::exception& e) {
    fail(e.what());
    return false;
  }
  // Replayed ticks were heard the first time round.
  if (resimulating_ != 0) session_.discard_audio_output();
  ++tick_;
  published_ = 0;
  output_ready_ = resimulating_ != 0 ? 0 : 1;
  return true;
}

bool GbaNetplayHost::try_delay_frame(QLnkSession* session) {
  if (session == nullptr || stopped_ != 0 || resimulating_ != 0) return false;
  qlnk_session_pump(session);
  if (qlnk_session_try_admit(session, tick_) == 0) return false;
  if (!run_published_tick()) return false;
  qlnk_session_advance(session);
  return true;
}

bool GbaNetplayHost::take_output(std::uint64_t seat, GbaNetplayOutput& out) {
  if (seat >= input_row_.size()) throw std::out_of_range("unknown local input seat");
  if (output_ready_ == 0 || resimulating_ != 0 || published_ != 0 || stopped_ != 0) return false;
  const std::uint32_t id = session_.config().input_seats[seat];
  GbaInstance& machine = session_.machine(id);
  out.tick = tick_ - 1;
  out.machine = id;
  // The console's own 240 x 160 out of the view, which may be wider.
  const gba::GbaPpu& ppu = machine.ppu();
  out.frame.assign(GbaNetplayOutput::kFrameBytes, 0);
  const std::size_t row_bytes = (std::size_t{240} + ppu.left + ppu.right) * 3;
  const std::size_t console_row = 240 * 3;
  for (std::size_t y = 0; y < 160; ++y) {
    const std::size_t at = (ppu.top + y) * row_bytes + std::size_t{ppu.left} * 3;
    if (at + console_row > ppu.latched_frame.size()) break;
    std::memcpy(out.frame.data() + y * console_row, ppu.latched_frame.data() + at, console_row);
  }
  out.samples.clear();
  out.blocks.clear();
  std::int16_t block[kAudioBlockSamples];
  for (;;) {
    std::uint32_t rate = 0;
    const std::uint32_t n = machine.bus().audio.drain_sample_block(block, kAudioBlockSamples, rate);
    if (n == 0) break;
    out.samples.insert(out.samples.end(), block, block + n);
    if (!out.blocks.empty() && out.blocks.back().rate == rate)
      out.blocks.back().count += n;
    else
      out.blocks.push_back({rate, n});
  }
  // The other machines' sound is not this PC's to play.
  session_.discard_audio_output();
  output_ready_ = 0;
  return true;
}

void GbaNetplayHost::begin_match() {
  ++generation_;
  confirmed_state_ = current_state();
  confirmed_tick_ = 0;
  pinned_state_.clear();
  tick_ = 0;
  published_ = 0;
  resimulating_ = 0;
  stopped_ = 0;
  output_ready_ = 0;
  session_.discard_audio_output();
  failure_.clear();
  saved_ticks_.clear();
  rbe_snap_ring_clear(ring_);
  checkpoint_request_ = kNoTick;
  leave_bit_ = 0;
  std::fill(input_row_.begin(), input_row_.end(), std::uint16_t{0});
}

// --- State cache and digests -------------------------------------------------

const std::vector<std::uint8_t>& GbaNetplayHost::current_state() {
  if (cache_.generation == generation_ && cache_.clock == session_.clock()) return cache_.bytes;
  cache_.parts_valid = 0;
  cache_.generation = ~std::uint64_t{0};
  cache_.bytes = session_.save_state(&cache_.layout);
  cache_.digest = GbaMultiplayerSession::state_digest(cache_.bytes);
  cache_.generation = generation_;
  cache_.clock = session_.clock();
  return cache_.bytes;
}

GbaSessionDigestParts GbaNetplayHost::current_state_parts() {
  current_state();
  if (cache_.parts_valid == 0) {
    cache_.parts = GbaMultiplayerSession::state_hash_parts(cache_.bytes, cache_.layout);
    cache_.parts_valid = 1;
  }
  return cache_.parts;
}

std::uint32_t GbaNetplayHost::with_control_digest(std::uint32_t digest) const {
  if (checkpoint_request_ == kNoTick) return digest;
  std::uint32_t h = (digest ^ kControlTag) * kFnvPrime;
  for (int i = 0; i < 4; ++i) {
    h ^= (checkpoint_request_ >> (8 * i)) & 0xFFu;
    h *= kFnvPrime;
  }
  return h;
}

std::uint32_t GbaNetplayHost::digest_master() {
  try {
    current_state();
    return with_control_digest(cache_.digest);
  } catch (const std::exception& e) {
    fail(e.what());
    return 0;
  }
}

void GbaNetplayHost::digest_parts(QLnkRbDigestParts* out) {
  if (out == nullptr) return;
  *out = QLnkRbDigestParts{};
  try {
    const GbaSessionDigestParts parts = current_state_parts();
    out->master = with_control_digest(cache_.digest);
    out->part0 = parts.first_machine;
    out->part1 = parts.other_machines;
    out->part2 = with_control_digest(parts.session_and_link);
  } catch (const std::exception& e) {
    *out = QLnkRbDigestParts{};
    fail(e.what());
  }
}

// --- Checkpoints -------------------------------------------------------------

std::optional<std::uint32_t> GbaNetplayHost::checkpoint_request(std::uint32_t confirmed_through) const {
  if (confirmed_through == kNoTick || confirmed_through >= tick_ || published_ != 0 || resimulating_ != 0)
    return std::nullopt;
  if (checkpoint_request_ == kNoTick || checkpoint_request_ > confirmed_through) return std::nullopt;
  return checkpoint_request_;
}

void GbaNetplayHost::pin_checkpoint(std::uint32_t tick) {
  pin_tick_ = tick;
  pinned_state_.clear();
}

bool GbaNetplayHost::copy_state_at(std::uint32_t tick, std::vector<std::uint8_t>& out) {
  if (tick == tick_) {
    out = session_.save_state();
    return true;
  }
  std::uint64_t size = 0;
  if (const std::uint8_t* blob = rbe_snap_ring_peek(ring_, tick, &size); blob != nullptr) {
    std::uint32_t request = kNoTick;
    const std::span<const std::uint8_t> state = snapshot_state({blob, size}, tick, request);
    out.assign(state.begin(), state.end());
    return true;
  }
  if (tick == pin_tick_ && !pinned_state_.empty()) {
    out = pinned_state_;
    return true;
  }
  if (tick == confirmed_tick_ && !confirmed_state_.empty()) {
    out = confirmed_state_;
    return true;
  }
  return false;
}

bool GbaNetplayHost::copy_checkpoint(std::uint32_t tick, std::uint32_t confirmed_through,
                                     GbaConfirmedCheckpoint& out) {
  if (published_ != 0 || resimulating_ != 0 || tick > tick_) return false;
  // Every row before the boundary must be confirmed.
  if (tick != 0 && (confirmed_through == kNoTick || confirmed_through < tick - 1)) return false;
  std::vector<std::uint8_t> state;
  if (!copy_state_at(tick, state)) return false;
  out.tick = tick;
  out.state = std::move(state);
  return true;
}

bool GbaNetplayHost::checkpoint_unchanged(const GbaConfirmedCheckpoint& checkpoint) {
  if (published_ != 0 || resimulating_ != 0) return false;
  std::vector<std::uint8_t> state;
  return copy_state_at(checkpoint.tick, state) && state == checkpoint.state;
}

bool GbaNetplayHost::retain_confirmed(std::uint32_t confirmed_through) {
  if (confirmed_through == kNoTick || resimulating_ != 0 || published_ != 0) return false;
  if (confirmed_through >= tick_) {
    fail("confirmation is ahead of the simulation");
    return false;
  }
  try {
    // confirmed_through is below the tick, so one more still fits.
    const std::uint32_t limit = confirmed_through + 1;
    std::uint32_t best = confirmed_tick_;
    for (const std::uint32_t t : saved_ticks_)
      if (t > best && t <= limit && rbe_snap_ring_has(ring_, t) != 0) best = t;
    if (tick_ == limit && best < tick_) {
      confirmed_state_ = current_state();
      confirmed_tick_ = tick_;
      return true;
    }
    if (best <= confirmed_tick_) return false;
    std::uint64_t size = 0;
    const std::uint8_t* blob = rbe_snap_ring_peek(ring_, best, &size);
    if (blob == nullptr) throw std::logic_error("confirmed snapshot disappeared");
    std::uint32_t request = kNoTick;
    const std::span<const std::uint8_t> state = snapshot_state({blob, size}, best, request);
    confirmed_state_.assign(state.begin(), state.end());
    confirmed_tick_ = best;
    return true;
  } catch (const std::exception& e) {
    fail(e.what());
    return false;
  }
}

bool GbaNetplayHost::restore_confirmed_for_restart() {
  if (confirmed_state_.empty()) {
    fail("recovery candidate was invalidated by rollback");
    return false;
  }
  std::string error;
  if (!session_.load_state(confirmed_state_, &error)) {
    fail(error);
    return false;
  }
  session_.discard_audio_output();
  begin_match();
  return true;
}

void GbaNetplayHost::fail(const std::string& text) {
  if (failure_.empty()) failure_ = text;
  stopped_ = 1;
  output_ready_ = 0;
  session_.discard_audio_output();
}

// --- Snapshots ---------------------------------------------------------------

bool GbaNetplayHost::save_snapshot(std::uint32_t tick) {
  const RbeSnapCallbacks callbacks = snapshot_callbacks();
  if (rbe_snap_ring_save(ring_, tick, &callbacks) == 0) return false;
  try {
    prune_saved_ticks();
    if (std::find(saved_ticks_.begin(), saved_ticks_.end(), tick) == saved_ticks_.end())
      saved_ticks_.push_back(tick);
  } catch (const std::exception& e) {
    fail(e.what());
    return false;
  }
  return true;
}

void GbaNetplayHost::prune_saved_ticks() {
  std::erase_if(saved_ticks_, [this](std::uint32_t t) { return rbe_snap_ring_has(ring_, t) == 0; });
}

int GbaNetplayHost::serialize(void* user, std::uint32_t tick, std::uint8_t** blob, std::uint64_t* size) {
  return user == nullptr ? 0 : self(user)->serialize_blob(tick, blob, size);
}

int GbaNetplayHost::deserialize(void* user, std::uint32_t tick, const std::uint8_t* data,
                                std::uint64_t size) {
  return user == nullptr ? 0 : self(user)->deserialize_blob(tick, data, size);
}

int GbaNetplayHost::serialize_blob(std::uint32_t tick, std::uint8_t** blob, std::uint64_t* size) {
  if (blob == nullptr || size == nullptr) return 0;
  try {
    if (tick != tick_) throw std::logic_error("snapshot tick is not the simulation boundary");
    const std::vector<std::uint8_t>& state = current_state();
    const std::size_t total = kSnapshotHeaderBytes + state.size();
    // The ring frees its blobs with free.
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(total));
    if (bytes == nullptr) return 0;
    std::memcpy(bytes, kSnapshotMagic, 4);
    write_u32(bytes + 4, tick);
    write_u32(bytes + 8, checkpoint_request_);
    if (!state.empty()) std::memcpy(bytes + kSnapshotHeaderBytes, state.data(), state.size());
    *blob = bytes;
    *size = total;
    return 1;
  } catch (const std::exception& e) {
    fail(e.what());
    return 0;
  }
}

std::span<const std::uint8_t> GbaNetplayHost::snapshot_state(std::span<const std::uint8_t> blob,
                                                             std::uint32_t expected_tick,
                                                             std::uint32_t& request) {
  if (blob.size() < 4) throw std::invalid_argument("truncated simulation state");
  if (std::memcmp(blob.data(), kSnapshotMagic, 4) != 0)
    throw std::invalid_argument("simulation state identity mismatch");
  if (blob.size() < 8) throw std::invalid_argument("truncated simulation state");
  const std::uint32_t tick = read_u32(blob.data() + 4);
  if (tick != expected_tick) throw std::invalid_argument("simulation state identity mismatch");
  if (blob.size() < kSnapshotHeaderBytes) throw std::invalid_argument("truncated simulation state");
  const std::uint32_t held = read_u32(blob.data() + 8);
  // A request is the tick whose row carried it, so it lies before the
  // boundary it was saved at.
  if (held != kNoTick && held >= tick)
    throw std::invalid_argument("invalid checkpoint request in netplay snapshot");
  request = held;
  return blob.subspan(kSnapshotHeaderBytes);
}

int GbaNetplayHost::deserialize_blob(std::uint32_t tick, const std::uint8_t* data, std::uint64_t size) {
  ++generation_;
  std::uint32_t request = kNoTick;
  try {
    if (data == nullptr && size != 0) throw std::invalid_argument("truncated simulation state");
    const std::span<const std::uint8_t> state =
        snapshot_state({data, static_cast<std::size_t>(size)}, tick, request);
    std::string error;
    if (!session_.load_state(state, &error)) {
      fail(error);
      return 0;
    }
  } catch (const std::exception& e) {
    fail(e.what());
    return 0;
  }
  ++generation_;
  // The replay runs through the pinned tick again and captures it afresh.
  if (tick < pin_tick_) pinned_state_.clear();
  if (tick < confirmed_tick_) {
    confirmed_tick_ = 0;
    confirmed_state_.clear();
  }
  tick_ = tick;
  published_ = 0;
  leave_bit_ = 0;
  checkpoint_request_ = request;
  output_ready_ = 0;
  session_.discard_audio_output();
  return 1;
}

// --- Callback thunks ---------------------------------------------------------

int GbaNetplayHost::cb_snap_save(void* user, std::uint32_t tick) {
  return self(user)->save_snapshot(tick) ? 1 : 0;
}

int GbaNetplayHost::cb_snap_load(void* user, std::uint32_t tick) {
  GbaNetplayHost* h = self(user);
  const RbeSnapCallbacks callbacks = h->snapshot_callbacks();
  return rbe_snap_ring_load(h->ring_, tick, &callbacks);
}

int GbaNetplayHost::cb_snap_has(void* user, std::uint32_t tick) {
  return rbe_snap_ring_has(self(user)->ring_, tick);
}

int GbaNetplayHost::cb_snap_oldest(void* user, std::uint32_t* oldest) {
  const RbeSnapRing* ring = self(user)->ring_;
  if (rbe_snap_ring_count(ring) == 0) return 0;
  if (oldest != nullptr) *oldest = rbe_snap_ring_oldest_tick(ring);
  return 1;
}

std::uint32_t GbaNetplayHost::cb_snap_drop_after(void* user, std::uint32_t tick) {
  GbaNetplayHost* h = self(user);
  const std::uint32_t dropped = rbe_snap_ring_drop_after(h->ring_, tick);
  std::erase_if(h->saved_ticks_, [tick](std::uint32_t t) { return t > tick; });
  if (h->pin_tick_ != kNoTick && tick < h->pin_tick_) h->pinned_state_.clear();
  return dropped;
}

void GbaNetplayHost::cb_publish(void* user, std::uint32_t tick, const QLnkRbFrame* rows, std::int32_t count,
                                std::int32_t replay) {
  self(user)->publish(tick, rows, count, replay != 0);
}

int GbaNetplayHost::cb_run_tick(void* user, std::uint32_t tick) {
  GbaNetplayHost* h = self(user);
  if (tick != h->tick_) return 0;
  return h->run_published_tick() ? 1 : 0;
}

void GbaNetplayHost::cb_resim_begin(void* user) {
  GbaNetplayHost* h = self(user);
  h->resimulating_ = 1;
  h->output_ready_ = 0;
  h->session_.discard_audio_output();
}

void GbaNetplayHost::cb_resim_end(void* user) {
  GbaNetplayHost* h = self(user);
  h->session_.discard_audio_output();
  h->resimulating_ = 0;
}

std::uint32_t GbaNetplayHost::cb_digest_master(void* user) { return self(user)->digest_master(); }

void GbaNetplayHost::cb_digest_parts(void* user, QLnkRbDigestParts* out) { self(user)->digest_parts(out); }

void GbaNetplayHost::cb_decode_sample(void* user, std::int32_t, const QLnkInputSample* sample,
                                      QLnkRbFrame* row) {
  if (row == nullptr) return;
  std::uint16_t value = 0;
  if (!decode_wire_sample(sample, value)) {
    value = 0;
    self(user)->fail("invalid GBA controller packet");
  }
  row->pad = value;
  row->aux = 0;
  row->ext0 = 0;
}

void GbaNetplayHost::cb_filter_row(void*, std::int32_t, QLnkRbFrame* row) {
  if (row == nullptr) return;
  row->pad &= kRowBits;
  row->aux = 0;
  row->ext0 = 0;
}

void GbaNetplayHost::cb_neutral_row(void*, std::int32_t, QLnkRbFrame* row) {
  if (row == nullptr) return;
  row->pad = 0;
  row->aux = 0;
  row->ext0 = 0;
}

void GbaNetplayHost::cb_request_return_to_lobby(void* user) { self(user)->stopped_ = 1; }

std::uint32_t GbaNetplayHost::cb_now_ms(void*) { return static_cast<std::uint32_t>(rbe_mono_ms()); }

void GbaNetplayHost::cb_sample(std::uint32_t tick, QLnkInputSample* out, void* user) {
  self(user)->sample(tick, out);
}

void GbaNetplayHost::cb_deliver(std::uint32_t tick, const QLnkInputSample* row, std::uint32_t count,
                                void* user) {
  self(user)->deliver(tick, row, count);
}

void GbaNetplayHost::sample(std::uint32_t tick, QLnkInputSample* out) {
  if (out == nullptr) return;
  *out = QLnkInputSample{};
  out->tick = tick;
  out->length = 2;
  out->present = 1;
  std::uint16_t value = 0;
  if (input_source_) {
    try {
      value = static_cast<std::uint16_t>(input_source_(tick) & kRowBits);
    } catch (const std::exception& e) {
      fail(e.what());
      value = 0;
    }
  }
  out->data[0] = static_cast<std::uint8_t>(value);
  out->data[1] = static_cast<std::uint8_t>(value >> 8);
}

void GbaNetplayHost::deliver(std::uint32_t tick, const QLnkInputSample* samples, std::uint32_t count) {
  if (count < 1 || count > kMaxSeats || samples == nullptr) {
    fail("invalid GBA seat count");
    return;
  }
  QLnkRbFrame rows[kMaxSeats] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t value = 0;
    if (!decode_wire_sample(&samples[i], value)) {
      fail("invalid GBA controller packet");
      return;
    }
    rows[i].tick = tick;
    rows[i].pad = value;
    rows[i].present = 1;
  }
  publish(tick, rows, static_cast<std::int32_t>(count), false);
}

}  // namespace korvane
