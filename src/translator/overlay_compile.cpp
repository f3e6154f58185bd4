#include "translator/overlay_compile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/checksums.h"
#include "base/file_replace.h"
#include "base/hmac.h"
#include "platform/env_switch.h"
#include "platform/platform.h"
#include "platform/private_files.h"

#ifndef KORVANE_SOURCE_ROOT
#define KORVANE_SOURCE_ROOT ""
#endif

namespace fs = std::filesystem;

namespace korvane {

namespace {

constexpr const char* kDash = "\xE2\x80\x94";  // U+2014, as the messages carry it
constexpr uint64_t kDefaultTimeoutSeconds = 120;
constexpr std::size_t kSealKeyBytes = 32;
// A seal is one short line; anything longer is refused unread.
constexpr std::size_t kMaxSealBytes = 512;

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

// Writes `text` to a unique temporary, writable by this user alone, and
// moves it onto `target`.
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
  const int fd = platform::file_open_read(temporary.string());
  const bool private_file = fd >= 0 && platform::make_writable_by_owner_only(fd);
  platform::file_close(fd);
  if (!private_file || !base::replace_file_preserving(temporary.string(), target.string(), nullptr)) {
    platform::remove_file(temporary.string());
    return false;
  }
  return true;
}

// The first field other than the library's digest and the mac in which
// `have` differs from `want`; empty when all agree.
std::string stale_field(const OverlaySeal& have, const OverlaySeal& want) {
  if (have.abi != want.abi) return "abi";
  if (have.backend != want.backend) return "backend";
  if (have.pc != want.pc) return "pc";
  if (have.thumb != want.thumb) return "mode";
  if (have.end != want.end) return "end";
  if (have.crc != want.crc) return "crc";
  if (have.source_sha1 != want.source_sha1) return "source_sha1";
  return {};
}

// The seal line without its mac field: what the mac covers first.
std::string unkeyed_line(const OverlaySeal& s) {
  return "abi=" + std::to_string(s.abi) + " backend=" + s.backend + " pc=" + hex8(s.pc) +
         " mode=" + (s.thumb ? "t" : "a") + " end=" + hex8(s.end) + " crc=" + hex8(s.crc) +
         " source_sha1=" + s.source_sha1 + " dll_sha1=" + s.dll_sha1;
}

// Refused cache entries, each reported once per process (the worker and
// the game thread may meet the same one).
std::mutex g_refused_mutex;
std::set<std::string> g_refused;

// A cache entry this program did not make, or that was changed since: it is
// reported once, and deleted only when it is this user's own (a file of
// another user is none of this program's business). Nothing of it is loaded;
// the function runs through the interpreter bridge until it is built again.
void refuse_entry(const fs::path& dll, const fs::path& seal, const std::string& why) {
  std::string fate;
  for (const fs::path& file : {dll, seal}) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) continue;
    const bool ours = platform::owned_by_this_user(file.string());
    if (ours) platform::remove_file(file.string());
    if (!fate.empty()) fate += ", ";
    fate += file.filename().string() + (ours ? " deleted" : " left alone (not this user's)");
  }
  {
    std::lock_guard<std::mutex> lock(g_refused_mutex);
    if (!g_refused.insert(dll.string()).second) return;
  }
  std::fprintf(stderr, "self_heal: cache entry %s refused: %s; %s.\n", dll.string().c_str(), why.c_str(),
               fate.empty() ? "nothing left to delete" : fate.c_str());
  std::fflush(stderr);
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

enum class Cached {
  kLoaded,   // the library loaded
  kStale,    // a seal of this user's program for other code: `why` names the field
  kRefused,  // not made by this user's program, or changed since: `why` says how
  kFailed,   // it matched but did not load; the message is in `error`
};

// Step 6 and 12 for a library already published: it is used only when both
// files are this user's alone, reached without a link, and the seal matches
// this call and these very bytes under this user's key; then those bytes are
// loaded.
Cached load_sealed(const Paths& paths, OverlaySeal want, const std::vector<uint8_t>& key,
                   const std::string& source, const GbaOverlayCallbacks* table, platform::Library** module,
                   OverlayFn* fn, std::string* why, std::string* error) {
  std::string problem;
  const int fd = platform::open_private_file(paths.dll().string(), &problem);
  if (fd < 0) {
    *why = "the library is " + problem;
    return Cached::kRefused;
  }
  std::vector<uint8_t> bytes;
  if (!platform::file_read_all(fd, &bytes)) {
    platform::file_close(fd);
    *why = "the library cannot be read";
    return Cached::kRefused;
  }
  bool missing = false;
  const int seal_fd = platform::open_private_file(paths.seal().string(), &problem, &missing);
  std::vector<uint8_t> seal_bytes;
  const bool seal_read = seal_fd >= 0 && platform::file_read_all(seal_fd, &seal_bytes);
  platform::file_close(seal_fd);
  OverlaySeal have;
  if (!seal_read) {
    *why = missing ? std::string("it has no seal") : "its seal is " + (seal_fd < 0 ? problem : "unreadable");
  } else if (seal_bytes.size() > kMaxSealBytes ||
             !parse_overlay_seal(std::string(seal_bytes.begin(), seal_bytes.end()), &have)) {
    *why = "its seal is not one this program writes";
  } else if (const std::string field = stale_field(have, want); !field.empty()) {
    platform::file_close(fd);
    *why = field;
    return Cached::kStale;
  } else if (have.dll_sha1 != base::sha1(bytes.data(), bytes.size()).hex()) {
    *why = "the library is not the one its seal describes";
  } else if (!base::equal_in_constant_time(have.mac, overlay_seal_mac(key, have, source, bytes))) {
    *why = "its seal was not made with this user's key";
  } else {
    return load_open_library(paths.dll(), paths.seal(), fd, want.pc, table, module, fn, error)
               ? Cached::kLoaded
               : Cached::kFailed;
  }
  platform::file_close(fd);
  return Cached::kRefused;
}

}  // namespace

const char* heal_backend_name(HealBackend backend) { return backend == HealBackend::Tcc ? "tcc" : "gcc"; }

std::string format_overlay_seal(const OverlaySeal& s) { return unkeyed_line(s) + " mac=" + s.mac + "\n"; }

bool parse_overlay_seal(const std::string& text, OverlaySeal* seal) {
  unsigned abi = 0, pc = 0, end = 0, crc = 0;
  char backend[8] = {}, mode = 0, source[41] = {}, dll[41] = {}, mac[65] = {};
  if (text.size() > 256 || text.find('\0') != std::string::npos) return false;
  if (std::sscanf(text.c_str(),
                  "abi=%u backend=%7[a-z] pc=%8X mode=%c end=%8X crc=%8X source_sha1=%40[0-9a-f] "
                  "dll_sha1=%40[0-9a-f] mac=%64[0-9a-f]",
                  &abi, backend, &pc, &mode, &end, &crc, source, dll, mac) != 9)
    return false;
  if (mode != 'a' && mode != 't') return false;
  OverlaySeal parsed{abi, backend, pc, mode == 't', end, crc, source, dll, mac};
  // Only the exact form counts: a digest of another length, or anything the
  // reformatting does not give back (extra text, lower-case or short
  // numbers), is a seal this program did not write.
  if (parsed.source_sha1.size() != 40 || parsed.dll_sha1.size() != 40 || parsed.mac.size() != 64)
    return false;
  if (format_overlay_seal(parsed) != text) return false;
  *seal = parsed;
  return true;
}

std::string overlay_seal_mac(const std::vector<uint8_t>& key, const OverlaySeal& seal,
                             const std::string& source, const std::vector<uint8_t>& library) {
  base::HmacSha256 mac(key.data(), key.size());
  const std::string line = unkeyed_line(seal);
  mac.update(line.data(), line.size());
  const auto put = [&mac](const void* data, uint64_t size) {
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(size >> (8 * i));
    mac.update(length, sizeof length);
    mac.update(data, static_cast<std::size_t>(size));
  };
  put(source.data(), source.size());
  put(library.data(), library.size());
  return base::digest_hex(mac.finish());
}

std::string overlay_seal_key_path() {
  const std::string folder = platform::user_config_folder();
  if (folder.empty()) return {};
  return (fs::path(folder) / "korvane" / "overlay_seal.key").string();
}

bool overlay_seal_key(std::vector<uint8_t>* key, std::string* problem) {
  const std::string path = overlay_seal_key_path();
  if (path.empty()) {
    if (problem) *problem = "no settings folder for this user (neither XDG_CONFIG_HOME nor HOME is set)";
    return false;
  }
  return platform::load_or_create_secret(path, kSealKeyBytes, key, problem);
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
  const std::vector<std::string> source_tree = {"-I" + root + "/src/runtime_iface",
                                                "-I" + root + "/src/armv4t"};
  const char* backend = env::raw("KORVANE_HEAL_BACKEND");
  if (backend && std::strcmp(backend, "auto-no-gcc") == 0 && !toolchain.empty()) return toolchain;
  if (path_exists(fs::path(root) / "src" / "runtime_iface" / "overlay_runtime_arm")) return source_tree;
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
  std::string problem;
  const int fd = platform::open_private_file(path, &problem);
  if (fd < 0) return fail(error, "LoadLibrary(" + path + ") failed: " + problem);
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

  // The folder is this user's alone, or nothing in it is used; a load-only
  // call creates nothing.
  bool missing = false;
  const std::string folder_problem = platform::private_folder_problem(cache_dir, {}, allow_compile, &missing);
  if (!folder_problem.empty()) {
    if (missing && !allow_compile) return fail(error, "no cached DLL (load-only)");
    return fail(error, "cache folder refused: " + folder_problem);
  }
  std::vector<uint8_t> key;
  std::string key_problem;
  if (!overlay_seal_key(&key, &key_problem)) return fail(error, "no overlay seal key: " + key_problem);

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
    std::string why;
    switch (load_sealed(paths, want, key, source, table, &result.module, &result.fn, &why, error)) {
      case Cached::kLoaded:
        return finish();
      case Cached::kFailed:
        return false;  // the message stands
      case Cached::kStale:
        if (!allow_compile)
          return fail(error, "cached DLL " + paths.dll().string() + " does not match its seal (" + why + ")");
        break;
      case Cached::kRefused: {
        // Another compile may be between publishing its library and its
        // seal: the verdict is taken again under the folder's publication
        // lock before anything is deleted.
        const int lock = platform::file_lock_exclusive(paths.dir.string());
        const Cached again =
            load_sealed(paths, want, key, source, table, &result.module, &result.fn, &why, error);
        if (again == Cached::kRefused) refuse_entry(paths.dll(), paths.seal(), why);
        platform::file_close(lock);
        if (again == Cached::kLoaded) return finish();
        if (again == Cached::kFailed) return false;
        if (!allow_compile) {
          return fail(error, "cached DLL " + paths.dll().string() +
                                 (again == Cached::kStale ? " does not match its seal (" + why + ")"
                                                          : " refused: " + why));
        }
        break;
      }
    }
  } else if (!allow_compile) {
    return fail(error, "no cached DLL (load-only)");
  }

  // 8-9: this compile's own files.
  std::error_code ec;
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
    std::string why;
    switch (load_sealed(paths, want, key, source, table, &result.module, &result.fn, &why, error)) {
      case Cached::kLoaded:
        return finish();
      case Cached::kFailed:
        return false;
      case Cached::kStale:
        return fail(error, "cached DLL " + paths.dll().string() + " does not match its seal (" + why + ")");
      case Cached::kRefused:
        refuse_entry(paths.dll(), paths.seal(), why);
        return fail(error, "cached DLL " + paths.dll().string() + " refused: " + why);
    }
    return false;
  };
  // The compiler's output becomes writable by this user alone before it is
  // published, whatever the file-creation mask gave it.
  const int fd = platform::file_open_read(dll_tmp.string());
  std::vector<uint8_t> bytes;
  if (fd < 0 || !platform::make_writable_by_owner_only(fd) || !platform::file_read_all(fd, &bytes)) {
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
  want.mac = overlay_seal_mac(key, want, source, bytes);
  write_replacing(paths.dir / (unique + ".sum.tmp"), paths.seal(), format_overlay_seal(want));

  // 12: load.
  if (!load_open_library(paths.dll(), paths.seal(), fd, item.pc, table, &result.module, &result.fn, error))
    return false;
  return finish();
}

}  // namespace korvane
