// The memory trace over the machine's own memories: which regions a window
// registers and what each step writes.
#include "app/memory_trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gba/memory/gba_bus.h"
#include "support/child_process.h"

namespace korvane {
namespace {

using korvane::test::read_text;
using korvane::test::TempDir;

std::vector<std::uint32_t> registered_bases(const MemoryTrace& trace) {
  std::vector<std::uint32_t> bases;
  for (const TraceRegion& region : trace.regions()) bases.push_back(region.base);
  return bases;
}

TEST(MemoryTrace, WindowRegistersOnlyTheRegionsItOverlaps) {
  const struct {
    std::uint64_t lo;
    std::uint64_t hi;
    std::vector<std::uint32_t> bases;
  } cases[] = {
      {0, 0xFFFFFFFF, {0x02000000, 0x03000000, 0x04000000, 0x05000000, 0x06000000, 0x07000000}},
      {0x03000010, 0x03000010, {0x03000000}},
      // The last byte of EWRAM and the first of IWRAM.
      {0x0203FFFF, 0x03000000, {0x02000000, 0x03000000}},
      // Just past EWRAM, just before IWRAM: nothing.
      {0x02040000, 0x02FFFFFF, {}},
      {0x07000400, 0xFFFFFFFF, {}},
  };
  TempDir dir;
  auto bus = std::make_unique<gba::GbaBus>();
  for (const auto& c : cases) {
    MemoryTrace trace;
    ASSERT_TRUE(trace.open({(dir / "t.jsonl").string(), c.lo, c.hi}));
    trace.add_bus_regions(*bus);
    EXPECT_EQ(registered_bases(trace), c.bases) << std::hex << c.lo << ".." << c.hi;
  }
}

TEST(MemoryTrace, OneAddressWindowReportsOnlyThatByteAfterThePrimingStep) {
  TempDir dir;
  auto bus = std::make_unique<gba::GbaBus>();
  MemoryTrace trace;
  const std::string path = (dir / "t.jsonl").string();
  ASSERT_TRUE(trace.open({path, 0x03000010, 0x03000010}));
  trace.add_bus_regions(*bus);

  // Before the first step: the first step only takes its copy.
  bus->iwram[0x10] = 0x05;
  bus->iwram[0x11] = 0x06;
  trace.wram_trace_frame();
  EXPECT_EQ(read_text(path), "");

  bus->iwram[0x10] = 0x07;
  bus->iwram[0x11] = 0x08;  // beside the window: compared, not written
  bus->ewram[0] = 0x01;     // not registered
  trace.wram_trace_frame();
  trace.wram_trace_frame();  // nothing changed
  bus->iwram[0x10] = 0x00;
  trace.wram_trace_frame();
  // Read while the trace is open: every step is flushed.
  EXPECT_EQ(read_text(path),
            "{\"f\":1,\"adr\":\"0x03000010\",\"old\":\"0x05\",\"val\":\"0x07\"}\n"
            "{\"f\":3,\"adr\":\"0x03000010\",\"old\":\"0x07\",\"val\":\"0x00\"}\n");
  EXPECT_EQ(trace.steps(), 4u);
}

TEST(MemoryTrace, ChangesAreWrittenInRegionAndAddressOrder) {
  TempDir dir;
  std::vector<std::uint8_t> low(300, 0), high(16, 0);
  MemoryTrace trace;
  const std::string path = (dir / "t.jsonl").string();
  ASSERT_TRUE(trace.open({path, 0, 0xFFFFFFFF}));
  trace.add_trace_region(0x02000000, low.data(), low.size());
  trace.add_trace_region(0x07000000, high.data(), high.size());
  trace.wram_trace_frame();
  // Changes in several compared chunks, one at the region's very end.
  low[299] = 0xAA;
  low[0] = 0x11;
  low[64] = 0x22;
  high[15] = 0xFF;
  trace.wram_trace_frame();
  EXPECT_EQ(read_text(path),
            "{\"f\":1,\"adr\":\"0x02000000\",\"old\":\"0x00\",\"val\":\"0x11\"}\n"
            "{\"f\":1,\"adr\":\"0x02000040\",\"old\":\"0x00\",\"val\":\"0x22\"}\n"
            "{\"f\":1,\"adr\":\"0x0200012b\",\"old\":\"0x00\",\"val\":\"0xaa\"}\n"
            "{\"f\":1,\"adr\":\"0x0700000f\",\"old\":\"0x00\",\"val\":\"0xff\"}\n");
}

}  // namespace
}  // namespace korvane
