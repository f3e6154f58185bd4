// gba_scene: renders one of the rasterizer's synthetic test scenes to a
// binary PPM, for checking the picture by eye. A scene with an
// interface-layer job writes three files: the full picture to FILE.ppm, the
// picture without the interface to FILE.ppm.second.ppm and the BG0 coverage
// map to FILE.ppm.bg0map.pgm (255 where covered).
//   gba_scene --list
//   gba_scene --scene NAME --out FILE.ppm
#include <cstdio>
#include <string>
#include <vector>

#include "gba/gba_ppu_render.h"
#include "gba/raster_scenes.h"

namespace {

bool write_file(const std::string& path, const char* header, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "gba_scene: cannot open '%s' for writing\n", path.c_str());
    return false;
  }
  std::fputs(header, f);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) {
    std::fprintf(stderr, "gba_scene: writing '%s' failed\n", path.c_str());
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: gba_scene --scene NAME --out FILE.ppm\n"
               "       gba_scene --list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scene_name;
  std::string out_path;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if ((arg == "--scene" || arg == "--out") && i + 1 < argc) {
      (arg == "--scene" ? scene_name : out_path) = argv[++i];
    } else {
      std::fprintf(stderr, "gba_scene: unknown or incomplete option '%s'\n", arg.c_str());
      return usage();
    }
  }

  if (list) {
    for (const std::string& name : gba::scenes::scene_names()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (scene_name.empty() || out_path.empty()) return usage();

  const auto scene = gba::scenes::make_scene(scene_name);
  if (!scene) {
    std::fprintf(stderr, "gba_scene: no scene named '%s' (--list shows them)\n", scene_name.c_str());
    return 1;
  }
  char ppm_header[32];
  std::snprintf(ppm_header, sizeof ppm_header, "P6\n%d %d\n255\n", gba::kScreenWidth, gba::kScreenHeight);
  if (scene->ui) {
    gba::scenes::UiPictures pictures = scene->render_ui_layers();
    if (!pictures.accepted) {
      std::fprintf(stderr, "gba_scene: the scene's interface-layer job was refused\n");
      return 1;
    }
    char pgm_header[32];
    std::snprintf(pgm_header, sizeof pgm_header, "P5\n%d %d\n255\n", gba::kScreenWidth, gba::kScreenHeight);
    for (uint8_t& b : pictures.bg0_map) b = b == 1 ? 255 : 0;
    if (!write_file(out_path, ppm_header, pictures.full) ||
        !write_file(out_path + ".second.ppm", ppm_header, pictures.without_interface) ||
        !write_file(out_path + ".bg0map.pgm", pgm_header, pictures.bg0_map)) {
      return 1;
    }
    return 0;
  }
  if (!write_file(out_path, ppm_header, scene->render())) return 1;
  return 0;
}
