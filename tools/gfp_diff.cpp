// gfp_diff: compares two instruction fingerprint files ("GFP1") over their
// common length. Exit 0 only when no compared record differs; 1 on a
// divergence, 2 on bad arguments or unreadable files.
#include <cstdio>
#include <string>

#include "translator/gfp_compare.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gfp_diff A.gfp B.gfp\n");
    return 2;
  }
  korvane::GfpComparison comparison;
  std::string error;
  if (!korvane::gfp_compare_files(argv[1], argv[2], &comparison, &error)) {
    std::fprintf(stderr, "gfp_diff: %s\n", error.c_str());
    return 2;
  }
  std::fputs(korvane::gfp_report(comparison).c_str(), stdout);
  return comparison.divergences == 0 ? 0 : 1;
}
