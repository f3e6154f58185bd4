#include "app/assist_script.h"

#include <cstdio>
#include <optional>

namespace korvane {

namespace {

constexpr int kMaxScriptSlot = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at least one; nullopt when empty, not all digits or
// too large for 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (~std::uint64_t{0} - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool parse_action(std::string_view action, AssistScriptEvent* event) {
  if (action == "fast_on") {
    event->kind = AssistKind::fast_on;
  } else if (action == "fast_off") {
    event->kind = AssistKind::fast_off;
  } else if (action == "rewind") {
    event->kind = AssistKind::rewind;
  } else if (action.starts_with("save") || action.starts_with("load")) {
    event->kind = action.starts_with("save") ? AssistKind::save : AssistKind::load;
    const std::optional<std::uint64_t> slot = parse_digits(action.substr(4));
    if (!slot || *slot < 1 || *slot > kMaxScriptSlot) return false;
    event->slot = static_cast<std::int32_t>(*slot);
  } else {
    return false;
  }
  event->action = std::string(action);
  return true;
}

}  // namespace

bool parse_assist_script(std::string_view text, std::vector<AssistScriptEvent>* events,
                         std::string* bad_token) {
  events->clear();
  for (;;) {
    const std::size_t end = text.find(';');
    const std::string_view token = text.substr(0, end);
    const std::size_t colon = token.find(':');
    AssistScriptEvent event;
    bool valid = colon != std::string_view::npos;
    if (valid) {
      const std::optional<std::uint64_t> pump = parse_digits(token.substr(0, colon));
      valid = pump && *pump >= 1 && (events->empty() || *pump >= events->back().pump) &&
              parse_action(token.substr(colon + 1), &event);
      if (valid) event.pump = *pump;
    }
    if (!valid) {
      if (bad_token != nullptr) *bad_token = std::string(token);
      events->clear();
      return false;
    }
    events->push_back(std::move(event));
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

std::span<const AssistScriptEvent> AssistScript::take_due(std::uint64_t pump) {
  const std::size_t first = next_;
  while (next_ < events_.size() && events_[next_].pump <= pump) ++next_;
  return std::span<const AssistScriptEvent>(events_).subspan(first, next_ - first);
}

void AssistScript::apply_due(std::uint64_t pump, AssistRequests& requests) {
  for (const AssistScriptEvent& event : take_due(pump)) {
    switch (event.kind) {
      case AssistKind::fast_on:
        requests.script_fast_forward = true;
        break;
      case AssistKind::fast_off:
        requests.script_fast_forward = false;
        break;
      case AssistKind::save:
        requests.save_slot = event.slot;
        break;
      case AssistKind::load:
        requests.load_slot = event.slot;
        break;
      case AssistKind::rewind:
        requests.rewind = true;
        break;
    }
    std::printf("assist_script_event pump=%llu action=%s\n", static_cast<unsigned long long>(event.pump),
                event.action.c_str());
    std::fflush(stdout);
  }
}

bool start_assist_script(const char* text, bool quiet, AssistScript* script) {
  if (text == nullptr || *text == '\0') return true;
  std::vector<AssistScriptEvent> events;
  std::string bad_token;
  if (!parse_assist_script(text, &events, &bad_token)) {
    std::fprintf(stderr, "[korvane:runtime] invalid Assist script event: %s\n", bad_token.c_str());
    return false;
  }
  if (!quiet) std::printf("assist_script=ENABLED events=%zu\n", events.size());
  *script = AssistScript(std::move(events));
  return true;
}

}  // namespace korvane
