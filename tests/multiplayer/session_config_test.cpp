// The session configuration's validators: one row per message, each checked
// against all three validators (a structural fault fails every one of them,
// a subset fault only the two that check the subset), and what a validator
// leaves behind: the configuration as it was, the error text untouched on
// success, nothing written through a null pointer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "multiplayer/gba_session_config.h"

namespace {

using korvane::GbaLinkGroup;
using korvane::GbaMachineDescriptor;
using korvane::GbaSessionConfig;

const std::string kCartridge = "0123456789abcdef0123456789abcdef01234567";

// Two machines from one cartridge build on a cable, one seat each.
GbaSessionConfig cable_pair() {
  GbaSessionConfig c;
  c.machines = {{7, "vorn-1.0", kCartridge, 0}, {3, "vorn-1.0", kCartridge, 0}};
  c.links = {{0, {7, 3}}};
  c.input_seats = {7, 3};
  return c;
}

void add_machine(GbaSessionConfig& c, std::uint32_t id) {
  c.machines.push_back({id, "vorn-1.0", kCartridge, 0});
  c.links[0].machines.push_back(id);
  c.input_seats.push_back(id);
}

bool same(const GbaSessionConfig& a, const GbaSessionConfig& b) {
  if (a.machines.size() != b.machines.size() || a.links.size() != b.links.size() ||
      a.input_seats != b.input_seats)
    return false;
  for (std::size_t i = 0; i < a.machines.size(); ++i) {
    const GbaMachineDescriptor& x = a.machines[i];
    const GbaMachineDescriptor& y = b.machines[i];
    if (x.id != y.id || x.program_identity != y.program_identity ||
        x.cartridge_identity != y.cartridge_identity || x.boot_source != y.boot_source)
      return false;
  }
  for (std::size_t i = 0; i < a.links.size(); ++i) {
    if (a.links[i].medium != b.links[i].medium || a.links[i].machines != b.links[i].machines) return false;
  }
  return true;
}

// Which validators a row fails: from `first` on (0 structural, 1 subset, 2
// cable, 3 none).
enum Level { kStructural = 0, kSubset = 1, kCable = 2, kPasses = 3 };

struct Row {
  const char* message;
  Level first;
  std::function<void(GbaSessionConfig&)> change;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"session has no machines", kStructural,
       [](GbaSessionConfig& c) {
         c.machines.clear();  // the bad link and seats are never looked at
         c.links[0].medium = 9;
         c.input_seats = {1, 1};
       }},
      {"duplicate machine ID", kStructural,
       [](GbaSessionConfig& c) {
         c.machines[1].id = 7;
         c.machines[1].program_identity.clear();  // the second one's identities come after
       }},
      {"missing program identity", kStructural,
       [](GbaSessionConfig& c) { c.machines[0].program_identity.clear(); }},
      {"unknown boot source", kStructural, [](GbaSessionConfig& c) { c.machines[1].boot_source = 2; }},
      {"invalid cartridge identity", kStructural,
       [](GbaSessionConfig& c) {
         c.machines[0].cartridge_identity = "0123456789ABCDEF0123456789ABCDEF01234567";
       }},
      {"invalid cartridge identity", kStructural,
       [](GbaSessionConfig& c) { c.machines[1].cartridge_identity = kCartridge.substr(1); }},
      {"invalid cartridge identity", kStructural,
       [](GbaSessionConfig& c) { c.machines[1].cartridge_identity = kCartridge + "0"; }},
      {"invalid cartridge identity", kStructural,
       [](GbaSessionConfig& c) { c.machines[1].cartridge_identity[5] = 'g'; }},
      {"unknown link medium", kStructural, [](GbaSessionConfig& c) { c.links[0].medium = 2; }},
      {"link needs at least two machines", kStructural,
       [](GbaSessionConfig& c) { c.links[0].machines = {7}; }},
      {"a GBA cable has at most four ports", kStructural,
       [](GbaSessionConfig& c) {
         for (std::uint32_t id = 20; id < 23; ++id) add_machine(c, id);
       }},
      {"link names a missing machine", kStructural,
       [](GbaSessionConfig& c) {
         c.links[0].machines = {7, 4};
       }},
      {"serial port attached twice", kStructural,
       [](GbaSessionConfig& c) {
         c.links[0].machines = {7, 7};
       }},
      {"serial port attached twice", kStructural,
       [](GbaSessionConfig& c) {
         c.links.push_back({1, {3, 7}});
       }},
      {"input seat names a missing machine", kStructural,
       [](GbaSessionConfig& c) {
         c.input_seats = {7, 5};
       }},
      {"machine has duplicate input seats", kStructural,
       [](GbaSessionConfig& c) {
         c.input_seats = {3, 3};
       }},
      {"multiplayer session requires two to four machines, one input seat each", kSubset,
       [](GbaSessionConfig& c) { c.links.clear(); }},
      {"multiplayer session requires two to four machines, one input seat each", kSubset,
       [](GbaSessionConfig& c) { c.input_seats = {7}; }},
      {"multiplayer session requires two to four machines, one input seat each", kSubset,
       [](GbaSessionConfig& c) {
         // Five on a wireless group pass the structure, not the subset.
         c.links[0].medium = 1;
         for (std::uint32_t id = 20; id < 23; ++id) add_machine(c, id);
       }},
      {"every machine must share the selected serial medium", kSubset,
       [](GbaSessionConfig& c) {
         add_machine(c, 9);
         c.links[0].machines.pop_back();
       }},
      {"wireless adapter sessions are qualified for two machines only", kSubset,
       [](GbaSessionConfig& c) {
         c.links[0].medium = 1;
         add_machine(c, 9);
       }},
      {"Single-Pak multiboot is not implemented", kSubset,
       [](GbaSessionConfig& c) {
         c.machines[1].boot_source = 1;
         c.machines[1].cartridge_identity.clear();  // not examined for a multiboot
       }},
      {"Single-Pak multiboot is not implemented", kSubset,
       [](GbaSessionConfig& c) {
         // Both tests of one descriptor come before the next descriptor.
         c.machines[0].boot_source = 1;
         c.machines[1].program_identity = "vorn-1.1";
       }},
      {"cross-version cartridge linking is not implemented", kSubset,
       [](GbaSessionConfig& c) { c.machines[1].program_identity = "vorn-1.1"; }},
      {"cross-version cartridge linking is not implemented", kSubset,
       [](GbaSessionConfig& c) { c.machines[1].cartridge_identity[39] = '8'; }},
      {"session is not a link cable", kCable, [](GbaSessionConfig& c) { c.links[0].medium = 1; }},
      {"", kPasses, [](GbaSessionConfig&) {}},
      {"", kPasses, [](GbaSessionConfig& c) { add_machine(c, 11), add_machine(c, 12); }},
      {"", kPasses,
       [](GbaSessionConfig& c) {
         c.machines[0].id = 0xFFFFFFFF;  // any ID, found by value
         c.links[0].machines[0] = 0xFFFFFFFF;
         c.input_seats = {3, 0xFFFFFFFF};
       }},
  };
  return table;
}

using Validator = bool (*)(const GbaSessionConfig&, std::string*);
const Validator kValidators[] = {korvane::validate_session_config, korvane::validate_multiplayer_mvp,
                                 korvane::validate_cable_mvp};

TEST(SessionConfig, EachRuleGivesItsOwnMessageAtEveryValidatorThatChecksIt) {
  int row_index = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(::testing::Message() << "row " << row_index++ << ": " << row.message);
    GbaSessionConfig config = cable_pair();
    row.change(config);
    const GbaSessionConfig before = config;
    for (int level = 0; level < 3; ++level) {
      SCOPED_TRACE(level);
      std::string error = "untouched";
      const bool expect_pass = level < row.first;
      EXPECT_EQ(kValidators[level](config, &error), expect_pass);
      EXPECT_EQ(error, expect_pass ? "untouched" : row.message);
      EXPECT_EQ(kValidators[level](config, nullptr), expect_pass);
      EXPECT_TRUE(same(config, before)) << "a validator never changes the configuration";
    }
  }
}

}  // namespace
