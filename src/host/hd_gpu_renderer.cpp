#include "host/hd_gpu_renderer.h"

#include <SDL.h>
#include <SDL_opengl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "host/color_lut.h"

namespace korvane {

namespace {

using DrawFrame = gba::GbaHighResolutionFrame::DrawFrame;
using DrawRow = gba::GbaHighResolutionFrame::DrawRow;
using IndexedSurface = gba::IndexedSurface;

// The OpenGL entry points the compositor uses, in one list so that fetching
// and declaring them cannot drift apart.
#define KORVANE_HD_GL_FUNCTIONS(X)                                                                       \
  X(const GLubyte*, glGetString, (GLenum))                                                               \
  X(void, glGetIntegerv, (GLenum, GLint*))                                                               \
  X(void, glGetBooleanv, (GLenum, GLboolean*))                                                           \
  X(GLboolean, glIsEnabled, (GLenum))                                                                    \
  X(GLenum, glGetError, ())                                                                              \
  X(void, glEnable, (GLenum))                                                                            \
  X(void, glDisable, (GLenum))                                                                           \
  X(void, glViewport, (GLint, GLint, GLsizei, GLsizei))                                                  \
  X(void, glScissor, (GLint, GLint, GLsizei, GLsizei))                                                   \
  X(void, glColorMask, (GLboolean, GLboolean, GLboolean, GLboolean))                                     \
  X(void, glPixelStorei, (GLenum, GLint))                                                                \
  X(void, glActiveTexture, (GLenum))                                                                     \
  X(void, glGenTextures, (GLsizei, GLuint*))                                                             \
  X(void, glDeleteTextures, (GLsizei, const GLuint*))                                                    \
  X(void, glBindTexture, (GLenum, GLuint))                                                               \
  X(void, glTexParameteri, (GLenum, GLenum, GLint))                                                      \
  X(void, glTexImage2D, (GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*))    \
  X(void, glTexSubImage2D, (GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*)) \
  X(GLuint, glCreateShader, (GLenum))                                                                    \
  X(void, glShaderSource, (GLuint, GLsizei, const GLchar* const*, const GLint*))                         \
  X(void, glCompileShader, (GLuint))                                                                     \
  X(void, glGetShaderiv, (GLuint, GLenum, GLint*))                                                       \
  X(void, glGetShaderInfoLog, (GLuint, GLsizei, GLsizei*, GLchar*))                                      \
  X(void, glDeleteShader, (GLuint))                                                                      \
  X(GLuint, glCreateProgram, ())                                                                         \
  X(void, glAttachShader, (GLuint, GLuint))                                                              \
  X(void, glLinkProgram, (GLuint))                                                                       \
  X(void, glBindFragDataLocation, (GLuint, GLuint, const GLchar*))                                       \
  X(void, glGetProgramiv, (GLuint, GLenum, GLint*))                                                      \
  X(void, glGetProgramInfoLog, (GLuint, GLsizei, GLsizei*, GLchar*))                                     \
  X(void, glUseProgram, (GLuint))                                                                        \
  X(void, glDeleteProgram, (GLuint))                                                                     \
  X(GLint, glGetUniformLocation, (GLuint, const GLchar*))                                                \
  X(void, glUniform1i, (GLint, GLint))                                                                   \
  X(void, glUniform2i, (GLint, GLint, GLint))                                                            \
  X(void, glGenVertexArrays, (GLsizei, GLuint*))                                                         \
  X(void, glDeleteVertexArrays, (GLsizei, const GLuint*))                                                \
  X(void, glBindVertexArray, (GLuint))                                                                   \
  X(void, glBindBuffer, (GLenum, GLuint))                                                                \
  X(void, glDrawArrays, (GLenum, GLint, GLsizei))

struct Gl {
#define KORVANE_HD_GL_MEMBER(ret, name, args) ret(APIENTRY* name) args = nullptr;
  KORVANE_HD_GL_FUNCTIONS(KORVANE_HD_GL_MEMBER)
#undef KORVANE_HD_GL_MEMBER
};

constexpr int kUnits = 7;

const char* const kVertexShader = R"(#version 130
void main() {
  // One triangle covering the whole target, from the vertex number alone.
  vec2 p = vec2(float((gl_VertexID & 1) << 2) - 1.0, float((gl_VertexID & 2) << 1) - 1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

const char* const kFragmentShader = R"(#version 130
uniform isampler2D top_plane;
uniform isampler2D second_plane;
uniform isampler2D metadata;
uniform usampler2D palette_plane;
uniform usampler2D surface0;
uniform usampler2D surface1;
uniform sampler2D grading;
uniform ivec2 source_size;
uniform ivec2 output_size;
uniform int scale;
uniform int graded;
out vec4 result;

// Division truncating toward zero whatever the sign, as on the CPU.
int tdiv(int a, int b) { return a >= 0 ? a / b : -((-a) / b); }

struct Cand { int color; int key; int layer; int ft; int st; int valid; };

void insert(inout Cand t, inout Cand s, Cand c) {
  if (c.key < t.key) { s = t; t = c; }
  else if (c.key < s.key) { s = c; }
}

uint fetch(int k, int x, int y) {
  return k == 0 ? texelFetch(surface0, ivec2(x, y), 0).r : texelFetch(surface1, ivec2(x, y), 0).r;
}

int pal(uint index, int row) { return int(texelFetch(palette_plane, ivec2(int(index), row), 0).r); }

bool sample_layer(int k, int bgcnt, int u, int v, int filt, int row, out int color) {
  int size = 128 << (bgcnt >> 14);
  bool wrap = (bgcnt & 0x2000) != 0;
  int tx = u >> 8;
  int ty = v >> 8;
  if (wrap) { tx &= size - 1; ty &= size - 1; }
  else if (tx < 0 || ty < 0 || tx >= size || ty >= size) return false;
  uint c00 = fetch(k, tx, ty);
  if (c00 == 0u) return false;
  color = pal(c00, row);
  if (filt == 0) return true;
  int tx1 = tx + 1;
  int ty1 = ty + 1;
  if (wrap) { tx1 &= size - 1; ty1 &= size - 1; }
  else if (tx1 == size || ty1 == size) return true;
  uint c10 = fetch(k, tx1, ty);
  uint c01 = fetch(k, tx, ty1);
  uint c11 = fetch(k, tx1, ty1);
  if (c10 == 0u || c01 == 0u || c11 == 0u) return true;
  int fx = u & 255;
  int fy = v & 255;
  int w00 = (256 - fx) * (256 - fy);
  int w10 = fx * (256 - fy);
  int w01 = (256 - fx) * fy;
  int w11 = fx * fy;
  int p00 = pal(c00, row), p10 = pal(c10, row), p01 = pal(c01, row), p11 = pal(c11, row);
  int outc = 0;
  for (int sh = 0; sh <= 10; sh += 5) {
    int sum = ((p00 >> sh) & 31) * w00 + ((p10 >> sh) & 31) * w10 + ((p01 >> sh) & 31) * w01 +
              ((p11 >> sh) & 31) * w11 + 32768;
    outc |= ((sum >> 16) & 31) << sh;
  }
  color = outc;
  return true;
}

int widen(int v) { return (v << 3) | (v >> 2); }

ivec3 write_color(Cand t, Cand s, int bldcnt, int bldalpha, int evy) {
  int mode = (bldcnt >> 6) & 3;
  int r = t.color & 31;
  int b = (t.color >> 10) & 31;
  int g6 = (((t.color >> 5) & 31) << 1) | ((t.color >> 15) & 1);
  bool t_obj = t.layer == 4;
  if (t.ft != 0 && s.valid != 0 && s.st != 0 && (mode == 1 || t_obj) && !(t_obj && s.layer == 4)) {
    int eva = min(bldalpha & 31, 16);
    int evb = min((bldalpha >> 8) & 31, 16);
    int sr = s.color & 31;
    int sb = (s.color >> 10) & 31;
    int sg6 = (((s.color >> 5) & 31) << 1) | ((s.color >> 15) & 1);
    r = min(31, (r * eva + sr * evb + 8) >> 4);
    b = min(31, (b * eva + sb * evb + 8) >> 4);
    g6 = min(63, (g6 * eva + sg6 * evb + 8) >> 4);
  } else if (t.ft != 0 && mode == 2) {
    int e = min(evy, 16);
    r += ((31 - r) * e + 8) >> 4;
    b += ((31 - b) * e + 8) >> 4;
    g6 += ((63 - g6) * e + 8) >> 4;
  } else if (t.ft != 0 && mode == 3) {
    int e = min(evy, 16);
    r -= (r * e + 7) >> 4;
    b -= (b * e + 7) >> 4;
    g6 -= (g6 * e + 7) >> 4;
  }
  return ivec3(widen(r), widen(g6 >> 1), widen(b));
}

Cand unpack(ivec4 t) {
  return Cand(t.x, t.y, t.z & 7, (t.z >> 3) & 1, (t.z >> 4) & 1, (t.z >> 5) & 1);
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  if (output_size != source_size) {
    uvec2 up = uvec2(p);
    uvec2 src = uvec2(source_size);
    uvec2 dst = uvec2(output_size);
    p = ivec2(up * (src / dst) + up * (src % dst) / dst);
  }
  int x = p.x / scale;
  int y = p.y / scale;
  int sx = p.x - x * scale;
  int sy = p.y - y * scale;
  ivec4 m0 = texelFetch(metadata, ivec2(0, y), 0);
  ivec4 m1 = texelFetch(metadata, ivec2(1, y), 0);
  ivec4 top = texelFetch(top_plane, ivec2(x, y), 0);
  ivec3 rgb;
  if (m0.x == 2) {
    rgb = ivec3(top.w & 255, (top.w >> 8) & 255, (top.w >> 16) & 255);
  } else if ((top.z & (1 << 14)) != 0) {
    rgb = ivec3(0);
  } else {
    Cand t = unpack(top);
    Cand s = unpack(texelFetch(second_plane, ivec2(x, y), 0));
    int window = (top.z >> 8) & 63;
    int left = m0.y;
    int bldcnt = m0.z;
    for (int k = 0; k < 2; ++k) {
      ivec4 a = texelFetch(metadata, ivec2(2 + 3 * k, y), 0);
      if (a.x == 0 || ((window >> (k + 2)) & 1) == 0) continue;
      ivec4 b = texelFetch(metadata, ivec2(3 + 3 * k, y), 0);
      ivec4 c = texelFetch(metadata, ivec2(4 + 3 * k, y), 0);
      int pa = b.x + tdiv(c.x * sy, scale);
      int pc = b.y + tdiv(c.y * sy, scale);
      int u = a.z + tdiv(b.z * sy, scale) - left * pa + x * pa + tdiv(pa * sx, scale);
      int v = a.w + tdiv(b.w * sy, scale) - left * pc + x * pc + tdiv(pc * sx, scale);
      int color;
      if (!sample_layer(k, a.y, u, v, m1.y, y, color)) continue;
      int n = k + 2;
      Cand cand = Cand(color, (a.y & 3) * 256 + 128 + n, n, ((bldcnt >> n) & 1) & ((window >> 5) & 1),
                       (bldcnt >> (8 + n)) & 1, 1);
      insert(t, s, cand);
    }
    rgb = write_color(t, s, bldcnt, m0.w, m1.x);
  }
  if (graded != 0) {
    int index = (rgb.r >> 3) | ((rgb.g >> 3) << 5) | ((rgb.b >> 3) << 10);
    result = vec4(texelFetch(grading, ivec2(index & 255, index >> 8), 0).rgb, 1.0);
  } else {
    result = vec4(vec3(rgb) / 255.0, 1.0);
  }
}
)";

const char* const kSamplerNames[kUnits] = {"top_plane", "second_plane", "metadata", "palette_plane",
                                           "surface0",  "surface1",     "grading"};

}  // namespace

struct HdGpuRenderer::Impl {
  Gl gl;
  std::uint64_t* calls = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_GLContext context = nullptr;
  SDL_Texture* target = nullptr;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t limit = 0;
  std::uint32_t requested_width = 0;
  std::uint32_t requested_height = 0;
  GLuint program = 0;
  GLuint vertex_array = 0;
  GLuint textures[kUnits] = {};
  std::uint32_t plane_width = 0;
  std::uint32_t plane_height = 0;
  bool lost = false;
  bool device_lost = false;
  std::uint64_t serial = 0;
  std::uint64_t frames = 0;
  std::uint64_t surface_uploads = 0;
  std::uint32_t passes = 0;
  struct Cached {
    std::weak_ptr<const IndexedSurface> surface;
    GLuint texture = 0;
    std::uint64_t serial = 0;
  };
  std::unordered_map<const IndexedSurface*, Cached> cache;
  std::vector<std::int32_t> top;
  std::vector<std::int32_t> second;
  std::vector<std::int32_t> meta;
  std::vector<std::uint16_t> palette;

  // Every OpenGL call goes through here, so that tests can tell whether any
  // was made.
  template <typename F, typename... A>
  auto call(F f, A... a) {
    ++*calls;
    return f(a...);
  }

  bool context_current() const { return SDL_GL_GetCurrentContext() == context; }
  bool pack(const DrawFrame& frame);
  GLuint surface_texture(const std::shared_ptr<const IndexedSurface>& surface);
  void release_gl();
};

namespace {

// Saves the OpenGL state the compositor touches, sets a neutral one, and
// restores the saved state when it ends.
class State {
 public:
  static constexpr GLenum switches[8] = {
      GL_BLEND,     GL_SCISSOR_TEST, GL_DEPTH_TEST,       GL_STENCIL_TEST,
      GL_CULL_FACE, GL_DITHER,       GL_FRAMEBUFFER_SRGB, GL_RASTERIZER_DISCARD};
  static constexpr GLenum stores[6] = {GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_PIXELS,
                                       GL_UNPACK_SKIP_ROWS, GL_UNPACK_SWAP_BYTES, GL_UNPACK_LSB_FIRST};

  explicit State(HdGpuRenderer::Impl& impl) : i_(impl) {
    const Gl& gl = i_.gl;
    i_.call(gl.glGetIntegerv, GL_CURRENT_PROGRAM, &program_);
    i_.call(gl.glGetIntegerv, GL_ACTIVE_TEXTURE, &active_);
    i_.call(gl.glGetIntegerv, GL_VERTEX_ARRAY_BINDING, &vertex_array_);
    i_.call(gl.glGetIntegerv, GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer_);
    i_.call(gl.glGetIntegerv, GL_VIEWPORT, viewport_);
    i_.call(gl.glGetIntegerv, GL_SCISSOR_BOX, scissor_);
    i_.call(gl.glGetBooleanv, GL_COLOR_WRITEMASK, mask_);
    for (int k = 0; k < 8; ++k) enabled_[k] = i_.call(gl.glIsEnabled, switches[k]);
    for (int k = 0; k < 6; ++k) i_.call(gl.glGetIntegerv, stores[k], &store_[k]);
    for (int u = 0; u < kUnits; ++u) {
      i_.call(gl.glActiveTexture, static_cast<GLenum>(GL_TEXTURE0 + u));
      i_.call(gl.glGetIntegerv, GL_TEXTURE_BINDING_2D, &bound_[u]);
    }
    i_.call(gl.glBindBuffer, GL_PIXEL_UNPACK_BUFFER, 0u);
    i_.call(gl.glPixelStorei, GL_UNPACK_ALIGNMENT, 1);
    for (int k = 1; k < 6; ++k) i_.call(gl.glPixelStorei, stores[k], 0);
    for (GLenum s : switches) i_.call(gl.glDisable, s);
    i_.call(gl.glColorMask, GLboolean{GL_TRUE}, GLboolean{GL_TRUE}, GLboolean{GL_TRUE}, GLboolean{GL_TRUE});
  }
  ~State() {
    const Gl& gl = i_.gl;
    for (int u = 0; u < kUnits; ++u) {
      i_.call(gl.glActiveTexture, static_cast<GLenum>(GL_TEXTURE0 + u));
      i_.call(gl.glBindTexture, GLenum{GL_TEXTURE_2D}, static_cast<GLuint>(bound_[u]));
    }
    i_.call(gl.glActiveTexture, static_cast<GLenum>(active_));
    i_.call(gl.glUseProgram, static_cast<GLuint>(program_));
    i_.call(gl.glBindVertexArray, static_cast<GLuint>(vertex_array_));
    i_.call(gl.glBindBuffer, GLenum{GL_PIXEL_UNPACK_BUFFER}, static_cast<GLuint>(unpack_buffer_));
    i_.call(gl.glViewport, viewport_[0], viewport_[1], GLsizei{viewport_[2]}, GLsizei{viewport_[3]});
    i_.call(gl.glScissor, scissor_[0], scissor_[1], GLsizei{scissor_[2]}, GLsizei{scissor_[3]});
    i_.call(gl.glColorMask, mask_[0], mask_[1], mask_[2], mask_[3]);
    for (int k = 0; k < 8; ++k) {
      if (enabled_[k]) {
        i_.call(gl.glEnable, switches[k]);
      } else {
        i_.call(gl.glDisable, switches[k]);
      }
    }
    for (int k = 0; k < 6; ++k) i_.call(gl.glPixelStorei, stores[k], store_[k]);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

 private:
  HdGpuRenderer::Impl& i_;
  GLint program_ = 0;
  GLint active_ = GL_TEXTURE0;
  GLint vertex_array_ = 0;
  GLint unpack_buffer_ = 0;
  GLint viewport_[4] = {};
  GLint scissor_[4] = {};
  GLboolean mask_[4] = {};
  GLboolean enabled_[8] = {};
  GLint store_[6] = {};
  GLint bound_[kUnits] = {};
};

void set_nearest(HdGpuRenderer::Impl& i) {
  i.call(i.gl.glTexParameteri, GLenum{GL_TEXTURE_2D}, GLenum{GL_TEXTURE_MIN_FILTER}, GLint{GL_NEAREST});
  i.call(i.gl.glTexParameteri, GLenum{GL_TEXTURE_2D}, GLenum{GL_TEXTURE_MAG_FILTER}, GLint{GL_NEAREST});
  i.call(i.gl.glTexParameteri, GLenum{GL_TEXTURE_2D}, GLenum{GL_TEXTURE_WRAP_S}, GLint{GL_CLAMP_TO_EDGE});
  i.call(i.gl.glTexParameteri, GLenum{GL_TEXTURE_2D}, GLenum{GL_TEXTURE_WRAP_T}, GLint{GL_CLAMP_TO_EDGE});
}

bool within(std::int64_t v, std::int64_t bound) { return v >= -bound && v <= bound; }

}  // namespace

bool HdGpuRenderer::Impl::pack(const DrawFrame& f) {
  const std::uint32_t w = f.width;
  const std::uint32_t h = f.height;
  if (w < 240 || w > 1280 || h < 160 || h > 864 || f.scale < 2 || f.scale > 128 || f.rows.size() != h ||
      limit < std::max(w, h)) {
    return false;
  }
  top.assign(std::size_t{w} * h * 4, 0);
  second.assign(std::size_t{w} * h * 4, 0);
  meta.assign(std::size_t{h} * 8 * 4, 0);
  palette.assign(std::size_t{h} * 256, 0);
  const std::int64_t s = f.scale;
  const std::int64_t line_bound = std::min<std::int64_t>(0x7FFFFFFF / (s - 1), 0x8000000);
  for (std::uint32_t y = 0; y < h; ++y) {
    const DrawRow& r = f.rows[y];
    std::int32_t* m = meta.data() + std::size_t{y} * 32;
    m[0] = r.kind;
    m[1] = static_cast<std::int32_t>(r.left);
    m[2] = r.bldcnt;
    m[3] = r.bldalpha;
    m[4] = static_cast<std::int32_t>(r.evy);
    m[5] = r.filter ? 1 : 0;
    std::int32_t* t = top.data() + std::size_t{y} * w * 4;
    std::int32_t* sec = second.data() + std::size_t{y} * w * 4;
    if (r.kind == 2) {
      if (r.rgb.size() != std::size_t{w} * 3) return false;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* c = r.rgb.data() + x * 3;
        t[x * 4 + 3] = c[0] | c[1] << 8 | c[2] << 16;
      }
      continue;
    }
    if (r.kind != 1 || r.left > w || r.evy > 16 || r.top.size() != w || r.second.size() != w ||
        r.window.size() != w || r.blank.size() != w) {
      return false;
    }
    std::copy(r.palette.begin(), r.palette.end(), palette.begin() + std::size_t{y} * 256);
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto& a = r.top[x];
      const auto& b = r.second[x];
      if (a.layer > 5 || b.layer > 5) return false;
      t[x * 4] = a.color;
      t[x * 4 + 1] = a.key;
      t[x * 4 + 2] = a.layer | (a.first_target & 1) << 3 | (a.second_target & 1) << 4 | (a.valid & 1) << 5 |
                     (r.window[x] & 63) << 8 | (r.blank[x] ? 1 : 0) << 14;
      sec[x * 4] = b.color;
      sec[x * 4 + 1] = b.key;
      sec[x * 4 + 2] = b.layer | (b.first_target & 1) << 3 | (b.second_target & 1) << 4 | (b.valid & 1) << 5;
    }
    for (int k = 0; k < 2; ++k) {
      const auto& l = r.layers[k];
      if (!l.active) continue;
      const IndexedSurface* surface = r.surfaces[k].get();
      const std::uint32_t size = 128u << (l.bgcnt >> 14);
      if (l.surface != k || surface == nullptr || surface->size != size || size > limit ||
          surface->indices.size() != std::size_t{size} * size || !within(l.x0, std::int64_t{1} << 29) ||
          !within(l.y0, std::int64_t{1} << 29) || !within(l.pa, 0x8000) || !within(l.pc, 0x8000) ||
          !within(l.line_dx, line_bound) || !within(l.line_dy, line_bound) || !within(l.pa_delta, 0xFFFF) ||
          !within(l.pc_delta, 0xFFFF)) {
        return false;
      }
      std::int32_t* lm = m + 8 + k * 12;
      lm[0] = 1;
      lm[1] = l.bgcnt;
      lm[2] = static_cast<std::int32_t>(l.x0);
      lm[3] = static_cast<std::int32_t>(l.y0);
      lm[4] = static_cast<std::int32_t>(l.pa);
      lm[5] = static_cast<std::int32_t>(l.pc);
      lm[6] = static_cast<std::int32_t>(l.line_dx);
      lm[7] = static_cast<std::int32_t>(l.line_dy);
      lm[8] = static_cast<std::int32_t>(l.pa_delta);
      lm[9] = static_cast<std::int32_t>(l.pc_delta);
    }
  }
  return true;
}

GLuint HdGpuRenderer::Impl::surface_texture(const std::shared_ptr<const IndexedSurface>& surface) {
  if (!surface) return textures[4];
  auto it = cache.find(surface.get());
  if (it != cache.end()) {
    if (!it->second.surface.expired()) {
      it->second.serial = serial;
      return it->second.texture;
    }
    // The address was reused by a new surface; the old texture is stale.
    call(gl.glDeleteTextures, 1, &it->second.texture);
    cache.erase(it);
  }
  GLuint texture = 0;
  call(gl.glGenTextures, 1, &texture);
  call(gl.glActiveTexture, GLenum{GL_TEXTURE4});
  call(gl.glBindTexture, GLenum{GL_TEXTURE_2D}, texture);
  set_nearest(*this);
  const GLsizei size = static_cast<GLsizei>(surface->size);
  call(gl.glTexImage2D, GLenum{GL_TEXTURE_2D}, 0, GLint{GL_R8UI}, size, size, 0, GLenum{GL_RED_INTEGER},
       GLenum{GL_UNSIGNED_BYTE}, static_cast<const void*>(surface->indices.data()));
  cache[surface.get()] = Cached{surface, texture, serial};
  ++surface_uploads;
  return texture;
}

void HdGpuRenderer::Impl::release_gl() {
  for (auto& [key, entry] : cache) call(gl.glDeleteTextures, 1, &entry.texture);
  cache.clear();
  if (textures[0] != 0) call(gl.glDeleteTextures, kUnits, static_cast<const GLuint*>(textures));
  std::fill(std::begin(textures), std::end(textures), 0u);
  if (vertex_array != 0) call(gl.glDeleteVertexArrays, 1, static_cast<const GLuint*>(&vertex_array));
  vertex_array = 0;
  if (program != 0) call(gl.glDeleteProgram, program);
  program = 0;
}

HdGpuRenderer::HdGpuRenderer() = default;

HdGpuRenderer::~HdGpuRenderer() { reset(false); }

bool HdGpuRenderer::available() const { return impl_ != nullptr && !impl_->lost; }

std::uint32_t HdGpuRenderer::width() const { return impl_ ? impl_->target_width : 0; }

std::uint32_t HdGpuRenderer::height() const { return impl_ ? impl_->target_height : 0; }

std::uint32_t HdGpuRenderer::last_passes() const { return impl_ ? impl_->passes : 0; }

std::size_t HdGpuRenderer::cached_surfaces() const { return impl_ ? impl_->cache.size() : 0; }

std::uint64_t HdGpuRenderer::gl_calls() const { return gl_calls_; }

namespace {

GLuint compile(HdGpuRenderer::Impl& i, GLenum kind, const char* source) {
  const GLuint shader = i.call(i.gl.glCreateShader, kind);
  i.call(i.gl.glShaderSource, shader, 1, &source, static_cast<const GLint*>(nullptr));
  i.call(i.gl.glCompileShader, shader);
  GLint ok = 0;
  i.call(i.gl.glGetShaderiv, shader, GLenum{GL_COMPILE_STATUS}, &ok);
  if (ok == 0) {
    char log[4097] = {};
    i.call(i.gl.glGetShaderInfoLog, shader, 4096, static_cast<GLsizei*>(nullptr), static_cast<GLchar*>(log));
    std::fprintf(stderr, "hd_gpu: shader unavailable: %s\n", log);
    i.call(i.gl.glDeleteShader, shader);
    return 0;
  }
  return shader;
}

}  // namespace

bool HdGpuRenderer::initialize(SDL_Renderer* renderer, SDL_Texture* texture) {
  if (impl_) return !impl_->lost;
  if (renderer == nullptr || texture == nullptr) return false;
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(renderer, &info) != 0 || info.name == nullptr ||
      std::strcmp(info.name, "opengl") != 0 || (info.flags & SDL_RENDERER_TARGETTEXTURE) == 0) {
    return false;
  }
  if (SDL_GL_BindTexture(texture, nullptr, nullptr) != 0) return false;
  SDL_GL_UnbindTexture(texture);

  auto impl = std::make_unique<Impl>();
  Impl& i = *impl;
  i.calls = &gl_calls_;
  i.renderer = renderer;
#define KORVANE_HD_GL_FETCH(ret, name, args)                                       \
  i.gl.name = reinterpret_cast<ret(APIENTRY*) args>(SDL_GL_GetProcAddress(#name)); \
  if (i.gl.name == nullptr) return false;
  KORVANE_HD_GL_FUNCTIONS(KORVANE_HD_GL_FETCH)
#undef KORVANE_HD_GL_FETCH
  i.context = SDL_GL_GetCurrentContext();
  if (i.context == nullptr) return false;

  const auto* version = reinterpret_cast<const char*>(i.call(i.gl.glGetString, GLenum{GL_VERSION}));
  int major = 0;
  if (version == nullptr || std::sscanf(version, "%d", &major) != 1 || major < 3) return false;
  GLint units = 0;
  GLint limit = 0;
  i.call(i.gl.glGetIntegerv, GLenum{GL_MAX_TEXTURE_IMAGE_UNITS}, &units);
  i.call(i.gl.glGetIntegerv, GLenum{GL_MAX_TEXTURE_SIZE}, &limit);
  if (units < kUnits || limit < 1024) return false;
  i.limit = static_cast<std::uint32_t>(limit);

  const GLuint vs = compile(i, GL_VERTEX_SHADER, kVertexShader);
  if (vs == 0) return false;
  const GLuint fs = compile(i, GL_FRAGMENT_SHADER, kFragmentShader);
  if (fs == 0) {
    i.call(i.gl.glDeleteShader, vs);
    return false;
  }
  i.program = i.call(i.gl.glCreateProgram);
  i.call(i.gl.glAttachShader, i.program, vs);
  i.call(i.gl.glAttachShader, i.program, fs);
  i.call(i.gl.glBindFragDataLocation, i.program, 0u, static_cast<const GLchar*>("result"));
  i.call(i.gl.glLinkProgram, i.program);
  i.call(i.gl.glDeleteShader, vs);
  i.call(i.gl.glDeleteShader, fs);
  GLint linked = 0;
  i.call(i.gl.glGetProgramiv, i.program, GLenum{GL_LINK_STATUS}, &linked);
  if (linked == 0) {
    char log[4097] = {};
    i.call(i.gl.glGetProgramInfoLog, i.program, 4096, static_cast<GLsizei*>(nullptr),
           static_cast<GLchar*>(log));
    std::fprintf(stderr, "hd_gpu: link unavailable: %s\n", log);
    i.release_gl();
    return false;
  }
  i.call(i.gl.glGenTextures, kUnits, static_cast<GLuint*>(i.textures));
  i.call(i.gl.glGenVertexArrays, 1, &i.vertex_array);
  {
    State state(i);
    const std::uint8_t zero = 0;
    for (int u = 4; u <= 5; ++u) {
      i.call(i.gl.glActiveTexture, static_cast<GLenum>(GL_TEXTURE0 + u));
      i.call(i.gl.glBindTexture, GLenum{GL_TEXTURE_2D}, i.textures[u]);
      set_nearest(i);
      i.call(i.gl.glTexImage2D, GLenum{GL_TEXTURE_2D}, 0, GLint{GL_R8UI}, 1, 1, 0, GLenum{GL_RED_INTEGER},
             GLenum{GL_UNSIGNED_BYTE}, static_cast<const void*>(&zero));
    }
    i.call(i.gl.glActiveTexture, GLenum{GL_TEXTURE6});
    i.call(i.gl.glBindTexture, GLenum{GL_TEXTURE_2D}, i.textures[6]);
    set_nearest(i);
    i.call(i.gl.glTexImage2D, GLenum{GL_TEXTURE_2D}, 0, GLint{GL_RGB8}, 256, 128, 0, GLenum{GL_RGB},
           GLenum{GL_UNSIGNED_BYTE}, static_cast<const void*>(nullptr));
  }
  const GLenum error = i.call(i.gl.glGetError);
  if (error != GL_NO_ERROR) {
    std::fprintf(stderr, "hd_gpu: initialization GL error=0x%x\n", error);
    i.release_gl();
    return false;
  }
  std::fprintf(stderr, "hd_gpu: available GL=%s renderer=%s limit=%u\n", version,
               reinterpret_cast<const char*>(i.call(i.gl.glGetString, GLenum{GL_RENDERER})), i.limit);
  impl_ = std::move(impl);
  return true;
}

SDL_Texture* HdGpuRenderer::render(const DrawFrame& frame, const runtime::ColorLut* lut) {
  if (!available()) return nullptr;
  Impl& i = *impl_;
  if (!i.pack(frame)) return nullptr;
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  const std::uint32_t s = frame.scale;
  const std::uint32_t want_w = w * s;
  const std::uint32_t want_h = h * s;

  if (i.target == nullptr || i.requested_width != want_w || i.requested_height != want_h) {
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(i.renderer, &info);
    const std::uint32_t max_w =
        info.max_texture_width > 0 && static_cast<std::uint32_t>(info.max_texture_width) <= i.limit
            ? static_cast<std::uint32_t>(info.max_texture_width)
            : i.limit;
    const std::uint32_t max_h =
        info.max_texture_height > 0 && static_cast<std::uint32_t>(info.max_texture_height) <= i.limit
            ? static_cast<std::uint32_t>(info.max_texture_height)
            : i.limit;
    auto halve = [](std::uint32_t& v) { v = v <= 3 ? 1 : v / 2; };
    std::uint32_t tw = want_w;
    std::uint32_t th = want_h;
    while (tw > max_w || th > max_h) {
      halve(tw);
      halve(th);
    }
    SDL_Texture* made = nullptr;
    while (true) {
      made = SDL_CreateTexture(i.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET,
                               static_cast<int>(tw), static_cast<int>(th));
      if (made != nullptr || (tw == 1 && th == 1)) break;
      halve(tw);
      halve(th);
    }
    if (made == nullptr) {
      i.lost = true;
      return nullptr;
    }
    SDL_SetTextureBlendMode(made, SDL_BLENDMODE_NONE);
    if (i.target != nullptr) SDL_DestroyTexture(i.target);
    i.target = made;
    i.target_width = tw;
    i.target_height = th;
    i.requested_width = want_w;
    i.requested_height = want_h;
    std::fprintf(stderr, "hd_gpu: target requested=%ux%u allocated=%ux%u scale=%u\n", want_w, want_h, tw, th,
                 s);
  }

  SDL_Texture* const previous = SDL_GetRenderTarget(i.renderer);
  if (SDL_SetRenderTarget(i.renderer, i.target) != 0 || SDL_RenderFlush(i.renderer) != 0 ||
      !i.context_current()) {
    SDL_SetRenderTarget(i.renderer, previous);
    i.lost = true;
    return nullptr;
  }

  GLenum error = GL_NO_ERROR;
  {
    State state(i);
    ++i.serial;
    const Gl& gl = i.gl;
    struct Plane {
      int unit;
      GLint internal;
      GLenum format;
      GLenum type;
      GLsizei width;
      const void* data;
    };
    const Plane planes[4] = {
        {0, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, static_cast<GLsizei>(w), i.top.data()},
        {1, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, static_cast<GLsizei>(w), i.second.data()},
        {2, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, 8, i.meta.data()},
        {3, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 256, i.palette.data()},
    };
    const bool same_size = i.plane_width == w && i.plane_height == h;
    for (const Plane& p : planes) {
      i.call(gl.glActiveTexture, static_cast<GLenum>(GL_TEXTURE0 + p.unit));
      i.call(gl.glBindTexture, GLenum{GL_TEXTURE_2D}, i.textures[p.unit]);
      if (same_size) {
        i.call(gl.glTexSubImage2D, GLenum{GL_TEXTURE_2D}, 0, 0, 0, p.width, static_cast<GLsizei>(h), p.format,
               p.type, p.data);
      } else {
        set_nearest(i);
        i.call(gl.glTexImage2D, GLenum{GL_TEXTURE_2D}, 0, p.internal, p.width, static_cast<GLsizei>(h), 0,
               p.format, p.type, p.data);
      }
    }
    i.plane_width = w;
    i.plane_height = h;
    int graded = 0;
    if (lut != nullptr && !lut->identity() && lut->rgb_table() != nullptr) {
      i.call(gl.glActiveTexture, GLenum{GL_TEXTURE6});
      i.call(gl.glBindTexture, GLenum{GL_TEXTURE_2D}, i.textures[6]);
      i.call(gl.glTexSubImage2D, GLenum{GL_TEXTURE_2D}, 0, 0, 0, 256, 128, GLenum{GL_RGB},
             GLenum{GL_UNSIGNED_BYTE}, static_cast<const void*>(lut->rgb_table()));
      graded = 1;
    }
    i.call(gl.glUseProgram, i.program);
    i.call(gl.glBindVertexArray, i.vertex_array);
    for (int u = 0; u < kUnits; ++u) {
      i.call(gl.glUniform1i, i.call(gl.glGetUniformLocation, i.program, kSamplerNames[u]), u);
    }
    i.call(gl.glUniform2i, i.call(gl.glGetUniformLocation, i.program, "source_size"),
           static_cast<GLint>(want_w), static_cast<GLint>(want_h));
    i.call(gl.glUniform2i, i.call(gl.glGetUniformLocation, i.program, "output_size"),
           static_cast<GLint>(i.target_width), static_cast<GLint>(i.target_height));
    i.call(gl.glUniform1i, i.call(gl.glGetUniformLocation, i.program, "scale"), static_cast<GLint>(s));
    i.call(gl.glUniform1i, i.call(gl.glGetUniformLocation, i.program, "graded"), graded);
    i.call(gl.glViewport, 0, 0, static_cast<GLsizei>(i.target_width), static_cast<GLsizei>(i.target_height));
    i.call(gl.glEnable, GLenum{GL_SCISSOR_TEST});

    // Runs of consecutive rows that sample the same two surfaces share one
    // pass; a row without a layer samples none.
    auto used = [&](const DrawRow& r, int k) -> const IndexedSurface* {
      return r.kind == 1 && r.layers[k].active ? r.surfaces[k].get() : nullptr;
    };
    i.passes = 0;
    const std::uint64_t th = i.target_height;
    for (std::uint32_t first = 0; first < h;) {
      const DrawRow& r = frame.rows[first];
      std::uint32_t end = first + 1;
      while (end < h && used(frame.rows[end], 0) == used(r, 0) && used(frame.rows[end], 1) == used(r, 1))
        ++end;
      // Both textures first: making a new one binds it on unit 4.
      GLuint bind[2];
      for (int k = 0; k < 2; ++k) {
        bind[k] = used(r, k) != nullptr ? i.surface_texture(r.surfaces[k]) : i.textures[4 + k];
      }
      for (int k = 0; k < 2; ++k) {
        i.call(gl.glActiveTexture, static_cast<GLenum>(GL_TEXTURE4 + k));
        i.call(gl.glBindTexture, GLenum{GL_TEXTURE_2D}, bind[k]);
      }
      const std::uint64_t y0 = (th * first + h - 1) / h;
      const std::uint64_t y1 = (th * end + h - 1) / h;
      i.call(gl.glScissor, 0, static_cast<GLint>(y0), static_cast<GLsizei>(i.target_width),
             static_cast<GLsizei>(y1 - y0));
      i.call(gl.glDrawArrays, GLenum{GL_TRIANGLES}, 0, 3);
      ++i.passes;
      first = end;
    }
    error = i.call(gl.glGetError);
    if (error != GL_NO_ERROR)
      std::fprintf(stderr, "hd_gpu: render GL error=0x%x; portable fallback\n", error);
    for (auto it = i.cache.begin(); it != i.cache.end();) {
      if (it->second.serial != i.serial) {
        i.call(gl.glDeleteTextures, 1, static_cast<const GLuint*>(&it->second.texture));
        it = i.cache.erase(it);
      } else {
        ++it;
      }
    }
  }
  const bool restored = SDL_SetRenderTarget(i.renderer, previous) == 0;
  if (error != GL_NO_ERROR || !restored) {
    i.lost = true;
    return nullptr;
  }
  ++i.frames;
  return i.target;
}

bool HdGpuRenderer::readback(std::vector<std::uint8_t>& bytes, std::uint32_t& width, std::uint32_t& height) {
  if (!available() || impl_->target == nullptr) return false;
  Impl& i = *impl_;
  SDL_Texture* const previous = SDL_GetRenderTarget(i.renderer);
  bytes.resize(std::size_t{i.target_width} * i.target_height * 3);
  bool ok = SDL_SetRenderTarget(i.renderer, i.target) == 0 &&
            SDL_RenderReadPixels(i.renderer, nullptr, SDL_PIXELFORMAT_RGB24, bytes.data(),
                                 static_cast<int>(i.target_width * 3)) == 0;
  ok = SDL_SetRenderTarget(i.renderer, previous) == 0 && ok;
  if (!ok) {
    bytes.clear();
    return false;
  }
  width = i.target_width;
  height = i.target_height;
  return true;
}

void HdGpuRenderer::reset(bool device_lost) {
  if (!impl_) return;
  Impl& i = *impl_;
  i.device_lost = device_lost;
  if (!device_lost) {
    // Binding a texture of the renderer makes its context current.
    if (i.target != nullptr && SDL_GL_BindTexture(i.target, nullptr, nullptr) == 0) {
      SDL_GL_UnbindTexture(i.target);
    }
    if (i.context_current()) i.release_gl();
  }
  if (i.target != nullptr) SDL_DestroyTexture(i.target);
  if (i.frames > 0) {
    std::fprintf(stderr, "hd_gpu: frames=%llu surface_uploads=%llu\n",
                 static_cast<unsigned long long>(i.frames),
                 static_cast<unsigned long long>(i.surface_uploads));
  }
  impl_.reset();
}

}  // namespace korvane
