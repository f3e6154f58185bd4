// libFuzzer harness for the link cable's "GLNK" loader and the simulation
// archive reader, both of which read bytes a peer sends. The bytes go to
// load_state of cables of two to four ports, once with every port attached
// to a machine and once with the last port left off, and then, as they are,
// to a reader that visits one record of every archive primitive.
//
// A refused blob must leave the cable exactly as it was, an accepted one must
// save back to exactly the bytes given, and after an accepted one no port may
// report its next event further away than the longest transfer there is, nor
// may any machine's schedule disagree with its port.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/link/gba_link_hub.h"
#include "gba/link/simulation_archive.h"
#include "gba/machine.h"

namespace {

// The machines outlive every input: building one costs its memories.
gba::Machine& machine(std::size_t i) {
  static std::unique_ptr<gba::Machine> machines[gba::GbaLinkHub::kMaxPorts];
  if (!machines[i]) machines[i] = std::make_unique<gba::Machine>();
  return *machines[i];
}

void check_cable(std::span<const std::uint8_t> bytes, std::uint64_t ports, bool all_attached) {
  gba::GbaLinkHub hub(ports);
  const std::uint64_t wired = all_attached ? ports : ports - 1;
  for (std::uint64_t i = 0; i < wired; ++i) machine(i).attach_serial(&hub.endpoint(i));

  const std::vector<std::uint8_t> before = hub.save_state();
  std::string error;
  const bool loaded = hub.load_state(bytes, &error);
  const std::vector<std::uint8_t> after = hub.save_state();
  if (!loaded) {
    if (after != before || error != "invalid cable snapshot or wiring mismatch") std::abort();
  } else {
    if (after.size() != bytes.size() || !std::equal(after.begin(), after.end(), bytes.begin())) std::abort();
    const std::uint32_t longest = gba::GbaLinkHub::kTransferCycles[2];
    for (std::uint64_t i = 0; i < ports; ++i) {
      const std::uint32_t d = hub.endpoint(i).cycles_until_event();
      if (d != 0xFFFFFFFF && d > longest) std::abort();
    }
  }
  for (std::uint64_t i = 0; i < wired; ++i) {
    if (!machine(i).schedule_matches_devices()) std::abort();
    machine(i).attach_serial(nullptr);
  }
}

struct Record {
  bool flag = false;
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int16_t i16 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::vector<std::uint8_t> blob;
  std::uint8_t table[16] = {};
};

void read_record(std::span<const std::uint8_t> bytes) {
  gba::SimulationArchive<true> a(bytes);
  Record r;
  try {
    a.value(r.flag);
    a.value(r.u8);
    a.value(r.i8);
    a.value(r.u16);
    a.value(r.i16);
    a.value(r.u32);
    a.value(r.i32);
    a.value(r.u64);
    a.value(r.i64);
    a.vector(r.blob, 64);
    a.region(r.table, sizeof r.table);
    a.text_identity("korvane");
  } catch (const std::invalid_argument&) {
  }
  if (a.position > bytes.size() || r.blob.size() > 64) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (std::uint64_t ports = 2; ports <= gba::GbaLinkHub::kMaxPorts; ++ports) {
    check_cable(bytes, ports, true);
    check_cable(bytes, ports, false);
  }
  read_record(bytes);
  return 0;
}
