// The plain value that describes a multiplayer session before anything is
// built: the machines and what each one runs, the link medium that joins
// them, and which machine each input seat drives. The netplay match fills it,
// the session checks it with validate_multiplayer_mvp and keeps a copy, and
// every saved session state carries it as its manifest.
//
// The validators never throw and never change the configuration: they return
// false and write the one message of the first rule that fails (when given
// somewhere to write it), or return true and leave the error text alone.
// Identity texts are compared byte for byte, with no normalisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// How a machine gets its program (GbaMachineDescriptor::boot_source).
enum class GbaBootSource : std::uint8_t {
  // The machine boots its own cartridge.
  cartridge = 0,
  // The machine would receive its program over the link; structurally valid
  // but not supported by a session.
  single_pak_multiboot = 1,
};

// What joins the machines of a link group (GbaLinkGroup::medium).
enum class GbaLinkMedium : std::uint8_t {
  // The link cable (gba::GbaLinkHub).
  cable = 0,
  // The wireless adapter.
  wireless = 1,
};

struct GbaMachineDescriptor {
  // Unique within the session; machines are found by ID, never by position.
  std::uint32_t id = 0;
  // The guest program build the machine runs; never empty.
  std::string program_identity;
  // For a cartridge boot, the lower-case hexadecimal SHA-1 of the cartridge
  // image (40 characters); not examined for other boot sources.
  std::string cartridge_identity;
  // A GbaBootSource code.
  std::uint8_t boot_source = static_cast<std::uint8_t>(GbaBootSource::cartridge);
};

struct GbaLinkGroup {
  // A GbaLinkMedium code.
  std::uint8_t medium = static_cast<std::uint8_t>(GbaLinkMedium::cable);
  // Machine IDs; position i is port i of the medium (cable port or adapter).
  std::vector<std::uint32_t> machines;
};

struct GbaSessionConfig {
  // In session order: the order of the session's machines and of its state.
  std::vector<GbaMachineDescriptor> machines;
  std::vector<GbaLinkGroup> links;
  // One machine ID per input seat, in seat order.
  std::vector<std::uint32_t> input_seats;
};

// The structural rules every configuration must satisfy.
bool validate_session_config(const GbaSessionConfig& config, std::string* error);
// validate_session_config, then the subset a session supports: two to four
// machines from one cartridge build, one seat each, all on one medium, two
// at most on a wireless one.
bool validate_multiplayer_mvp(const GbaSessionConfig& config, std::string* error);
// validate_multiplayer_mvp, and the medium must be the cable.
bool validate_cable_mvp(const GbaSessionConfig& config, std::string* error);

}  // namespace korvane
