// Which self-heal libraries build/korvane loads: only those this user's own
// program compiled and sealed with this user's key, in folders only this
// user can change, reached through no link. A cold run of the heal fixture
// fills a cache; each case starts from a copy of it, plants or tampers, and
// runs again. A refused entry is reported and deleted when it is this
// user's; the run goes on and its code is healed again or interpreted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "korvane_runner.h"

namespace korvane::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The warm-load count of the loader's status line, or -1.
long long warm_loaded(const std::string& out) {
  const size_t at = out.find(" warm_loaded=");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 13));
}

// The value of `name=` in a seal line.
std::string seal_field(const std::string& seal, const std::string& name) {
  const size_t at = seal.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 2;
  return seal.substr(from, seal.find_first_of(" \n", from) - from);
}

std::vector<fs::path> files_with(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class OverlayTrust : public testing::Test {
 protected:
  KorvaneRunner runner;
  const fs::path cache = runner / "cache";
  const fs::path pristine = runner / "pristine";
  const fs::path marker = runner / "planted-ran";

  fs::path dir() const {
    return cache / sha1_of_file(fixture("heal.gba")) / "gcc" / "linux-x64" / "abi7-ram3";
  }

  // Runs the heal fixture with the cache and this user's key folder
  // `config` (another name stands for another user's key).
  ProcessResult run(const std::string& config = "config") {
    const Env env = {{"KORVANE_HEAL_CACHE", cache.string()},
                     {"KORVANE_HEAL_BACKEND", "gcc"},
                     {"KORVANE_SYNC_OVERLAY_HEAL", "1"},
                     {"XDG_CONFIG_HOME", (runner / config).string()}};
    return runner.run({fixture("heal.toml").string(), "--no-window", "--frames", "12"}, env);
  }

  // A library of someone else's with the exports an overlay has: if it is
  // ever loaded, it leaves the marker file behind.
  fs::path planted_library(const std::string& function) {
    const fs::path source = runner / "planted.c";
    write_text(source,
               "#include <stdio.h>\n"
               "static void mark(void) { FILE* f = fopen(\"" +
                   marker.string() +
                   "\", \"w\"); if (f) fclose(f); }\n"
                   "unsigned overlay_abi(void) { return 7; }\n"
                   "void overlay_init(const void* table) { (void)table; mark(); }\n"
                   "void " +
                   function + "(void) { mark(); }\n");
    const fs::path library = runner / "planted.so";
    const ProcessResult built =
        run_process(runner.dir().path(), "gcc",
                    {"gcc", "-x", "c", "-fPIC", "-shared", "-o", library.string(), source.string()});
    EXPECT_EQ(built.code, 0) << built.err;
    return library;
  }

  void SetUp() override {
    runner.set_timeout(120);
    const ProcessResult cold = run();
    ASSERT_EQ(cold.code, 0) << cold.err;
    ASSERT_EQ(warm_loaded(cold.out), 0) << cold.out;
    ASSERT_GE(files_with(dir(), ".dll").size(), 4u);
    fs::copy(cache, pristine, fs::copy_options::recursive);
  }

  void restore() {
    fs::remove_all(cache);
    fs::copy(pristine, cache, fs::copy_options::recursive);
    fs::remove(marker);
  }
};

TEST_F(OverlayTrust, OnlyThisUsersOwnSealedLibrariesInItsOwnFoldersLoad) {
  const size_t libraries = files_with(dir(), ".dll").size();
  struct Case {
    const char* name;
    // Plants or tampers; the library it is about, when one.
    std::function<fs::path()> prepare;
    const char* config;
    long long loaded;     // warm-loaded libraries
    const char* refusal;  // in standard error, "" for none
  };
  const std::vector<Case> cases = {
      {"a genuine cache", [] { return fs::path(); }, "config", static_cast<long long>(libraries), ""},
      {"a planted library with a seal of digests alone",
       [&] {
         const fs::path dll = files_with(dir(), ".dll").front();
         const fs::path sum = dll.parent_path() / (dll.stem().string() + ".sum");
         const std::string seal = read_text(sum);
         const fs::path planted = planted_library("func_" + dll.filename().string().substr(0, 8));
         fs::copy_file(planted, dll, fs::copy_options::overwrite_existing);
         const std::string dll_sha1 = sha1_of_file(dll);
         // Everything a seal held before keys: the digests of the source
         // and of this library.
         write_text(sum,
                    "abi=7 backend=gcc pc=" + seal_field(seal, "pc") + " mode=" + seal_field(seal, "mode") +
                        " end=" + seal_field(seal, "end") + " crc=" + seal_field(seal, "crc") +
                        " source_sha1=" + seal_field(seal, "source_sha1") + " dll_sha1=" + dll_sha1 + "\n");
         return dll;
       },
       "config", static_cast<long long>(libraries) - 1, "refused: its seal is not one this program writes"},
      {"another user's key", [] { return fs::path(); }, "other-config", 0,
       "refused: its seal was not made with this user's key"},
      {"a world-writable cache folder",
       [&] {
         fs::permissions(dir(), fs::perms::others_write, fs::perm_options::add);
         return fs::path();
       },
       "config", 0, "self_heal: cache refused: "},
      {"a world-writable cache root",
       [&] {
         fs::permissions(cache, fs::perms::others_write | fs::perms::group_write, fs::perm_options::add);
         return fs::path();
       },
       "config", 0, "writable by group or others - no overlay is loaded from it or built into it"},
      {"a symlinked entry",
       [&] {
         const fs::path dll = files_with(dir(), ".dll").front();
         fs::rename(dll, runner / "elsewhere.dll");
         fs::create_symlink(runner / "elsewhere.dll", dll);
         return dll;
       },
       "config", static_cast<long long>(libraries) - 1, "refused: the library is a symbolic link"},
      {"a symlinked folder",
       [&] {
         const fs::path gcc = dir().parent_path().parent_path();
         fs::rename(gcc, runner / "elsewhere-gcc");
         fs::create_directory_symlink(runner / "elsewhere-gcc", gcc);
         return fs::path();
       },
       "config", 0, "gcc: a symbolic link - no overlay is loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    const fs::path entry = c.prepare();
    const bool folder_refused = std::string(c.refusal).find("cache refused") != std::string::npos ||
                                std::string(c.refusal).find("no overlay is loaded") != std::string::npos;
    const ProcessResult r = run(c.config);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(marker)) << "a planted library ran";
    EXPECT_EQ(warm_loaded(r.out), c.loaded) << r.out;
    if (*c.refusal == '\0') {
      EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("dispatch_misses="), r.out.find("dispatch_misses=0 ")) << r.out;
      continue;
    }
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    if (!entry.empty()) {
      // Reported once, deleted (it is this user's), and healed again from
      // the program's own compile: what stands there now is a library, not
      // a link, and not the planted one.
      EXPECT_EQ(count(r.err, "self_heal: cache entry " + entry.string() + " refused"), 1u) << r.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
      if (fs::exists(runner / "planted.so")) {
        EXPECT_NE(read_bytes(entry), read_bytes(runner / "planted.so"));
      }
    }
    if (folder_refused) {
      // Nothing is loaded, built or deleted; the bridge runs the code.
      EXPECT_EQ(r.out.find(" interpreted_insns=0 "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" healed_native=0 "), std::string::npos) << r.out;
      EXPECT_EQ(files_with(dir(), ".dll").size(), libraries);
    }
  }
}

TEST_F(OverlayTrust, AnEntryOfAnotherUserIsRefusedButLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  restore();
  const fs::path dll = files_with(dir(), ".dll").front();
  ASSERT_EQ(chown(dll.c_str(), 65534, 65534), 0);
  // The compiler fails at once: the entry is only looked at, never built
  // over.
  const Env env = {{"KORVANE_HEAL_CACHE", cache.string()},
                   {"KORVANE_HEAL_BACKEND", "gcc"},
                   {"KORVANE_HEAL_CXX", "/bin/false"},
                   {"XDG_CONFIG_HOME", (runner / "config").string()}};
  const ProcessResult r = runner.run({fixture("heal.toml").string(), "--no-window", "--frames", "1"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("self_heal: cache entry " + dll.string() +
                       " refused: the library is not owned by this user; " + dll.filename().string() +
                       " left alone (not this user's)"),
            std::string::npos)
      << r.err;
  struct stat st {};
  ASSERT_EQ(lstat(dll.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace korvane::test
