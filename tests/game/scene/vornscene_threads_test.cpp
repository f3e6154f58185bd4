// Bands on worker threads: the same frame whatever the thread count, a
// refused worker start, memory running out, and no thread left behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "game/scene/scene_internal.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"
#include "scene_fixture.h"

namespace {

using vornscene_test::kSentinel;
using vornscene_test::options;
using vornscene_test::render_frame;
using vornscene_test::Scene;

// Threads of this process, from /proc/self/task.
int count_threads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// The threads of this process once a first threaded frame has been
// rendered: a sanitizer may keep a helper thread of its own from the first
// thread start on, which is no renderer thread.
int thread_count(const vornscene::Memory& memory) {
  std::vector<std::uint32_t> out(256 * 8);
  vornscene::render(memory, options(256, 8, 4), out.data());
  return count_threads();
}

// Sets a fault hook for one scope.
template <typename Hook>
class ScopedHook {
 public:
  ScopedHook(std::atomic<Hook>& slot, Hook hook) : slot_(slot) { slot_.store(hook); }
  ~ScopedHook() { slot_.store(nullptr); }

 private:
  std::atomic<Hook>& slot_;
};

std::atomic<int> g_starts_refused{0};
std::atomic<int> g_fail_band{-1};
std::atomic<vornscene::AllocationSite> g_fail_site{vornscene::AllocationSite::band};

TEST(VornSceneThreads, FrameIsTheSameForEveryThreadCount) {
  // The grid with its things and fences: walls, planes, sprites and masked
  // walls cross the band edges at every width.
  Scene scene(vornsynth::full_scene());
  for (int width : {127, 128, 1000, 1920, 3840}) {
    bool ok = false;
    const auto reference = render_frame(scene.memory(), options(width, 36, 1), ok);
    ASSERT_TRUE(ok) << width;
    ASSERT_EQ(std::count(reference.begin(), reference.end(), kSentinel), 0) << width;
    for (int threads : {2, 3, 4, 8, 16, 0}) {
      const auto frame = render_frame(scene.memory(), options(width, 36, threads), ok);
      ASSERT_TRUE(ok) << width << " " << threads;
      EXPECT_TRUE(frame == reference) << "width " << width << " threads " << threads;
    }
  }
}

TEST(VornSceneThreads, TheFullSceneDrawsSpritesAndMaskedWalls) {
  // Without things, or without fences, the frame the thread test compares
  // is a different one: both kinds are in it.
  Scene full(vornsynth::full_scene());
  Scene plain(vornsynth::benchmark_level());
  bool ok = false;
  const auto reference = render_frame(full.memory(), options(1000, 36, 4), ok);
  ASSERT_TRUE(ok);
  vornscene::Options no_sprites = options(1000, 36, 4);
  no_sprites.sprites = 0;
  const auto without_sprites = render_frame(full.memory(), no_sprites, ok);
  ASSERT_TRUE(ok);
  const auto without_fences = render_frame(plain.memory(), options(1000, 36, 4), ok);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(without_sprites == reference);
  EXPECT_FALSE(without_fences == reference);
}

TEST(VornSceneThreads, RefusedWorkerStartsRenderTheirBandsOnTheCallingThread) {
  Scene scene(vornsynth::benchmark_level());
  bool ok = false;
  const auto reference = render_frame(scene.memory(), options(1000, 40, 1), ok);
  ASSERT_TRUE(ok);
  for (bool refuse_all : {false, true}) {
    g_starts_refused = 0;
    g_fail_band = refuse_all ? -1 : 2;
    ScopedHook<vornscene::WorkerStartFault> hook(vornscene::g_worker_start_fault, [](int band) {
      const bool refuse = g_fail_band < 0 || band == g_fail_band;
      if (refuse) ++g_starts_refused;
      return refuse;
    });
    const auto frame = render_frame(scene.memory(), options(1000, 40, 4), ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(g_starts_refused.load(), refuse_all ? 3 : 1);
    EXPECT_TRUE(frame == reference) << refuse_all;
  }
}

TEST(VornSceneThreads, AllocationFailureJoinsTheWorkersAndReturnsFalse) {
  Scene scene(vornsynth::benchmark_level());
  struct Case {
    const char* name;
    vornscene::AllocationSite site;
    int band;
  };
  const Case cases[] = {
      {"tables", vornscene::AllocationSite::tables, 0},
      {"buffers", vornscene::AllocationSite::buffers, 0},
      {"the calling thread's band", vornscene::AllocationSite::band, 0},
      {"a worker's band", vornscene::AllocationSite::band, 2},
      {"the last worker's band", vornscene::AllocationSite::band, 7},
  };
  const int threads_before = thread_count(scene.memory());
  for (const Case& c : cases) {
    g_fail_site = c.site;
    g_fail_band = c.band;
    {
      ScopedHook<vornscene::AllocationFault> hook(
          vornscene::g_allocation_fault, [](vornscene::AllocationSite site, int band) {
            return site == g_fail_site.load() && band == g_fail_band.load();
          });
      bool ok = true;
      render_frame(scene.memory(), options(1024, 30, 8), ok);
      EXPECT_FALSE(ok) << c.name;
    }
    EXPECT_EQ(count_threads(), threads_before) << c.name;
  }
  // The next frame renders whole again.
  bool ok = false;
  const auto frame = render_frame(scene.memory(), options(1024, 30, 8), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), kSentinel), 0);
}

TEST(VornSceneThreads, NoWorkerOutlivesTheCall) {
  Scene scene(vornsynth::benchmark_level());
  const int before = thread_count(scene.memory());
  ASSERT_GT(before, 0);
  for (int threads : {2, 16, 32, 0}) {
    bool ok = false;
    render_frame(scene.memory(), options(2048, 20, threads), ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(count_threads(), before) << threads;
  }
}

TEST(VornSceneThreads, BuffersGrowForALargerFrameAndServeASmallerOne) {
  Scene scene(vornsynth::benchmark_level());
  for (const auto& size : {std::pair{64, 48}, std::pair{1920, 64}, std::pair{300, 400}, std::pair{64, 48}}) {
    bool ok = false;
    const auto frame = render_frame(scene.memory(), options(size.first, size.second, 4), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), kSentinel), 0) << size.first << "x" << size.second;
    // A frame after a larger one is the frame a fresh thread draws.
    std::vector<std::uint32_t> fresh;
    std::thread([&] {
      fresh = render_frame(scene.memory(), options(size.first, size.second, 1), ok);
    }).join();
    EXPECT_TRUE(fresh == frame) << size.first << "x" << size.second;
  }
}

}  // namespace
