/*
 * Runs the vmu_pad_binds_* functions against real files in a fresh temporary folder and compares
 * return values, labels and the exact bytes left on disk. The fixture puts a counting file layer
 * under the library, so a case can also tell how often a path was read or make reading fail.
 * Bindings live in a process-wide store that outlasts a case, so cases use their own file paths
 * and call init where they need the file loaded anew. Two cases run in a child process because
 * they change state that would leak into later ones: the current directory and the limited supply
 * of stores.
 */
#include "host/pad_binds.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_replace.h"
#include "host/pad_binds_seam.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using korvane::base::default_file_ops;
using korvane::base::FileOps;

// Kept in lower case because section GUIDs are lower-cased on load; a lookup with this value must
// also match a section written in capitals.
const char kGuid[] = "03000000aa550000bb66000000000001";

// The real file system, with every read counted by path and reads that can
// be made to fail.
class CountingOps final : public FileOps {
 public:
  // The key is the exact string the library passes, so a read of a relative "input.ini" is not
  // counted under its absolute path.
  std::map<std::string, int> reads;
  // While this is set, reads through these operations return it and leave the output string alone;
  // the default value means no failure.
  std::error_code read_fails;

  std::error_code read(const std::string& path, std::string& out) override {
    // Counted before the failure check, so a refused read counts as an attempt too.
    ++reads[path];
    if (read_fails) return read_fails;
    return default_file_ops().read(path, out);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    return default_file_ops().rename(from, to);
  }
  std::error_code remove(const std::string& path) override { return default_file_ops().remove(path); }
  bool exists(const std::string& path) override { return default_file_ops().exists(path); }
};

// A second kind of pad: a header for files that keep nothing else, a marker
// key that a file must contain, three actions and a narrow key column.
const char* const kTestKeys[] = {"north", "south", "fire"};
// The null entry leaves "fire" without a default, so it is written as "none" and its label ends as
// "(unbound)".
const char* const kTestDefaults[] = {"dpup", "dpdown", nullptr};
const char* const kTestMarkers[] = {"version", nullptr};
// Of the numbers, 3 is the count of keys, 35 comes back as the deadzone of an unknown controller,
// and 6 is the key column: "north" is padded to six characters before " = ".
const VmuPadSpec kTestSpec = {kTestKeys, kTestDefaults, 3, 2, 35, 6, "# test pad\n", kTestMarkers, 0};

class PadBinds : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvane-pad-binds-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and root_ can only be set from the pattern afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The library keeps a pointer to a member of this fixture, so TearDown has to withdraw it
    // before the fixture is destroyed.
    korvane::pad_binds::set_file_ops(&ops_);
  }
  void TearDown() override {
    korvane::pad_binds::set_file_ops(nullptr);
    // The overload taking an error code reports a failed cleanup without throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A fresh file path per case; every case names its own file, so the
  // process-wide store reloads from it.
  std::string file(const std::string& name, const std::optional<std::string>& contents = std::nullopt) {
    // Without contents only the path is built and nothing is created, which is how a case gets a
    // missing file. Binary mode keeps "\n" and "\r\n" exactly as given.
    const std::string path = (root_ / name).string();
    if (contents) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << *contents;
    }
    return path;
  }
  // Goes straight to the disk and past ops_, so checking a file neither changes the read counts
  // nor fails while read_fails is set. A missing file gives an empty string.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string label(const std::string& path, const char* guid, int action,
                           const VmuPadSpec* spec = &kVmuGbaPadSpec) {
    // The 48 bytes hold the longest binding, 47 characters, and its terminator. If the library
    // left the buffer alone, "sentinel" would show up in the comparison.
    char out[48] = "sentinel";
    vmu_pad_binds_label(spec, path.c_str(), guid, action, out, sizeof out);
    return out;
  }
  // Joins GUID and name so that one comparison covers both; any result other than 1 becomes
  // "none".
  static std::string known(const std::string& path, int index) {
    char guid[40] = "";
    char name[64] = "";
    if (vmu_pad_binds_known_at(&kVmuGbaPadSpec, path.c_str(), index, guid, sizeof guid, name, sizeof name) !=
        1) {
      return "none";
    }
    return std::string(guid) + " / " + name;
  }

  fs::path root_;
  // A new object for each case, so read counts start at zero and no failure carries over.
  CountingOps ops_;
};

TEST_F(PadBinds, AMissingFileIsCreatedAndEveryRewriteHasTheExactLayout) {
  const std::string path = file("input.ini");
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  ASSERT_TRUE(fs::exists(path));
  // Action 4 is "a"; type 2 with index 5 and sign -1 is SDL's right trigger axis in the negative
  // direction, written "righttrigger-". The controller has no map yet, so this call creates one
  // filled with the default bindings.
  EXPECT_EQ(vmu_pad_binds_set(&kVmuGbaPadSpec, path.c_str(), kGuid, 4, 2, 5, -1), 1);
  // The deadzone of 150 is limited to 100, and the name goes to the [gamepads] list, not into the
  // controller's section.
  EXPECT_EQ(vmu_pad_binds_remember(&kVmuGbaPadSpec, path.c_str(), kGuid, "Pad Pro", 150), 1);

  // Keys padded to 11 (the longest action name has 10 characters),
  // "deadzone" and "name_custom" included; empty bindings read "none".
  const std::string alts =
      "up_alt      = none\ndown_alt    = none\nleft_alt    = none\nright_alt   = none\n"
      "a_alt       = none\nb_alt       = none\nl_alt       = none\nr_alt       = none\n"
      "start_alt   = none\nselect_alt  = none\n";
  const std::string expected = std::string("[gamepads]\n") + kGuid + " = Pad Pro\n\n" +
                               "[mapping]\n"
                               "up          = dpup\ndown        = dpdown\nleft        = dpleft\n"
                               "right       = dpright\na           = a\nb           = b\n"
                               "l           = leftshoulder\nr           = rightshoulder\n"
                               "start       = start\nselect      = back\n" +
                               alts + "\n[mapping." + kGuid + "]\n" +
                               "deadzone    = 100\nname_custom = 0\n"
                               "up          = dpup\ndown        = dpdown\nleft        = dpleft\n"
                               "right       = dpright\na           = righttrigger-\nb           = b\n"
                               "l           = leftshoulder\nr           = rightshoulder\n"
                               "start       = start\nselect      = back\n" +
                               alts + "\n";
  EXPECT_EQ(read(path), expected);
  // A leftover .tmp file would mean that the replacement of the real file was not completed.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // The file reads back to the same store and the same text.
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  EXPECT_EQ(label(path, kGuid, 4), "righttrigger-");
  EXPECT_EQ(vmu_pad_binds_deadzone(&kVmuGbaPadSpec, path.c_str(), kGuid), 100);
  // Reset followed by the same set must give the same text, which also shows that reset keeps the
  // name and the deadzone.
  EXPECT_EQ(vmu_pad_binds_reset(&kVmuGbaPadSpec, path.c_str(), kGuid), 1);
  EXPECT_EQ(vmu_pad_binds_set(&kVmuGbaPadSpec, path.c_str(), kGuid, 4, 2, 5, -1), 1);
  EXPECT_EQ(read(path), expected);
}

TEST_F(PadBinds, ForeignLinesSurviveEveryRewriteInTheirOrderWithoutEmptyLines) {
  // 7 + 293 makes 300 characters, more than the 255 read at a time, so the pieces must be joined
  // again without a break when the line is written back.
  const std::string long_line = "long = " + std::string(293, 'v');
  const std::string path = file("input.ini",
                                "; top comment\n"
                                "\n"
                                "[Other]\r\n"
                                "# keep me\r\n"
                                "\r\n"
                                "x = 1\n"
                                "[mapping]\n"
                                "a = b\n"
                                "\n"
                                "  [Between]\n" +
                                    long_line +
                                    "\n"
                                    "[MAPPING." +
                                    kGuid +
                                    "]\n"
                                    "deadzone = 5\n"
                                    "[gamepads]\n" +
                                    kGuid + " = Old Pad\n");
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  // Action 5 is "b", type 1 a button. The map this changes was headed "[MAPPING." in the file, so
  // the section name has to match in any letter case.
  ASSERT_EQ(vmu_pad_binds_set(&kVmuGbaPadSpec, path.c_str(), kGuid, 5, 1, 0, 0), 1);
  // A carriage return stays part of its line, so a CR LF blank line is kept.
  const std::string foreign =
      "; top comment\n[Other]\r\n# keep me\r\n\r\nx = 1\n  [Between]\n" + long_line + "\n";
  std::string text = read(path);
  // The store's own sections stood between the foreign ones; after a rewrite the foreign lines
  // come first as one block and the store's sections follow.
  EXPECT_EQ(text.substr(0, foreign.size()), foreign);
  // "[gamepads]" and its line end are 11 characters, so no blank line may stand between the
  // foreign block and the first section of the store.
  EXPECT_EQ(text.substr(foreign.size(), 11), "[gamepads]\n");
  EXPECT_NE(text.find("a           = b\n"), std::string::npos);
  EXPECT_NE(text.find("deadzone    = 5\n"), std::string::npos);
  EXPECT_NE(text.find("b           = a\n"), std::string::npos);  // SDL's button 0

  // With its only named controller gone, the [gamepads] header disappears too, while the foreign
  // block stays byte for byte.
  ASSERT_EQ(vmu_pad_binds_delete(&kVmuGbaPadSpec, path.c_str(), kGuid), 1);
  text = read(path);
  EXPECT_EQ(text.substr(0, foreign.size()), foreign);
  EXPECT_EQ(text.find("[gamepads]"), std::string::npos);
  EXPECT_EQ(text.find("[mapping."), std::string::npos);
}

TEST_F(PadBinds, ReadingAcceptsTheFilesPeopleWrite) {
  struct Case {
    const char* name;
    std::string text;
    const char* guid;
    int action;
    const char* label;
  };
  // 255 characters of comment, then a line's worth of text on the same line:
  // the file is read in pieces of 255 characters, so the tail counts as a
  // line of its own.
  const std::string split_line = "#" + std::string(254, 'x') + " b = leftstick" + std::string(31, ' ');
  // Actions are numbered in key order, so 4 is "a", 5 "b", 6 "l", 7 "r" and 9 "select". In the
  // first case "A =  RightTrigger+ , x" is cut at the comma, trimmed and lower-cased to
  // "righttrigger+". "[mapping.]" with nothing after the dot is not the default profile, so its "a
  // = y" has no effect there.
  const Case cases[] = {
      {"any letter case, blanks, first value only", "  [MAPPING]  \n  A =  RightTrigger+ , x \n", "", 4,
       "righttrigger+"},
      {"comments and lines without =", "[mapping]\n# a = x\n; a = y\n a x\na = x\n", "", 4, "x"},
      {"disabled falls back to the spec default", "[mapping]\na = Disabled\n", "", 4, "a"},
      {"keys of other sections ignored", "[other]\na = x\n[mapping.]\na = y\n", "", 4, "a"},
      {"unknown keys ignored", "[mapping]\nturbo = x\n", "", 4, "a"},
      {"binding cut to 47 characters", "[mapping]\na = " + std::string(60, 'k') + "\n", "", 4,
       "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},
      {"GUIDs lower-cased", std::string("[mapping.03000000AA550000BB66000000000001]\nl = x\n"), kGuid, 6,
       "x"},
      {"map bindings start from the default profile",
       std::string("[mapping]\nr = y\n[mapping.") + kGuid + "]\nl = x\n", kGuid, 7, "y"},
      {"an over-long line reads as several", "[mapping]\n" + split_line + "\n", "", 5, "leftstick"},
      {"CR LF line ends", "[mapping]\r\nselect = guide\r\n", "", 9, "guide"},
  };
  // Numbers the files read0.ini, read1.ini and so on, which gives each case a path of its own.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("read" + std::to_string(index++) + ".ini", c.text);
    vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
    EXPECT_EQ(label(path, c.guid, c.action), c.label);
  }
}

TEST_F(PadBinds, LabelsFallBackFromMapToProfileToSpecDefault) {
  // The contents leave gaps at different levels: the map unbinds "a" and "l_alt" although the
  // profile binds both, and the profile unbinds "b", which then has only the spec default.
  const std::string path = file("input.ini", std::string("[mapping]\nb = none\na = x\nl_alt = y\n[mapping.") +
                                                 kGuid + "]\na = none\nl_alt = none\n");
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  struct Case {
    const char* guid;
    int action;
    const char* label;
  };
  // Alternates follow the ten main actions, so an alternate is its action plus 10: 15 is "b_alt"
  // and 16 is "l_alt". Valid actions are therefore 0 to 19.
  const Case cases[] = {
      {kGuid, 4, "x"},        // the map binds nothing: the default profile's binding
      {"", 4, "x"},           // no controller: the default profile
      {nullptr, 4, "x"},      //
      {"unknown", 5, "b"},    // the profile binds nothing: the spec default
      {"", 15, "(unbound)"},  // b_alt has no default anywhere
      {kGuid, 16, "y"},       // l_alt from the profile
      {"", 20, "(unbound)"},  // out of range
      {"", -1, "(unbound)"},  //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.action));
    EXPECT_EQ(label(path, c.guid, c.action), c.label);
  }
  // Three bytes take two characters of "dpup" and the terminator.
  char small[3] = "zz";
  vmu_pad_binds_label(&kVmuGbaPadSpec, path.c_str(), "", 0, small, sizeof small);
  EXPECT_STREQ(small, "dp");
  // With a size of 0 not even a terminator may be written, so the earlier "dp" must remain.
  vmu_pad_binds_label(&kVmuGbaPadSpec, path.c_str(), "", 0, small, 0);
  EXPECT_STREQ(small, "dp");
  // A null buffer must be tolerated even with a size above zero; the check is that the call
  // returns.
  vmu_pad_binds_label(&kVmuGbaPadSpec, path.c_str(), "", 0, nullptr, 8);
}

TEST_F(PadBinds, ADirectionMovedOntoAnotherIsRepairedAndTheFileRewritten) {
  // up moved onto down's default while down stayed: up goes back, and the
  // file is rewritten at once.
  const std::string moved = file("moved.ini", "[Other]\n; keep me\nx = 1\n\n[Mapping]\nUP = DPDOWN, a\n");
  vmu_pad_binds_init(&kVmuGbaPadSpec, moved.c_str());
  EXPECT_EQ(label(moved, "", 0), "dpup");
  const std::string head = "[Other]\n; keep me\nx = 1\n[mapping]\nup          = dpup\ndown        = dpdown\n";
  // The section comes back with its lower-case header and padded keys, and the blank line before
  // it is gone.
  EXPECT_EQ(read(moved).substr(0, head.size()), head);

  // The same holds inside a controller's map.
  const std::string mapped = file("mapped.ini", std::string("[mapping.") + kGuid + "]\nleft = dpright\n");
  vmu_pad_binds_init(&kVmuGbaPadSpec, mapped.c_str());
  EXPECT_EQ(label(mapped, kGuid, 2), "dpleft");
  EXPECT_NE(read(mapped).find("left        = dpleft\nright       = dpright\n"), std::string::npos);

  // A deliberate swap is left alone, and the file is not rewritten.
  const std::string swap_text = "[mapping]\nup = dpdown\ndown = dpup\n";
  const std::string swapped = file("swapped.ini", swap_text);
  vmu_pad_binds_init(&kVmuGbaPadSpec, swapped.c_str());
  // Both directions moved, so no two share a binding and the repair does not apply.
  EXPECT_EQ(label(swapped, "", 0), "dpdown");
  EXPECT_EQ(label(swapped, "", 1), "dpup");
  // The keys still lack padding, which shows that nothing was written.
  EXPECT_EQ(read(swapped), swap_text);
}

TEST_F(PadBinds, AnExplicitPathIsReadOnceAndInitAlwaysReloads) {
  const std::string path = file("input.ini", "[mapping]\na = x\n");
  const std::string other = file("other.ini", "[mapping]\na = y\n");
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  EXPECT_EQ(label(path, "", 4), "x");
  EXPECT_EQ(vmu_pad_binds_deadzone(&kVmuGbaPadSpec, path.c_str(), kGuid), 20);
  // The label and the deadzone were both answered from what init loaded; the second call did not
  // read again.
  EXPECT_EQ(ops_.reads[path], 1);
  // The store holds one path at a time. Asking for the other file replaces its contents, so going
  // back to the first path costs a second read.
  EXPECT_EQ(label(other, "", 4), "y");
  EXPECT_EQ(label(path, "", 4), "x");
  EXPECT_EQ(ops_.reads[path], 2);
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  EXPECT_EQ(ops_.reads[path], 3);
}

TEST_F(PadBinds, WithoutAPathInputIniInTheCurrentFolderIsReadOnEveryCall) {
  // The current directory belongs to the whole process, so chdir is confined to a child.
  korvane::test::in_child("KORVANE_PAD_BINDS_TEST", nullptr, [this] {
    ASSERT_EQ(chdir(root_.c_str()), 0);
    vmu_pad_binds_init(&kVmuGbaPadSpec, nullptr);
    EXPECT_TRUE(fs::exists(root_ / "input.ini"));
    // Taken after init, so the later check counts only the two label calls, however many reads
    // init needed.
    const int reads = ops_.reads["input.ini"];
    char out[48];
    vmu_pad_binds_label(&kVmuGbaPadSpec, nullptr, "", 4, out, sizeof out);
    EXPECT_STREQ(out, "a");
    {
      // The inner block closes the stream, which puts the new text on disk before the next label
      // call reads it.
      std::ofstream file_out(root_ / "input.ini", std::ios::binary | std::ios::trunc);
      file_out << "[mapping]\na = x\n";
    }
    vmu_pad_binds_label(&kVmuGbaPadSpec, nullptr, "", 4, out, sizeof out);
    EXPECT_STREQ(out, "x");
    // One read for each of the two label calls; that is how the edit made between them became
    // visible without an init.
    EXPECT_EQ(ops_.reads["input.ini"], reads + 2);
    // The child ends without TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  });
}

TEST_F(PadBinds, ControllersComeFromSectionsAndTheGamepadsList) {
  // The entry with an empty GUID must not take a map, otherwise guid115 would find none left.
  std::string text = "[gamepads]\n = Nameless\n";
  // Seventeen named controllers: the last one finds no free map.
  for (int i = 0; i < 17; ++i)
    text += "guid" + std::to_string(100 + i) + " = Pad " + std::to_string(i) + "\n";
  const std::string path = file("many.ini", text);
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  EXPECT_EQ(vmu_pad_binds_known_count(&kVmuGbaPadSpec, path.c_str()), 16);
  EXPECT_EQ(known(path, 0), "guid100 / Pad 0");
  EXPECT_EQ(known(path, 15), "guid115 / Pad 15");
  EXPECT_EQ(known(path, 16), "none");
  // A controller without a map cannot be given one when all 16 are taken, so the call reports 0;
  // changing a known one still works.
  EXPECT_EQ(vmu_pad_binds_set(&kVmuGbaPadSpec, path.c_str(), "guid116", 4, 1, 0, 0), 0);
  EXPECT_EQ(vmu_pad_binds_set(&kVmuGbaPadSpec, path.c_str(), "guid100", 4, 1, 0, 0), 1);
  EXPECT_NE(read(path).find("guid115 = Pad 15\n"), std::string::npos);
  // The file is written from the store, so the seventeenth controller, which never got a map, is
  // not in the new text.
  EXPECT_EQ(read(path).find("guid116"), std::string::npos);

  const std::string guid32 = "030000005e0400008e02000010010000";
  // Controllers are listed in the order they first appear, whether in the list or as a section:
  // the long GUID, short12, g3, abcdefg, abcdefgh.
  const std::string names =
      file("names.ini",
           "[gamepads]\n" + guid32 +
               " = Gamepad\n[mapping.short12]\nname = Arcade Stick\n"
               "name_custom = 7\n[mapping.g3]\n[gamepads]\ng3 = Listed\n[mapping.g3]\nname = Ignored\n"
               "[mapping.abcdefg]\n[mapping.abcdefgh]\n");
  vmu_pad_binds_init(&kVmuGbaPadSpec, names.c_str());
  // "Gamepad" is too general to tell pads apart, so the list shows "Controller", an ellipsis and
  // the last eight characters of the GUID. The literal is split after \xA6 because a hex escape
  // would otherwise take in the digits that follow.
  EXPECT_EQ(known(names, 0), guid32 + " / Controller \xE2\x80\xA6" + "10010000");
  EXPECT_EQ(known(names, 1), "short12 / Arcade Stick");
  // The name from [gamepads] stands although a later section for g3 has a name key of its own.
  EXPECT_EQ(known(names, 2), "g3 / Listed");
  // Seven characters are too few for the eight-character tail, so plain "Controller" is shown;
  // abcdefgh has exactly eight and gets the tail.
  EXPECT_EQ(known(names, 3), "abcdefg / Controller");
  EXPECT_EQ(known(names, 4),
            "abcdefgh / Controller \xE2\x80\xA6"
            "abcdefgh");
  // The file says 7; a non-zero value is reported as 1.
  EXPECT_EQ(vmu_pad_binds_name_is_custom(&kVmuGbaPadSpec, names.c_str(), "short12"), 1);
  EXPECT_EQ(vmu_pad_binds_name_is_custom(&kVmuGbaPadSpec, names.c_str(), "g3"), 0);
  char name[64] = "x";
  // This call returns the stored name as it is, without the substitute used in the list.
  EXPECT_EQ(vmu_pad_binds_name(&kVmuGbaPadSpec, names.c_str(), guid32.c_str(), name, sizeof name), 1);
  EXPECT_STREQ(name, "Gamepad");
  // An unknown controller gives 0 and also clears the buffer, so the name from the call before
  // cannot linger.
  EXPECT_EQ(vmu_pad_binds_name(&kVmuGbaPadSpec, names.c_str(), "nobody", name, sizeof name), 0);
  EXPECT_STREQ(name, "");
}

TEST_F(PadBinds, DeadzonesAreLimitedAndDefaultWithoutAMap) {
  const std::string path = file("dz.ini", "[mapping.hi]\ndeadzone = 250\n[mapping.lo]\ndeadzone = -5\n");
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  EXPECT_EQ(vmu_pad_binds_deadzone(&kVmuGbaPadSpec, path.c_str(), "hi"), 100);
  // A negative value in the file is limited to 0; it does not select the default of 20.
  EXPECT_EQ(vmu_pad_binds_deadzone(&kVmuGbaPadSpec, path.c_str(), "lo"), 0);
  EXPECT_EQ(vmu_pad_binds_deadzone(&kVmuGbaPadSpec, path.c_str(), "nobody"), 20);
  EXPECT_EQ(vmu_pad_binds_deadzone(&kVmuGbaPadSpec, path.c_str(), nullptr), 20);
  // The default comes from the spec, so without a spec the answer is 0.
  EXPECT_EQ(vmu_pad_binds_deadzone(nullptr, path.c_str(), "hi"), 0);
}

TEST_F(PadBinds, ChangingFunctionsFollowTheirNamingAndDeadzoneRules) {
  const std::string path = file("change.ini");
  const char* p = path.c_str();
  const VmuPadSpec* spec = &kVmuGbaPadSpec;
  char name[64];
  // Ignores the result and relies on the buffer being emptied when there is no name.
  auto name_of = [&](const char* guid) {
    vmu_pad_binds_name(spec, p, guid, name, sizeof name);
    return std::string(name);
  };

  // The general name "Gamepad" is not stored, but the call still creates the map, and the deadzone
  // of -1 leaves the default of 20.
  EXPECT_EQ(vmu_pad_binds_remember(spec, p, "g1", "Gamepad", -1), 1);
  EXPECT_EQ(name_of("g1"), "");
  EXPECT_EQ(vmu_pad_binds_deadzone(spec, p, "g1"), 20);
  EXPECT_EQ(vmu_pad_binds_remember(spec, p, "g1", "Real Pad", 150), 1);
  EXPECT_EQ(name_of("g1"), "Real Pad");
  EXPECT_EQ(vmu_pad_binds_deadzone(spec, p, "g1"), 100);

  // A name the user chose is not replaced by the controller's own.
  EXPECT_EQ(vmu_pad_binds_rename(spec, p, "g1", "Mine"), 1);
  // Only the name is protected: the deadzone of 7 is taken over by the same call.
  EXPECT_EQ(vmu_pad_binds_remember(spec, p, "g1", "Real Pad", 7), 1);
  EXPECT_EQ(name_of("g1"), "Mine");
  EXPECT_EQ(vmu_pad_binds_name_is_custom(spec, p, "g1"), 1);
  EXPECT_EQ(vmu_pad_binds_deadzone(spec, p, "g1"), 7);

  // An empty name keeps "Mine" but the flag is still cleared. The deadzone of -3 replaces the 7
  // with the default of 20, unlike a negative number in a file, which becomes 0.
  EXPECT_EQ(vmu_pad_binds_save_profile(spec, p, "g1", "", 0, -3), 1);
  EXPECT_EQ(name_of("g1"), "Mine");
  EXPECT_EQ(vmu_pad_binds_name_is_custom(spec, p, "g1"), 0);
  EXPECT_EQ(vmu_pad_binds_deadzone(spec, p, "g1"), 20);

  // Binding: SDL's button and axis names, "axis" for an axis SDL cannot name,
  // and any other type unbinds (the label then falls back).
  struct Bind {
    int action, type, index, sign;
    const char* label;
  };
  // Type 1 is a button and 2 an axis, where only the sign of the last number matters: -7 gives
  // "lefty-". Unbinding action 4 shows "a" again through the fallback. Button 99 has no SDL name
  // and leaves action 13 unbound, and as an alternate it has no default to fall back on.
  const Bind binds[] = {
      {0, 1, 11, 0, "dpup"},    {10, 2, 0, 1, "leftx+"}, {11, 2, 1, -7, "lefty-"},
      {12, 2, 99, -1, "axis-"}, {4, 0, 3, 0, "a"},       {13, 1, 99, 0, "(unbound)"},
  };
  for (const Bind& b : binds) {
    SCOPED_TRACE(b.label);
    EXPECT_EQ(vmu_pad_binds_set(spec, p, "g1", b.action, b.type, b.index, b.sign), 1);
    EXPECT_EQ(label(path, "g1", b.action), b.label);
  }
  // The label for this action reads "a", but the file must record the missing binding itself, not
  // the fallback.
  EXPECT_NE(read(path).find("a           = none\n"), std::string::npos);
  // 20 is one past the last action; the line below it shows that a change needs a GUID, since the
  // default profile is not changed this way.
  EXPECT_EQ(vmu_pad_binds_set(spec, p, "g1", 20, 1, 0, 0), 0);
  EXPECT_EQ(vmu_pad_binds_set(spec, p, "", 0, 1, 0, 0), 0);

  EXPECT_EQ(vmu_pad_binds_reset(spec, p, "g1"), 1);
  // Reset clears the alternate bound above to "leftx+" and gives "a" its own binding back, while
  // the name stays.
  EXPECT_EQ(label(path, "g1", 10), "(unbound)");
  EXPECT_EQ(label(path, "g1", 4), "a");
  EXPECT_EQ(name_of("g1"), "Mine");

  // A refused rename must not leave an empty map behind, which the count of 1 confirms.
  EXPECT_EQ(vmu_pad_binds_rename(spec, p, "g2", ""), 0);
  EXPECT_EQ(vmu_pad_binds_known_count(spec, p), 1);
  EXPECT_EQ(vmu_pad_binds_delete(spec, p, "g2"), 0);
  EXPECT_EQ(vmu_pad_binds_delete(spec, p, "g1"), 1);
  EXPECT_EQ(vmu_pad_binds_known_count(spec, p), 0);

  // The file holds what the store holds.
  EXPECT_EQ(vmu_pad_binds_save_profile(spec, p, "g5", "Five", 1, 42), 1);
  vmu_pad_binds_init(spec, p);
  EXPECT_EQ(name_of("g5"), "Five");
  EXPECT_EQ(vmu_pad_binds_name_is_custom(spec, p, "g5"), 1);
  EXPECT_EQ(vmu_pad_binds_deadzone(spec, p, "g5"), 42);
}

TEST_F(PadBinds, AnUnreadableFileIsNeverOverwritten) {
  const std::string text = "[Other]\nx = 1\n[mapping]\na = x\n";
  const std::string path = file("locked.ini", text);
  // Stands for a file that exists but cannot be read just now, which must not be treated like a
  // missing file that may be created.
  ops_.read_fails = std::make_error_code(std::errc::device_or_resource_busy);
  testing::internal::CaptureStderr();
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  EXPECT_EQ(label(path, "", 4), "a");  // defaults in memory
  // The result is 1 because the change is made in memory; only the write to disk is held back.
  EXPECT_EQ(vmu_pad_binds_set(&kVmuGbaPadSpec, path.c_str(), kGuid, 4, 1, 1, 0), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(path), text);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  const std::string refused =
      "[pad_binds] cannot read " + path + " (Device or resource busy); left unchanged\n";
  // One message comes from init and one from set, each of which tried to reach the file; the label
  // call between them adds none.
  EXPECT_EQ(err, refused + refused);

  // Once the file reads again, it is loaded as it stands.
  ops_.read_fails = {};
  vmu_pad_binds_init(&kVmuGbaPadSpec, path.c_str());
  // Loading replaces what was in memory, so the defaults used during the failure are gone.
  EXPECT_EQ(label(path, "", 4), "x");
  EXPECT_EQ(read(path), text);
}

TEST_F(PadBinds, HeaderMarkerKeysAndKeyWidthOfTheSpec) {
  // No foreign line: the header stands in for them. Keys narrower than the
  // width are padded, longer ones are not cut.
  const std::string fresh = file("fresh.ini");
  vmu_pad_binds_init(&kTestSpec, fresh.c_str());
  // There is no [gamepads] section without a named controller, and the text ends with the blank
  // line that closes a section.
  EXPECT_EQ(read(fresh), "# test pad\n[mapping]\nnorth  = dpup\nsouth  = dpdown\nfire   = none\n\n");
  EXPECT_EQ(label(fresh, "", 2, &kTestSpec), "(unbound)");
  EXPECT_EQ(vmu_pad_binds_deadzone(&kTestSpec, fresh.c_str(), "x"), 35);

  // A file without a marker line is rewritten on load; one with it is not.
  const std::string unmarked = file("unmarked.ini", "[mapping]\nfire = a\n");
  vmu_pad_binds_init(&kTestSpec, unmarked.c_str());
  EXPECT_EQ(read(unmarked), "# test pad\n[mapping]\nnorth  = dpup\nsouth  = dpdown\nfire   = a\n\n");
  const std::string marked_text = "  version = 2\n[mapping]\nfire = a\n";
  const std::string marked = file("marked.ini", marked_text);
  vmu_pad_binds_init(&kTestSpec, marked.c_str());
  // Blanks before the marker key do not matter, and the unpadded text shows that the file was left
  // alone.
  EXPECT_EQ(read(marked), marked_text);
  EXPECT_EQ(label(marked, "", 2, &kTestSpec), "a");
}

TEST_F(PadBinds, AFifthSpecGetsNoStore) {
  korvane::test::in_child("KORVANE_PAD_BINDS_TEST", nullptr, [this] {
    // The copies are equal in content but differ in address, and a store belongs to the address of
    // its spec, so each copy claims its own.
    static const VmuPadSpec specs[5] = {kVmuGbaPadSpec, kVmuGbaPadSpec, kVmuGbaPadSpec, kVmuGbaPadSpec,
                                        kVmuGbaPadSpec};
    const std::string path = file("fifth.ini");
    for (int i = 0; i < 4; ++i) vmu_pad_binds_init(&specs[i], path.c_str());
    // Removed after the first four created it, so that the last check can show the fifth spec
    // writes nothing.
    fs::remove(path);
    testing::internal::CaptureStderr();
    vmu_pad_binds_init(&specs[4], path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "[pad_binds] no free store for spec %p \xE2\x80\x94 raise VMU_PAD_MAX_STORES\n",
                  static_cast<const void*>(&specs[4]));
    EXPECT_EQ(err, expected);
    // Without a store not even the spec's default "dpup" is given for action 0, while the deadzone
    // below still comes from the spec.
    EXPECT_EQ(label(path, "", 0, &specs[4]), "(unbound)");
    EXPECT_EQ(vmu_pad_binds_deadzone(&specs[4], path.c_str(), kGuid), 20);
    EXPECT_EQ(vmu_pad_binds_set(&specs[4], path.c_str(), kGuid, 0, 1, 0, 0), 0);
    EXPECT_EQ(vmu_pad_binds_known_count(&specs[4], path.c_str()), 0);
    EXPECT_FALSE(fs::exists(path));
    // The child ends without TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  });
}

TEST(PadBindsPath, SiblingPathTakesTheDirectoryOfTheBase) {
  struct Case {
    const char* base;
    const char* file;
    int size;
    const char* out;
  };
  // The directory ends at the last separator of either kind: the second path is cut at a backslash
  // and the third at a slash. Without a separator, or without a base, the file name stands alone.
  // A size of 8 leaves room for seven characters, "/opt/ga", and the terminator.
  const Case cases[] = {
      {"/opt/game/korvane", "input.ini", 64, "/opt/game/input.ini"},
      {"C:\\games\\dir/sub\\korvane.exe", "input.ini", 64, "C:\\games\\dir/sub\\input.ini"},
      {"C:/games\\dir/korvane.exe", "input.ini", 64, "C:/games\\dir/input.ini"},
      {"korvane", "input.ini", 64, "input.ini"},
      {nullptr, "input.ini", 64, "input.ini"},
      {"/opt/game/korvane", "", 64, ""},
      {"/opt/game/korvane", nullptr, 64, ""},
      {"/opt/game/korvane", "input.ini", 8, "/opt/ga"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // The starting text makes sure that an expected empty result was really written.
    char out[64] = "sentinel";
    vmu_pad_binds_sibling_path(c.base, c.file, out, c.size);
    EXPECT_STREQ(out, c.out);
  }
}

}  // namespace
