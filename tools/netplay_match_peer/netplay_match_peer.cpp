// One headless peer of a netplay match: the multiplayer session prepared as
// every peer prepares it, the match over it, no window.
//
//   netplay_match_peer --rom PATH --bios PATH --players N --seat S --bind ADDR
//       [--peer ADDR] --session M [--rollback | --lockstep] [--delay D]
//       [--finish T] [--leave-at T] [--checkpoint PATH] [--resume PATH]
//       [--seed X] [--timeout-seconds S]
//
// Without --peer seat 0 waits for the first caller; seat 0 of three or four
// players runs the LAN hub and the other seats talk to it. The mode defaults
// as the launch options decide it (rollback for two players). The keys of
// this seat come from a hash of (seed, seat, tick), so a rollback peer's
// predictions really miss. --leave-at asks for "save and leave" once the
// match's tick reaches T; --finish plans the save at T from the start.
//
// With port 0 in --bind the system picks the port, printed as "bound=<port>"
// on standard output before anything else. When the checkpoint is agreed the
// peer stores it (--checkpoint, default "session-M.paired"), prints "match
// agreed tick=<T> replay=<R>", keeps serving its peers for a second and exits
// 0. A failed match prints its reason on standard error and exits 1, as do
// bad arguments, unreadable files and a cartridge without a linked
// translation (before any datagram is sent). Past the time-out it exits 2.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../number_arg.h"
#include "../whole_file.h"
#include "app/native_programs.h"
#include "base/checksums.h"
#include "gba/memory/gba_bios.h"
#include "multiplayer/multiplayer_checkpoint_file.h"
#include "multiplayer/multiplayer_launch.h"
#include "multiplayer/multiplayer_machines.h"
#include "multiplayer/multiplayer_match.h"
#include "qlnk/qlnk.h"
#include "qlnk/qlnk_session_internal.h"
#include "qlnk/qlnk_transport.h"

namespace {

using korvane::GbaNetplayMatch;

// Identifies the build in the run identity; every peer of a test run is
// this same program.
constexpr const char* kTestBuildDigest = "6e65747061795f6d617463685f706565725f746573745f6275696c645f310000";
// One console frame.
constexpr std::int64_t kFramePeriodNs = 16742706;

struct Options {
  std::string rom;
  std::string bios;
  std::uint32_t players = 0;
  std::uint32_t seat = 0;
  bool has_seat = false;
  std::string bind;
  std::string peer;
  std::uint32_t session = 0;
  int mode = -1;  // -1: as the launch options decide, 0 lockstep, 1 rollback
  std::optional<std::uint32_t> delay;
  std::uint32_t finish = 0;
  std::optional<std::uint32_t> leave_at;
  std::string checkpoint;
  std::string resume;
  std::uint32_t seed = 1;
  std::uint32_t timeout_seconds = 120;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "netplay_match_peer: %s\n", why.c_str());
  return 1;
}

bool parse(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rollback" || a == "--lockstep") {
      o.mode = a == "--rollback" ? 1 : 0;
      continue;
    }
    if (i + 1 >= argc) {
      error = a + " needs a value";
      return false;
    }
    const char* v = argv[++i];
    const auto number = [&](std::uint32_t max) -> std::optional<std::uint32_t> {
      const auto n = parse_number_arg(v, max);
      if (!n) error = a + ": not a number up to " + std::to_string(max) + ": " + v;
      return n;
    };
    std::optional<std::uint32_t> n;
    if (a == "--rom") {
      o.rom = v;
    } else if (a == "--bios") {
      o.bios = v;
    } else if (a == "--players") {
      if (!(n = number(4))) return false;
      o.players = *n;
    } else if (a == "--seat") {
      if (!(n = number(3))) return false;
      o.seat = *n;
      o.has_seat = true;
    } else if (a == "--bind") {
      o.bind = v;
    } else if (a == "--peer") {
      o.peer = v;
    } else if (a == "--session") {
      if (!(n = number(UINT32_MAX))) return false;
      o.session = *n;
    } else if (a == "--delay") {
      if (!(o.delay = number(20))) return false;
    } else if (a == "--finish") {
      if (!(n = number(UINT32_MAX))) return false;
      o.finish = *n;
    } else if (a == "--leave-at") {
      if (!(o.leave_at = number(UINT32_MAX))) return false;
    } else if (a == "--checkpoint") {
      o.checkpoint = v;
    } else if (a == "--resume") {
      o.resume = v;
    } else if (a == "--seed") {
      if (!(n = number(UINT32_MAX))) return false;
      o.seed = *n;
    } else if (a == "--timeout-seconds") {
      if (!(n = number(3600))) return false;
      o.timeout_seconds = *n;
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  if (o.rom.empty() || o.bios.empty())
    error = "--rom and --bios are required";
  else if (o.players < 2)
    error = "--players must be 2 to 4";
  else if (!o.has_seat || o.seat >= o.players)
    error = "--seat must be below --players";
  else if (o.bind.empty())
    error = "--bind is required";
  else if (o.session == 0)
    error = "--session must be above 0";
  return error.empty();
}

std::uint16_t keys_of(std::uint32_t seed, std::uint32_t seat, std::uint32_t tick) {
  std::uint32_t x = seed * 0x9E3779B9u ^ (seat + 1) * 0x85EBCA6Bu ^ tick * 0xC2B2AE35u;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return static_cast<std::uint16_t>(x & 0x03FF);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int run(const Options& o) {
  std::vector<std::uint8_t> rom;
  std::string error;
  if (!korvane::tools::read_whole_file(o.rom, rom, error)) return fail(error);
  if (rom.empty()) return fail("empty cartridge image " + o.rom);
  const std::string sha1 = korvane::base::sha1(rom.data(), rom.size()).hex();
  // A session runs translated code only: an image without its translation
  // is an error, not a reason to fall back to the interpreter.
  const korvane::LinkedNativeProgram* linked = korvane::select_native_program_for_image(sha1);
  if (linked == nullptr)
    return fail("missing translation: no translated program is linked for the cartridge image " + sha1);
  auto bios = std::make_unique<gba::GbaBios>();
  if (!bios->load_from_file(o.bios, "", &error)) return fail(error);

  korvane::GbaNetplayLaunch launch;
  launch.enabled = 1;
  launch.players = o.players;
  launch.seat = o.seat;
  launch.session = o.session;
  launch.bind = o.bind;
  launch.peer = o.peer;
  launch.rollback = o.mode < 0 ? (korvane::gba_netplay_default_rollback(o.players) ? 1 : 0)
                               : static_cast<std::uint8_t>(o.mode);
  if (o.delay) launch.delay = *o.delay;
  launch.game_id = linked->name;
  launch.build_digest = kTestBuildDigest;
  launch.link_lookahead = 2048;
  korvane::GbaNetplayBoot boot;
  boot.bios = bios.get();
  boot.rom = &rom;
  boot.rom_sha1 = sha1;
  // The test cartridges keep their state in 32 KiB of SRAM.
  boot.save = {gba::SaveType::Sram, 32768, korvane::SaveTypeSource::GameConfig};

  std::unique_ptr<korvane::GbaMultiplayerSession> session =
      korvane::gba_netplay_prepare_session(launch, boot, linked->program);
  const std::string identity = korvane::gba_netplay_run_identity(launch, boot);

  korvane::GbaNetplayMatchOptions options;
  options.session.slot_count = static_cast<std::uint8_t>(o.players);
  options.session.local_slot = static_cast<std::uint8_t>(o.seat);
  options.session.announced_slot = 0;
  options.session.input_delay = static_cast<std::uint8_t>(launch.delay);
  options.session.bundle_redundancy = 3;
  options.session.match_number = o.session;
  options.session.magic = 0x514C4E4B;
  options.session.participant_mask = (1u << o.players) - 1;
  options.identity = identity;
  options.identity_word = korvane::gba_netplay_identity_word(identity);
  options.clock_seed = static_cast<std::int64_t>(std::time(nullptr));
  options.prediction = launch.prediction;
  options.rollback = launch.rollback;
  options.scheduler = launch.scheduler;
  options.planned_finish = o.finish;
  if (!o.resume.empty()) {
    korvane::GbaConfirmedCheckpoint checkpoint;
    if (!korvane::gba_load_checkpoint_archive(o.resume, identity, checkpoint, &error) ||
        !session->load_state(checkpoint.state, &error))
      return fail("cannot resume paired session: " + error);
    options.resumed = 1;
  }

  GbaNetplayMatch match(*session, options);
  const std::uint32_t seat = o.seat;
  const std::uint32_t seed = o.seed;
  match.set_input_source([seat, seed](std::uint32_t tick) { return keys_of(seed, seat, tick); });
  QLnkSession* peer = match.peer();
  const int opened = korvane::gba_netplay_transport(launch) == korvane::kGbaNetplayLanHub
                         ? qlnk_session_start_lan_hub(peer, o.bind.c_str())
                         : qlnk_session_start_lan(peer, o.bind.c_str(), o.peer.c_str());
  if (opened != 0) return fail("cannot open netplay transport");
  std::printf("bound=%u\n", static_cast<unsigned>(qlnk_transport_local_port(&peer->transport)));
  std::fflush(stdout);

  const std::int64_t start = now_ns();
  const std::int64_t limit = static_cast<std::int64_t>(o.timeout_seconds) * 1000000000;
  std::int64_t deadline = 0;
  bool asked = false;
  korvane::GbaNetplayOutput output;
  for (std::uint64_t round = 0;; ++round) {
    const std::int64_t now = now_ns();
    if (now - start > limit) {
      std::fprintf(stderr, "netplay_match_peer: timed out in state %u at tick %u\n", match.state(),
                   match.tick());
      return 2;
    }
    if (o.leave_at && !asked && match.state() == GbaNetplayMatch::kRunning && match.tick() >= *o.leave_at) {
      match.request_checkpoint();
      asked = true;
    }
    const int r = match.poll(now >= deadline);
    if (r == 1) {
      // As the runner paces: catch up after a short stall, drop the backlog
      // after a long one.
      deadline = deadline != 0 && now <= deadline + 4 * kFramePeriodNs ? deadline + kFramePeriodNs
                                                                       : now + kFramePeriodNs;
    }
    match.take_output(output);
    if (match.state() == GbaNetplayMatch::kFailed) return fail(match.failure());
    if (match.state() == GbaNetplayMatch::kCheckpointAgreed) break;
    if (r == 0) qlnk_session_wait_recv(peer, 1);
  }

  const std::string path =
      o.checkpoint.empty() ? "session-" + std::to_string(o.session) + ".paired" : o.checkpoint;
  if (!match.store_checkpoint(path, &error)) return fail(error);
  std::printf("match agreed tick=%u replay=%llu\n", match.checkpoint().tick,
              static_cast<unsigned long long>(match.replay_ticks()));
  std::fflush(stdout);
  // The peers may still be finishing their side of the agreement.
  const std::int64_t linger_from = now_ns();
  while (now_ns() - linger_from < 1000000000) {
    match.poll(false);
    qlnk_session_wait_recv(peer, 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse(argc, argv, o, error)) return fail(error);
  try {
    return run(o);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
