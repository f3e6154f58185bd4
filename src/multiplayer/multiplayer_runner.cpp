#include "multiplayer/multiplayer_runner.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/save_config.h"
#include "base/checksums.h"
#include "gba/memory/gba_bios.h"
#include "host/host_window.h"
#include "multiplayer/multiplayer_aids.h"
#include "multiplayer/multiplayer_checkpoint_file.h"
#include "multiplayer/multiplayer_machines.h"
#include "multiplayer/multiplayer_pacing.h"
#include "multiplayer/multiplayer_startup.h"
#include "multiplayer/multiplayer_view.h"
#include "platform/env_switch.h"
#include "platform/platform.h"
#include "qlnk/qlnk.h"
#include "runtime/runtime_dispatch.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kEscapeWindowNs = 3000 * kMs;
constexpr std::int64_t kOpeningPresentNs = 33 * kMs;
constexpr std::int64_t kReconnectPresentNs = 200 * kMs;
constexpr std::int64_t kLingerNs = 1000 * kMs;
constexpr std::uint64_t kMaxPlayerSave = 131072;
constexpr int kUnknownDrawableWidth = 960;
constexpr int kUnknownDrawableHeight = 540;
constexpr std::uint32_t kProtocolMagic = 0x514C4E4B;
constexpr std::uint8_t kBundleRedundancy = 3;

std::int64_t now_ns() { return static_cast<std::int64_t>(platform::monotonic_ns()); }

fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? fs::absolute(path, ec).lexically_normal() : canonical;
}

std::string lower_hex_sha1(const std::vector<std::uint8_t>& bytes) {
  return base::sha1(bytes.data(), bytes.size()).hex();
}

// The local player's battery save into the local machine; a missing file
// leaves the fresh save memory.
void load_player_save(const fs::path& path, gba::SaveType type, GbaInstance& machine) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return;
  const std::string shown = path.string();
  // A FIFO or a device would block the read or never end; it is no save.
  if (!fs::is_regular_file(status)) throw std::runtime_error("cannot open player's save: " + shown);
  std::FILE* f = std::fopen(shown.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open player's save: " + shown);
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0 || size > kMaxPlayerSave) {
    std::fclose(f);
    throw std::runtime_error("invalid player save length");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  if (got != bytes.size()) throw std::runtime_error("cannot read player's save");
  gba::GbaSave& save = machine.bus().save;
  bool loaded = false;
  if (type == gba::SaveType::Sram)
    loaded = save.load_sram_bytes(bytes.data(), bytes.size());
  else if (type == gba::SaveType::Eeprom)
    loaded = save.load_eeprom_bytes(bytes.data(), bytes.size());
  else
    loaded = save.load_flash_bytes(bytes.data(), bytes.size());
  if (!loaded) throw std::runtime_error("player save does not fit the cartridge");
  save.dirty = false;
}

// Paths as UTF-8 text, for the window's settings folder and the report.
std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::uint32_t ceil_seconds(std::uint32_t ms) {
  return static_cast<std::uint32_t>((std::uint64_t{ms} + 999) / 1000);
}

// The connection status kind of a match whose remote seat went silent.
constexpr std::uint32_t kGbaNetplayReconnecting = 2;

class Runner {
 public:
  Runner(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) : launch_(launch), boot_(boot) {}
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  int run();

 private:
  // False when the player quit during the opening.
  bool set_up();
  bool play_opening();
  int loop();
  int finish_agreed();
  int end(bool leaving, const std::string& reason);
  void present_output();
  void re_present(std::int64_t now);
  void call_hook(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t tick,
                 std::uint32_t scripted, bool armed, std::uint32_t reconnect_seconds);
  void set_title(const std::string& status);
  GbaInstance& local_machine() { return session_->input_machine(launch_.seat); }

  const GbaNetplayLaunch& launch_;
  const GbaNetplayBoot& boot_;
  fs::path checkpoint_path_;
  GbaNetplayMatchOptions options_;
  // Destroyed in reverse: the loop's records and the match first, then the
  // window, the presentation, the opening rows and the session.
  std::unique_ptr<GbaMultiplayerSession> session_;
  std::vector<OpeningRow> opening_;
  std::unique_ptr<GbaNetplayPresentation> presentation_;
  std::unique_ptr<HostWindow> window_;
  std::unique_ptr<GbaNetplayMatch> match_;
  std::vector<ScriptRow> script_;
  std::uint32_t script_end_ = 0;
  bool dumping_ = false;
  std::unique_ptr<GbaNetplayDump> dump_;
  GbaNetplayOutput output_;
  GbaNetplayPacer pacer_;
  // Loop state.
  std::uint16_t live_buttons_ = 0;
  bool leaving_ = false;
  std::int64_t escape_deadline_ = 0;
  std::int64_t next_reconnect_present_ = 0;
  std::string last_title_;
  // The hook's record of the last present, for the dump.
  GbaNetplayPresentFrame last_hook_{};
};

Runner::~Runner() {
  dump_.reset();
  script_.clear();
  match_.reset();
  if (session_ != nullptr && presentation_ != nullptr) {
    try {
      GbaInstance& local = local_machine();
      if (local.ppu().observer == presentation_.get()) local.ppu().observer = nullptr;
    } catch (const std::exception&) {
      // A session without the local seat never had the presentation.
    }
  }
}

int Runner::run() {
  if (!set_up()) return end(true, "");
  return loop();
}

bool Runner::set_up() {
  // 1. The launch itself.
  validate_gba_netplay_launch(launch_);

  // 2. The checkpoint must never take the place of the player's files.
  checkpoint_path_ = gba_netplay_checkpoint_path(launch_, boot_);
  std::error_code ec;
  if (checkpoint_path_.has_parent_path()) fs::create_directories(checkpoint_path_.parent_path(), ec);

  // 3. Assets: both present and both the ones the settings expect. The
  // digests enter the run identity, so every peer compares the same ones.
  if (boot_.bios == nullptr || boot_.rom == nullptr ||
      !base::sha1_text_matches(boot_.bios->sha1_hex, boot_.bios_sha1) ||
      !base::sha1_text_matches(lower_hex_sha1(*boot_.rom), boot_.rom_sha1))
    throw std::invalid_argument("netplay asset verification failed");

  // 4. Save hardware every peer can agree on.
  if (!valid_save_size(boot_.save.type, boot_.save.size))
    throw std::invalid_argument("invalid netplay save hardware");

  // 5 and 6. The session with every machine prepared, on the translated
  // program the start-up made current for this cartridge.
  session_ = gba_netplay_prepare_session(launch_, boot_, runtime_selected_native_program());

  // 7. The opening, unless a checkpoint gives the starting state.
  const std::string opening_path = env::text("KORVANE_NETPLAY_OPENING");
  if (!opening_path.empty() && launch_.resume.empty())
    opening_ = gba_netplay_read_opening(opening_path, launch_.players);

  // 8. The local battery save.
  if (launch_.resume.empty() && opening_.empty() && !boot_.save_path.empty())
    load_player_save(boot_.save_path, boot_.save.type, local_machine());

  // 9. The match options.
  options_ = gba_netplay_match_options(launch_, boot_);

  // 10. Resume.
  if (!launch_.resume.empty()) {
    GbaConfirmedCheckpoint checkpoint;
    std::string error;
    if (!gba_load_checkpoint_archive(launch_.resume, options_.identity, checkpoint, &error) ||
        !session_->load_state(checkpoint.state, &error))
      throw std::runtime_error("cannot resume paired session: " + error);
    options_.resumed = 1;
  }

  // 11. The presentation at the width of a window of unknown size.
  const std::uint32_t width = gba_netplay_view_width(launch_.view, 0, 0, launch_.view_policy.max_width);
  presentation_ = std::make_unique<GbaNetplayPresentation>(launch_.view_policy, boot_.affine_filter != 0,
                                                           boot_.internal_scale);
  presentation_->request_width(width);

  // 12. The window.
  window_ = std::make_unique<HostWindow>();
  if (!window_->open(boot_.window_scale, static_cast<int>(width), 160, boot_.title.c_str(),
                     boot_.screen_kind.c_str(), boot_.linear_filter != 0, boot_.sharp_filter != 0,
                     launch_.view == GbaNetplayView::adaptive, true, static_cast<int>(boot_.audio_hz)))
    throw std::runtime_error("cannot open netplay window");
  const std::string config_dir = utf8_text(boot_.base_dir);
  window_->load_input_config(config_dir.c_str(), false, 4, "config.ini", "keybinds.ini");
  window_->set_fullscreen(boot_.fullscreen);
  window_->set_volume(boot_.volume);
  window_->set_fps_readout(boot_.fps_readout != 0);

  // 13. The opening brings every machine to the match's starting state.
  if (!opening_.empty()) {
    if (!play_opening()) return false;
    options_.resumed = 1;
  }

  // 14. The local picture.
  local_machine().ppu().observer = presentation_.get();

  // 15. The match and its transport.
  match_ = std::make_unique<GbaNetplayMatch>(*session_, options_);
  QLnkSession* peer = match_->peer();
  const int opened = gba_netplay_transport(launch_) == kGbaNetplayLanHub
                         ? qlnk_session_start_lan_hub(peer, launch_.bind.c_str())
                         : qlnk_session_start_lan(peer, launch_.bind.c_str(), launch_.peer.c_str());
  if (opened != 0) throw std::runtime_error("cannot open netplay transport");

  // 16. The local input source, the dump and the loop's records.
  const std::string script_path = env::text("KORVANE_NETPLAY_SCRIPT");
  if (!script_path.empty()) {
    script_ = gba_netplay_read_script(script_path);
    script_end_ = gba_netplay_script_end(script_);
  }
  match_->set_input_source([this](std::uint32_t tick) {
    return gba_netplay_local_buttons(script_, script_end_, tick, live_buttons_);
  });
  if (const char* prefix = env::raw("KORVANE_NETPLAY_DUMP")) dump_ = std::make_unique<GbaNetplayDump>(prefix);
  return true;
}

bool Runner::play_opening() {
  const std::uint32_t length = gba_netplay_opening_length(opening_);
  const std::vector<std::uint8_t> black(240 * 160 * 3, 0);
  std::vector<std::uint16_t> row(launch_.players, 0);
  const std::int64_t start = now_ns();
  std::int64_t next_present = 0;
  std::int64_t escape_deadline = 0;
  for (std::uint32_t t = 0; t < length; ++t) {
    gba_netplay_opening_input(opening_, t, row);
    session_->run_frame(row);
    session_->discard_audio_output();
    std::int64_t now = now_ns();
    if (t + 1 != length && now < next_present) continue;
    next_present = now + kOpeningPresentNs;

    const HostFrameInput in = window_->pump();
    now = now_ns();
    if (in.quit) {
      if (!in.escape || launch_.escape_closes != 0 || in.terminating || now < escape_deadline) return false;
      escape_deadline = now + kEscapeWindowNs;
    }
    if (in.toggle_fullscreen) window_->set_fullscreen(window_->fullscreen() == 0 ? 1 : 0);
    if (!window_->set_surface_size(240, 160))
      throw std::runtime_error("cannot size netplay presentation surface");
    window_->set_view_margins(0, 0, 0, 0);
    call_hook(black.data(), 240, 160, t + 1, length, now < escape_deadline, 0);
    window_->present(black.data(), 240, 160);
  }
  const double seconds = static_cast<double>(now_ns() - start) / 1e9;
  std::printf("netplay opening: %u ticks in %.1f s\n", static_cast<unsigned>(length), seconds);
  std::fflush(stdout);
  return true;
}

void Runner::call_hook(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                       std::uint32_t tick, std::uint32_t scripted, bool armed,
                       std::uint32_t reconnect_seconds) {
  last_hook_ = GbaNetplayPresentFrame{};
  if (!launch_.present_frame) return;
  GbaNetplayPresentFrame frame{};
  frame.pixels = pixels;
  frame.width = width;
  frame.height = height;
  if (!window_->drawable_size(&frame.drawable_width, &frame.drawable_height)) {
    frame.drawable_width = kUnknownDrawableWidth;
    frame.drawable_height = kUnknownDrawableHeight;
  }
  frame.bus = &local_machine().bus();
  frame.tick = tick;
  frame.scripted_ticks = scripted;
  frame.leave_armed = armed ? 1 : 0;
  frame.reconnect_seconds = reconnect_seconds;
  if (launch_.present_frame(frame) && frame.out_pixels != nullptr)
    window_->set_external_frame(frame.out_pixels, frame.out_width, frame.out_height);
  last_hook_ = frame;
}

int Runner::loop() {
  const bool max_frames_unset = boot_.max_frames == 0;
  for (;;) {
    // 1 and 2.
    if (launch_.idle) launch_.idle();
    const HostFrameInput in = window_->pump();
    std::int64_t now = now_ns();

    // 3 and 4: the application goes, or the player closes.
    if (in.terminating) return end(true, "");
    if (in.quit) {
      bool armed_only = false;
      if (in.escape && launch_.escape_closes == 0 && !leaving_ &&
          (escape_deadline_ == 0 || now >= escape_deadline_)) {
        escape_deadline_ = now + kEscapeWindowNs;
        armed_only = true;
      }
      if (!armed_only) {
        if (leaving_) return end(true, "");
        if (match_->state() == GbaNetplayMatch::kStartup ||
            match_->connection_status().kind == kGbaNetplayReconnecting)
          return end(true, "");
        match_->request_checkpoint();
        leaving_ = true;
      }
    }
    // 5. Shift+F1 to Shift+F9: save and leave.
    if (in.save_slot != 0 && match_->state() == GbaNetplayMatch::kRunning) {
      match_->request_checkpoint();
      leaving_ = true;
    }
    // 6. The keys held now, for the local input source.
    live_buttons_ = static_cast<std::uint16_t>(~in.keyinput & 0x3FF);
    // 7. Window hotkeys.
    if (in.toggle_fullscreen) window_->set_fullscreen(window_->fullscreen() == 0 ? 1 : 0);
    if (in.window_bigger) window_->adjust_scale(1);
    if (in.window_smaller) window_->adjust_scale(-1);
    if (in.volume_up) window_->set_volume(window_->volume() + 5);
    if (in.volume_down) window_->set_volume(window_->volume() - 5);
    if (in.toggle_fps) window_->set_fps_readout(!window_->fps_readout());
    // 8. An adaptive view follows the window.
    int dw = 0;
    int dh = 0;
    if (launch_.view == GbaNetplayView::adaptive && window_->drawable_size(&dw, &dh))
      presentation_->request_width(
          gba_netplay_view_width(launch_.view, dw, dh, launch_.view_policy.max_width));

    // 9. One poll, a live tick only when it is due.
    now = now_ns();
    const int progress = match_->poll(now >= pacer_.deadline);
    if (progress == 1) pacer_.advanced(now);
    // 10.
    if (match_->state() == GbaNetplayMatch::kFailed) {
      const std::string text = match_->failure();
      if (launch_.on_end) launch_.on_end(false, text);
      throw std::runtime_error(text);
    }
    // 11. A checkpoint asked for here or planned by a peer takes the match
    // to its end; a planned frame limit is no leaving of this player.
    if ((match_->leave_requested() || match_->finish_target() != 0) && max_frames_unset) leaving_ = true;
    // 12.
    if (match_->state() == GbaNetplayMatch::kCheckpointAgreed) return finish_agreed();
    // 13.
    set_title(gba_netplay_status_text(launch_, match_->state(), match_->connection_status(), leaving_));
    // 14.
    if (match_->take_output(output_)) present_output();
    // 15.
    if (match_->connection_status().kind == kGbaNetplayReconnecting && launch_.present_frame)
      re_present(now_ns());
    // 16.
    if (progress == 0) pacer_.idle();
  }
}

void Runner::present_output() {
  const std::uint8_t* pixels = presentation_->pixels();
  if (pixels != nullptr) {
    const std::uint32_t logical = presentation_->logical_width();
    if (!window_->set_surface_size(static_cast<int>(logical), 160))
      throw std::runtime_error("cannot resize netplay presentation surface");
    const std::uint32_t extra = logical > 240 ? logical - 240 : 0;
    window_->set_view_margins(extra / 2, extra - extra / 2, 0, 0);
    call_hook(pixels, presentation_->width(), presentation_->height(), match_->tick(), script_end_,
              now_ns() < escape_deadline_, 0);
    window_->present(pixels, presentation_->width(), presentation_->height());
    if (dump_ != nullptr)
      dump_->presented(pixels, presentation_->width(), presentation_->height(), last_hook_.out_pixels,
                       last_hook_.out_width, last_hook_.out_height, *session_, launch_.players);
  }
  std::uint64_t at = 0;
  for (const GbaNetplayOutput::Block& block : output_.blocks) {
    if (at + block.count > output_.samples.size()) break;
    window_->push_audio_block(output_.samples.data() + at, block.count, block.rate);
    at += block.count;
  }
}

void Runner::re_present(std::int64_t now) {
  if (now < next_reconnect_present_) return;
  next_reconnect_present_ = now + kReconnectPresentNs;
  const std::uint8_t* pixels = presentation_->pixels();
  if (pixels == nullptr) return;
  call_hook(pixels, presentation_->width(), presentation_->height(), match_->tick(), script_end_,
            now < escape_deadline_, ceil_seconds(match_->connection_status().remaining_ms));
  window_->present(pixels, presentation_->width(), presentation_->height());
}

void Runner::set_title(const std::string& status) {
  const std::string title = boot_.title + " - " + status;
  if (title == last_title_) return;
  last_title_ = title;
  window_->set_title(title.c_str());
}

int Runner::finish_agreed() {
  std::string error;
  if (!match_->store_checkpoint(checkpoint_path_.string(), &error)) throw std::runtime_error(error);
  const GbaConfirmedCheckpoint& checkpoint = match_->checkpoint();
  const std::uint32_t machine = launch_.ports[launch_.seat];
  std::printf("netplay agreed tick=%u bytes=%zu machine=%u\n", static_cast<unsigned>(checkpoint.tick),
              checkpoint.state.size(), static_cast<unsigned>(machine));
  std::printf("netplay replay=%llu view=%u\n", static_cast<unsigned long long>(match_->replay_ticks()),
              static_cast<unsigned>(launch_.view));
  const std::string shown = utf8_text(checkpoint_path_);
  std::printf("netplay saved pair=%s\n", shown.c_str());
  std::fflush(stdout);
  if (launch_.on_end) launch_.on_end(leaving_, leaving_ ? "" : "the other player left the match");
  // The peers may still be finishing their side of the agreement.
  const std::int64_t from = now_ns();
  while (now_ns() - from < kLingerNs) {
    if (launch_.idle) launch_.idle();
    (void)window_->pump();
    match_->poll(false);
    pacer_.idle();
  }
  return 0;
}

int Runner::end(bool leaving, const std::string& reason) {
  if (launch_.on_end) launch_.on_end(leaving, reason);
  return 0;
}

}  // namespace

int run(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
  Runner runner(launch, boot);
  return runner.run();
}

fs::path gba_netplay_checkpoint_path(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
  const fs::path chosen =
      !launch.checkpoint.empty()
          ? launch.checkpoint
          : boot.base_dir / "netplay" / ("session-" + std::to_string(launch.session) + ".paired");
  const fs::path path = canonical_form(chosen);
  for (const fs::path* other : {&boot.save_path, &boot.rom_path, &boot.bios_path}) {
    if (!other->empty() && canonical_form(*other) == path)
      throw std::invalid_argument("paired checkpoint must not replace a cartridge save, ROM or BIOS");
  }
  return path;
}

GbaNetplayMatchOptions gba_netplay_match_options(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
  GbaNetplayMatchOptions o;
  o.session.slot_count = static_cast<std::uint8_t>(launch.players);
  o.session.local_slot = static_cast<std::uint8_t>(launch.seat);
  o.session.announced_slot = 0;
  o.session.input_delay = static_cast<std::uint8_t>(launch.delay);
  o.session.bundle_redundancy = kBundleRedundancy;
  o.session.match_number = launch.session;
  o.session.magic = kProtocolMagic;
  o.session.participant_mask = (1u << launch.players) - 1;
  o.identity = gba_netplay_run_identity(launch, boot);
  o.identity_word = gba_netplay_identity_word(o.identity);
  o.clock_seed = static_cast<std::int64_t>(std::time(nullptr));
  o.prediction = launch.prediction;
  o.rollback = launch.rollback;
  o.scheduler = launch.scheduler;
  o.planned_finish = boot.max_frames;
  o.resumed = 0;
  return o;
}

std::string gba_netplay_status_text(const GbaNetplayLaunch& launch, std::uint32_t match_state,
                                    const GbaNetplayConnectionStatus& status, bool leaving) {
  if (status.kind == kGbaNetplayReconnecting)
    return "Reconnecting " + gba_netplay_seat_names(status.seat_mask) + " (" +
           std::to_string(ceil_seconds(status.remaining_ms)) + "s)";
  if (match_state == GbaNetplayMatch::kStartup) return "Connecting";
  if (leaving) return "Saving and leaving - close again to discard";
  const std::uint32_t port = launch.seat < launch.ports.size() ? launch.ports[launch.seat] : launch.seat;
  return "Link cable - Player " + std::to_string(port + 1) + " - Shift+F1 save and leave";
}

}  // namespace korvane
