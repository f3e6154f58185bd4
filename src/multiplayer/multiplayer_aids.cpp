#include "multiplayer/multiplayer_aids.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "multiplayer/gba_session.h"

namespace korvane {

namespace {

constexpr std::uint16_t kButtonMask = 0x3FF;

// A seat or tick: decimal digits only, within 32 bits. Anything else ends
// the reading, as a missing field does.
std::optional<std::uint32_t> decimal_field(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The buttons field in any C base; std::stoul's own exceptions say what was
// wrong with it.
std::uint16_t buttons_field(const std::string& text) {
  return static_cast<std::uint16_t>(std::stoul(text, nullptr, 0) & kButtonMask);
}

// Reads `count` decimal fields and the buttons text of one row; false at the
// end of the rows.
bool read_row(std::istream& in, std::uint32_t* fields, int count, std::string* buttons) {
  std::string token;
  for (int i = 0; i < count; ++i) {
    if (!(in >> token)) return false;
    const std::optional<std::uint32_t> value = decimal_field(token);
    if (!value) return false;
    fields[i] = *value;
  }
  return static_cast<bool>(in >> *buttons);
}

void write_ppm_header(std::FILE* f, std::uint32_t width, std::uint32_t height) {
  std::fprintf(f, "P6\n%u %u\n255\n", static_cast<unsigned>(width), static_cast<unsigned>(height));
}

}  // namespace

std::vector<OpeningRow> gba_netplay_read_opening(const std::filesystem::path& path, std::uint32_t players) {
  std::vector<OpeningRow> rows;
  std::ifstream in(path, std::ios::binary);
  if (!in) return rows;
  std::uint32_t fields[3];
  std::string buttons;
  while (read_row(in, fields, 3, &buttons)) {
    OpeningRow row{fields[0], fields[1], fields[2], 0};
    if (row.seat >= players || row.first > row.last || row.last > kGbaNetplayOpeningLastTick)
      throw std::invalid_argument("invalid netplay opening row");
    row.buttons = buttons_field(buttons);
    rows.push_back(row);
  }
  return rows;
}

std::uint32_t gba_netplay_opening_length(const std::vector<OpeningRow>& rows) {
  std::uint32_t length = 0;
  for (const OpeningRow& r : rows) length = std::max(length, r.last + 1);
  return length;
}

void gba_netplay_opening_input(const std::vector<OpeningRow>& rows, std::uint32_t tick,
                               std::span<std::uint16_t> row) {
  std::fill(row.begin(), row.end(), std::uint16_t{0});
  for (const OpeningRow& r : rows) {
    if (r.first <= tick && tick <= r.last && r.seat < row.size()) row[r.seat] = r.buttons;
  }
}

std::vector<ScriptRow> gba_netplay_read_script(const std::filesystem::path& path) {
  std::vector<ScriptRow> rows;
  std::ifstream in(path, std::ios::binary);
  if (!in) return rows;
  std::uint32_t fields[2];
  std::string buttons;
  while (read_row(in, fields, 2, &buttons)) rows.push_back({fields[0], fields[1], buttons_field(buttons)});
  return rows;
}

std::uint32_t gba_netplay_script_end(const std::vector<ScriptRow>& rows) {
  std::uint32_t end = 0;
  for (const ScriptRow& r : rows) end = std::max(end, r.last);
  return end;
}

std::uint16_t gba_netplay_local_buttons(const std::vector<ScriptRow>& rows, std::uint32_t script_end,
                                        std::uint32_t tick, std::uint16_t live) {
  for (const ScriptRow& r : rows) {
    if (r.first <= tick && tick <= r.last) return r.buttons;
  }
  if (!rows.empty() && tick <= script_end) return 0;
  return live;
}

void GbaNetplayDump::presented(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                               const std::uint32_t* game, std::uint32_t game_width, std::uint32_t game_height,
                               GbaMultiplayerSession& session, std::uint32_t players) {
  ++count_;
  if (count_ % kEvery != 0) return;
  const std::string stem = prefix_ + "_" + std::to_string(count_);

  if (std::FILE* f = std::fopen((stem + ".ppm").c_str(), "wb")) {
    write_ppm_header(f, width, height);
    std::fwrite(rgb, 1, static_cast<std::size_t>(width) * height * 3, f);
    std::fclose(f);
  }
  if (game != nullptr && game_width != 0 && game_height != 0) {
    if (std::FILE* f = std::fopen((stem + "_game.ppm").c_str(), "wb")) {
      write_ppm_header(f, game_width, game_height);
      std::vector<std::uint8_t> line(static_cast<std::size_t>(game_width) * 3);
      for (std::uint32_t y = 0; y < game_height; ++y) {
        const std::uint32_t* src = game + static_cast<std::size_t>(y) * game_width;
        for (std::uint32_t x = 0; x < game_width; ++x) {
          line[x * 3 + 0] = static_cast<std::uint8_t>(src[x] >> 16);
          line[x * 3 + 1] = static_cast<std::uint8_t>(src[x] >> 8);
          line[x * 3 + 2] = static_cast<std::uint8_t>(src[x]);
        }
        std::fwrite(line.data(), 1, line.size(), f);
      }
      std::fclose(f);
    }
  }
  for (std::uint32_t id = 0; id < players; ++id) {
    gba::GbaBus& bus = session.machine(id).bus();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kMachineBytes);
    bytes.insert(bytes.end(), bus.ewram.begin(), bus.ewram.end());
    bytes.insert(bytes.end(), bus.iwram.begin(), bus.iwram.end());
    for (std::uint32_t offset = 0x100; offset <= 0x20E; offset += 2) {
      const std::uint16_t v = bus.io.read16(offset);
      bytes.push_back(static_cast<std::uint8_t>(v));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    if (std::FILE* f = std::fopen((stem + "_m" + std::to_string(id) + ".ewram").c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
}

}  // namespace korvane
