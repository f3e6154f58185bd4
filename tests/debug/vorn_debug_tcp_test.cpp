// The game's debug commands over the debug protocol with the real game
// layer: in this process, a server whose command hook is the program
// entry's chain beside a test guest thread that writes through an active
// bus; and build/vornkessa in its TCP stepping mode on the demo cartridge
// and on the stand-in level cartridge.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/guest_jobs.h"
#include "debug/debug_watch.h"
#include "debug/tcp_test_support.h"
#include "game/program_entry.h"
#include "game/scene_probe.h"
#include "gba/memory/gba_bus.h"
#include "runtime/console.h"
#include "runtime/runtime_bind.h"
#include "runtime_iface/runtime_iface.h"
#include "support/free_port.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::test::ServerThread;
using korvane::test::TcpClient;
using korvane::test::TestGuest;

void append_to_string(void* ctx, const char* text, std::size_t size) {
  static_cast<std::string*>(ctx)->append(text, size);
}

// One logged hit.
struct Hit {
  std::uint64_t addr = 0, pc = 0, lr = 0, old_value = 0, new_value = 0, width = 0;
};

// The hits of a "vorn_watch_log" reply; false when the reply is not one.
bool parse_log(const std::string& reply, std::vector<Hit>* hits) {
  static const std::regex kElement(
      R"(\{"addr":(\d+),"pc":(\d+),"lr":(\d+),"old":(\d+),"new":(\d+),"w":(\d+)\})");
  const std::string head = "{\"ok\":true,\"hits\":[";
  if (reply.rfind(head, 0) != 0 || reply.size() < head.size() + 2 || reply.substr(reply.size() - 2) != "]}")
    return false;
  hits->clear();
  const std::string body = reply.substr(head.size(), reply.size() - head.size() - 2);
  std::size_t at = 0;
  while (at < body.size()) {
    if (!hits->empty()) {
      if (body[at] != ',') return false;
      ++at;
    }
    std::smatch m;
    const std::string rest = body.substr(at);
    if (!std::regex_search(rest, m, kElement, std::regex_constants::match_continuous)) return false;
    hits->push_back(Hit{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]),
                        std::stoull(m[5]), std::stoull(m[6])});
    at += static_cast<std::size_t>(m.length(0));
  }
  return true;
}

std::string watch_line(std::uint32_t addr, std::uint32_t len) {
  return "{\"cmd\":\"vorn_watch\",\"addr\":" + std::to_string(addr) + ",\"len\":" + std::to_string(len) + "}";
}

// A debug server with the program entry's chain as its hook and a test
// guest thread behind both the server's jobs and the game's, over a bound
// console. `change` runs on the guest thread between jobs.
class InProcess {
 public:
  explicit InProcess(std::function<void(gba::GbaBus&, std::uint64_t turn)> change) {
    korvane::runtime_bind(console_);
    vorn::set_game_debug_command(vorn_debug_tcp_command);
    gba::GbaBus* bus = &console_.bus();
    guest_ = std::make_unique<TestGuest>([bus, change = std::move(change)](std::uint64_t turn) {
      if (change) change(*bus, turn);
    });
    korvane::set_guest_job_runner(guest_->as_callable());
    context_.arm_cpu = &g_cpu;
    context_.bus = bus;
    context_.run_on_guest = guest_->as_callable();
    context_.command_hook = [](const std::string& line, std::string& reply) {
      std::string collected;
      if (!vorn::tcp_command(line.c_str(), append_to_string, &collected)) return false;
      reply = std::move(collected);
      return true;
    };
    server_ = std::make_unique<ServerThread>(context_);
    client_ = std::make_unique<TcpClient>(server_->port());
  }
  ~InProcess() {
    client_.reset();
    server_.reset();
    korvane::set_guest_job_runner({});
    guest_->shut_down();
    console_.bus().set_write_observer(nullptr);
    vorn::set_game_debug_command(nullptr);
    korvane::runtime_unbind();
  }

  TcpClient& client() { return *client_; }
  TestGuest& guest() { return *guest_; }
  gba::GbaBus& bus() { return console_.bus(); }

 private:
  korvane::Console console_;
  std::unique_ptr<TestGuest> guest_;
  korvane::debug::TcpDebugServer::Context context_;
  std::unique_ptr<ServerThread> server_;
  std::unique_ptr<TcpClient> client_;
};

TEST(VornDebugTcp, TheWatchArmsAndLogsAGuestWriteOverTheSocket) {
  InProcess run(nullptr);
  ASSERT_TRUE(run.client().connected());
  EXPECT_EQ(run.client().ask(R"({"cmd":"vorn_watch","addr":33554432,"len":1})"), R"({"ok":true})");
  // The write happens on the guest thread, as guest code would make it.
  gba::GbaBus& bus = run.bus();
  ASSERT_TRUE(korvane::run_on_guest_thread([&bus] {
    g_cpu.R[15] = 0x08000100;
    g_cpu.R[14] = 0x08000201;
    bus.write8(0x02000000, 0xAB);
  }));
  EXPECT_EQ(
      run.client().ask(R"({"cmd":"vorn_watch_log"})"),
      R"({"ok":true,"hits":[{"addr":33554432,"pc":134217984,"lr":134218241,"old":0,"new":171,"w":1}]})");
  // Lines the chain declines still get the server's own replies.
  EXPECT_EQ(run.client().ask(R"({"cmd":"ping"})"), R"({"ok":true,"who":"korvane_native"})");
  EXPECT_EQ(run.client().ask(R"({"cmd":"vorn_watch","addr":0,"len":0})"), R"({"ok":true})");
  EXPECT_EQ(run.client().ask(R"({"cmd":"vorn_watch_log"})"), R"({"ok":true,"hits":[]})");
}

// The watch and the scene probe share the bus's one observer slot: a watch
// of length 0 empties it whoever holds it, the probe included, and the
// probe's writes then go unrecorded while a write still lands.
TEST(VornDebugTcp, LengthZeroDetachesTheSceneProbe) {
  InProcess run(nullptr);
  ASSERT_TRUE(run.client().connected());
  gba::GbaBus& bus = run.bus();
  ASSERT_TRUE(korvane::run_on_guest_thread([&bus] {
    vornscenehost::probe_attach(bus);
    g_cpu.R[15] = 0x08000100;
    bus.write8(0x02000100, 1);
  }));
  ASSERT_EQ(bus.write_observer, vornscenehost::g_probe.get());
  ASSERT_EQ(vornscenehost::g_probe->stats().size(), 1u);
  EXPECT_EQ(run.client().ask(watch_line(0, 0)), R"({"ok":true})");
  EXPECT_EQ(bus.write_observer, nullptr);
  ASSERT_TRUE(korvane::run_on_guest_thread([&bus] {
    g_cpu.R[15] = 0x08000200;
    bus.write8(0x02000200, 2);
  }));
  EXPECT_EQ(vornscenehost::g_probe->stats().size(), 1u);
  EXPECT_EQ(bus.read8(0x02000200), 2u);
  vornscenehost::probe_detach();
}

TEST(VornDebugTcp, EveryHitLiesInTheRangeArmedWhenItWasWritten) {
  // The guest writes a word at each of 1,024 addresses in turn (R15 tells
  // the address back), 100,000 writes in all, while the client alternates
  // between two ranges and reads the log in between.
  constexpr std::uint64_t kWrites = 100000;
  InProcess run([](gba::GbaBus& bus, std::uint64_t turn) {
    if (turn > kWrites) return;
    const std::uint32_t addr = 0x02000000u + static_cast<std::uint32_t>(turn % 1024) * 4;
    g_cpu.R[15] = addr + 0x06000000u;
    g_cpu.R[14] = static_cast<std::uint32_t>(turn);
    bus.write32(addr, static_cast<std::uint32_t>(turn));
  });
  ASSERT_TRUE(run.client().connected());
  const std::uint32_t ranges[2][2] = {{0x02000000u, 0x600}, {0x02000800u, 0x400}};
  std::uint64_t logged = 0;
  int rounds = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (; rounds < 100000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    const bool done = run.guest().turns() > kWrites;
    const auto& range = ranges[rounds % 2];
    ASSERT_EQ(run.client().ask(watch_line(range[0], range[1])), R"({"ok":true})");
    const std::string reply = run.client().ask(R"({"cmd":"vorn_watch_log"})");
    std::vector<Hit> hits;
    ASSERT_TRUE(parse_log(reply, &hits)) << reply.substr(0, 200);
    ASSERT_LE(hits.size(), 4096u);
    std::uint64_t last_turn = 0;
    for (const Hit& h : hits) {
      ASSERT_GE(h.addr, range[0]) << "round " << rounds;
      ASSERT_LT(h.addr, range[0] + range[1]) << "round " << rounds;
      ASSERT_EQ(h.pc, h.addr + 0x06000000u);
      ASSERT_EQ(h.width, 4u);
      ASSERT_EQ(h.new_value, h.lr);
      // In the order the writes happened.
      ASSERT_GT(h.lr, last_turn);
      last_turn = h.lr;
    }
    logged += hits.size();
    if (done) break;
  }
  EXPECT_GT(run.guest().turns(), kWrites) << "the guest did not finish its writes in time";
  EXPECT_GT(logged, 0u);
  std::printf("vorn_debug_tcp: %llu hits logged over %d rounds\n", static_cast<unsigned long long>(logged),
              rounds);
}

// ---------------------------------------------------------------------------
// build/vornkessa --tcp

using korvane::test::free_port;

// build/vornkessa on `fixture` in the stepping mode, in a folder of its own
// (the program keeps its settings beside itself, and the shot lands in its
// working folder), with a client connected once it listens.
class SteppingProgram {
 public:
  explicit SteppingProgram(const std::string& fixture) {
    program_ = dir_.path() / "vornkessa";
    std::error_code ec;
    fs::create_hard_link(VORNKESSA_BINARY, program_, ec);
    if (ec) fs::copy_file(VORNKESSA_BINARY, program_, ec);
    port_ = free_port();
    const std::string config = std::string(KORVANE_FIXTURES_DIR) + "/" + fixture;
    const std::string port = std::to_string(port_);
    const fs::path out = dir_.path() / "out.txt";
    const fs::path err = dir_.path() / "err.txt";
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
      execl(program_.c_str(), program_.c_str(), config.c_str(), "--tcp", port.c_str(), nullptr);
      _exit(127);
    }
    const std::string ready = "listening on 127.0.0.1:" + port;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !exited()) {
      if (korvane::test::read_text(out).find(ready) != std::string::npos) {
        client_ = std::make_unique<TcpClient>(port_, 20000);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SteppingProgram() {
    if (client_ && client_->connected()) client_->ask(R"({"cmd":"quit"})");
    client_.reset();
    for (int i = 0; i < 600 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }

  bool connected() const { return client_ && client_->connected(); }
  std::string ask(const std::string& line) { return client_->ask(line); }
  const fs::path& dir() const { return dir_.path(); }
  std::string log() const {
    return korvane::test::read_text(dir_.path() / "out.txt") +
           korvane::test::read_text(dir_.path() / "err.txt");
  }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }

  korvane::test::TempDir dir_;
  fs::path program_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  std::unique_ptr<TcpClient> client_;
};

bool in_guest_code(std::uint64_t pc) {
  return (pc >= 0x02000000 && pc < 0x02040000) || (pc >= 0x03000000 && pc < 0x03008000) ||
         (pc >= 0x08000000 && pc < 0x0E000000);
}

TEST(VornDebugTcp, TheWatchSeesTheDemoWriteItsKeyRecordIntoBatteryMemory) {
  SteppingProgram demo("demo.toml");
  ASSERT_TRUE(demo.connected()) << demo.log();
  EXPECT_EQ(demo.ask(R"({"cmd":"resume"})").rfind("{\"ok\":true", 0), 0u);
  ASSERT_EQ(demo.ask(R"({"cmd":"vorn_watch","addr":234881280,"len":512})"), R"({"ok":true})");
  std::vector<Hit> hits;
  for (int second = 0; second < 20 && hits.empty(); ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string reply = demo.ask(R"({"cmd":"vorn_watch_log"})");
    ASSERT_TRUE(parse_log(reply, &hits)) << reply.substr(0, 300);
  }
  ASSERT_FALSE(hits.empty()) << demo.log();
  for (const Hit& h : hits) {
    EXPECT_EQ(h.width, 1u);
    EXPECT_GE(h.addr, 0x0E000100u);
    EXPECT_LE(h.addr, 0x0E0002FFu);
    EXPECT_TRUE(in_guest_code(h.pc)) << std::hex << h.pc;
  }
  // The demo has no 3D view to shoot.
  EXPECT_EQ(demo.ask(R"({"cmd":"vorn_scene_shot"})"), R"({"ok":false,"error":"not in the 3D view"})");
  EXPECT_FALSE(fs::exists(demo.dir() / "scene_shot.ppm"));
}

TEST(VornDebugTcp, TheSceneShotOfTheLevelCartridgeReportsItsCameraAndWritesThePicture) {
  SteppingProgram level("vornlevel.toml");
  ASSERT_TRUE(level.connected()) << level.log();
  EXPECT_EQ(level.ask(R"({"cmd":"resume"})").rfind("{\"ok\":true", 0), 0u);
  std::string reply;
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reply = level.ask(R"({"cmd":"vorn_scene_shot","w":320,"h":200})");
    if (reply.rfind("{\"ok\":true", 0) == 0) break;
  }
  // The cartridge stands at (512, 512) in its room, its eyes 41 units up,
  // turning a little every frame.
  EXPECT_TRUE(std::regex_match(
      reply, std::regex(R"(\{"ok":true,"angle":\d+,"x":512\.00,"y":512\.00,"z":41\.00,"player":\d+\})")))
      << reply << "\n"
      << level.log();
  const std::string picture = korvane::test::read_text(level.dir() / "scene_shot.ppm");
  EXPECT_EQ(picture.substr(0, 15), "P6\n320 200\n255\n");
  EXPECT_EQ(picture.size(), 15u + 320u * 200u * 3u);
}

}  // namespace
