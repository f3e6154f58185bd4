// The stepping mode's coordination between the debug server's thread and
// the worker that runs frames, with a stand-in frame that can be held inside
// its run and told whether it reaches a V-blank.
#include "app/stepping_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using korvane::SteppingControl;
using namespace std::chrono_literals;

// A frame the test controls: while `hold` is set it stays inside its run
// (serving jobs, as a real frame does between guest steps); it answers
// `reach`.
struct FakeFrames {
  std::atomic<int> frames{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> reach{true};
  SteppingControl* control = nullptr;

  bool run() {
    inside = true;
    while (hold.load()) {
      control->serve_jobs();
      std::this_thread::sleep_for(1ms);
    }
    inside = false;
    ++frames;
    return reach.load();
  }
};

struct Stepping : ::testing::Test {
  FakeFrames fake;
  SteppingControl control{[this] { return fake.run(); }};
  void SetUp() override {
    fake.control = &control;
    control.start();
  }
  void wait_inside() {
    for (int i = 0; i < 2000 && !fake.inside.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fake.inside.load());
  }
};

using SteppingMode = Stepping;

TEST_F(SteppingMode, AFrameStepWhileParkedRunsOneFrameAndTheWorkerParksAgain) {
  EXPECT_TRUE(control.request_frame_step());
  EXPECT_EQ(fake.frames.load(), 1);
  EXPECT_TRUE(control.wait_parked(2000));
  EXPECT_EQ(control.request(), SteppingControl::kPaused);
  fake.reach = false;
  EXPECT_FALSE(control.request_frame_step());
}

TEST_F(SteppingMode, AFrameStepDuringRunningFramesRunsOneMoreWholeFrame) {
  fake.hold = true;
  control.resume();
  wait_inside();
  auto step = std::async(std::launch::async, [&] { return control.request_frame_step(); });
  std::this_thread::sleep_for(20ms);
  const int before = fake.frames.load();
  fake.hold = false;
  EXPECT_TRUE(step.get());
  // The frame that was running, then one whole frame for the step.
  EXPECT_GE(fake.frames.load(), before + 2);
  EXPECT_TRUE(control.wait_parked(2000));
}

TEST_F(SteppingMode, AFrameStepAfterRunningFramesThatMissTheirVblankIsAnsweredAndQuitStillEnds) {
  fake.reach = false;
  fake.hold = true;
  control.resume();
  wait_inside();
  auto step = std::async(std::launch::async, [&] { return control.request_frame_step(); });
  std::this_thread::sleep_for(20ms);
  fake.hold = false;
  ASSERT_EQ(step.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(step.get());

  // A quit posted while such a frame runs is not erased by its end.
  fake.hold = true;
  control.resume();
  wait_inside();
  auto quit = std::async(std::launch::async, [&] { control.stop(); });
  std::this_thread::sleep_for(20ms);
  fake.hold = false;
  EXPECT_EQ(quit.wait_for(5s), std::future_status::ready);
}

TEST_F(SteppingMode, SingleStepsAndJobsNeverRunBesideTheWorkersFrame) {
  fake.hold = true;
  control.resume();
  wait_inside();
  bool stepped = false;
  EXPECT_FALSE(control.step_instruction([&] { stepped = true; }));
  EXPECT_FALSE(stepped);
  EXPECT_EQ(control.request(), SteppingControl::kRunning);

  // A job runs on the worker, between the frame's guest steps.
  std::thread::id ran_on;
  EXPECT_TRUE(control.run_on_guest([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_NE(ran_on, std::this_thread::get_id());

  // Pausing mid-frame: the request drops at once, the worker parks after
  // the frame.
  auto pause = std::async(std::launch::async, [&] { control.pause(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(control.request(), SteppingControl::kPaused);
  EXPECT_FALSE(control.worker_idle());
  fake.hold = false;
  pause.get();
  EXPECT_TRUE(control.worker_idle());
  EXPECT_TRUE(control.step_instruction([&] { stepped = true; }));
  EXPECT_TRUE(stepped);

  control.stop();
  EXPECT_FALSE(control.run_on_guest([] {}));
  EXPECT_FALSE(control.request_frame_step());
}

}  // namespace
