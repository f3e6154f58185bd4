#include "debug/debug_watch.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "app/guest_jobs.h"
#include "game/pc_controls.h"
#include "game/scene_host.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/runtime_iface.h"

namespace vorndebug {

constinit Watch g_watch;

bool Watch::on_bus_write(gba::BusWriteRegion, std::uint32_t, std::uint32_t address, std::uint8_t width,
                         std::uint32_t old_value, std::uint32_t new_value) {
  // The end is taken in 32 bits, as the bus's own address arithmetic does.
  const std::uint32_t end = address + width;
  if (address >= range_end || range_begin >= end) return false;
  if (hits.size() >= kMaxHits) return false;
  hits.push_back(WatchHit{address, g_cpu.R[15], g_cpu.R[14], old_value, new_value, width});
  return false;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

std::uint64_t read_field(std::string_view line, std::string_view quoted_key, std::uint64_t fallback) {
  const std::size_t key = line.find(quoted_key);
  if (key == std::string_view::npos) return fallback;
  const std::size_t colon = line.find(':', key);
  if (colon == std::string_view::npos) return fallback;
  std::size_t i = colon + 1;
  const std::size_t n = line.size();
  while (i < n && is_space(line[i])) ++i;
  bool negative = false;
  if (i < n && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    ++i;
  }
  // "0x" counts as the hexadecimal prefix only when a hexadecimal digit
  // follows; otherwise the 0 alone is the number.
  unsigned base = 10;
  if (i < n && line[i] == '0') {
    base = 8;
    if (i + 2 < n && (line[i + 1] == 'x' || line[i + 1] == 'X') && digit_value(line[i + 2]) < 16) {
      base = 16;
      i += 2;
    }
  }
  std::uint64_t value = 0;
  bool any = false;
  bool overflow = false;
  for (; i < n; ++i) {
    const int d = digit_value(line[i]);
    if (d >= static_cast<int>(base)) break;
    any = true;
    const auto digit = static_cast<std::uint64_t>(d);
    if (value > (UINT64_MAX - digit) / base) overflow = true;
    value = value * base + digit;
  }
  if (!any) return fallback;
  if (overflow) return UINT64_MAX;
  return negative ? ~value + 1 : value;
}

}  // namespace vorndebug

namespace {

using vorndebug::g_watch;
using vorndebug::read_field;
using vorndebug::Watch;
using vorndebug::WatchHit;

enum class Command { none, mouse, pointer, scene_shot, watch_log, watch };

Command command_of(std::string_view line) {
  // In this order: a line naming both watch commands is a log request.
  static constexpr std::pair<const char*, Command> kNames[] = {
      {"\"vorn_mouse\"", Command::mouse},           {"\"vorn_pointer\"", Command::pointer},
      {"\"vorn_scene_shot\"", Command::scene_shot}, {"\"vorn_watch_log\"", Command::watch_log},
      {"\"vorn_watch\"", Command::watch},
  };
  for (const auto& [name, command] : kNames)
    if (line.find(name) != std::string_view::npos) return command;
  return Command::none;
}

std::uint32_t low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// The job's work, caught where it runs (the observe mode serves jobs in a
// step that does not catch) and thrown again on the caller's thread, whose
// server turns it into an error reply.
class GuestJob {
 public:
  template <typename F>
  explicit GuestJob(F&& work) : work_(std::forward<F>(work)) {}

  // False when the mode is stopping and the work did not run.
  bool run() {
    const std::function<void()> job = [this] {
      try {
        work_();
      } catch (...) {
        error_ = std::current_exception();
      }
    };
    if (!korvane::run_on_guest_thread(job)) return false;
    if (error_) std::rethrow_exception(error_);
    return true;
  }

 private:
  std::function<void()> work_;
  std::exception_ptr error_;
};

// A hit list with the capacity the watch keeps; allocated here, on the
// caller's thread, and swapped into the watch inside the job.
std::vector<WatchHit> empty_hit_list() {
  std::vector<WatchHit> hits;
  hits.reserve(Watch::kMaxHits);
  return hits;
}

std::string log_reply(const std::vector<WatchHit>& hits) {
  std::string reply = "{\"ok\":true,\"hits\":[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const WatchHit& h = hits[i];
    char element[160];
    const int n = std::snprintf(
        element, sizeof element, "%s{\"addr\":%u,\"pc\":%u,\"lr\":%u,\"old\":%u,\"new\":%u,\"w\":%u}",
        i == 0 ? "" : ",", h.addr, h.pc, h.lr, h.old_value, h.new_value, static_cast<unsigned>(h.width));
    if (n > 0)
      reply.append(element, static_cast<std::size_t>(n) < sizeof element ? static_cast<std::size_t>(n)
                                                                         : sizeof element - 1);
  }
  reply += "]}";
  return reply;
}

}  // namespace

int vorn_debug_tcp_command(const char* line_text, korvane::RunOptions::TextSink sink, void* ctx) {
  if (line_text == nullptr) return 0;
  const std::string_view line(line_text);
  const Command command = command_of(line);
  if (command == Command::none) return 0;

  std::string reply;
  bool refused = false;
  switch (command) {
    case Command::mouse: {
      std::uint64_t dx = read_field(line, "\"dx\"", 0);
      std::uint64_t dy = read_field(line, "\"dy\"", 0);
      if (read_field(line, "\"neg\"", 0) != 0) dx = ~dx + 1;
      if (read_field(line, "\"negy\"", 0) != 0) dy = ~dy + 1;
      const int x = static_cast<int>(low32(dx));
      const int y = static_cast<int>(low32(dy));
      refused = !GuestJob([x, y] { vorn_pc_controls_debug_mouse(x, y); }).run();
      reply = "{\"ok\":true}";
      break;
    }
    case Command::pointer: {
      const int x = static_cast<int>(low32(read_field(line, "\"x\"", 0)));
      const int y = static_cast<int>(low32(read_field(line, "\"y\"", 0)));
      const int left = static_cast<int>(low32(read_field(line, "\"l\"", 0)));
      const int right = static_cast<int>(low32(read_field(line, "\"r\"", 0)));
      const int wheel =
          static_cast<int>(low32(read_field(line, "\"wu\"", 0)) - low32(read_field(line, "\"wd\"", 0)));
      refused = !GuestJob([=] { vorn_pc_controls_debug_pointer(x, y, left, right, wheel); }).run();
      reply = "{\"ok\":true}";
      break;
    }
    case Command::scene_shot: {
      const int width = static_cast<int>(low32(read_field(line, "\"w\"", 960)));
      const int height = static_cast<int>(low32(read_field(line, "\"h\"", 640)));
      // The switch applies only when the key is followed by a ':'; a value
      // without digits reads as 0 and turns the native view off.
      const std::size_t key = line.find("\"native\"");
      const bool set_native = key != std::string_view::npos && line.find(':', key) != std::string_view::npos;
      const std::int32_t native = read_field(line, "\"native\"", 0) != 0 ? 1 : 0;
      bool shot = false;
      vornscenehost::View view;
      std::uint32_t player = 0;
      refused = !GuestJob([&] {
                   if (set_native) vorn_scene_settings()->native_renderer = native;
                   shot = vorn_scene_debug_shot("scene_shot.ppm", width, height);
                   if (shot) {
                     view = vorn_scene_debug_view();
                     player = vorn_pc_controls_player_entity();
                   }
                 }).run();
      if (!shot) {
        reply = "{\"ok\":false,\"error\":\"not in the 3D view\"}";
        break;
      }
      char text[200];
      const int n = std::snprintf(text, sizeof text,
                                  "{\"ok\":true,\"angle\":%u,\"x\":%.2f,\"y\":%.2f,\"z\":%.2f,\"player\":%u}",
                                  view.angle, static_cast<double>(view.x), static_cast<double>(view.y),
                                  static_cast<double>(view.z), player);
      reply.assign(text, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1) : 0);
      break;
    }
    case Command::watch_log: {
      std::vector<WatchHit> taken = empty_hit_list();
      refused = !GuestJob([&] { g_watch.hits.swap(taken); }).run();
      reply = log_reply(taken);
      break;
    }
    case Command::watch: {
      const std::uint64_t addr = read_field(line, "\"addr\"", 0);
      const std::uint64_t len = read_field(line, "\"len\"", 0);
      std::vector<WatchHit> fresh = empty_hit_list();
      bool bus_found = false;
      refused = !GuestJob([&] {
                   gba::GbaBus* bus = korvane::active_bus();
                   if (bus == nullptr) return;
                   bus_found = true;
                   g_watch.range_begin = low32(addr);
                   g_watch.range_end = low32(addr + len);
                   g_watch.hits.swap(fresh);
                   // Through the setter, which takes the bus's write slots
                   // out of service while an observer is there and puts
                   // them back when it goes; a length of 0 detaches
                   // whatever observer the slot held.
                   bus->set_write_observer(len != 0 ? &g_watch : nullptr);
                 }).run();
      reply = bus_found ? "{\"ok\":true}" : "{\"ok\":false,\"error\":\"no bus\"}";
      break;
    }
    case Command::none:
      return 0;
  }
  if (refused) reply = "{\"ok\":false,\"error\":\"shutting down\"}";
  if (sink != nullptr) sink(ctx, reply.data(), reply.size());
  return 1;
}
