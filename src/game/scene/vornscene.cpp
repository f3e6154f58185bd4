// The render call: the level header and the per-call tables, the split of
// the frame into bands, the band threads and the copy into the caller's
// frame. The walk of the level and the far-to-near pass run inside
// Band::run.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "game/scene/scene_internal.h"

namespace vornscene {

std::atomic<WorkerStartFault> g_worker_start_fault{nullptr};
std::atomic<AllocationFault> g_allocation_fault{nullptr};

namespace {

// Throws as the allocator would when a test asks this allocation to fail.
void check_allocation(AllocationSite site, int band) {
  const AllocationFault fault = g_allocation_fault.load(std::memory_order_acquire);
  if (fault != nullptr && fault(site, band)) throw std::bad_alloc();
}

// The colour and depth buffers of a thread that calls render, kept from call
// to call and grown when a larger frame is asked for.
struct Buffers {
  std::vector<std::uint32_t> color;
  std::vector<float> depth;
};
thread_local Buffers t_buffers;

bool top_byte_is_ewram(std::uint32_t address) { return address >> 24 == 2; }

std::uint32_t argb(std::uint16_t bgr555) {
  const auto expand = [](unsigned c5) { return (c5 << 3) | (c5 >> 2); };
  const unsigned r = expand(bgr555 & 31u);
  const unsigned g = expand((bgr555 >> 5) & 31u);
  const unsigned b = expand((bgr555 >> 10) & 31u);
  return 0xFF000000u | r << 16 | g << 8 | b;
}

// Builds band `index` of `bands`, runs it and copies it out. Throws
// std::bad_alloc when memory runs out.
void render_band(const Frame& frame, int bands, int index, std::uint32_t* out) {
  const ColumnRange range = band_columns(frame.width, bands, index);
  check_allocation(AllocationSite::band, index);
  Band band(frame, range.x0, range.x1);
  band.run();
  copy_out(frame, range.x0, range.x1, out);
}

struct WorkerJob {
  const Frame* frame = nullptr;
  int bands = 0;
  int index = 0;
  std::uint32_t* out = nullptr;
  std::atomic<bool>* failed = nullptr;
};

// A worker's whole life: nothing may escape a thread, so a failure is
// reported through the job's flag.
void run_worker(const WorkerJob* job) noexcept {
  try {
    render_band(*job->frame, job->bands, job->index, job->out);
  } catch (...) {
    job->failed->store(true, std::memory_order_relaxed);
  }
}

// Every band worker is started here and nowhere else, so a test can make a
// start fail. False when the thread could not be started.
bool start_worker(std::thread& thread, const WorkerJob* job) noexcept {
  const WorkerStartFault fault = g_worker_start_fault.load(std::memory_order_acquire);
  if (fault != nullptr && fault(job->index)) return false;
  try {
    thread = std::thread(run_worker, job);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

Band::Band(const Frame& frame_in, int x0_in, int x1_in)
    : frame(frame_in),
      x0(x0_in),
      x1(x1_in),
      top(static_cast<std::size_t>(x1_in - x0_in), 0),
      bottom(static_cast<std::size_t>(x1_in - x0_in), frame_in.height),
      open(x1_in - x0_in) {}

void Band::run() {
  const std::size_t h = static_cast<std::size_t>(frame.height);
  std::uint32_t* color = frame.color + static_cast<std::size_t>(x0) * h;
  float* depth = frame.depth + static_cast<std::size_t>(x0) * h;
  const std::size_t n = static_cast<std::size_t>(x1 - x0) * h;
  std::fill(color, color + n, kClearColour);
  std::fill(depth, depth + n, kFarDepth);
  // The root sits at depth 0 and its children at depth 1, as for any node.
  if (open > 0) node(frame.root, 0);
  far_to_near();
}

std::int32_t sector_light(const Guest& guest, std::uint32_t record, std::int32_t index, std::uint32_t tick) {
  const int b0 = guest.u8(record + 0x00);
  const int b1 = guest.u8(record + 0x01);
  const std::uint16_t fl = guest.u16(record + 0x18);
  const std::uint32_t i = static_cast<std::uint32_t>(index);
  if ((fl & 1u) == 0) {
    if (b0 >= 1 && b0 <= 14 && b0 != 7 && b0 != 8)
      return guest.i32(kLightRows + 4u * static_cast<std::uint32_t>(b0));
    return 31 - (b0 >> 3);
  }
  const std::uint32_t p = (fl & 2u) != 0 ? tick & 0x7FFFu : (((i << 11) ^ (i << 4)) + tick) & 0x7FFFu;
  int v;
  if ((fl & 8u) != 0) {
    const int q = p > 0x4000u ? static_cast<int>(0x8000u - p) : static_cast<int>(p);
    v = static_cast<std::uint8_t>((((b0 - b1) * q) >> 14) + b1);
  } else if ((fl & 16u) != 0) {
    const std::uint32_t k = ((tick >> 10) + (i << 4)) & 31u;
    v = guest.u8(kFlickerBytes + k) != 0 ? b0 : b1;
  } else if ((fl & 4u) != 0) {
    v = (p & 0x1FFFu) <= 0xEFFu ? b0 : b1;
  } else {
    v = (p & 0x3FFFu) < 0x1E00u ? b0 : b1;
  }
  return 31 - (v >> 3);
}

bool prepare_frame(const Memory& memory, const Options& options, Frame& frame) {
  if (options.width <= 0 || options.height <= 0) return false;
  Guest& g = frame.guest;
  g = Guest{memory.ewram, memory.iwram, memory.rom, memory.rom_size, memory.palette, memory.oam};
  if (g.ewram == nullptr || g.iwram == nullptr || g.rom == nullptr || g.palette == nullptr) return false;

  frame.width = options.width;
  frame.height = options.height;
  frame.lines = g.u32(kLines);
  frame.vertices = g.u32(kVertices);
  frame.sides = g.u32(kSides);
  frame.sectors = g.u32(kSectors);
  frame.subsectors = g.u32(kSubsectors);
  frame.segs = g.u32(kSegs);
  frame.nodes = g.u32(kNodes);
  frame.things = g.u32(kThings);
  frame.animation_table = g.u32(kAnimationTable);
  frame.root = g.i32(kRootNode);
  for (std::uint32_t address :
       {frame.lines, frame.vertices, frame.sides, frame.sectors, frame.subsectors, frame.segs, frame.nodes}) {
    if (!top_byte_is_ewram(address)) return false;
  }
  if (g.u8(kStateByte) != 2 || frame.root < 0 || frame.sectors >= frame.lines) return false;
  const std::uint32_t count = (frame.lines - frame.sectors) / kSectorSize;
  if (count < 1 || count > static_cast<std::uint32_t>(kMaxSectors)) return false;
  frame.sector_count = static_cast<std::int32_t>(count);
  frame.scroll_x = g.i32(kScrollX);
  frame.scroll_y = g.i32(kScrollY);
  frame.sprites = options.sprites != 0;

  // Camera, in single precision as the game's own view.
  std::uint16_t angle;
  if (options.use_camera != 0) {
    frame.cam_x = options.camera_x;
    frame.cam_y = options.camera_y;
    frame.cam_z = options.camera_z;
    angle = options.camera_angle;
  } else {
    frame.cam_x = static_cast<float>(g.i32(kCameraX)) / 256.0f;
    frame.cam_y = static_cast<float>(g.i32(kCameraY)) / 256.0f;
    frame.cam_z = static_cast<float>(g.i32(kCameraZ)) / 256.0f;
    angle = g.u16(kCameraAngle);
  }
  const float theta = static_cast<float>(angle) * (2.0f * static_cast<float>(M_PI) / 65536.0f);
  const float sin_t = std::sin(theta);
  const float cos_t = std::cos(theta);
  frame.fwd_x = sin_t;
  frame.fwd_y = cos_t;
  frame.right_x = cos_t;
  frame.right_y = -sin_t;

  // Projection. `!(f > 0.25)` also catches a NaN field of view.
  const float s = static_cast<float>(options.height) / 160.0f;
  float f = options.fov_scale;
  if (!(f > 0.25f)) f = 0.25f;
  frame.focal = 128.5f * s / f;
  frame.center_x = static_cast<float>(options.width) * 0.5f;
  frame.center_y = static_cast<float>(options.height) * 0.5f +
                   (static_cast<float>(g.i32(kPitch)) + options.pitch_offset) * s;

  check_allocation(AllocationSite::tables, 0);
  frame.row_scale.resize(static_cast<std::size_t>(options.height));
  for (int y = 0; y < options.height; ++y) {
    float d = frame.center_y - (static_cast<float>(y) + 0.5f);
    // Rows on or next to the horizon would see a plane at infinity.
    if (std::fabs(d) < 0.05f) d = d < 0.0f ? -0.05f : 0.05f;
    frame.row_scale[static_cast<std::size_t>(y)] = frame.focal / d;
  }

  for (int e = 0; e < 256; ++e) frame.palette[e] = argb(g.palette[e]);
  const std::uint32_t colour_map = g.u32(kColourMap);
  for (int k = 0; k < kLightRowCount; ++k) {
    const std::uint8_t* row = g.at(colour_map + 256u * static_cast<std::uint32_t>(k), 256);
    for (int j = 0; j < 256; ++j)
      frame.light_tables[k][j] = row != nullptr ? frame.palette[row[j]] : frame.palette[j];
  }

  frame.sector_info.resize(count);
  const std::uint32_t tick = g.u32(kTick);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t record = frame.sectors + kSectorSize * i;
    SectorInfo& info = frame.sector_info[i];
    info.floor = static_cast<float>(g.i32(record + 0x20)) / 256.0f;
    info.ceiling = static_cast<float>(g.i32(record + 0x24)) / 256.0f;
    const std::uint16_t floor_picture = g.u16(record + 0x0C);
    const std::uint16_t ceiling_picture = g.u16(record + 0x0E);
    info.floor_flat = flat(g, floor_picture & 0x7FFF);
    if (ceiling_picture == 0xFFFE) {
      info.ceiling_flat = nullptr;
      info.has_ceiling = 0;
    } else {
      info.ceiling_flat = flat(g, ceiling_picture & 0x7FFF);
      info.has_ceiling = 1;
    }
    info.light = sector_light(g, record, static_cast<std::int32_t>(i), tick);
  }
  return true;
}

int band_count(int width, int threads, int hardware_threads) {
  if (width < 128) return 1;
  const int t = threads > 0 ? threads : hardware_threads;
  if (t <= 0) return 1;
  return std::min({t, width / 64, kMaxBands});
}

ColumnRange band_columns(int width, int bands, int index) {
  const auto edge = [&](int i) { return static_cast<int>(static_cast<std::int64_t>(width) * i / bands); };
  return {edge(index), edge(index + 1)};
}

void copy_out(const Frame& frame, int x0, int x1, std::uint32_t* out) {
  const std::size_t w = static_cast<std::size_t>(frame.width);
  const std::size_t h = static_cast<std::size_t>(frame.height);
  const std::uint32_t* color = frame.color;
  // Blocks of 32 columns keep both the columns being read and the rows being
  // written in the cache.
  for (int bx = x0; bx < x1; bx += 32) {
    const int be = std::min(bx + 32, x1);
    for (std::size_t y = 0; y < h; ++y) {
      std::uint32_t* row = out + y * w;
      for (int x = bx; x < be; ++x) row[x] = color[static_cast<std::size_t>(x) * h + y];
    }
  }
}

bool in_level(const Memory& memory) {
  if (memory.ewram == nullptr || memory.iwram == nullptr) return false;
  const std::uint8_t* iwram = memory.iwram;
  return iwram[kStateByte & 0x7FFF] == 2 && iwram[0x2887] == 2 && iwram[0x2843] == 2;
}

bool render(const Memory& memory, const Options& options, std::uint32_t* out) {
  if (out == nullptr) return false;
  std::array<std::thread, kMaxBands> workers;
  std::array<WorkerJob, kMaxBands> jobs;
  std::atomic<bool> failed{false};
  // Declared before anything that can throw, so the frame outlives every
  // worker on each way out.
  std::unique_ptr<Frame> frame;
  bool ok = false;
  try {
    frame = std::make_unique<Frame>();
    if (!prepare_frame(memory, options, *frame)) return false;

    const std::size_t pixels =
        static_cast<std::size_t>(options.width) * static_cast<std::size_t>(options.height);
    check_allocation(AllocationSite::buffers, 0);
    if (t_buffers.color.size() < pixels) t_buffers.color.resize(pixels);
    if (t_buffers.depth.size() < pixels) t_buffers.depth.resize(pixels);
    frame->color = t_buffers.color.data();
    frame->depth = t_buffers.depth.data();

    const int bands =
        band_count(options.width, options.threads, static_cast<int>(std::thread::hardware_concurrency()));
    // Bands whose worker could not be started are rendered here after band 0,
    // so the frame is the same whoever renders each band.
    std::array<int, kMaxBands> local{};
    int local_count = 0;
    for (int i = 1; i < bands; ++i) {
      jobs[static_cast<std::size_t>(i)] = WorkerJob{frame.get(), bands, i, out, &failed};
      if (!start_worker(workers[static_cast<std::size_t>(i)], &jobs[static_cast<std::size_t>(i)])) {
        local[static_cast<std::size_t>(local_count++)] = i;
      }
    }
    try {
      render_band(*frame, bands, 0, out);
      for (int k = 0; k < local_count; ++k)
        render_band(*frame, bands, local[static_cast<std::size_t>(k)], out);
      ok = true;
    } catch (...) {
      ok = false;
    }
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    return ok && !failed.load(std::memory_order_relaxed);
  } catch (...) {
    // Only the set-up before any worker starts throws out to here; joining
    // again keeps the rule that no worker outlives the call in one place.
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    return false;
  }
}

}  // namespace vornscene
