#include "platform/env_switch.h"

#include <cerrno>
#include <cstdlib>

namespace korvane::platform::env {

namespace {
std::atomic<uint32_t> g_generation{0};
}

const char* raw(const char* name) { return std::getenv(name); }

void remove(const char* name) { ::unsetenv(name); }

bool present(const char* name) { return raw(name) != nullptr; }

bool non_empty(const char* name) {
  const char* v = raw(name);
  return v != nullptr && v[0] != '\0';
}

bool on(const char* name) {
  const char* v = raw(name);
  return v && v[0] != '\0' && v[0] != '0';
}

bool default_on(const char* name) {
  const char* v = raw(name);
  return !(v && v[0] == '0');
}

bool off_only_exact_zero(const char* name) {
  const char* v = raw(name);
  return !(v && v[0] == '0' && v[1] == '\0');
}

bool on_unless_exact_zero(const char* name) {
  const char* v = raw(name);
  return v && !(v[0] == '0' && v[1] == '\0');
}

std::optional<uint64_t> parse_unsigned(const char* text) {
  if (!text) return std::nullopt;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (end == text || errno == ERANGE) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<int64_t> parse_decimal(const char* text) {
  if (!text) return std::nullopt;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  const char* digits = p;
  if (*digits == '-' || *digits == '+') ++digits;
  if (*digits < '0' || *digits > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(p, &end, 10);
  if (end == p || errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<uint64_t> unsigned_value(const char* name) { return parse_unsigned(raw(name)); }

std::optional<int64_t> decimal_value(const char* name) { return parse_decimal(raw(name)); }

std::string text(const char* name, const std::string& fallback) {
  const char* v = raw(name);
  return v ? std::string(v) : fallback;
}

uint32_t cache_generation() { return g_generation.load(std::memory_order_acquire); }

void reset_cache_for_tests() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace korvane::platform::env
