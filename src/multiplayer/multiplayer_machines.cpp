#include "multiplayer/multiplayer_machines.h"

#include <stdexcept>

#include "base/checksums.h"
#include "gba/memory/gba_bios.h"
#include "runtime/console.h"

namespace korvane {

std::unique_ptr<GbaMultiplayerSession> gba_netplay_prepare_session(const GbaNetplayLaunch& launch,
                                                                   const GbaNetplayBoot& boot,
                                                                   const RuntimeNativeProgram* program) {
  const gba::SaveType type = boot.save.type;
  if (type != gba::SaveType::Sram && type != gba::SaveType::Flash512 && type != gba::SaveType::Flash1M &&
      type != gba::SaveType::Eeprom)
    throw std::invalid_argument("netplay cartridge save type is not configured");
  if (boot.bios == nullptr || boot.rom == nullptr)
    throw std::invalid_argument("netplay asset verification failed");

  GbaSessionConfig config;
  GbaLinkGroup group;
  group.medium = launch.device;
  for (std::uint32_t i = 0; i < launch.players; ++i) {
    config.machines.push_back({i, launch.game_id, boot.rom_sha1, 0});
    group.machines.push_back(i);
    config.input_seats.push_back(i < launch.ports.size() ? launch.ports[i] : i);
  }
  config.links.push_back(std::move(group));
  auto session = std::make_unique<GbaMultiplayerSession>(std::move(config));
  session->slice_mode = true;
  session->link_lookahead = launch.link_lookahead;

  for (std::uint32_t id = 0; id < launch.players; ++id) {
    GbaInstance& m = session->machine(id);
    m.ppu().set_rasterization_enabled(false);
    m.bus().bios = boot.bios;
    m.machine().load_cartridge(boot.rom->data(), boot.rom->size());
    gba::GbaSave& save = m.bus().save;
    if (type == gba::SaveType::Sram)
      save.configure_sram(boot.save.size);
    else if (type == gba::SaveType::Eeprom)
      save.configure_eeprom(boot.save.size);
    else
      save.configure_flash(boot.save.size);
    m.console.set_program(program);
    if (launch.configure != nullptr) launch.configure(m);
  }
  return session;
}

std::string gba_netplay_run_identity(const GbaNetplayLaunch& launch, const GbaNetplayBoot& boot) {
  std::string text = launch.device == 1 ? "gba-wireless/1:" : "gba-cable/1:";
  text += launch.game_id + ":" + launch.build_digest + ":" + boot.rom_sha1 + ":" +
          (boot.bios != nullptr ? boot.bios->sha1_hex : std::string()) + ":" +
          std::to_string(static_cast<std::uint32_t>(boot.save.type)) + ":" + std::to_string(boot.save.size) +
          ":" + gba_netplay_seat_identity(launch) + ":native-lle";
  if (launch.link_lookahead != 0) text += ":link-lookahead=" + std::to_string(launch.link_lookahead);
  return text;
}

std::uint32_t gba_netplay_identity_word(const std::string& identity) {
  const base::Sha1Digest d = base::sha1(identity.data(), identity.size());
  const std::uint32_t word =
      static_cast<std::uint32_t>(d.bytes[0]) | static_cast<std::uint32_t>(d.bytes[1]) << 8 |
      static_cast<std::uint32_t>(d.bytes[2]) << 16 | static_cast<std::uint32_t>(d.bytes[3]) << 24;
  return word == 0 ? 1 : word;
}

}  // namespace korvane
