// gba_scene: renders one of the rasterizer's synthetic test scenes to a
// binary PPM, for checking the picture by eye.
//   gba_scene --list
//   gba_scene --scene NAME --out FILE.ppm
#include <cstdio>
#include <string>
#include <vector>

#include "gba/gba_ppu_render.h"
#include "gba/raster_scenes.h"

namespace {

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
  const std::vector<uint8_t> frame = scene->render();

  std::FILE* f = std::fopen(out_path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "gba_scene: cannot open '%s' for writing\n", out_path.c_str());
    return 1;
  }
  std::fprintf(f, "P6\n%d %d\n255\n", gba::kScreenWidth, gba::kScreenHeight);
  const bool written = std::fwrite(frame.data(), 1, frame.size(), f) == frame.size();
  if (std::fclose(f) != 0 || !written) {
    std::fprintf(stderr, "gba_scene: writing '%s' failed\n", out_path.c_str());
    return 1;
  }
  return 0;
}
