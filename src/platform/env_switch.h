// Environment switches: the one place that knows how a KORVANE_ (or VELTRA_,
// QLNK_, ...) variable turns into a flag or a number.
//
// The forms differ per switch, so each reader names its form:
//   present          set at all, even to an empty value
//   non_empty        set to a value that is not the empty text
//   on               set, non-empty and not starting with '0'
//   default_on       on unless the value starts with '0' (unset is on)
//   off_only_exact_zero   on unless the value is exactly "0" (unset is on)
//   on_unless_exact_zero  set and not exactly "0" (unset is off)
//   unsigned_value   unsigned number with C base prefix (0x.., 0..)
//   decimal_value    signed decimal, read from the leading digits
//
// Switches that are read once per process use `Cached`, which keeps the
// first answer until `reset_cache_for_tests` is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::platform::env {

// Raw value, nullptr when unset.
const char* raw(const char* name);
// Removes the variable from this process's environment, so that nothing
// started later inherits it. A pointer `raw` gave for it is invalid after.
void remove(const char* name);

bool present(const char* name);
bool non_empty(const char* name);
bool on(const char* name);
bool default_on(const char* name);
bool off_only_exact_zero(const char* name);
bool on_unless_exact_zero(const char* name);

// Unsigned with base prefix ("0x1F", "017", "42"); nullopt when unset, empty
// or not a number. Trailing text after the number is ignored.
std::optional<uint64_t> unsigned_value(const char* name);
// Signed decimal from the leading characters ("12abc" is 12); nullopt when
// unset or when no digit leads.
std::optional<int64_t> decimal_value(const char* name);
// The value as text; `fallback` when unset.
std::string text(const char* name, const std::string& fallback = {});

// Parsers shared with the readers above, for values that come from elsewhere.
std::optional<uint64_t> parse_unsigned(const char* text);
std::optional<int64_t> parse_decimal(const char* text);

// Generation counter behind `Cached`; bumping it makes every cached switch
// read its variable again on next use. Tests only.
uint32_t cache_generation();
void reset_cache_for_tests();

// A value read from the environment once and then kept.
template <typename T>
class Cached {
 public:
  explicit Cached(std::function<T()> read) : read_(std::move(read)) {}

  T get() {
    uint32_t gen = cache_generation();
    if (seen_.load(std::memory_order_acquire) != gen + 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (seen_.load(std::memory_order_relaxed) != gen + 1) {
        value_ = read_();
        seen_.store(gen + 1, std::memory_order_release);
      }
    }
    return value_;
  }

 private:
  std::function<T()> read_;
  std::mutex mutex_;
  std::atomic<uint32_t> seen_{0};
  T value_{};
};

// An on/off switch kept as `Cached` keeps it, that can also tell in one
// load whether it is known to be off: for hot paths that only need to rule
// the switch out and take `get` when it may be on.
class CachedSwitch {
 public:
  explicit CachedSwitch(std::function<bool()> read) : cached_(std::move(read)) {}

  bool get() {
    // The generation before the read: if the cache is reset meanwhile, the
    // word names a generation that is already over and never matches.
    const uint32_t gen = cache_generation();
    const bool on = cached_.get();
    off_in_.store(on ? ~0u : gen, std::memory_order_release);
    return on;
  }

  // True only when `get` found the switch off in the current generation.
  bool known_off() const { return off_in_.load(std::memory_order_acquire) == cache_generation(); }

 private:
  Cached<bool> cached_;
  // The generation in which the switch was last found off; ~0, which no
  // generation reaches, before that or while it is on.
  std::atomic<uint32_t> off_in_{~0u};
};

}  // namespace korvane::platform::env

namespace korvane {
// Every layer reads its switches as korvane::env::...; the module itself
// lives with the other operating-system services.
namespace env = platform::env;
}  // namespace korvane
