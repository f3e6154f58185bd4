// The brightness the host gives the cartridge's solar sensor, and the
// player's override of it.
//
// The sensor asks a plain function for the brightness whenever the game
// resets it, so the override lives in process globals that the function
// reads. The player steps through nine levels with the brighter and dimmer
// keys; the live key hands the sensor back to the game's own provider (or
// to darkness when the game has none).
#pragma once

#include <array>
#include <cstdint>

namespace korvane {

// Brightness of override steps 1 to 9.
inline constexpr std::array<std::uint8_t, 9> kSolarSteps = {0, 8, 16, 24, 31, 63, 95, 127, 159};

// Index into kSolarSteps, or -1 while no override is set.
extern int g_solar_override_step;
// The game's own brightness, from the launch record; may be null.
extern std::uint8_t (*g_solar_game_provider)();

// The brightness the sensor samples: the override's step, else the game's
// provider, else 0.
std::uint8_t solar_host_brightness();

// Start of a run: no override, the given provider.
void reset_solar_override(std::uint8_t (*provider)());

// The frame's solar keys. The live key drops the override; otherwise
// exactly one of brighter and dimmer moves it one step (a first press picks
// the end away from the pressed direction, so the next press is visible).
// Each change is reported on standard output.
void apply_solar_keys(bool brighter, bool dimmer, bool live);

}  // namespace korvane
