#include "translator/overlay_compile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/checksums.h"
#include "base/file_replace.h"
#include "platform/env_switch.h"
#include "platform/platform.h"

#ifndef KORVANE_SOURCE_ROOT
#define KORVANE_SOURCE_ROOT ""
#endif

namespace fs = std::filesystem;

namespace korvane {

namespace {

constexpr const char* kDash = "\xE2\x80\x94";  // U+2014, as the messages carry it
constexpr uint64_t kDefaultTimeoutSeconds = 120;

// Each compile writes names of its own, so two compiles of one stem (the
// worker and a replay, or two processes sharing a cache) never write one
// file at once.
std::atomic<uint64_t> g_compile_counter{0};

bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string read_text(const fs::path& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` to a unique temporary and moves it onto `target`.
bool write_replacing(const fs::path& temporary, const fs::path& target, const std::string& text) {
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) {
      out.close();
      platform::remove_file(temporary.string());
      return false;
    }
  }
  if (!base::replace_file_preserving(temporary.string(), target.string(), nullptr)) {
    platform::remove_file(temporary.string());
    return false;
  }
  return true;
}

// The first field in which the seal at `seal_path` differs from `want`
// (whose dll_sha1 is the hash of the library about to be loaded); empty
// when every field agrees. "seal" when there is none or it does not parse.
std::string seal_mismatch(const fs::path& seal_path, const OverlaySeal& want) {
  bool ok = false;
  const std::string text = read_text(seal_path, &ok);
  OverlaySeal have;
  if (!ok || !parse_overlay_seal(text, &have)) return "seal";
  if (have.abi != want.abi) return "abi";
  if (have.backend != want.backend) return "backend";
  if (have.pc != want.pc) return "pc";
  if (have.thumb != want.thumb) return "mode";
  if (have.end != want.end) return "end";
  if (have.crc != want.crc) return "crc";
  if (have.source_sha1 != want.source_sha1) return "source_sha1";
  if (have.dll_sha1 != want.dll_sha1) return "dll_sha1";
  return {};
}

// Loads the library already open as `fd` (taken over) that lives at `path`.
bool load_open_library(const fs::path& path, const fs::path& seal_path, int fd, uint32_t pc,
                       const GbaOverlayCallbacks* table, platform::Library** module, OverlayFn* fn,
                       std::string* error) {
  std::string loader_error;
  platform::Library* library = platform::library_load_fd(fd, &loader_error);
  if (!library) return fail(error, "LoadLibrary(" + path.string() + ") failed: " + loader_error);

  using AbiFn = uint32_t (*)(void);
  using InitFn = void (*)(const GbaOverlayCallbacks*);
  const auto abi = reinterpret_cast<AbiFn>(platform::library_symbol(library, "overlay_abi"));
  const uint32_t version = abi ? abi() : 0;
  if (version != kOverlayAbiVersion) {
    platform::library_unload(library);
    platform::remove_file(path.string());
    platform::remove_file(seal_path.string());
    return fail(error, "ABI mismatch in " + path.string() + " (dll=" + std::to_string(version) +
                           " runtime=" + std::to_string(kOverlayAbiVersion) + ") " + kDash +
                           " rejecting + deleting stale cache entry");
  }
  const auto init = reinterpret_cast<InitFn>(platform::library_symbol(library, "overlay_init"));
  if (!init) {
    platform::library_unload(library);
    return fail(error, "no overlay_init in " + path.string());
  }
  init(table);
  char name[24];
  std::snprintf(name, sizeof name, "func_%08X", pc);
  const auto function = reinterpret_cast<OverlayFn>(platform::library_symbol(library, name));
  if (!function) {
    platform::library_unload(library);
    return fail(error, std::string("no ") + name + " export in " + path.string());
  }
  *module = library;
  *fn = function;
  return true;
}

struct Paths {
  fs::path dir;
  std::string stem;
  fs::path dll() const { return dir / (stem + ".dll"); }
  fs::path seal() const { return dir / (stem + ".sum"); }
  fs::path source() const { return dir / (stem + ".c"); }
  fs::path log() const { return dir / (stem + ".log"); }
};

// Step 6 and 12 for a library already published: it is used only when its
// seal matches this call and these very bytes, which are then loaded.
// Returns false with `mismatch` set when the seal does not match (nothing
// loaded), or with `error` set when loading failed.
bool load_sealed(const Paths& paths, OverlaySeal want, const GbaOverlayCallbacks* table,
                 platform::Library** module, OverlayFn* fn, std::string* mismatch, std::string* error) {
  const int fd = platform::file_open_read(paths.dll().string());
  std::vector<uint8_t> bytes;
  if (fd < 0 || !platform::file_read_all(fd, &bytes)) {
    platform::file_close(fd);
    *mismatch = "dll_sha1";
    return false;
  }
  want.dll_sha1 = base::sha1(bytes.data(), bytes.size()).hex();
  *mismatch = seal_mismatch(paths.seal(), want);
  if (!mismatch->empty()) {
    platform::file_close(fd);
    return false;
  }
  return load_open_library(paths.dll(), paths.seal(), fd, want.pc, table, module, fn, error);
}

}  // namespace

const char* heal_backend_name(HealBackend backend) { return backend == HealBackend::Tcc ? "tcc" : "gcc"; }

std::string format_overlay_seal(const OverlaySeal& s) {
  return "abi=" + std::to_string(s.abi) + " backend=" + s.backend + " pc=" + hex8(s.pc) +
         " mode=" + (s.thumb ? "t" : "a") + " end=" + hex8(s.end) + " crc=" + hex8(s.crc) +
         " source_sha1=" + s.source_sha1 + " dll_sha1=" + s.dll_sha1 + "\n";
}

bool parse_overlay_seal(const std::string& text, OverlaySeal* seal) {
  unsigned abi = 0, pc = 0, end = 0, crc = 0;
  char backend[8] = {}, mode = 0, source[41] = {}, dll[41] = {};
  if (text.size() > 256) return false;
  if (std::sscanf(text.c_str(),
                  "abi=%u backend=%7[a-z] pc=%8X mode=%c end=%8X crc=%8X source_sha1=%40[0-9a-f] "
                  "dll_sha1=%40[0-9a-f]",
                  &abi, backend, &pc, &mode, &end, &crc, source, dll) != 8)
    return false;
  if (mode != 'a' && mode != 't') return false;
  OverlaySeal parsed{abi, backend, pc, mode == 't', end, crc, source, dll};
  // Only the exact form counts: anything the reformatting does not give
  // back (extra text, lower-case or short numbers, short digests) is a
  // seal this program did not write.
  if (format_overlay_seal(parsed) != text) return false;
  *seal = parsed;
  return true;
}

uint64_t heal_timeout_seconds() {
  const std::optional<int64_t> value = env::decimal_value("KORVANE_HEAL_TIMEOUT");
  if (!value || *value <= 0) return kDefaultTimeoutSeconds;
  return static_cast<uint64_t>(*value);
}

std::string exe_dir() {
  const std::string path = platform::executable_path();
  if (path.empty()) return {};
  return fs::path(path).parent_path().string();
}

std::string toolchain_tcc_path() {
  const std::string dir = exe_dir();
  if (dir.empty()) return {};
  const fs::path tcc = fs::path(dir) / "overlay_toolchain" / "tcc" / "tcc";
  return path_exists(tcc) ? tcc.string() : std::string();
}

bool overlay_toolchain_tcc_available() { return !toolchain_tcc_path().empty(); }

std::vector<std::string> overlay_include_flags() {
  const std::string dir = exe_dir();
  std::vector<std::string> toolchain;
  if (!dir.empty())
    toolchain.push_back("-I" + (fs::path(dir) / "overlay_toolchain" / "include").generic_string());
  const std::string root = KORVANE_SOURCE_ROOT;
  const std::vector<std::string> source_tree = {"-I" + root + "/src/runtime", "-I" + root + "/src/armv4t"};
  const char* backend = env::raw("KORVANE_HEAL_BACKEND");
  if (backend && std::strcmp(backend, "auto-no-gcc") == 0 && !toolchain.empty()) return toolchain;
  if (path_exists(fs::path(root) / "src" / "runtime" / "overlay_runtime_arm")) return source_tree;
  if (!toolchain.empty()) return toolchain;
  return source_tree;
}

std::string overlay_compiler_program(HealBackend backend) {
  if (backend == HealBackend::Tcc) {
    const char* tcc = env::raw("KORVANE_HEAL_TCC");
    if (tcc && *tcc) return tcc;
    const std::string beside = toolchain_tcc_path();
    return beside.empty() ? "tcc" : beside;
  }
  const char* cxx = env::raw("KORVANE_HEAL_CXX");
  if (cxx && *cxx) return cxx;
  return "g++";
}

std::vector<std::string> overlay_compile_command(HealBackend backend, const std::string& source,
                                                 const std::string& output) {
  std::vector<std::string> argv = {overlay_compiler_program(backend)};
  if (backend == HealBackend::Tcc) {
    argv.push_back("-shared");
  } else {
    // Position-independent code is what a shared object needs here; the
    // GNU linker exports every global of a shared object without asking.
    for (const char* a : {"-O2", "-std=gnu++17", "-fno-exceptions", "-fno-rtti", "-fPIC", "-shared"})
      argv.push_back(a);
  }
  for (std::string& flag : overlay_include_flags()) argv.push_back(std::move(flag));
  argv.push_back("-o");
  argv.push_back(fs::path(output).generic_string());
  if (backend != HealBackend::Tcc) {
    argv.push_back("-x");
    argv.push_back("c++");
  }
  argv.push_back(fs::path(source).generic_string());
  return argv;
}

std::string cache_dir_for(const std::string& base, HealBackend backend) {
  return (fs::path(base) / heal_backend_name(backend) / "linux-x64" /
          ("abi" + std::to_string(kOverlayAbiVersion) + "-ram3"))
      .string();
}

int run_process(const std::vector<std::string>& argv, const std::string& log_path, uint64_t timeout_seconds,
                std::string* error, bool* timed_out) {
  if (timed_out) *timed_out = false;
  platform::ChildProcess child;
  int error_number = 0;
  if (!platform::spawn_process(argv, log_path, &child, &error_number)) {
    if (error) *error = "CreateProcess(compiler) failed: " + std::to_string(error_number);
    return -1;
  }
  return platform::wait_process(&child, timeout_seconds * 1000, timed_out);
}

bool load_and_resolve(const std::string& path, uint32_t pc, const GbaOverlayCallbacks* table,
                      platform::Library** module, OverlayFn* fn, std::string* error) {
  const int fd = platform::file_open_read(path);
  if (fd < 0) return fail(error, "LoadLibrary(" + path + ") failed: " + std::strerror(errno));
  const fs::path p(path);
  return load_open_library(p, p.parent_path() / (p.stem().string() + ".sum"), fd, pc, table, module, fn,
                           error);
}

bool overlay_compile_one(const OverlayWorkItem& item, const std::string& cache_dir,
                         const GbaOverlayCallbacks* table, bool allow_compile, HealBackend backend,
                         OverlayCompiled* out, std::string* error) {
  // 1-2: the image and the entry inside it.
  const uint8_t* image = item.snapshot.empty() ? item.image : item.snapshot.data();
  const uint64_t size = item.snapshot.empty() ? item.image_size : item.snapshot.size();
  if (!image || size == 0) return fail(error, "no code image for the overlay function");
  if (item.pc < item.image_base || uint64_t{item.pc - item.image_base} >= size)
    return fail(error, "overlay PC is outside the supplied code image");

  // 3-4: the source and the function's extent.
  uint32_t end = 0;
  std::string source;
  std::vector<FunctionBlock> blocks;
  try {
    source = emit_overlay_c(item.pc, item.thumb, image, size, item.image_base, &end, &blocks);
  } catch (const std::exception& e) {
    // A shape the lowering refuses must not take the compile worker down.
    return fail(error, e.what());
  }
  if (source.empty() || end <= item.pc) return fail(error, "function finder found no entry at the miss PC");
  if (uint64_t{end} - item.image_base > size)
    return fail(error, "overlay function extends past the supplied code image");

  // 5: the name.
  const uint64_t offset = item.pc - item.image_base;
  const uint32_t crc = base::crc32(image + offset, end - item.pc);
  char stem[32];
  std::snprintf(stem, sizeof stem, "%08X_%08X_%c", item.pc, crc, item.thumb ? 't' : 'a');
  const Paths paths{fs::path(cache_dir), stem};

  OverlaySeal want;
  want.backend = heal_backend_name(backend);
  want.pc = item.pc;
  want.thumb = item.thumb;
  want.end = end;
  want.crc = crc;
  want.source_sha1 = base::sha1(source.data(), source.size()).hex();

  OverlayCompiled result{item.pc, item.thumb, crc, end, nullptr, nullptr, {}};
  result.ranges.push_back(FunctionBlock{item.pc, end});
  result.ranges.insert(result.ranges.end(), blocks.begin(), blocks.end());
  auto finish = [&]() {
    *out = result;
    return true;
  };

  // 6-7: a published library, used only when its seal matches.
  if (path_exists(paths.dll())) {
    std::string mismatch;
    if (load_sealed(paths, want, table, &result.module, &result.fn, &mismatch, error)) return finish();
    if (mismatch.empty()) return false;  // it matched but did not load; the message stands
    if (!allow_compile)
      return fail(error,
                  "cached DLL " + paths.dll().string() + " does not match its seal (" + mismatch + ")");
  } else if (!allow_compile) {
    return fail(error, "no cached DLL (load-only)");
  }

  // 8-9: this compile's own files.
  std::error_code ec;
  fs::create_directories(paths.dir, ec);
  const std::string unique = paths.stem + "." + std::to_string(platform::process_id()) + "-" +
                             std::to_string(g_compile_counter.fetch_add(1));
  const fs::path source_tmp = paths.dir / (unique + ".c");
  const fs::path log_tmp = paths.dir / (unique + ".log");
  const fs::path dll_tmp = paths.dir / (unique + ".dll.tmp");
  {
    std::FILE* f = std::fopen(source_tmp.c_str(), "wb");
    if (!f) return fail(error, "cannot write " + source_tmp.string());
    const bool written = std::fwrite(source.data(), 1, source.size(), f) == source.size();
    if (std::fclose(f) != 0 || !written) {
      platform::remove_file(source_tmp.string());
      return fail(error, "cannot write " + source_tmp.string());
    }
  }

  // 10-11: compile, then give the source and log their stem's names.
  const uint64_t timeout = heal_timeout_seconds();
  std::string start_error;
  bool timed_out = false;
  const int code = run_process(overlay_compile_command(backend, source_tmp.string(), dll_tmp.string()),
                               log_tmp.string(), timeout, &start_error, &timed_out);
  fs::rename(source_tmp, paths.source(), ec);
  if (ec) platform::remove_file(source_tmp.string());
  if (path_exists(log_tmp)) {
    fs::rename(log_tmp, paths.log(), ec);
    if (ec) platform::remove_file(log_tmp.string());
  }
  const std::string name = heal_backend_name(backend);
  if (timed_out) {
    platform::remove_file(dll_tmp.string());
    return fail(error, name + " timed out after " + std::to_string(timeout) + " s compiling " +
                           paths.source().string() + " " + kDash + " see " + paths.log().string());
  }
  if (code == -1) {
    platform::remove_file(dll_tmp.string());
    return fail(error, start_error);
  }
  if (code != 0) {
    platform::remove_file(dll_tmp.string());
    return fail(error, name + " exit " + std::to_string(code) + " compiling " + paths.source().string() +
                           " " + kDash + " see " + paths.log().string());
  }

  // Publication: the library's bytes are read from an open descriptor,
  // published, sealed with their hash, and then those very bytes are loaded
  // through the same descriptor, whatever another compile publishes later.
  auto load_published = [&]() {
    std::string mismatch;
    if (load_sealed(paths, want, table, &result.module, &result.fn, &mismatch, error)) return finish();
    if (!mismatch.empty())
      fail(error, "cached DLL " + paths.dll().string() + " does not match its seal (" + mismatch + ")");
    return false;
  };
  const int fd = platform::file_open_read(dll_tmp.string());
  std::vector<uint8_t> bytes;
  if (fd < 0 || !platform::file_read_all(fd, &bytes)) {
    const int open_error = fd < 0 ? errno : EIO;
    platform::file_close(fd);
    if (path_exists(paths.dll())) {
      platform::remove_file(dll_tmp.string());
      return load_published();
    }
    return fail(error, "rename " + dll_tmp.string() + " -> " + paths.dll().string() +
                           " failed: " + std::strerror(open_error));
  }
  // The library and its seal are published as a pair: two compiles of one
  // function (threads or processes) produce libraries that differ in bytes,
  // and a seal written for one beside the other would refuse every later
  // load. The lock is the cache folder's own, so the folder holds nothing
  // but the cache files; without it the pair is still published, and only
  // that interleaving is then possible.
  struct PublishLock {
    int fd;
    ~PublishLock() { platform::file_close(fd); }
  } publish_lock{platform::file_lock_exclusive(paths.dir.string())};
  std::string replace_error;
  if (!base::replace_file_preserving(dll_tmp.string(), paths.dll().string(), &replace_error)) {
    platform::file_close(fd);
    if (path_exists(paths.dll())) {
      platform::remove_file(dll_tmp.string());
      return load_published();
    }
    return fail(error,
                "rename " + dll_tmp.string() + " -> " + paths.dll().string() + " failed: " + replace_error);
  }
  want.dll_sha1 = base::sha1(bytes.data(), bytes.size()).hex();
  write_replacing(paths.dir / (unique + ".sum.tmp"), paths.seal(), format_overlay_seal(want));

  // 12: load.
  if (!load_open_library(paths.dll(), paths.seal(), fd, item.pc, table, &result.module, &result.fn, error))
    return false;
  return finish();
}

}  // namespace korvane
