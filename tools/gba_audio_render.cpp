// gba_audio_render: plays a script of sound-register writes and timer
// overflows on a sound unit and writes what it hears as a WAV file, so a
// developer can listen to the unit.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gba/audio/gba_audio.h"
#include "gba/audio/gba_audio_script.h"
#include "gba/enhance/mod_audio.h"
#include "whole_file.h"

namespace {

// Plays a parsed script on a sound unit, gathers the 16-bit stereo blocks it delivers, and saves
// those of the final sample rate as a WAV file. main checks the options before it reads the
// script, and starts the overlay before playback because the block callback mixes it in as each
// block arrives. The helpers return false on failure and leave the printing to main, which exits
// with 2 for a bad command line and 1 for trouble with the script, overlay, sound or output.
constexpr double kCyclesPerSecond = 16777216.0;
// Keeps the WAV data below 4 GiB at the highest rate.
constexpr double kMaxSeconds = 600.0;

void usage() {
  std::fprintf(stderr,
               "usage: gba_audio_render SCRIPT OUT.wav [--seconds S] [--overlay-level N]\n"
               "\n"
               "Plays SCRIPT on a sound unit for S guest seconds (default 1) and writes the\n"
               "frames of the rate the script settles on as a 16-bit stereo WAV.\n"
               "With --overlay-level, a looping mod-audio clip of the constant N (-32768 to\n"
               "32767) plays from the start and is mixed into every block.\n"
               "\n"
               "SCRIPT has one step per line; '#' starts a comment:\n"
               "  CYCLE w8 OFFSET VALUE    byte write to I/O offset OFFSET (0x60-0xAF)\n"
               "  CYCLE w16 OFFSET VALUE   halfword write\n"
               "  CYCLE w32 OFFSET VALUE   word write; 0xA0 and 0xA4 queue a FIFO word\n"
               "  CYCLE overflow TIMER     timer 0 or 1 overflows once\n"
               "CYCLE counts guest cycles from the start (16,777,216 per second), in time\n"
               "order. Numbers are decimal or 0x hexadecimal.\n");
}

// Leaves `seconds` untouched on failure. The test is written as !(value > 0.0) so that NaN, for
// which every ordering comparison is false, is refused too; infinity falls to the upper limit.
bool parse_seconds(const char* text, double& seconds) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value > 0.0) || value > kMaxSeconds) return false;
  seconds = value;
  return true;
}

// Decimal only, unlike the numbers in a script: "0x10" stops at the x and is refused. The range is
// that of a 16-bit sample, so start_overlay can narrow the level without changing it.
bool parse_level(const char* text, int& level) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < -32768 || value > 32767) return false;
  level = static_cast<int>(value);
  return true;
}

// Starts a looping one-second clip of the constant `level` on the mod-audio
// overlay, so every block the unit drains carries it.
bool start_overlay(int level) {
  // 65536 samples registered at 65536 per second make the one second.
  const std::vector<std::int16_t> clip(65536, static_cast<std::int16_t>(level));
  const int slot =
      gba_mod_audio_register_pcm_s16_mono(clip.data(), static_cast<std::uint32_t>(clip.size()), 65536);
  // The calls run in this order and stop at the first failure; a slot of 0 counts as a failed
  // registration.
  return slot != 0 && gba_mod_audio_set_enabled(slot, 1) == 1 && gba_mod_audio_play(slot, 100, 1) == 1;
}

// Low byte first, as WAV requires, whatever the host's byte order: 0x1234 becomes 34 12. Bits
// above the low 16 are ignored.
void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

// The tag must have at least four characters; its terminating null is not written.
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

bool write_wav(const std::string& path, std::uint32_t rate, const std::vector<std::int16_t>& samples,
               std::string& error) {
  // Samples count left and right separately, so 100 frames are 200 samples and 400 bytes.
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  put_tag(out, "RIFF");
  // This size leaves out the tag and the size field itself: 44 header bytes less 8 is 36, plus the
  // data.
  put_u32(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 2);  // stereo
  put_u32(out, rate);
  // Bytes per second, at 4 bytes a frame: a rate of 32768 gives 131072.
  put_u32(out, rate * 4);
  put_u16(out, 4);
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, data_bytes);
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  // Closed on its own line so that the file is closed even after a short write. Buffered data may
  // fail only at this point, so the result counts as well.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    usage();
    return 2;
  }
  double seconds = 1.0;
  bool overlay = false;
  int overlay_level = 0;
  bool seen_seconds = false;
  for (int i = 3; i < argc; i += 2) {
    const bool is_seconds = std::strcmp(argv[i], "--seconds") == 0;
    const bool is_level = std::strcmp(argv[i], "--overlay-level") == 0;
    // `overlay` doubles as the seen flag for its option, because a level of 0 is valid and could
    // not mark it as absent.
    if ((!is_seconds && !is_level) || (is_seconds && seen_seconds) || (is_level && overlay) ||
        i + 1 >= argc) {
      usage();
      return 2;
    }
    if (is_seconds) {
      seen_seconds = true;
      if (!parse_seconds(argv[i + 1], seconds)) {
        std::fprintf(stderr, "gba_audio_render: --seconds needs a number above 0 and at most %.0f\n",
                     kMaxSeconds);
        return 2;
      }
    } else {
      overlay = true;
      if (!parse_level(argv[i + 1], overlay_level)) {
        std::fprintf(stderr, "gba_audio_render: --overlay-level needs a whole number from -32768 to 32767\n");
        return 2;
      }
    }
  }

  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!korvane::tools::read_whole_file(argv[1], bytes, error)) {
    std::fprintf(stderr, "gba_audio_render: %s\n", error.c_str());
    return 1;
  }
  std::vector<gba::AudioScriptStep> steps;
  if (!gba::parse_audio_script(std::string(bytes.begin(), bytes.end()), steps, error)) {
    std::fprintf(stderr, "gba_audio_render: %s: %s\n", argv[1], error.c_str());
    return 1;
  }

  // Frames are kept per run of one rate; the file gets the frames of the
  // rate the last block was drained at.
  struct Run {
    std::uint32_t rate;
    // Interleaved left and right, two entries per frame.
    std::vector<std::int16_t> samples;
  };
  std::vector<Run> runs;
  gba::GbaAudio audio(gba::GbaAudio::WithoutCapture{});
  if (overlay && !start_overlay(overlay_level)) {
    std::fprintf(stderr, "gba_audio_render: the overlay clip could not be started\n");
    return 1;
  }
  // Any fraction of a cycle is dropped. The count needs 64 bits: 600 seconds are 10,066,329,600
  // cycles.
  const auto cycles = static_cast<std::uint64_t>(seconds * kCyclesPerSecond);
  gba::play_audio_script(audio, steps, cycles,
                         [&runs](std::uint32_t rate, const std::int16_t* frames, std::uint32_t count) {
                           // Only the latest run is compared, so going from one rate to another
                           // and back makes three runs, not two.
                           if (runs.empty() || runs.back().rate != rate) runs.push_back({rate, {}});
                           std::vector<std::int16_t>& out = runs.back().samples;
                           // The block's start is kept as an index because the insert may move the
                           // buffer; the pointer is taken only afterwards.
                           const std::size_t at = out.size();
                           out.insert(out.end(), frames, frames + 2 * count);
                           // The block as the host would hear it: with nothing
                           // playing on the overlay it stays as it is.
                           gba_mod_audio_mix_stereo_at_rate(out.data() + at, count, rate);
                         });
  // Also guards the call to runs.back() below, which needs at least one run.
  if (runs.empty()) {
    std::fprintf(stderr, "gba_audio_render: the unit produced no frames\n");
    return 1;
  }

  const std::uint32_t rate = runs.back().rate;
  std::vector<std::int16_t> samples;
  for (const Run& run : runs) {
    // Earlier runs at the final rate are joined in time order and the others are left out, so the
    // file can be shorter than the time played.
    if (run.rate == rate) samples.insert(samples.end(), run.samples.begin(), run.samples.end());
  }
  int peak[2] = {0, 0};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Widened to int first, since the magnitude of -32768 does not fit in 16 bits. Even indexes
    // are left samples, odd ones right.
    const int magnitude = std::abs(static_cast<int>(samples[i]));
    if (magnitude > peak[i & 1]) peak[i & 1] = magnitude;
  }
  if (!write_wav(argv[2], rate, samples, error)) {
    std::fprintf(stderr, "gba_audio_render: %s\n", error.c_str());
    return 1;
  }
  std::printf("rate=%u frames=%zu peak_left=%d peak_right=%d\n", rate, samples.size() / 2, peak[0], peak[1]);
  return 0;
}
