#include "app/input_trace.h"

#include <fstream>
#include <sstream>

#include "base/file_replace.h"
#include "gba/io/gba_io.h"

namespace korvane {

namespace {

constexpr std::uint16_t kAllReleased = 0x3FF;

// A replay file is read whole into its event list; far larger than any
// recording of a long session, small enough to refuse a wrong file quickly.
constexpr std::uint64_t kMaxReplayBytes = 256ull << 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::optional<InputTraceEvent> parse_input_trace_line(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  std::size_t at = 0;
  if (at >= line.size() || !is_digit(line[at])) return std::nullopt;
  std::uint64_t frame = 0;
  for (; at < line.size() && is_digit(line[at]); ++at) {
    const std::uint64_t digit = static_cast<std::uint64_t>(line[at] - '0');
    if (frame > (~std::uint64_t{0} - digit) / 10) return std::nullopt;
    frame = frame * 10 + digit;
  }
  if (line.substr(at, 3) != ",0x") return std::nullopt;
  at += 3;
  if (at >= line.size()) return std::nullopt;
  std::uint32_t keys = 0;
  for (; at < line.size(); ++at) {
    const int digit = hex_value(line[at]);
    if (digit < 0) return std::nullopt;
    keys = keys * 16 + static_cast<std::uint32_t>(digit);
    // Checked per digit, so a long run of digits cannot wrap back into range.
    if (keys > kAllReleased) return std::nullopt;
  }
  InputTraceEvent event;
  event.frame = frame;
  event.keys = static_cast<std::uint16_t>(keys);
  return event;
}

InputTraceStatus parse_input_trace(std::string_view text, std::vector<InputTraceEvent>* events,
                                   std::string* bad_line) {
  events->clear();
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A file written on another system ends its lines with a carriage
    // return; such a line is still empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::optional<InputTraceEvent> event = parse_input_trace_line(line);
    if (!event || (!events->empty() && event->frame < events->back().frame)) {
      if (bad_line != nullptr) *bad_line = std::string(line);
      events->clear();
      return InputTraceStatus::invalid_line;
    }
    events->push_back(*event);
  }
  return events->empty() ? InputTraceStatus::no_events : InputTraceStatus::ok;
}

std::optional<std::uint16_t> InputReplay::keys_at(std::uint64_t frame) {
  if (events_.empty()) return std::nullopt;
  while (index_ + 1 < events_.size() && events_[index_ + 1].frame <= frame) ++index_;
  if (events_[index_].frame > frame) return std::nullopt;
  return events_[index_].keys;
}

InputRecord::~InputRecord() {
  if (file_ != nullptr) std::fclose(file_);
}

bool InputRecord::open(const std::string& path) {
  if (file_ != nullptr) std::fclose(file_);
  written_ = false;
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) return false;
  std::fputs("# korvane-keyinput-v1\n# frame,keyinput_active_low\n", file_);
  std::fflush(file_);
  return true;
}

std::uint16_t InputRecord::effective_keys(const gba::GbaIo& io) {
  const std::uint16_t host = io.host_keys_blocked ? kAllReleased : io.host_keys;
  return static_cast<std::uint16_t>(host & io.synth_keys & kAllReleased);
}

void InputRecord::record(std::uint64_t frame, const gba::GbaIo& io) {
  if (file_ == nullptr) return;
  const std::uint16_t keys = effective_keys(io);
  if (written_ && keys == last_) return;
  std::fprintf(file_, "%llu,0x%04X\n", static_cast<unsigned long long>(frame), keys);
  std::fflush(file_);
  written_ = true;
  last_ = keys;
}

bool start_input_traces(const char* record_path, const char* replay_path, bool quiet,
                        std::optional<InputRecord>* record, std::optional<InputReplay>* replay) {
  const bool recording = record_path != nullptr && *record_path != '\0';
  const bool replaying = replay_path != nullptr && *replay_path != '\0';
  if (recording && replaying) {
    std::fprintf(stderr,
                 "[korvane:runtime] KORVANE_INPUT_RECORD and KORVANE_INPUT_REPLAY are mutually exclusive\n");
    return false;
  }
  if (recording) {
    record->emplace();
    if (!(*record)->open(record_path)) {
      record->reset();
      std::fprintf(stderr, "[korvane:runtime] could not create input trace %s\n", record_path);
      return false;
    }
    if (!quiet) std::printf("input_record=ENABLED path=\"%s\"\n", record_path);
    return true;
  }
  if (replaying) {
    // A folder, a FIFO or a device is no trace file; it is refused before
    // it is opened.
    std::ifstream in;
    const bool usable = base::check_input_file(replay_path, kMaxReplayBytes, nullptr);
    if (usable) in.open(replay_path, std::ios::binary);
    std::ostringstream text;
    if (usable && in.is_open()) text << in.rdbuf();
    if (!usable || !in.is_open() || in.bad()) {
      std::fprintf(stderr, "[korvane:runtime] could not open input trace %s\n", replay_path);
      return false;
    }
    std::vector<InputTraceEvent> events;
    std::string bad_line;
    switch (parse_input_trace(text.str(), &events, &bad_line)) {
      case InputTraceStatus::invalid_line:
        std::fprintf(stderr, "[korvane:runtime] invalid input trace line: %s\n", bad_line.c_str());
        return false;
      case InputTraceStatus::no_events:
        std::fprintf(stderr, "[korvane:runtime] input trace has no events: %s\n", replay_path);
        return false;
      case InputTraceStatus::ok:
        break;
    }
    if (!quiet) std::printf("input_replay=ENABLED path=\"%s\" events=%zu\n", replay_path, events.size());
    replay->emplace(std::move(events));
    return true;
  }
  if (!quiet) std::printf("input_replay=DISABLED\n");
  return true;
}

}  // namespace korvane
