// The mod-audio overlay's notice of a loaded state. The overlay itself (clips
// and streams mixed into the host's sound) is not part of this build yet, so
// a load has nothing to stop.
#pragma once

extern "C" {

// Called after every state file is loaded.
void gba_mod_audio_on_savestate_load(void);
}
