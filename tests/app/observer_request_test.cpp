// The observe server's request slot on its own: refusals, release at close,
// the shutdown guard's order, and guest-access jobs. Every test ends with
// its poster threads joined, so a request left waiting would hang the test
// rather than pass.
#include "app/observer_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  std::string reply;
};

// Posts from another thread; the future is ready once the post returned.
std::future<Answer> post_async(ObserverRequestSlot& slot, bool is_save, std::string path) {
  return std::async(std::launch::async, [&slot, is_save, path] {
    Answer a;
    a.ok = slot.post(is_save, path, &a.reply);
    return a;
  });
}

void wait_until_pending(const ObserverRequestSlot& slot) {
  while (!slot.pending()) std::this_thread::yield();
}

TEST(ObserverRequest, ARequestNobodyServesIsReleasedByCloseAndLaterOnesAreRefused) {
  ObserverRequestSlot slot;
  std::future<Answer> first = post_async(slot, true, "a.state");
  wait_until_pending(slot);

  // One request at a time.
  Answer second;
  second.ok = slot.post(false, "b.state", &second.reply);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.reply, "another request pending");
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the first still waits";

  slot.close();
  ASSERT_EQ(first.wait_for(1s), std::future_status::ready);
  const Answer released = first.get();
  EXPECT_FALSE(released.ok);
  EXPECT_EQ(released.reply, "shutting down");
  EXPECT_FALSE(slot.pending());

  Answer late;
  late.ok = slot.post(true, "c.state", &late.reply);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.reply, "shutting down");
  slot.close();  // again: nothing changes
  EXPECT_TRUE(slot.closed());
}

TEST(ObserverRequest, ServingAnswersThePosterWithTheResultAndFreesTheSlot) {
  ObserverRequestSlot slot;
  ObserverRequestSlot::Server server;
  std::string served;
  bool after_load = false;
  server.save = [&](const std::string& path, std::string*) {
    served = "save " + path;
    return true;
  };
  server.load = [&](const std::string& path, std::string* error) {
    served = "load " + path;
    *error = "snapshot: no such file";
    return false;
  };
  server.after_load = [&] { after_load = true; };

  slot.serve(server);  // nothing pending: nothing happens
  EXPECT_EQ(served, "");

  testing::internal::CaptureStdout();
  std::future<Answer> save = post_async(slot, true, "s.state");
  wait_until_pending(slot);
  slot.serve(server);
  const Answer saved = save.get();
  std::future<Answer> load = post_async(slot, false, "l.state");
  wait_until_pending(slot);
  slot.serve(server);
  const Answer loaded = load.get();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "observer_savestate_saved path=\"s.state\" ok=1\n"
            "observer_savestate_loaded path=\"l.state\" ok=0\n");
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.reply, "");
  EXPECT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.reply, "snapshot: no such file");
  EXPECT_FALSE(after_load) << "only a successful load is followed up";
  EXPECT_FALSE(slot.pending());
}

TEST(ObserverRequest, TheShutdownGuardClosesTheSlotBeforeItJoinsTheServer) {
  ObserverRequestSlot slot;
  Answer answer;
  std::thread server([&] { answer.ok = slot.post(false, "x.state", &answer.reply); });
  wait_until_pending(slot);
  {
    // The join would wait for ever if the slot were not closed first.
    ObserveShutdownGuard guard(&slot, [&] { server.join(); });
  }
  EXPECT_FALSE(server.joinable());
  EXPECT_EQ(answer.reply, "shutting down");
}

TEST(ObserverRequest, AGuestJobRunsOnTheServingThreadAndIsRefusedOnceClosed) {
  ObserverRequestSlot slot;
  std::thread::id ran_on;
  std::future<bool> job = std::async(
      std::launch::async, [&] { return slot.run_on_main([&] { ran_on = std::this_thread::get_id(); }); });
  wait_until_pending(slot);
  slot.serve({});
  EXPECT_TRUE(job.get());
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  std::future<bool> waiting = std::async(std::launch::async, [&] { return slot.run_on_main([] {}); });
  wait_until_pending(slot);
  slot.close();
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  bool ran = false;
  EXPECT_FALSE(slot.run_on_main([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvane
