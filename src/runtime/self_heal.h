// The self-heal miss ledger and its reports: every guest address reached
// without a translated function, how often and in which mode, the number of
// interpreted instructions and the cartridge's identity; turned into a TOML
// proposal for a human to review, a one-line JSON coverage summary and an
// exit report. Everything here runs on the thread that runs guest code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

struct SelfHealMiss {
  uint32_t pc = 0;  // bit 0 clear
  bool thumb = false;
  uint64_t count = 0;
};

struct SelfHealMissRegion {
  uint64_t begin = 0;  // index of the first miss
  uint64_t end = 0;    // one past the last
  bool jump_table_candidate = false;
};

void self_heal_reset();
void self_heal_set_program_identity(const char* title, const char* code, const char* sha1);
bool self_heal_any_misses();
uint32_t self_heal_distinct_misses();
uint64_t self_heal_interpreted_insns();
std::vector<SelfHealMissRegion> self_heal_cluster_misses(const std::vector<SelfHealMiss>& misses,
                                                         uint32_t max_gap, uint64_t min_run);

// Null means empty. The first call installs the abort-time rewrite.
void self_heal_set_persist_paths(const char* proposal_path, const char* coverage_path);
void self_heal_persist(const char* phase);
void self_heal_write_report(const char* proposal_path);
bool self_heal_write_coverage_json(const char* path);
std::string self_heal_misses_json();

// The ledger side of the miss path. Returns the record's count before the
// miss.
uint64_t self_heal_note_dispatch_miss(uint32_t pc, bool thumb);
void self_heal_add_interpreted(uint64_t count);
// A bridge run entered with no pending call at pc: the record is created
// (count 0, mode `thumb`) when absent, and its once-per-address top-level
// note is set. `created` and `first_note` say what was new.
struct SelfHealTopLevelNote {
  bool created = false;
  bool first_note = false;
};
SelfHealTopLevelNote self_heal_note_top_level(uint32_t pc, bool thumb);
// Ascending address order.
std::vector<SelfHealMiss> self_heal_sorted_misses();
// The proposal and the coverage summary as they would be written now.
std::string self_heal_frag_text();
std::string self_heal_coverage_text(const char* phase);
// Rewrites both reports with phase "abort" and marks the abort-time rewrite
// done, for the fatal stops before they abort.
void self_heal_flush_before_abort();
// Tests only: clears the done mark of the abort-time rewrite.
void self_heal_rearm_abort_flush_for_tests();

// The identity used in the default report file names: the ASCII letters
// and digits of the game code, "unknown" when none remain.
std::string self_heal_file_identity(const char* game_code);
struct SelfHealPaths {
  std::string proposal;
  std::string coverage;
};
// KORVANE_MISS_FRAG / KORVANE_COVERAGE_JSON when set, else the defaults.
SelfHealPaths self_heal_default_paths(const char* game_code);

}  // namespace korvane
