// The recorder host adapter: the callbacks of DiagnosticReplayHost for the
// machine of a run.
#include "app/recorder_host.h"

#include <cinttypes>
#include <cstdio>

#include "app/input_composer.h"
#include "app/state_slots.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "persist/snapshot.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"
#include "translator/overlay_loader.h"

namespace korvane {

namespace {

constexpr std::uint32_t kKeyinputOffset = 0x130;

void fill_regions(gba::GbaBus& bus, std::vector<DiagnosticRegion>& out) {
  out.push_back({"EWRAM", bus.ewram.data(), bus.ewram.size(), false});
  out.push_back({"IWRAM", bus.iwram.data(), bus.iwram.size(), false});
  out.push_back({"CPU", &g_cpu, sizeof(ArmCpuState), false});
  out.push_back({"IO", bus.io.regs.data(), bus.io.regs.size(), false});
  out.push_back({"call-stack", runtime_call_stack_data(), 4ull * runtime_call_stack_depth(), true});
  out.push_back({"VRAM", bus.vram.data(), bus.vram.size(), false});
  out.push_back({"palette", bus.palette.data(), bus.palette.size(), false});
  out.push_back({"OAM", bus.oam.data(), bus.oam.size(), false});
}

void battery(const gba::GbaSave& save, std::vector<std::uint8_t>& out) {
  if (save.flash_enabled) {
    out = save.flash_bytes();
  } else if (save.eeprom_enabled) {
    out = save.eeprom_bytes();
  } else if (save.sram_enabled) {
    out = save.sram_bytes();
  } else {
    out.clear();
  }
}

void capture(const gba::GbaBus& bus, const gba::GbaPpu& ppu, DiagnosticFrameInput& in) {
  in.keys = static_cast<std::uint16_t>(
      (bus.io.regs[kKeyinputOffset] | bus.io.regs[kKeyinputOffset + 1] << 8) & 0x3FF);
  in.gyro_offset = bus.gyro.active ? bus.gyro.sample_offset : 0;
  in.solar = bus.solar.active ? bus.solar.diagnostic_brightness() : -1;
  if (bus.rtc.active) {
    in.rtc_offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(bus.rtc.current_seconds()) -
                                              static_cast<std::uint64_t>(bus.rtc.offset_seconds));
  }
  in.margin_left = static_cast<std::uint16_t>(ppu.left);
  in.margin_right = static_cast<std::uint16_t>(ppu.right);
  in.margin_top = static_cast<std::uint16_t>(ppu.top);
  in.margin_bottom = static_cast<std::uint16_t>(ppu.bottom);
  in.view_width = static_cast<std::uint16_t>(ppu.view_width());
  in.view_height = static_cast<std::uint16_t>(ppu.view_height());
}

void apply(gba::GbaBus& bus, const RecorderHostParts& parts, const DiagnosticFrameInput& in) {
  parts.input->recorded_input(in.keys, in.gyro_offset);
  if (bus.solar.active) bus.solar.override_brightness = in.solar;
  // The pinned source plus the game's own offset gives the recorded time.
  if (bus.rtc.active && in.rtc_offset != INT64_MIN) {
    bus.rtc.clock_override = true;
    bus.rtc.override_seconds = in.rtc_offset;
  }
  if (parts.apply_view_geometry) {
    ViewGeometry g;
    g.width = in.view_width;
    g.left = in.margin_left;
    g.right = in.margin_right;
    g.height = in.view_height;
    g.top = in.margin_top;
    g.bottom = in.margin_bottom;
    parts.apply_view_geometry(g);
  }
}

}  // namespace

std::string overlay_key_text(const std::vector<std::uint64_t>& keys) {
  std::string text;
  char key[24];
  for (const std::uint64_t k : keys) {
    std::snprintf(key, sizeof key, "%s%llx", text.empty() ? "" : " ", static_cast<unsigned long long>(k));
    text += key;
  }
  return text;
}

bool parse_overlay_key_text(const std::string& text, std::vector<std::uint64_t>* keys) {
  keys->clear();
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    if (text[at] == '0' && at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) at += 2;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] != ' '; ++at, ++digits) {
      const int d = hex(text[at]);
      // More than 16 digits would not fit a key.
      if (d < 0 || digits == 16) return false;
      value = value << 4 | static_cast<std::uint64_t>(d);
    }
    if (digits == 0) return false;
    keys->push_back(value);
  }
  return true;
}

std::string timing_text() {
  RuntimeTimingContext ctx;
  runtime_capture_timing_context(ctx);
  char text[160];
  std::snprintf(text, sizeof text, "%llu %llu %llu %llu %lld", static_cast<unsigned long long>(ctx.cycles),
                static_cast<unsigned long long>(ctx.vblank_starts),
                static_cast<unsigned long long>(ctx.yielded_vblank_start),
                static_cast<unsigned long long>(ctx.pending_cycles),
                static_cast<long long>(ctx.event_budget));
  return text;
}

bool apply_timing_text(const std::string& text) {
  unsigned long long cycles = 0, vblank_starts = 0, yielded = 0, pending = 0;
  long long budget = 0;
  if (std::sscanf(text.c_str(), "%llu %llu %llu %llu %lld", &cycles, &vblank_starts, &yielded, &pending,
                  &budget) != 5) {
    return false;
  }
  // The record comes from a file: values a state could not hold would
  // overflow the runtime's charge arithmetic, so they are refused as the
  // state loader refuses them.
  if (!debug::timing_within_state_bounds(pending, budget)) return false;
  RuntimeTimingContext ctx;
  ctx.cycles = cycles;
  ctx.vblank_starts = vblank_starts;
  ctx.yielded_vblank_start = yielded;
  ctx.pending_cycles = pending;
  ctx.event_budget = budget;
  runtime_restore_timing_values(ctx);
  return true;
}

DiagnosticReplayHost make_recorder_host(const RecorderHostParts& parts) {
  gba::GbaBus& bus = *parts.bus;
  gba::GbaPpu& ppu = *parts.ppu;
  DiagnosticReplayHost h;
  h.frame_counter = [&ppu] { return static_cast<std::uint64_t>(ppu.frames); };
  h.state_epoch = [] { return g_runtime_state_epoch; };
  h.save_checkpoint = [parts](std::vector<std::uint8_t>& bytes, std::string& error) {
    return debug::save_state_bytes(&bytes, parts.snapshot_context(), &error);
  };
  h.load_checkpoint = [parts](const std::vector<std::uint8_t>& bytes, std::string& error) {
    if (!debug::load_state_bytes(bytes.data(), bytes.size(), parts.snapshot_context(), &error)) return false;
    reset_after_state_load(*parts.bus, *parts.ppu, parts.frame_sync);
    if (parts.reset_pacer) parts.reset_pacer();
    if (parts.clear_rewind) parts.clear_rewind(parts.ppu->frames);
    return true;
  };
  h.timing_text = [] { return timing_text(); };
  h.apply_timing_text = [](const std::string& text) { return apply_timing_text(text); };
  h.fingerprint_regions = [&bus](std::vector<DiagnosticRegion>& out) { fill_regions(bus, out); };
  h.battery_bytes = [&bus](std::vector<std::uint8_t>& out) { battery(bus.save, out); };
  h.battery_generation = [&bus] { return bus.save.change_count; };
  h.capture_input = [&bus, &ppu](DiagnosticFrameInput& in) { capture(bus, ppu, in); };
  h.apply_input = [parts](const DiagnosticFrameInput& in) { apply(*parts.bus, parts, in); };
  h.request_present_unwind = [] { runtime_request_present_unwind(); };
  h.adopt_parked_overlays = [] { return overlay_key_text(overlay_adopt_parked()); };
  h.active_overlay_keys = [] { return overlay_key_text(overlay_active_keys()); };
  h.stop_overlay_adoption = [] { overlay_set_adoption_mode(OverlayAdoptionMode::Install); };
  h.apply_overlay_set = [](const std::string& text, std::string& error) {
    std::vector<std::uint64_t> keys;
    if (!parse_overlay_key_text(text, &keys)) {
      error = "invalid native-set record";
      return false;
    }
    return overlay_replay_set_active(keys, &error);
  };
  return h;
}

}  // namespace korvane
