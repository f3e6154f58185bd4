#include "multiplayer/multiplayer_launch.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "multiplayer/multiplayer_runner.h"

namespace korvane {

namespace {

constexpr std::string_view kOptionPrefix = "--netplay-";
constexpr const char* kInvalidLaunch = "invalid GBA multiplayer launch";
constexpr std::size_t kMaxAddress = 63;
constexpr std::size_t kMaxGameId = 128;

bool hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::invalid_argument invalid_value(std::string_view option) {
  return std::invalid_argument("invalid value for " + std::string(option));
}

// One or more decimal digits, no sign, space or prefix, within 32 bits.
bool parse_number(std::string_view text, std::uint32_t* value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<std::uint32_t>(v);
  return true;
}

std::uint32_t number_of(std::string_view option, std::string_view text) {
  std::uint32_t value = 0;
  if (!parse_number(text, &value)) throw invalid_value(option);
  return value;
}

// One to four numbers separated by single commas.
std::uint32_t parse_ports(std::string_view option, std::string_view text,
                          std::array<std::uint32_t, 4>* ports) {
  std::array<std::uint32_t, 4> parsed = *ports;
  std::uint32_t count = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = text.find(',', at);
    const std::string_view element = text.substr(at, comma == std::string_view::npos ? comma : comma - at);
    if (count == parsed.size() || !parse_number(element, &parsed[count])) throw invalid_value(option);
    ++count;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  *ports = parsed;
  return count;
}

bool device_supported(const GbaNetplayLaunch& launch) {
  return launch.device <= 1 && (launch.serial_devices >> launch.device & 1u) != 0;
}

std::string capability_range(std::uint32_t capability) {
  switch (capability) {
    case 2:
      return "two";
    case 3:
      return "two or three";
    default:
      return "two to four";
  }
}

}  // namespace

std::shared_ptr<GbaNetplayLaunch> make_gba_netplay_launch(std::string game_id, std::string build_digest,
                                                          std::string aux_digest,
                                                          GbaNetplayLaunch::ConfigureFn configure) {
  auto launch = std::make_shared<GbaNetplayLaunch>();
  launch->game_id = std::move(game_id);
  launch->build_digest = std::move(build_digest);
  launch->aux_digest = std::move(aux_digest);
  launch->configure = configure;
  launch->runner = run;
  return launch;
}

void parse_gba_netplay_arguments(std::vector<std::string>& args, GbaNetplayLaunch& launch) {
  // Everything goes to copies; the caller's record and list change only
  // once the whole command line has been read and the launch checked.
  GbaNetplayLaunch next = launch;
  std::vector<std::string> kept;
  kept.reserve(args.size());
  bool bind_given = false;
  bool seat_given = false;
  bool session_given = false;
  bool ports_given = false;
  bool mode_given = false;
  std::uint32_t port_count = 0;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == 0 || arg.size() < kOptionPrefix.size() ||
        arg.compare(0, kOptionPrefix.size(), kOptionPrefix) != 0) {
      kept.push_back(arg);
      continue;
    }
    const bool last = i + 1 == args.size();

    // Options without a value.
    if (arg == "--netplay-rollback" || arg == "--netplay-delay-sync") {
      next.rollback = arg == "--netplay-rollback" ? 1 : 0;
      mode_given = true;
      next.enabled = 1;
      continue;
    }
    if (arg == "--netplay-relay") {
      next.relay = 1;
      next.enabled = 1;
      continue;
    }

    static constexpr std::string_view kValueOptions[] = {
        "--netplay-device",  "--netplay-view",  "--netplay-resume", "--netplay-checkpoint",
        "--netplay-bind",    "--netplay-peer",  "--netplay-seat",   "--netplay-session",
        "--netplay-players", "--netplay-delay", "--netplay-ports"};
    const bool known =
        std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) != std::end(kValueOptions);
    // An option left without a value reads as one that wants a value, also
    // when it is not one of ours.
    if (last) throw std::invalid_argument("missing value for " + arg);
    if (!known) throw std::invalid_argument("unknown option " + arg);
    const std::string& value = args[++i];

    if (arg == "--netplay-device") {
      if (value == "cable") {
        next.device = 0;
      } else if (value == "wireless") {
        next.device = 1;
      } else {
        throw std::invalid_argument("netplay device must be cable or wireless");
      }
      if (!device_supported(next))
        throw std::invalid_argument("game does not support the selected serial device");
    } else if (arg == "--netplay-view") {
      next.view = parse_gba_netplay_view(value);
      validate_gba_netplay_view(next.view, next.view_policy);
    } else if (arg == "--netplay-resume") {
      next.resume = value;
    } else if (arg == "--netplay-checkpoint") {
      next.checkpoint = value;
    } else {
      // Every remaining option asks for a match.
      next.enabled = 1;
      if (arg == "--netplay-bind") {
        next.bind = value;
        bind_given = true;
      } else if (arg == "--netplay-peer") {
        next.peer = value;
      } else if (arg == "--netplay-seat") {
        next.seat = number_of(arg, value);
        seat_given = true;
      } else if (arg == "--netplay-session") {
        next.session = number_of(arg, value);
        session_given = true;
      } else if (arg == "--netplay-players") {
        next.players = number_of(arg, value);
      } else if (arg == "--netplay-delay") {
        next.delay = number_of(arg, value);
      } else {
        port_count = parse_ports(arg, value, &next.ports);
        ports_given = true;
      }
    }
  }

  if (next.enabled != 0) {
    if (!mode_given) next.rollback = gba_netplay_default_rollback(next.players) ? 1 : 0;
    if (!bind_given || !seat_given || !session_given) {
      throw std::invalid_argument("direct netplay requires bind, seat and session");
    }
    if (ports_given && port_count != next.players) {
      throw std::invalid_argument("--netplay-ports must name one port per player");
    }
    validate_gba_netplay_launch(next);
  }

  launch = std::move(next);
  args = std::move(kept);
}

void validate_gba_netplay_launch(const GbaNetplayLaunch& launch) {
  validate_gba_netplay_view(launch.view, launch.view_policy);
  if (!device_supported(launch))
    throw std::invalid_argument("game does not support the selected serial device");
  if (launch.capability < 2 || launch.capability > 4) {
    throw std::invalid_argument("game multiplayer capability must be two to four consoles");
  }
  if (launch.players < 2 || launch.players > launch.capability) {
    throw std::invalid_argument("this game links " + capability_range(launch.capability) + " consoles");
  }
  if (launch.device == 1 && launch.players != 2) {
    throw std::invalid_argument("wireless adapter sessions are qualified for two consoles only");
  }
  for (std::uint32_t a = 0; a < launch.players; ++a) {
    bool distinct = launch.ports[a] < launch.players;
    for (std::uint32_t b = 0; b < a; ++b) distinct = distinct && launch.ports[b] != launch.ports[a];
    if (!distinct) throw std::invalid_argument("netplay seats must map to distinct cable ports");
  }

  const std::uint32_t transport = gba_netplay_transport(launch);
  bool valid =
      launch.enabled != 0 && launch.seat < launch.players && launch.session != 0 && launch.delay >= 2 &&
      launch.delay <= 20 && launch.prediction >= 6 && launch.prediction <= 16 && !launch.bind.empty() &&
      launch.bind.size() <= kMaxAddress && launch.peer.size() <= kMaxAddress && !launch.game_id.empty() &&
      launch.game_id.size() <= kMaxGameId && hex_digest(launch.build_digest) && hex_digest(launch.aux_digest);
  if (!launch.peer.empty()) {
    // The hub is the one that names no peer.
    valid = valid && transport != kGbaNetplayLanHub;
  } else {
    // Only a direct or hub seat 0 may wait for its peer.
    valid = valid && transport != kGbaNetplayRelay && launch.seat == 0;
  }
  if (!valid) throw std::invalid_argument(kInvalidLaunch);
}

std::string gba_netplay_seat_identity(const GbaNetplayLaunch& launch) {
  std::string identity;
  const std::uint32_t seats = std::min<std::uint32_t>(launch.players, launch.ports.size());
  for (std::uint32_t s = 0; s < seats; ++s) {
    if (s != 0) identity += ':';
    identity += std::to_string(launch.ports[s]);
  }
  return identity;
}

std::uint32_t gba_netplay_transport(const GbaNetplayLaunch& launch) {
  if (launch.relay != 0) return kGbaNetplayRelay;
  if (launch.players <= 2) return kGbaNetplayDirect;
  return launch.seat == 0 ? kGbaNetplayLanHub : kGbaNetplayLanToHub;
}

bool gba_netplay_default_rollback(std::uint32_t players) { return players <= 2; }

}  // namespace korvane
