#include "app/session_report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "gba/memory/gba_bus.h"
#include "host/touch_input.h"
#include "platform/env_switch.h"
#include "runtime/runtime_miss.h"
#include "runtime_iface/runtime_trace.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptReports = 8;

// Writes the bytes as a new file; false when it cannot be opened, written or
// closed.
bool write_whole(const fs::path& path, const void* data, std::size_t size) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, out) == size;
  const bool closed = std::fclose(out) == 0;
  return written && closed;
}

// Deletes the oldest reports by name until `keep` remain. Only names that
// begin "session-" and end ".json" count as reports; the folder may hold
// the player's own files, which are left alone.
void prune_reports(const fs::path& dir, std::size_t keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const fs::path name = it->path().filename();
    if (name.string().rfind("session-", 0) == 0 && name.extension() == ".json")
      names.push_back(name.string());
  }
  // The Unix time leads the name, so for names of equal width the order by
  // name is the order of writing.
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + keep < names.size(); ++i) {
    std::error_code remove_ec;
    fs::remove(dir / names[i], remove_ec);
  }
}

void print_saved(const char* kind, const char* path, unsigned records) {
  std::printf("%s path=\"%s\" records=%u\n", kind, path, records);
  std::fflush(stdout);
}

}  // namespace

void append_report_text(std::string* report, const char* text, std::size_t size) {
  if (report == nullptr || text == nullptr) return;
  report->append(text, size);
}

void append_reply_text(void* reply, const char* text, std::size_t size) {
  append_report_text(static_cast<std::string*>(reply), text, size);
}

void write_session_diagnostics(const RunOptions& options, const char* reason, unsigned long long frame) {
  if (options.input_frame == nullptr && options.session_report == nullptr) return;
  if (!env::on("KORVANE_SESSION_DIAGNOSTICS")) return;

  const fs::path dir = "diagnostics";
  {
    // A folder that cannot be made shows up as the failed write below.
    std::error_code ec;
    fs::create_directories(dir, ec);
  }

  const long long unix_time = static_cast<long long>(std::time(nullptr));
  const std::string name =
      "session-" + std::to_string(unix_time) + "-" + std::to_string(frame) + "-" + reason + ".json";

  std::string game;
  if (options.session_report != nullptr) options.session_report(append_report_text, &game);

  std::string json;
  json.reserve(std::size_t{1} << 20);
  json += "{\"reason\":\"";
  json += reason;
  json += "\",\"unix_time\":";
  json += std::to_string(unix_time);
  json += ",\"frame\":";
  json += std::to_string(frame);
  json += ",\"touch\":";
  json += TouchHub::instance().diagnostics_json();
  json += ",\"game\":";
  json += game.empty() ? std::string("null") : game;
  json += "}\n";

  const fs::path final_path = dir / name;
  fs::path temp_path = final_path;
  temp_path += ".tmp";
  if (!write_whole(temp_path, json.data(), json.size())) {
    std::fprintf(stderr, "[korvane:runtime] session diagnostics write FAILED: %s\n", temp_path.c_str());
    std::fflush(stderr);
    return;
  }
  {
    std::error_code ec;
    fs::rename(temp_path, final_path, ec);
  }
  prune_reports(dir, kKeptReports);

  std::fprintf(stderr, "[korvane:runtime] session diagnostics (%s): %s (%zu bytes)\n", reason,
               final_path.c_str(), json.size());
  std::fflush(stderr);
}

void write_exit_dumps(const gba::GbaBus& bus) {
  miss_path_exit_dumps();

  if (const char* path = env::raw("KORVANE_FP_SAVE"); path != nullptr) {
    const unsigned records = runtime_fp_save_file(path);
    print_saved("fp_ring_saved", path, records);
    if (records == 0) {
      std::fprintf(stderr, "[korvane:runtime] KORVANE_FP_SAVE: nothing written to \"%s\": %s\n", path,
                   path[0] == '\0'           ? "the variable names no file"
                   : runtime_fp_count() == 0 ? "no instruction was fingerprinted"
                                             : "the file could not be written");
      std::fflush(stderr);
    }
  }
  if (const char* path = env::raw("KORVANE_IRQ_LOG"); path != nullptr) {
    print_saved("irq_log_saved", path, runtime_irq_log_save_file(path));
  }
  if (const char* path = env::raw("KORVANE_SWI_LOG"); path != nullptr) {
    print_saved("swi_log_saved", path, runtime_swi_log_save_file(path));
  }
  if (const char* path = env::raw("KORVANE_IWRAM_DUMP"); path != nullptr) {
    if (write_whole(path, bus.iwram.data(), bus.iwram.size())) {
      std::printf("iwram_dump_saved path=\"%s\" bytes=%zu\n", path, bus.iwram.size());
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "[korvane:runtime] could not write IWRAM dump \"%s\"\n", path);
      std::fflush(stderr);
    }
  }
}

}  // namespace korvane
