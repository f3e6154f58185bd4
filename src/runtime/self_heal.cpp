// The miss ledger, the miss proposal, the coverage summary and their
// rewrites; see self_heal.h.
#include "runtime/self_heal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "base/file_replace.h"
#include "platform/env_switch.h"
#include "platform/platform.h"
#include "runtime/overlay_loader.h"
#include "runtime_iface/symbol_map.h"

namespace {

// One ledger record per address. A count of 0 is valid: a top-level note can create the record
// before any dispatch miss has been counted there.
struct MissRec {
  bool thumb = false;
  uint64_t count = 0;
  bool top_level_noted = false;
};

// Largest distance in bytes, inclusive, between neighbouring misses of one region; it does not
// limit the region's whole length. Misses at 0x100, 0x180 and 0x200 form one region because each
// step is exactly 128, while 0x100 followed by 0x182 splits.
constexpr uint32_t kRegionGap = 128;
constexpr uint64_t kRegionRun = 3;

// Keyed by address with bit 0 cleared. The map's ascending order is what gives the reports their
// order and the clustering its sorted input, so an unordered container would need an explicit
// sort.
std::map<uint32_t, MissRec> g_misses;
// A nonzero value alone makes the coverage NOT_STATIC, even when the ledger is empty.
uint64_t g_interp_insns = 0;
std::string g_prog_title, g_prog_code, g_prog_sha1;
// An empty path turns that report off, both in the normal rewrite and in the abort-time one.
std::string g_persist_frag, g_persist_cov;
// Guards against a second sigaction call, which would store our own handler in g_prev_sigabrt;
// persist_on_sigabrt would then restore itself and the raised signal would never reach the earlier
// disposition.
bool handler_installed = false;
struct sigaction g_prev_sigabrt;
// Nonzero once the abort-time reports have been written or their writing has begun. Normal code
// and the signal handler share it, hence the volatile sig_atomic_t.
volatile sig_atomic_t g_in_abort_flush = 0;

// The abort-time texts, prepared on the normal stack at every rewrite. The
// handler reads only the slot `g_abort_ready` names, and a rebuild only
// writes the other one, so an abort in the middle of a rebuild still finds
// a complete set.
struct AbortTexts {
  std::string frag_path, frag_tmp, frag;
  std::string cov_path, cov_tmp, cov;
};
AbortTexts g_abort_slots[2];
// Index of the complete slot, or -1 until the first rewrite; at -1 the handler writes no report.
std::atomic<int> g_abort_ready{-1};

// The attribute makes the compiler check the arguments against the format string, which is
// parameter 1, with its values starting at parameter 2.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  // One call yields at most 1023 characters and the rest is cut off, so longer text has to be
  // assembled from several calls.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

const char* mode_text(bool thumb) { return thumb ? "thumb" : "arm"; }

// Cartridge-header bytes may hold anything; a JSON string gets them escaped.
std::string json_escape(const std::string& s) {
  std::string out;
  // Taking the bytes as unsigned keeps values from 0x80 up out of the control-character test
  // below; they are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      // The escape is a backslash, a u and four hex digits, so with the terminating zero it needs
      // 7 of the 8 bytes. Byte 0x1F, for instance, ends in 001F.
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A comment line must stay one line: control bytes become '?'.
std::string comment_safe(const std::string& s) {
  if (s.empty()) return "(unknown)";
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// The parameter what only names the report in the messages on stderr. Each failing step returns
// false, and the steps that carry an error text share the message after the switch.
bool write_file_atomically(const std::string& path, const std::string& content, const char* what) {
  const korvane::base::ReplaceWrite written = korvane::base::write_file_replacing(path, content);
  switch (written.step) {
    case korvane::base::ReplaceWrite::Step::kDone:
      return true;
    case korvane::base::ReplaceWrite::Step::kOpen:
      std::fprintf(stderr, "self_heal: could not open %s for the %s\n", written.temporary.c_str(), what);
      return false;
    case korvane::base::ReplaceWrite::Step::kWrite:
      std::fprintf(stderr, "self_heal: could not write %s for the %s%s%s\n", path.c_str(), what, "", "");
      return false;
    case korvane::base::ReplaceWrite::Step::kRefused:
    case korvane::base::ReplaceWrite::Step::kReplace:
      break;
  }
  std::fprintf(stderr, "self_heal: could not write %s for the %s%s%s\n", path.c_str(), what, ": ",
               written.error.c_str());
  // Unlike a save, a report that cannot be put in place is not kept.
  if (!written.temporary.empty()) std::remove(written.temporary.c_str());
  return false;
}

// Async-signal-safe: open, write, close, rename and nothing else.
void raw_write(const std::string& path, const std::string& tmp, const std::string& content) {
  // The path is empty when this report is turned off.
  if (path.empty()) return;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  // A write may accept only part of the buffer, so the loop continues from the bytes already
  // written.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // Zero counts as failure too, since retrying without progress could loop forever. An
    // interrupted write is not retried either; the temporary file is then removed.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close. The rename happens only when everything
  // succeeded, so an incomplete text never replaces an earlier report.
  if (::close(fd) != 0) ok = false;
  if (ok) {
    ::rename(tmp.c_str(), path.c_str());
  } else {
    ::unlink(tmp.c_str());
  }
}

void prepare_abort_texts() {
  const int ready = g_abort_ready.load();
  // Picks the slot the handler is not reading: -1 and 1 give slot 0, and 0 gives slot 1.
  const int slot = ready == 0 ? 1 : 0;
  AbortTexts& t = g_abort_slots[slot];
  t.frag_path = g_persist_frag;
  t.cov_path = g_persist_cov;
  // Temporary names are built here as well, because building a string may allocate memory, which a
  // signal handler must not do.
  t.frag_tmp = g_persist_frag.empty() ? std::string() : korvane::base::temporary_name(g_persist_frag);
  t.cov_tmp = g_persist_cov.empty() ? std::string() : korvane::base::temporary_name(g_persist_cov);
  t.frag = g_persist_frag.empty() ? std::string() : korvane::self_heal_frag_text();
  t.cov = g_persist_cov.empty() ? std::string() : korvane::self_heal_coverage_text("abort") + "\n";
  // Published last, after every string of the slot is complete. Storing it earlier would let an
  // abort read strings that are still being assigned.
  g_abort_ready.store(slot);
}

// Writes the prepared texts at most once, then puts the previous disposition back and raises the
// signal again. SIGABRT is blocked while its handler runs, so the raised one is delivered after
// the return and meets the earlier disposition.
void persist_on_sigabrt(int signal_number) {
  if (g_in_abort_flush == 0) {
    g_in_abort_flush = 1;
    const int ready = g_abort_ready.load();
    if (ready >= 0) {
      const AbortTexts& t = g_abort_slots[ready];
      raw_write(t.frag_path, t.frag_tmp, t.frag);
      raw_write(t.cov_path, t.cov_tmp, t.cov);
    }
  }
  struct sigaction restore = g_prev_sigabrt;
  ::sigaction(signal_number, &restore, nullptr);
  ::raise(signal_number);
}

// Both reports and the exit summary cluster through here, so they agree on which misses are
// jump-table candidates.
std::vector<korvane::SelfHealMissRegion> regions_of(const std::vector<korvane::SelfHealMiss>& sorted) {
  return korvane::self_heal_cluster_misses(sorted, kRegionGap, kRegionRun);
}

size_t candidate_count(const std::vector<korvane::SelfHealMissRegion>& regions) {
  size_t n = 0;
  for (const auto& r : regions) n += r.jump_table_candidate ? 1 : 0;
  return n;
}

}  // namespace

namespace korvane {

// Clears only the counts. The program identity, the report paths and the installed handler stay,
// and the prepared abort texts keep their old contents until the next self_heal_persist.
void self_heal_reset() {
  g_misses.clear();
  g_interp_insns = 0;
}

void self_heal_set_program_identity(const char* title, const char* code, const char* sha1) {
  g_prog_title = title ? title : "";
  g_prog_code = code ? code : "";
  g_prog_sha1 = sha1 ? sha1 : "";
}

bool self_heal_any_misses() { return !g_misses.empty(); }
uint32_t self_heal_distinct_misses() { return static_cast<uint32_t>(g_misses.size()); }
uint64_t self_heal_interpreted_insns() { return g_interp_insns; }

// Returns 0 for the first dispatch miss at an address, including one whose record a top-level note
// created earlier.
uint64_t self_heal_note_dispatch_miss(uint32_t pc, bool thumb) {
  // Clearing bit 0 makes 0x08000101 and 0x08000100 share one record. An absent record is created
  // with count 0.
  MissRec& rec = g_misses[pc & ~1u];
  // The mode of the latest miss wins, whereas a top-level note sets the mode only when it creates
  // the record.
  rec.thumb = thumb;
  const uint64_t old = rec.count;
  rec.count = old + 1;
  return old;
}

void self_heal_add_interpreted(uint64_t count) { g_interp_insns += count; }

SelfHealTopLevelNote self_heal_note_top_level(uint32_t pc, bool thumb) {
  SelfHealTopLevelNote out;
  // An existing record is left untouched, count included. After an earlier dispatch miss the first
  // note gives created false and first_note true; a second note gives false for both.
  auto [it, created] = g_misses.try_emplace(pc & ~1u);
  if (created) it->second.thumb = thumb;
  out.created = created;
  out.first_note = !it->second.top_level_noted;
  it->second.top_level_noted = true;
  return out;
}

std::vector<SelfHealMiss> self_heal_sorted_misses() {
  std::vector<SelfHealMiss> out;
  out.reserve(g_misses.size());
  for (const auto& [pc, rec] : g_misses) out.push_back({pc, rec.thumb, rec.count});
  return out;
}

// Walks the list once and cuts it into half-open index ranges that together cover every miss. With
// a gap of 128 and a run of 3, ARM misses at 0x100, 0x104, 0x108 and 0x400 give {0, 3, true} and
// {3, 4, false}, since 0x400 lies 760 bytes past 0x108.
std::vector<SelfHealMissRegion> self_heal_cluster_misses(const std::vector<SelfHealMiss>& misses,
                                                         uint32_t max_gap, uint64_t min_run) {
  std::vector<SelfHealMissRegion> out;
  size_t i = 0;
  while (i < misses.size()) {
    size_t j = i + 1;
    // A mode change ends the region as well. The ascending test comes before the unsigned
    // subtraction, so a descending pair starts a new region instead of wrapping to a large
    // difference.
    while (j < misses.size() && misses[j].thumb == misses[i].thumb && misses[j].pc >= misses[j - 1].pc &&
           misses[j].pc - misses[j - 1].pc <= max_gap)
      ++j;
    out.push_back({i, j, (j - i) >= min_run});
    i = j;
  }
  return out;
}

std::string self_heal_frag_text() {
  std::string s =
      "# veltra_master_misses.toml.frag — AUTO-GENERATED proposal.\n"
      "# These guest PCs were reached by runtime_dispatch with no generated\n"
      "# function and were bridged through the interpreter this session.\n"
      "# A HUMAN reviews these and merges the genuine ones into the binary's\n"
      "# config; this file is NEVER auto-merged (PRINCIPLES.md \"Never\n"
      "# auto-write game.toml\").\n"
      "#\n"
      "# Proposal shapes:\n"
      "#   [[extra_func]]  — a standalone missed function entry.\n"
      "#   [[jump_table]]  — flagged in a comment when a tight run of\n"
      "#       consecutive same-mode misses looks like a computed-jump\n"
      "#       switch's case targets. Sizing the table covers the whole\n"
      "#       switch in ONE entry; prefer it over the per-case [[extra_func]].\n"
      "# BIOS PCs (< 0x4000) belong in bios/gba_bios.toml; cart PCs in the\n"
      "# game's game.toml.\n";
  // comment_safe matters here: a line break in the title would end the comment and leave the
  // remainder to be parsed as TOML.
  s += fmt("#\n# game:  %s\n# code:  %s\n# sha1:  %s\n\n", comment_safe(g_prog_title).c_str(),
           comment_safe(g_prog_code).c_str(), comment_safe(g_prog_sha1).c_str());
  const std::vector<SelfHealMiss> sorted = self_heal_sorted_misses();
  for (const SelfHealMissRegion& r : regions_of(sorted)) {
    const size_t len = r.end - r.begin;
    // The candidate note is only added in front; the single entries of the region are still
    // written below it.
    if (r.jump_table_candidate) {
      s +=
          fmt("# ── JUMP-TABLE CANDIDATE: %zu consecutive %s misses in [0x%08X, 0x%08X] ──\n"
              "# Likely the case targets of a computed-jump switch the finder\n"
              "# could not size. PREFER one sized [[jump_table]] over the %zu\n"
              "# [[extra_func]] below: find the abs32 table base (the\n"
              "# `ldr rT,[pc,#..]; add rT,index<<2; ldr/mov pc` dispatcher) and\n"
              "# add `[[jump_table]] addr=<base> stride=4 count=<CMP bound> format=\"abs32\" "
              "entries_mode=\"auto\"`.\n",
              len, mode_text(sorted[r.begin].thumb), sorted[r.begin].pc, sorted[r.end - 1].pc, len);
    }
    for (uint64_t k = r.begin; k < r.end; ++k) {
      const SelfHealMiss& m = sorted[k];
      s += fmt(
          "[[extra_func]]\naddr = 0x%08X\nmode = \"%s\"\nnote = \"proposed from self-heal miss-log; bridged "
          "x%llu%s\"\n\n",
          m.pc, mode_text(m.thumb), static_cast<unsigned long long>(m.count),
          r.jump_table_candidate ? "; part of a JUMP-TABLE CANDIDATE (prefer a sized [[jump_table]])" : "");
    }
  }
  return s;
}

std::string self_heal_coverage_text(const char* phase) {
  uint64_t installed = 0, calls = 0, inflight = 0, failed = 0;
  overlay_counters(&installed, &calls, &inflight, &failed);
  const std::vector<SelfHealMiss> sorted = self_heal_sorted_misses();
  const std::vector<SelfHealMissRegion> regions = regions_of(sorted);
  // FULLY_STATIC needs all three to be zero: no recorded miss, no installed overlay function and
  // no interpreted instruction.
  const bool not_static = !g_misses.empty() || installed != 0 || g_interp_insns != 0;
  std::string s = "{\"ok\":true,\"program\":\"" + json_escape(g_prog_title) + "\",\"code\":\"" +
                  json_escape(g_prog_code) + "\",\"sha1\":\"" + json_escape(g_prog_sha1) + "\",";
  s += fmt(
      "\"coverage\":\"%s\",\"enabled\":%s,\"distinct_misses\":%zu,\"interpreted_insns\":%llu,\"healed_"
      "native\":%llu,"
      "\"native_calls\":%llu,\"inflight\":%llu,\"failed\":%llu,\"jump_table_candidate_regions\":%zu,",
      not_static ? "NOT_STATIC" : "FULLY_STATIC", overlay_was_enabled() ? "true" : "false", g_misses.size(),
      static_cast<unsigned long long>(g_interp_insns), static_cast<unsigned long long>(installed),
      static_cast<unsigned long long>(calls), static_cast<unsigned long long>(inflight),
      static_cast<unsigned long long>(failed), candidate_count(regions));
  // The phase goes in without escaping, so callers must pass plain words. Null leaves the key out
  // altogether.
  if (phase != nullptr) s += std::string("\"phase\":\"") + phase + "\",";
  s += "\"misses\":[";
  // Declared outside the region loop, because the misses of all regions form one JSON array and
  // only its very first element goes without a comma.
  bool first = true;
  for (const SelfHealMissRegion& r : regions) {
    for (uint64_t k = r.begin; k < r.end; ++k) {
      const SelfHealMiss& m = sorted[k];
      uint64_t native = 0;
      const bool healed = overlay_query(m.pc, m.thumb, &native);
      // Native calls are reported as 0 for an address that is not healed, whatever the query left
      // in the variable.
      if (!healed) native = 0;
      s +=
          fmt("%s{\"pc\":\"0x%08X\",\"mode\":\"%s\",\"bridged\":%llu,\"healed\":%s,\"native_calls\":%llu,"
              "\"jump_table_candidate\":%s}",
              first ? "" : ",", m.pc, mode_text(m.thumb), static_cast<unsigned long long>(m.count),
              healed ? "true" : "false", static_cast<unsigned long long>(native),
              r.jump_table_candidate ? "true" : "false");
      first = false;
    }
  }
  s += "]}";
  return s;
}

void self_heal_set_persist_paths(const char* proposal_path, const char* coverage_path) {
  g_persist_frag = proposal_path ? proposal_path : "";
  g_persist_cov = coverage_path ? coverage_path : "";
  // Runs killed while rewriting a report leave their temporary files.
  for (const std::string* path : {&g_persist_frag, &g_persist_cov})
    if (!path->empty()) korvane::base::remove_stale_temporaries(*path);
  if (!handler_installed) {
    struct sigaction action {};
    action.sa_handler = persist_on_sigabrt;
    sigemptyset(&action.sa_mask);
    // If installing fails, the default disposition is recorded as the previous one. The attempt
    // still counts as made and later calls do not repeat it.
    if (::sigaction(SIGABRT, &action, &g_prev_sigabrt) != 0) {
      g_prev_sigabrt = {};
      g_prev_sigabrt.sa_handler = SIG_DFL;
    }
    handler_installed = true;
  }
  // Writes the reports at once and fills the first abort slot; until this finishes on the first
  // call, the handler has nothing to write.
  self_heal_persist("running");
}

void self_heal_persist(const char* phase) {
  if (!g_persist_frag.empty()) write_file_atomically(g_persist_frag, self_heal_frag_text(), "miss proposal");
  if (!g_persist_cov.empty())
    write_file_atomically(g_persist_cov, self_heal_coverage_text(phase) + "\n", "coverage summary");
  // Runs even when a file write above failed, so the abort-time texts still follow the current
  // ledger and paths.
  prepare_abort_texts();
}

// The done mark is set only after the rewrite. An abort in the middle of it still lets the handler
// write the previously prepared texts, while the abort that follows a finished flush leaves these
// reports alone.
void self_heal_flush_before_abort() {
  if (g_in_abort_flush != 0) return;
  self_heal_persist("abort");
  g_in_abort_flush = 1;
}

void self_heal_rearm_abort_flush_for_tests() { g_in_abort_flush = 0; }

void self_heal_write_report(const char* proposal_path) {
  uint64_t installed = 0, calls = 0, inflight = 0, failed = 0;
  overlay_counters(&installed, &calls, &inflight, &failed);
  // Nothing left the translated code, so one line is printed and no proposal is written; an
  // existing file at that path stays as it is.
  if (installed == 0 && g_misses.empty() && g_interp_insns == 0) {
    std::printf("self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 healed_native=0\n");
    std::fflush(stdout);
    return;
  }
  std::printf(
      "self_heal_coverage=NOT_STATIC dispatch_misses=%zu interpreted_insns=%llu healed_native=%llu "
      "native_calls=%llu "
      "inflight=%llu failed=%llu\n",
      g_misses.size(), static_cast<unsigned long long>(g_interp_insns),
      static_cast<unsigned long long>(installed), static_cast<unsigned long long>(calls),
      static_cast<unsigned long long>(inflight), static_cast<unsigned long long>(failed));
  const std::vector<SelfHealMiss> sorted = self_heal_sorted_misses();
  const size_t candidates = candidate_count(regions_of(sorted));
  if (!g_misses.empty()) {
    std::printf(
        "  (the interpreter bridged %zu distinct PC(s) this session; see %s for [[extra_func]] / "
        "[[jump_table]] "
        "proposals — human-review + merge, never auto-merged)\n",
        g_misses.size(), proposal_path ? proposal_path : "(none)");
    if (candidates != 0)
      std::printf(
          "  %zu jump-table candidate region(s) flagged — prefer a sized [[jump_table]] over the per-PC "
          "[[extra_func]] runs.\n",
          candidates);
  }
  for (const SelfHealMiss& m : sorted) {
    uint64_t native = 0;
    const char* symbol = gba_symbol_lookup(m.pc, nullptr);
    std::printf("    bridged 0x%08X (%s) x%llu%s%s%s\n", m.pc, mode_text(m.thumb),
                static_cast<unsigned long long>(m.count),
                overlay_query(m.pc, m.thumb, &native) ? " [HEALED->native]" : "", symbol ? " near " : "",
                symbol ? symbol : "");
  }
  std::fflush(stdout);
  // An empty path cannot be written; it is skipped quietly, as while running.
  if (!g_misses.empty() && proposal_path != nullptr && proposal_path[0] != '\0')
    write_file_atomically(proposal_path, self_heal_frag_text(), "miss proposal");
}

// Returns false without touching the disk when the path is null or empty, and otherwise whether
// the file was put in place.
bool self_heal_write_coverage_json(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  return write_file_atomically(path, self_heal_coverage_text("exit") + "\n", "coverage summary");
}

std::string self_heal_misses_json() { return self_heal_coverage_text(nullptr); }

// Tests explicit ASCII ranges, so the result does not depend on the locale and separators cannot
// enter a file name. "AB-1 C" becomes "AB1C"; a null code skips the loop and gives "unknown".
std::string self_heal_file_identity(const char* game_code) {
  std::string id;
  for (const char* p = game_code; p != nullptr && *p != '\0'; ++p) {
    const char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += c;
  }
  return id.empty() ? "unknown" : id;
}

// Each path is chosen on its own, so one variable can be set while the other report keeps its
// default. For the code "ABCD" the default coverage name is veltra_coverage_ABCD.json, a relative
// path.
SelfHealPaths self_heal_default_paths(const char* game_code) {
  const std::string id = self_heal_file_identity(game_code);
  SelfHealPaths p;
  p.proposal = env::present("KORVANE_MISS_FRAG") ? env::text("KORVANE_MISS_FRAG")
                                                 : "veltra_master_misses_" + id + ".toml.frag";
  p.coverage = env::present("KORVANE_COVERAGE_JSON") ? env::text("KORVANE_COVERAGE_JSON")
                                                     : "veltra_coverage_" + id + ".json";
  return p;
}

}  // namespace korvane
