#include "multiplayer/gba_session_config.h"

#include <set>

namespace korvane {

namespace {

constexpr std::size_t kCartridgeIdentityLength = 40;
constexpr std::size_t kMaxCablePorts = 4;

bool refuse(std::string* error, const char* message) {
  if (error != nullptr) *error = message;
  return false;
}

// Lower-case hexadecimal only: the identity is the digest as the program
// prints it, and an upper-case copy would name the same cartridge twice.
bool valid_cartridge_identity(const std::string& identity) {
  if (identity.size() != kCartridgeIdentityLength) return false;
  for (const char c : identity) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool validate_session_config(const GbaSessionConfig& config, std::string* error) {
  if (config.machines.empty()) return refuse(error, "session has no machines");

  std::set<std::uint32_t> ids;
  for (const GbaMachineDescriptor& machine : config.machines) {
    if (!ids.insert(machine.id).second) return refuse(error, "duplicate machine ID");
    if (machine.program_identity.empty()) return refuse(error, "missing program identity");
    if (machine.boot_source > static_cast<std::uint8_t>(GbaBootSource::single_pak_multiboot))
      return refuse(error, "unknown boot source");
    if (machine.boot_source == static_cast<std::uint8_t>(GbaBootSource::cartridge) &&
        !valid_cartridge_identity(machine.cartridge_identity))
      return refuse(error, "invalid cartridge identity");
  }

  // One serial port per machine, whichever group claims it.
  std::set<std::uint32_t> attached;
  for (const GbaLinkGroup& link : config.links) {
    if (link.medium > static_cast<std::uint8_t>(GbaLinkMedium::wireless))
      return refuse(error, "unknown link medium");
    if (link.machines.size() < 2) return refuse(error, "link needs at least two machines");
    if (link.medium == static_cast<std::uint8_t>(GbaLinkMedium::cable) &&
        link.machines.size() > kMaxCablePorts)
      return refuse(error, "a GBA cable has at most four ports");
    for (const std::uint32_t id : link.machines) {
      if (ids.count(id) == 0) return refuse(error, "link names a missing machine");
      if (!attached.insert(id).second) return refuse(error, "serial port attached twice");
    }
  }

  std::set<std::uint32_t> seated;
  for (const std::uint32_t id : config.input_seats) {
    if (ids.count(id) == 0) return refuse(error, "input seat names a missing machine");
    if (!seated.insert(id).second) return refuse(error, "machine has duplicate input seats");
  }
  return true;
}

bool validate_multiplayer_mvp(const GbaSessionConfig& config, std::string* error) {
  if (!validate_session_config(config, error)) return false;

  const std::size_t machines = config.machines.size();
  if (machines < 2 || machines > 4 || config.input_seats.size() != machines || config.links.size() != 1)
    return refuse(error, "multiplayer session requires two to four machines, one input seat each");
  const GbaLinkGroup& link = config.links.front();
  if (link.machines.size() != config.input_seats.size())
    return refuse(error, "every machine must share the selected serial medium");
  if (link.medium == static_cast<std::uint8_t>(GbaLinkMedium::wireless) && machines != 2)
    return refuse(error, "wireless adapter sessions are qualified for two machines only");

  const GbaMachineDescriptor& first = config.machines.front();
  for (const GbaMachineDescriptor& machine : config.machines) {
    if (machine.boot_source != static_cast<std::uint8_t>(GbaBootSource::cartridge))
      return refuse(error, "Single-Pak multiboot is not implemented");
    if (machine.program_identity != first.program_identity ||
        machine.cartridge_identity != first.cartridge_identity)
      return refuse(error, "cross-version cartridge linking is not implemented");
  }
  return true;
}

bool validate_cable_mvp(const GbaSessionConfig& config, std::string* error) {
  if (!validate_multiplayer_mvp(config, error)) return false;
  if (config.links.front().medium != static_cast<std::uint8_t>(GbaLinkMedium::cable))
    return refuse(error, "session is not a link cable");
  return true;
}

}  // namespace korvane
