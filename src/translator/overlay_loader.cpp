#include "translator/overlay_loader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"
#include "platform/env_switch.h"
#include "platform/private_files.h"
#include "runtime/runtime_bus_bridge.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

constexpr uint32_t kBiosSize = korvane::base::kBios.size();
constexpr uint32_t kRomBase = korvane::base::kCartridge.begin;
constexpr uint32_t kEwramBase = korvane::base::kEwram.begin;
constexpr uint32_t kEwramLast = korvane::base::kEwram.end - 2;
constexpr uint32_t kIwramBase = korvane::base::kIwram.begin;
constexpr uint32_t kIwramLast = korvane::base::kIwram.end - 2;

// ---- Process-wide state ("game": the game thread alone) ----

bool s_active = false;       // game
bool s_ever_active = false;  // game
HealBackend s_backend = HealBackend::Gcc;
std::string s_cache_base;
std::string s_active_cache_dir;
// The active cache folder and the seal key may be trusted: otherwise no
// overlay is loaded or built, and missed code runs through the interpreter
// bridge (set by the game thread, read by both).
std::atomic<bool> s_cache_trusted{false};
// The seal key is looked at when it is first needed (a cache entry to load,
// a function to build), so a run that needs no overlay makes no key.
bool s_key_checked = false;  // game
std::vector<uint8_t> s_bios_bytes;
GbaOverlayCallbacks g_callbacks{};
std::unordered_map<uint64_t, HealedEntry> g_healed;             // game
std::unordered_set<uint64_t> s_inflight;                        // game
std::unordered_set<uint64_t> s_failed;                          // game
std::map<uint64_t, OverlayCompiled> s_parked_results;           // game
std::unordered_map<uint64_t, HealedEntry> s_pool;               // game
uint64_t s_native_calls_total = 0;                              // game
OverlayAdoptionMode s_adoption = OverlayAdoptionMode::Install;  // game

std::deque<OverlayWorkItem> s_work;  // s_work_mtx
std::mutex s_work_mtx;
std::condition_variable s_work_cv;
std::deque<ReadyEntry> s_ready;  // s_ready_mtx
std::mutex s_ready_mtx;
std::atomic<int> s_ready_pending{0};
std::atomic<bool> s_stop{false};
std::thread s_worker;

const char* mode_name(bool thumb) { return thumb ? "thumb" : "arm"; }

// ---- Code images ----

// Fills the image fields of `item` for its pc; false when no image holds it.
bool find_code_image(OverlayWorkItem* item, bool allow_ram) {
  const uint32_t pc = item->pc;
  gba::GbaBus* bus = active_bus();
  if (!korvane::base::in_bios(pc)) {
    if (bus && bus->rom && bus->rom_size > 0 && pc >= kRomBase && uint64_t{pc - kRomBase} < bus->rom_size) {
      item->image = bus->rom;
      item->image_size = bus->rom_size;
      item->image_base = kRomBase;
      return true;
    }
  } else if (!s_bios_bytes.empty()) {
    item->image = s_bios_bytes.data();
    item->image_size = s_bios_bytes.size();
    item->image_base = 0;
    return true;
  }
  if (!allow_ram || !bus) return false;
  if (pc >= kEwramBase && pc <= kEwramLast) {
    item->snapshot.assign(bus->ewram.begin(), bus->ewram.end());
    item->image_base = kEwramBase;
    return true;
  }
  if (pc >= kIwramBase && pc <= kIwramLast) {
    item->snapshot.assign(bus->iwram.begin(), bus->iwram.end());
    item->image_base = kIwramBase;
    return true;
  }
  return false;
}

// The live bytes of work RAM at [address, address + size), or null when
// the range does not lie wholly inside EWRAM or IWRAM.
const uint8_t* live_ram(uint32_t address, uint64_t size) {
  gba::GbaBus* bus = active_bus();
  if (!bus) return nullptr;
  if (address >= kEwramBase && uint64_t{address - kEwramBase} + size <= bus->ewram.size())
    return bus->ewram.data() + (address - kEwramBase);
  if (address >= kIwramBase && uint64_t{address - kIwramBase} + size <= bus->iwram.size())
    return bus->iwram.data() + (address - kIwramBase);
  return nullptr;
}

// ---- Installing ----

HealedEntry entry_from(const OverlayCompiled& c) {
  HealedEntry e;
  e.pc = c.pc;
  e.thumb = c.thumb ? 1 : 0;
  e.fn = c.fn;
  e.module = c.module;
  e.crc = c.crc;
  e.end = c.end;
  return e;
}

// A RAM overlay keeps the bytes it was built from, taken from the snapshot
// it was compiled from.
void keep_ram_code(HealedEntry* e, const OverlayCompiled& c, const OverlayWorkItem& item) {
  if (item.snapshot.empty()) return;
  for (const FunctionBlock& r : c.ranges) {
    if (r.end <= r.start || r.start < item.image_base) continue;
    const uint64_t offset = r.start - item.image_base;
    if (offset + (r.end - r.start) > item.snapshot.size()) continue;
    e->ram_code.emplace_back(
        r.start, std::vector<uint8_t>(
                     item.snapshot.begin() + static_cast<std::ptrdiff_t>(offset),
                     item.snapshot.begin() + static_cast<std::ptrdiff_t>(offset + (r.end - r.start))));
  }
}

void install_healed(uint64_t key, const OverlayCompiled& c, const OverlayWorkItem* item = nullptr) {
  HealedEntry e = entry_from(c);
  if (item) keep_ram_code(&e, c, *item);
  g_healed[key] = std::move(e);
}

bool compile_now(const OverlayWorkItem& item, OverlayCompiled* out, std::string* error) {
  if (!s_cache_trusted) {
    if (error) *error = "the self-heal cache is not trusted this session";
    return false;
  }
  return overlay_compile_one(item, s_active_cache_dir, &g_callbacks, true, s_backend, out, error);
}

// Why the cache folders from the cache name down to a backend's folder may
// not be trusted, or empty. A folder someone else owns or may write, or a
// link among them, would let another user put a library of their own where
// this program loads from.
std::string cache_folder_problem(const std::string& name, const std::string& subdir, HealBackend backend,
                                 bool create, bool* missing) {
  // An absolute sub-folder replaces the name, as in the cache path itself.
  if (fs::path(subdir).is_absolute())
    return platform::private_folder_problem(subdir, cache_dir_for({}, backend), create, missing);
  return platform::private_folder_problem(name, cache_dir_for(subdir, backend), create, missing);
}

// Reports a cache folder or key the loader will not use.
void report_untrusted(const std::string& problem) {
  std::fprintf(
      stderr,
      "self_heal: cache refused: %s - no overlay is loaded from it or built into it this session; the "
      "interpreter bridge runs the code it would hold.\n",
      problem.c_str());
  std::fflush(stderr);
}

// Whether this user's seal key can be had, asked once per init on the game
// thread; without it nothing can be proven, so nothing is loaded or built.
bool seal_key_usable() {
  if (!s_key_checked) {
    s_key_checked = true;
    std::vector<uint8_t> key;
    std::string problem;
    if (!overlay_seal_key(&key, &problem)) {
      s_cache_trusted = false;
      report_untrusted("overlay seal key " + problem);
    }
  }
  return s_cache_trusted;
}

// ---- Backend choice ----

// Whether a C or C++ compiler lies on PATH; asked once per process.
bool compiler_on_path() {
  static const bool found = [] {
    const char* path = env::raw("PATH");
    if (!path || !*path) return false;
    const std::string text = path;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(':', start);
      if (end == std::string::npos) end = text.size();
      const size_t length = end - start;
      if (length >= 1 && length <= 479) {
        for (const char* program : {"g++", "gcc", "cc", "clang"}) {
          char candidate[512];
          std::snprintf(candidate, sizeof candidate, "%.*s/%s", static_cast<int>(length), text.data() + start,
                        program);
          if (std::FILE* f = std::fopen(candidate, "rb")) {
            std::fclose(f);
            return true;
          }
        }
      }
      start = end + 1;
    }
    return false;
  }();
  return found;
}

HealBackend choose_backend() {
  const std::string value = env::text("KORVANE_HEAL_BACKEND");
  if (value == "gcc") return HealBackend::Gcc;
  if (value == "tcc" || value == "auto-no-gcc") return HealBackend::Tcc;
  if (overlay_toolchain_tcc_available()) return HealBackend::Tcc;
  return compiler_on_path() ? HealBackend::Gcc : HealBackend::Tcc;
}

// ---- Warm load ----

bool cache_file_name(const std::string& name, uint32_t* pc, bool* thumb) {
  if (name.size() != 23 || name[8] != '_' || name[17] != '_' || (name[18] != 'a' && name[18] != 't') ||
      name.compare(19, 4, ".dll") != 0)
    return false;
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = name[static_cast<size_t>(i)];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else
      return false;
    value = value * 16 + digit;
  }
  *pc = value;
  *thumb = name[18] == 't';
  return true;
}

int warm_load_cache_dir(const std::string& dir, HealBackend backend, std::unordered_set<uint64_t>* seen) {
  int count = 0;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Links are taken too, so that the load refuses and reports them
    // instead of passing them by.
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type == fs::file_type::regular || type == fs::file_type::symlink) files.push_back(it->path());
  }
  // A stable order, so the same cache loads the same way every run.
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    uint32_t pc = 0;
    bool thumb = false;
    if (!cache_file_name(path.filename().string(), &pc, &thumb)) continue;
    const uint64_t key = overlay_key(pc, thumb);
    if (!seen->insert(key).second) continue;
    OverlayWorkItem item;
    item.pc = pc & ~1u;
    item.thumb = thumb;
    if (!find_code_image(&item, false)) continue;
    if (!seal_key_usable()) break;
    OverlayCompiled compiled;
    std::string error;
    if (!overlay_compile_one(item, dir, &g_callbacks, false, backend, &compiled, &error)) continue;
    install_healed(key, compiled);
    ++count;
  }
  return count;
}

// ---- The worker ----

void worker_main() {
  for (;;) {
    OverlayWorkItem item;
    {
      std::unique_lock<std::mutex> lock(s_work_mtx);
      s_work_cv.wait(lock, [] { return s_stop.load() || !s_work.empty(); });
      if (s_stop.load()) return;
      item = std::move(s_work.front());
      s_work.pop_front();
    }
    ReadyEntry ready;
    ready.key = overlay_key(item.pc, item.thumb);
    std::string error;
    ready.ok = compile_now(item, &ready.compiled, &error);
    if (ready.ok) {
      if (env::on("KORVANE_SELFHEAL_VERBOSE"))
        std::fprintf(
            stderr,
            "self_heal: HEALED 0x%08X (%s) -> native via %s (crc=%08X, [0x%08X,0x%08X)); the interpreter "
            "bridge stops for this PC.\n",
            item.pc, mode_name(item.thumb), heal_backend_name(s_backend), ready.compiled.crc, item.pc,
            ready.compiled.end);
    } else {
      std::fprintf(
          stderr,
          "self_heal: compile FAILED for 0x%08X (%s): %s - staying on the interpreter bridge this session.\n",
          item.pc, mode_name(item.thumb), error.c_str());
    }
    std::lock_guard<std::mutex> lock(s_ready_mtx);
    s_ready.push_back(std::move(ready));
    s_ready_pending.fetch_add(1);
  }
}

// ---- The runtime's side ----

int loader_try_dispatch(uint32_t pc, int thumb) {
  if (!s_active) return 0;
  const auto it = g_healed.find(overlay_key(pc, thumb != 0));
  if (it == g_healed.end() || !it->second.fn) return 0;
  HealedEntry& e = it->second;
  for (const auto& [address, bytes] : e.ram_code) {
    const uint8_t* live = live_ram(address, bytes.size());
    if (!live || std::memcmp(live, bytes.data(), bytes.size()) != 0) {
      // The guest put other code there: this overlay no longer applies.
      // The key is not failed, so the miss path asks again and the new
      // bytes get an overlay of their own.
      g_healed.erase(it);
      return 0;
    }
  }
  ++e.native_calls;
  ++s_native_calls_total;
  const OverlayFn fn = e.fn;
  fn();
  return 1;
}

bool loader_request_compile(uint32_t pc, bool thumb) {
  if (!s_active) return false;
  pc &= ~1u;
  const uint64_t key = overlay_key(pc, thumb);
  if (g_healed.count(key)) return true;
  if (s_inflight.count(key) || s_failed.count(key)) return false;
  if (!s_cache_trusted || !seal_key_usable()) {
    // Reported once; the bridge runs this code.
    s_failed.insert(key);
    return false;
  }
  OverlayWorkItem item;
  item.pc = pc;
  item.thumb = thumb;
  if (!find_code_image(&item, env::on("KORVANE_RAM_OVERLAY_HEAL"))) {
    s_failed.insert(key);
    return false;
  }
  const bool ram = !item.snapshot.empty();
  if (ram || env::on("KORVANE_SYNC_OVERLAY_HEAL")) {
    OverlayCompiled compiled;
    std::string error;
    if (compile_now(item, &compiled, &error)) {
      install_healed(key, compiled, &item);
      if (env::on("KORVANE_SELFHEAL_VERBOSE"))
        std::fprintf(
            stderr,
            "self_heal: HEALED %s0x%08X (%s) -> native via %s (crc=%08X, [0x%08X,0x%08X)); dispatching "
            "immediately.\n",
            ram ? "RAM " : "", pc, mode_name(thumb), heal_backend_name(s_backend), compiled.crc, pc,
            compiled.end);
      return true;
    }
    s_failed.insert(key);
    std::fprintf(
        stderr,
        "self_heal: sync compile FAILED for 0x%08X (%s): %s - staying on the interpreter bridge this "
        "session.\n",
        pc, mode_name(thumb), error.c_str());
    return false;
  }
  if (s_adoption == OverlayAdoptionMode::NoNewCompiles) return false;
  s_inflight.insert(key);
  {
    std::lock_guard<std::mutex> lock(s_work_mtx);
    s_work.push_back(std::move(item));
  }
  s_work_cv.notify_one();
  return false;
}

bool loader_query(uint32_t pc, bool thumb, uint64_t* calls) {
  const auto it = g_healed.find(overlay_key(pc, thumb));
  if (it == g_healed.end()) return false;
  if (calls) *calls = it->second.native_calls;
  return true;
}

void loader_counters(uint64_t* installed, uint64_t* calls, uint64_t* in_flight, uint64_t* failed) {
  if (installed) *installed = g_healed.size();
  if (calls) *calls = s_native_calls_total;
  if (in_flight) *in_flight = s_inflight.size();
  if (failed) *failed = s_failed.size();
}

bool loader_was_enabled() { return s_ever_active; }

const OverlayLoaderTable kLoaderTable = {loader_try_dispatch, loader_request_compile, loader_query,
                                         loader_counters, loader_was_enabled};

std::vector<uint64_t> sorted_keys(const std::unordered_map<uint64_t, HealedEntry>& map) {
  std::vector<uint64_t> keys;
  keys.reserve(map.size());
  for (const auto& [key, entry] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void stop_worker() {
  if (!s_worker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(s_work_mtx);
    s_stop.store(true);
  }
  s_work_cv.notify_all();
  s_worker.join();
  std::lock_guard<std::mutex> lock(s_work_mtx);
  s_work.clear();
}

}  // namespace

void overlay_loader_init(const std::string& cache_name, const std::string& cache_subdir,
                         const gba::GbaBios* bios) {
  if (env::on("KORVANE_STRICT_STATIC")) {
    std::printf(
        "strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED interpreter_bridge=ABORT\n");
    std::fflush(stdout);
    s_active = false;
    return;
  }
  const char* recompile = env::raw("KORVANE_SELFHEAL_RECOMPILE");
  if (recompile && (std::strcmp(recompile, "0") == 0 || std::strcmp(recompile, "false") == 0 ||
                    std::strcmp(recompile, "off") == 0)) {
    std::printf("self_heal_recompile=DISABLED (%s - pure Stage-1 interpreter bridge this session)\n",
                "KORVANE_SELFHEAL_RECOMPILE=0");
    std::fflush(stdout);
    s_active = false;
    return;
  }
  std::string name = env::text("KORVANE_HEAL_CACHE");
  if (name.empty()) name = cache_name.empty() ? "veltra_cache" : cache_name;
  s_cache_base = (fs::path(name) / cache_subdir).string();

  s_backend = choose_backend();
  s_active_cache_dir = cache_dir_for(s_cache_base, s_backend);
  // Only folders of this user alone, made private when missing, and (once
  // it is needed) a key of this user's own: otherwise nothing is loaded or
  // built.
  const std::string problem = cache_folder_problem(name, cache_subdir, s_backend, true, nullptr);
  s_cache_trusted = problem.empty();
  s_key_checked = false;
  if (!s_cache_trusted) report_untrusted(problem);

  s_bios_bytes.clear();
  if (bios && bios->loaded) {
    s_bios_bytes.resize(kBiosSize);
    for (uint32_t i = 0; i < kBiosSize; ++i) s_bios_bytes[i] = bios->read8(i);
  }
  overlay_fill_callbacks(&g_callbacks);
  s_active = true;
  s_ever_active = true;
  overlay_loader_install_table(&kLoaderTable);

  std::unordered_set<uint64_t> seen;
  int warm = 0;
  for (HealBackend backend : {HealBackend::Gcc, HealBackend::Tcc}) {
    if (!s_cache_trusted) break;
    // The other backend's folder is only read: missing, it holds nothing.
    bool missing = false;
    const std::string folder_problem =
        backend == s_backend ? std::string()
                             : cache_folder_problem(name, cache_subdir, backend, false, &missing);
    if (!folder_problem.empty()) {
      if (!missing) report_untrusted(folder_problem);
      continue;
    }
    warm += warm_load_cache_dir(cache_dir_for(s_cache_base, backend), backend, &seen);
  }

  s_stop.store(false);
  s_worker = std::thread(worker_main);
  std::printf("self_heal_recompile=ENABLED backend=%s cache=\"%s\" warm_loaded=%d\n",
              heal_backend_name(s_backend), s_active_cache_dir.c_str(), warm);
  std::fflush(stdout);
}

void overlay_drain_ready() {
  if (s_ready_pending.load(std::memory_order_acquire) == 0) return;
  std::deque<ReadyEntry> ready;
  {
    std::lock_guard<std::mutex> lock(s_ready_mtx);
    ready.swap(s_ready);
    s_ready_pending.store(0);
  }
  for (ReadyEntry& r : ready) {
    s_inflight.erase(r.key);
    if (!r.ok)
      s_failed.insert(r.key);
    else if (s_adoption == OverlayAdoptionMode::Park)
      s_parked_results[r.key] = r.compiled;
    else
      install_healed(r.key, r.compiled);
  }
}

void overlay_loader_shutdown() {
  stop_worker();
  overlay_drain_ready();
  s_active = false;
  overlay_loader_install_table(nullptr);
}

void overlay_set_adoption_mode(OverlayAdoptionMode mode) {
  if (s_adoption == OverlayAdoptionMode::Park && mode != OverlayAdoptionMode::Park) overlay_adopt_parked();
  s_adoption = mode;
}

std::vector<uint64_t> overlay_adopt_parked() {
  std::vector<uint64_t> keys;
  for (const auto& [key, compiled] : s_parked_results) {
    install_healed(key, compiled);
    keys.push_back(key);
  }
  s_parked_results.clear();
  return keys;  // the map is ordered, so the keys are sorted
}

std::vector<uint64_t> overlay_active_keys() { return sorted_keys(g_healed); }

bool overlay_replay_set_active(const std::vector<uint64_t>& keys, std::string* error) {
  const std::unordered_set<uint64_t> wanted(keys.begin(), keys.end());
  for (auto it = g_healed.begin(); it != g_healed.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    s_pool[it->first] = std::move(it->second);
    it = g_healed.erase(it);
  }
  std::string failed;
  for (uint64_t key : keys) {
    if (g_healed.count(key)) continue;
    const auto pooled = s_pool.find(key);
    if (pooled != s_pool.end()) {
      g_healed[key] = std::move(pooled->second);
      s_pool.erase(pooled);
      continue;
    }
    const uint32_t pc = static_cast<uint32_t>(key >> 1);
    const bool thumb = (key & 1) != 0;
    bool made = false;
    if (s_active) {
      OverlayWorkItem item;
      item.pc = pc;
      item.thumb = thumb;
      if (find_code_image(&item, true) && seal_key_usable()) {
        OverlayCompiled compiled;
        std::string compile_error;
        if (compile_now(item, &compiled, &compile_error)) {
          install_healed(key, compiled, &item);
          made = true;
        }
      }
    }
    if (!made) {
      char text[48];
      std::snprintf(text, sizeof text, "%s0x%08X(%s)", failed.empty() ? "" : " ", pc, mode_name(thumb));
      failed += text;
    }
  }
  if (failed.empty()) return true;
  if (error) {
    *error = "cannot make native here: " + failed;
    if (!s_active) *error += " (self-heal recompile is disabled)";
  }
  return false;
}

bool overlay_enabled() { return s_active; }

void overlay_loader_reset_for_tests() {
  overlay_loader_shutdown();
  g_healed.clear();
  s_inflight.clear();
  s_failed.clear();
  s_parked_results.clear();
  s_pool.clear();
  s_native_calls_total = 0;
  s_adoption = OverlayAdoptionMode::Install;
  s_ever_active = false;
  {
    std::lock_guard<std::mutex> lock(s_ready_mtx);
    s_ready.clear();
    s_ready_pending.store(0);
  }
}

}  // namespace korvane
