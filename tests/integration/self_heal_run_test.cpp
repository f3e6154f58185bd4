// Self-heal end to end: build/korvane runs the heal fixture, whose
// generated program leaves four functions out, in child processes with
// their own folders. A cold run heals every missed address and fills the
// cache; a warm run loads it all before the first instruction; both match
// the reference interpreter instruction for instruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvane_runner.h"
#include "translator/gfp_compare.h"

namespace korvane::test {
namespace {

struct Coverage {
  unsigned long long misses = 0, interpreted = 0, healed = 0, calls = 0, inflight = 0, failed = 0;
  bool found = false;
};

Coverage coverage_of(const std::string& out) {
  Coverage c;
  const size_t at = out.find("self_heal_coverage=NOT_STATIC ");
  if (at == std::string::npos) return c;
  c.found = std::sscanf(out.c_str() + at,
                        "self_heal_coverage=NOT_STATIC dispatch_misses=%llu interpreted_insns=%llu "
                        "healed_native=%llu native_calls=%llu inflight=%llu failed=%llu",
                        &c.misses, &c.interpreted, &c.healed, &c.calls, &c.inflight, &c.failed) == 6;
  return c;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t files_with(const fs::path& dir, const std::string& suffix) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  }
  return n;
}

std::string listing(const fs::path& dir) {
  std::string out;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    out += p.string();
    if (fs::is_regular_file(p))
      out += " " + std::to_string(fs::file_size(p)) + " " +
             std::to_string(fs::last_write_time(p).time_since_epoch().count());
    out += "\n";
  }
  return out;
}

using Env = std::vector<std::pair<std::string, std::string>>;

class SelfHealRun : public testing::Test {
 protected:
  KorvaneRunner runner;

  ProcessResult run(const std::string& gfp, Env env) {
    env.emplace_back("KORVANE_IDLE_ELISION", "0");
    env.emplace_back("KORVANE_INSN_TRACE", "1");
    env.emplace_back("KORVANE_FP_SAVE", (runner / gfp).string());
    return runner.run({fixture("heal.toml").string(), "--no-window", "--frames", "12"}, env);
  }

  void expect_matches_interpreter(const std::string& gfp, const std::string& interpreted) {
    korvane::GfpComparison comparison;
    std::string error;
    ASSERT_TRUE(korvane::gfp_compare_files((runner / gfp).string(), (runner / interpreted).string(),
                                           &comparison, &error))
        << error;
    EXPECT_EQ(comparison.divergences, 0u) << gfp << ": " << korvane::gfp_report(comparison);
    EXPECT_GT(comparison.up_to_cycle, 3000000u) << korvane::gfp_report(comparison);
  }
};

TEST_F(SelfHealRun, ColdAndWarmRunsHealEveryMissAndMatchTheInterpreter) {
  const fs::path cache = runner / "g";
  const Env env = {{"KORVANE_HEAL_CACHE", cache.string()},
                   {"KORVANE_SYNC_OVERLAY_HEAL", "1"},
                   {"KORVANE_SELFHEAL_VERBOSE", "1"}};
  const ProcessResult cold = run("h1.gfp", env);
  ASSERT_EQ(cold.code, 0) << cold.err;
  const std::string dir = (cache / sha1_of_file(fixture("heal.gba")) / "gcc/linux-x64/abi7-ram3").string();
  EXPECT_NE(cold.out.find("self_heal_recompile=ENABLED backend=gcc cache=\"" + dir + "\" warm_loaded=0\n"),
            std::string::npos)
      << cold.out;
  const Coverage c = coverage_of(cold.out);
  ASSERT_TRUE(c.found) << cold.out;
  EXPECT_GE(c.healed, 4u);
  EXPECT_EQ(c.misses, c.healed);
  EXPECT_GT(c.calls, 0u);
  EXPECT_EQ(c.interpreted, 0u);
  EXPECT_EQ(c.inflight + c.failed, 0u);
  EXPECT_EQ(count(cold.err, "self_heal: HEALED 0x"), c.healed);
  EXPECT_EQ(count(cold.err, "; dispatching immediately.\n"), c.healed);
  const std::string json = read_text(runner / "veltra_coverage_KHEL.json");
  EXPECT_EQ(count(json, "\"healed\":true"), c.misses) << json;
  EXPECT_EQ(files_with(cache, ".dll"), c.healed);
  EXPECT_EQ(files_with(cache, ".sum"), c.healed);
  EXPECT_EQ(files_with(cache, ".tmp"), 0u);

  const std::string before = listing(cache);
  const ProcessResult warm = run("h2.gfp", env);
  ASSERT_EQ(warm.code, 0) << warm.err;
  EXPECT_NE(warm.out.find(" warm_loaded=" + std::to_string(c.healed) + "\n"), std::string::npos) << warm.out;
  const Coverage w = coverage_of(warm.out);
  ASSERT_TRUE(w.found) << warm.out;
  EXPECT_EQ(w.misses, 0u);
  EXPECT_EQ(w.interpreted, 0u);
  EXPECT_EQ(w.healed, c.healed);
  EXPECT_EQ(w.calls, c.calls);
  EXPECT_EQ(listing(cache), before);

  const ProcessResult interpreted = run("i.gfp", {{"KORVANE_FORCE_INTERP", "1"}});
  ASSERT_EQ(interpreted.code, 0) << interpreted.err;
  expect_matches_interpreter("h1.gfp", "i.gfp");
  expect_matches_interpreter("h2.gfp", "i.gfp");
}

TEST_F(SelfHealRun, TccOverlaysFromTheWorkerMatchTheInterpreterAndLoadWarm) {
  const fs::path cache = runner / "t";
  const Env env = {{"KORVANE_HEAL_BACKEND", "tcc"}, {"KORVANE_HEAL_CACHE", cache.string()}};
  const ProcessResult first = run("t1.gfp", env);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("backend=tcc"), std::string::npos) << first.out;
  const size_t libraries = files_with(cache, ".dll");
  EXPECT_GT(libraries, 0u);
  const ProcessResult second = run("t2.gfp", env);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find(" warm_loaded=" + std::to_string(libraries) + "\n"), std::string::npos)
      << second.out;
  ASSERT_EQ(run("i.gfp", {{"KORVANE_FORCE_INTERP", "1"}}).code, 0);
  expect_matches_interpreter("t1.gfp", "i.gfp");
  expect_matches_interpreter("t2.gfp", "i.gfp");
}

TEST_F(SelfHealRun, SwitchedOffOrStrictTheLoaderStaysOut) {
  const ProcessResult off = runner.run({fixture("heal.toml").string(), "--no-window", "--frames", "12"},
                                       {{"KORVANE_SELFHEAL_RECOMPILE", "off"}});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_NE(
      off.out.find("self_heal_recompile=DISABLED (KORVANE_SELFHEAL_RECOMPILE=0 - pure Stage-1 interpreter "
                   "bridge this session)\n"),
      std::string::npos)
      << off.out;
  EXPECT_NE(off.out.find(" healed_native=0 "), std::string::npos) << off.out;
  EXPECT_FALSE(fs::exists(runner / "veltra_cache"));

  const ProcessResult strict = runner.run({fixture("heal.toml").string(), "--no-window", "--frames", "12"},
                                          {{"KORVANE_STRICT_STATIC", "1"}});
  EXPECT_NE(strict.code, 0);  // it aborts
  EXPECT_NE(strict.out.find("strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED "
                            "interpreter_bridge=ABORT\n"),
            std::string::npos);
  EXPECT_NE(strict.err.find("runtime_arm: STRICT_STATIC dispatch miss for pc=0x"), std::string::npos)
      << strict.err;
}

}  // namespace
}  // namespace korvane::test
