// Start-up of a run: settings, assets, the machine, its battery save, the
// runtime and the hooks, then the windowed or headless set-up of the frame loop.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/mod_rom_data.h"
#include "app/native_programs.h"
#include "app/run_session.h"
#include "app/save_config.h"
#include "app/solar_override.h"
#include "app/state_slots.h"
#include "app/vblank_input.h"
#include "base/checksums.h"
#include "base/file_replace.h"
#include "base/memory_map.h"
#include "base/quoted_text.h"
#include "debug/ws_probes.h"
#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "host/asset_picker.h"
#include "host/color_lut.h"
#include "host/touch_input.h"
#include "multiplayer/multiplayer_launch.h"
#include "platform/env_switch.h"
#include "platform/platform.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_miss.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/fatal_stop.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "translator/overlay_loader.h"

namespace korvane::run_internal {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMinRomSize = 192;
constexpr std::uint64_t kMaxRomSize = 0x4000000;
constexpr std::uint32_t kCartridgeEntry = korvane::base::kCartridge.begin;
constexpr const char* kEngineTitle = "Vorn Kessa Advance";
// The console's frame rate: 16,777,216 cycles per second over 280,896 per
// frame.
constexpr double kFramesPerSecond = 59.72750056960583;

bool non_empty(const char* text) { return text != nullptr && *text != '\0'; }

// A switch of the BIOS emulation overrides its setting only when it has a
// value; an empty one leaves the configured setting as it was.
void override_flag(const char* name, std::uint8_t* setting) {
  if (env::non_empty(name)) *setting = env::on(name) ? 1 : 0;
}

// Dispatch reached the sound driver's main routine: one driver frame for the
// re-mix of the machine the runtime works on.
void observe_shadow_dispatch(std::uint32_t pc, bool thumb) {
  if (gba::GbaBus* bus = active_bus()) bus->audio.shadow_driver_tick(pc, thumb);
}

}  // namespace

ExitGuard::~ExitGuard() {
  if (!armed) return;
  g_runtime_ram_dispatch_hook = nullptr;
  g_runtime_force_interp_hook = nullptr;
  runtime_select_native_program(nullptr);
}

void RuntimeGuard::shutdown() {
  if (!active) return;
  active = false;
  // The overlay loader goes first: its worker is joined while the runtime
  // it serves still stands.
  overlay_loader_shutdown();
  runtime_shutdown();
}

ClearFrameStartHook::~ClearFrameStartHook() { runtime_set_frame_start_hook({}); }
ClearVblankInputHook::~ClearVblankInputHook() { runtime_set_vblank_input_hook({}); }
ClearFatalStopSteps::~ClearFatalStopSteps() { set_fatal_stop_exit_steps(nullptr, nullptr); }

RunSession::RunSession(int argc, char** argv, const RunOptions& options) : RunStartup(argc, argv, options) {}

int RunSession::run() {
  if (std::optional<int> code = startup()) return *code;
  if (args_.tcp_port > 0) return stepping_mode();
  if (std::optional<int> code = setup_loop()) return *code;
  frame_loop();
  return shutdown();
}

fs::path RunStartup::base_directory() const {
  std::error_code ec;
  if (non_empty(options_.base_dir)) {
    const fs::path absolute = fs::absolute(fs::path(options_.base_dir), ec);
    return (ec ? fs::path(options_.base_dir) : absolute).lexically_normal();
  }
  if (argc_ >= 1 && argv_ != nullptr && non_empty(argv_[0])) {
    const fs::path parent = fs::path(argv_[0]).parent_path();
    // A program started by its bare name from PATH has no folder in argv[0];
    // its folder is where the system says the executable lies.
    const fs::path folder = parent.empty() ? fs::path(platform::executable_dir()) : parent;
    const fs::path absolute = fs::absolute(folder, ec);
    return (ec ? folder : absolute).lexically_normal();
  }
  const fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

bool RunStartup::will_open_window() const {
  const bool match = options_.netplay != nullptr && options_.netplay->enabled != 0;
  if (!match && args_.steps_given == 0 && args_.frames_given == 0 && args_.tcp_port == 0 &&
      args_.window_choice_given == 0 && HostWindow::is_available()) {
    return true;
  }
  return args_.window != 0;
}

std::string RunStartup::save_path() const {
  if (!args_.save_path.empty()) return args_.save_path;
  fs::path path(args_.rom_path);
  path.replace_extension(".sav");
  return path.string();
}

std::optional<int> RunStartup::startup() {
  base_dir_ = base_directory();

  // Process-wide state a previous run (or a game layer) may have left: every
  // state group of the runtime, the two hooks of the translated-code
  // interface and the widescreen hooks a run installs for itself.
  runtime_select_native_program(nullptr);
  korvane::runtime_reset_state();
  g_runtime_fn_entry_hook = nullptr;
  g_runtime_thumb_alu_imm_override = nullptr;
  gba::ws_reset_hooks_for_run(0);

  if (std::optional<int> code = configure()) return code;
  if (std::optional<int> code = load_assets()) return code;
  if (std::optional<int> code = build_machine()) return code;
  if (std::optional<int> code = load_battery_save()) return code;
  activate_runtime();
  return install_hooks();
}

std::optional<int> RunStartup::configure() {
  std::string error;
  if (!shell::configure_run(argc_, argv_, options_, &args_, &error)) {
    std::fprintf(stderr, "[korvane:runtime] %s\n", error.c_str());
    return 1;
  }
  exit_guard_.armed = true;
  quiet_ = args_.quiet != 0;

  const float calibration = std::isfinite(options_.gyro_calibration) && options_.gyro_calibration > 0.0f
                                ? options_.gyro_calibration
                                : 1.0f;
  if (options_.gyro_menu != 0 && calibration != 1.0f) {
    std::fprintf(stderr, "gyro_sensitivity: user=%.2fx calibration=%.2f effective=%.2fx\n",
                 static_cast<double>(args_.gyro_sensitivity), static_cast<double>(calibration),
                 static_cast<double>(args_.gyro_sensitivity * calibration));
  }

  // A match presents through its own presentation, which keeps widened
  // affine layers unfiltered on every peer.
  g_ws_affine_filter_enabled = is_match() ? 0 : args_.affine_filter;

  return std::nullopt;
}

std::optional<int> RunStartup::load_assets() {
  const std::string anchor = argc_ >= 1 && argv_ != nullptr && argv_[0] != nullptr ? argv_[0] : "";
  // Without a window nobody can answer a file chooser: a path named on the
  // command line or in the configuration that cannot be used ends the
  // start-up with its reason.
  const bool headless = !will_open_window();

  const std::string bios_cache = player_config_file(base_dir_, options_.bios_cfg, "bios.cfg").string();
  AssetSpec bios_spec;
  bios_spec.name = "GBA BIOS";
  bios_spec.filter = "GBA BIOS (*.bin;*.BIN)\0*.bin;*.BIN\0";
  bios_spec.title = "Select your GBA BIOS dump (gba_bios.bin)";
  bios_spec.cache_file = bios_cache.c_str();
  bios_spec.expected_size = gba::kBiosSize;
  bios_spec.expected_sha1 = args_.bios_sha1.c_str();
  bios_spec.expected_crc32 = args_.bios_crc32;
  bios_spec.strict_digests = false;
  bios_spec.remember = true;
  bios_spec.rom_input = false;
  bios_spec.cli_option = "--bios";
  bios_spec.stop_on_refused_explicit = headless;
  AssetResult bios_asset = resolve_asset(args_.bios_path, bios_spec, anchor);
  if (!bios_asset.ok) {
    std::fprintf(stderr, "[korvane:runtime] BIOS resolution failed: %s\n", bios_asset.error.c_str());
    return 1;
  }
  if (!bios_asset.warning.empty()) std::fprintf(stderr, "[korvane:runtime] %s\n", bios_asset.warning.c_str());
  args_.bios_path = bios_asset.path;
  std::string error;
  if (!bios_.load_from_bytes(bios_asset.bytes.data(), bios_asset.bytes.size(), "", &error)) {
    std::fprintf(stderr, "[korvane:runtime] %s\n", error.c_str());
    return 1;
  }

  if (args_.rom_sha1.empty()) {
    std::fprintf(stderr,
                 "[korvane:runtime] missing expected ROM SHA-1; refusing to launch (per-game TOML must set "
                 "[rom].sha1)\n");
    return 1;
  }

  const std::string rom_cache = player_config_file(base_dir_, options_.rom_cfg, "rom.cfg").string();
  AssetSpec rom_spec;
  rom_spec.name = args_.game_name.empty() ? "game ROM" : args_.game_name.c_str();
  rom_spec.filter = "GBA ROM (*.gba;*.GBA)\0*.gba;*.GBA\0";
  rom_spec.title = "Select the game ROM (.gba)";
  rom_spec.cache_file = rom_cache.c_str();
  rom_spec.expected_size = 0;
  rom_spec.expected_sha1 = args_.rom_sha1.c_str();
  rom_spec.expected_crc32 = args_.rom_crc32;
  rom_spec.strict_digests = false;
  rom_spec.remember = true;
  rom_spec.rom_input = options_.rom_input != 0;
  rom_spec.cli_option = "--rom";
  rom_spec.stop_on_refused_explicit = headless;
  AssetResult rom_asset = resolve_asset(args_.rom_path, rom_spec, anchor);
  if (!rom_asset.ok) {
    std::fprintf(stderr, "[korvane:runtime] ROM resolution failed: %s\n", rom_asset.error.c_str());
    return 1;
  }
  args_.rom_path = rom_asset.path;
  rom_ = std::move(rom_asset.bytes);
  loaded_sha1_ = shell::lower_ascii(std::move(rom_asset.sha1));

  // The default run kind: what a run that names neither a window nor a
  // limit does. A match opens its own window and plays until its players
  // leave, or to the frame limit it was given.
  if (!is_match()) {
    if (will_open_window()) {
      windowed_ = true;
      if (args_.window_choice_given == 0) {
        args_.window = 1;
        args_.quiet = 1;
        quiet_ = true;
      }
    } else if (args_.steps_given == 0 && args_.frames_given == 0 && args_.tcp_port == 0 &&
               args_.replay_diagnostic.empty()) {
      args_.frames = 1;
    }
  }

  if (rom_.size() < kMinRomSize || rom_.size() > kMaxRomSize) {
    std::fprintf(stderr, "[korvane:runtime] invalid ROM size: %zu bytes\n", rom_.size());
    return 1;
  }
  if (!base::sha1_text_matches(loaded_sha1_, args_.rom_sha1)) {
    std::fprintf(stderr, "[korvane:runtime] ROM SHA-1 mismatch: got %s expected %s\n", loaded_sha1_.c_str(),
                 base::quoted_text(args_.rom_sha1).c_str());
    return 1;
  }
  if (options_.native_profiles != nullptr && options_.native_profile_count != 0 &&
      non_empty(options_.rom_sha1) && !base::sha1_text_matches(loaded_sha1_, options_.rom_sha1)) {
    std::fprintf(
        stderr,
        "[korvane:runtime] compiled mod profiles require the original cartridge; select the exact patch "
        "in Mods instead of overriding its ROM identity\n");
    return 1;
  }
  header_ = gba::parse_rom(rom_.data(), rom_.size());
  if (!header_.valid) {
    std::fprintf(stderr, "[korvane:runtime] invalid ROM header: %s\n", header_.error.c_str());
    return 1;
  }
  if (is_match()) return hand_over_match();

  if (!quiet_) {
    std::printf("bios_loaded sha1=%s size=%zu\n", bios_.sha1_hex.c_str(),
                static_cast<std::size_t>(gba::kBiosSize));
    std::printf("rom_loaded sha1=%s size=%zu title=\"%s\" code=%s entry=0x%08x save=%s signature=%s\n",
                loaded_sha1_.c_str(), rom_.size(), header_.title.c_str(), header_.game_code.c_str(),
                header_.entry_target, gba::save_type_name(header_.save_type), header_.save_signature.c_str());
  }

  rom_sha1_ = loaded_sha1_;
  if (options_.prepare_rom != nullptr) {
    std::string prepared = rom_sha1_;
    if (!mod_rom_data_internal::prepare(options_, rom_, &prepared, &error, nullptr)) {
      std::fprintf(stderr, "[korvane:runtime] ROM data preparation failed: %s\n", error.c_str());
      return 1;
    }
    if (prepared != loaded_sha1_ && !quiet_) {
      std::fprintf(stderr, "[korvane:runtime] prepared ROM data sha1=%s\n", prepared.c_str());
    }
    rom_sha1_ = prepared;
  }
  return std::nullopt;
}

bool RunStartup::is_match() const { return options_.netplay != nullptr && options_.netplay->enabled != 0; }

int RunStartup::hand_over_match() {
  const GbaNetplayLaunch& launch = *options_.netplay;
  try {
    // The digests the settings expect, which the runner checks again and
    // which enter the run identity every peer compares.
    if (launch.runner == nullptr || !base::sha1_text_matches(loaded_sha1_, args_.rom_sha1) ||
        !base::sha1_text_matches(bios_.sha1_hex, args_.bios_sha1))
      throw std::runtime_error("netplay requires this build's original ROM and retail BIOS");
    std::string error;
    std::string prepared = loaded_sha1_;
    if (options_.prepare_rom != nullptr &&
        !mod_rom_data_internal::prepare(options_, rom_, &prepared, &error, nullptr))
      throw std::runtime_error("ROM data preparation failed: " + error);
    SaveConfiguration save;
    if (!resolve_save_configuration(header_.save_type, args_.save_type, args_.save_size,
                                    env::raw("KORVANE_SAVE_TYPE"), &save, &error))
      throw std::runtime_error(error);
    if (args_.frames_given != 0 && args_.frames <= 0)
      throw std::invalid_argument("invalid netplay frame limit");

    GbaNetplayBoot boot;
    boot.bios = &bios_;
    boot.rom = &rom_;
    boot.rom_sha1 = prepared;
    boot.title = non_empty(options_.title) ? options_.title : "GBA";
    boot.screen_kind = args_.screen;
    boot.save = save;
    boot.save_path = save_path();
    boot.base_dir = base_dir_;
    boot.rom_path = args_.rom_path;
    boot.bios_path = args_.bios_path;
    boot.window_scale = args_.scale;
    boot.fullscreen = args_.fullscreen;
    boot.volume = args_.volume;
    boot.audio_hz = static_cast<std::uint32_t>(args_.audio_rate);
    boot.internal_scale = static_cast<std::uint32_t>(args_.internal_resolution);
    if (args_.frames_given != 0) boot.max_frames = static_cast<std::uint32_t>(args_.frames);
    boot.linear_filter = args_.linear_filter;
    boot.sharp_filter = args_.sharp_filter;
    boot.fps_readout = options_.fps_readout;
    boot.affine_filter = args_.affine_filter;
    boot.bios_sha1 = shell::lower_ascii(args_.bios_sha1);
    // Every machine of the match runs the translated program of exactly
    // this image, as a single-player run would.
    select_native_program_for_image(loaded_sha1_);
    return launch.runner(launch, boot);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[korvane:netplay] %s\n", e.what());
    return 1;
  }
}

std::optional<int> RunStartup::build_machine() {
  // The console is bound from the start, so that everything set up below
  // (the BIOS emulation's hook among it) lands in the runtime's live state.
  // Its register file is the one the BIOS finds at reset.
  seat_.emplace(state_);
  seat_->console().power_on();
  runtime_bind(seat_->console());
  gba::GbaBus& bus = seat_->machine().bus;
  gba::GbaPpu& ppu = seat_->machine().ppu;
  if (args_.internal_resolution > 1 && options_.resolution_allowed == nullptr) {
    std::fprintf(stderr, "This game has not enabled higher internal resolution.\n");
    return 1;
  }
  try {
    ppu.set_internal_resolution(static_cast<std::uint32_t>(args_.internal_resolution),
                                options_.resolution_allowed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[korvane:runtime] %s\n", e.what());
    return 1;
  }
  bus.bios = &bios_;
  bus.shadow_mixer_requested = args_.audio_shadow != 0;

  override_flag("KORVANE_BIOS_HLE", &args_.bios_hle);
  override_flag("KORVANE_BIOS_HLE_KEEP_INTRO", &args_.bios_hle_keep_intro);
  if (env::non_empty("KORVANE_BIOS_SKIP_INTRO"))
    args_.bios_skip_intro = env::on("KORVANE_BIOS_SKIP_INTRO") ? 1 : 0;
  gba::bios_hle_set_mode(args_.bios_hle != 0 ? gba::BiosHleMode::Hle : gba::BiosHleMode::Lle);
  if (!quiet_) {
    std::printf("bios_backend=%s\n", gba::bios_hle_mode_name(gba::bios_hle_mode()));
    std::printf("bios_math_backend=%s\n",
                gba::bios_native_math_enabled() ? "HLE (Div/DivArm/ArcTan2)" : "LLE");
  }
  std::printf("scanline_backend=HLE (tile-span native-color composition)\n");
  std::printf("memory_backend=HLE (native ordinary RAM)\n");
  if (!quiet_) std::printf("dma_ram_backend=%s\n", gba::dma_ram_implementation());
  std::printf("hd_sampler_backend=%s\n", gba::GbaHighResolutionFrame::sampler_implementation());
  std::printf("presentation_backend=%s\n", runtime::ColorLut::upload_implementation());

  miss_path_startup_mode();
  const bool force_interp = g_force_interp != 0;
  std::fprintf(stderr, "cpu_backend=%s\n",
               force_interp ? "interpreter (KORVANE_FORCE_INTERP)" : "static-recompiled");
  if (env::on("KORVANE_STRICT_STATIC") && force_interp) {
    std::fprintf(stderr, "force_interp=REJECTED strict static mode requires the generated native backend\n");
    return 1;
  }
  if (!quiet_) {
    std::printf("force_interp=%s\n", force_interp ? "ENABLED" : "DISABLED");
    if (force_interp)
      std::printf("force-interp: main-thread instructions interpreted (veltra backend disabled)\n");
  }

  apply_start_geometry();

  bus.solar_requested = options_.solar_sensor != 0 || env::on("KORVANE_SOLAR");
  seat_->machine().load_cartridge(rom_.data(), rom_.size());

  // Dispatch watches the sound driver's main routine, when the cartridge
  // has one, so the driver re-mix reads the driver's state once per frame.
  g_runtime_observed_pc_count = bus.audio.shadow_hook_pcs(g_runtime_observed_pcs, 4);
  g_runtime_dispatch_observer = g_runtime_observed_pc_count != 0 ? observe_shadow_dispatch : nullptr;

  if (!quiet_ && bus.matrix.enabled) {
    std::printf("matrix_mapper=active physical_size=%zu aperture=%zu page_size=%zu\n",
                static_cast<std::size_t>(bus.matrix.image_size),
                static_cast<std::size_t>(gba::GbaMatrixMemory::kPages * gba::GbaMatrixMemory::kPageBytes),
                static_cast<std::size_t>(gba::GbaMatrixMemory::kPageBytes));
  }
  // Every run starts without the player's override.
  reset_solar_override(bus.solar.active ? options_.solar_provider : nullptr);
  if (bus.solar.active) bus.solar.brightness_source = solar_host_brightness;
  std::fflush(stdout);
  return std::nullopt;
}

void RunStartup::apply_start_geometry() {
  GameFrameSource game_source;
  game_source.present_frame = options_.present_frame;
  game_source.presents_per_frame = options_.presents_per_frame;
  presenter_.emplace(game_source, &args_.internal_resolution, options_.resolution_allowed);
  view_.emplace(options_, seat_->machine().ppu, args_, presenter_->frame_buffer());
  view_->set_frame_start_notifier([this] { notify_frame_start(); });
  view_->choose_start_geometry(windowed_, quiet_);
}

std::optional<int> RunStartup::load_battery_save() {
  gba::GbaSave& save = seat_->machine().bus.save;
  SaveConfiguration config;
  std::string error;
  if (!resolve_save_configuration(header_.save_type, args_.save_type, args_.save_size,
                                  env::raw("KORVANE_SAVE_TYPE"), &config, &error)) {
    std::fprintf(stderr, "[korvane:runtime] %s\n", error.c_str());
    return 1;
  }
  if (config.source != SaveTypeSource::RomSignature) {
    std::printf("save_config source=%s type=%s size=%zu (detected=%s signature=\"%s\" @ 0x%06X)\n",
                save_type_source_name(config.source), gba::save_type_name(config.type),
                static_cast<std::size_t>(config.size), gba::save_type_name(header_.save_type),
                header_.save_signature.c_str(), header_.save_signature_offset);
  }
  const char* kind = nullptr;
  switch (config.type) {
    case gba::SaveType::Sram:
      save.configure_sram(config.size);
      kind = "SRAM";
      break;
    case gba::SaveType::Eeprom:
      save.configure_eeprom(config.size);
      kind = "EEPROM";
      break;
    case gba::SaveType::Flash512:
    case gba::SaveType::Flash1M:
      save.configure_flash(config.size);
      kind = "flash";
      break;
    default:
      // No save memory: a file of that name is none of this run's business.
      return std::nullopt;
  }

  const std::string path = save_path();
  std::error_code ec;
  if (!fs::exists(fs::path(path), ec) || ec) return std::nullopt;
  const std::vector<std::uint8_t> memory = config.type == gba::SaveType::Sram     ? save.sram_bytes()
                                           : config.type == gba::SaveType::Eeprom ? save.eeprom_bytes()
                                                                                  : save.flash_bytes();
  // Checked before reading: a FIFO or device would block, and a huge file
  // would be read whole only to be refused.
  if (!base::check_input_file(path, UINT64_MAX, &error)) {
    std::fprintf(stderr, "[korvane:runtime] %s\n", error.c_str());
    return 1;
  }
  if (const std::uintmax_t size = fs::file_size(fs::path(path), ec); !ec && size > memory.size()) {
    std::fprintf(stderr, "[korvane:runtime] save file too large: %s (%ju bytes, %s is %zu bytes)\n",
                 path.c_str(), size, kind, memory.size());
    return 1;
  }
  std::vector<std::uint8_t> bytes;
  if (!shell::read_file(path, &bytes, &error)) {
    std::fprintf(stderr, "[korvane:runtime] %s\n", error.c_str());
    return 1;
  }
  if (bytes.size() > memory.size()) {
    std::fprintf(stderr, "[korvane:runtime] save file too large: %s (%zu bytes, %s is %zu bytes)\n",
                 path.c_str(), bytes.size(), kind, memory.size());
    return 1;
  }
  bool loaded = false;
  if (config.type == gba::SaveType::Sram) {
    loaded = save.load_sram_bytes(bytes.data(), bytes.size());
  } else if (config.type == gba::SaveType::Eeprom) {
    loaded = save.load_eeprom_bytes(bytes.data(), bytes.size());
  } else {
    loaded = save.load_flash_bytes(bytes.data(), bytes.size());
  }
  if (!loaded) {
    std::fprintf(stderr, "[korvane:runtime] failed to load %s save %s\n", kind, path.c_str());
    return 1;
  }
  if (!quiet_)
    std::printf("save_loaded path=\"%s\" size=%zu/%zu\n", path.c_str(), bytes.size(), memory.size());
  return std::nullopt;
}

void RunStartup::activate_runtime() {
  gba::GbaBus& bus = seat_->machine().bus;
  runtime_init(&bus);
  runtime_trace_reset();
  // The fingerprint file the exit writes needs the fingerprints recorded:
  // naming the file is asking for them.
  if (env::non_empty("KORVANE_FP_SAVE") && g_runtime_insn_trace == 0) {
    g_runtime_insn_trace = 1;
    runtime_recheck_attention();
  }
  runtime_.active = true;
  // The translated program of exactly this cartridge image, when the build
  // linked one; any other cartridge runs through the miss path.
  select_native_program_for_image(loaded_sha1_);

  const bool hle = args_.bios_hle != 0;
  const bool skip =
      args_.bios_skip_intro > 0 || (args_.bios_skip_intro < 0 && hle && args_.bios_hle_keep_intro == 0);
  const bool loading_state = !args_.load_state.empty();
  if (skip && !loading_state) gba::bios_hle_boot_skip(kCartridgeEntry);
  if (!skip && !loading_state) gba::bios_hle_latch_power_on();
  if (!quiet_ && !loading_state) {
    std::printf("bios_boot=%s (%s)\n", hle ? "HLE" : "LLE", skip ? "intro skipped" : "real intro");
  }

  // Clears the miss ledger, names the program and sets where its reports go.
  miss_path_startup_reports(header_.title.c_str(), header_.game_code.c_str(), rom_sha1_.c_str());
  // Self-heal overlays of this very image, cached under its digest.
  overlay_loader_init("veltra_cache", rom_sha1_, &bios_);
  // The widescreen probes; the sidecar only while widened views are a work in progress.
  ws_probes_startup(env::on("KORVANE_WS_WIP"));
}

std::optional<int> RunStartup::install_hooks() {
  // The memory trace watches the machine's memories from the first frame.
  std::string trace_error;
  if (std::optional<MemoryTraceSettings> trace = read_memory_trace_settings(&trace_error)) {
    seat_->memory_trace.emplace();
    if (!seat_->memory_trace->open(*trace)) {
      std::fprintf(stderr, "[korvane:runtime] could not create memory trace %s\n", trace->path.c_str());
      return 1;
    }
    seat_->memory_trace->add_bus_regions(seat_->machine().bus);
  } else if (!trace_error.empty()) {
    std::fprintf(stderr, "[korvane:runtime] %s\n", trace_error.c_str());
    return 1;
  }

  seat_->cheats = parse_ram_cheats(env::raw("KORVANE_CHEATS"), seat_->machine().bus);
  // A windowed run watches every frame start too: a guest that never comes
  // back to the loop is made to, so the window keeps being served.
  if (options_.frame_start != nullptr || !seat_->cheats.empty() || run_limited() || windowed_) {
    runtime_set_frame_start_hook([this] { frame_start_hook(); });
    if (options_.frame_start != nullptr) notify_frame_start();
  }
  state_.input_replay_active = env::non_empty("KORVANE_INPUT_REPLAY");
  if (options_.input_frame != nullptr) {
    TouchHub::instance().set_claims(options_.touch_claims);
    publish_headless_touch_presentation(seat_->machine().ppu);
    runtime_set_vblank_input_hook([this] { vblank_input_hook(); });
    if (!quiet_) {
      std::printf("touch_policy=ENABLED claims=0x%x%s\n", options_.touch_claims,
                  state_.input_replay_active ? " (suspended: input replay)" : "");
    }
  }
  clear_vblank_input_hook_.emplace();
  clear_frame_start_hook_.emplace();
  std::fflush(stdout);
  return std::nullopt;
}

std::optional<int> RunStartup::setup_loop() {
  window_.emplace();
  HostWindow::set_audio_probe_compile_source(overlay_game_thread_compile_ns);
  setup_autosave();
  frame_dumps_ = read_frame_dump_settings();
  if (env::non_empty("KORVANE_FRAME_PHASE")) {
    frame_phase_path_ = env::raw("KORVANE_FRAME_PHASE");
    frame_phase_.emplace(overlay_game_thread_compile_ns());
  }
  gba::GbaPpu& ppu = seat_->machine().ppu;
  if (windowed_) {
    if (!HostWindow::is_available()) {
      std::fprintf(stderr, "[korvane:runtime] --window requested but SDL2 is not available in this build\n");
      return 1;
    }
    const char* title = non_empty(options_.title) ? options_.title : kEngineTitle;
    if (!window_->open(args_.scale, static_cast<int>(ppu.view_width()), static_cast<int>(ppu.view_height()),
                       title, args_.screen.empty() ? nullptr : args_.screen.c_str(), args_.linear_filter != 0,
                       args_.sharp_filter != 0, view_->resize_driven(), options_.window_resizable != 0,
                       args_.audio_rate)) {
      return 1;
    }
    window_->set_integer_scale(args_.integer_scale != 0);
    window_->set_scanlines(args_.scanlines != 0, args_.scanline_strength);
    const std::string base = base_dir_.string();
    window_->load_input_config(base.c_str(), options_.assist_default != 0, options_.fast_forward_default,
                               options_.config_ini, options_.keybinds_ini);
    window_->configure_touch(options_.input_frame != nullptr, options_.touch_claims,
                             options_.touch_pad_default, args_.touch_emulation != 0);
    bool enhanced = false;
    if (window_->saved_audio_enhanced(enhanced) && !env::present("KORVANE_AUDIO_SHADOW")) {
      runtime_mmio_catch_up();
      seat_->machine().bus.audio.set_shadow_enabled(enhanced);
      runtime_resync_horizon();
    }
    window_->set_host_overlay(options_.host_overlay);
    window_->set_view_margins(ppu.left, ppu.right, ppu.top, ppu.bottom);
    if (args_.tcp_observe_port > 0) start_observe_server();
    if (args_.fullscreen != 0) window_->set_fullscreen(args_.fullscreen);
    window_->set_volume(args_.volume);
    window_->set_fps_readout(options_.fps_readout != 0);
    view_window_.emplace(&*window_);
    view_->set_window(&*view_window_);
    RuntimeMenu::Setup menu;
    menu.window = &*window_;
    menu.audio = &seat_->machine().bus.audio;
    menu.gyro_sensitivity = &args_.gyro_sensitivity;
    menu.internal_resolution = &args_.internal_resolution;
    menu.view_mode = view_->start_view_mode();
    menu.config_path = (base_dir_ / "config.ini").string();
    menu.given_options = &args_.given_options;
    menu_ = std::make_unique<RuntimeMenu>(options_, std::move(menu));
    view_->attach_menu(&menu_->context().view_mode, &menu_->context().view_mode_changed);
    view_->update_resize_driven_view();
    if (presenter_->frame_buffer().empty()) {
      presenter_->frame_buffer().assign(static_cast<std::size_t>(ppu.view_width()) * ppu.view_height() * 3,
                                        0);
    }
    presenter_->attach_window(&*window_, kFramesPerSecond, args_.uncapped != 0);
    state_.fast_forward_multiplier = std::clamp(menu_->context().fast_forward_speed, 2, 10);
  }

  seat_->recorder.emplace();
  if (!start_input_traces(env::raw("KORVANE_INPUT_RECORD"), env::raw("KORVANE_INPUT_REPLAY"), quiet_,
                          &seat_->input_record, &seat_->input_replay) ||
      !start_assist_script(env::raw("KORVANE_ASSIST_SCRIPT"), quiet_, &seat_->assist_script)) {
    return 1;
  }

  if (windowed_) setup_host_actions();
  if (host_actions_ && observe_) host_actions_->set_observer(&observer_requests_);
  if (windowed_) runtime_set_host_service_hook([this] { window_->service_events(); });
  // The sidecar runs guest code between frames, which needs the loop, not a
  // present in the middle of the guest's frame.
  present_in_place_ = env::default_on("KORVANE_PRESENT_IN_PLACE") && !ws_sidecar_enabled();

  if (std::optional<int> code = start_diagnostics()) return code;

  if (windowed_ && present_in_place_) {
    std::fprintf(
        stderr,
        "[korvane:runtime] present-in-place ON (frame-boundary resume misses eliminated structurally; "
        "KORVANE_PRESENT_IN_PLACE=0 to disable)\n");
    runtime_set_frame_present_hook([this] { return present_in_place_hook(); });
  }

  if (args_.steps_given != 0) step_limit_ = args_.steps > 0 ? static_cast<std::uint64_t>(args_.steps) : 0;

  if (!args_.load_state.empty()) {
    std::string error;
    if (!load_state_file(args_.load_state, &error)) {
      std::fprintf(stderr, "[korvane:runtime] --load-state \"%s\" failed: %s\n", args_.load_state.c_str(),
                   error.c_str());
      return 1;
    }
    std::printf("savestate_loaded path=\"%s\" pc=0x%08x frame=%llu\n", args_.load_state.c_str(), g_cpu.R[15],
                static_cast<unsigned long long>(seat_->machine().ppu.frames));
    std::fflush(stdout);
  }
  const bool resumed = args_.load_state.empty() && options_.suspend_enabled != 0 && resume_suspend();

  // A replay owns the keys: no demo program presses any beside it.
  if (const char* program = env::raw("KORVANE_DEMO_INPUT");
      program != nullptr && !windowed_ && !seat_->input_replay) {
    const char* strategy = env::raw("KORVANE_BOSS_STRATEGY");
    seat_->demo.emplace(demo_program_from_name(program),
                        strategy != nullptr ? strategy : kDefaultBossStrategy);
  }
  start_frame_ = seat_->machine().ppu.frames;
  // A resumed frame is shown as a new one, so the window does not wait a
  // frame for its picture.
  state_.last_handled_frame = resumed ? start_frame_ - 1 : start_frame_;
  seat_->autosave->start(start_frame_);
  if (host_actions_) host_actions_->start(start_frame_);
  presenter_->note_state_epoch();

  // A run with a replay (like one with a demo program) sets its keys from
  // the loop between guest steps, so the guest comes back to the loop at
  // every frame boundary instead of running on in place.
  if (!windowed_ && seat_->recorder->playing()) {
    // A headless replay meets every frame boundary in the present hook too.
    runtime_set_frame_present_hook([this] { return diagnostic_frame_boundary(FrameBoundary::kInPlace); });
  } else if (!windowed_ && args_.frames >= 0 && !seat_->demo && !seat_->input_replay && present_in_place_) {
    std::fprintf(stderr,
                 "[korvane:runtime] headless present-in-place ON (unwind at final frame only; "
                 "KORVANE_PRESENT_IN_PLACE=0 to disable)\n");
    runtime_set_frame_present_hook([this] { return frame_limit_reached(); });
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return std::nullopt;
}

debug::SnapshotContext RunStartup::make_snapshot_context() {
  debug::SnapshotContext ctx;
  ctx.bus = &seat_->machine().bus;
  ctx.ppu = &seat_->machine().ppu;
  ctx.rom_sha1 = rom_sha1_.c_str();
  ctx.alt_rom_sha1 = !loaded_sha1_.empty() && loaded_sha1_ != rom_sha1_ ? loaded_sha1_.c_str() : nullptr;
  ctx.meta_steps = &guest_steps_;
  ctx.meta_cycles = &halted_cycles_;
  ctx.meta_frames = &state_.frame_sync;
  ctx.mods = &debug::global_mod_state_registry();
  return ctx;
}

bool RunStartup::load_state_file(const std::string& path, std::string* error) {
  return korvane::load_state_file(path, make_snapshot_context(), &state_.frame_sync, error);
}

}  // namespace korvane::run_internal

namespace korvane {

int run_game(int argc, char** argv, const RunOptions& options) {
  run_internal::RunSession session(argc, argv, options);
  return session.run();
}

}  // namespace korvane
