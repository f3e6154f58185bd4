// The overlay source text, the overlay header with both compilers, and the
// compile-and-cache road with real compilers and stand-ins for them
// (/bin/false, /bin/true, a compiler that hangs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "overlay_test_support.h"
#include "runtime_iface/runtime_iface.h"
#include "support/scoped_env.h"
#include "translator/function_emitter.h"
#include "translator/overlay_source.h"

namespace korvane::test {
namespace {

constexpr uint32_t kCart = 0x08000000;
constexpr uint32_t kThumbSwitch = 0x08004100;  // xlate: Thumb switch through a relative table

// Bytes that are a function in both instruction sets: as Thumb, "bx lr";
// as ARM, "add r4, r0, #imm" followed by "bx lr".
const std::vector<uint8_t> kBothModes = {0x70, 0x47, 0x80, 0xE2, 0x1E, 0xFF, 0x2F, 0xE1};

// `text` with the value of seal field `name` (up to the next space)
// replaced.
std::string with_field(std::string text, const std::string& name, const std::string& value) {
  const size_t at = text.find(" " + name + "=");
  if (at == std::string::npos) return text;
  const size_t from = at + name.size() + 2;
  const size_t to = text.find_first_of(" \n", from);
  return text.replace(from, to - from, value);
}

// Whether `text` is `head`, then one or more decimal digits, then `tail`.
bool matches_with_number(const std::string& text, const std::string& head, const std::string& tail) {
  if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  return middle.find_first_not_of("0123456789") == std::string::npos;
}

std::string expected_head(const char* mode, uint32_t end, uint32_t pc) {
  char line2[160];
  std::snprintf(line2, sizeof line2, "// function 0x%08X mode=%s end=0x%08X\n", pc, mode, end);
  char line20[64];
  std::snprintf(line20, sizeof line20, "OVL_EXPORT void func_%08X(void) {\n", pc);
  return std::string("// AUTO-GENERATED Stage-2 self-heal overlay. Do not edit.\n") + line2 +
         "#include \"overlay_runtime_arm\"\n"
         "\n"
         "#ifdef _WIN32\n"
         "#define OVL_DLLEXPORT __declspec(dllexport)\n"
         "#else\n"
         "#define OVL_DLLEXPORT __attribute__((visibility(\"default\")))\n"
         "#endif\n"
         "#ifdef __cplusplus\n"
         "#define OVL_EXPORT extern \"C\" OVL_DLLEXPORT\n"
         "#else\n"
         "#define OVL_EXPORT OVL_DLLEXPORT\n"
         "#endif\n"
         "\n"
         "const GbaOverlayCallbacks* g_ovl = 0;\n"
         "OVL_EXPORT uint32_t overlay_abi(void) { return 7u; }\n"
         "OVL_EXPORT void overlay_init(const GbaOverlayCallbacks* cb) { g_ovl = cb; }\n"
         "\n" +
         line20;
}

TEST(OverlaySource, BothModesOfOneAddressGiveTheFixedFrameAroundTheirOwnBody) {
  struct Case {
    bool thumb;
    const char* mode;
    uint32_t end;
  };
  for (const Case& c : {Case{false, "arm", kCart + 8}, Case{true, "thumb", kCart + 2}}) {
    uint32_t end = 0;
    const std::string text =
        emit_overlay_c(kCart, c.thumb, kBothModes.data(), kBothModes.size(), kCart, &end);
    EXPECT_EQ(end, c.end) << c.mode;
    const std::string head = expected_head(c.mode, c.end, kCart);
    ASSERT_GE(text.size(), head.size() + 2);
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.find('\n') + 1, 58u);  // the first line with its line feed
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    // Only the function itself is hooked, in its own mode.
    char hook[96];
    std::snprintf(hook, sizeof hook, "if (gba_mod_function_entry(0x%08Xu, %du, &g_cpu)) return;", kCart,
                  c.thumb ? 1 : 0);
    EXPECT_NE(text.find(hook), std::string::npos) << text;
    EXPECT_EQ(text.find("KORVANE_TAIL_CALL"), std::string::npos);
    EXPECT_EQ(text.find("_ram_base"), std::string::npos);
  }
}

TEST(OverlaySource, NoFunctionAtTheEntryGivesEmptyTextAndLeavesTheEndAlone) {
  uint32_t end = 0xDEADBEEF;
  EXPECT_EQ(emit_overlay_c(kCart + 0x100, false, kBothModes.data(), kBothModes.size(), kCart, &end), "");
  EXPECT_EQ(end, 0xDEADBEEFu);
  EXPECT_EQ(emit_overlay_c(kCart, false, nullptr, 0, kCart, &end), "");
  EXPECT_EQ(end, 0xDEADBEEFu);
  // A null end is allowed.
  EXPECT_NE(emit_overlay_c(kCart, true, kBothModes.data(), kBothModes.size(), kCart, nullptr), "");
}

TEST(OverlaySource, TheEndIsTheFinderEndNotTheImageEnd) {
  const std::vector<uint8_t> image = xlate_image();
  ASSERT_FALSE(image.empty());
  uint32_t end = 0;
  const std::string text = emit_overlay_c(kThumbSwitch, true, image.data(), image.size(), kCart, &end);
  ASSERT_FALSE(text.empty());
  EXPECT_GT(end, kThumbSwitch);
  EXPECT_LT(end, kCart + image.size());
  EXPECT_NE(text.find("mode=thumb end=0x"), std::string::npos);
}

// ---- The header ----

class OverlayHeader : public testing::Test {
 protected:
  fs::path dir = make_temp_dir("ovlhdr");
  void TearDown() override { fs::remove_all(dir); }

  // Compiles a one-function overlay against the header folder `include`.
  std::string compile(HealBackend backend, const fs::path& include) {
    const fs::path source = dir / "probe.c";
    write_file_text(source,
                    "#include \"overlay_runtime_arm\"\n"
                    "const GbaOverlayCallbacks* g_ovl = 0;\n"
                    "void probe(void) {\n"
                    "    g_cpu.R[0] = bus_read_u32(g_cpu.R[1]) + cpsr_c();\n"
                    "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000000u);\n"
                    "    if (runtime_call_should_return(g_cpu.R[15])) return;\n"
                    "    if (runtime_should_yield()) g_runtime_resume_pc = 0u;\n"
                    "    runtime_tick(runtime_refill_cycles(g_cpu.R[15], 1u));\n"
                    "    if (runtime_yield_check()) g_runtime_resume_pc = 0u;\n"
                    "    runtime_charge(1u);\n"
                    "    KORVANE_TAIL_DISPATCH(g_cpu.R[14]);\n"
                    "}\n");
    std::vector<std::string> argv = {backend == HealBackend::Tcc ? "tcc" : "g++"};
    if (backend == HealBackend::Gcc)
      for (const char* a : {"-std=gnu++17", "-fsyntax-only", "-x", "c++"}) argv.push_back(a);
    else
      argv.push_back("-c");
    argv.push_back("-I" + include.string());
    if (backend == HealBackend::Tcc) {
      argv.push_back("-o");
      argv.push_back((dir / "probe.o").string());
    }
    argv.push_back(source.string());
    std::string error;
    bool timed_out = false;
    const int code = run_process(argv, (dir / "log").string(), 60, &error, &timed_out);
    return code == 0 ? std::string() : error + read_file_text(dir / "log");
  }

  fs::path copy_header_folder() {
    const fs::path copy = dir / "include";
    fs::create_directories(copy);
    for (const char* name :
         {"overlay_runtime_arm", "runtime_arm_scheme.h", "arm_cpu_state.h", "runtime_wait_table.h"})
      fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "src/runtime_iface" / name, copy / name);
    return copy;
  }
};

TEST_F(OverlayHeader, BothCompilersAcceptTheHeaderFromItsOwnFolderAlone) {
  // Only the four files: anything else it pulled in would be missing here.
  const fs::path include = copy_header_folder();
  for (HealBackend backend : {HealBackend::Gcc, HealBackend::Tcc})
    EXPECT_EQ(compile(backend, include), "") << heal_backend_name(backend);
}

TEST_F(OverlayHeader, ALayoutDriftFailsEveryCompile) {
  struct Case {
    const char* file;
    const char* after;
    const char* insert;
  };
  const Case cases[] = {
      {"arm_cpu_state.h", "uint32_t cpsr;", " uint32_t drift;"},
      {"runtime_wait_table.h", "uint32_t prefetch_enabled;", " uint32_t drift;"},
      {"overlay_runtime_arm", "void (*runtime_tick)(uint32_t cycles);", " void* drift;"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "include");
    const fs::path include = copy_header_folder();
    std::string text = read_file_text(include / c.file);
    const size_t at = text.find(c.after);
    ASSERT_NE(at, std::string::npos) << c.file;
    text.insert(at + std::strlen(c.after), c.insert);
    write_file_text(include / c.file, text);
    for (HealBackend backend : {HealBackend::Gcc, HealBackend::Tcc})
      EXPECT_NE(compile(backend, include), "") << c.file << " " << heal_backend_name(backend);
  }
}

TEST_F(OverlayHeader, TheTableHoldsVersionSevenEverySlotAndTheFillingThreadsRamBase) {
  GbaOverlayCallbacks table;
  std::memset(&table, 0, sizeof table);
  overlay_fill_callbacks(&table);
  EXPECT_EQ(table.version, 7u);
  EXPECT_EQ(table.reserved, 0u);
  for (size_t offset = 8; offset < sizeof table; offset += 8) {
    void* slot = nullptr;
    std::memcpy(&slot, reinterpret_cast<const char*>(&table) + offset, sizeof slot);
    EXPECT_NE(slot, nullptr) << "slot at " << offset;
  }
  EXPECT_EQ(table.cpu, &g_cpu);
  EXPECT_EQ(table.native_ram_base, &g_runtime_native_ram_base);
  uint32_t* other = nullptr;
  std::thread([&] {
    GbaOverlayCallbacks t;
    overlay_fill_callbacks(&t);
    other = t.native_ram_base;
  }).join();
  EXPECT_NE(other, &g_runtime_native_ram_base);
}

// ---- Compilation and cache ----

class OverlayCompile : public testing::Test {
 protected:
  fs::path base = make_temp_dir("ovlc");
  std::vector<uint8_t> image = xlate_image();
  GbaOverlayCallbacks table{};
  // The seal key of this test's own user folder.
  std::string config = (base / "config").string();
  ScopedEnv key_env{{"XDG_CONFIG_HOME", config.c_str()}};

  void SetUp() override {
    ASSERT_FALSE(image.empty());
    overlay_fill_callbacks(&table);
  }
  void TearDown() override { fs::remove_all(base); }

  std::string dir(HealBackend backend = HealBackend::Gcc) const {
    return cache_dir_for(base.string(), backend);
  }

  OverlayWorkItem item(uint32_t pc = kThumbSwitch, bool thumb = true) const {
    OverlayWorkItem w;
    w.pc = pc;
    w.thumb = thumb;
    w.image = image.data();
    w.image_size = image.size();
    w.image_base = kCart;
    return w;
  }

  bool run(const OverlayWorkItem& w, bool allow, std::string* error, OverlayCompiled* out = nullptr,
           HealBackend backend = HealBackend::Gcc) {
    OverlayCompiled local;
    return overlay_compile_one(w, dir(backend), &table, allow, backend, out ? out : &local, error);
  }

  std::string stem_of(const OverlayCompiled& c) const {
    char stem[32];
    std::snprintf(stem, sizeof stem, "%08X_%08X_%c", c.pc, c.crc, c.thumb ? 't' : 'a');
    return stem;
  }
};

TEST_F(OverlayCompile, ACompileIsPublishedSealedAndThenLoadsWithoutTouchingTheCache) {
  for (HealBackend backend : {HealBackend::Gcc, HealBackend::Tcc}) {
    SCOPED_TRACE(heal_backend_name(backend));
    std::string error;
    OverlayCompiled compiled;
    ASSERT_TRUE(run(item(), true, &error, &compiled, backend)) << error;
    EXPECT_NE(compiled.fn, nullptr);
    EXPECT_NE(compiled.module, nullptr);
    EXPECT_EQ(compiled.pc, kThumbSwitch);
    EXPECT_TRUE(compiled.thumb);
    EXPECT_EQ(compiled.crc, base::crc32(image.data() + (kThumbSwitch - kCart), compiled.end - kThumbSwitch));
    const fs::path d = dir(backend);
    const std::string stem = stem_of(compiled);
    for (const char* ext : {".c", ".log", ".dll", ".sum"}) EXPECT_TRUE(fs::exists(d / (stem + ext))) << ext;
    EXPECT_TRUE(files_ending_with(d, ".tmp").empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 4);
    OverlaySeal seal;
    ASSERT_TRUE(parse_overlay_seal(read_file_text(d / (stem + ".sum")), &seal));
    EXPECT_EQ(seal.backend, heal_backend_name(backend));
    EXPECT_EQ(seal.end, compiled.end);

    const std::string before = listing(base);
    OverlayCompiled loaded;
    ASSERT_TRUE(run(item(), false, &error, &loaded, backend)) << error;
    EXPECT_NE(loaded.fn, nullptr);
    EXPECT_EQ(loaded.crc, compiled.crc);
    // A hit with compiling allowed writes nothing either.
    ASSERT_TRUE(run(item(), true, &error, nullptr, backend)) << error;
    EXPECT_EQ(listing(base), before);
  }
}

TEST_F(OverlayCompile, BadRequestsFailBeforeAnythingIsWritten) {
  struct Case {
    OverlayWorkItem w;
    bool allow;
    const char* message;
  };
  OverlayWorkItem no_image = item();
  no_image.image = nullptr;
  OverlayWorkItem outside = item(kCart + static_cast<uint32_t>(image.size()));
  OverlayWorkItem below = item(0x02000000);
  OverlayWorkItem snapshot_only = item();
  snapshot_only.image = nullptr;
  snapshot_only.snapshot = {0x00, 0x00, 0x00, 0x00};  // a request beyond this small copy
  OverlayWorkItem no_function = item(kCart + 0x300, false);
  no_function.image_size = 0x304;  // "bx lr" cut off: the trace meets the image's end
  no_function.pc = kCart + 0x302;
  no_function.thumb = false;
  const Case cases[] = {
      {no_image, true, "no code image for the overlay function"},
      {outside, true, "overlay PC is outside the supplied code image"},
      {below, true, "overlay PC is outside the supplied code image"},
      {snapshot_only, true, "overlay PC is outside the supplied code image"},
      {no_function, true, "function finder found no entry at the miss PC"},
      {item(), false, "no cached DLL (load-only)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(run(c.w, c.allow, &error)) << c.message;
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(fs::exists(dir()));
  }
}

TEST_F(OverlayCompile, AFunctionEndingExactlyAtTheImageEndIsAccepted) {
  // The both-mode bytes as ARM are the function [0, 8) of an 8-byte copy.
  OverlayWorkItem w;
  w.pc = kCart;
  w.image_base = kCart;
  w.snapshot = kBothModes;
  std::string error;
  OverlayCompiled compiled;
  ASSERT_TRUE(run(w, true, &error, &compiled)) << error;
  EXPECT_EQ(compiled.end, kCart + 8);
  EXPECT_EQ(compiled.crc, base::crc32(kBothModes.data(), kBothModes.size()));
}

TEST_F(OverlayCompile, CompilerFailuresAreReportedAndLeaveNoLibraryBehind) {
  const std::string pid = std::to_string(getpid());
  std::string stem;
  {
    // The stem, from a compile that works.
    OverlayCompiled c;
    std::string error;
    ASSERT_TRUE(run(item(), true, &error, &c)) << error;
    stem = stem_of(c);
    fs::remove_all(base);
  }
  const std::string d = dir();
  const std::string dash = "\xE2\x80\x94";
  struct Case {
    const char* cxx;
    std::string head;  // the message is head, a number, tail; or head alone when tail is empty
    std::string tail;
  };
  const Case cases[] = {
      {"/bin/false",
       "gcc exit 1 compiling " + d + "/" + stem + ".c " + dash + " see " + d + "/" + stem + ".log", ""},
      {"/bin/true", "rename " + d + "/" + stem + "." + pid + "-",
       ".dll.tmp -> " + d + "/" + stem + ".dll failed: No such file or directory"},
      {"/nonexistent/g++", "CreateProcess(compiler) failed: 2", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"KORVANE_HEAL_CXX", c.cxx}});
    std::string error;
    EXPECT_FALSE(run(item(), true, &error)) << c.cxx;
    if (c.tail.empty())
      EXPECT_EQ(error, c.head);
    else
      EXPECT_TRUE(matches_with_number(error, c.head, c.tail)) << error;
    EXPECT_FALSE(fs::exists(fs::path(d) / (stem + ".dll")));
    EXPECT_TRUE(files_ending_with(d, ".tmp").empty()) << c.cxx;
  }
  // An empty setting counts as unset: g++ from PATH compiles.
  ScopedEnv env({{"KORVANE_HEAL_CXX", ""}});
  std::string error;
  EXPECT_TRUE(run(item(), true, &error)) << error;
}

TEST_F(OverlayCompile, AHungCompilerIsKilledWithItsChildrenAtTheTimeLimit) {
  const fs::path pid_file = base / "child.pid";
  const std::string compiler = std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/overlay/slow-compiler.sh";
  ScopedEnv env({{"KORVANE_HEAL_CXX", compiler.c_str()},
                 {"KORVANE_HEAL_TIMEOUT", "1"},
                 {"OVERLAY_TEST_PID_FILE", pid_file.c_str()}});
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(item(), true, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string head = "gcc timed out after 1 s compiling " + dir() + "/";
  EXPECT_EQ(error.compare(0, head.size(), head), 0) << error;
  EXPECT_NE(error.find(".c \xE2\x80\x94 see " + dir() + "/"), std::string::npos) << error;
  EXPECT_EQ(error.substr(error.size() - 4), ".log") << error;
  const int child = std::atoi(read_file_text(pid_file).c_str());
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    const std::string stat = read_file_text("/proc/" + std::to_string(child) + "/stat");
    const size_t close = stat.rfind(')');
    gone = stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(files_ending_with(dir(), ".tmp").empty());
}

TEST_F(OverlayCompile, ALibraryIsLoadedOnlyWhenItsSealMatches) {
  std::string error;
  OverlayCompiled compiled;
  ASSERT_TRUE(run(item(), true, &error, &compiled)) << error;
  const fs::path d = dir();
  const fs::path dll = d / (stem_of(compiled) + ".dll");
  const fs::path sum = d / (stem_of(compiled) + ".sum");
  const std::string other_config = (base / "other").string();

  struct Case {
    const char* what;
    // Spoils the entry, given the seal it has now.
    std::function<void(const std::string& good_seal)> spoil;
    // A seal of this program for other code is passed by and left; an
    // entry this program did not make, or that changed, is refused and
    // deleted.
    const char* message;
  };
  const Case cases[] = {
      {"crc",
       [&](const std::string& good_seal) { write_file_text(sum, with_field(good_seal, "crc", "00000000")); },
       "does not match its seal (crc)"},
      {"source_sha1",
       [&](const std::string& good_seal) {
         write_file_text(sum, with_field(good_seal, "source_sha1", std::string(40, '0')));
       },
       "does not match its seal (source_sha1)"},
      {"backend",
       [&](const std::string& good_seal) { write_file_text(sum, with_field(good_seal, "backend", "tcc")); },
       "does not match its seal (backend)"},
      {"end",
       [&](const std::string& good_seal) { write_file_text(sum, with_field(good_seal, "end", "08004102")); },
       "does not match its seal (end)"},
      {"library bytes", [&](const std::string&) { std::ofstream(dll, std::ios::app) << 'x'; },
       "refused: the library is not the one its seal describes"},
      {"no seal", [&](const std::string&) { fs::remove(sum); }, "refused: it has no seal"},
      {"text after the seal",
       [&](const std::string& good_seal) { write_file_text(sum, good_seal + "extra\n"); },
       "refused: its seal is not one this program writes"},
      {"a seal of the digests alone",
       [&](const std::string& good_seal) {
         write_file_text(sum, good_seal.substr(0, good_seal.find(" mac=")) + "\n");
       },
       "refused: its seal is not one this program writes"},
      {"a short mac",
       [&](const std::string& good_seal) { write_file_text(sum, with_field(good_seal, "mac", "abc")); },
       "refused: its seal is not one this program writes"},
      {"another mac",
       [&](const std::string& good_seal) {
         write_file_text(sum, with_field(good_seal, "mac", std::string(64, 'a')));
       },
       "refused: its seal was not made with this user's key"},
      {"another user's key", [&](const std::string&) { setenv("XDG_CONFIG_HOME", other_config.c_str(), 1); },
       "refused: its seal was not made with this user's key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(read_file_text(sum));
    const std::string before = listing(base);
    EXPECT_FALSE(run(item(), false, &error));
    EXPECT_EQ(error, "cached DLL " + dll.string() + " " + c.message);
    const bool refused = std::string(c.message).rfind("refused", 0) == 0;
    if (refused) {
      EXPECT_FALSE(fs::exists(dll));
      EXPECT_FALSE(fs::exists(sum));
    } else {
      EXPECT_EQ(listing(base), before);
    }
    // Compiling replaces both, and the result loads again.
    ASSERT_TRUE(run(item(), true, &error)) << error;
    ASSERT_TRUE(run(item(), false, &error)) << error;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ASSERT_TRUE(run(item(), true, &error)) << error;
  }
}

TEST_F(OverlayCompile, LibrariesWithoutTheInterfaceAreRejected) {
  for (HealBackend backend : {HealBackend::Gcc, HealBackend::Tcc}) {
    SCOPED_TRACE(heal_backend_name(backend));
    fs::remove_all(base);
    std::string error;
    OverlayCompiled compiled;
    ASSERT_TRUE(run(item(), true, &error, &compiled, backend)) << error;
    const fs::path dll = fs::path(dir(backend)) / (stem_of(compiled) + ".dll");
    const fs::path sum = fs::path(dir(backend)) / (stem_of(compiled) + ".sum");
    const std::string real_dll = (base / "real.dll").string();
    fs::copy_file(dll, real_dll);
    const std::string real_seal = read_file_text(sum);
    const std::string dash = "\xE2\x80\x94";

    struct Case {
      const char* source;
      std::string message;
      bool deleted;
    };
    const Case cases[] = {
        {"unsigned overlay_abi(void) { return 6; }\nvoid overlay_init(const void* t) { (void)t; }\n"
         "void func_08004100(void) {}\n",
         "ABI mismatch in " + dll.string() + " (dll=6 runtime=7) " + dash +
             " rejecting + deleting stale cache entry",
         true},
        {"int unrelated(void) { return 1; }\n",
         "ABI mismatch in " + dll.string() + " (dll=0 runtime=7) " + dash +
             " rejecting + deleting stale cache entry",
         true},
        {"unsigned overlay_abi(void) { return 7; }\nvoid func_08004100(void) {}\n",
         "no overlay_init in " + dll.string(), false},
        {"unsigned overlay_abi(void) { return 7; }\nvoid overlay_init(const void* t) { (void)t; }\n",
         "no func_08004100 export in " + dll.string(), false},
    };
    for (const Case& c : cases) {
      write_file_text(base / "lib.c", c.source);
      fs::remove(dll);
      ASSERT_EQ(build_c_library(backend, base / "lib.c", dll), "");
      write_file_text(sum, real_seal);
      reseal(dll);
      EXPECT_FALSE(run(item(), false, &error, nullptr, backend));
      EXPECT_EQ(error, c.message);
      EXPECT_EQ(fs::exists(dll), !c.deleted);
      EXPECT_EQ(fs::exists(sum), !c.deleted);
    }
    // The same library unsealed is not even loaded.
    fs::copy_file(real_dll, dll, fs::copy_options::overwrite_existing);
    write_file_text(sum, real_seal);
    ASSERT_TRUE(run(item(), false, &error, nullptr, backend)) << error;
    std::ofstream(dll, std::ios::app) << 'x';
    EXPECT_FALSE(run(item(), false, &error, nullptr, backend));
    EXPECT_NE(error.find("refused: the library is not the one its seal describes"), std::string::npos)
        << error;
  }
}

TEST_F(OverlayCompile, TheNameFollowsModeAndGuestBytes) {
  // The compiler fails at once; its message names the stem it was given.
  ScopedEnv env({{"KORVANE_HEAL_CXX", "/bin/false"}});
  OverlayWorkItem w;
  w.pc = kCart;
  w.image_base = kCart;
  w.snapshot = kBothModes;
  auto stem = [&](bool thumb) {
    w.thumb = thumb;
    std::string error;
    EXPECT_FALSE(run(w, true, &error));
    const size_t at = error.find("/08000000_");
    return at == std::string::npos ? "no stem in: " + error : error.substr(at + 1, 19);
  };
  const std::string arm = stem(false);
  const std::string thumb = stem(true);
  EXPECT_EQ(arm.back(), 'a') << arm;
  EXPECT_EQ(thumb.back(), 't') << thumb;
  w.snapshot[2] ^= 0x01;  // add r4, r1, #imm: the ARM function changes, the Thumb one does not
  EXPECT_NE(stem(false).substr(0, 17), arm.substr(0, 17));
  EXPECT_EQ(stem(true), thumb);
}

TEST_F(OverlayCompile, TwoThreadsCompilingOneFunctionBothGetAWorkingLibrary) {
  std::string errors[2];
  bool ok[2] = {false, false};
  OverlayCompiled results[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] { ok[i] = run(item(), true, &errors[i], &results[i]); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok[i]) << errors[i];
    EXPECT_NE(results[i].fn, nullptr);
  }
  EXPECT_TRUE(files_ending_with(base, ".tmp").empty());
  EXPECT_EQ(files_ending_with(base, ".dll").size(), 1u);
  EXPECT_EQ(files_ending_with(base, ".c").size(), 1u);
  std::string error;
  EXPECT_TRUE(run(item(), false, &error)) << error;
}

TEST_F(OverlayCompile, CacheFolderCompilerAndIncludeFoldersFollowTheRules) {
  EXPECT_EQ(cache_dir_for("/c", HealBackend::Gcc), "/c/gcc/linux-x64/abi7-ram3");
  EXPECT_EQ(cache_dir_for("/c", HealBackend::Tcc), "/c/tcc/linux-x64/abi7-ram3");
  EXPECT_STREQ(heal_backend_name(static_cast<HealBackend>(5)), "gcc");
  ScopedEnv env({{"KORVANE_HEAL_CXX", nullptr}, {"KORVANE_HEAL_TCC", "/opt/tcc"}});
  EXPECT_EQ(overlay_compiler_program(HealBackend::Gcc), "g++");
  EXPECT_EQ(overlay_compiler_program(HealBackend::Tcc), "/opt/tcc");
  const std::vector<std::string> includes = overlay_include_flags();
  ASSERT_EQ(includes.size(), 2u);
  EXPECT_EQ(includes[0], std::string("-I") + KORVANE_SOURCE_DIR + "/src/runtime_iface");
  EXPECT_EQ(includes[1], std::string("-I") + KORVANE_SOURCE_DIR + "/src/armv4t");
  const std::vector<std::string> gcc = overlay_compile_command(HealBackend::Gcc, "/d/s.c", "/d/s.dll.tmp");
  const std::vector<std::string> expected = {
      "g++",       "-O2",       "-std=gnu++17", "-fno-exceptions", "-fno-rtti", "-fPIC", "-shared",
      includes[0], includes[1], "-o",           "/d/s.dll.tmp",    "-x",        "c++",   "/d/s.c"};
  EXPECT_EQ(gcc, expected);
  const std::vector<std::string> tcc = overlay_compile_command(HealBackend::Tcc, "/d/s.c", "/d/s.dll.tmp");
  const std::vector<std::string> expected_tcc = {"/opt/tcc", "-shared",      includes[0], includes[1],
                                                 "-o",       "/d/s.dll.tmp", "/d/s.c"};
  EXPECT_EQ(tcc, expected_tcc);
}

}  // namespace
}  // namespace korvane::test
