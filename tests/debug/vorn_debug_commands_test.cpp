// The game's debug commands with recording stand-ins of the game layer:
// how a request line selects a command and how its fields read, what each
// command hands the game layer and replies, and the bus write watch on a
// real bus made active for the runtime, written to by the test as guest
// code would write.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/guest_jobs.h"
#include "debug/debug_watch.h"
#include "debug/vorn_debug_standins.h"
#include "gba/memory/gba_bus.h"
#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/runtime_iface.h"

namespace {

using vorn_standin::game_layer;
using vorndebug::g_watch;

// Every sink call, in order.
struct Sink {
  std::vector<std::string> replies;
  static void append(void* ctx, const char* text, std::size_t size) {
    static_cast<Sink*>(ctx)->replies.emplace_back(text, size);
  }
};

struct Answer {
  int result = 0;
  std::vector<std::string> replies;
  // The one reply, or "<none>" / "<several>".
  std::string reply() const {
    if (replies.empty()) return "<none>";
    return replies.size() == 1 ? replies[0] : "<several>";
  }
};

Answer ask(const std::string& line) {
  Sink sink;
  Answer a;
  a.result = vorn_debug_tcp_command(line.c_str(), &Sink::append, &sink);
  a.replies = std::move(sink.replies);
  return a;
}

// The calls the stand-ins saw, as "name a,b,..." lines.
std::vector<std::string> calls() {
  std::vector<std::string> out;
  for (const vorn_standin::Call& c : game_layer().calls) {
    std::string text = c.name;
    for (std::size_t i = 0; i < c.args.size(); ++i) text += (i == 0 ? " " : ",") + std::to_string(c.args[i]);
    if (!c.path.empty()) text += " " + c.path;
    out.push_back(text);
  }
  return out;
}

using Calls = std::vector<std::string>;

class VornDebugCommands : public testing::Test {
 protected:
  void SetUp() override { vorn_standin::reset(); }
  void TearDown() override {
    korvane::set_guest_job_runner({});
    vorn_standin::reset();
  }
};

TEST_F(VornDebugCommands, FieldsReadAsUnsignedNumbersWithAutomaticBase) {
  constexpr std::uint64_t kFallback = 77;
  const struct {
    const char* line;
    const char* key;
    std::uint64_t value;
  } cases[] = {
      {R"({"dx":010})", "\"dx\"", 8},
      {R"({"dx":0x10})", "\"dx\"", 16},
      {R"({"dx":0X1f})", "\"dx\"", 31},
      {R"({"dx":-5})", "\"dx\"", ~std::uint64_t{4}},
      {R"({"dx":-0x10})", "\"dx\"", ~std::uint64_t{15}},
      {R"({"dx": 	+12,"dy":3})", "\"dx\"", 12},
      {R"({"dx":abc})", "\"dx\"", kFallback},
      {R"({"dx"})", "\"dx\"", kFallback},
      {R"({"dx":-})", "\"dx\"", kFallback},
      {R"({"cmd":"x"})", "\"dx\"", kFallback},
      {R"({"dx":99999999999999999999999})", "\"dx\"", UINT64_MAX},
      {R"({"dx":-99999999999999999999999})", "\"dx\"", UINT64_MAX},
      {R"({"dx":18446744073709551615})", "\"dx\"", UINT64_MAX},
      {R"({"neg":4294967296})", "\"neg\"", 4294967296ull},
      // Reading stops at the first character that does not fit: an octal
      // 9, a hexadecimal prefix without a digit, a quote.
      {R"({"dx":09})", "\"dx\"", 0},
      {R"({"dx":0x})", "\"dx\"", 0},
      {R"({"dx":0xg1})", "\"dx\"", 0},
      {R"({"dx":"12"})", "\"dx\"", kFallback},
      // The first ':' at or after the key, wherever it is.
      {R"({"dx","dy":5})", "\"dx\"", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(vorndebug::read_field(c.line, c.key, kFallback), c.value);
  }
}

TEST_F(VornDebugCommands, EachLineRunsTheFirstNamedCommandWithItsFields) {
  const struct {
    const char* line;
    Calls calls;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"vorn_mouse","dx":5,"neg":1})", {"mouse -5,0"}, R"({"ok":true})"},
      {R"({"cmd":"vorn_mouse","dx":-5})", {"mouse -5,0"}, R"({"ok":true})"},
      {R"({"cmd":"vorn_mouse","dx":010,"dy":3,"negy":4294967296})", {"mouse 8,-3"}, R"({"ok":true})"},
      {R"({"cmd":"vorn_mouse","dx":99999999999999999999999})", {"mouse -1,0"}, R"({"ok":true})"},
      {R"({"cmd":"vorn_mouse","dx":4294967301})", {"mouse 5,0"}, R"({"ok":true})"},
      {R"({"cmd":"vorn_pointer","x":10,"y":20,"l":1,"r":2,"wu":3,"wd":5})",
       {"pointer 10,20,1,2,-2"},
       R"({"ok":true})"},
      {R"({"cmd":"vorn_pointer","wu":4294967295,"wd":4294967295})", {"pointer 0,0,0,0,0"}, R"({"ok":true})"},
      // A name counts anywhere in the line, even as a field's value.
      {R"({"cmd":"ping","note":"vorn_mouse"})", {"mouse 0,0"}, R"({"ok":true})"},
      {R"({"cmd":"vorn_watch","then":"vorn_watch_log"})", {}, R"({"ok":true,"hits":[]})"},
      {R"({"cmd":"vorn_scene_shot","also":"vorn_pointer"})", {"pointer 0,0,0,0,0"}, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    vorn_standin::reset();
    const Answer a = ask(c.line);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.reply(), c.reply);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(VornDebugCommands, ALineNamingNoCommandIsDeclinedUntouched) {
  for (const char* line : {R"({"cmd":"ping"})", R"({"cmd":"vorn_mouses","dx":1})", "vorn_mouse",
                           R"({"cmd":"vorn_watch_logs"})", R"({"cmd":"vorn_menu","open":"settings"})", ""}) {
    SCOPED_TRACE(line);
    const Answer a = ask(line);
    EXPECT_EQ(a.result, 0);
    EXPECT_TRUE(a.replies.empty());
    EXPECT_TRUE(calls().empty());
  }
  EXPECT_EQ(vorn_debug_tcp_command(nullptr, &Sink::append, nullptr), 0);
}

TEST_F(VornDebugCommands, TheSceneShotAsksForTheSizeAndRepliesWithTheCamera) {
  game_layer().settings.native_renderer = 1;
  // A failed shot: the default size, and no camera asked for.
  Answer a = ask(R"({"cmd":"vorn_scene_shot"})");
  EXPECT_EQ(a.reply(), R"({"ok":false,"error":"not in the 3D view"})");
  EXPECT_EQ(calls(), (Calls{"shot 960,640 scene_shot.ppm"}));

  // "native":0 turns the native view off before the shot, and it stays off.
  vorn_standin::reset();
  game_layer().settings.native_renderer = 1;
  a = ask(R"({"cmd":"vorn_scene_shot","w":320,"h":200,"native":0})");
  EXPECT_EQ(a.reply(), R"({"ok":false,"error":"not in the 3D view"})");
  EXPECT_EQ(calls(), (Calls{"settings", "shot 320,200 scene_shot.ppm"}));
  EXPECT_EQ(game_layer().settings.native_renderer, 0);
  ask(R"({"cmd":"vorn_scene_shot"})");
  ask(R"({"cmd":"vorn_scene_shot","native"})");
  EXPECT_EQ(game_layer().settings.native_renderer, 0);
  ask(R"({"cmd":"vorn_scene_shot","native":4294967296})");
  EXPECT_EQ(game_layer().settings.native_renderer, 1);
  ask(R"({"cmd":"vorn_scene_shot","native":"on"})");
  EXPECT_EQ(game_layer().settings.native_renderer, 0);

  // A successful shot: two decimals of each coordinate, the player's entity.
  vorn_standin::reset();
  game_layer().shot_result = true;
  game_layer().view = vornscenehost::View{12.5f, -3.25f, 41.0f, 16384};
  game_layer().player = 33558528;
  a = ask(R"({"cmd":"vorn_scene_shot"})");
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.reply(), R"({"ok":true,"angle":16384,"x":12.50,"y":-3.25,"z":41.00,"player":33558528})");
  EXPECT_EQ(calls(), (Calls{"shot 960,640 scene_shot.ppm", "view", "player"}));
  // The largest camera still fits the reply.
  game_layer().view = vornscenehost::View{-3.4e38f, -3.4e38f, -3.4e38f, 0xFFFFFFFFu};
  game_layer().player = 0xFFFFFFFFu;
  a = ask(R"({"cmd":"vorn_scene_shot"})");
  EXPECT_EQ(a.reply().rfind(R"({"ok":true,"angle":4294967295,"x":-3399999952)", 0), 0u) << a.reply();
  EXPECT_TRUE(a.reply().ends_with(R"(,"player":4294967295})")) << a.reply();
}

TEST_F(VornDebugCommands, EachCommandsWorkRunsAsOneGuestJob) {
  game_layer().shot_result = true;
  std::vector<std::thread::id> threads;
  korvane::set_guest_job_runner([&threads](const std::function<void()>& job) {
    std::thread worker(job);
    threads.push_back(worker.get_id());
    worker.join();
    return true;
  });
  ask(R"({"cmd":"vorn_mouse","dx":1})");
  ask(R"({"cmd":"vorn_pointer","x":1})");
  ask(R"({"cmd":"vorn_scene_shot","native":1})");
  ASSERT_EQ(threads.size(), 3u);
  // One job per command: the shot's settings, shot, camera and player
  // calls share the third.
  const std::vector<vorn_standin::Call>& seen = game_layer().calls;
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].thread, threads[0]);
  EXPECT_EQ(seen[1].thread, threads[1]);
  for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i].thread, threads[2]) << seen[i].name;
  ask(R"({"cmd":"vorn_watch_log"})");
  ask(R"({"cmd":"vorn_watch","len":0})");
  EXPECT_EQ(threads.size(), 5u);
}

TEST_F(VornDebugCommands, ARefusedJobRepliesShuttingDownAndDoesNothing) {
  korvane::set_guest_job_runner([](const std::function<void()>&) { return false; });
  game_layer().shot_result = true;
  for (const char* line : {R"({"cmd":"vorn_mouse","dx":1})", R"({"cmd":"vorn_pointer","x":1})",
                           R"({"cmd":"vorn_scene_shot","native":0})", R"({"cmd":"vorn_watch_log"})",
                           R"({"cmd":"vorn_watch","addr":1,"len":1})"}) {
    SCOPED_TRACE(line);
    const Answer a = ask(line);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.reply(), R"({"ok":false,"error":"shutting down"})");
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(game_layer().settings.native_renderer, 1);
  EXPECT_EQ(g_watch.range_end, 0u);
}

TEST_F(VornDebugCommands, AJobThatThrowsFailsOnTheCallersThreadOnly) {
  // The observe mode's step serves jobs without catching: what the game
  // layer throws inside a job must reach the command's caller (the server
  // turns it into an error reply), never the runner.
  bool runner_saw_throw = false;
  korvane::set_guest_job_runner([&](const std::function<void()>& job) {
    try {
      job();
    } catch (...) {
      runner_saw_throw = true;
    }
    return true;
  });
  game_layer().shot_throws = true;
  EXPECT_THROW(ask(R"({"cmd":"vorn_scene_shot"})"), std::runtime_error);
  EXPECT_FALSE(runner_saw_throw);
  EXPECT_EQ(calls(), (Calls{"shot 960,640 scene_shot.ppm"}));
}

// ---------------------------------------------------------------------------
// The watch on a real, active bus.

class VornWatch : public testing::Test {
 protected:
  static constexpr std::uint32_t kA = 0x02000100;

  void SetUp() override {
    korvane::runtime_bind(console_);
    ASSERT_EQ(korvane::active_bus(), &bus());
  }
  void TearDown() override {
    ask(R"({"cmd":"vorn_watch","len":0})");
    korvane::set_guest_job_runner({});
    bus().set_write_observer(nullptr);
    korvane::runtime_unbind();
  }

  gba::GbaBus& bus() { return console_.bus(); }

  // A guest write of `width` bytes with R15 and R14 as given.
  void write(std::uint32_t address, unsigned width, std::uint32_t value, std::uint32_t pc = 0x08000100,
             std::uint32_t lr = 0x08000201) {
    g_cpu.R[15] = pc;
    g_cpu.R[14] = lr;
    if (width == 1) bus().write8(address, static_cast<std::uint8_t>(value));
    if (width == 2) bus().write16(address, static_cast<std::uint16_t>(value));
    if (width == 4) bus().write32(address, value);
  }

  static std::string arm(std::uint32_t addr, std::uint64_t len) {
    return ask("{\"cmd\":\"vorn_watch\",\"addr\":" + std::to_string(addr) +
               ",\"len\":" + std::to_string(len) + "}")
        .reply();
  }
  static std::string log() { return ask(R"({"cmd":"vorn_watch_log"})").reply(); }

  korvane::Console console_;
};

TEST_F(VornWatch, AWriteIsRecordedWhenItOverlapsTheRange) {
  const struct {
    std::uint32_t address;
    unsigned width;
    bool recorded;
  } cases[] = {
      {kA - 2, 4, true},   // straddles the start
      {kA - 4, 4, false},  // ends exactly at the start
      {kA - 1, 1, false},  //
      {kA - 1, 2, true},   //
      {kA, 1, true},       //
      {kA + 3, 1, true},   // the last byte
      {kA + 2, 4, true},   // straddles the end
      {kA + 4, 1, false},  // starts exactly at the end
      {kA + 4, 4, false},  //
  };
  ASSERT_EQ(arm(kA, 4), R"({"ok":true})");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " w" << c.width);
    write(c.address, c.width, 0x11223344);
    EXPECT_EQ(log() != R"({"ok":true,"hits":[]})", c.recorded);
  }
}

TEST_F(VornWatch, AHitCarriesTheRegistersAndBothValuesAndTheWriteStillHappens) {
  bus().ewram[0x100] = 0x78;
  bus().ewram[0x101] = 0x56;
  ASSERT_EQ(arm(kA, 16), R"({"ok":true})");
  write(kA, 2, 0xBEEF, 0x03000010, 0x08001235);
  write(kA + 8, 1, 0xAB);
  EXPECT_EQ(
      log(),
      R"({"ok":true,"hits":[{"addr":33554688,"pc":50331664,"lr":134222389,"old":22136,"new":48879,"w":2},)"
      R"({"addr":33554696,"pc":134217984,"lr":134218241,"old":0,"new":171,"w":1}]})");
  EXPECT_EQ(bus().read16(kA), 0xBEEF);
  EXPECT_EQ(bus().read8(kA + 8), 0xAB);
  // The log drains the hits; the watch stays armed.
  EXPECT_EQ(log(), R"({"ok":true,"hits":[]})");
  write(kA + 4, 4, 0x01020304);
  EXPECT_NE(log().find(R"("addr":33554692)"), std::string::npos);
}

TEST_F(VornWatch, TheLogHoldsAtMost4096HitsUntilItIsDrained) {
  ASSERT_EQ(arm(kA, 4), R"({"ok":true})");
  for (int i = 0; i < 4097; ++i) write(kA, 1, static_cast<std::uint32_t>(i));
  const std::string full = log();
  std::size_t elements = 0;
  for (std::size_t at = full.find("{\"addr\""); at != std::string::npos; at = full.find("{\"addr\"", at + 1))
    ++elements;
  EXPECT_EQ(elements, 4096u);
  // The first 4,096 writes are the ones kept.
  EXPECT_NE(full.find(R"("new":0,"w":1})"), std::string::npos);
  EXPECT_NE(full.find(R"("new":255,"w":1}]})"), std::string::npos) << full.substr(full.size() - 80);
  EXPECT_EQ(log(), R"({"ok":true,"hits":[]})");
  // Arming again clears a full list too.
  for (int i = 0; i < 4100; ++i) write(kA, 1, 1);
  ASSERT_EQ(arm(kA + 1, 1), R"({"ok":true})");
  EXPECT_EQ(log(), R"({"ok":true,"hits":[]})");
}

// Stands for whatever other observer holds the bus's slot (the scene probe).
class OtherObserver final : public gba::BusWriteObserver {
 public:
  int writes = 0;
  bool on_bus_write(gba::BusWriteRegion, std::uint32_t, std::uint32_t, std::uint8_t, std::uint32_t,
                    std::uint32_t) override {
    ++writes;
    return false;
  }
};

TEST_F(VornWatch, ArmingReplacesAndLengthZeroDetachesWhateverObserverTheBusHolds) {
  OtherObserver other;
  bus().set_write_observer(&other);
  ASSERT_EQ(arm(kA, 4), R"({"ok":true})");
  EXPECT_EQ(bus().write_observer, &g_watch);
  write(kA, 4, 1);
  EXPECT_EQ(other.writes, 0);

  bus().set_write_observer(&other);
  write(kA, 4, 2);
  EXPECT_EQ(arm(kA, 0), R"({"ok":true})");
  EXPECT_EQ(bus().write_observer, nullptr);
  EXPECT_EQ(g_watch.range_begin, g_watch.range_end);
  EXPECT_TRUE(g_watch.hits.empty());
  // Detached through the setter: the bus's fast write path serves work RAM
  // again and the value lands.
  write(kA, 4, 0xCAFEF00D);
  EXPECT_EQ(other.writes, 1);
  EXPECT_EQ(bus().read32(kA), 0xCAFEF00Du);
  EXPECT_EQ(log(), R"({"ok":true,"hits":[]})");
}

TEST_F(VornWatch, TheRangeEndWrapsInThirtyTwoBits) {
  // addr + len beyond 2^32 wraps to an end below the start: nothing can
  // overlap such a range.
  ASSERT_EQ(arm(0xFFFFFFF0u, 0x20), R"({"ok":true})");
  EXPECT_EQ(g_watch.range_begin, 0xFFFFFFF0u);
  EXPECT_EQ(g_watch.range_end, 0x10u);
  write(kA, 4, 1);
  EXPECT_EQ(log(), R"({"ok":true,"hits":[]})");
  // A length of 2^32 is not 0: the watch is attached with an empty range.
  ASSERT_EQ(arm(kA, 0x100000000ull), R"({"ok":true})");
  EXPECT_EQ(bus().write_observer, &g_watch);
  EXPECT_EQ(g_watch.range_begin, g_watch.range_end);
}

TEST_F(VornWatch, WithoutAnActiveBusTheWatchRepliesNoBusAndChangesNothing) {
  ASSERT_EQ(arm(kA, 4), R"({"ok":true})");
  write(kA, 1, 1);
  korvane::runtime_unbind();
  EXPECT_EQ(arm(0x03000000, 8), R"({"ok":false,"error":"no bus"})");
  EXPECT_EQ(arm(0, 0), R"({"ok":false,"error":"no bus"})");
  EXPECT_EQ(g_watch.range_begin, kA);
  EXPECT_EQ(g_watch.range_end, kA + 4);
  EXPECT_EQ(bus().write_observer, &g_watch);
  EXPECT_EQ(g_watch.hits.size(), 1u);
  korvane::runtime_bind(console_);
}

TEST_F(VornWatch, ARefusedJobChangesNeitherTheWatchNorTheSlot) {
  ASSERT_EQ(arm(kA, 4), R"({"ok":true})");
  write(kA, 1, 1);
  korvane::set_guest_job_runner([](const std::function<void()>&) { return false; });
  EXPECT_EQ(arm(0x03000000, 0), R"({"ok":false,"error":"shutting down"})");
  EXPECT_EQ(log(), R"({"ok":false,"error":"shutting down"})");
  korvane::set_guest_job_runner({});
  EXPECT_EQ(bus().write_observer, &g_watch);
  EXPECT_EQ(g_watch.range_begin, kA);
  EXPECT_EQ(log(),
            R"({"ok":true,"hits":[{"addr":33554688,"pc":134217984,"lr":134218241,"old":0,"new":1,"w":1}]})");
}

}  // namespace
