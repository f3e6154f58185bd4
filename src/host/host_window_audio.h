// The window's audio device: the steps of opening, closing and background
// suspension that touch it, and the state it keeps in the window's backend.
// Until the audio output bridge is built these are stand-ins: the window has
// no device, `audio_enabled` is false and every step does nothing.
#pragma once

namespace korvane {

struct HostWindowAudio {};

namespace host_window_audio {

// Opens the device for `audio_hz` at the end of the window's opening; a
// failure leaves the window without sound and is never fatal.
void open(HostWindowAudio& audio, int audio_hz);
// Closes the device and releases the bridge; the first audio step of close.
void close(HostWindowAudio& audio);
// Pauses the device while the application is in the background.
void pause_for_background(HostWindowAudio& audio);
// Restarts the device when the application is back in the foreground.
void resume_after_background(HostWindowAudio& audio);

}  // namespace host_window_audio
}  // namespace korvane
