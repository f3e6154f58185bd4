// The two outputs at the end of a session: the session report, a one-line
// JSON file in "diagnostics" under the current folder with the touch layer's
// diagnostics and the game's own report (the newest eight are kept), and the
// exit dumps, opt-in files written once when the run ends (the self-heal
// proposal and coverage summary, the fingerprint ring, the IRQ and SWI logs
// and a raw copy of IWRAM).
#pragma once

#include <cstddef>
#include <string>

#include "app/run_options.h"

namespace gba {
class GbaBus;
}

namespace korvane {

// Appends `size` bytes of `text` to `report`; the text sink handed to the
// launch record's session-report callback. Nothing happens for a null
// report or text.
void append_report_text(std::string* report, const char* text, std::size_t size);

// The same appending in the form of the debug command hook's sink, whose
// context is the reply string: it collects the replies of the launch
// record's `tcp_command` hook.
void append_reply_text(void* reply, const char* text, std::size_t size);

// Writes one session report when the launch record has an input hook or a
// session-report callback and KORVANE_SESSION_DIAGNOSTICS is on, then keeps
// only the eight newest reports. `reason` is "exit", "background" or
// "terminating" and goes into the file name and the text as it is; `frame`
// is the video unit's frame counter. Failures are reported on standard
// error and never thrown.
void write_session_diagnostics(const RunOptions& options, const char* reason, unsigned long long frame);

// The exit dumps in their order: the self-heal files at the paths fixed at
// start-up, then KORVANE_FP_SAVE, KORVANE_IRQ_LOG, KORVANE_SWI_LOG and
// KORVANE_IWRAM_DUMP (any value, even empty, switches a dump on and is its
// path). Each dump reports itself on one flushed line; a failed one never
// stops the others.
void write_exit_dumps(const gba::GbaBus& bus);

}  // namespace korvane
