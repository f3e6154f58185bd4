// libFuzzer harness for the generator configuration parser: any text gives
// a configuration or one error line naming file, line and key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "translator/generator_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvane::GeneratorConfig config;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvane::parse_generator_config(text, "fuzz.toml", &config, &error)) {
    if (error.rfind("fuzz.toml:", 0) != 0) std::abort();
  }
  return 0;
}
