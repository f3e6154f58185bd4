// Fingerprint stream comparison (gfp_diff and the equivalence checks) on
// hand-made "GFP1" streams, and the tool's output and exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "translator/gfp_compare.h"

namespace korvane {
namespace {

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

GfpRecord record(uint64_t i) {
  GfpRecord r;
  r.cycles = 1000 + 3 * i;
  r.pc = 0x08000100 + 4 * static_cast<uint32_t>(i);
  r.cpsr = 0x1F;
  for (uint32_t k = 0; k < 16; ++k) r.r[k] = k * 0x01010101u + static_cast<uint32_t>(i);
  return r;
}

std::string stream(const std::vector<GfpRecord>& records, uint64_t count_field, uint32_t magic = kGfpMagic,
                   uint32_t record_size = kGfpRecordSize) {
  std::string s;
  put32(s, magic);
  put32(s, record_size);
  put64(s, count_field);
  for (const GfpRecord& r : records) {
    put64(s, r.cycles);
    put32(s, r.pc);
    put32(s, r.cpsr);
    for (uint32_t v : r.r) put32(s, v);
  }
  return s;
}

std::string stream(const std::vector<GfpRecord>& records) { return stream(records, records.size()); }

std::vector<GfpRecord> records(size_t n) {
  std::vector<GfpRecord> out;
  for (size_t i = 0; i < n; ++i) out.push_back(record(i));
  return out;
}

bool compare(const std::string& a, const std::string& b, GfpComparison* c, std::string* error) {
  std::istringstream sa(a), sb(b);
  return gfp_compare_streams(sa, a.size(), "a.gfp", sb, b.size(), "b.gfp", c, error);
}

TEST(GfpDiff, EqualStreamsCompareOverTheCommonLength) {
  // Longer than one read batch, with the shorter stream deciding the length.
  const std::vector<GfpRecord> a = records(5000);
  const std::vector<GfpRecord> b(a.begin(), a.begin() + 4500);
  GfpComparison c;
  std::string error;
  ASSERT_TRUE(compare(stream(a), stream(b), &c, &error)) << error;
  EXPECT_EQ(c.records_a, 5000u);
  EXPECT_EQ(c.records_b, 4500u);
  EXPECT_EQ(c.compared, 4500u);
  EXPECT_EQ(c.up_to_cycle, record(4499).cycles);
  EXPECT_EQ(c.divergences, 0u);
  EXPECT_EQ(gfp_report(c), "records=5000,4500 compared=4500 up_to_cycle=14497 divergences=0\n");
}

TEST(GfpDiff, ReportsTheFirstDivergenceWithBothRecordsAsCsvRows) {
  std::vector<GfpRecord> a = records(10);
  std::vector<GfpRecord> b = a;
  b[4].r[3] ^= 1;    // a register
  b[7].cycles += 1;  // a cycle count
  GfpComparison c;
  std::string error;
  ASSERT_TRUE(compare(stream(a), stream(b), &c, &error)) << error;
  EXPECT_EQ(c.divergences, 2u);
  EXPECT_EQ(c.first_index, 4u);
  EXPECT_EQ(gfp_csv_row(4, c.first_a),
            "4,1012,0x08000110,0x0000001F,0x00000004,0x01010105,0x02020206,0x03030307,0x04040408,0x05050509,"
            "0x0606060A,0x0707070B,0x0808080C,0x0909090D,0x0A0A0A0E,0x0B0B0B0F,0x0C0C0C10,0x0D0D0D11,"
            "0x0E0E0E12,0x0F0F0F13");
  const std::string report = gfp_report(c);
  EXPECT_NE(report.find("divergences=2\n"), std::string::npos) << report;
  EXPECT_NE(report.find("a: " + gfp_csv_row(4, a[4]) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("b: " + gfp_csv_row(4, b[4]) + "\n"), std::string::npos) << report;
}

TEST(GfpDiff, BadHeadersAndLengthsAreRefusedBeforeComparing) {
  const std::vector<GfpRecord> two = records(2);
  const std::string good = stream(two);
  struct Case {
    std::string a;
    const char* expected;
  };
  const Case cases[] = {
      {good.substr(0, 10), "a.gfp: too short"},
      {stream(two, 2, 0x31504646), "a.gfp: not a GFP1"},
      {stream(two, 2, kGfpMagic, 64), "a.gfp: record size 64"},
      {stream(two, 3), "a.gfp: header says 3 records"},
      {stream(two, 1), "a.gfp: header says 1 records"},
      {good + "x", "a.gfp: header says 2 records"},
      {stream(two, 0xFFFFFFFFFFFFFFFFull), "a.gfp: header says"},
  };
  for (const Case& c : cases) {
    GfpComparison out;
    out.compared = 77;
    std::string error;
    EXPECT_FALSE(compare(c.a, good, &out, &error)) << c.expected;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(out.compared, 77u);
  }
}

std::string run_tool(const std::string& args, int* status) {
  korvane::test::ToolRun run = korvane::test::run_command(std::string(GFP_DIFF_PATH) + " " + args + " 2>&1");
  *status = run.status;
  return std::move(run.out);
}

TEST(GfpDiff, ToolExitsZeroOnlyWithoutDivergence) {
  const std::string dir = ::testing::TempDir();
  const std::string pa = dir + "/gfp_a.gfp", pb = dir + "/gfp_b.gfp", pc = dir + "/gfp_c.gfp";
  std::vector<GfpRecord> other = records(3);
  other[2].pc += 2;
  std::ofstream(pa, std::ios::binary) << stream(records(3));
  std::ofstream(pb, std::ios::binary) << stream(records(3));
  std::ofstream(pc, std::ios::binary) << stream(other);
  int status = -1;
  EXPECT_EQ(run_tool(pa + " " + pb, &status), "records=3,3 compared=3 up_to_cycle=1006 divergences=0\n");
  EXPECT_EQ(status, 0);
  const std::string diverged = run_tool(pa + " " + pc, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(diverged.find("divergences=1\nfirst_divergence=2\n"), std::string::npos) << diverged;
  run_tool(pa + " " + dir + "/missing.gfp", &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace korvane
