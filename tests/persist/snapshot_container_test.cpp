/*
 * Checks that a machine state saved to bytes or to a file comes back whole, and that a damaged or
 * foreign container is refused without changing the running machine. The fixture fills a bus, a
 * picture unit and the runtime's global state from a seed. Most tests save under seed 1, move the
 * machine to seed 2, load, and compare a fresh save with the first. Helpers cut a saved container
 * into sections and rebuild it with corrected lengths, so a test can alter one body and leave the
 * framing valid. Because the runtime state is global, tests share it and SetUp has to fill it
 * again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gba/cartridge/gba_save.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "persist/frame_dump.h"
#include "persist/snapshot.h"
#include "runtime/interp_pipeline.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::debug {
namespace {

// Both identities are exactly 40 characters, the width of the header field. The lower-case letters
// matter too: the refusal row that upper-cases the identity needs something to change.
constexpr char kSha1[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kAltSha1[] = "fedcba9876543210fedcba9876543210fedcba98";

using Section = std::pair<uint32_t, std::vector<uint8_t>>;

// Least significant byte first, whatever the host's order: 0x12345678 is appended as 78 56 34 12.
void put_u32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& v, uint64_t x) {
  put_u32(v, static_cast<uint32_t>(x));
  put_u32(v, static_cast<uint32_t>(x >> 32));
}
uint32_t get_u32(const uint8_t* p) {
  // The top byte is widened before its shift because a uint8_t promotes to signed int, and a value
  // of 0x80 or more shifted by 24 would reach the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Splits a container into its header and sections, for byte surgery.
std::vector<Section> sections_of(const std::vector<uint8_t>& c) {
  std::vector<Section> out;
  // Sections start after 52 header bytes: 4 of magic, 4 of version, 40 of identity and 4 of
  // section count.
  size_t pos = 52;
  while (pos < c.size()) {
    const uint32_t tag = get_u32(&c[pos]);
    const uint32_t len = get_u32(&c[pos + 4]);
    // Lengths are taken at their word and the header's count is not consulted, so callers must
    // pass a well-formed container, not one of the damaged ones.
    out.emplace_back(tag, std::vector<uint8_t>(c.begin() + pos + 8, c.begin() + pos + 8 + len));
    pos += 8 + len;
  }
  return out;
}

std::vector<uint8_t> build(const std::vector<uint8_t>& original, const std::vector<Section>& sections) {
  // Keeps magic, version and identity, then writes the count and lengths anew from the sections
  // given. A test that resizes a body therefore reaches the check on that body instead of failing
  // on the framing.
  std::vector<uint8_t> c(original.begin(), original.begin() + 48);
  put_u32(c, static_cast<uint32_t>(sections.size()));
  for (const auto& [tag, body] : sections) {
    put_u32(c, tag);
    put_u32(c, static_cast<uint32_t>(body.size()));
    c.insert(c.end(), body.begin(), body.end());
  }
  return c;
}

// Returns a reference into the list, so edits show up in a later build. Adding sections to the
// list can move its elements and leave the reference dangling.
std::vector<uint8_t>& body(std::vector<Section>& s, uint32_t tag) {
  for (auto& [t, b] : s) {
    if (t == tag) return b;
  }
  ADD_FAILURE() << "no section " << tag;
  // Static, so that the reference returned after a missing tag still points at a living vector and
  // the test can go on to report its failure.
  static std::vector<uint8_t> none;
  return none;
}

// A machine of real units with every part of its state set to something
// other than power-on, plus the runtime's register file, call-return stack,
// SWI continuations and timing values.
class SaveStateContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    rom_.resize(0x1000);
    for (size_t i = 0; i < rom_.size(); ++i) rom_[i] = static_cast<uint8_t>(i * 7 + 3);
    bus_ = std::make_unique<gba::GbaBus>();
    ppu_ = std::make_unique<gba::GbaPpu>();
    // The bus receives a bare pointer into rom_. Declaring rom_ ahead of bus_ means it is
    // destroyed later, so the bytes outlive the bus.
    bus_->set_rom(rom_.data(), rom_.size());
    fill(1);

    ctx_.bus = bus_.get();
    ctx_.ppu = ppu_.get();
    ctx_.rom_sha1 = kSha1;
    // Saves read these counters and loads write them through the pointers, so the fixture's fields
    // change when a state is loaded.
    ctx_.meta_steps = &steps_;
    ctx_.meta_cycles = &cycles_;
    ctx_.meta_frames = &frames_;

    // Process id and test name keep tests running side by side out of each other's folders. The
    // folder is cleared first in case an earlier run with the same id ended before TearDown.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane_savestate_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Sets every unit and the runtime from one seed.
  void fill(uint8_t seed) {
    // The units are refilled, not rebuilt, so calling fill again with an old seed need not
    // reproduce the old state. Tests compare with saved bytes for that reason.
    for (size_t i = 0; i < bus_->ewram.size(); ++i) bus_->ewram[i] = static_cast<uint8_t>(i * seed + seed);
    for (size_t i = 0; i < bus_->iwram.size(); ++i) bus_->iwram[i] = static_cast<uint8_t>(i ^ seed);
    bus_->palette.fill(static_cast<uint8_t>(seed + 1));
    bus_->vram.fill(static_cast<uint8_t>(seed + 2));
    bus_->oam.fill(static_cast<uint8_t>(seed + 3));
    bus_->write16(0x04000204, static_cast<uint16_t>(0x4000 | seed));  // WAITCNT
    bus_->write16(0x04000008, seed);                                  // BG0CNT
    // Sound is switched on before the two sound writes below, since GBA hardware keeps registers
    // 0x04000060 to 0x04000081 cleared while the master bit is off.
    bus_->write16(0x04000084, 0x0080);                                // sound on
    bus_->write16(0x04000062, static_cast<uint16_t>(0xF000 | seed));  // channel 1 envelope
    bus_->write16(0x04000080, static_cast<uint16_t>(0x7700 | seed));
    ppu_->tick(1000u * seed + 4, 0);
    // The clock follows the host's time unless it runs on emulated time.
    bus_->rtc.set_emulated_clock(1000000 * seed, 0);

    for (uint32_t r = 0; r < 15; ++r) g_cpu.R[r] = 0x1000u * seed + r;
    g_cpu.R[15] = 0x08000000u + 0x100u * seed;
    // System mode in ARM state. The program counter set above is word aligned and lies in ROM, as
    // a load demands of an ARM state.
    g_cpu.cpsr = 0x1F;
    const std::vector<uint32_t> stack = {0x08000100u + seed * 4, 0x08000200u, 0x03000010u};
    // Seed 1 leaves three entries and other seeds one, so loading a seed 1 state over seed 2 has
    // to lengthen the stack, not just overwrite it.
    runtime_call_stack_restore(stack.data(), seed == 1 ? 3 : 1);
    // A continuation packs the SWI's own address in the high half and its return address in the
    // low half. For seed 1 that is 0x08000304 and 0x08000308, 4 bytes apart as for an ARM
    // instruction.
    std::vector<RuntimeSwiContinuation> swi = {uint64_t{0x08000300u + 4 * seed} << 32 |
                                               (0x08000304u + 4 * seed)};
    if (seed == 1) swi.push_back(uint64_t{0x08000400u} << 32 | 0x08000404u);
    runtime_restore_swi_context(swi);
    RuntimeTimingContext t;
    // The five values differ from one another, so two fields swapped in the TIME section would
    // show up in the comparison.
    t.cycles = 123456789u * seed;
    t.vblank_starts = 77u * seed;
    t.yielded_vblank_start = 76u * seed;
    t.pending_cycles = 100u + seed;
    t.event_budget = 200 + seed;
    runtime_reload_timing(t);
    steps_ = 11u * seed;
    cycles_ = 22u * seed;
    frames_ = 33u * seed;
  }

  std::vector<uint8_t> save() {
    std::vector<uint8_t> out;
    std::string error;
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_TRUE(save_state_bytes(&out, ctx_, &error)) << error;
    return out;
  }

  // Everything a load may change, including what the container does not
  // store (discount shift and carry) and the caller's META targets.
  std::string state_hash() {
    SnapshotContext plain = ctx_;
    // The counters are detached from the save and appended as text below instead. The slashes keep
    // neighbouring numbers apart: 1 and 23 must not read like 12 and 3.
    plain.meta_steps = plain.meta_cycles = plain.meta_frames = nullptr;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(save_state_bytes(&bytes, plain, nullptr));
    std::string s(bytes.begin(), bytes.end());
    s += std::to_string(steps_) + "/" + std::to_string(cycles_) + "/" + std::to_string(frames_) + "/" +
         std::to_string(g_runtime_cycle_discount_shift) + "/" + std::to_string(g_cycle_discount_carry) + "/" +
         std::to_string(runtime_call_stack_floor());
    // std::hash promises equal results only within one run of the program, so these strings may be
    // compared inside a test but not stored as expected values.
    return std::to_string(std::hash<std::string>{}(s));
  }

  std::vector<uint8_t> rom_;
  std::unique_ptr<gba::GbaBus> bus_;
  std::unique_ptr<gba::GbaPpu> ppu_;
  // Targets of the META section. A load overwrites them when the section is present and leaves
  // them alone when it is absent.
  uint64_t steps_ = 0;
  uint64_t cycles_ = 0;
  uint64_t frames_ = 0;
  SnapshotContext ctx_;
  std::filesystem::path dir_;
};

TEST_F(SaveStateContainer, HeaderCarriesMagicVersionIdentityCountAndSectionsInOrder) {
  const std::vector<uint8_t> c = save();
  // An ASSERT, because the checks below read up to byte 55: the header and the first section's
  // tag.
  ASSERT_GE(c.size(), 56u);
  EXPECT_EQ(0, std::memcmp(c.data(), "GBAS\x06\0\0\0", 8));
  EXPECT_EQ(0, std::memcmp(c.data() + 8, kSha1, 40));
  EXPECT_EQ(8u, get_u32(&c[48]));
  EXPECT_EQ(0, std::memcmp(c.data() + 52, "CPU0", 4));

  const std::vector<Section> s = sections_of(c);
  const char* order[] = {"CPU0", "BUS0", "IO_0", "AUD0", "SAV0", "PPU0", "META", "TIME"};
  // Stops the test on a wrong count, since the loop and the checks after it index s up to 7.
  ASSERT_EQ(8u, s.size());
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(0, std::memcmp(&s[i].first, order[i], 4)) << order[i];
  // Register file, depth 3 with three entries, two continuations, the
  // interpreter's fetched instruction words.
  EXPECT_EQ(188u + 4 * 3 + 8 * 2 + 22, s[0].second.size());
  EXPECT_EQ(24u, s[6].second.size());
  std::vector<uint8_t> time;
  // The values of fill(1) in storage order, 8 bytes each: 100 + 1 pending cycles and an event
  // budget of 200 + 1 end the list.
  for (uint64_t v : {123456789ull, 77ull, 76ull, 101ull, 201ull}) put_u64(time, v);
  EXPECT_EQ(time, s[7].second);
}

TEST_F(SaveStateContainer, IdentityIsCutAtFortyAndZeroPaddedOrAllZeroWithoutOne) {
  const std::string longer = std::string(kSha1) + "ffff";
  ctx_.rom_sha1 = longer.c_str();
  std::vector<uint8_t> c = save();
  EXPECT_EQ(0, std::memcmp(c.data() + 8, kSha1, 40));
  ctx_.rom_sha1 = "abc";
  c = save();
  EXPECT_EQ(0, std::memcmp(c.data() + 8, "abc", 3));
  // "abc" fills bytes 8 to 10, which leaves 37 of the 40 identity bytes to be zero.
  EXPECT_EQ(std::vector<uint8_t>(37, 0), std::vector<uint8_t>(c.begin() + 11, c.begin() + 48));
  ctx_.rom_sha1 = nullptr;
  c = save();
  EXPECT_EQ(std::vector<uint8_t>(40, 0), std::vector<uint8_t>(c.begin() + 8, c.begin() + 48));
}

TEST_F(SaveStateContainer, LoadPutsEveryUnitAndTheRuntimeBack) {
  const std::vector<uint8_t> first = save();
  fill(2);
  // The container does not hold these two, so they are made nonzero here to show that a load
  // resets them to zero.
  g_runtime_cycle_discount_shift = 3;
  g_cycle_discount_carry = 5;
  // Guards the test itself: if fill(2) changed nothing, a load that did nothing would pass the
  // comparison below.
  ASSERT_NE(first, save());

  std::string error;
  ASSERT_TRUE(load_state_bytes(first.data(), first.size(), ctx_, &error)) << error;
  EXPECT_EQ(first, save());
  EXPECT_EQ(11u, steps_);
  EXPECT_EQ(22u, cycles_);
  EXPECT_EQ(33u, frames_);
  EXPECT_EQ(0u, g_runtime_cycle_discount_shift);
  EXPECT_EQ(0u, g_cycle_discount_carry);
  EXPECT_EQ(3u, runtime_call_stack_depth());
  EXPECT_EQ(0x08000100u, g_cpu.R[15]);
  EXPECT_TRUE(error.empty());
}

TEST_F(SaveStateContainer, InterpreterPipelineWordsComeBackAndAnOlderCpuBodyDropsThem) {
  korvane::InterpPipeline& pipeline = korvane::g_interp_pipeline;
  // The cycle value needs more than 32 bits, so a save that cut it to a 32-bit word would be
  // caught.
  pipeline = korvane::InterpPipeline{0x03000104, {0xE3A00001, 0xE1A00000}, 0x123456789, false, true};
  const std::vector<uint8_t> first = save();
  korvane::interp_pipeline_flush();
  std::string error;
  ASSERT_TRUE(load_state_bytes(first.data(), first.size(), ctx_, &error)) << error;
  EXPECT_TRUE(pipeline.valid);
  EXPECT_EQ(pipeline.address, 0x03000104u);
  EXPECT_EQ(pipeline.words[0], 0xE3A00001u);
  EXPECT_EQ(pipeline.words[1], 0xE1A00000u);
  EXPECT_EQ(pipeline.cycles, 0x123456789u);

  // A state from before the words were kept: its CPU body ends with the
  // continuations, and the interpreter fetches afresh.
  std::vector<Section> s = sections_of(first);
  std::vector<uint8_t>& cpu = body(s, section_tag("CPU0"));
  // Takes the 238-byte body down to 216, the end of the second continuation. The load above left
  // the pipeline valid, so finding it invalid afterwards shows that the load cleared it.
  cpu.resize(cpu.size() - 22);
  const std::vector<uint8_t> older = build(first, s);
  ASSERT_TRUE(load_state_bytes(older.data(), older.size(), ctx_, &error)) << error;
  EXPECT_FALSE(pipeline.valid);
}

TEST_F(SaveStateContainer, SectionOrderAndUnknownTagsDoNotMatter) {
  const std::vector<uint8_t> first = save();
  std::vector<Section> s = sections_of(first);
  std::vector<Section> reversed(s.rbegin(), s.rend());
  std::vector<Section> extra = s;
  // Placed in the middle, so the loader must step over the unknown body by its length to find the
  // sections behind it. The new save equals the first because the extra section is not kept.
  extra.insert(extra.begin() + 3, Section{section_tag("XTRA"), {1, 2, 3}});

  for (const auto& layout : {reversed, extra}) {
    fill(2);
    const std::vector<uint8_t> c = build(first, layout);
    std::string error;
    ASSERT_TRUE(load_state_bytes(c.data(), c.size(), ctx_, &error)) << error;
    EXPECT_EQ(first, save());
  }
}

TEST_F(SaveStateContainer, MetaIsOptionalAndReadByteByByte) {
  const std::vector<uint8_t> first = save();
  std::vector<Section> s = sections_of(first);
  std::vector<Section> without;
  for (const auto& sec : s) {
    if (sec.first != kTagMeta) without.push_back(sec);
  }
  // A value no saved counter has, so a load that touched them without a META section would be
  // seen.
  steps_ = cycles_ = frames_ = 99;
  std::vector<uint8_t> c = build(first, without);
  ASSERT_TRUE(load_state_bytes(c.data(), c.size(), ctx_, nullptr));
  EXPECT_EQ(99u, steps_);
  EXPECT_EQ(99u, frames_);

  // Ten bytes instead of 24. The first eight give the steps, the last two give 0x1234 cycles with
  // zeros for the absent high bytes, and frames gets nothing and becomes 0.
  body(s, kTagMeta) = {1, 2, 3, 4, 5, 6, 7, 8, 0x34, 0x12};
  c = build(first, s);
  ASSERT_TRUE(load_state_bytes(c.data(), c.size(), ctx_, nullptr));
  EXPECT_EQ(0x0807060504030201u, steps_);
  EXPECT_EQ(0x1234u, cycles_);
  EXPECT_EQ(0u, frames_);
}

TEST_F(SaveStateContainer, AcceptsTheAlternativeIdentityAnyIdentityWithoutOneAndAFullFrameOfPendingCycles) {
  const std::vector<uint8_t> first = save();
  std::vector<uint8_t> alt = first;
  std::memcpy(alt.data() + 8, kAltSha1, 40);
  ctx_.alt_rom_sha1 = kAltSha1;
  std::string error;
  EXPECT_TRUE(load_state_bytes(alt.data(), alt.size(), ctx_, &error)) << error;

  ctx_.alt_rom_sha1 = nullptr;
  // With no identity in the context the comparison is skipped, so the foreign identity still in
  // alt is accepted.
  ctx_.rom_sha1 = nullptr;
  EXPECT_TRUE(load_state_bytes(alt.data(), alt.size(), ctx_, &error)) << error;

  std::vector<Section> s = sections_of(first);
  std::vector<uint8_t>& time = body(s, kTagTime);
  // Bytes 24 to 31 hold the pending cycles and 32 to 39 the event budget. Both are cleared first,
  // because only their low three bytes are set below.
  for (int i = 0; i < 8; ++i) time[24 + i] = time[32 + i] = 0;
  // 0x044940 is 280,896, the largest pending count accepted: the refusal table has a row with one
  // more.
  time[24] = 0x40, time[25] = 0x49, time[26] = 0x04;  // 280,896
  time[32] = 0x40, time[33] = 0x49, time[34] = 0x04;
  const std::vector<uint8_t> c = build(first, s);
  EXPECT_TRUE(load_state_bytes(c.data(), c.size(), ctx_, &error)) << error;
}

TEST_F(SaveStateContainer, EmptyModCatalogPassesWithoutARegistry) {
  const std::vector<uint8_t> first = save();
  std::vector<Section> s = sections_of(first);
  // Two words: the catalog format, 1, and a provider count of 0.
  s.push_back({kTagMods, {1, 0, 0, 0, 0, 0, 0, 0}});
  const std::vector<uint8_t> c = build(first, s);
  std::string error;
  EXPECT_TRUE(load_state_bytes(c.data(), c.size(), ctx_, &error)) << error;
  ctx_.mods = &global_mod_state_registry();
  EXPECT_TRUE(load_state_bytes(c.data(), c.size(), ctx_, &error)) << error;
  // The empty registry adds no MODS section to a save, so the count stays at eight. This relies on
  // no provider having been registered in the global registry.
  EXPECT_EQ(8u, get_u32(&save()[48]));
}

struct Refusal {
  const char* name;
  // Builds the damaged container from a valid one, which it receives as const and must copy.
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> make;
  const char* message;
};

std::vector<uint8_t> with(const std::vector<uint8_t>& c,
                          const std::function<void(std::vector<Section>&)>& edit) {
  // Edits a copy and rebuilds it, so the valid container stays intact for the following rows.
  std::vector<Section> s = sections_of(c);
  edit(s);
  return build(c, s);
}

void put_at(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Overwrites in place and never grows the vector. at() throws on an offset past the end, so a
  // wrong offset cannot pass for a refused state.
  for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> cpu_body(uint32_t depth, uint32_t continuations) {
  // The registers and status word are zero, so the mode bits are invalid until a caller writes
  // offset 64. The depth is at 180 and entries start at 184. With no entries the continuation
  // count is at 184 and the first continuation at 188. The interpreter's 22 bytes are left out,
  // which a load accepts.
  std::vector<uint8_t> b(180, 0);
  put_u32(b, depth);
  for (uint32_t i = 0; i < depth; ++i) put_u32(b, 0x08000000u + 4 * i);
  put_u32(b, continuations);
  for (uint32_t i = 0; i < continuations; ++i) put_u64(b, 0x0800000008000004ull);
  return b;
}

TEST_F(SaveStateContainer, RefusedStatesChangeNothing) {
  const std::vector<uint8_t> valid = save();
  // Exact messages also pin the order of the checks. Magic alone reports version 0, not a short
  // header, while 20 bytes with a good version report a truncated header. The oversized CPU bodies
  // have zero mode bits, yet the count is what gets reported.
  const std::vector<Refusal> rows = {
      {"three bytes", [](auto& c) { return std::vector<uint8_t>(c.begin(), c.begin() + 3); },
       "snapshot: bad magic (not a GBAS file)"},
      {"magic alone", [](auto& c) { return std::vector<uint8_t>(c.begin(), c.begin() + 4); },
       "snapshot: version mismatch (file v0, runtime v6)"},
      {"version 5",
       [](auto& c) {
         auto v = c;
         v[4] = 5;
         return v;
       },
       "snapshot: version mismatch (file v5, runtime v6)"},
      {"identity in upper case",
       [](auto& c) {
         auto v = c;
         for (size_t i = 8; i < 48; ++i) v[i] = static_cast<uint8_t>(std::toupper(v[i]));
         return v;
       },
       "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)"},
      {"count 1 on 52 bytes",
       [](auto& c) {
         std::vector<uint8_t> v(c.begin(), c.begin() + 52);
         // One section needs at least its 8-byte tag and length, and nothing follows the header
         // here.
         v[48] = 1;
         return v;
       },
       "snapshot: impossible section count"},
      {"count near 2^32",
       [](auto& c) {
         auto v = c;
         // The count becomes 0x20000001, and eight times that is 0x100000008.
         v[48] = 1, v[49] = 0, v[50] = 0, v[51] = 0x20;  // x 8 wraps to 8 in 32 bits
         return v;
       },
       "snapshot: impossible section count"},
      {"count 0 on 52 bytes",
       [](auto& c) {
         std::vector<uint8_t> v(c.begin(), c.begin() + 52);
         // A count of 0 is possible for this size, so the load gets as far as looking for the
         // sections it requires.
         v[48] = 0;
         return v;
       },
       "snapshot: missing required section"},
      {"two CPU0", [](auto& c) { return with(c, [](auto& s) { s.push_back(s[0]); }); },
       "snapshot: duplicate section"},
      {"one trailing byte",
       [](auto& c) {
         auto v = c;
         // Added after the container was built, so the byte belongs to no section.
         v.push_back(0);
         return v;
       },
       "snapshot: trailing container data"},
      {"section overruns",
       [](auto& c) {
         auto v = c;
         // Bytes 56 to 59 are the length of CPU0. The top byte is already 0, which makes it
         // 16,777,215, far past the end.
         v[56] = 0xFF, v[57] = 0xFF, v[58] = 0xFF;
         return v;
       },
       "snapshot: section overruns file"},
      {"TIME of 41 bytes", [](auto& c) { return with(c, [](auto& s) { body(s, kTagTime).push_back(0); }); },
       "snapshot: invalid timing section size"},
      {"pending 280,897",
       [](auto& c) {
         return with(c, [](auto& s) {
           auto& t = body(s, kTagTime);
           std::fill(t.begin() + 24, t.begin() + 32, 0);
           t[24] = 0x41, t[25] = 0x49, t[26] = 0x04;
         });
       },
       "snapshot: invalid pending device timing"},
      {"negative event budget",
       [](auto& c) {
         // Eight 0xFF bytes read as -1 in a signed 64-bit value.
         return with(
             c, [](auto& s) { std::fill(body(s, kTagTime).begin() + 32, body(s, kTagTime).end(), 0xFF); });
       },
       "snapshot: invalid pending device timing"},
      {"CPU0 depth 1,025",
       [](auto& c) { return with(c, [](auto& s) { body(s, kTagCpu) = cpu_body(1025, 0); }); },
       "snapshot: invalid CPU continuation"},
      {"65 continuations",
       [](auto& c) { return with(c, [](auto& s) { body(s, kTagCpu) = cpu_body(0, 65); }); },
       "snapshot: invalid CPU continuation"},
      // Values no run could have left: each would abort or run wild once
      // loaded.
      {"PC misaligned for ARM",
       [](auto& c) { return with(c, [](auto& s) { put_at(body(s, kTagCpu), 60, 0x08000102); }); },
       "snapshot: invalid CPU payload"},
      {"PC in open bus",
       [](auto& c) { return with(c, [](auto& s) { put_at(body(s, kTagCpu), 60, 0x100000F4); }); },
       "snapshot: invalid CPU payload"},
      {"mode bits 0", [](auto& c) { return with(c, [](auto& s) { put_at(body(s, kTagCpu), 64, 0); }); },
       "snapshot: invalid CPU payload"},
      {"SWI continuation misaligned for ARM",
       [](auto& c) {
         return with(c, [](auto& s) {
           auto& b = body(s, kTagCpu);
           b = cpu_body(0, 1);
           // A valid program counter and mode are written first. Otherwise the zero mode bits
           // would draw the same message and the row would prove nothing about the continuation.
           put_at(b, 60, 0x08000000);
           put_at(b, 64, 0x1F);
           put_at(b, 188, 0x08000376);  // return address
           put_at(b, 192, 0x08000372);  // the SWI, 4 bytes before: ARM, but not word aligned
         });
       },
       "snapshot: invalid CPU payload"},
      {"call-return entry in open bus",
       [](auto& c) {
         return with(c, [](auto& s) {
           auto& b = body(s, kTagCpu);
           b = cpu_body(1, 0);
           put_at(b, 60, 0x08000000);
           put_at(b, 64, 0x1F);
           // With a depth of 1, offset 184 is the single call-return entry.
           put_at(b, 184, 0x10000000);
         });
       },
       "snapshot: invalid CPU payload"},
      {"header cut inside the identity",
       [](auto& c) { return std::vector<uint8_t>(c.begin(), c.begin() + 20); }, "snapshot: truncated header"},
      {"Flash save memory on a cartridge without one",
       [](auto& c) {
         return with(c, [](auto& s) {
           // The real serializer writes the body, so it is well formed and differs from the
           // cartridge's save memory in type. The object is local and leaves the bus alone.
           gba::GbaSave flash;
           flash.configure_flash(131072);
           base::SnapshotWriter w;
           flash.serialize(w);
           body(s, kTagSave) = w.take();
         });
       },
       "snapshot: save memory type differs from this cartridge's"},
      {"CPU0 with an extra byte",
       [](auto& c) { return with(c, [](auto& s) { body(s, kTagCpu).push_back(0); }); },
       "snapshot: invalid CPU continuation"},
      {"AUD0 with an extra byte",
       [](auto& c) { return with(c, [](auto& s) { body(s, kTagAudio).push_back(0); }); },
       "snapshot: invalid audio payload"},
      {"BUS0 one byte short", [](auto& c) { return with(c, [](auto& s) { body(s, kTagBus).pop_back(); }); },
       "snapshot: invalid bus payload"},
      {"BUS0 empty", [](auto& c) { return with(c, [](auto& s) { body(s, kTagBus).clear(); }); },
       "snapshot: invalid bus payload"},
      {"IO_0 with an extra byte",
       [](auto& c) { return with(c, [](auto& s) { body(s, kTagIo).push_back(0); }); },
       "snapshot: invalid I/O payload"},
      {"SAV0 one byte short", [](auto& c) { return with(c, [](auto& s) { body(s, kTagSave).pop_back(); }); },
       "snapshot: invalid save payload"},
      {"PPU0 one byte short", [](auto& c) { return with(c, [](auto& s) { body(s, kTagPpu).pop_back(); }); },
       "snapshot: invalid video payload"},
      {"PPU0 on line 228",
       [](auto& c) {
         return with(c, [](auto& s) {
           auto& p = body(s, kTagPpu);
           // The body starts with the scanline number. GBA lines run from 0 to 227, so 228 is the
           // first one out of range.
           p[0] = 228, p[1] = 0, p[2] = 0, p[3] = 0;
         });
       },
       "snapshot: invalid video payload"},
      {"9-byte MODS",
       [](auto& c) { return with(c, [](auto& s) {
                       // The empty catalog that another test loads successfully, with one byte
                       // more.
                       s.push_back({kTagMods, {1, 0, 0, 0, 0, 0, 0, 0, 0}});
                     }); },
       "snapshot: mod state: trailing data in MODS section"},
      {"MODS announcing a provider",
       [](auto& c) { return with(c, [](auto& s) {
                       s.push_back({kTagMods, {1, 0, 0, 0, 1, 0, 0, 0}});
                     }); },
       "snapshot: mod state: catalog format or provider count mismatch"},
  };

  // The machine now differs from the state the bad containers were made from, so a load that
  // applied some sections before refusing would alter the hash.
  fill(2);
  const std::string before = state_hash();
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bad = row.make(valid);
    std::string error = "untouched";
    EXPECT_FALSE(load_state_bytes(bad.data(), bad.size(), ctx_, &error));
    EXPECT_EQ(row.message, error);
    EXPECT_EQ(before, state_hash());
    // The message pointer is optional on the failure path too: a refusal with nowhere to write its
    // text must still return false.
    EXPECT_FALSE(load_state_bytes(bad.data(), bad.size(), ctx_, nullptr));
  }
}

TEST_F(SaveStateContainer, UnwiredContextAndMissingBuffersAreRefused) {
  std::string error;
  EXPECT_FALSE(save_state_bytes(nullptr, ctx_, &error));
  EXPECT_EQ("snapshot: output buffer not provided", error);
  // A marker byte, to show that a refused save leaves the caller's buffer as it was.
  std::vector<uint8_t> out = {9};
  SnapshotContext unwired = ctx_;
  unwired.ppu = nullptr;
  EXPECT_FALSE(save_state_bytes(&out, unwired, &error));
  EXPECT_EQ("snapshot: bus/ppu not wired", error);
  EXPECT_EQ(std::vector<uint8_t>{9}, out);
  // One byte of 9 is no container either, so the message shows that the wiring is checked before
  // the data.
  EXPECT_FALSE(load_state_bytes(out.data(), out.size(), unwired, &error));
  EXPECT_EQ("snapshot: bus/ppu not wired", error);
  EXPECT_FALSE(load_state_bytes(nullptr, 10, ctx_, &error));
  EXPECT_EQ("snapshot: empty/unreadable memory state", error);
}

TEST_F(SaveStateContainer, SaveAndLoadThroughAFile) {
  const std::string path = (dir_ / "a.state").string();
  { std::ofstream(path) << "old"; }
  std::string error;
  ASSERT_TRUE(save_state(path, ctx_, &error)) << error;
  // The save goes through a temporary file beside the target, and none may remain after success.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const std::vector<uint8_t> first = save();
  fill(2);
  ASSERT_TRUE(load_state(path, ctx_, &error)) << error;
  EXPECT_EQ(first, save());

  EXPECT_FALSE(load_state((dir_ / "none").string(), ctx_, &error));
  EXPECT_EQ("snapshot: cannot open for read: " + (dir_ / "none").string(), error);
  const std::string empty = (dir_ / "empty").string();
  // Creates a file of no bytes, which must be told apart from the missing file above by its
  // message.
  std::ofstream(empty).close();
  EXPECT_FALSE(load_state(empty, ctx_, &error));
  EXPECT_EQ("snapshot: empty/unreadable: " + empty, error);
}

TEST_F(SaveStateContainer, SaveIntoAMissingFolderReportsTheTemporaryPathAndKeepsTheTarget) {
  const std::string missing = (dir_ / "nowhere" / "b.state").string();
  std::string error;
  EXPECT_FALSE(save_state(missing, ctx_, &error));
  EXPECT_EQ("snapshot: cannot open for write: " + missing + ".tmp", error);

  // A target that exists but whose temporary file cannot be made.
  const std::string target = (dir_ / "c.state").string();
  std::ofstream(target) << "old";
  // A directory under the temporary name makes opening that file fail, although the target itself
  // could be written. The old text surviving shows that the target is not touched before the
  // temporary file exists.
  std::filesystem::create_directories(target + ".tmp");
  EXPECT_FALSE(save_state(target, ctx_, &error));
  EXPECT_EQ("snapshot: cannot open for write: " + target + ".tmp", error);
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ("old", text);
}

TEST_F(SaveStateContainer, ExitCapturesStopAfterAFailedStateDump) {
  ExitCaptureRequest request;
  request.dump_state = (dir_ / "nowhere" / "final.state").string();
  // Both picture paths are writable, so their absence afterwards comes from stopping early and not
  // from failures of their own.
  request.dump_png = (dir_ / "final.png").string();
  request.dump_bmp = (dir_ / "final.bmp").string();
  ::testing::internal::CaptureStderr();
  const int code = run_exit_captures(request, ctx_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, code);
  EXPECT_EQ(
      "Final diagnostic snapshot failed: snapshot: cannot open for write: " + request.dump_state + ".tmp\n",
      err);
  EXPECT_FALSE(std::filesystem::exists(request.dump_png));
  EXPECT_FALSE(std::filesystem::exists(request.dump_bmp));
}

TEST_F(SaveStateContainer, ExitCapturesWriteTheStateAndTheViewPicture) {
  ExitCaptureRequest request;
  request.dump_state = (dir_ / "final.state").string();
  request.dump_png = (dir_ / "final.png").string();
  request.dump_bmp = (dir_ / "nowhere" / "final.bmp").string();
  ::testing::internal::CaptureStderr();
  // Starts as true, so reading false afterwards proves that the function wrote it. The flag
  // separates a lost state from a lost picture, though both give exit code 1.
  bool state_failed = true;
  const int code = run_exit_captures(request, ctx_, &state_failed);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, code) << "a picture that was not written fails the run";
  EXPECT_FALSE(state_failed);
  EXPECT_EQ("[korvane:runtime] failed to write " + request.dump_bmp + "\n", err);
  EXPECT_TRUE(std::filesystem::exists(request.dump_state));
  // 8 signature + 25 IHDR + 12 IDAT overhead + zlib (2 + 115,360 + 2 x 5 + 4) + 12 IEND.
  EXPECT_EQ(8u + 25 + 12 + 115376 + 12, std::filesystem::file_size(request.dump_png));
}

}  // namespace
}  // namespace korvane::debug
