/*
 * Tests how mod state is saved and restored at three levels: the provider registry, the save-state
 * container that carries its catalog as a last section, and the sidecar slot files. A small
 * counter acts as the provider, and switches on it cause the failures. Data goes from the provider
 * through serialize into catalog bytes, which preflight must accept before restore applies them.
 * Many cases take a valid image, change a few bytes and compare the exact error text, which also
 * fixes the order of the checks. Failed operations are expected to leave outputs, providers and
 * earlier files as they were.
 */
#include "persist/mod_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "persist/snapshot.h"
#include "runtime_iface/runtime_iface.h"
#include "support/child_process.h"

namespace korvane::debug {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Little-endian, like the formats under test. The four bytes must already exist in v, because
// nothing here grows it.
void put_u32(Bytes& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
// The top byte is widened before its shift; as a plain int, a value of 0x80 or more shifted by 24
// would run into the sign bit.
uint32_t get_u32(const Bytes& v, size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

// ---- The test provider ------------------------------------------------------

// A counter whose payload is its value as one u32. The switches make the
// variants a provider might be: one that cannot serialize, one that checks a
// payload without reading it whole, one with its own message, one whose
// restore reads past its payload.
struct Counter {
  uint32_t value = 0;
  bool fail_serialize = false;
  bool leave_byte_unread = false;
  bool huge_payload = false;
  // Setting this is enough to make preflight fail with the text. In serialize it has an effect
  // only together with fail_serialize.
  const char* own_message = nullptr;
  bool restore_overreads = false;
};

// On failure the error string stays untouched unless own_message is set, which lets the tests tell
// a provider's message from one added by its caller.
bool counter_serialize(void* context, base::SnapshotWriter& w, std::string* error) {
  Counter& c = *static_cast<Counter*>(context);
  if (c.fail_serialize) {
    if (c.own_message != nullptr && error != nullptr) *error = c.own_message;
    return false;
  }
  w.u32(c.value);
  // Makes the payload exactly one byte larger than the limit, the smallest size that must be
  // refused.
  if (c.huge_payload) w.data.resize(ModStateRegistry::kMaxPayloadBytes + 1);
  return true;
}

// Returns true without asking whether the reads succeeded. A payload that is too short or too long
// is thus left for the registry to notice from the state of the reader.
bool counter_preflight(void* context, base::SnapshotReader& r, std::string* error) {
  Counter& c = *static_cast<Counter*>(context);
  if (c.own_message != nullptr) {
    if (error != nullptr) *error = c.own_message;
    return false;
  }
  if (c.leave_byte_unread) {
    // Takes 2 + 1 of the 4 payload bytes, so one is left over.
    r.u16();
    r.u8();
    return true;
  }
  r.u32();
  return true;
}

// Has no return value, so a failed read can show only in the reader. With restore_overreads the
// extra byte lies past the 4-byte payload, although the same payload passes counter_preflight.
void counter_restore(void* context, base::SnapshotReader& r) {
  Counter& c = *static_cast<Counter*>(context);
  c.value = r.u32();
  if (c.restore_overreads) r.u8();
}

// The provider holds bare pointers. The Counter must outlive each call made through the registry,
// while the id text has to live only until registration, where it is copied.
ModStateProvider counter_provider(Counter* c, const char* id = "counter", uint32_t schema = 3) {
  ModStateProvider p;
  p.id = id;
  p.schema = schema;
  p.context = c;
  p.serialize = counter_serialize;
  p.preflight = counter_preflight;
  p.restore = counter_restore;
  return p;
}

// Serializing also closes the registry, so providers have to be registered before this is called.
Bytes catalog_of(const ModStateRegistry& registry) {
  base::SnapshotWriter w;
  std::string error;
  EXPECT_TRUE(registry.serialize(w, &error)) << error;
  return w.take();
}

// Runs preflight over `bytes`; "" when it passed, else its message.
std::string preflight(const ModStateRegistry& registry, const Bytes& bytes) {
  base::SnapshotReader r(bytes.data(), bytes.size());
  std::string error;
  return registry.preflight(r, &error) ? "" : error;
}

// ---- Registry ---------------------------------------------------------------

TEST(ModStateRegistry, ProviderIdsAreLowerCaseTextOfOneTo64Bytes) {
  Counter c;
  const std::string id64(64, 'x');
  const std::string id65(65, 'x');
  struct Case {
    // nullopt becomes a null id pointer below, a separate case from the empty string.
    std::optional<std::string> id;
    bool accepted;
  };
  const Case cases[] = {
      {"a", true},   {"mod.x-1_y", true},   {id64, true},   {"7up", true},  {"A", false},
      {"aB", false}, {"_a", false},         {".a", false},  {"-a", false},  {id65, false},
      {"", false},   {std::nullopt, false}, {"a b", false}, {"a/b", false}, {"caf\xC3\xA9", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id.value_or("(null)"));
    ModStateRegistry registry;
    std::string error;
    // One Counter can back many providers here, because registration does not call the callbacks
    // and just the id matters.
    ModStateProvider p = counter_provider(&c, k.id ? k.id->c_str() : nullptr);
    EXPECT_EQ(registry.register_provider(p, &error), k.accepted);
    EXPECT_EQ(error, k.accepted ? "" : "mod state: invalid provider registration");
    EXPECT_EQ(registry.provider_count(), k.accepted ? 1u : 0u);
  }

  // Every callback is required.
  for (int missing = 0; missing < 3; ++missing) {
    ModStateRegistry registry;
    ModStateProvider p = counter_provider(&c);
    if (missing == 0) p.serialize = nullptr;
    if (missing == 1) p.preflight = nullptr;
    if (missing == 2) p.restore = nullptr;
    std::string error;
    EXPECT_FALSE(registry.register_provider(p, &error));
    EXPECT_EQ(error, "mod state: invalid provider registration");
  }
}

TEST(ModStateRegistry, RegistrationChecksComeInOrderAndAFailureChangesNothing) {
  Counter c;
  std::vector<std::string> ids;
  // One id more than the registry takes, so ids[32] is a valid name that can fail for no reason
  // but the limit.
  for (int i = 0; i < 33; ++i) ids.push_back("p" + std::to_string(i));

  ModStateRegistry registry;
  std::string error;
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(registry.register_provider(counter_provider(&c, ids[i].c_str()), &error));
  // The registry owns its copies of the ids.
  ids[0] = "changed";
  EXPECT_EQ(registry.entries[0].id, "p0");

  // Full: the limit is reported before the id is even looked at.
  EXPECT_FALSE(registry.register_provider(counter_provider(&c, ids[32].c_str()), &error));
  EXPECT_EQ(error, "mod state: provider limit reached");
  EXPECT_FALSE(registry.register_provider(counter_provider(&c, "BAD"), &error));
  EXPECT_EQ(error, "mod state: provider limit reached");

  ModStateRegistry small;
  ASSERT_TRUE(small.register_provider(counter_provider(&c, "twin"), &error));
  // The schema differs (9 against 3) and the registration is still a duplicate: the id alone
  // identifies a provider.
  EXPECT_FALSE(small.register_provider(counter_provider(&c, "twin", 9), &error));
  EXPECT_EQ(error, "mod state: duplicate provider id");
  EXPECT_EQ(small.provider_count(), 1u);

  // Closed wins over every other check, after serialize and after preflight,
  // even a preflight that failed.
  ModStateRegistry after_serialize;
  base::SnapshotWriter w;
  EXPECT_TRUE(after_serialize.serialize(w, &error));
  EXPECT_FALSE(after_serialize.register_provider(counter_provider(&c, "BAD"), &error));
  EXPECT_EQ(error, "mod state: registration is closed after first snapshot");
  ModStateRegistry after_preflight;
  // Format 2 with a count of 0. The check fails, yet the attempt alone is enough to close
  // registration.
  EXPECT_EQ(preflight(after_preflight, {2, 0, 0, 0, 0, 0, 0, 0}),
            "mod state: catalog format or provider count mismatch");
  EXPECT_FALSE(after_preflight.register_provider(counter_provider(&c), &error));
  EXPECT_EQ(error, "mod state: registration is closed after first snapshot");
  // Restoring does not close it.
  ModStateRegistry after_restore;
  // Format 1 and a count of 0, both little-endian u32 values, which is the complete catalog of a
  // registry without providers.
  const Bytes empty = {1, 0, 0, 0, 0, 0, 0, 0};
  base::SnapshotReader r(empty.data(), empty.size());
  EXPECT_TRUE(after_restore.restore(r, &error));
  EXPECT_TRUE(after_restore.register_provider(counter_provider(&c), &error));
}

TEST(ModStateRegistry, AnEmptyRegistryAcceptsOnlyTheEmptyCatalog) {
  ModStateRegistry registry;
  const Bytes empty = catalog_of(registry);
  EXPECT_EQ(empty, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  struct Case {
    Bytes bytes;
    const char* message;
  };
  // The header is two u32 values. Seven bytes cut the count short and give the same message as a
  // wrong format or count, while a ninth byte is reported as trailing data.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, ""},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0}, "mod state: trailing data in MODS section"},
      {{1, 0, 0, 0, 1, 0, 0, 0}, "mod state: catalog format or provider count mismatch"},
      {{2, 0, 0, 0, 0, 0, 0, 0}, "mod state: catalog format or provider count mismatch"},
      {{1, 0, 0, 0, 0, 0, 0}, "mod state: catalog format or provider count mismatch"},
      {{}, "mod state: catalog format or provider count mismatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(preflight(registry, k.bytes), k.message);
  }
}

TEST(ModStateRegistry, CatalogSurgeryIsCaughtBeforeAnyProviderSeesIt) {
  Counter c;
  // Four different bytes, so a payload written in the wrong byte order or at the wrong offset
  // would not read back equal.
  c.value = 0x11223344;
  ModStateRegistry registry;
  ASSERT_TRUE(registry.register_provider(counter_provider(&c), nullptr));
  const Bytes valid = catalog_of(registry);
  // format, count, u16 7, "counter", u32 schema 3, u32 length 4, payload.
  ASSERT_EQ(valid.size(), 8u + 2 + 7 + 4 + 4 + 4);
  EXPECT_EQ(get_u32(valid, 8 + 2 + 7 + 4), 4u);
  EXPECT_EQ(get_u32(valid, valid.size() - 4), 0x11223344u);
  // The 8-byte header, the u16 id length and the 7 letters of "counter" come first: 8 + 2 + 7 =
  // 17. The u32 schema then puts the length at 21 and the payload at 25.
  constexpr size_t kSchema = 17;
  constexpr size_t kLength = 21;

  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    const char* message;
  };
  // Byte 8 is the low byte of the id length and byte 10 the first letter of the id. Where the id
  // is cut, 15 bytes remain, so a length of 7 has 5 letters behind it. Where the length is cut, 2
  // of its 4 bytes remain.
  const Case cases[] = {
      {"unchanged", [](Bytes&) {}, ""},
      {"one byte appended", [](Bytes& b) { b.push_back(0); }, "mod state: trailing data in MODS section"},
      {"count of 2", [](Bytes& b) { b[4] = 2; }, "mod state: catalog format or provider count mismatch"},
      {"id length 65", [](Bytes& b) { b[8] = 65; }, "mod state: invalid provider id in snapshot"},
      {"id length past the end", [](Bytes& b) { b.resize(8 + 2 + 5); },
       "mod state: invalid provider id in snapshot"},
      {"record cut in its length", [](Bytes& b) { b.resize(kLength + 2); },
       "mod state: invalid provider payload length"},
      {"payload cut short", [](Bytes& b) { b.pop_back(); }, "mod state: invalid provider payload length"},
      {"payload length 4,194,305 with a wrong id",
       [](Bytes& b) {
         // Two faults at once: the message shows that the payload length is checked before the id
         // is compared.
         b[10] = 'X';
         put_u32(b, kLength, 4194305);
       },
       "mod state: invalid provider payload length"},
      {"another id", [](Bytes& b) { b[10] = 'k'; }, "mod state: provider catalog/schema mismatch"},
      {"another schema", [](Bytes& b) { b[kSchema] = 4; }, "mod state: provider catalog/schema mismatch"},
      {"payload of 3 bytes",
       [](Bytes& b) {
         // The length and the bytes are shortened together, so the record itself is consistent.
         // The refusal comes from the provider reading 4 bytes out of 3.
         put_u32(b, kLength, 3);
         b.pop_back();
       },
       "mod state: provider payload rejected"},
      {"payload of 5 bytes, one left unread",
       [](Bytes& b) {
         // Again a consistent record, now with 5 bytes of which the provider reads 4. The extra
         // byte belongs to the payload, so it is not reported as trailing data.
         put_u32(b, kLength, 5);
         b.push_back(0);
       },
       "mod state: provider payload rejected"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Edited on a fresh copy, so that damage from one case does not carry over to the next.
    Bytes bytes = valid;
    k.edit(bytes);
    EXPECT_EQ(preflight(registry, bytes), k.message);
  }
}

TEST(ModStateRegistry, ProvidersDecideWithinTheirOwnRecord) {
  Counter first;
  Counter second;
  ModStateRegistry registry;
  // Registration order is the record order in the catalog, so a refusal by "second" comes after
  // "first" has accepted its record.
  ASSERT_TRUE(registry.register_provider(counter_provider(&first, "first"), nullptr));
  ASSERT_TRUE(registry.register_provider(counter_provider(&second, "second"), nullptr));
  const Bytes catalog = catalog_of(registry);

  // A preflight that returns true but leaves a byte unread is refused with
  // the registry's message; a provider's own message stands.
  second.leave_byte_unread = true;
  EXPECT_EQ(preflight(registry, catalog), "mod state: provider payload rejected");
  second.leave_byte_unread = false;
  second.own_message = "second: save from a newer version";
  EXPECT_EQ(preflight(registry, catalog), "second: save from a newer version");
  second.own_message = nullptr;

  // Restore applies every record in order.
  first.value = 1;
  second.value = 2;
  base::SnapshotWriter w;
  ASSERT_TRUE(registry.serialize(w, nullptr));
  // Clearing both values makes sure that the 1 and 2 seen below come from the catalog.
  first.value = second.value = 0;
  base::SnapshotReader r(w.data.data(), w.data.size());
  std::string error;
  EXPECT_TRUE(registry.restore(r, &error)) << error;
  EXPECT_EQ(first.value, 1u);
  EXPECT_EQ(second.value, 2u);
}

TEST(ModStateRegistry, SerializeFailuresReportTheProviderOrTheSizeLimit) {
  Counter c;
  ModStateRegistry registry;
  ASSERT_TRUE(registry.register_provider(counter_provider(&c), nullptr));
  // The writer is shared by the failing calls; its contents are not examined, just the result and
  // the message.
  base::SnapshotWriter w;
  std::string error = "untouched";
  c.fail_serialize = true;
  EXPECT_FALSE(registry.serialize(w, &error));
  EXPECT_EQ(error, "untouched");  // the registry adds no message of its own
  c.own_message = "counter: busy";
  EXPECT_FALSE(registry.serialize(w, &error));
  EXPECT_EQ(error, "counter: busy");
  c.fail_serialize = false;
  c.own_message = nullptr;
  c.huge_payload = true;
  EXPECT_FALSE(registry.serialize(w, &error));
  EXPECT_EQ(error, "mod state: provider payload too large");
}

TEST(ModStateRegistry, ARestoreThatBreaksItsContractEndsTheProcess) {
  // The threadsafe style starts the test binary again for the death test, so the lines above
  // EXPECT_DEATH run a second time in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Counter c;
  ModStateRegistry registry;
  ASSERT_TRUE(registry.register_provider(counter_provider(&c), nullptr));
  const Bytes catalog = catalog_of(registry);
  // Shows that the bytes are acceptable, so the death below is caused by the restore callback and
  // not by the catalog.
  EXPECT_EQ(preflight(registry, catalog), "");
  c.restore_overreads = true;
  EXPECT_DEATH(
      {
        base::SnapshotReader r(catalog.data(), catalog.size());
        registry.restore(r, nullptr);
      },
      "provider counter rejected on restore");
}

TEST(ModStateRegistry, TheGlobalRegistryClosesForTheLifeOfTheProcess) {
  // The global registry cannot be reopened, so closing it in this process would break later tests
  // that register with it. The child process takes that effect with it when it ends.
  korvane::test::in_child("KORVANE_MOD_STATE_TEST", nullptr, [] {
    Counter c;
    std::string error;
    EXPECT_TRUE(register_mod_state_provider(counter_provider(&c), &error)) << error;
    EXPECT_EQ(&global_mod_state_registry(), &global_mod_state_registry());
    EXPECT_EQ(global_mod_state_registry().provider_count(), 1u);
    base::SnapshotWriter w;
    EXPECT_TRUE(global_mod_state_registry().serialize(w, &error));
    EXPECT_FALSE(register_mod_state_provider(counter_provider(&c, "late"), &error));
    EXPECT_EQ(error, "mod state: registration is closed after first snapshot");
  });
}

// ---- Through the save-state container ---------------------------------------

class ModStateRegistryContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    rom_.assign(0x1000, 0x5A);
    // A register file a run could have left: states with another are refused.
    g_cpu = ArmCpuState{};
    g_cpu.cpsr = 0x1F;
    g_cpu.R[15] = 0x08000000;
    bus_ = std::make_unique<gba::GbaBus>();
    ppu_ = std::make_unique<gba::GbaPpu>();
    bus_->set_rom(rom_.data(), rom_.size());
    ctx_.bus = bus_.get();
    ctx_.ppu = ppu_.get();
    ctx_.mods = &registry_;
  }
  Bytes save() {
    Bytes out;
    std::string error;
    EXPECT_TRUE(save_state_bytes(&out, ctx_, &error)) << error;
    return out;
  }

  Bytes rom_;
  std::unique_ptr<gba::GbaBus> bus_;
  std::unique_ptr<gba::GbaPpu> ppu_;
  ModStateRegistry registry_;
  SnapshotContext ctx_;
};

TEST_F(ModStateRegistryContainer, ModStateRegistryRestoresTheCounterFromASavedState) {
  Counter c;
  c.value = 41;
  ASSERT_TRUE(registry_.register_provider(counter_provider(&c), nullptr));
  const Bytes state = save();
  // Nine sections, the catalog last.
  EXPECT_EQ(get_u32(state, 48), 9u);
  const Bytes catalog = catalog_of(registry_);
  ASSERT_GE(state.size(), catalog.size() + 8);
  // A section is a u32 tag, a u32 length and its data. As the catalog comes last, its section
  // starts 8 bytes before it: a 29-byte catalog puts the tag at state.size() - 37.
  const size_t mods_at = state.size() - catalog.size() - 8;
  EXPECT_EQ(get_u32(state, mods_at), kTagMods);
  EXPECT_EQ(get_u32(state, mods_at + 4), catalog.size());
  EXPECT_TRUE(std::equal(catalog.begin(), catalog.end(), state.begin() + static_cast<long>(mods_at) + 8));

  // Differs from the saved 41, so the load has something to put back.
  c.value = 99;
  std::string error;
  EXPECT_TRUE(load_state_bytes(state.data(), state.size(), ctx_, &error)) << error;
  EXPECT_EQ(c.value, 41u);

  // A state without the catalog is refused while providers are registered,
  // and a catalog the provider refuses stops the load before anything changes.
  ModStateRegistry none;
  ctx_.mods = &none;
  const Bytes plain = save();
  EXPECT_EQ(get_u32(plain, 48), 8u);
  ctx_.mods = &registry_;
  EXPECT_FALSE(load_state_bytes(plain.data(), plain.size(), ctx_, &error));
  EXPECT_EQ(error, "snapshot: missing MODS section for active mod catalog");
  // Makes preflight refuse the state that loaded a moment ago. The value is still 7 and not 41, so
  // the refusal came before the restore callback ran.
  c.leave_byte_unread = true;
  c.value = 7;
  EXPECT_FALSE(load_state_bytes(state.data(), state.size(), ctx_, &error));
  EXPECT_EQ(error, "snapshot: mod state: provider payload rejected");
  EXPECT_EQ(c.value, 7u);
}

TEST_F(ModStateRegistryContainer, ModStateRegistryFailingSerializeFailsTheSaveAndKeepsTheBuffer) {
  Counter c;
  // No own_message is set, so the provider gives no reason and the container's text is what the
  // caller gets.
  c.fail_serialize = true;
  ASSERT_TRUE(registry_.register_provider(counter_provider(&c), nullptr));
  // Known contents, to show that a failed save does not clear or partly fill the caller's buffer.
  Bytes out = {1, 2, 3};
  std::string error;
  EXPECT_FALSE(save_state_bytes(&out, ctx_, &error));
  EXPECT_EQ(error, "snapshot: MODS serialize failed");
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST_F(ModStateRegistryContainer, ModStateRegistryLoadAbortsWhenARestoreFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Counter c;
  ASSERT_TRUE(registry_.register_provider(counter_provider(&c), nullptr));
  const Bytes state = save();
  // Set after the save, and not looked at by preflight, so the load gets as far as the restore
  // callback before it fails.
  c.restore_overreads = true;
  EXPECT_DEATH(load_state_bytes(state.data(), state.size(), ctx_, nullptr), "rejected on restore");
}

// ---- Sidecar slots ----------------------------------------------------------

// The standard reflected CRC-32, from its own table, so the file's checksum
// is checked against something other than the code under test.
uint32_t reference_crc32(const Bytes& bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t v = i;
      // One step per bit of the index, lowest bit first: a set bit shifts out and folds in the
      // reflected polynomial, a clear bit just shifts.
      for (int k = 0; k < 8; ++k) v = (v & 1) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
      t[i] = v;
    }
    return t;
  }();
  // The register starts as all ones and is inverted at the end, as the standard CRC-32 requires.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Gives a test its own temporary folder, removed with its contents afterwards. The "mods" folder
// inside it is not created here, so the first write has to create it.
class ModStateSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvane-mod-sidecar-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why pattern is a mutable string that
    // holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = (root_ / "mods").string();
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path(const char* name) const { return (fs::path(dir_) / name).string(); }
  // A missing file gives empty Bytes, the same as an empty one, so callers check the size or
  // contents.
  static Bytes read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write_file(const std::string& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // "" when the read passed with `expected`, else the message.
  std::string read_slot(const std::string& identity, const Bytes& expected, const std::string& dir = "") {
    // The marker byte shows whether a failed read wrote to the output. A successful read must
    // replace it, even when the expected payload is empty.
    Bytes payload = {0xEE};
    std::string error;
    if (!read_mod_state_slot(dir.empty() ? dir_ : dir, "Slot_01", identity, &payload, &error)) {
      EXPECT_EQ(payload, Bytes{0xEE}) << "a failed read left the output alone";
      return error;
    }
    EXPECT_EQ(payload, expected);
    return "";
  }

  fs::path root_;
  std::string dir_;
};

TEST_F(ModStateSidecar, SlotKeysAreFoldedAndChecked) {
  struct Case {
    std::string key;
    const char* result;  // the folded key, or the message
  };
  // The order of the checks shows in the messages. "../x" starts with a bad character but is
  // reported for unsafe characters, so that check comes before the one on the first character. The
  // longest key has 48 characters.
  const Case cases[] = {
      {"Slot_01", "slot_01"},
      {"9-LIVES", "9-lives"},
      {std::string(48, 'k'), "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},
      {"slot.01", "mod state: slot key contains unsafe characters"},
      {"slot 01", "mod state: slot key contains unsafe characters"},
      {"slot\xC3\xA9", "mod state: slot key contains unsafe characters"},
      {"../x", "mod state: slot key contains unsafe characters"},
      {"a\\b", "mod state: slot key contains unsafe characters"},
      {"-a", "mod state: slot key must start alphanumeric"},
      {"_a", "mod state: slot key must start alphanumeric"},
      {"", "mod state: invalid slot key"},
      {std::string(49, 'k'), "mod state: invalid slot key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    std::string out = "untouched";
    std::string error;
    if (canonical_mod_slot_key(k.key, &out, &error)) {
      EXPECT_EQ(out, k.result);
    } else {
      EXPECT_EQ(error, k.result);
      EXPECT_EQ(out, "untouched");
    }
  }
  std::string error;
  EXPECT_FALSE(canonical_mod_slot_key("slot", nullptr, &error));
  EXPECT_EQ(error, "mod state: invalid slot key");
}

TEST_F(ModStateSidecar, ASlotFileHasTheExactLayoutAndReadsBack) {
  std::string error;
  ASSERT_TRUE(write_mod_state_slot(dir_, "Slot_01", "id", bytes_of("abc"), &error)) << error;
  const Bytes file = read_file(path("slot_01.mods"));
  // A 24-byte header, then 2 bytes of identity and 3 of payload. The header holds 8 bytes of
  // magic, then u32 values for version (at 8), identity length (12), payload length (16) and CRC
  // (20).
  ASSERT_EQ(file.size(), 29u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "GBAMODS1");
  EXPECT_EQ(get_u32(file, 8), 1u);
  EXPECT_EQ(get_u32(file, 12), 2u);
  EXPECT_EQ(get_u32(file, 16), 3u);
  EXPECT_EQ(std::string(file.begin() + 24, file.end()), "idabc");
  Bytes zeroed = file;
  // The checksum covers the whole file with its own four bytes taken as zero, so they are cleared
  // before the reference is computed.
  put_u32(zeroed, 20, 0);
  EXPECT_EQ(get_u32(file, 20), reference_crc32(zeroed));
  // The temporary file must be gone after a successful write, and a first write has no older slot
  // to keep as a backup.
  EXPECT_FALSE(fs::exists(path("slot_01.tmp")));
  EXPECT_FALSE(fs::exists(path("slot_01.bak")));
  EXPECT_EQ(read_slot("id", bytes_of("abc")), "");

  // The largest identity with an empty payload.
  const std::string identity(256, 'i');
  ASSERT_TRUE(write_mod_state_slot(dir_, "big", identity, {}, &error)) << error;
  // 24 + 256 + 0 = 280 bytes. The refused writes below must leave this size unchanged.
  EXPECT_EQ(fs::file_size(path("big.mods")), 280u);
  Bytes payload = {1};
  EXPECT_TRUE(read_mod_state_slot(dir_, "BIG", identity, &payload, &error)) << error;
  EXPECT_TRUE(payload.empty());
  EXPECT_FALSE(write_mod_state_slot(dir_, "big", identity + "i", {}, &error));
  EXPECT_EQ(error, "mod state: sidecar identity or payload too large");
  EXPECT_FALSE(write_mod_state_slot(dir_, "big", "id", Bytes(kSidecarMaxPayloadBytes + 1), &error));
  EXPECT_EQ(error, "mod state: sidecar identity or payload too large");
  EXPECT_EQ(read_file(path("big.mods")).size(), 280u);
}

TEST_F(ModStateSidecar, ADamagedSlotFileFallsBackToTheBackup) {
  std::string error;
  ASSERT_TRUE(write_mod_state_slot(dir_, "Slot_01", "id", bytes_of("first"), &error)) << error;
  // The second write moves the first file to slot_01.bak, which gives the cases below a known
  // payload to fall back to.
  ASSERT_TRUE(write_mod_state_slot(dir_, "Slot_01", "id", bytes_of("second"), &error)) << error;
  EXPECT_EQ(read_slot("id", bytes_of("second")), "");
  const Bytes good = read_file(path("slot_01.mods"));
  ASSERT_EQ(good.size(), 24u + 2 + 6);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;  // null: remove the slot file
  };
  // Each edit breaks one property of the good file. With a payload length of 5 there are still 6
  // bytes, so the lengths in the header must match the file size exactly.
  const Case cases[] = {
      {"slot file removed", nullptr},
      {"one byte appended", [](Bytes& b) { b.push_back(0); }},
      {"one payload byte flipped", [](Bytes& b) { b.back() ^= 0x01; }},
      {"CRC changed", [](Bytes& b) { b[20] ^= 0x80; }},
      {"version 2", [](Bytes& b) { b[8] = 2; }},
      {"magic changed", [](Bytes& b) { b[7] = '2'; }},
      {"payload length one short", [](Bytes& b) { put_u32(b, 16, 5); }},
      {"identity length 257", [](Bytes& b) { put_u32(b, 12, 257); }},
      {"cut inside the header", [](Bytes& b) { b.resize(23); }},
      {"empty", [](Bytes& b) { b.clear(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.edit) {
      Bytes damaged = good;
      k.edit(damaged);
      write_file(path("slot_01.mods"), damaged);
    } else {
      fs::remove(path("slot_01.mods"));
    }
    // The backup is not rewritten between cases, so a fallback read must leave it in place for the
    // next one.
    EXPECT_EQ(read_slot("id", bytes_of("first")), "");
  }

  // A slot file of another identity is reported at once, backup or not.
  write_file(path("slot_01.mods"), good);
  ASSERT_TRUE(write_mod_state_slot(dir_, "Slot_01", "other", bytes_of("third"), &error)) << error;
  EXPECT_EQ(read_slot("id", {}), "mod state: sidecar identity mismatch");
  // The backup now holds "second" of "id"; damage the slot file and ask as
  // "other": the backup belongs to someone else.
  Bytes damaged = read_file(path("slot_01.mods"));
  damaged.back() ^= 0x01;
  write_file(path("slot_01.mods"), damaged);
  EXPECT_EQ(read_slot("other", {}), "mod state: backup identity mismatch");
  // The damaged slot file says nothing about its owner, so the backup's identity decides: "id"
  // gets its data where "other" was refused.
  EXPECT_EQ(read_slot("id", bytes_of("second")), "");
}

TEST_F(ModStateSidecar, WithoutABackupADamagedSlotHasNoValidSidecar) {
  std::string error;
  // Nothing has been written yet and even the folder is absent, which gives the same message as a
  // damaged slot without a backup.
  EXPECT_EQ(read_slot("id", {}), "mod state: no valid sidecar slot");
  ASSERT_TRUE(write_mod_state_slot(dir_, "Slot_01", "id", bytes_of("only"), &error)) << error;
  Bytes damaged = read_file(path("slot_01.mods"));
  damaged.back() ^= 0x01;
  write_file(path("slot_01.mods"), damaged);
  EXPECT_EQ(read_slot("id", {}), "mod state: no valid sidecar slot");

  // A file too large to be a sidecar is refused before it is read.
  fs::resize_file(path("slot_01.mods"), 16777497);
  // A file that is there but unusable and one that is absent have different results here, while
  // read_mod_state_slot reports both as no valid slot.
  EXPECT_EQ(read_sidecar_file(path("slot_01.mods"), "id", nullptr), SidecarReadResult::kInvalid);
  EXPECT_EQ(read_sidecar_file(path("absent.mods"), "id", nullptr), SidecarReadResult::kMissing);

  Bytes* no_output = nullptr;
  EXPECT_FALSE(read_mod_state_slot(dir_, "Slot_01", "id", no_output, &error));
  EXPECT_EQ(error, "mod state: null payload output");
}

TEST_F(ModStateSidecar, DriveRelativeFoldersAreRefusedByReaderAndWriter) {
  struct Case {
    const char* path;
    bool drive_relative;
  };
  // Drive-relative means a letter and a colon with no slash or backslash after them. "1:x" has no
  // letter and "E" has no colon, so neither counts.
  const Case cases[] = {
      {"E:", true},
      {"E:saves", true},
      {"e:mods", true},
      {"E:\\saves", false},
      {"E:/saves", false},
      {"mods", false},
      {"\\\\server\\share", false},
      {"", false},
      {"1:x", false},
      {"E", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(is_drive_relative_path(k.path), k.drive_relative);
  }
  for (const char* dir : {"E:saves", "E:"}) {
    SCOPED_TRACE(dir);
    std::string error;
    EXPECT_FALSE(write_mod_state_slot(dir, "slot", "id", {}, &error));
    EXPECT_EQ(error, "mod state: drive-relative sidecar directory rejected");
    Bytes payload;
    EXPECT_FALSE(read_mod_state_slot(dir, "slot", "id", &payload, &error));
    EXPECT_EQ(error, "mod state: drive-relative sidecar directory rejected");
  }
  // Not refused: on this system it is just a folder that does not exist.
  EXPECT_EQ(read_slot("id", {}, "E:\\saves"), "mod state: no valid sidecar slot");
}

TEST_F(ModStateSidecar, AFailedWriteLeavesThePreviousSlotReadable) {
  std::string error;
  ASSERT_TRUE(write_mod_state_slot(dir_, "Slot_01", "id", bytes_of("kept"), &error)) << error;

  // The temporary file cannot be created.
  fs::create_directory(path("slot_01.tmp"));
  EXPECT_FALSE(write_mod_state_slot(dir_, "Slot_01", "id", bytes_of("lost"), &error));
  EXPECT_EQ(error, "mod state: temporary sidecar write failed");
  fs::remove(path("slot_01.tmp"));
  EXPECT_EQ(read_slot("id", bytes_of("kept")), "");

  // The old slot cannot be moved aside: the new data is dropped.
  fs::create_directories(fs::path(path("slot_01.bak")) / "busy");
  EXPECT_FALSE(write_mod_state_slot(dir_, "Slot_01", "id", bytes_of("lost"), &error));
  EXPECT_EQ(error, "mod state: cannot make sidecar backup");
  // The temporary file had been written by then, so the failed write has to delete it and leave
  // the old slot under its own name.
  EXPECT_FALSE(fs::exists(path("slot_01.tmp")));
  EXPECT_EQ(read_slot("id", bytes_of("kept")), "");

  // The folder cannot be created.
  write_file((root_ / "plain").string(), bytes_of("x"));
  EXPECT_FALSE(write_mod_state_slot((root_ / "plain" / "mods").string(), "Slot_01", "id", {}, &error));
  EXPECT_EQ(error, "mod state: cannot create sidecar directory");
}

}  // namespace
}  // namespace korvane::debug
