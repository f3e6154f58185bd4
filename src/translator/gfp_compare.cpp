/*
 * Decides whether two recorded runs match by walking their files in lockstep, one batch at a time.
 * Both headers must pass their checks before a record is decoded, and a record present in only one
 * file is left uncompared. The path version opens and sizes the files, then hands them to the
 * stream version, which collects its counts in a local result. The text functions turn that result
 * into a report and reuse the CSV row format for the two records at the first difference.
 */
#include "translator/gfp_compare.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <vector>

namespace korvane {
namespace {

// Builds the value from single bytes, lowest first, so the result depends on neither the host's
// byte order nor the alignment of p: bytes 78 56 34 12 give 0x12345678.
uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t get_u64(const unsigned char* p) { return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }

// Leaves the stream just past the header, where the batch loop starts reading. Here error must not
// be null; the caller passes its own string and copies it out only if it was given one.
bool read_header(std::istream& in, uint64_t size, const std::string& name, uint64_t* count,
                 std::string* error) {
  unsigned char h[kGfpHeaderSize];
  if (size < kGfpHeaderSize || !in.read(reinterpret_cast<char*>(h), kGfpHeaderSize)) {
    *error = name + ": too short for a GFP1 header";
    return false;
  }
  if (get_u32(h) != kGfpMagic) {
    *error = name + ": not a GFP1 fingerprint file";
    return false;
  }
  if (get_u32(h + 4) != kGfpRecordSize) {
    *error = name + ": record size " + std::to_string(get_u32(h + 4)) + ", expected 80";
    return false;
  }
  *count = get_u64(h + 8);
  const uint64_t body = size - kGfpHeaderSize;
  // Dividing the body, rather than multiplying the count, keeps a huge count in the header from
  // overflowing. With 80-byte records, a body of 160 bytes and a count of 3 fails because 160 / 80
  // is 2.
  if (body % kGfpRecordSize != 0 || body / kGfpRecordSize != *count) {
    *error = name + ": header says " + std::to_string(*count) + " records but the file holds " +
             std::to_string(body) + " bytes of records";
    return false;
  }
  return true;
}

GfpRecord decode(const unsigned char* p) {
  GfpRecord r;
  r.cycles = get_u64(p);
  r.pc = get_u32(p + 8);
  r.cpsr = get_u32(p + 12);
  for (int i = 0; i < 16; ++i) r.r[i] = get_u32(p + 16 + 4 * i);
  return r;
}

}  // namespace

bool gfp_compare_streams(std::istream& a, uint64_t size_a, const std::string& name_a, std::istream& b,
                         uint64_t size_b, const std::string& name_b, GfpComparison* out, std::string* error) {
  GfpComparison c;
  std::string message;
  // A is checked first and B only if A passes, so when both are bad the message names A.
  if (!read_header(a, size_a, name_a, &c.records_a, &message) ||
      !read_header(b, size_b, name_b, &c.records_b, &message)) {
    if (error) *error = message;
    return false;
  }
  const uint64_t common = std::min(c.records_a, c.records_b);
  constexpr uint64_t kBatch = 4096;
  std::vector<unsigned char> ba(kBatch * kGfpRecordSize), bb(kBatch * kGfpRecordSize);
  for (uint64_t at = 0; at < common;) {
    // The last batch may be short: 10000 common records are read as 4096, 4096 and 1808.
    const uint64_t n = std::min(kBatch, common - at);
    const std::streamsize bytes = static_cast<std::streamsize>(n * kGfpRecordSize);
    if (!a.read(reinterpret_cast<char*>(ba.data()), bytes) ||
        !b.read(reinterpret_cast<char*>(bb.data()), bytes)) {
      // B is not read once A has failed, so a stream A that is still good means the failure was in
      // B.
      if (error) *error = "read error in " + (a ? name_b : name_a);
      return false;
    }
    for (uint64_t k = 0; k < n; ++k) {
      const GfpRecord ra = decode(ba.data() + k * kGfpRecordSize);
      const GfpRecord rb = decode(bb.data() + k * kGfpRecordSize);
      if (!(ra == rb)) {
        // Only the first difference keeps its index and records; the loop runs on so that the
        // total covers the whole common length.
        if (c.divergences++ == 0) {
          c.first_index = at + k;
          c.first_a = ra;
          c.first_b = rb;
        }
      }
      // Set for differing records too, so it tells how far the comparison went, not how far the
      // runs agreed.
      c.up_to_cycle = ra.cycles;
    }
    at += n;
    c.compared = at;
  }
  *out = c;
  return true;
}

bool gfp_compare_files(const std::string& path_a, const std::string& path_b, GfpComparison* out,
                       std::string* error) {
  // Opening at the end lets tellg give the size; both streams must be rewound before the header is
  // read.
  std::ifstream a(path_a, std::ios::binary | std::ios::ate);
  std::ifstream b(path_b, std::ios::binary | std::ios::ate);
  if (!a || !b) {
    if (error) *error = "cannot open " + (a ? path_b : path_a);
    return false;
  }
  const std::streamoff size_a = a.tellg();
  const std::streamoff size_b = b.tellg();
  if (size_a < 0 || size_b < 0) {
    if (error) *error = "cannot size " + (size_a < 0 ? path_a : path_b);
    return false;
  }
  a.seekg(0);
  b.seekg(0);
  return gfp_compare_streams(a, static_cast<uint64_t>(size_a), path_a, b, static_cast<uint64_t>(size_b),
                             path_b, out, error);
}

std::string gfp_csv_row(uint64_t index, const GfpRecord& record) {
  // The longest row, with two 20-digit numbers and eighteen hex fields, needs 239 characters and
  // the terminator, so n stays inside the buffer.
  char buf[320];
  int n = std::snprintf(buf, sizeof buf, "%" PRIu64 ",%llu,0x%08X,0x%08X", index,
                        static_cast<unsigned long long>(record.cycles), record.pc, record.cpsr);
  for (uint32_t v : record.r) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ",0x%08X", v);
  return buf;
}

std::string gfp_report(const GfpComparison& c) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "records=%" PRIu64 ",%" PRIu64 " compared=%" PRIu64 " up_to_cycle=%" PRIu64
                " divergences=%" PRIu64 "\n",
                c.records_a, c.records_b, c.compared, c.up_to_cycle, c.divergences);
  std::string text = buf;
  if (c.divergences) {
    text += "first_divergence=" + std::to_string(c.first_index) + "\n";
    text += "a: " + gfp_csv_row(c.first_index, c.first_a) + "\n";
    text += "b: " + gfp_csv_row(c.first_index, c.first_b) + "\n";
  }
  return text;
}

}  // namespace korvane
