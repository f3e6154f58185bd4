// cpu_mips: guest instructions per second of the whole machine, interpreted
// and translated, on the CPU benchmark cartridge (tests/fixtures/cpu_bench/).
//
// build/korvane runs the cartridge headless and uncapped, once with the
// reference interpreter forced and once through its translated program
// (strict, so a dispatch miss stops the run rather than let the interpreter
// time part of it). By default each engine runs long enough to last about
// a second or more, its frame count taken from a first run of 300 frames, so
// that a difference of a fifth is not lost in the noise; a count on the
// command line gives both that many frames instead. Each run dumps its
// state at exit; the cartridge's round count and its checksum after a fixed
// round (the same in both runs, which end at different points) come from
// EWRAM. Every round of the cartridge runs the same number of instructions,
// which this program counts once by stepping the image on the reference
// interpreter over plain memory. Prints
//   cpu_bench interpreted_frames=N translated_frames=M insns_per_round=K
//   interpreted_rounds=R translated_rounds=R
//   interpreted_mips=... translated_mips=... checksum=0x... translated_checksum=0x...
//   cpu_bench guest_insns_per_frame=... interpreted_advances_per_frame=...
//   interpreted_slices_per_frame=... interpreted_event_slices_per_frame=...
//   translated_advances_per_frame=... translated_slices_per_frame=...
//   translated_event_slices_per_frame=...
// (the first and the last three each on one line), the last line holding
// the figures that do not depend on the host: the guest instructions of a
// frame, and the device advances, slices and slices that ended with an
// event of a frame in each engine. Exits 1 when the two checksums differ.
//
//   cpu_mips [FRAMES]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/bus.h"
#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"
#include "demo_run.h"
#include "platform/platform.h"

namespace {

constexpr int kFirstFrames = 300;
constexpr double kMinimumSeconds = 1.0;
constexpr uint32_t kRoundsOffset = 0x3FF04;  // in EWRAM
constexpr uint32_t kChecksumOffset = 0x3FF08;
constexpr uint32_t kCheckRound = 256;  // CHECK_ROUND of the cartridge
constexpr uint32_t kRoundsAddress = 0x02000000 + kRoundsOffset;
constexpr uint32_t kRomBase = 0x08000000;
constexpr uint64_t kCalibrationLimit = 50'000'000;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payloads of a state file by section tag.
std::map<std::string, std::vector<uint8_t>> state_sections(const std::vector<uint8_t>& state) {
  std::map<std::string, std::vector<uint8_t>> sections;
  constexpr size_t kHeader = 52;
  size_t at = kHeader;
  while (state.size() >= kHeader && at + 8 <= state.size()) {
    const std::string tag(reinterpret_cast<const char*>(state.data() + at), 4);
    const uint32_t length = le32(state, at + 4);
    at += 8;
    if (length > state.size() - at) break;
    sections[tag].assign(state.begin() + static_cast<std::ptrdiff_t>(at),
                         state.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return sections;
}

// ROM, EWRAM and IWRAM as plain memory; everything else reads 0 and drops
// writes (the cartridge touches no I/O). Counts the writes of the round
// counter.
class PlainBus final : public armv4t::Bus {
 public:
  explicit PlainBus(std::vector<uint8_t> rom) : rom_(std::move(rom)), ewram_(0x40000), iwram_(0x8000) {
    ask_timing = false;
  }
  uint64_t round_writes = 0;

  uint8_t read8(uint32_t a) override {
    const uint8_t* p = at(a, 1);
    return p ? *p : 0;
  }
  uint16_t read16(uint32_t a) override {
    uint16_t v = 0;
    if (const uint8_t* p = at(a, 2)) std::memcpy(&v, p, 2);
    return v;
  }
  uint32_t read32(uint32_t a) override {
    uint32_t v = 0;
    if (const uint8_t* p = at(a, 4)) std::memcpy(&v, p, 4);
    return v;
  }
  void write8(uint32_t a, uint8_t v) override { store(a, &v, 1); }
  void write16(uint32_t a, uint16_t v) override { store(a, &v, 2); }
  void write32(uint32_t a, uint32_t v) override {
    if (a == kRoundsAddress) ++round_writes;
    store(a, &v, 4);
  }

 private:
  uint8_t* at(uint32_t a, uint32_t size) {
    switch (a >> 24) {
      case 0x02:
        return &ewram_[a & 0x3FFFF & ~(size - 1)];
      case 0x03:
        return &iwram_[a & 0x7FFF & ~(size - 1)];
      case 0x08: {
        const uint32_t offset = (a - kRomBase) & ~(size - 1);
        return offset + size <= rom_.size() ? &rom_[offset] : nullptr;
      }
      default:
        return nullptr;
    }
  }
  void store(uint32_t a, const void* v, uint32_t size) {
    if ((a >> 24) != 0x02 && (a >> 24) != 0x03) return;
    std::memcpy(at(a, size), v, size);
  }

  std::vector<uint8_t> rom_;
  std::vector<uint8_t> ewram_;
  std::vector<uint8_t> iwram_;
};

// Instructions of one round: the count between the first and second writes
// of the round counter, checked against the next round.
std::optional<uint64_t> instructions_per_round(const std::filesystem::path& image) {
  std::vector<uint8_t> rom = read_file(image);
  if (rom.empty()) return std::nullopt;
  PlainBus bus(std::move(rom));
  armv4t::CPUState s{};
  s.cpsr.mode = armv4t::kModeSystem;
  s.r[13] = 0x03007F00;
  s.r[15] = kRomBase;
  uint64_t count = 0;
  uint64_t marks[4] = {};
  uint64_t seen = 0;
  while (count < kCalibrationLimit && seen < 4) {
    const uint32_t pc = s.r[15];
    const armv4t::Instr in = s.thumb ? armv4t::ThumbDecoder::decode(bus.read16(pc), pc)
                                     : armv4t::ArmDecoder::decode(bus.read32(pc), pc);
    const armv4t::StepResult r = armv4t::Interpreter::step(s, bus, in, nullptr);
    if (r != armv4t::StepResult::Sequential && r != armv4t::StepResult::Branch) return std::nullopt;
    ++count;
    if (bus.round_writes > seen) marks[seen++] = count;
  }
  // The first write is main's clearing of the counter.
  if (seen < 4) return std::nullopt;
  const uint64_t first = marks[2] - marks[1];
  const uint64_t second = marks[3] - marks[2];
  if (first != second) {
    std::fprintf(stderr, "cpu_mips: rounds differ in length (%llu and %llu instructions)\n",
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(second));
    return std::nullopt;
  }
  return first;
}

struct RunResult {
  double seconds = 0;
  uint32_t rounds = 0;
  uint32_t checksum = 0;
  int frames = 0;
  // The numbers of the run's standard output by name.
  std::map<std::string, double> values;

  double per_frame(const char* name) const {
    const auto it = values.find(name);
    return it == values.end() || frames <= 0 ? 0.0 : it->second / frames;
  }
};

std::optional<RunResult> run(const std::filesystem::path& work, const char* tag,
                             const std::string& environment, int frames) {
  namespace fs = std::filesystem;
  using korvane::bench::shell_quoted;
  const fs::path korvane =
      (fs::path(korvane::platform::executable_dir()) / ".." / "korvane").lexically_normal();
  const fs::path config = fs::path(KORVANE_FIXTURES_DIR) / "cpu_bench.run.toml";
  const fs::path save = work / (std::string(tag) + ".sav");
  const fs::path state = work / (std::string(tag) + ".state");
  std::error_code ec;
  fs::remove(save, ec);
  fs::remove(state, ec);
  const std::string command = "cd " + shell_quoted(work.string()) + " && " + environment + " " +
                              shell_quoted(korvane.string()) + " " + shell_quoted(config.string()) +
                              " --no-window --uncapped --frames " + std::to_string(frames) + " --save " +
                              shell_quoted(save.string()) + " --dump-state " + shell_quoted(state.string()) +
                              " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  RunResult result;
  result.frames = frames;
  bool timed = false;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    korvane::bench::add_numbers(text, result.values);
    if (text.rfind("bounded_run ", 0) != 0) continue;
    const size_t at = text.find("seconds=");
    if (at == std::string::npos) continue;
    result.seconds = std::strtod(text.c_str() + at + 8, nullptr);
    timed = result.seconds > 0;
  }
  const int status = pclose(pipe);
  if (!timed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto sections = state_sections(read_file(state));
  const auto bus = sections.find("BUS0");
  if (bus == sections.end() || bus->second.size() < kChecksumOffset + 4) return std::nullopt;
  result.checksum = le32(bus->second, kChecksumOffset);
  result.rounds = le32(bus->second, kRoundsOffset);
  return result;
}

// The run of `frames` frames, or when `frames` is 0 one that lasts about
// kMinimumSeconds or more, its frame count scaled from a first run.
std::optional<RunResult> timed_run(const std::filesystem::path& work, const char* tag,
                                   const std::string& environment, int frames) {
  if (frames > 0) return run(work, tag, environment, frames);
  const std::optional<RunResult> first = run(work, tag, environment, kFirstFrames);
  if (!first || first->seconds >= kMinimumSeconds) return first;
  // A margin over the estimate: start-up is part of neither figure.
  const double wanted = 1.2 * kMinimumSeconds * kFirstFrames / first->seconds;
  return run(work, tag, environment,
             std::max(kFirstFrames, static_cast<int>(std::ceil(wanted / 100.0)) * 100));
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 0;
  if (argc > 2 || (argc > 1 && frames <= 0)) {
    std::fprintf(stderr, "usage: cpu_mips [FRAMES]\n");
    return 2;
  }
  const std::optional<uint64_t> per_round =
      instructions_per_round(std::filesystem::path(KORVANE_FIXTURES_DIR) / "cpu_bench.gba");
  if (!per_round) {
    std::fprintf(stderr, "cpu_mips: cannot count the instructions of one round of cpu_bench.gba\n");
    return 1;
  }
  const std::filesystem::path work = korvane::bench::make_work_folder("cpu_mips");
  if (work.empty()) {
    std::fprintf(stderr, "cpu_mips: cannot create a work folder\n");
    return 1;
  }
  const std::optional<RunResult> interpreted =
      timed_run(work, "interpreted", "KORVANE_FORCE_INTERP=1", frames);
  const std::optional<RunResult> translated =
      timed_run(work, "translated", "KORVANE_STRICT_STATIC=1", frames);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!interpreted || !translated) {
    std::fprintf(stderr, "cpu_mips: the %s run failed\n", !interpreted ? "interpreted" : "translated");
    return 1;
  }
  if (interpreted->rounds < kCheckRound || translated->rounds < kCheckRound) {
    std::fprintf(stderr, "cpu_mips: fewer than %u rounds in %d and %d frames; give more frames\n",
                 kCheckRound, interpreted->frames, translated->frames);
    return 1;
  }
  auto mips = [&](const RunResult& r) {
    return static_cast<double>(r.rounds) * static_cast<double>(*per_round) / r.seconds / 1e6;
  };
  std::printf(
      "cpu_bench interpreted_frames=%d translated_frames=%d insns_per_round=%llu interpreted_rounds=%u "
      "translated_rounds=%u\n",
      interpreted->frames, translated->frames, static_cast<unsigned long long>(*per_round),
      interpreted->rounds, translated->rounds);
  std::printf("interpreted_mips=%.2f translated_mips=%.2f checksum=0x%08X translated_checksum=0x%08X\n",
              mips(*interpreted), mips(*translated), interpreted->checksum, translated->checksum);
  std::printf(
      "cpu_bench guest_insns_per_frame=%.0f interpreted_advances_per_frame=%.1f "
      "interpreted_slices_per_frame=%.1f interpreted_event_slices_per_frame=%.1f "
      "translated_advances_per_frame=%.1f translated_slices_per_frame=%.1f "
      "translated_event_slices_per_frame=%.1f\n",
      interpreted->per_frame("interpreted_insns"), interpreted->per_frame("device_advances"),
      interpreted->per_frame("device_slices"), interpreted->per_frame("device_event_slices"),
      translated->per_frame("device_advances"), translated->per_frame("device_slices"),
      translated->per_frame("device_event_slices"));
  return interpreted->checksum == translated->checksum ? 0 : 1;
}
