// The diagnostic recorder's view of the one machine a run drives: the
// sixteen callbacks of DiagnosticReplayHost filled from the bus, the video
// unit, the runtime's timing and call-return state, the snapshot container
// and the overlay loader.
//
// Everything here runs on the emulation thread; the adapter prints nothing
// itself, its errors go back through the callbacks' results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "debug/diagnostic_replay.h"
#include "persist/snapshot.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace korvane {

class InputComposer;

// What the callbacks reach; the pointers must outlive the host record.
struct RecorderHostParts {
  gba::GbaBus* bus = nullptr;
  gba::GbaPpu* ppu = nullptr;
  // The seat's input composer: a replayed frame's keys go through it.
  InputComposer* input = nullptr;
  // A fresh snapshot context of the session for every save or load.
  std::function<debug::SnapshotContext()> snapshot_context;
  // The run's frame-sync counter; set to the loaded frame by a load.
  std::uint64_t* frame_sync = nullptr;
  // Resets the frame pacer when the run paces; may be empty.
  std::function<void()> reset_pacer;
  // Empties the rewind history with its next capture at the given frame;
  // may be empty when the run keeps none.
  std::function<void(std::uint64_t)> clear_rewind;
  // Puts a view geometry into effect (nothing when it already is); may be
  // empty when the run has no view to change.
  std::function<void(const ViewGeometry&)> apply_view_geometry;
};

DiagnosticReplayHost make_recorder_host(const RecorderHostParts& parts);

// Keys as the recorder writes them: lower-case hex, one space between keys.
std::string overlay_key_text(const std::vector<std::uint64_t>& keys);

// Reads overlay key text (hex keys, each with an optional "0x", separated by
// spaces); false on any other character.
bool parse_overlay_key_text(const std::string& text, std::vector<std::uint64_t>* keys);

// The scheduling state as "%llu %llu %llu %llu %lld" and back; the parse
// restores nothing unless all five values are read.
std::string timing_text();
bool apply_timing_text(const std::string& text);

}  // namespace korvane
