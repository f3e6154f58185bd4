#include "multiplayer/gba_netplay_front.h"

namespace korvane {

std::shared_ptr<GbaNetplayLaunch> make_gba_netplay_launch(const char*, const char*, const char*,
                                                          GbaNetplayInstanceFn) {
  return std::make_shared<GbaNetplayLaunch>();
}

void parse_gba_netplay_arguments(std::vector<std::string>&, GbaNetplayLaunch&) {}

}  // namespace korvane
