#include "runtime_iface/runtime_trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/memory_map.h"
#include "platform/env_switch.h"
#include "runtime_iface/fatal_stop.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/symbol_map.h"

namespace {

namespace env = korvane::env;
using korvane::kGfpHeaderSize;
using korvane::kGfpMagic;
using korvane::kGfpRecordSize;

constexpr uint32_t kDefaultDumpDepth = 160;
constexpr uint32_t kShortDumpDepth = 96;
constexpr uint32_t kHighReadStart = korvane::base::kSave.begin;

// The k-th oldest of the m newest entries of a ring whose next write goes to
// `write`. Every reader walks the rings in this order.
inline size_t ring_index(size_t write, size_t m, size_t k, size_t size) {
  return (write + size - m + k) % size;
}

uint32_t trace_enabled_from_env() {
  // The high-read abort is an on/off switch like the trace itself, so "0"
  // and the empty value leave tracing off too.
  if (env::on("KORVANE_RUNTIME_TRACE") || env::on("KORVANE_ABORT_ON_MEM_READ_HIGH")) return 1;
  static const char* const kImplied[] = {
      "KORVANE_TRACE_ON_DISPATCH_MISS", "KORVANE_ABORT_ON_BIOS_WRITE", "KORVANE_ABORT_ON_MEM_WRITE_ADDR",
      "KORVANE_ABORT_AFTER_BRANCHES",   "KORVANE_ABORT_ON_BRANCH_PC",
  };
  for (const char* name : kImplied)
    if (env::present(name)) return 1;
  return 0;
}

// ---- trace ring ----

struct TraceRing {
  RuntimeTraceEntry entries[korvane::kTraceRingSize];
  uint32_t write = 0;
  uint32_t count = 0;
  uint32_t seq = 0;
};
TraceRing g_trace{};

// " <name+0xOFF>" cut to 95 characters, or "" when the address has no name.
struct SymbolText {
  char text[96];
};

SymbolText code_symbol_text(uint32_t pc) {
  SymbolText out{};
  uint32_t offset = 0;
  if (const char* name = gba_symbol_lookup(pc, &offset))
    std::snprintf(out.text, sizeof out.text, " <%s+0x%X>", name, offset);
  return out;
}

SymbolText data_symbol_text(uint32_t address) {
  SymbolText out{};
  uint32_t offset = 0;
  if (const char* name = gba_data_symbol_lookup(address, &offset))
    std::snprintf(out.text, sizeof out.text, " <%s+0x%X>", name, offset);
  return out;
}

[[noreturn]] void dump_and_abort(uint32_t depth) {
  korvane::run_fatal_stop_exit_steps();
  runtime_trace_dump_recent(depth);
  std::fflush(stderr);
  std::abort();
}

// The abort switches, read from the environment together at the first
// event and then held, so the per-event path reads no environment. A bump
// of the environment module's cache generation (tests only) makes them read
// again.
struct AbortSwitches {
  uint32_t generation = 0;

  bool bios_write = false;

  std::optional<uint64_t> mem_write_addr;
  uint32_t dump_depth = kDefaultDumpDepth;
  uint64_t min_vblanks = 0;
  std::optional<uint64_t> mem_write_value;

  bool high_read = false;

  std::optional<uint64_t> branches_left;

  std::optional<uint64_t> branch_pc;
};
AbortSwitches g_switches;

[[gnu::noinline]] void read_abort_switches(AbortSwitches& s) {
  s.bios_write = env::present("KORVANE_ABORT_ON_BIOS_WRITE");
  s.mem_write_addr = env::unsigned_value("KORVANE_ABORT_ON_MEM_WRITE_ADDR");
  const auto depth = env::decimal_value("KORVANE_TRACE_DUMP_DEPTH");
  if (depth && *depth > 0) s.dump_depth = static_cast<uint32_t>(std::min<int64_t>(*depth, UINT32_MAX));
  const auto min_frame = env::decimal_value("KORVANE_ABORT_ON_MEM_WRITE_MIN_FRAME");
  if (min_frame && *min_frame > 0) s.min_vblanks = static_cast<uint64_t>(*min_frame);
  s.mem_write_value = env::unsigned_value("KORVANE_ABORT_ON_MEM_WRITE_VALUE");
  s.high_read = env::on("KORVANE_ABORT_ON_MEM_READ_HIGH");
  const auto n = env::decimal_value("KORVANE_ABORT_AFTER_BRANCHES");
  if (n && *n >= 0) s.branches_left = static_cast<uint64_t>(*n);
  s.branch_pc = env::unsigned_value("KORVANE_ABORT_ON_BRANCH_PC");
}

AbortSwitches& switches() {
  const uint32_t generation = env::cache_generation() + 1;
  if (g_switches.generation != generation) {
    g_switches = AbortSwitches{};
    g_switches.generation = generation;
    read_abort_switches(g_switches);
  }
  return g_switches;
}

void apply_abort_switches(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux) {
  AbortSwitches& s = switches();

  if (kind == korvane::kTraceMemWrite && korvane::base::in_bios(addr)) {
    if (s.bios_write) {
      std::fprintf(stderr,
                   "runtime_trace: generated BIOS-region write pc=0x%08X addr=0x%08X value=0x%08X width=%u\n",
                   pc, addr, value, aux);
      dump_and_abort(kShortDumpDepth);
    }
  }

  if (kind == korvane::kTraceMemWrite) {
    if (s.mem_write_addr && *s.mem_write_addr == addr && g_runtime_vblank_starts >= s.min_vblanks &&
        (!s.mem_write_value || *s.mem_write_value == value)) {
      std::fprintf(stderr,
                   "runtime_trace: mem-write-addr abort pc=0x%08X%s addr=0x%08X%s value=0x%08X width=%u "
                   "(vblanks=%llu)\n",
                   pc, code_symbol_text(pc).text, addr, data_symbol_text(addr).text, value, aux,
                   static_cast<unsigned long long>(g_runtime_vblank_starts));
      dump_and_abort(s.dump_depth);
    }
    return;
  }

  if (kind == korvane::kTraceMemRead && addr >= kHighReadStart) {
    if (s.high_read) {
      std::fprintf(stderr, "runtime_trace: high mem-read abort pc=0x%08X addr=0x%08X value=0x%08X width=%u\n",
                   pc, addr, value, aux);
      dump_and_abort(kDefaultDumpDepth);
    }
  }

  if (kind == korvane::kTraceBranch) {
    if (s.branches_left) {
      if (*s.branches_left == 0) {
        std::fprintf(stderr, "runtime_trace: branch abort at pc=0x%08X target=0x%08X\n", pc, addr);
        dump_and_abort(kShortDumpDepth);
      }
      --*s.branches_left;
    }
    if (s.branch_pc && *s.branch_pc == pc) {
      std::fprintf(stderr, "runtime_trace: branch-pc abort at pc=0x%08X target=0x%08X\n", pc, addr);
      dump_and_abort(kDefaultDumpDepth);
    }
  }
}

// ---- fingerprint ring ----

struct FingerprintRing {
  RuntimeFingerprintEntry* entries = nullptr;
  uint32_t capacity = korvane::kFingerprintRingSize;
  uint32_t write = 0;
  uint32_t count = 0;
  // KORVANE_FP_EVERY: only every n-th instruction is kept, so a long run of
  // a program that is busy every frame fits the ring; two runs that agree
  // instruction by instruction still give the same stream.
  uint32_t every = 1;
  uint32_t skipped = 0;
};
FingerprintRing g_fp;

bool fp_allocate() {
  // calloc leaves the untouched part of a large ring as unmapped zero pages.
  g_fp.entries =
      static_cast<RuntimeFingerprintEntry*>(std::calloc(g_fp.capacity, sizeof(RuntimeFingerprintEntry)));
  g_fp.write = 0;
  g_fp.count = 0;
  return g_fp.entries != nullptr;
}

// ---- IRQ and SWI logs ----

struct IrqLog {
  RuntimeIrqLogEntry* entries = nullptr;
  uint32_t write = 0;
  uint32_t count = 0;
};
IrqLog g_irq;

enum class SwiArming { Undecided, Armed, Disarmed };
struct SwiLog {
  RuntimeSwiLogEntry* entries = nullptr;
  SwiArming arming = SwiArming::Undecided;
  uint32_t write = 0;
  uint32_t count = 0;
};
SwiLog g_swi;

// ---- output files ----

// A diagnostic file that is either written whole or not left behind: a
// failed write removes the partial file and the caller reports 0 records.
class OutFile {
 public:
  OutFile(const char* path, const char* mode) : path_(path), file_(std::fopen(path, mode)) {}
  ~OutFile() {
    if (file_) {
      std::fclose(file_);
      std::remove(path_);
    }
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  explicit operator bool() const { return file_ != nullptr; }
  FILE* get() const { return file_; }

  // Closes the file; false (and the file removed) when anything failed.
  bool finish() {
    bool ok = std::ferror(file_) == 0;
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) std::remove(path_);
    return ok;
  }

 private:
  const char* path_;
  FILE* file_;
};

void put_u32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void put_u64(unsigned char* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

extern "C" {

uint32_t g_runtime_trace_enabled = trace_enabled_from_env();

void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux) {
  if (!g_runtime_trace_enabled) return;
  RuntimeTraceEntry& e = g_trace.entries[g_trace.write];
  e.seq = ++g_trace.seq;
  e.cycles = g_runtime_cycles;
  e.kind = kind;
  e.pc = pc;
  e.cpsr = g_cpu.cpsr;
  e.addr = addr;
  e.value = value;
  e.aux = aux;
  e.r0 = g_cpu.R[0];
  e.r1 = g_cpu.R[1];
  e.r2 = g_cpu.R[2];
  e.r3 = g_cpu.R[3];
  e.r4 = g_cpu.R[4];
  e.r5 = g_cpu.R[5];
  e.r12 = g_cpu.R[12];
  e.sp = g_cpu.R[13];
  e.lr = g_cpu.R[14];
  g_trace.write = (g_trace.write + 1) & (korvane::kTraceRingSize - 1);
  if (g_trace.count < korvane::kTraceRingSize) ++g_trace.count;
  apply_abort_switches(kind, pc, addr, value, aux);
}

void runtime_trace_reset(void) {
  g_trace.write = 0;
  g_trace.count = 0;
  g_trace.seq = 0;
  g_runtime_cycles = 0;
  g_runtime_trace_enabled = trace_enabled_from_env();
  g_runtime_insn_trace = korvane::env::on("KORVANE_INSN_TRACE") ? 1u : 0u;
  const int64_t every = korvane::env::decimal_value("KORVANE_FP_EVERY").value_or(1);
  g_fp.every = every > 1 && every <= 0x10000 ? static_cast<uint32_t>(every) : 1u;
  runtime_fp_reset();
}

void runtime_trace_dump_recent(uint32_t n) {
  const uint32_t m = std::min(n, g_trace.count);
  std::fprintf(stderr, "runtime_trace: last %u event(s)\n", m);
  for (uint32_t k = 0; k < m; ++k) {
    const RuntimeTraceEntry& e = g_trace.entries[ring_index(g_trace.write, m, k, korvane::kTraceRingSize)];
    std::fprintf(stderr,
                 "  #%u %-8s pc=0x%08X%s cpsr=0x%08X addr=0x%08X%s value=0x%08X aux=0x%X r0=0x%08X r1=0x%08X "
                 "r2=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r12=0x%08X sp=0x%08X lr=0x%08X\n",
                 e.seq, korvane::runtime_trace_kind_name(e.kind), e.pc, code_symbol_text(e.pc).text, e.cpsr,
                 e.addr, data_symbol_text(e.addr).text, e.value, e.aux, e.r0, e.r1, e.r2, e.r3, e.r4, e.r5,
                 e.r12, e.sp, e.lr);
  }
}

uint32_t runtime_trace_copy_recent(RuntimeTraceEntry* out, uint32_t n) {
  if (!out || n == 0 || !g_runtime_trace_enabled) return 0;
  const uint32_t m = std::min(n, g_trace.count);
  for (uint32_t k = 0; k < m; ++k)
    out[k] = g_trace.entries[ring_index(g_trace.write, m, k, korvane::kTraceRingSize)];
  return m;
}

void runtime_insn_fp(void) {
  if (!g_fp.entries && !fp_allocate()) {
    g_runtime_insn_trace = 0;
    return;
  }
  if (g_fp.every > 1) {
    if (++g_fp.skipped < g_fp.every) return;
    g_fp.skipped = 0;
  }
  RuntimeFingerprintEntry& e = g_fp.entries[g_fp.write];
  e.cycles = g_runtime_cycles;
  e.pc = g_cpu.R[15];
  e.cpsr = g_cpu.cpsr;
  std::memcpy(e.R, g_cpu.R, sizeof e.R);
  if (++g_fp.write == g_fp.capacity) g_fp.write = 0;
  if (g_fp.count < g_fp.capacity) ++g_fp.count;
}

void runtime_fp_reset(void) {
  g_fp.write = 0;
  g_fp.count = 0;
  g_fp.skipped = 0;
}

uint32_t runtime_fp_count(void) { return g_fp.count; }

uint32_t runtime_fp_save_file(const char* path) {
  if (!path || !g_fp.entries || g_fp.count == 0) return 0;
  OutFile file(path, "wb");
  if (!file) return 0;

  unsigned char header[kGfpHeaderSize];
  put_u32(header, kGfpMagic);
  put_u32(header + 4, kGfpRecordSize);
  put_u64(header + 8, g_fp.count);
  std::fwrite(header, 1, sizeof header, file.get());

  // Records go out field by field, a batch at a time.
  constexpr uint32_t kBatch = 1024;
  unsigned char buffer[kBatch * kGfpRecordSize];
  uint32_t filled = 0;
  for (uint32_t k = 0; k < g_fp.count; ++k) {
    const RuntimeFingerprintEntry& e = g_fp.entries[ring_index(g_fp.write, g_fp.count, k, g_fp.capacity)];
    unsigned char* p = buffer + filled * kGfpRecordSize;
    put_u64(p, e.cycles);
    put_u32(p + 8, e.pc);
    put_u32(p + 12, e.cpsr);
    for (int r = 0; r < 16; ++r) put_u32(p + 16 + 4 * r, e.R[r]);
    if (++filled == kBatch) {
      std::fwrite(buffer, kGfpRecordSize, filled, file.get());
      filled = 0;
    }
  }
  if (filled) std::fwrite(buffer, kGfpRecordSize, filled, file.get());
  return file.finish() ? g_fp.count : 0;
}

uint32_t runtime_fp_save_tail_csv(const char* path, uint32_t max) {
  if (!path || !g_fp.entries || g_fp.count == 0) return 0;
  OutFile file(path, "w");
  if (!file) return 0;
  const uint32_t n = (max > 0 && max < g_fp.count) ? max : g_fp.count;
  std::fputs("idx,cycles,pc,cpsr,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,sp,lr,r15\n", file.get());
  for (uint32_t k = 0; k < n; ++k) {
    const RuntimeFingerprintEntry& e = g_fp.entries[ring_index(g_fp.write, n, k, g_fp.capacity)];
    std::fprintf(file.get(), "%u,%llu,0x%08X,0x%08X", k, static_cast<unsigned long long>(e.cycles), e.pc,
                 e.cpsr);
    for (int r = 0; r < 16; ++r) std::fprintf(file.get(), ",0x%08X", e.R[r]);
    std::fputc('\n', file.get());
  }
  return file.finish() ? n : 0;
}

uint32_t runtime_fp_query_pc(uint32_t pc, uint32_t max, uint64_t* out) {
  if (!out || max == 0 || !g_fp.entries || g_fp.count == 0) return 0;
  uint32_t found = 0;
  for (uint32_t k = 0; k < g_fp.count && found < max; ++k) {
    const RuntimeFingerprintEntry& e = g_fp.entries[ring_index(g_fp.write, g_fp.count, k, g_fp.capacity)];
    if (e.pc == pc) out[found++] = e.cycles;
  }
  return found;
}

void runtime_irq_log_record(uint32_t src, uint32_t ret, uint32_t cpsr) {
  if (!g_irq.entries) {
    // A failed allocation is tried again at the next interrupt.
    g_irq.entries =
        static_cast<RuntimeIrqLogEntry*>(std::calloc(korvane::kIrqLogSize, sizeof(RuntimeIrqLogEntry)));
    if (!g_irq.entries) return;
  }
  g_irq.entries[g_irq.write] = {g_runtime_cycles, src, ret, cpsr, g_runtime_irq_from_halt};
  g_irq.write = (g_irq.write + 1) % korvane::kIrqLogSize;
  if (g_irq.count < korvane::kIrqLogSize) ++g_irq.count;
}

uint32_t runtime_irq_log_count(void) { return g_irq.count; }

uint32_t runtime_irq_log_copy_recent(RuntimeIrqLogEntry* out, uint32_t n) {
  if (!out || n == 0 || g_irq.count == 0) return 0;
  const uint32_t m = std::min(n, g_irq.count);
  for (uint32_t k = 0; k < m; ++k)
    out[k] = g_irq.entries[ring_index(g_irq.write, m, k, korvane::kIrqLogSize)];
  return m;
}

uint32_t runtime_irq_log_save_file(const char* path) {
  if (!path || g_irq.count == 0) return 0;
  OutFile file(path, "w");
  if (!file) return 0;
  std::fputs("seq,cycles,src,ret,cpsr,from_halt\n", file.get());
  for (uint32_t k = 0; k < g_irq.count; ++k) {
    const RuntimeIrqLogEntry& e =
        g_irq.entries[ring_index(g_irq.write, g_irq.count, k, korvane::kIrqLogSize)];
    std::fprintf(file.get(), "%u,%llu,0x%04x,0x%08x,0x%08x,%u\n", k,
                 static_cast<unsigned long long>(e.cycles), e.src, e.ret, e.cpsr, e.from_halt);
  }
  return file.finish() ? g_irq.count : 0;
}

void runtime_swi_log_record(uint32_t imm, uint32_t ret, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t lr,
                            uint32_t iwflags) {
  if (g_swi.arming == SwiArming::Undecided) {
    g_swi.arming = SwiArming::Disarmed;
    if (korvane::env::present("KORVANE_SWI_LOG")) {
      if (!g_swi.entries)
        g_swi.entries =
            static_cast<RuntimeSwiLogEntry*>(std::calloc(korvane::kSwiLogSize, sizeof(RuntimeSwiLogEntry)));
      if (g_swi.entries) g_swi.arming = SwiArming::Armed;
    }
  }
  if (g_swi.arming != SwiArming::Armed) return;
  g_swi.entries[g_swi.write] = {g_runtime_cycles, imm, ret, r0, r1, r2, lr, iwflags};
  g_swi.write = (g_swi.write + 1) % korvane::kSwiLogSize;
  if (g_swi.count < korvane::kSwiLogSize) ++g_swi.count;
}

uint32_t runtime_swi_log_save_file(const char* path) {
  if (!path || g_swi.count == 0) return 0;
  OutFile file(path, "w");
  if (!file) return 0;
  std::fputs("seq,cycles,imm,ret,r0,r1,r2,lr,iwflags\n", file.get());
  for (uint32_t k = 0; k < g_swi.count; ++k) {
    const RuntimeSwiLogEntry& e =
        g_swi.entries[ring_index(g_swi.write, g_swi.count, k, korvane::kSwiLogSize)];
    std::fprintf(file.get(), "%u,%llu,%u,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x\n", k,
                 static_cast<unsigned long long>(e.cycles), e.imm, e.ret, e.r0, e.r1, e.r2, e.lr, e.iwflags);
  }
  return file.finish() ? g_swi.count : 0;
}

}  // extern "C"

namespace korvane {

const char* runtime_trace_kind_name(uint32_t kind) {
  static const char* const kNames[] = {"dispatch", "exchange", "swi",   "mem_w",        "branch",
                                       "irq",      "call",     "mem_r", "code_mismatch"};
  return (kind >= 1 && kind <= 9) ? kNames[kind - 1] : "unknown";
}

void runtime_fp_set_capacity_for_tests(uint32_t capacity) {
  std::free(g_fp.entries);
  g_fp.entries = nullptr;
  g_fp.capacity = capacity ? capacity : kFingerprintRingSize;
  g_fp.write = 0;
  g_fp.count = 0;
}

void runtime_logs_reset_for_tests() {
  std::free(g_irq.entries);
  g_irq = IrqLog{};
  std::free(g_swi.entries);
  g_swi = SwiLog{};
}

}  // namespace korvane
