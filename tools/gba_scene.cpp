// gba_scene: renders one of the rasterizer's synthetic test scenes to a
// binary PPM, for checking the picture by eye. A scene with an
// interface-layer job writes three files: the full picture to FILE.ppm, the
// picture without the interface to FILE.ppm.second.ppm and the BG0 coverage
// map to FILE.ppm.bg0map.pgm (255 where covered).
//   gba_scene --list
//   gba_scene --scene NAME --out FILE.ppm [--hd N]
// With --hd N a video unit at internal resolution N, redrawing BG2 and BG3
// on every line, draws the scene's frame, and the enlarged picture,
// (240 x N) x (160 x N), is written.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu.h"
#include "gba/video/gba_ppu_render.h"
#include "number_arg.h"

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
               "usage: gba_scene --scene NAME --out FILE.ppm [--hd N]\n"
               "       gba_scene --list\n");
  return 2;
}

bool both_affine_layers(int, int) { return true; }

// The scene drawn by a video unit at scale n, one whole frame; empty (with
// a message) when the unit refuses the scale.
std::vector<uint8_t> render_high_resolution(const gba::scenes::RasterScene& scene, uint32_t n, int& width,
                                            int& height) {
  gba::GbaPpu ppu;
  try {
    ppu.set_internal_resolution(n, both_affine_layers);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gba_scene: --hd %u: %s\n", n, e.what());
    return {};
  }
  for (uint32_t line = 0; line < static_cast<uint32_t>(gba::kScreenHeight); ++line) {
    ppu.render_scanline(line, scene.dispcnt, scene.io.data(), scene.vram.data(), scene.oam.data(),
                        scene.palette.data());
  }
  ppu.mark_framebuffer_latched();
  const gba::GbaHighResolutionFrame& frame = *ppu.high_resolution;
  width = static_cast<int>(frame.width * frame.scale);
  height = static_cast<int>(frame.height * frame.scale);
  return {frame.pixels(), frame.pixels() + std::size_t(width) * height * 3};
}

}  // namespace

int main(int argc, char** argv) {
  std::string scene_name;
  std::string out_path;
  bool list = false;
  uint32_t hd = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if ((arg == "--scene" || arg == "--out") && i + 1 < argc) {
      (arg == "--scene" ? scene_name : out_path) = argv[++i];
    } else if (arg == "--hd" && i + 1 < argc) {
      const auto n = parse_number_arg(argv[++i], gba::GbaHighResolutionFrame::kMaxScale);
      if (!n || *n < gba::GbaHighResolutionFrame::kMinScale) {
        std::fprintf(stderr, "gba_scene: --hd takes a scale from 2 through 128, not '%s'\n", argv[i]);
        return usage();
      }
      hd = *n;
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
  if (scene->ui && hd == 1) {
    char ppm_header[32];
    std::snprintf(ppm_header, sizeof ppm_header, "P6\n%d %d\n255\n", gba::kScreenWidth, gba::kScreenHeight);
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
  int width = gba::kScreenWidth;
  int height = gba::kScreenHeight;
  const std::vector<uint8_t> frame =
      hd > 1 ? render_high_resolution(*scene, hd, width, height) : scene->render();
  if (frame.empty()) return 1;
  char header[48];
  std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
  if (!write_file(out_path, header, frame)) return 1;
  return 0;
}
