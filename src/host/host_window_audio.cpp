// Stand-ins for the window's audio device: no device is opened, so there is
// nothing to pause, resume or close.
#include "host/host_window_audio.h"

#include "host/host_window.h"
#include "host/host_window_backend.h"

namespace korvane {

namespace host_window_audio {

void open(HostWindowAudio&, int) {}
void close(HostWindowAudio&) {}
void pause_for_background(HostWindowAudio&) {}
void resume_after_background(HostWindowAudio&) {}

}  // namespace host_window_audio

void HostWindow::set_audio_enabled(bool) {}

bool HostWindow::audio_enabled() const { return false; }

}  // namespace korvane
