// The session state of our link-cable cartridge's sessions: identical saves,
// the layout, replays after a load into the same and into a second session,
// the refusal table (each refusal leaving the session's state as it was),
// execution-state bounds, and snapshots asked for from inside a run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/gba_session.h"
#include "session_fixture.h"

namespace korvane::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The keys depend on nothing but the frame number and the seat, so running the same frame numbers
// again after a load repeats the input exactly. Frame 30 gives seat 1 the value 30 * 5 + 3 = 153.
std::vector<uint16_t> row_for(const GbaMultiplayerSession& s, uint64_t frame) {
  std::vector<uint16_t> row(s.config().input_seats.size());
  for (uint64_t seat = 0; seat < row.size(); ++seat)
    row[seat] = static_cast<uint16_t>((frame * 5 + seat * 3) & 0xFF);
  return row;
}

// The first frame number only selects the input rows; the session itself carries on from wherever
// its clock stands. A replay must therefore load the matching state and pass the same number
// again.
void run_frames(GbaMultiplayerSession& s, uint64_t first, uint64_t count) {
  for (uint64_t f = first; f < first + count; ++f) s.run_frame(row_for(s, f));
}

// Writes low byte first, as the saved state stores its words: the value 2 becomes 02 00 00 00.
// There is no range check, so at + 4 must not exceed the size.
void put32(Bytes& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Starts at the highest byte so that each shift moves the earlier ones up, which makes it the
// inverse of put32.
uint32_t get32(const Bytes& b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// Size of one saved execution state: 212 fixed bytes, list counts included, plus the entries of
// three lists of varying length. With 1024, 1024 and 64 entries that is 212 + 4096 + 32768 + 512 =
// 37588. It has to change together with the format, since offsets in the tests are built on it.
uint64_t execution_bytes(const RuntimeArmContext& c) {
  return 212 + 4 * c.call_return.size() + 32 * c.irq_continuations.size() + 8 * c.swi_ledger.size();
}

// Where the first machine's device-state length lies in a saved state.
uint64_t device_length_at(GbaMultiplayerSession& s, const GbaSessionStateLayout& layout) {
  // The size is taken from the context as it is now, so call this before the machine runs on or
  // its lists change after the save. Another 24 bytes lie between the execution state and the
  // length word.
  return layout.first_machine_offset + execution_bytes(s.machine_at(0).context()) + 24;
}

std::string load_message(GbaMultiplayerSession& s, const Bytes& state) {
  std::string error;
  if (s.load_state(state, &error)) return "loaded";
  return error;
}

struct Sessions {
  std::unique_ptr<GbaMultiplayerSession> live;
  std::unique_ptr<GbaMultiplayerSession> target;
};

// Both sessions share one configuration, so a state saved by live fits target. Only live runs;
// target stays as built until a test loads something into it.
Sessions two_cable_sessions(uint64_t frames) {
  const GbaSessionConfig config = link_config({1, 2}, {1, 2}, {1, 2});
  Sessions s{link_session(config), link_session(config)};
  run_frames(*s.live, 0, frames);
  return s;
}

TEST(SessionState, SavesAreStableAndTheLayoutFitsEverySession) {
  const GbaSessionConfig configs[] = {
      link_config({1, 2}, {1, 2}, {1, 2}),
      link_config({7, 3, 9}, {9, 7, 3}, {3, 9, 7}),
      link_config({7, 3, 9, 5}, {5, 9, 7, 3}, {9, 5, 3, 7}),
      link_config({7, 3}, {3, 7}, {7, 3}, GbaLinkMedium::wireless),
  };
  for (const GbaSessionConfig& config : configs) {
    auto s = link_session(config);
    run_frames(*s, 0, 5);
    GbaSessionStateLayout layout;
    const Bytes a = s->save_state(&layout);
    // Two saves without a run between them must match byte for byte, so saving may neither alter
    // the session nor write anything that varies from call to call.
    EXPECT_EQ(a, s->save_state()) << config.machines.size() << " machines";
    EXPECT_EQ(std::memcmp(a.data(), "GBSS", 4), 0);
    EXPECT_LT(0u, layout.first_machine_offset);
    EXPECT_LT(layout.first_machine_offset, layout.other_machines_offset);
    EXPECT_LT(layout.other_machines_offset, layout.link_offset);
    EXPECT_LT(layout.link_offset, a.size());
    EXPECT_EQ(GbaMultiplayerSession::state_digest(a), s->state_hash());
    // The stored bytes are split at the offsets in the layout, so the layout has to come from the
    // same save as the bytes.
    const GbaSessionDigestParts stored = GbaMultiplayerSession::state_hash_parts(a, layout);
    const GbaSessionDigestParts live = s->state_hash_parts();
    EXPECT_EQ(stored.first_machine, live.first_machine);
    EXPECT_EQ(stored.other_machines, live.other_machines);
    EXPECT_EQ(stored.session_and_link, live.session_and_link);
  }
}

TEST(SessionState, ALoadedStateReplaysTheSameFrames) {
  const GbaSessionConfig configs[] = {
      link_config({1, 2}, {1, 2}, {1, 2}),
      link_config({7, 3}, {3, 7}, {7, 3}, GbaLinkMedium::wireless),
  };
  for (const GbaSessionConfig& config : configs) {
    auto s = link_session(config);
    auto other = link_session(config);
    run_frames(*s, 0, 30);
    const Bytes at30 = s->save_state();
    run_frames(*s, 30, 10);
    const uint32_t h1 = s->state_hash();
    const Bytes at40 = s->save_state();

    std::string error;
    ASSERT_TRUE(s->load_state(at30, &error)) << error;
    // Saving straight after the load catches a field that was not restored, even one that would
    // not affect the ten frames replayed below.
    EXPECT_EQ(s->save_state(), at30);
    for (uint64_t i = 0; i < s->machine_count(); ++i)
      EXPECT_TRUE(s->machine_at(i).machine().schedule_matches_devices()) << "machine " << i;
    run_frames(*s, 30, 10);
    EXPECT_EQ(s->state_hash(), h1);
    EXPECT_EQ(s->save_state(), at40);

    // The second session first runs seven frames with other input, so the load has to replace a
    // state that has already diverged and cannot lean on a fresh one.
    run_frames(*other, 100, 7);
    ASSERT_TRUE(other->load_state(at30, &error)) << error;
    EXPECT_EQ(other->save_state(), at30);
    for (uint64_t i = 0; i < other->machine_count(); ++i)
      EXPECT_TRUE(other->machine_at(i).machine().schedule_matches_devices()) << "machine " << i;
    run_frames(*other, 30, 10);
    EXPECT_EQ(other->state_hash(), h1);
    EXPECT_EQ(other->save_state(), at40);
  }
}

TEST(SessionState, ADifferenceInTheSecondMachineShowsOnlyInItsPart) {
  Sessions s = two_cable_sessions(3);
  GbaSessionStateLayout layout;
  const Bytes a = s.live->save_state(&layout);
  RuntimeArmContext& c = s.live->machine_at(1).context();
  // Flipping one register bit leaves every length as it was, and no frame runs between the saves,
  // so this bit is the only difference. The same XOR after the second save puts it back.
  c.cpu.R[0] ^= 1;
  GbaSessionStateLayout layout_b;
  const Bytes b = s.live->save_state(&layout_b);
  c.cpu.R[0] ^= 1;
  const GbaSessionDigestParts pa = GbaMultiplayerSession::state_hash_parts(a, layout);
  const GbaSessionDigestParts pb = GbaMultiplayerSession::state_hash_parts(b, layout_b);
  EXPECT_EQ(pa.first_machine, pb.first_machine);
  EXPECT_EQ(pa.session_and_link, pb.session_and_link);
  EXPECT_NE(pa.other_machines, pb.other_machines);
}

TEST(SessionState, RefusedStatesNameTheirFaultAndChangeNothing) {
  Sessions s = two_cable_sessions(30);
  GbaSessionStateLayout layout;
  const Bytes good = s.live->save_state(&layout);
  const uint64_t length_at = device_length_at(*s.live, layout);
  const uint32_t device_length = get32(good, length_at);
  // One more frame supplies a link section with a later clock for the splice below. Loading the
  // good state afterwards brings live back to the point the rows were made from.
  run_frames(*s.live, 30, 1);
  GbaSessionStateLayout later_layout;
  const Bytes later = s.live->save_state(&later_layout);
  ASSERT_TRUE(s.live->load_state(good, nullptr));

  // The manifest of ids {1, 2}: the first descriptor's boot source at 73,
  // its cartridge identity's text from 33, the two seats at 140 and 144.
  struct Row {
    const char* name;
    Bytes state;
    const char* message;
  };
  std::vector<Row> rows;
  // Every row starts from a fresh copy of the good state, so it carries a single fault and its
  // message can be tied to that fault.
  auto edit = [&](const char* name, const char* message, auto change) {
    Bytes b = good;
    change(b);
    rows.push_back({name, std::move(b), message});
  };
  edit("seat order", "simulation state identity mismatch", [](Bytes& b) {
    put32(b, 140, 2);
    put32(b, 144, 1);
  });
  edit("boot source", "simulation state identity mismatch", [](Bytes& b) { b[73] = 1; });
  edit("cartridge identity", "program identity mismatch", [](Bytes& b) { b[33] ^= 1; });
  // The link section comes last, so a surplus byte at the end is reported as a link fault.
  edit("byte appended", "invalid session link state", [](Bytes& b) { b.push_back(0); });
  // Offset 70 lies inside the 212 fixed bytes of the first machine's execution state, so the data
  // runs out in the middle of it.
  edit("cut in register file", "truncated simulation state",
       [&](Bytes& b) { b.resize(layout.first_machine_offset + 70); });
  edit("device length bound", "state vector exceeds bound",
       [&](Bytes& b) { put32(b, length_at, 0x00400001); });
  // The stored length is one too small, so the device codec is handed a state that lacks its last
  // byte and refuses it.
  edit("device state codec", "invalid GBA device state",
       [&](Bytes& b) { put32(b, length_at, device_length - 1); });
  // Everything up to the link section stays from the good state and the link section comes from
  // one frame later. Each part is valid by itself; only their clocks disagree.
  edit("link clock", "link and session clocks differ", [&](Bytes& b) {
    b.resize(layout.link_offset);
    b.insert(b.end(), later.begin() + static_cast<std::ptrdiff_t>(later_layout.link_offset), later.end());
  });
  // Sixteen registers of four bytes put the low byte of CPSR at offset 64. The upper three bits
  // are kept and the five mode bits replaced, so 0xD3 would become 0xDA; 0x1A is no ARM7 mode.
  edit("CPU mode 0x1A", "invalid CPU mode", [&](Bytes& b) {
    b[layout.first_machine_offset + 64] = (b[layout.first_machine_offset + 64] & 0xE0) | 0x1A;
  });

  const CallerState caller;
  // The rows go to a session that stands at the good state and to one that never ran. Saving again
  // after each refusal shows that faults found late, such as the link clock, leave no earlier part
  // applied.
  for (GbaMultiplayerSession* target : {s.live.get(), s.target.get()}) {
    const Bytes before = target->save_state();
    for (const Row& row : rows) {
      EXPECT_EQ(load_message(*target, row.state), row.message) << row.name;
      EXPECT_EQ(target->save_state(), before) << row.name;
    }
    // The error pointer may be null: the load is still refused and still changes nothing.
    EXPECT_FALSE(target->load_state(rows.front().state, nullptr));
    EXPECT_EQ(target->save_state(), before);
  }
  caller.expect_unchanged("refused loads");

  // System mode (0x1F) and User mode (0x10) go through the same byte edit and must load, so the
  // refusal of 0x1A comes from its value and not from the edit.
  for (uint8_t mode : {0x1F, 0x10}) {
    Bytes b = good;
    b[layout.first_machine_offset + 64] =
        static_cast<uint8_t>((b[layout.first_machine_offset + 64] & 0xE0) | mode);
    EXPECT_EQ(load_message(*s.target, b), "loaded") << int{mode};
  }
}

TEST(SessionState, AMachineBehindTheClockLoadsOnlyWhenHalted) {
  Sessions s = two_cable_sessions(10);
  GbaInstance& m = s.live->machine_at(1);
  const uint64_t cycles = m.timing().cycles;
  const bool halted = m.bus().io.halted;
  // Ten frames have moved the clock far beyond 100, so the unsigned subtraction cannot wrap. The
  // two saves below differ only in the halted flag, which makes that flag alone decide between
  // refusal and loading.
  m.timing().cycles = s.live->clock() - 100;
  m.bus().io.halted = false;
  const Bytes running = s.live->save_state();
  m.bus().io.halted = true;
  const Bytes sleeping = s.live->save_state();
  m.timing().cycles = cycles;
  m.bus().io.halted = halted;

  const Bytes before = s.target->save_state();
  EXPECT_EQ(load_message(*s.target, running), "CPU is behind session timeline");
  EXPECT_EQ(s.target->save_state(), before);
  EXPECT_EQ(load_message(*s.target, sleeping), "loaded");
  EXPECT_EQ(s.target->save_state(), sleeping);
}

TEST(SessionState, ExecutionStateBoundsHoldOnSaveAndLoad) {
  Sessions s = two_cable_sessions(2);
  // The loads in this test go to target only, so this reference stays with the machine that live
  // saves.
  RuntimeArmContext& c = s.live->machine_at(0).context();
  const RuntimeArmContext kept = c;

  // The deepest context the format carries.
  c.call_return.assign(1024, 0x08000101);
  // The values have to agree with each other as well as fit: the floor may not exceed the 1024
  // call returns, and the nesting depth must equal the number of continuations.
  c.call_return_floor = 1000;
  c.irq_continuations.assign(1024, RuntimeIrqContinuation{{1, 2, 3, 4}, 12, 7, 9, 0});
  c.irq_nest_depth = 1024;
  c.swi_ledger.assign(64, 0x1122334455667788ull);
  GbaSessionStateLayout layout;
  const Bytes deep = s.live->save_state(&layout);
  // The 28 is the 24 bytes after the execution state plus the four-byte device length; the device
  // state itself follows.
  EXPECT_EQ(layout.other_machines_offset - layout.first_machine_offset,
            212 + 4 * 1024 + 32 * 1024 + 8 * 64 + 28 + get32(deep, device_length_at(*s.live, layout)));
  // Low half of a ledger entry first.
  const uint64_t ledger = layout.first_machine_offset + 180 + 4 + 4 * 1024 + 4 + 32 * 1024 + 4;
  EXPECT_EQ(get32(deep, ledger), 0x55667788u);
  EXPECT_EQ(get32(deep, ledger + 4), 0x11223344u);
  std::string error;
  ASSERT_TRUE(s.target->load_state(deep, &error)) << error;
  EXPECT_EQ(s.target->save_state(), deep);

  struct Row {
    const char* name;
    void (*change)(RuntimeArmContext&);
    const char* message;
  };
  // Each change starts from the deepest allowed context, so a single push crosses a bound by
  // exactly one. The IRQ row raises the nesting depth too, or the counts would disagree as well.
  // The floor row changes one entry out of 1024, so the check has to cover entries in the middle
  // of the list.
  const Row rows[] = {
      {"call-return 1025", [](RuntimeArmContext& x) { x.call_return.push_back(0); },
       "excessive guest return depth"},
      {"IRQ 1025",
       [](RuntimeArmContext& x) {
         x.irq_continuations.push_back({});
         x.irq_nest_depth = 1025;
       },
       "excessive IRQ depth"},
      {"SWI 65", [](RuntimeArmContext& x) { x.swi_ledger.push_back(0); }, "excessive SWI depth"},
      {"floor above depth", [](RuntimeArmContext& x) { x.call_return_floor = 1025; },
       "inconsistent execution continuation"},
      {"nesting not the count", [](RuntimeArmContext& x) { x.irq_nest_depth = 3; },
       "inconsistent execution continuation"},
      {"entry depth below its floor",
       [](RuntimeArmContext& x) { x.irq_continuations[5].call_return_depth = 6; },
       "inconsistent IRQ return floor"},
      {"mode 0x1A", [](RuntimeArmContext& x) { x.cpu.cpsr = (x.cpu.cpsr & ~0x1Fu) | 0x1A; },
       "invalid CPU mode"},
  };
  const Bytes target_before = s.target->save_state();
  for (const Row& row : rows) {
    // The copy is put back after the refused save, so faults do not pile up from row to row.
    RuntimeArmContext deep_context = c;
    row.change(c);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { s.live->save_state(); }), row.message) << row.name;
    c = deep_context;
  }
  // The same faults on load, made in the stored bytes: counts one above
  // their bounds (the entries are not needed, the count is refused first).
  const uint64_t depth_at = layout.first_machine_offset + 180;
  const uint64_t irq_at = depth_at + 4 + 4 * 1024;
  const uint64_t swi_at = irq_at + 4 + 32 * 1024;
  // The first three rows overwrite a list count and the last one the word right behind the 64
  // ledger entries. Target has held the deep state since its load above, so that is what each
  // refusal must leave in place.
  const struct {
    uint64_t at;
    uint32_t value;
    const char* message;
  } stored[] = {{depth_at, 1025, "excessive guest return depth"},
                {irq_at, 1025, "excessive IRQ depth"},
                {swi_at, 65, "excessive SWI depth"},
                {swi_at + 4 + 8 * 64, 1025, "inconsistent execution continuation"}};
  for (const auto& row : stored) {
    Bytes b = deep;
    put32(b, row.at, row.value);
    EXPECT_EQ(load_message(*s.target, b), row.message) << row.value;
    EXPECT_EQ(s.target->save_state(), deep);
  }
  c = kept;
}

// Asks for snapshots from inside the run, at every frame's end.
struct SnapshotObserver : gba::GbaPpu::PresentationObserver {
  GbaMultiplayerSession* session = nullptr;
  std::string save, hash, load;
  int frames = 0;
  int restores = 0;
  void scanline(const gba::GbaPpu&, unsigned, uint16_t, const uint8_t*, const uint8_t*, const uint8_t*,
                const uint8_t*) override {}
  // Called by the video unit in the middle of run_frame. The two exceptions are caught here, so
  // they do not unwind the run, while load_state reports its refusal through its return value. The
  // empty state passed to it would be refused at rest too, so the test compares the text to see
  // that the running session was the reason.
  void frame_ready() override {
    ++frames;
    save = thrown_message<std::logic_error>([&] { session->save_state(); });
    hash = thrown_message<std::logic_error>([&] { session->state_hash(); });
    load.clear();
    const Bytes none;
    if (!session->load_state(none, &load)) return;
    load = "loaded";
  }
  void restored() override { ++restores; }
};

TEST(SessionState, SnapshotsInsideARunAreRefusedAndTheRunFinishes) {
  Sessions s = two_cable_sessions(1);
  SnapshotObserver observer;
  observer.session = s.live.get();
  s.live->machine_at(0).ppu().observer = &observer;
  const uint64_t clock = s.live->clock();
  run_frames(*s.live, 1, 2);
  // The clock has moved by two full frames, so the refused snapshots did not cut the run short.
  EXPECT_EQ(s.live->clock(), clock + 2 * GbaMultiplayerSession::kFrameCycles);
  // Without at least one call the messages compared below would never have been set.
  EXPECT_GE(observer.frames, 1);
  EXPECT_EQ(observer.save, "snapshot inside native dispatch");
  EXPECT_EQ(observer.hash, "snapshot inside native dispatch");
  EXPECT_EQ(observer.load, "snapshot load inside native dispatch");

  // At rest a load moves the observer to the new machine and tells it.
  const Bytes state = s.live->save_state();
  std::string error;
  ASSERT_TRUE(s.live->load_state(state, &error)) << error;
  EXPECT_EQ(observer.restores, 1);
  // The machine is fetched again because the load replaced it.
  EXPECT_EQ(s.live->machine_at(0).ppu().observer, &observer);
  // Locals are destroyed in reverse order, so the observer goes before the session; clearing the
  // pointer keeps the video unit from holding a dangling one.
  s.live->machine_at(0).ppu().observer = nullptr;
}

}  // namespace
}  // namespace korvane::test
