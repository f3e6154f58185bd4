// Comparison of two instruction fingerprint files ("GFP1"): the register
// file and cycle count before every translated instruction of two runs,
// compared record by record over their common length. The translated and
// interpreted runs of one program must give the same stream.
//
// The file layout is the one runtime_fp_save_file writes. The header and
// the file length are checked before any record is read;
// records are streamed, so two full rings need no more memory than a batch.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>

#include "runtime_iface/runtime_trace.h"

namespace korvane {

struct GfpRecord {
  uint64_t cycles = 0;
  uint32_t pc = 0;
  uint32_t cpsr = 0;
  std::array<uint32_t, 16> r{};
  bool operator==(const GfpRecord&) const = default;
};

struct GfpComparison {
  uint64_t records_a = 0;
  uint64_t records_b = 0;
  uint64_t compared = 0;
  uint64_t up_to_cycle = 0;  // cycles of the last compared record (of A)
  uint64_t divergences = 0;  // compared records that differ
  uint64_t first_index = 0;  // valid when divergences > 0
  GfpRecord first_a;
  GfpRecord first_b;
};

// Compares two streams of `size_a` and `size_b` bytes. False with a message
// naming `name_a` or `name_b` when a header or length is wrong or a read
// fails.
bool gfp_compare_streams(std::istream& a, uint64_t size_a, const std::string& name_a, std::istream& b,
                         uint64_t size_b, const std::string& name_b, GfpComparison* out, std::string* error);
bool gfp_compare_files(const std::string& path_a, const std::string& path_b, GfpComparison* out,
                       std::string* error);

// One record as the fingerprint CSV writes it:
// "%u,%llu,0x%08X,0x%08X" (index, cycles, pc, cpsr) and ",0x%08X" per R0..R15.
std::string gfp_csv_row(uint64_t index, const GfpRecord& record);

// What gfp_diff prints: "records=<a>,<b> compared=<n> up_to_cycle=<c>
// divergences=<d>", and at the first divergence its index and both records.
std::string gfp_report(const GfpComparison& comparison);

}  // namespace korvane
