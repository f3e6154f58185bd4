/*
 * Turns script text into a list of timed steps and plays such a list onto a sound unit. Parsing
 * builds a local list that reaches the caller only once every line has passed, and it guarantees
 * the time order that playback relies on. Playback alternates between running the unit up to a
 * step's cycle and applying that step, then runs out the remaining cycles. The sink is called
 * during these runs, after each tick that leaves frames to drain.
 */
#include "gba/audio/gba_audio_script.h"

#include <algorithm>
#include <optional>
#include <sstream>

namespace gba {

namespace {

constexpr std::uint32_t kFirstSoundOffset = 0x060;
constexpr std::uint32_t kLastSoundOffset = 0x0AF;
// The longest block handed to the sink; more frames of one rate come in
// further blocks.
constexpr std::uint32_t kBlockFrames = 2048;

// Decimal, or hexadecimal after "0x"/"0X"; the whole token must be the number
// and it must not exceed `max`.
std::optional<std::uint64_t> parse_number(const std::string& token, std::uint64_t max) {
  std::size_t i = 0;
  std::uint64_t base = 10;
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == token.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    std::uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, so neither the product nor the sum can wrap; the digit test comes
    // first because max - digit would wrap too. With max 255, "256" reaches value 25 and digit 6,
    // and 25 > (255 - 6) / 10 = 24 refuses it, while "255" passes with 25 <= 25.
    if (digit > max || value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Fills the step as it goes, so after a false return it may be half written and must be dropped.
bool parse_line(const std::vector<std::string>& words, AudioScriptStep& step, std::string& why) {
  if (words.size() < 2) {
    why = "expected CYCLE and an operation";
    return false;
  }
  const std::optional<std::uint64_t> cycle = parse_number(words[0], UINT64_MAX);
  if (!cycle) {
    why = "bad cycle \"" + words[0] + "\"";
    return false;
  }
  step.cycle = *cycle;
  const std::string& op = words[1];
  if (op == "overflow") {
    if (words.size() != 3) {
      why = "overflow takes one timer";
      return false;
    }
    const std::optional<std::uint64_t> timer = parse_number(words[2], 1);
    if (!timer) {
      why = "timer must be 0 or 1";
      return false;
    }
    step.kind = AudioScriptStep::Kind::kOverflow;
    step.offset = static_cast<std::uint32_t>(*timer);
    return true;
  }
  std::uint32_t width;
  if (op == "w8") {
    step.kind = AudioScriptStep::Kind::kWrite8;
    width = 1;
  } else if (op == "w16") {
    step.kind = AudioScriptStep::Kind::kWrite16;
    width = 2;
  } else if (op == "w32") {
    step.kind = AudioScriptStep::Kind::kWrite32;
    width = 4;
  } else {
    why = "unknown operation \"" + op + "\" (w8, w16, w32 or overflow)";
    return false;
  }
  if (words.size() != 4) {
    why = op + " takes an offset and a value";
    return false;
  }
  // The limit shrinks with the width so that the last byte written stays within 0xAF: w32 may
  // start no later than 0xAC, w16 no later than 0xAE.
  const std::optional<std::uint64_t> offset = parse_number(words[2], kLastSoundOffset + 1 - width);
  if (!offset || *offset < kFirstSoundOffset) {
    why = "offset \"" + words[2] + "\" is not a sound register (0x60-0xAF) for " + op;
    return false;
  }
  // Four bytes need their own case because shifting a 32-bit 1 by 32 is undefined; for w16 the
  // shift gives 65,535.
  const std::uint64_t max_value = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  const std::optional<std::uint64_t> value = parse_number(words[3], max_value);
  if (!value) {
    why = "value \"" + words[3] + "\" does not fit " + op;
    return false;
  }
  step.offset = static_cast<std::uint32_t>(*offset);
  step.value = static_cast<std::uint32_t>(*value);
  return true;
}

// The block is reused for each call, so a sink must copy whatever it wants to keep.
void drain_all(GbaAudio& audio, const AudioBlockSink& sink) {
  std::int16_t block[2 * kBlockFrames];
  std::uint32_t rate = 0;
  for (;;) {
    const std::uint32_t n = audio.drain_stereo_sample_block(block, kBlockFrames, rate);
    if (n == 0) return;
    sink(rate, block, n);
  }
}

// Advances the unit event by event, so the ring never overflows between
// drains.
void advance(GbaAudio& audio, std::uint64_t cycles, const AudioBlockSink& sink) {
  while (cycles > 0) {
    // Never zero, since the unit reports at least 1 cycle, so the loop always ends. From the start
    // of an event, 1,500 cycles run as 1,024, which publishes, and then 476, which stay in the
    // unit as part of the next event.
    const std::uint32_t step =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(cycles, audio.cycles_until_next_shared_event()));
    audio.tick(step);
    cycles -= step;
    drain_all(audio, sink);
  }
}

}  // namespace

bool parse_audio_script(const std::string& text, std::vector<AudioScriptStep>& steps, std::string& error) {
  steps.clear();
  std::vector<AudioScriptStep> parsed;
  std::istringstream lines(text);
  std::string line;
  unsigned number = 0;
  while (std::getline(lines, line)) {
    // Counted before blank and comment lines are skipped, so errors name the line of the text
    // itself.
    ++number;
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.empty()) continue;
    AudioScriptStep step;
    std::string why;
    if (!parse_line(words, step, why)) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    // Equal cycles are allowed; such steps are applied in script order.
    if (!parsed.empty() && step.cycle < parsed.back().cycle) {
      error = "line " + std::to_string(number) + ": cycle " + std::to_string(step.cycle) +
              " comes before the previous step";
      return false;
    }
    parsed.push_back(step);
  }
  steps = std::move(parsed);
  return true;
}

void play_audio_script(GbaAudio& audio, const std::vector<AudioScriptStep>& steps, std::uint64_t cycles,
                       const AudioBlockSink& sink) {
  std::uint64_t now = 0;
  for (const AudioScriptStep& step : steps) {
    // Later steps cannot be earlier, so the rest can be skipped. Stopping before now is updated
    // also keeps the final cycles - now from wrapping.
    if (step.cycle >= cycles) break;
    // Unsigned difference: a list built without the parser must also be in time order, or this
    // wraps to a huge run.
    advance(audio, step.cycle - now, sink);
    now = step.cycle;
    switch (step.kind) {
      case AudioScriptStep::Kind::kWrite8:
        audio.write_io8(step.offset, static_cast<std::uint8_t>(step.value));
        break;
      case AudioScriptStep::Kind::kWrite16:
        audio.write_io16(step.offset, static_cast<std::uint16_t>(step.value));
        break;
      case AudioScriptStep::Kind::kWrite32:
        audio.write_io32(step.offset, step.value);
        break;
      case AudioScriptStep::Kind::kOverflow:
        audio.timer_overflow(static_cast<int>(step.offset));
        break;
    }
  }
  advance(audio, cycles - now, sink);
}

}  // namespace gba
