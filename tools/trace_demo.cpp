// trace_demo: drives the runtime's flight recorders without a machine, to
// show what a trace dump, an abort switch or a "GFP1" file looks like.
//
//   trace_demo --branches N              record N branch events, dump the 10 newest
//   trace_demo --fingerprints M --gfp F  record M fingerprints, save them to F
//
// The abort switches apply as in a real run, e.g.
//   KORVANE_ABORT_AFTER_BRANCHES=2 trace_demo --branches 5
//
// Like the recorders themselves it reports on standard error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: trace_demo [--branches N] [--fingerprints M [--gfp PATH]]\n"
               "  --branches N      record N branch events at made-up addresses, then dump the 10 newest\n"
               "  --fingerprints M  record M instruction fingerprints\n"
               "  --gfp PATH        save the fingerprints as a GFP1 file\n");
}

std::optional<uint32_t> parse_count(const char* text) {
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// A made-up guest loop: Thumb code in ROM branching forwards, registers that
// change from step to step, and a few cycles per instruction.
void step_guest(uint32_t i) {
  g_cpu.cpsr = 0x6000003F;
  for (uint32_t r = 0; r < 13; ++r) g_cpu.R[r] = i * 0x10u + r;
  g_cpu.R[13] = 0x03007F00;
  g_cpu.R[14] = 0x08000101;
  g_cpu.R[15] = 0x08000200 + 4 * (i % 64);
  g_runtime_cycles += 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<uint32_t> branches;
  std::optional<uint32_t> fingerprints;
  const char* gfp_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(arg, "--branches") == 0 || std::strcmp(arg, "--fingerprints") == 0) {
      auto n = parse_count(value);
      if (!n) {
        std::fprintf(stderr, "trace_demo: %s needs a count from 0 to %u, got '%s'\n", arg, UINT32_MAX,
                     value ? value : "");
        return 2;
      }
      (arg[2] == 'b' ? branches : fingerprints) = *n;
      ++i;
    } else if (std::strcmp(arg, "--gfp") == 0) {
      if (!value || !*value) {
        std::fprintf(stderr, "trace_demo: --gfp needs a file path\n");
        return 2;
      }
      gfp_path = value;
      ++i;
    } else {
      std::fprintf(stderr, "trace_demo: unknown option '%s'\n", arg);
      usage(stderr);
      return 2;
    }
  }
  if (!branches && !fingerprints) {
    usage(stderr);
    return 2;
  }
  if (gfp_path && !fingerprints) {
    std::fprintf(stderr, "trace_demo: --gfp saves fingerprints; give --fingerprints M as well\n");
    return 2;
  }

  runtime_init(nullptr);
  runtime_trace_reset();

  if (branches) {
    // What the debug server does when it switches tracing on at run time.
    g_runtime_trace_enabled = 1;
    for (uint32_t i = 0; i < *branches; ++i) {
      step_guest(i);
      runtime_trace_event(korvane::kTraceBranch, g_cpu.R[15], g_cpu.R[15] + 0x40, 0, 0);
    }
    runtime_trace_dump_recent(10);
  }

  if (fingerprints) {
    g_runtime_insn_trace = 1;
    for (uint32_t i = 0; i < *fingerprints && g_runtime_insn_trace; ++i) {
      step_guest(i);
      runtime_insn_fp();
    }
    if (!g_runtime_insn_trace) {
      std::fprintf(stderr, "trace_demo: the fingerprint ring could not be allocated\n");
      return 1;
    }
    std::fprintf(stderr, "trace_demo: %u fingerprint(s) held\n", runtime_fp_count());
    if (gfp_path) {
      if (runtime_fp_count() == 0) {
        std::fprintf(stderr, "trace_demo: no fingerprints to save; %s not written\n", gfp_path);
        return 0;
      }
      const uint32_t saved = runtime_fp_save_file(gfp_path);
      if (saved == 0) {
        std::fprintf(stderr, "trace_demo: cannot write %s\n", gfp_path);
        return 1;
      }
      std::fprintf(stderr, "trace_demo: saved %u fingerprint(s) to %s\n", saved, gfp_path);
    }
  }

  runtime_shutdown();
  return 0;
}
