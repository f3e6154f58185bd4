// The menu's debug command and its installation: the request fields, the
// headless geometry, the rendered image, the settings file, the program's
// own path, the reply as JSON with room names from the stand-in room server,
// and the command racing the frame thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../room_test_support.h"
#include "game/pc_controls_mouse.h"
#include "game/pc_menu.h"
#include "game/program_entry.h"
#include "game/vorn_game_layer.h"
#include "host/touch_input.h"
#include "menu_test_support.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace vornmenu;
using menu_test::MenuFixture;

// The text is counted by size, not by a terminator, and is added to whatever the string already
// holds. A caller that reuses one string must clear it between commands, as the race test below
// does.
void append(void* ctx, const char* text, std::size_t size) {
  static_cast<std::string*>(ctx)->append(text, size);
}

// Sends request lines straight to the command function in this process, with no socket between.
// Tests that need the menu to act on a request must also run frames, because keys and text are
// only stored until a frame takes them up.
class MenuTcp : public MenuFixture {
 protected:
  // The reply to one request line; empty when the line was declined.
  std::string request(const std::string& line, bool* took = nullptr) {
    std::string reply;
    const bool t = vorn_menu_tcp_command(line.c_str(), append, &reply);
    if (took != nullptr) *took = t;
    return reply;
  }
  // Runs input frames until `done` or 5 s.
  bool frames_until(const std::function<bool()>& done) {
    // The condition is tested after each frame, so a condition already true still costs one frame.
    // The short sleep leaves time for the room server to answer between frames.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The process id in the folder name keeps test programs running side by side apart. An empty
  // name yields the folder itself with a trailing separator, which matters wherever parent_path()
  // is taken of the result.
  fs::path scratch(const std::string& name) {
    const fs::path dir = fs::path(testing::TempDir()) / ("menu_tcp_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / name;
  }
  void TearDown() override {
    MenuFixture::TearDown();
    // With the error code overload a folder that cannot be removed does not throw out of the
    // teardown. The globals below are cleared because an installation in one test would otherwise
    // leave its paths and build name to the next.
    std::error_code ec;
    fs::remove_all(fs::path(testing::TempDir()) / ("menu_tcp_" + std::to_string(::getpid())), ec);
    g_ini.clear();
    g_exe.clear();
    g_save_path.clear();
    g_build.clear();
    g_netplay_build = false;
  }
};

korvane::json::Value parsed(const std::string& reply) {
  korvane::json::Value v;
  std::string error;
  // A failed parse is recorded but does not stop the test, so the caller goes on with whatever
  // value the parser left.
  EXPECT_TRUE(korvane::json::parse(reply, v, &error)) << error << " in " << reply;
  return v;
}

TEST_F(MenuTcp, RequestFieldsAreReadByTheirNaiveScan) {
  bool took = true;
  EXPECT_EQ(request("{\"cmd\":\"status\"}", &took), "");
  EXPECT_FALSE(took);
  // The closing quote belongs to the match: a longer word that merely begins with vorn_menu is
  // declined.
  EXPECT_EQ(request("{\"cmd\":\"vorn_menux\"}", &took), "");
  EXPECT_FALSE(took);
  // The quoted word anywhere counts, also as another key's value.
  request("{\"cmd\":\"other\",\"note\":\"vorn_menu\"}", &took);
  EXPECT_TRUE(took);

  // The scan finds the quoted key and takes the next quoted string after it, whatever lies
  // between. So a number is skipped and the following key "x" is returned, an escaped quote ends
  // the value with its backslash kept, and the first of two equal keys wins. A missing or unclosed
  // string gives an empty value.
  const struct {
    const char* line;
    const char* key;
    const char* value;
  } fields[] = {
      {"{\"open\":\"settings\"}", "open", "settings"},
      {"{\"open\" :  \"online\"}", "open", "online"},
      {"{\"open\":1,\"x\":\"y\"}", "open", "x"},
      {"{\"open\":\"a\\\"b\"}", "open", "a\\"},
      {"{\"open\"}", "open", ""},
      {"{\"open\":\"unterminated}", "open", ""},
      {"{\"key\":\"ok\",\"key\":\"back\"}", "key", "ok"},
      {"{\"text\":\"\"}", "text", ""},
  };
  for (const auto& f : fields) EXPECT_EQ(scan_field(f.line, f.key), f.value) << f.line;

  // The key mx decides whether the pointer is touched at all. Once it is present both coordinates
  // are written, and one without a number becomes -1: with only mx 40 the result is 40 and -1.
  // Exponents are understood, so -3e1 reads as -30.
  const struct {
    const char* line;
    float x, y;
  } pointers[] = {
      {"{\"cmd\":\"vorn_menu\",\"mx\":12.5,\"my\":-3e1}", 12.5f, -30.0f},
      {"{\"cmd\":\"vorn_menu\",\"mx\":40}", 40.0f, -1.0f},
      {"{\"cmd\":\"vorn_menu\",\"mx\":7,\"my\"}", 7.0f, -1.0f},
      {"{\"cmd\":\"vorn_menu\",\"mx\"}", -1.0f, -1.0f},
      {"{\"cmd\":\"vorn_menu\",\"mx\": -2,\"my\":5}", -2.0f, 5.0f},
  };
  for (const auto& p : pointers) {
    // 99 occurs in none of the expected results, so a coordinate the command failed to write shows
    // up.
    g_ui.test_x = g_ui.test_y = 99;
    request(p.line);
    EXPECT_FLOAT_EQ(g_ui.test_x, p.x) << p.line;
    EXPECT_FLOAT_EQ(g_ui.test_y, p.y) << p.line;
  }
  g_ui.test_x = 5;
  request("{\"cmd\":\"vorn_menu\"}");
  EXPECT_FLOAT_EQ(g_ui.test_x, 5) << "without mx the pointer stays";
}

TEST_F(MenuTcp, OpenCloseKeyAndTextChangeTheMenuState) {
  // Cursor and focus start away from zero so that the checks below prove that opening resets them.
  g_ui.cursor = 3;
  g_ui.focus = 1;
  std::string reply = request("{\"cmd\":\"vorn_menu\",\"open\":\"settings\"}");
  EXPECT_EQ(g_ui.screen, pc_settings);
  EXPECT_EQ(g_ui.cursor, 0);
  EXPECT_EQ(g_ui.focus, 0);
  EXPECT_EQ(g_ui.open_latch, 1);
  EXPECT_EQ(
      reply,
      "{\"ok\":true,\"screen\":1,\"cursor\":0,\"focus\":0,\"entry\":0,\"room\":0,\"members\":0,\"rows\":["
      "\"NATIVE RENDERER: OFF\",\"MOUSE SENSITIVITY: 10\",\"RESOLUTION: NATIVE\",\"BACK\"]}");
  // An unknown screen name leaves the screen as it is, and the other fields of the same line still
  // take effect.
  request("{\"cmd\":\"vorn_menu\",\"open\":\"elsewhere\",\"key\":\"down\",\"text\":\"hi\"}");
  EXPECT_EQ(g_ui.screen, pc_settings);
  EXPECT_EQ(g_ui.key_request, "down");
  EXPECT_EQ(g_ui.text_request, "hi");
  request("{\"cmd\":\"vorn_menu\",\"key\":\"\",\"text\":\"\"}");
  EXPECT_EQ(g_ui.key_request, "down") << "empty values change nothing";
  // Two frames are needed: the first is used up by the latch set on opening, and the second
  // applies the stored "down", moving the cursor from 0 to 1.
  frame();  // the opening latch
  frame();
  EXPECT_EQ(g_ui.cursor, 1);
  reply = request("{\"cmd\":\"vorn_menu\",\"open\":\"online\"}");
  EXPECT_EQ(g_ui.screen, lobby);
  // Opening the online screen creates the client and closing the menu drops it again, which the
  // null check further down relies on.
  ASSERT_NE(g_on.client, nullptr);
  EXPECT_NE(
      reply.find(
          "\"rows\":[\"HOST A GAME\",\"FIND GAMES\",\"JOIN BY CODE\",\"NAME: VORN\",\"CHAT\",\"BACK\"]"),
      std::string::npos)
      << reply;
  reply = request("{\"cmd\":\"vorn_menu\",\"open\":\"close\"}");
  EXPECT_EQ(g_ui.screen, closed);
  EXPECT_EQ(g_ui.close_latch, 1);
  EXPECT_EQ(g_on.client, nullptr);
  EXPECT_NE(reply.find("\"screen\":0,"), std::string::npos);
  EXPECT_NE(reply.find("\"rows\":[]}"), std::string::npos);
}

TEST_F(MenuTcp, WithoutSdlVideoTheGeometryIsThatOfA1080Window) {
  // A wrong scale and width are planted first, so the values below must come from the command
  // itself. They fit together: 1920 / 6 = 320 and 1080 / 6 = 180.
  g_ui.scale = 1;
  g_ui.width = 240;
  request("{\"cmd\":\"vorn_menu\"}");
  EXPECT_EQ(g_ui.scale, 6);
  EXPECT_EQ(g_ui.width, 320);
  EXPECT_EQ(g_ui.height, 180);
  EXPECT_EQ(g_ui.drawable_width, 1920);
  EXPECT_EQ(g_ui.drawable_height, 1080);
}

TEST_F(MenuTcp, RenderWritesTheMenuAsAPamImageInTheSameCall) {
  const fs::path image = scratch("m.pam");
  request("{\"cmd\":\"vorn_menu\",\"open\":\"online\",\"render\":\"" + image.string() + "\"}");
  std::ifstream in(image, std::ios::binary);
  // Stream buffer iterators copy the raw bytes, whitespace included. The size check after this is
  // fatal because the pixel lookups index into the data.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string header = "P7\nWIDTH 1920\nHEIGHT 1080\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  ASSERT_EQ(bytes.size(), header.size() + 1920u * 1080u * 4u);
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  // Pixels follow the header row by row, four bytes each: (62, 26) starts (26 * 1920 + 62) * 4 =
  // 199928 bytes after it.
  const auto px = [&](int x, int y) { return bytes.substr(header.size() + (y * 1920u + x) * 4u, 4); };
  // The explicit length is needed because the pixel begins with zero bytes, at which a plain
  // literal would end. Its alpha 0x96 is 150 of 255 over black.
  EXPECT_EQ(px(0, 0), std::string("\0\0\0\x96", 4));          // the dimming
  EXPECT_EQ(px(62, 26), std::string("\x96\x5C\x2C\xFF", 4));  // the frame's top edge
  // Canvas hits of the lobby's six rows and its chat box came with it.
  EXPECT_EQ(g_ui.hits.size(), 7u);

  // Closed, without an entry: a 960 x 640 transparent image.
  request("{\"cmd\":\"vorn_menu\",\"open\":\"close\",\"render\":\"" + image.string() + "\"}");
  // The same path is written again, so the exact smaller size, 69 + 2457600 bytes, also shows that
  // the earlier, larger image was replaced and not just overwritten at its start.
  EXPECT_EQ(fs::file_size(image),
            std::string("P7\nWIDTH 960\nHEIGHT 640\n").size() +
                std::string("DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n").size() + 960u * 640u * 4u);
  // A path that cannot be created writes nothing and still answers.
  bool took = false;
  const std::string reply = request(
      "{\"cmd\":\"vorn_menu\",\"render\":\"" + (image.parent_path() / "no/such/m.pam").string() + "\"}",
      &took);
  EXPECT_TRUE(took);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // later tests use the same form.
  EXPECT_EQ(reply.rfind("{\"ok\":true,", 0), 0u);
}

TEST_F(MenuTcp, TheSettingsFileIsReadAsWritten) {
  // Leading blanks of a value stay and trailing blanks and carriage returns go. An empty value
  // keeps the default, and a name is cut to 15 characters. Keys must match in case and start the
  // line, so " name=y" is ignored. Only the first equals sign splits, the last valid line wins,
  // and the final newline may be missing.
  const struct {
    const char* text;
    const char* name;
    const char* server;
  } cases[] = {
      {"name=  Two Spaces  \n", "  Two Spaces", "127.0.0.1:27893"},
      {"name=\nserver=\n", "Vorn", "127.0.0.1:27893"},
      {"name=ABCDEFGHIJKLMNOPQRST\r\n", "ABCDEFGHIJKLMNO", "127.0.0.1:27893"},
      {"Name=Capital\nNAME=x\n name=y\n", "Vorn", "127.0.0.1:27893"},
      {"# comment=with equals\nserver=rooms.example:4000 \r\r\n", "Vorn", "rooms.example:4000"},
      {"noequals\nname=a=b\nname=Last", "Last", "127.0.0.1:27893"},
  };
  for (const auto& c : cases) {
    // Each case starts from the defaults, since the reader changes only what the text names and an
    // earlier case would otherwise show through.
    reset_menu();
    read_ini_text(c.text);
    EXPECT_EQ(g_name, c.name) << c.text;
    EXPECT_EQ(g_server, c.server) << c.text;
  }
  // Any byte may stand in a name.
  reset_menu();
  // The length counts the embedded zero: 5 for the key and its sign, 8 for the value, 1 for the
  // newline.
  read_ini_text(std::string("name=Nul\0byte\n", 14));
  EXPECT_EQ(g_name, std::string("Nul\0byte", 8));
  // A missing file and a folder in its place leave the defaults.
  reset_menu();
  read_ini(scratch("none.ini").string());
  // An empty scratch name passes the folder itself as the file to read.
  read_ini(scratch("").string());
  EXPECT_EQ(g_name, "Vorn");
}

TEST_F(MenuTcp, InstallationHooksTheMenuAndFindsTheProgramsFolder) {
  const fs::path dir = scratch("");
  { std::ofstream(dir / "vorn_online.ini") << "name=Installed\nserver=10.0.0.1:5\n"; }
  korvane::RunOptions options;
  const std::string exe = (dir / "vornkessa").string();
  // The option appears three times: the second value must replace the first, and the last one has
  // nothing after it and must not be read past the end of the arguments.
  std::vector<std::string> args = {exe,           "--save-path", "first.sav",  "--frames",
                                   "--save-path", "game.sav",    "--save-path"};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which therefore must not change or go away before
  // the installation has run.
  for (std::string& a : args) argv.push_back(a.data());
  vorn_menu_install(&options, static_cast<int>(argv.size()), argv.data(), "vornadv-0123456789abcdef");
  EXPECT_EQ(options.host_overlay, &host_overlay);
  EXPECT_TRUE(g_netplay_build);
  EXPECT_EQ(g_build, "vornadv-0123456789abcdef");
  EXPECT_EQ(g_exe, exe);
  EXPECT_EQ(g_ini, (dir / "vorn_online.ini").string());
  EXPECT_EQ(g_name, "Installed");
  EXPECT_EQ(g_server, "10.0.0.1:5");
  EXPECT_EQ(g_save_path, (fs::current_path() / "game.sav").string())
      << "the last --save-path with a value, made absolute";

  // The filter is installed: the layer's input-frame hook now runs it.
  menu_controls() = default_menu_controls();
  menu_controls().use_sdl = false;
  g_ui.screen = lobby;
  g_ui.key_request = "down";
  // The stored "down" moves the menu's cursor, yet the key word handed on stays 0x3FF.
  EXPECT_EQ(vornpc::input_frame(nullptr), 0x3FF);
  EXPECT_EQ(g_ui.cursor, 1);
  // The hook outlives the fixture's own state, so it is taken out again before other tests run.
  vorn_pc_controls_set_overlay_input(nullptr);
}

TEST_F(MenuTcp, ABareProgramNameTakesTheExecutablesOwnPath) {
  // Started by its bare name from PATH: argv[0] has no folder, and the
  // current folder is not where the program is.
  const fs::path here = fs::current_path();
  fs::current_path(scratch(""));
  char name[] = "vornkessa";
  char* argv[] = {name};
  vorn_menu_install(nullptr, 1, argv, "b");
  // The working folder belongs to the whole process. It is restored before the first fatal check,
  // so a failure cannot leave later tests in the scratch folder.
  fs::current_path(here);
  const std::string own = korvane::platform::executable_path();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(g_exe, own);
  EXPECT_EQ(g_ini, (fs::path(own).parent_path() / "vorn_online.ini").string());
  // Because scratch("") ends in a separator, its parent_path() is the scratch folder itself, the
  // current folder at the time of the installation. The settings path must not point there.
  EXPECT_NE(fs::path(g_ini).parent_path(), scratch("").parent_path());

  // A relative path with a folder is made absolute against the current one.
  char relative[] = "bin/vornkessa";
  char* argv2[] = {relative};
  vorn_menu_install(nullptr, 1, argv2, "b");
  EXPECT_EQ(g_exe, (fs::current_path() / "bin/vornkessa").string());
  // No arguments at all: the current folder.
  vorn_menu_install(nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(g_exe, (fs::current_path() / ".").string());
  // A null build name is stored as an empty string.
  EXPECT_EQ(g_build, "");
}

TEST_F(MenuTcp, TheHarnessAnswersEveryLineAndEndsWithItsInput) {
  const fs::path dir = scratch("");
  { std::ofstream(dir / "vorn_online.ini") << "name=From Ini\n"; }
  const fs::path image = dir / "m.pam";
  const fs::path in = dir / "in.txt", out = dir / "out.txt";
  {
    // The stream is a temporary that closes at the end of the statement, so the whole input is on
    // disk before the harness starts. The middle line is one the menu declines.
    std::ofstream(in) << "{\"cmd\":\"vorn_menu\",\"open\":\"online\",\"render\":\"" << image.string()
                      << "\"}\n"
                      << "{\"cmd\":\"peek\"}\n"
                      << "{\"cmd\":\"vorn_menu\",\"open\":\"close\"}\n";
  }
  const std::string command = std::string(MENU_HARNESS_PATH) + " --exe '" + (dir / "vornkessa").string() +
                              "' < '" + in.string() + "' > '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream replies(out);
  std::string first, second, third, rest;
  std::getline(replies, first);
  std::getline(replies, second);
  std::getline(replies, third);
  // No fourth line may follow: three requests give exactly three replies, the declined one
  // included.
  EXPECT_FALSE(std::getline(replies, rest));
  EXPECT_EQ(
      first,
      "{\"ok\":true,\"screen\":2,\"cursor\":0,\"focus\":0,\"entry\":0,\"room\":0,\"members\":0,\"rows\":"
      "[\"HOST A GAME\",\"FIND GAMES\",\"JOIN BY CODE\",\"NAME: FROM INI\",\"CHAT\",\"BACK\"]}");
  EXPECT_EQ(second.rfind("{\"ok\":false,", 0), 0u);
  EXPECT_EQ(third.rfind("{\"ok\":true,\"screen\":0,", 0), 0u);
  // 71 is the length of the image header for 1920 x 1080.
  EXPECT_EQ(fs::file_size(image), 71u + 1920u * 1080u * 4u);
}

TEST_F(MenuTcp, TheProgramsCommandHookAnswersTheMenuFirst) {
  std::string reply;
  EXPECT_TRUE(vorn::tcp_command("{\"cmd\":\"vorn_menu\",\"open\":\"settings\"}", append, &reply));
  EXPECT_EQ(reply.rfind("{\"ok\":true,\"screen\":1,", 0), 0u) << reply;
  // A command that is not the menu's comes back as not taken.
  EXPECT_FALSE(vorn::tcp_command("{\"cmd\":\"peek\"}", append, &reply));
}

TEST_F(MenuTcp, EveryReplyIsValidJsonWithQuotesAndBackslashesInRoomNames) {
  room_test::ServerProcess server({});
  ASSERT_NE(server.port(), 0) << server.first_line();
  g_server = server.address();
  // Another player whose name holds '"' and '\' opens a room.
  vornonline::RoomClient other;
  ASSERT_TRUE(other.connect(server.address(), "Q\"uo\\te", "b", 0));
  // One deadline covers both waits below, connecting and opening the room. The fatal check after
  // each loop tells success from running out of time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (other.state != 2 && std::chrono::steady_clock::now() < until) other.wait_and_pump(10);
  ASSERT_EQ(other.state, 2);
  other.create_room(2);
  while (!other.in_room() && std::chrono::steady_clock::now() < until) other.wait_and_pump(10);
  ASSERT_TRUE(other.in_room());

  // The player's own name holds control and high bytes.
  g_name = std::string("N\x01\x1F\x7F\xFF\"", 6);
  request("{\"cmd\":\"vorn_menu\",\"open\":\"online\"}");
  ASSERT_TRUE(frames_until([] { return g_on.client && g_on.client->state == 2; }));
  korvane::json::Value lobby_reply = parsed(request("{\"cmd\":\"vorn_menu\"}"));
  ASSERT_EQ(lobby_reply.get("rows")->array_value.size(), 6u);
  EXPECT_EQ(lobby_reply.get("rows")->array_value[3].string_value.substr(0, 7), "NAME: N");

  // From the first row "down" reaches FIND GAMES and "ok" opens the room list. Each key gets its
  // own frame because the request holds a single key, which a second one would overwrite.
  request("{\"cmd\":\"vorn_menu\",\"key\":\"down\"}");
  frame();
  request("{\"cmd\":\"vorn_menu\",\"key\":\"ok\"}");
  frame();
  ASSERT_EQ(g_ui.screen, room_list);
  ASSERT_TRUE(frames_until([] { return g_on.client && !g_on.client->rooms.empty(); }));
  const std::string reply = request("{\"cmd\":\"vorn_menu\"}");
  const korvane::json::Value v = parsed(reply);
  EXPECT_TRUE(v.get("ok")->boolean_value);
  EXPECT_EQ(v.integer("screen", -1), room_list);
  const auto& list = v.get("rows")->array_value;
  ASSERT_EQ(list.size(), 3u) << reply;
  // The parser has undone the escapes, so the name is compared as shown, in capitals. The 1/2 is
  // one player in the room made for two, followed by the room's code.
  EXPECT_EQ(list[0].string_value, "Q\"UO\\TE  1/2  " + std::to_string(other.room_code));
  EXPECT_EQ(list[1].string_value, "REFRESH");
  other.disconnect();
}

TEST_F(MenuTcp, OpenAndCloseRaceTheFrameThreadWithoutHarm) {
  room_test::ServerProcess server({});
  ASSERT_NE(server.port(), 0) << server.first_line();
  g_server = server.address();
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::thread frame_thread([&] {
    // The image lives on the frame thread alone, so what the two threads share is the menu's
    // state.
    SoftOverlay image(320, 190, 1);
    while (!stop.load()) {
      std::uint16_t keys = 0x3FF;
      overlay_input(nullptr, &keys);
      host_overlay(&image);
      frames.fetch_add(1);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int sent = 0;
  std::string reply;
  for (; sent < 1000 && std::chrono::steady_clock::now() < until; ++sent) {
    reply.clear();
    vorn_menu_tcp_command("{\"cmd\":\"vorn_menu\",\"open\":\"online\"}", append, &reply);
    // The check stops before the screen number, so it holds whatever screen the reply names.
    EXPECT_EQ(reply.rfind("{\"ok\":true,\"screen\":", 0), 0u);
    reply.clear();
    vorn_menu_tcp_command("{\"cmd\":\"vorn_menu\",\"open\":\"close\"}", append, &reply);
  }
  // The thread is joined before the menu's state is read below, so those reads no longer race.
  // Leaving the test with it still joinable would end the program.
  stop.store(true);
  frame_thread.join();
  EXPECT_EQ(sent, 1000) << "within 10 s";
  // Without at least one completed frame the commands would have raced nothing.
  EXPECT_GT(frames.load(), 0);
  // The last command sent was a close, and no frame may have reopened the menu or kept the client.
  EXPECT_EQ(g_ui.screen, closed);
  EXPECT_EQ(g_on.client, nullptr);
}

}  // namespace
