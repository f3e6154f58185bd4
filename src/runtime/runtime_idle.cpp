#include "runtime/runtime_idle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gba/audio/gba_audio.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "platform/env_switch.h"
#include "platform/platform.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "runtime_iface/symbol_map.h"

namespace {

bool read_idle_elision() { return korvane::env::off_only_exact_zero("KORVANE_IDLE_ELISION"); }
bool read_phase_prof() { return korvane::env::on_unless_exact_zero("KORVANE_PHASE_PROF"); }

}  // namespace

extern "C" {

uint8_t g_idle_elision_on = 0;
uint8_t g_phase_prof = 0;

}  // extern "C"

namespace korvane {

std::atomic<bool> g_sampling{false};

}  // namespace korvane

namespace {

constexpr uint32_t kVcountAddress = 0x04000006;
// What writes to memory between two loop visits add to the disturbance
// epoch: more than the two a V-count spin iteration is allowed.
constexpr uint64_t kMemoryWriteWeight = 3;
constexpr uint64_t kWatchdogCheckMask = (uint64_t{1} << 20) - 1;
constexpr int64_t kDefaultHangSeconds = 4;
constexpr uint32_t kHangFpTailRows = 16384;
constexpr uint32_t kHangTraceRecords = 4096;
constexpr uint32_t kSampleSleepNs = 250000;
constexpr size_t kSampleRows = 30;
constexpr const char* kHangReason =
    "guest has not HALTed for several seconds — likely a busy-spin freeze (MC-HP-002 class)";

korvane::env::Cached<bool> g_vcount_spin_elision{
    [] { return korvane::env::off_only_exact_zero("KORVANE_VCOUNT_SPIN_ELISION"); }};

// Watchdog state and the cycle probe window, in the idle group.
constexpr int& g_watchdog_on = korvane::g_runtime_idle.watchdog_on;
constexpr bool& g_watchdog_started = korvane::g_runtime_idle.watchdog_started;
constexpr int64_t& g_watchdog_threshold = korvane::g_runtime_idle.watchdog_threshold;
constexpr uint64_t& g_watchdog_last_life_ns = korvane::g_runtime_idle.watchdog_last_life_ns;
constexpr uint64_t& g_watchdog_seen_spin = korvane::g_runtime_idle.watchdog_seen_spin;
constexpr uint64_t& g_watchdog_seen_vblanks = korvane::g_runtime_idle.watchdog_seen_vblanks;
constexpr uint64_t& g_watchdog_calls = korvane::g_runtime_idle.watchdog_calls;
constexpr uint8_t& g_watchdog_tripped = korvane::g_runtime_idle.watchdog_tripped;
constexpr int64_t& g_probe_lo = korvane::g_runtime_idle.probe_lo;
constexpr int64_t& g_probe_hi = korvane::g_runtime_idle.probe_hi;

// The sampler.
std::unordered_map<uint32_t, uint64_t> g_pc_hist;
std::thread g_sampler;

// Exit handlers run in reverse order of registration: the sampler registers
// when it starts (after these), so it reports first, then idle, then phase.
const bool kExitReportsRegistered = [] {
  g_phase_prof = read_phase_prof() ? 1 : 0;
  if (g_phase_prof != 0) std::atexit([] { korvane::phase_exit_report(); });
  g_idle_elision_on = read_idle_elision() ? 1 : 0;
  if (g_idle_elision_on != 0) std::atexit([] { korvane::idle_exit_report(); });
  return true;
}();

// Stores R0 to R14, CPSR and the prefetch head in the record. Register by
// register: translated code has just stored each of them, one word at a
// time, and a wider load across several of those stores waits for all of
// them to leave the store buffer. Read as volatile, each word stays one
// load, so the compiler does not widen the loop into vectors.
inline void store_state(IdleSite& rec) {
  for (int i = 0; i < 15; ++i) rec.regs[i] = static_cast<const volatile uint32_t&>(g_cpu.R[i]);
  rec.cpsr = g_cpu.cpsr;
  rec.prefetch_head = g_runtime_waits.prefetch_head;
}

// Compares R0 to R14, CPSR and the prefetch head with the record and stores
// them in it, in one pass: nothing between the comparison and the end of the
// visit changes them, and the back edge runs once per loop iteration, so the
// words are visited once and inline rather than through library calls. The
// register that differed at the last visit is kept as the hint that the
// visit looks at first.
bool take_state(IdleSite& rec) {
  const uint32_t hint = rec.changed_reg;
  uint32_t diff = (rec.cpsr ^ g_cpu.cpsr) | (rec.prefetch_head ^ g_runtime_waits.prefetch_head);
  uint32_t changed = hint;
  for (uint32_t i = 0; i < 15; ++i) {
    const uint32_t value = static_cast<const volatile uint32_t&>(g_cpu.R[i]);
    const uint32_t d = rec.regs[i] ^ value;
    changed = d != 0 ? i : changed;
    diff |= d;
    rec.regs[i] = value;
  }
  rec.cpsr = g_cpu.cpsr;
  rec.prefetch_head = g_runtime_waits.prefetch_head;
  rec.changed_reg = static_cast<uint8_t>(changed);
  return diff == 0;
}

// The rest of the record at the end of a visit.
void snapshot(IdleSite& rec) {
  rec.valid = 1;
  rec.cycles = g_runtime_cycles;
  rec.epoch = g_idle_disturb_epoch;
}

bool last_read_covers_vcount(uint32_t site) {
  if (g_last_mmio_read_pc != site || g_last_mmio_read_width == 0) return false;
  const uint64_t addr = g_last_mmio_read_addr;
  return addr <= kVcountAddress && addr + g_last_mmio_read_width > kVcountAddress;
}

void sleep_resumed(uint64_t ns) {
  timespec want{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

void stop_sampler() {
  if (!korvane::g_sampling.exchange(false)) return;
  if (g_sampler.joinable()) g_sampler.join();
  korvane::dump_sample_hist("exit");
}

// The rest of a visit whose hint register came round unchanged.
[[gnu::noinline]] void visit_with_hint_unchanged(IdleSite& rec, uint32_t site, uint64_t now, uint64_t epoch) {
  bool quiet = false;
  bool vcount_spin = false;
  if (last_read_covers_vcount(site) && g_vcount_spin_elision.get()) {
    // The V-count read is the one disturbance an iteration may make. With
    // charges pending, the read first brings the devices up to date, and
    // that advance counts as a disturbance of its own: it belongs to the
    // same read, so it is allowed too.
    vcount_spin = true;
    quiet = epoch == rec.epoch + 1 || epoch == rec.epoch + 2;
  }
  bool forget = true;
  const bool unchanged = take_state(rec);
  if (rec.valid != 0 && unchanged) {
    if (epoch == rec.epoch) quiet = true;
    const uint64_t delta = now - rec.cycles;
    if (delta != 0 && quiet) {
      forget = false;
      if (rec.period_known != 0 && rec.period == delta) {
        if (rec.confirmations != INT32_MAX) {
          ++rec.confirmations;
          const int64_t budget = g_event_budget;
          if (budget > 0 && delta < static_cast<uint64_t>(budget)) {
            // Whole iterations only, and at least one cycle left, so the
            // next charge reaches the event and advances the devices.
            const uint64_t iters = (static_cast<uint64_t>(budget) - 1) / delta;
            const uint64_t skip = iters * delta;
            ++g_idle_confirmed_sites;
            g_idle_skipped_iters += iters;
            g_idle_skipped_cycles += skip;
            g_pending_cycles += skip;
            g_runtime_cycles += skip;
            g_event_budget -= static_cast<int64_t>(skip);
            if (vcount_spin) ++g_vcount_spin_progress;
          }
        }
      } else {
        rec.period = delta;
        rec.period_known = 1;
        rec.confirmations = 0;
      }
    }
  }
  if (forget) {
    rec.period_known = 0;
    rec.confirmations = 0;
  }
  snapshot(rec);
}

}  // namespace

extern "C" void runtime_idle_backedge(uint32_t site) {
  if (g_session_execution != 0 || g_runtime_shadow_tick != 0 || g_idle_elision_on == 0) return;
  const uint64_t now = g_runtime_cycles;
  // Writes since the last visit, of this loop or any other, move the epoch
  // further than a V-count spin iteration may, so they rule out both kinds
  // of quiet iteration: a loop that stores anything is never skipped, even
  // one whose registers come round the same (it may be counting in memory).
  if (g_idle_memory_written != 0) {
    g_idle_memory_written = 0;
    g_idle_disturb_epoch += kMemoryWriteWeight;
  }
  const uint64_t epoch = g_idle_disturb_epoch;
  IdleSite& rec = g_idle_sites[site];
  // Most back edges belong to loops that are doing work, whose counter or
  // pointer moves every iteration: when the register that differed at the
  // last visit differs again, the visit is not quiet whatever the rest
  // holds, and the words are only stored, with nothing left to compare.
  const uint32_t hint = rec.changed_reg;
  if (static_cast<const volatile uint32_t&>(g_cpu.R[hint]) != rec.regs[hint]) [[likely]] {
    store_state(rec);
    rec.period_known = 0;
    rec.confirmations = 0;
    snapshot(rec);
    return;
  }
  visit_with_hint_unchanged(rec, site, now, epoch);
}

namespace korvane {

void idle_forget_sites() { g_idle_sites.clear(); }

void idle_exit_report() {
  if (g_idle_skipped_cycles == 0) return;
  std::fprintf(stderr,
               "[idle] elided %llu loop iterations (%llu cycles) over %llu skip ops across %zu site(s)\n",
               static_cast<unsigned long long>(g_idle_skipped_iters),
               static_cast<unsigned long long>(g_idle_skipped_cycles),
               static_cast<unsigned long long>(g_idle_confirmed_sites), g_idle_sites.size());
}

void phase_prof_note_scanline(uint64_t elapsed_ns) {
  ++g_prof_scanline_count;
  g_prof_scanline_ns += elapsed_ns;
}

void phase_exit_report() {
  const double avg = g_prof_scanline_count == 0 ? 0.0
                                                : static_cast<double>(g_prof_scanline_ns) /
                                                      static_cast<double>(g_prof_scanline_count);
  std::fprintf(stderr, "[phase] render_scanline: %llu ns over %llu calls (avg %.1f ns/call)\n",
               static_cast<unsigned long long>(g_prof_scanline_ns),
               static_cast<unsigned long long>(g_prof_scanline_count), avg);
}

// The probe window and the watchdog switch are read once, at their first
// use, outside the per-instruction functions that test them.
[[gnu::noinline]] static void read_probe_window() {
  g_probe_lo = env::decimal_value("KORVANE_CYC_LO").value_or(0);
  g_probe_hi = env::decimal_value("KORVANE_CYC_HI").value_or(0);
}

[[gnu::noinline]] static void read_watchdog_switch() {
  g_watchdog_on = env::on("KORVANE_HANG_WATCHDOG") ? 1 : 0;
}

void cycle_probe(const char* kind, uint32_t charged) {
  if (g_probe_hi < 0) read_probe_window();
  if (g_probe_hi == 0) return;
  const uint64_t clock = g_runtime_cycles;
  if (static_cast<int64_t>(clock) < g_probe_lo || static_cast<int64_t>(clock) > g_probe_hi) return;
  std::fprintf(stderr, "[cycprobe] %-12s [%s] +%u  clk=%llu->%llu  pc=%08x cpsr=%08x\n", kind,
               g_tick_ctx != nullptr ? g_tick_ctx : "gen", charged, static_cast<unsigned long long>(clock),
               static_cast<unsigned long long>(clock + charged), g_cpu.R[15], g_cpu.cpsr);
}

int64_t hang_watchdog_threshold_seconds() {
  const auto v = env::decimal_value("KORVANE_HANG_SECONDS");
  return (v && *v >= 1) ? *v : kDefaultHangSeconds;
}

void hang_watchdog_check(bool halted) {
  if (g_watchdog_on < 0) read_watchdog_switch();
  if (g_watchdog_on == 0) return;
  if (!g_watchdog_started) {
    g_watchdog_started = true;
    g_watchdog_threshold = hang_watchdog_threshold_seconds();
    g_watchdog_last_life_ns = platform::monotonic_ns();
    g_watchdog_seen_vblanks = g_runtime_vblank_starts;
  }
  if (halted) {
    g_watchdog_last_life_ns = platform::monotonic_ns();
    return;
  }
  if (g_vcount_spin_progress != g_watchdog_seen_spin && g_runtime_vblank_starts != g_watchdog_seen_vblanks) {
    g_watchdog_seen_spin = g_vcount_spin_progress;
    g_watchdog_seen_vblanks = g_runtime_vblank_starts;
    g_watchdog_last_life_ns = platform::monotonic_ns();
    return;
  }
  if (g_watchdog_tripped != 0) return;
  if ((++g_watchdog_calls & kWatchdogCheckMask) != 0) return;
  const uint64_t seconds = (platform::monotonic_ns() - g_watchdog_last_life_ns) / 1000000000u;
  if (static_cast<int64_t>(seconds) >= g_watchdog_threshold) {
    dump_hang_state(kHangReason);
    g_watchdog_tripped = 1;
  }
}

void dump_hang_state(const char* reason) {
  gba::GbaBus* bus = g_active_bus;
  if (bus == nullptr) return;
  std::string m4a;
  gba::mp2k_dump_live(*bus, m4a);

  char regs[512];
  size_t len = 0;
  regs[0] = '\0';
  for (int i = 0; i < 16 && len < sizeof regs; ++i) {
    const int n = std::snprintf(regs + len, sizeof regs - len, "r%d=0x%08X ", i, g_cpu.R[i]);
    if (n < 0) break;
    len += static_cast<size_t>(n);
  }

  // Words at R0 read with the bus's own read: a report must not advance the
  // devices or count as a guest access.
  const uint32_t r0 = g_cpu.R[0];
  char obj[256];
  int olen = std::snprintf(obj, sizeof obj, "obj@r0=0x%08X  *(r0+0x5c)=0x%08X  obj[0x00..0x60]:", r0,
                           bus->read32(r0 + 0x5C));
  for (uint32_t off = 0; off < 0x60 && olen >= 0; off += 4) {
    // Only whole words: a cut-off word would read as a wrong value.
    if (olen > 251 || static_cast<size_t>(olen) + 9 >= sizeof obj) break;
    olen += std::snprintf(obj + olen, sizeof obj - static_cast<size_t>(olen), " %08X", bus->read32(r0 + off));
  }

  const auto cycles = static_cast<unsigned long long>(g_runtime_cycles);
  const auto vblanks = static_cast<unsigned long long>(g_runtime_vblank_starts);
  std::fprintf(
      stderr,
      "\n[hang-watchdog] %s\n  pc=0x%08X cpsr=0x%08X cycles=%llu vblank_starts=%llu\n  %s\n  %s\n  m4a=%s\n",
      reason, g_cpu.R[15], g_cpu.cpsr, cycles, vblanks, regs, obj, m4a.c_str());

  if (FILE* f = std::fopen("hang_dump.log", "w")) {
    std::fprintf(f,
                 "reason=%s\npc=0x%08X\ncpsr=0x%08X\ncycles=%llu\nvblank_starts=%llu\nregs=%s\n%s\nm4a=%s\n",
                 reason, g_cpu.R[15], g_cpu.cpsr, cycles, vblanks, regs, obj, m4a.c_str());
    std::fclose(f);
  }

  const uint32_t rows = runtime_fp_save_tail_csv("hang_fp_tail.csv", kHangFpTailRows);
  std::fprintf(stderr,
               "[hang-watchdog] wrote hang_fp_tail.csv (%u records); arm KORVANE_INSN_TRACE=1 if 0.\n", rows);

  std::vector<RuntimeTraceEntry> events(kHangTraceRecords);
  const uint32_t n = runtime_trace_copy_recent(events.data(), kHangTraceRecords);
  if (FILE* f = std::fopen("hang_trace.csv", "w")) {
    std::fputs("seq,cycles,kind,pc,addr,value,aux,r0,r1,r2,r3,r4,r5,r12,sp,lr\n", f);
    for (uint32_t i = 0; i < n; ++i) {
      const RuntimeTraceEntry& e = events[i];
      std::fprintf(
          f,
          "%u,%llu,%u,0x%08X,0x%08X,0x%08X,0x%X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,"
          "0x%08X\n",
          e.seq, static_cast<unsigned long long>(e.cycles), e.kind, e.pc, e.addr, e.value, e.aux, e.r0, e.r1,
          e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
    }
    std::fclose(f);
    std::fprintf(
        stderr,
        "[hang-watchdog] wrote hang_trace.csv (%u mem-write/branch records — frozen at spin onset; find "
        "the corrupt-value writer here).\n",
        n);
  }
}

void start_sampler() {
  if (g_sampling.exchange(true)) return;
  g_sampler = std::thread(sampler_loop);
  std::atexit(stop_sampler);
}

void sampler_loop() {
  constexpr uint64_t kDayNs = 86400ull * 1000000000ull;
  const int64_t live = env::decimal_value("KORVANE_SAMPLE_LIVE_SECONDS").value_or(0);
  const uint64_t period = live > 0 ? static_cast<uint64_t>(live) * 1000000000ull : 0;
  uint64_t due = platform::monotonic_ns() + (period != 0 ? period : kDayNs);
  while (g_sampling.load()) {
    // Read without synchronisation: a sample may be a moment stale.
    const uint32_t pc = *static_cast<const volatile uint32_t*>(&g_cpu.R[15]);
    ++g_pc_hist[pc];
    if (period != 0 && platform::monotonic_ns() >= due) {
      dump_sample_hist("live");
      due = platform::monotonic_ns() + period;
    }
    sleep_resumed(kSampleSleepNs);
  }
}

void dump_sample_hist(const char* label) {
  std::vector<std::pair<uint32_t, uint64_t>> rows(g_pc_hist.begin(), g_pc_hist.end());
  if (rows.empty()) return;
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  uint64_t total = 0;
  for (const auto& r : rows) total += r.second;
  if (total == 0) return;
  std::fprintf(stderr, "[sample] %s samples=%llu current_pc=0x%08X cpsr=0x%08X cycles=%llu", label,
               static_cast<unsigned long long>(total), g_cpu.R[15], g_cpu.cpsr,
               static_cast<unsigned long long>(g_runtime_cycles));
  if (const gba::GbaPpu* ppu = g_active_ppu)
    std::fprintf(stderr, " ppu_frame=%llu vcount=%u", static_cast<unsigned long long>(ppu->frames),
                 ppu->line);
  std::fputc('\n', stderr);
  for (size_t i = 0; i < rows.size() && i < kSampleRows; ++i) {
    std::string name;
    uint32_t offset = 0;
    if (const char* sym = gba_symbol_lookup(rows[i].first, &offset)) {
      char buf[256];
      std::snprintf(buf, sizeof buf, " <%s+0x%X>", sym, offset);
      name = buf;
    }
    std::fprintf(stderr, "  0x%08X%s  %5.2f%%  (%llu)\n", rows[i].first, name.c_str(),
                 static_cast<double>(rows[i].second) * 100.0 / static_cast<double>(total),
                 static_cast<unsigned long long>(rows[i].second));
  }
  std::fflush(stderr);
}

void idle_reset_for_tests() {
  g_runtime_idle = {};
  g_idle_elision_on = read_idle_elision() ? 1 : 0;
}

}  // namespace korvane
