// The assist script: host actions (fast-forward on and off, state slots,
// rewind) that a run carries out by itself at given calls of the host-action
// step, as if the player had asked for them then. The text comes from
// KORVANE_ASSIST_SCRIPT, for example "120:save3;120:load3;300:rewind": tokens
// split at ';', each a pump number (which call of the host-action step, the
// first being 1), ':' and an action. Pump numbers never go down, so the
// events due at a call are always the next ones in the list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

enum class AssistKind : std::uint32_t {
  fast_on = 0,
  fast_off = 1,
  save = 2,
  load = 3,
  rewind = 4,
};

struct AssistScriptEvent {
  std::uint64_t pump = 0;
  AssistKind kind = AssistKind::fast_on;
  std::int32_t slot = 0;  // save and load: 1 to 10
  std::string action;     // the action text as written, for the event line
};

// Parses the whole script; false with the first bad token in `bad_token`.
bool parse_assist_script(std::string_view text, std::vector<AssistScriptEvent>* events,
                         std::string* bad_token);

// What the host-action step asks for in one call. It fills in what the
// player asked (the pumped save slot, load slot and rewind pulse, and the
// run's script fast-forward flag); the due script events change these as
// they would have been asked by the player, and the step then carries them
// out (0 means no slot).
struct AssistRequests {
  bool script_fast_forward = false;
  int save_slot = 0;
  int load_slot = 0;
  bool rewind = false;
};

class AssistScript {
 public:
  AssistScript() = default;
  explicit AssistScript(std::vector<AssistScriptEvent> events) : events_(std::move(events)) {}

  // The events not used yet whose pump number is at most `pump`, in order;
  // each is handed out once.
  std::span<const AssistScriptEvent> take_due(std::uint64_t pump);

  // The host-action step's script point for this call's pump counter: takes
  // the due events, applies each to `requests` in order and prints
  // "assist_script_event pump=N action=A" for it.
  void apply_due(std::uint64_t pump, AssistRequests& requests);

  std::size_t size() const { return events_.size(); }

 private:
  std::vector<AssistScriptEvent> events_;
  std::size_t next_ = 0;
};

// The start-up of the script from the switch's value (null or empty: no
// script). Prints "[korvane:runtime] invalid Assist script event: <token>"
// and returns false for a bad script; otherwise fills `script` and prints
// "assist_script=ENABLED events=N" unless quiet.
bool start_assist_script(const char* text, bool quiet, AssistScript* script);

}  // namespace korvane
