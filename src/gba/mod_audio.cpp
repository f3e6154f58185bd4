#include "gba/mod_audio.h"

extern "C" void gba_mod_audio_on_savestate_load(void) {}
