// The render call's checks, its per-call tables and the copy into the
// caller's frame.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "game/scene/scene_internal.h"
#include "game/support/vorn_synth.h"
#include "gba/machine.h"
#include "scene_fixture.h"

namespace {

using vornscene_test::kSentinel;
using vornscene_test::options;
using vornscene_test::Scene;

vornsynth::Level level_with_sectors(int count) {
  vornsynth::Level level;
  level.sectors.assign(static_cast<std::size_t>(count), vornsynth::Sector{});
  return level;
}

TEST(VornSceneFrame, RefusedCallsReturnFalseAndLeaveOutUntouched) {
  struct Case {
    const char* name;
    std::function<void(Scene&, vornscene::Memory&, vornscene::Options&, bool& null_out)> change;
  };
  const Case cases[] = {
      {"width 0", [](Scene&, vornscene::Memory&, vornscene::Options& o, bool&) { o.width = 0; }},
      {"height -1", [](Scene&, vornscene::Memory&, vornscene::Options& o, bool&) { o.height = -1; }},
      {"null out", [](Scene&, vornscene::Memory&, vornscene::Options&, bool& null_out) { null_out = true; }},
      {"null ewram", [](Scene&, vornscene::Memory& m, vornscene::Options&, bool&) { m.ewram = nullptr; }},
      {"null iwram", [](Scene&, vornscene::Memory& m, vornscene::Options&, bool&) { m.iwram = nullptr; }},
      {"null rom", [](Scene&, vornscene::Memory& m, vornscene::Options&, bool&) { m.rom = nullptr; }},
      {"null palette", [](Scene&, vornscene::Memory& m, vornscene::Options&, bool&) { m.palette = nullptr; }},
      {"state byte 1",
       [](Scene& s, vornscene::Memory&, vornscene::Options&, bool&) { s.image.put8(0x0300002F, 1); }},
      {"line address in IWRAM", [](Scene& s, vornscene::Memory&, vornscene::Options&,
                                   bool&) { s.image.put32(0x03002884, 0x03000100); }},
      {"node address in ROM", [](Scene& s, vornscene::Memory&, vornscene::Options&,
                                 bool&) { s.image.put32(0x03002840, 0x08000000); }},
      {"root -1", [](Scene& s, vornscene::Memory&, vornscene::Options&,
                     bool&) { s.image.put32(0x03002E74, 0xFFFFFFFF); }},
      {"sectors at the lines", [](Scene& s, vornscene::Memory&, vornscene::Options&,
                                  bool&) { s.image.put32(0x03002824, s.at.lines); }},
      {"sectors above the lines", [](Scene& s, vornscene::Memory&, vornscene::Options&,
                                     bool&) { s.image.put32(0x03002824, s.at.lines + 40); }},
      {"less than one sector", [](Scene& s, vornscene::Memory&, vornscene::Options&,
                                  bool&) { s.image.put32(0x03002824, s.at.lines - 39); }},
      {"4,097 sectors", [](Scene& s, vornscene::Memory&, vornscene::Options&,
                           bool&) { s.image.put32(0x03002824, s.at.lines - 163880); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(level_with_sectors(4096));
    vornscene::Memory memory = scene.memory();
    vornscene::Options o = options(64, 48);
    bool null_out = false;
    c.change(scene, memory, o, null_out);
    std::vector<std::uint32_t> out(64 * 48, kSentinel);
    EXPECT_FALSE(vornscene::render(memory, o, null_out ? nullptr : out.data()));
    EXPECT_EQ(std::count(out.begin(), out.end(), kSentinel), 64 * 48);
  }
}

TEST(VornSceneFrame, FourThousandNinetySixSectorsRenderEveryPixel) {
  Scene scene(level_with_sectors(4096));
  ASSERT_EQ(scene.at.lines - scene.at.sectors, 163840u);
  bool ok = false;
  const auto out = vornscene_test::render_frame(scene.memory(), options(64, 48), ok);
  ASSERT_TRUE(ok);
  // A level without segs or things leaves every pixel the cleared colour.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xFF000000u), 64 * 48);

  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  EXPECT_EQ(frame.sector_count, 4096);
  EXPECT_EQ(frame.sector_info.size(), 4096u);
}

TEST(VornSceneFrame, FieldOfViewBelowAQuarterOrNotANumberCountsAsAQuarter) {
  struct Case {
    float fov;
    float focal;  // height 160: s = 1, focal = 128.5 / f
  };
  const Case cases[] = {{0.1f, 514.0f},  {std::numeric_limits<float>::quiet_NaN(), 514.0f},
                        {0.25f, 514.0f}, {-3.0f, 514.0f},
                        {0.5f, 257.0f},  {1.0f, 128.5f}};
  Scene scene;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fov);
    vornscene::Options o = options(240, 160);
    o.fov_scale = c.fov;
    vornscene::Frame frame;
    ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), o, frame));
    EXPECT_EQ(frame.focal, c.focal);
  }
  // s = height / 160 scales the focal length.
  vornscene::Options o = options(960, 640);
  o.fov_scale = 0.5f;
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), o, frame));
  EXPECT_EQ(frame.focal, 1028.0f);
  EXPECT_EQ(frame.center_x, 480.0f);
}

TEST(VornSceneFrame, HorizonMovesWithThePitchAndRowsNearItKeepADistance) {
  vornsynth::Level level;
  level.pitch = 3;
  Scene scene(level);
  // Height 320: s = 2, centre 160 + (3 + pitch_offset) * 2.
  for (float offset : {0.0f, 1.0f, -2.5f}) {
    vornscene::Options o = options(100, 320);
    o.pitch_offset = offset;
    vornscene::Frame frame;
    ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), o, frame));
    EXPECT_EQ(frame.center_y, 160.0f + (3.0f + offset) * 2.0f) << offset;
  }

  // Height 160, pitch 0: the centre is 80 + pitch_offset.
  scene.image.put32(0x03002F10, 0);
  struct Case {
    float offset;
    int row;
    float distance;  // the row's distance from the horizon after the rule
  };
  const Case cases[] = {
      {0.5f, 80, 0.05f},    // on the horizon
      {0.52f, 80, 0.05f},   // just above it
      {0.48f, 80, -0.05f},  // just below it
      {0.5f, 79, 1.0f},    {0.5f, 85, -5.0f},
  };
  for (const Case& c : cases) {
    vornscene::Options o = options(100, 160);
    o.pitch_offset = c.offset;
    vornscene::Frame frame;
    ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), o, frame));
    ASSERT_EQ(frame.row_scale.size(), 160u);
    EXPECT_EQ(frame.row_scale[static_cast<std::size_t>(c.row)], frame.focal / c.distance)
        << c.offset << " row " << c.row;
  }
}

TEST(VornSceneFrame, CameraComesFromGuestMemoryUnlessTheOptionsGiveIt) {
  vornsynth::Level level;
  level.camera_x = 0x12380;     // 291.5
  level.camera_y = -0x200;      // -2
  level.camera_z = 0x2940;      // 41.25
  level.camera_angle = 0x4000;  // a quarter turn: forward is +x
  Scene scene(level);
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  EXPECT_EQ(frame.cam_x, 291.5f);
  EXPECT_EQ(frame.cam_y, -2.0f);
  EXPECT_EQ(frame.cam_z, 41.25f);
  EXPECT_NEAR(frame.fwd_x, 1.0f, 1e-6f);
  EXPECT_NEAR(frame.fwd_y, 0.0f, 1e-6f);
  EXPECT_NEAR(frame.right_x, 0.0f, 1e-6f);
  EXPECT_NEAR(frame.right_y, -1.0f, 1e-6f);

  vornscene::Options o = options(64, 48);
  o.use_camera = 1;
  o.camera_x = 10.0f;
  o.camera_y = 20.0f;
  o.camera_z = 30.0f;
  o.camera_angle = 0x8000;  // half a turn: forward is -y
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), o, frame));
  EXPECT_EQ(frame.cam_x, 10.0f);
  EXPECT_EQ(frame.cam_y, 20.0f);
  EXPECT_EQ(frame.cam_z, 30.0f);
  EXPECT_NEAR(frame.fwd_x, 0.0f, 1e-6f);
  EXPECT_NEAR(frame.fwd_y, -1.0f, 1e-6f);
  EXPECT_NEAR(frame.right_x, -1.0f, 1e-6f);
}

TEST(VornSceneFrame, PaletteExpandsEachFiveBitChannel) {
  Scene scene;
  const std::pair<std::uint16_t, std::uint32_t> entries[] = {
      {0x7FFF, 0xFFFFFFFFu}, {0x001F, 0xFFFF0000u}, {0x03E0, 0xFF00FF00u}, {0x7C00, 0xFF0000FFu},
      {0x0421, 0xFF080808u}, {0x2108, 0xFF424242u}, {0x8000, 0xFF000000u},  // bit 15 is not a colour
  };
  for (std::size_t e = 0; e < std::size(entries); ++e) scene.image.palette[e] = entries[e].first;
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  for (std::size_t e = 0; e < std::size(entries); ++e) EXPECT_EQ(frame.palette[e], entries[e].second) << e;
}

TEST(VornSceneFrame, SectorInformationTakesHeightsAndFlatsFromTheRecords) {
  vornsynth::Level level;
  level.sectors.resize(3);
  level.sectors[0].floor = -0x180;  // -1.5
  level.sectors[0].ceiling = 0x8040;
  level.sectors[1].ceiling_picture = 0xFFFE;
  level.sectors[1].floor_picture = 0x8000 | vornsynth::kFlatShort;  // only the low 15 bits count
  level.sectors[2].floor_picture = 5000;
  level.sectors[2].ceiling_picture = vornsynth::kFlatNoData;
  Scene scene(level);
  vornscene::Frame frame;
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), frame));
  ASSERT_EQ(frame.sector_count, 3);
  const auto& s = frame.sector_info;
  EXPECT_EQ(s[0].floor, -1.5f);
  EXPECT_EQ(s[0].ceiling, 128.25f);
  ASSERT_NE(s[0].floor_flat, nullptr);
  EXPECT_EQ(s[0].floor_flat->missing, 0);
  EXPECT_EQ(s[0].has_ceiling, 1);
  EXPECT_EQ(s[0].ceiling_flat, s[0].floor_flat);

  EXPECT_EQ(s[1].ceiling_flat, nullptr);
  EXPECT_EQ(s[1].has_ceiling, 0);
  ASSERT_NE(s[1].floor_flat, nullptr);
  EXPECT_EQ(s[1].floor_flat->fill, 0x2A);

  EXPECT_EQ(s[2].floor_flat, nullptr);  // past the last picture
  ASSERT_NE(s[2].ceiling_flat, nullptr);
  EXPECT_EQ(s[2].ceiling_flat->missing, 1);
  EXPECT_EQ(s[2].ceiling_flat->fill, 0x33);
}

TEST(VornSceneFrame, BandCountFollowsWidthThreadsAndHardware) {
  struct Case {
    int width, threads, hardware, bands;
  };
  const Case cases[] = {
      {127, 16, 16, 1}, {128, 0, 4, 2},   {4096, 0, 64, 32}, {4096, 40, 1, 32}, {1000, 3, 1, 3},
      {1000, 0, 0, 1},  {1000, -2, 6, 6}, {200, 8, 1, 3},    {128, 1, 64, 1},   {1920, 16, 2, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vornscene::band_count(c.width, c.threads, c.hardware), c.bands)
        << c.width << " " << c.threads << " " << c.hardware;
  }
  const int edges[][2] = {{0, 333}, {333, 666}, {666, 1000}};
  for (int i = 0; i < 3; ++i) {
    const auto range = vornscene::band_columns(1000, 3, i);
    EXPECT_EQ(range.x0, edges[i][0]);
    EXPECT_EQ(range.x1, edges[i][1]);
  }
  // The products are formed in 64 bits.
  EXPECT_EQ(vornscene::band_columns(2000000000, 32, 31).x0, 1937500000);
  EXPECT_EQ(vornscene::band_columns(2000000000, 32, 31).x1, 2000000000);
}

TEST(VornSceneFrame, CopyOutTransposesOnlyTheBandsColumns) {
  // 70 columns cross two block edges; the band 5..70 leaves columns 0..4.
  constexpr int kW = 70, kH = 3;
  std::vector<std::uint32_t> color(kW * kH);
  for (int x = 0; x < kW; ++x)
    for (int y = 0; y < kH; ++y) color[static_cast<std::size_t>(x * kH + y)] = 1000u * x + y;
  vornscene::Frame frame;
  frame.width = kW;
  frame.height = kH;
  frame.color = color.data();
  std::vector<std::uint32_t> out(kW * kH, kSentinel);
  vornscene::copy_out(frame, 5, kW, out.data());
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      EXPECT_EQ(out[static_cast<std::size_t>(y * kW + x)], x < 5 ? kSentinel : 1000u * x + y)
          << x << "," << y;
    }
  }
}

TEST(VornSceneFrame, InLevelNeedsTheStateByteAndEwramLinesAndNodes) {
  struct Case {
    const char* name;
    std::function<void(Scene&, vornscene::Memory&)> change;
    bool expected;
  };
  const Case cases[] = {
      {"a level", [](Scene&, vornscene::Memory&) {}, true},
      {"null ewram", [](Scene&, vornscene::Memory& m) { m.ewram = nullptr; }, false},
      {"null iwram", [](Scene&, vornscene::Memory& m) { m.iwram = nullptr; }, false},
      {"state byte 3", [](Scene& s, vornscene::Memory&) { s.image.put8(0x0300002F, 3); }, false},
      {"lines in IWRAM", [](Scene& s, vornscene::Memory&) { s.image.put32(0x03002884, 0x03000000); }, false},
      {"nodes in ROM", [](Scene& s, vornscene::Memory&) { s.image.put32(0x03002840, 0x08001000); }, false},
      // Only the top bytes are looked at: no ROM or palette is needed.
      {"null rom and palette",
       [](Scene&, vornscene::Memory& m) {
         m.rom = nullptr;
         m.palette = nullptr;
       },
       true},
  };
  for (const Case& c : cases) {
    Scene scene;
    vornscene::Memory memory = scene.memory();
    c.change(scene, memory);
    EXPECT_EQ(vornscene::in_level(memory), c.expected) << c.name;
  }
}

TEST(VornSceneFrame, GuestReaderKeepsEveryReadInsideItsRegion) {
  Scene scene;
  vornscene::Guest g{
      scene.image.ewram.data(), scene.image.iwram.data(), scene.image.rom.data(), 0x100, nullptr, nullptr};
  scene.image.put32(0x0203FFFC, 0xA1B2C3D4);
  scene.image.put32(0x03007FFC, 0x01020304);
  scene.image.put32(0x080000FC, 0x55667788);
  EXPECT_EQ(g.u32(0x0203FFFC), 0xA1B2C3D4u);
  EXPECT_EQ(g.u32(0x0203FFFD), 0u);  // runs past the end of EWRAM
  EXPECT_EQ(g.u8(0x0203FFFF), 0xA1u);
  EXPECT_EQ(g.u32(0x02040000), 0u);  // no mirror
  EXPECT_EQ(g.s16(0x03007FFE), 0x0102);
  EXPECT_EQ(g.u16(0x03008000), 0u);
  EXPECT_EQ(g.i32(0x080000FC), 0x55667788);
  EXPECT_EQ(g.u16(0x080000FF), 0u);  // beyond rom_size
  EXPECT_EQ(g.u8(0x09000000), 0u);   // region 9 is ROM past 16 MiB: beyond rom_size here
  EXPECT_EQ(g.u8(0x05000000), 0u);   // palette and other regions are never read as guest memory
  EXPECT_EQ(g.u32(0xFFFFFFFF), 0u);
  vornscene::Guest empty;
  EXPECT_EQ(empty.u32(0x02000000), 0u);
  EXPECT_EQ(g.s16(0x0203FFFE), static_cast<std::int16_t>(0xA1B2));
}

TEST(VornSceneFrame, ImageLoadedIntoAMachineShowsTheSameLevel) {
  Scene scene;
  auto machine = std::make_unique<gba::Machine>();
  scene.image.load_into(*machine);
  std::vector<std::uint16_t> palette(256);
  for (std::size_t e = 0; e < 256; ++e)
    palette[e] =
        static_cast<std::uint16_t>(machine->bus.palette[2 * e] | machine->bus.palette[2 * e + 1] << 8);
  const vornscene::Memory memory{machine->bus.ewram.data(),
                                 machine->bus.iwram.data(),
                                 scene.image.rom.data(),
                                 scene.image.rom.size(),
                                 palette.data(),
                                 machine->bus.oam.data()};
  EXPECT_TRUE(vornscene::in_level(memory));
  vornscene::Frame a, b;
  ASSERT_TRUE(vornscene::prepare_frame(memory, options(64, 48), a));
  ASSERT_TRUE(vornscene::prepare_frame(scene.memory(), options(64, 48), b));
  EXPECT_EQ(a.sectors, b.sectors);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(std::memcmp(a.light_tables, b.light_tables, sizeof a.light_tables), 0);
}

}  // namespace
