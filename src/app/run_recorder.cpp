// The run's side of the diagnostic recorder: its configuration, the choice
// between replaying, recording and neither, the frame boundaries of a
// headless replay and the replay's exit code.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/recorder_host.h"
#include "app/run_config.h"
#include "app/run_session.h"
#include "platform/env_switch.h"
#include "translator/overlay_loader.h"

namespace korvane::run_internal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultTitle = "Vorn Kessa Advance";
constexpr std::uint64_t kDefaultBudget = 268435456;

// KORVANE_DIAGNOSTICS_HISTORY_MIB in MiB when it is an integer from 8 to
// 4096; other values are ignored.
std::uint64_t checkpoint_budget() {
  const char* text = env::raw("KORVANE_DIAGNOSTICS_HISTORY_MIB");
  if (text == nullptr || *text == '\0') return kDefaultBudget;
  char* end = nullptr;
  errno = 0;
  const long long mib = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || mib < 8 || mib > 4096) return kDefaultBudget;
  return static_cast<std::uint64_t>(mib) * 1048576;
}

}  // namespace

DiagnosticReplayConfig RunStartup::diagnostic_config() const {
  DiagnosticReplayConfig c;
  const char* directory = env::raw("KORVANE_DIAGNOSTICS_DIR");
  c.directory = directory != nullptr && *directory != '\0' ? std::string(directory)
                                                           : (base_dir_ / "diagnostics" / "replays").string();
  if (argc_ >= 1 && argv_ != nullptr && argv_[0] != nullptr) c.file_stem = fs::path(argv_[0]).stem().string();
  if (c.file_stem.empty()) c.file_stem = "korvane";
  c.rom_id = rom_sha1_;
  c.engine_revision = diagnostic_engine_revision();
  c.executable_hash = diagnostic_executable_hash();
  c.title = options_.title != nullptr && *options_.title != '\0' ? options_.title : kDefaultTitle;
  c.copy_sidecars = {
      {player_config_file(base_dir_, options_.config_ini, "config.ini").string(), ".config.ini"},
      {args_.config_path, ".game.toml"},
      {(base_dir_ / "mods" / "state.toml").string(), ".mods.toml"},
      {save_path(), ".sav"},
  };
  std::string command_line;
  for (int i = 0; i < argc_; ++i) {
    if (argv_[i] != nullptr) command_line += std::string(argv_[i]) + "\n";
  }
  c.text_sidecars = {{command_line, ".args.txt"}};
  c.checkpoint_budget = checkpoint_budget();
  const DiagnosticSessionBudget kept =
      diagnostic_session_budget(player_config_file(base_dir_, options_.config_ini, "config.ini").string());
  c.keep_sessions = kept.sessions;
  c.keep_bytes = kept.bytes;
  return c;
}

DiagnosticReplayHost RunStartup::diagnostic_host() {
  RecorderHostParts parts;
  parts.bus = &seat_->machine().bus;
  parts.ppu = &seat_->machine().ppu;
  parts.input = &seat_->input();
  parts.snapshot_context = [this] { return make_snapshot_context(); };
  parts.frame_sync = &state_.frame_sync;
  parts.reset_pacer = [this] { presenter_->reset_capped_pacer(); };
  parts.clear_rewind = [this](std::uint64_t frame) {
    if (host_actions_) host_actions_->clear_rewind(frame);
  };
  parts.apply_view_geometry = [this](const ViewGeometry& g) {
    if (view_) {
      view_->apply_view_geometry(g);
      return;
    }
    gba::GbaPpu& ppu = seat_->machine().ppu;
    if (ppu.left != g.left || ppu.right != g.right || ppu.top != g.top || ppu.bottom != g.bottom) {
      ppu.set_view_margins(g.left, g.right, g.top, g.bottom);
    }
  };
  return make_recorder_host(parts);
}

std::optional<int> RunStartup::start_diagnostics() {
  if (!args_.replay_diagnostic.empty()) {
    if (!present_in_place_ || args_.tcp_port > 0) {
      std::fprintf(stderr, "[korvane:diagnostics] --replay-diagnostic needs present-in-place and no --tcp\n");
      return 2;
    }
    if (!seat_->recorder->start_playback(args_.replay_diagnostic, diagnostic_config(), diagnostic_host()))
      return 2;
    overlay_set_adoption_mode(OverlayAdoptionMode::NoNewCompiles);
    return std::nullopt;
  }
  const std::string config_file = player_config_file(base_dir_, options_.config_ini, "config.ini").string();
  bool wanted = diagnostic_replay_setting(config_file, options_.replay_capture_default != 0);
  if (env::non_empty("KORVANE_DIAGNOSTICS")) wanted = env::on("KORVANE_DIAGNOSTICS");
  if (!wanted) return std::nullopt;
  if (!seat_->cheats.empty()) {
    std::fprintf(stderr, "[korvane:diagnostics] replay capture disabled while KORVANE_CHEATS is active\n");
    return std::nullopt;
  }
  // Only windowed sessions outside the stepping mode are recorded.
  if (!windowed_ || args_.tcp_port > 0) return std::nullopt;
  if (!present_in_place_) {
    std::fprintf(stderr, "[korvane:diagnostics] replay capture needs present-in-place; not recording\n");
    return std::nullopt;
  }
  if (seat_->recorder->start_recording(diagnostic_config(), diagnostic_host())) {
    overlay_set_adoption_mode(OverlayAdoptionMode::Park);
  }
  return std::nullopt;
}

bool RunLoop::diagnostic_frame_boundary(FrameBoundary boundary) {
  const std::uint64_t frame = seat_->machine().ppu.frames;
  if (frame == last_boundary_frame_) return replay_stop_;
  seat_->recorder->frame_end();
  seat_->recorder->frame_begin(boundary_letter(boundary));
  last_boundary_frame_ = frame;
  if (seat_->recorder->finished() || seat_->recorder->failed()) replay_stop_ = true;
  if (frame_limit_reached()) replay_stop_ = true;
  return replay_stop_;
}

void RunSession::finish_diagnostics() {
  if (!args_.replay_diagnostic.empty() && seat_->recorder && exit_code_ == 0) {
    if (seat_->recorder->failed()) {
      exit_code_ = 3;
    } else if (!seat_->recorder->finished()) {
      std::fprintf(stderr, "[korvane:diagnostics] replay stopped early after %llu matched frames\n",
                   static_cast<unsigned long long>(seat_->recorder->matched_frames()));
      std::fflush(stderr);
      exit_code_ = 4;
    }
  }
}

}  // namespace korvane::run_internal
