// Overlay compilation and cache: one overlay request turned into a loaded
// native function.
//
// overlay_compile_one builds the overlay source of a guest function, names
// it by entry, CRC-32 of the function's guest bytes and instruction set
// ("%08X_%08X_%c"), and looks for that library in the backend's cache
// directory. A cached library is used only when its seal (<stem>.sum)
// records exactly this source, these guest bytes and this library's bytes,
// under a keyed digest that only this user's own program can make, and
// when the folder and both files belong to this user alone.
// Otherwise, when compiling is allowed, an external compiler (g++ or TCC,
// started from an argument vector, never a shell, with a time limit) builds
// it under names of its own, the library is published under its final name
// in one replacement, sealed, and the very bytes that were hashed are
// loaded. Every library is checked for the interface version before its
// function is resolved.
//
// Nothing is kept between calls; calls for different functions, or even
// the same one, may run on several threads or processes at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"
#include "translator/overlay_source.h"

namespace korvane {

enum class HealBackend : int { Gcc = 0, Tcc = 1 };

// "tcc" for Tcc, "gcc" for every other value.
const char* heal_backend_name(HealBackend backend);

// One request.
struct OverlayWorkItem {
  uint32_t pc = 0;  // guest entry, bit 0 clear
  bool thumb = false;
  const uint8_t* image = nullptr;  // kept alive by the caller; may be null
  uint64_t image_size = 0;
  uint32_t image_base = 0;        // guest address of the image's first byte
  std::vector<uint8_t> snapshot;  // when not empty, the image (a private RAM copy)
};

using OverlayFn = void (*)(void);

// A loaded overlay. The library is never unloaded once loaded.
struct OverlayCompiled {
  uint32_t pc = 0;
  bool thumb = false;
  uint32_t crc = 0;  // CRC-32 of the guest bytes [pc, end)
  uint32_t end = 0;  // exclusive end as the finder settled it
  platform::Library* module = nullptr;
  OverlayFn fn = nullptr;
  // The guest code the function was built from: [pc, end) first, then its
  // further blocks. Code in RAM can change under an installed overlay.
  std::vector<FunctionBlock> ranges;
};

// The record written beside each published library: what it was built
// from and what it is, and a keyed digest that proves this user's program
// wrote it. One line:
// "abi=7 backend=gcc pc=%08X mode=a end=%08X crc=%08X source_sha1=<40> dll_sha1=<40> mac=<64>\n".
// The digests alone prove nothing: whoever can write a cache folder can
// write a matching seal for a library of their own. The mac cannot be made
// without the user's secret key.
struct OverlaySeal {
  uint32_t abi = kOverlayAbiVersion;
  std::string backend;
  uint32_t pc = 0;
  bool thumb = false;
  uint32_t end = 0;
  uint32_t crc = 0;
  std::string source_sha1;  // 40 lower-case hex digits
  std::string dll_sha1;
  std::string mac;  // 64 lower-case hex digits, overlay_seal_mac
};
std::string format_overlay_seal(const OverlaySeal& seal);
// Accepts only the exact form format_overlay_seal writes.
bool parse_overlay_seal(const std::string& text, OverlaySeal* seal);

// The seal's keyed digest: HMAC-SHA-256 under `key` over the seal's line
// without its mac field, then the source text and the library's bytes, each
// after its length as eight little-endian bytes.
std::string overlay_seal_mac(const std::vector<uint8_t>& key, const OverlaySeal& seal,
                             const std::string& source, const std::vector<uint8_t>& library);

// Where this user's seal key lives: "korvane/overlay_seal.key" in the
// user's settings folder, never in a cache folder that may be shared.
std::string overlay_seal_key_path();
// This user's 32-byte seal key, made on first use in a file only this user
// can read. False with the reason in `problem`.
bool overlay_seal_key(std::vector<uint8_t>* key, std::string* problem);

// Builds (when allowed and needed), caches and loads the overlay of `item`
// in `cache_dir`. True when the function was loaded and `out` filled; false
// with the reason in `error` (when not null), `out` untouched.
bool overlay_compile_one(const OverlayWorkItem& item, const std::string& cache_dir,
                         const GbaOverlayCallbacks* table, bool allow_compile, HealBackend backend,
                         OverlayCompiled* out, std::string* error);

// Loads the library at `path`, checks its interface version (a wrong one
// deletes the library and its seal), hands it `table` and resolves
// "func_%08X" of `pc`.
bool load_and_resolve(const std::string& path, uint32_t pc, const GbaOverlayCallbacks* table,
                      platform::Library** module, OverlayFn* fn, std::string* error);

// Runs `argv` with output to `log_path` for at most `timeout_seconds`. The
// exit code; -1 when the program cannot be started (the message in `error`)
// or when it ran out of time (then `timed_out` is set and it was killed).
int run_process(const std::vector<std::string>& argv, const std::string& log_path, uint64_t timeout_seconds,
                std::string* error, bool* timed_out);

// The compile time limit: KORVANE_HEAL_TIMEOUT seconds, default 120; read
// at every call.
uint64_t heal_timeout_seconds();

// The include arguments ("-I<dir>" each) of a compiler command line.
std::vector<std::string> overlay_include_flags();
// <exe dir>/overlay_toolchain/tcc/tcc when that file exists, else empty.
std::string toolchain_tcc_path();
bool overlay_toolchain_tcc_available();
// The compiler program of a backend, from the environment at every call.
std::string overlay_compiler_program(HealBackend backend);
// The full argument vector that compiles `source` into `output`.
std::vector<std::string> overlay_compile_command(HealBackend backend, const std::string& source,
                                                 const std::string& output);
// The executable's directory, or empty when unknown.
std::string exe_dir();
// <base>/<gcc|tcc>/linux-x64/abi7-ram3.
std::string cache_dir_for(const std::string& base, HealBackend backend);

}  // namespace korvane
