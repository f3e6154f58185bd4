// pad_binds_cli: loads a gamepad-binding file with the GBA pad description,
// as the host does when a controller is opened, then runs one operation and
// prints its result.
//
//   pad_binds_cli INI                                    load (and repair) only
//   pad_binds_cli INI label GUID ACTION                  the action's binding text
//   pad_binds_cli INI set GUID ACTION TYPE INDEX SIGN    bind a button (type 1) or axis (2)
//   pad_binds_cli INI known                              the known controllers
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "host/pad_binds.h"

namespace {

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s INI [label GUID ACTION | set GUID ACTION TYPE INDEX SIGN | known]\n",
               program);
  return 2;
}

// A signed decimal argument; the whole text must be the number.
std::optional<int> int_arg(const char* text) {
  if (*text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "pad_binds_cli";
  if (argc < 2) return usage(program);
  const char* ini = argv[1];
  const VmuPadSpec* spec = &kVmuGbaPadSpec;

  if (argc == 2) {
    vmu_pad_binds_init(spec, ini);
    return 0;
  }
  const char* op = argv[2];
  if (std::strcmp(op, "label") == 0 && argc == 5) {
    const std::optional<int> action = int_arg(argv[4]);
    if (!action) return usage(program);
    vmu_pad_binds_init(spec, ini);
    char label[48];
    vmu_pad_binds_label(spec, ini, argv[3], *action, label, sizeof label);
    std::printf("%s\n", label);
    return 0;
  }
  if (std::strcmp(op, "set") == 0 && argc == 8) {
    std::optional<int> values[4];
    for (int i = 0; i < 4; ++i) {
      values[i] = int_arg(argv[4 + i]);
      if (!values[i]) return usage(program);
    }
    vmu_pad_binds_init(spec, ini);
    const int result = vmu_pad_binds_set(spec, ini, argv[3], *values[0], *values[1], *values[2], *values[3]);
    std::printf("%d\n", result);
    return result == 1 ? 0 : 1;
  }
  if (std::strcmp(op, "known") == 0 && argc == 3) {
    vmu_pad_binds_init(spec, ini);
    const int count = vmu_pad_binds_known_count(spec, ini);
    std::printf("%d\n", count);
    for (int i = 0; i < count; ++i) {
      char guid[40];
      char name[64];
      if (vmu_pad_binds_known_at(spec, ini, i, guid, sizeof guid, name, sizeof name) == 1) {
        std::printf("%s %s\n", guid, name);
      }
    }
    return 0;
  }
  return usage(program);
}
