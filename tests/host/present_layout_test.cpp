#include "host/present_layout.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct LayoutCase {
  const char* what;
  PresentLayoutInput in;
  PresentLayout want;
};

PresentLayoutInput input(int sw, int sh, int dw, int dh) {
  PresentLayoutInput in;
  in.surface_width = sw;
  in.surface_height = sh;
  in.drawable_width = dw;
  in.drawable_height = dh;
  return in;
}

PresentLayoutInput with(PresentLayoutInput in, bool integer, bool resize, bool anchor = false, int top = 0) {
  in.integer_scale = integer;
  in.resize_driven = resize;
  in.anchor_top = anchor;
  in.top_inset = top;
  return in;
}

TEST(PresentLayout, PlacesThePictureByModeAsTheTableSays) {
  const LayoutCase cases[] = {
      {"native float fit, wider drawable", input(240, 160, 1280, 720), {100, 0, 1080, 720, 0}},
      {"native float fit, taller drawable", input(240, 160, 960, 1000), {0, 180, 960, 640, 0}},
      {"native fit, exact aspect fills", input(240, 160, 720, 480), {0, 0, 720, 480, 0}},
      {"integer scale", with(input(240, 160, 1280, 720), true, false), {160, 40, 960, 640, 4}},
      {"integer scale, drawable smaller than the surface falls back to the rounded fit",
       with(input(240, 160, 200, 100), true, false),
       {25, 0, 150, 100, 0}},
      {"non-native aspect-exact fit", input(256, 160, 1000, 700), {0, 37, 1000, 625, 0}},
      {"non-native fit in whole multiples reports the factor",
       input(256, 160, 512, 400),
       {0, 40, 512, 320, 2}},
      {"non-native too small for one aspect unit", input(256, 160, 7, 700), {0, 0, 0, 0, 0}},
      {"resize-driven, taller drawable",
       with(input(240, 160, 1000, 1200), false, true),
       {0, 266, 1000, 667, 0}},
      {"resize-driven, exact multiple", with(input(240, 160, 960, 700), false, true), {0, 30, 960, 640, 4}},
      {"resize-driven, wider drawable",
       with(input(240, 160, 1280, 720), false, true),
       {100, 0, 1080, 720, 0}},
      {"anchor-top in a portrait drawable",
       with(input(240, 160, 1000, 1200), false, true, true, 40),
       {0, 40, 1000, 667, 0}},
      {"anchor-top keeps the picture inside the drawable",
       with(input(240, 160, 1000, 1200), false, true, true, 900),
       {0, 533, 1000, 667, 0}},
      {"anchor-top ignored when not taller than wide",
       with(input(240, 160, 1000, 1000), false, true, true, 40),
       {0, 166, 1000, 667, 0}},
      {"anchor-top ignored by the native float fit",
       with(input(240, 160, 960, 1000), false, false, true, 40),
       {0, 180, 960, 640, 0}},
      {"empty drawable", input(240, 160, 0, 720), {0, 0, 0, 0, 0}},
      {"empty surface", with(input(0, 160, 1280, 720), true, false), {0, 0, 0, 0, 0}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const PresentLayout got = compute_present_layout(c.in);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.w, c.want.w);
    EXPECT_EQ(got.h, c.want.h);
    EXPECT_EQ(got.integer_factor, c.want.integer_factor);
  }
}

}  // namespace
}  // namespace korvane
