// libFuzzer harness for the netplay runner's row readers: each input is
// written to a file of its own and read as an opening for two and for four
// players and as an input script. Nothing may crash; every row returned
// passes the reader's checks, and a refusal carries one of the readers' own
// texts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/multiplayer_aids.h"

namespace {

const std::string& input_path() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz_netplay_rows." + std::to_string(getpid()))).string();
  return path;
}

void check_refusal(const std::exception& e, bool opening) {
  const char* what = e.what();
  if (std::strcmp(what, "stoul") == 0) return;
  if (opening && std::strcmp(what, "invalid netplay opening row") == 0 &&
      dynamic_cast<const std::invalid_argument*>(&e) != nullptr)
    return;
  std::abort();
}

void read_opening(std::uint32_t players) {
  try {
    const std::vector<korvane::OpeningRow> rows = korvane::gba_netplay_read_opening(input_path(), players);
    for (const korvane::OpeningRow& r : rows) {
      if (r.seat >= players || r.first > r.last || r.last > korvane::kGbaNetplayOpeningLastTick ||
          r.buttons > 0x3FF)
        std::abort();
    }
    if (korvane::gba_netplay_opening_length(rows) > korvane::kGbaNetplayOpeningLastTick + 1) std::abort();
  } catch (const std::invalid_argument& e) {
    check_refusal(e, true);
  } catch (const std::out_of_range& e) {
    check_refusal(e, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(input_path().c_str(), "wb");
  if (f == nullptr) return 0;
  if (size != 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  read_opening(2);
  read_opening(4);
  try {
    for (const korvane::ScriptRow& r : korvane::gba_netplay_read_script(input_path())) {
      if (r.buttons > 0x3FF) std::abort();
    }
  } catch (const std::invalid_argument& e) {
    check_refusal(e, false);
  } catch (const std::out_of_range& e) {
    check_refusal(e, false);
  }
  return 0;
}
