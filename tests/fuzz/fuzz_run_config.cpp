// libFuzzer harness for the run configuration reader (game.toml and the
// region profiles it names). The reader takes a file, so each input is
// written to one of this process's own and applied to fresh settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/run_config.h"

namespace {

const std::filesystem::path& input_file() {
  static const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                            ("korvane_fuzz_run_config_" + std::to_string(getpid()) + ".toml");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(input_file().c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  korvane::shell::Args args;
  std::string region;
  std::string error;
  korvane::shell::apply_toml_file(input_file(), &args, &region, &error);
  return 0;
}
