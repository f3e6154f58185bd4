// Recording the player's keys to a text file and replaying them.
//
// The file ("# korvane-keyinput-v1") holds one event per line, "<frame>,0x<keys>":
// the emulated frame and the 10-bit KEYINPUT value (a set bit is a released
// key) that holds from that frame on. Recording writes the first frame's keys
// and then a line for every change; a replay sets the host keys to each
// event's value once the frame counter reaches its frame. While a replay runs
// it owns the keys: the window's keys and the game's synthesized keys are
// not applied, so the console sees exactly what the file says.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gba {
class GbaIo;
}

namespace korvane {

struct InputTraceEvent {
  std::uint64_t frame = 0;
  std::uint16_t keys = 0x3FF;
};

// One event line: decimal frame, ",0x", hexadecimal keys of at most 0x3FF;
// trailing blanks (a carriage return too) are allowed, nothing else.
std::optional<InputTraceEvent> parse_input_trace_line(std::string_view line);

enum class InputTraceStatus {
  ok,
  invalid_line,  // `bad_line` holds the line
  no_events,
};

// A whole replay file's text: empty lines and lines starting with '#' are
// skipped, every other line must be an event whose frame is not smaller than
// the previous event's (equal frames are allowed; the later one wins).
InputTraceStatus parse_input_trace(std::string_view text, std::vector<InputTraceEvent>* events,
                                   std::string* bad_line);

class InputReplay {
 public:
  explicit InputReplay(std::vector<InputTraceEvent> events) : events_(std::move(events)) {}

  // The host keys of the newest event whose frame has been reached; none
  // before the first event's frame. The position only moves forward, so a
  // state loaded from an earlier frame keeps the keys of the events already
  // passed.
  std::optional<std::uint16_t> keys_at(std::uint64_t frame);

  std::size_t size() const { return events_.size(); }

 private:
  std::vector<InputTraceEvent> events_;
  std::size_t index_ = 0;
};

class InputRecord {
 public:
  InputRecord() = default;
  ~InputRecord();
  InputRecord(const InputRecord&) = delete;
  InputRecord& operator=(const InputRecord&) = delete;

  // Creates (truncates) the file and writes the two header lines; false
  // when it cannot be created.
  bool open(const std::string& path);

  // The keys the console composes from the host keys (all released while
  // they are blocked) and the synthesized keys.
  static std::uint16_t effective_keys(const gba::GbaIo& io);

  // Writes "<frame>,0x<keys>" for the first call and whenever the effective
  // keys changed since the last line written, flushed at once.
  void record(std::uint64_t frame, const gba::GbaIo& io);

 private:
  std::FILE* file_ = nullptr;
  bool written_ = false;
  std::uint16_t last_ = 0;
};

// The start-up of both features from the two switches' values (null or empty
// means off). Prints the run's error line and returns false when the two are
// set together, the record file cannot be created, or the replay file cannot
// be read, has a bad line or no events; otherwise prints the enabling line
// (unless quiet) and fills `record` or `replay`.
bool start_input_traces(const char* record_path, const char* replay_path, bool quiet,
                        std::optional<InputRecord>* record, std::optional<InputReplay>* replay);

}  // namespace korvane
