// What a rollback costs on a large state: two qlnk_peer processes on
// 127.0.0.1 play a match with a forced mispredict every 5 remote rows and
// a 1,310,720-byte toy state (about two machines' session state), once per
// replay shape, and seat 0's timing figures are printed:
//
//   qlnk_replay shape=<incremental|inline> state_bytes=<n> episodes=<n>
//     resim_ticks=<n> replay_us_per_tick=<f> snap_save_us=<f>
//     snap_load_us=<f> digest_us=<f>
//
// A rollback replays up to 64 ticks within a few frames, saving a snapshot
// and a digest at each, so these are the figures that decide whether it
// fits. There is no threshold; the real session state is measured by the
// session-state and netplay-host benchmarks.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr unsigned kStateBytes = 1310720;
constexpr unsigned kTicks = 600;

std::string args(const char* shape, unsigned seat) {
  return std::string(QLNK_PEER_PATH) + " --mode rollback --slots 2 --seat " + std::to_string(seat) +
         " --bind 127.0.0.1:0 --ticks " + std::to_string(kTicks) + " --input-period 5 --state-bytes " +
         std::to_string(kStateBytes) + " --replay " + shape + " --timing --timeout-ms 90000";
}

std::string read_all(std::FILE* pipe) {
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  return text;
}

std::string field(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(" " + key + "=");
  if (at == std::string::npos) return "?";
  const std::size_t from = at + key.size() + 2;
  return text.substr(from, text.find_first_of(" \n", from) - from);
}

bool run(const char* shape) {
  const std::string seat0 = "QLNK_RB_FORCE_MISPREDICT=5 " + args(shape, 0) + " 2>/dev/null";
  std::FILE* first = popen(seat0.c_str(), "r");
  if (first == nullptr) return false;
  char line[128] = {};
  if (std::fgets(line, sizeof line, first) == nullptr || std::string(line).rfind("bound=", 0) != 0) {
    pclose(first);
    return false;
  }
  const std::string seat1 = args(shape, 1) +
                            " --peer 127.0.0.1:" + std::to_string(std::strtoul(line + 6, nullptr, 10)) +
                            " 2>/dev/null";
  std::FILE* second = popen(seat1.c_str(), "r");
  if (second == nullptr) {
    pclose(first);
    return false;
  }
  const std::string out1 = read_all(second);
  const std::string out0 = read_all(first);
  const int status1 = pclose(second);
  const int status0 = pclose(first);
  if (status0 != 0 || status1 != 0) {
    std::fprintf(stderr, "qlnk_replay: shape=%s a peer failed:\n%s%s", shape, out0.c_str(), out1.c_str());
    return false;
  }
  const std::string text = " " + out0;
  std::printf(
      "qlnk_replay shape=%s state_bytes=%u episodes=%s resim_ticks=%s replay_us_per_tick=%s snap_save_us=%s "
      "snap_load_us=%s digest_us=%s\n",
      shape, kStateBytes, field(text, "episodes").c_str(), field(text, "resim").c_str(),
      field(text, "replay_us_per_tick").c_str(), field(text, "snap_save_us").c_str(),
      field(text, "snap_load_us").c_str(), field(text, "digest_us").c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  bool ok = true;
  for (const char* shape : {"incremental", "inline"}) ok = run(shape) && ok;
  return ok ? 0 : 1;
}
