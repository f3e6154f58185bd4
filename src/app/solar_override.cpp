#include "app/solar_override.h"

#include <cstdio>

namespace korvane {

int g_solar_override_step = -1;
std::uint8_t (*g_solar_game_provider)() = nullptr;

std::uint8_t solar_host_brightness() {
  if (g_solar_override_step >= 0 && g_solar_override_step < static_cast<int>(kSolarSteps.size())) {
    return kSolarSteps[static_cast<std::size_t>(g_solar_override_step)];
  }
  return g_solar_game_provider != nullptr ? g_solar_game_provider() : 0;
}

void reset_solar_override(std::uint8_t (*provider)()) {
  g_solar_override_step = -1;
  g_solar_game_provider = provider;
}

void apply_solar_keys(bool brighter, bool dimmer, bool live) {
  if (live) {
    g_solar_override_step = -1;
    std::printf("solar_override=off (%s)\n",
                g_solar_game_provider != nullptr ? "game provider resumes" : "no provider, sensor dark");
    std::fflush(stdout);
    return;
  }
  if (brighter == dimmer) return;
  constexpr int kLast = static_cast<int>(kSolarSteps.size()) - 1;
  if (g_solar_override_step < 0) {
    g_solar_override_step = brighter ? 0 : kLast;
  } else if (brighter) {
    g_solar_override_step = g_solar_override_step < kLast ? g_solar_override_step + 1 : kLast;
  } else {
    g_solar_override_step = g_solar_override_step > 0 ? g_solar_override_step - 1 : 0;
  }
  std::printf("solar_level=%d/9 brightness=%u (override; SolarLive releases)\n", g_solar_override_step + 1,
              static_cast<unsigned>(kSolarSteps[static_cast<std::size_t>(g_solar_override_step)]));
  std::fflush(stdout);
}

}  // namespace korvane
