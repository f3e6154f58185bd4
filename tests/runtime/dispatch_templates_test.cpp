#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "dispatch_test_env.h"
#include "gba/memory/gba_bus.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "support/console_binding.h"

namespace korvane::test {
namespace {

using DispatchTemplates = DispatchFixture;
using Kind = MissStandinCall::Kind;

const RuntimeNativeRamTemplate& kThumbTemplate = kTemplates[0];
const RuntimeNativeRamTemplate& kMaskedTemplate = kTemplates[1];
const RuntimeNativeRamTemplate& kTrailingTemplate = kTemplates[2];

// Dispatches target in the given state and returns what ran, if anything.
std::vector<HostRun> dispatch_runs(uint32_t target, bool thumb) {
  host_runs().clear();
  set_thumb(thumb);
  runtime_dispatch(target);
  return host_runs();
}

TEST_F(DispatchTemplates, RegisteredByTheStaticInitialiser) {
  // Nothing in this test registers templates: the fixture's static
  // initialiser did it before main, as generated code does.
  install_code_view(true);
  place(0x03000400, kThumbTemplate);
  const auto runs = dispatch_runs(0x03000400, true);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].fn, HostFn::TemplateThumb);
}

TEST_F(DispatchTemplates, CopiesResolveAtAnyBaseInsideOneRegion) {
  struct Case {
    uint32_t base;
    bool direct;
  } const cases[] = {
      {0x02000000, true}, {0x02000000, false}, {0x0203FFF0, true},  {0x02012344, false},
      {0x03000000, true}, {0x03007FF0, true},  {0x03007FF0, false}, {0x03FF8010, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << (c.direct ? " direct" : " view"));
    reset_dispatch_state(false);
    install_code_view(c.direct);
    place(c.base, kMaskedTemplate);
    for (uint32_t offset : {0u, 4u, 12u}) {
      const auto runs = dispatch_runs(c.base + offset, false);
      ASSERT_EQ(runs.size(), 1u) << "offset " << offset;
      EXPECT_EQ(runs[0].fn, HostFn::TemplateMasked);
      EXPECT_EQ(runs[0].native_ram_base, c.base);
      // Interior targets resume at the nominal RAM base plus the offset.
      EXPECT_EQ(runs[0].resume_pc, offset ? 0x03000000 + offset : 0u);
    }
    EXPECT_TRUE(miss_standin_calls().empty());
  }
}

TEST_F(DispatchTemplates, CopyInPagedRomRunsTheRomFunction) {
  install_code_view(true);
  const uint32_t base = CodeMemory::kRomWindow + 0x40;
  place(base, kMaskedTemplate);
  const auto runs = dispatch_runs(base + 8, false);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].fn, HostFn::TemplateRom);
  EXPECT_EQ(runs[0].resume_pc, 0x08000008u);
  EXPECT_EQ(runs[0].native_ram_base, base);

  // A template without a rom function does not match cartridge code.
  place(base + 0x100, kThumbTemplate);
  EXPECT_TRUE(dispatch_runs(base + 0x100, true).empty());
  EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 1u);
}

// With a machine bound, dispatch knows where the bus's own view can have
// cartridge bytes (the page mapper's window) and asks it only there.
TEST_F(DispatchTemplates, BoundBusShowsRomTemplatesOnlyInsideThePageMapperWindow) {
  std::vector<uint8_t> image((32u << 20) + 0x1000, 0);
  image[0xAC] = 'M';  // the game code letter of cartridges with a mapper
  std::memcpy(image.data() + 0x400, kMaskedTemplate.bytes, kMaskedTemplate.length);
  std::memcpy(image.data() + 0x4000, kMaskedTemplate.bytes, kMaskedTemplate.length);
  auto console = std::make_unique<Console>();
  gba::GbaBus* bus = &console->bus();
  bus->set_rom(image.data(), image.size());
  ASSERT_TRUE(bus->matrix.enabled);
  test::bind_keeping_globals(*console);

  const auto runs = dispatch_runs(0x08000404, false);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].fn, HostFn::TemplateRom);
  EXPECT_EQ(runs[0].native_ram_base, 0x08000400u);
  EXPECT_EQ(runs[0].resume_pc, 0x08000004u);
  // The same bytes past the window are plain ROM: no template there.
  EXPECT_TRUE(dispatch_runs(0x08004004, false).empty());
  EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 1u);
  korvane::runtime_unbind();
}

// A flat window across the end of EWRAM's region and the start of IWRAM's,
// so a template copy can straddle the boundary as far as the view is
// concerned.
uint8_t g_flat[0x200];
const uint8_t* flat_view(uint32_t address, uint32_t length) {
  const uint32_t start = 0x02FFFF00;
  if (address < start || address - start + uint64_t{length} > sizeof g_flat) return nullptr;
  return g_flat + (address - start);
}

TEST_F(DispatchTemplates, CopyStartingInAnotherRegionDoesNotMatch) {
  g_runtime_ram_code_view = flat_view;
  std::memcpy(g_flat + 0xFE, kThumbTemplate.bytes, kThumbTemplate.length);  // at 0x02FFFFFE
  EXPECT_TRUE(dispatch_runs(0x03000000, true).empty());
  EXPECT_TRUE(dispatch_runs(0x03000002, true).empty());
  EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 2u);

  // The same copy wholly inside IWRAM matches.
  std::memcpy(g_flat + 0x100, kThumbTemplate.bytes, kThumbTemplate.length);  // at 0x03000000
  const auto runs = dispatch_runs(0x03000002, true);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].native_ram_base, 0x03000000u);
  std::memset(g_flat, 0, sizeof g_flat);
}

TEST_F(DispatchTemplates, OnlyAlignedRamAndRomAddressesQualify) {
  install_code_view(true);
  place(0x02000102, kMaskedTemplate);  // ARM code on a halfword boundary
  EXPECT_TRUE(dispatch_runs(0x02000102, false).empty());
  place(0x03000010, kThumbTemplate);
  EXPECT_EQ(dispatch_runs(0x03000010, true).size(), 1u);
  EXPECT_TRUE(dispatch_runs(0x03000010, false).empty());  // Thumb template, ARM state
  EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 2u);
}

TEST_F(DispatchTemplates, MaskedBytesAreIgnoredAndOthersReportTheFirstDifference) {
  install_code_view(true);
  start_trace();
  const uint32_t masked_base = 0x02000100;
  const uint32_t trailing_base = 0x02000200;
  const uint32_t thumb_base = 0x03000300;
  place(masked_base, kMaskedTemplate);
  place(trailing_base, kTrailingTemplate);
  place(thumb_base, kThumbTemplate);
  // Cache every copy first: a cached match that stops holding must fall
  // through to a fresh search like any other.
  EXPECT_EQ(dispatch_runs(masked_base, false).size(), 1u);
  EXPECT_EQ(dispatch_runs(trailing_base + 8, false).size(), 1u);
  EXPECT_EQ(dispatch_runs(thumb_base + 2, true).size(), 1u);

  // Immediates under a zero mask: in a whole 64-bit word and in the trailing
  // bytes.
  memory_at(masked_base, 1)[0] = 0x7F;
  memory_at(trailing_base + 8, 2)[1] = 0x3E;
  EXPECT_EQ(dispatch_runs(masked_base, false).size(), 1u);
  EXPECT_EQ(dispatch_runs(trailing_base + 8, false).size(), 1u);
  EXPECT_EQ(dispatch_runs(trailing_base, false).size(), 1u);

  struct Change {
    uint32_t base;
    uint32_t offset;  // of the changed byte
    uint32_t target;
    bool thumb;
  } const changes[] = {
      {masked_base, 6, masked_base + 12, false},  // unmasked byte of a whole word
      {trailing_base, 11, trailing_base, false},  // unmasked bits of a trailing byte
      {thumb_base, 3, thumb_base + 4, true},      // a template without masks
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base + c.offset);
    uint8_t* byte = memory_at(c.base + c.offset, 1);
    const uint8_t original = *byte;
    *byte ^= 0x10;
    runtime_trace_reset();
    g_runtime_trace_enabled = 1;
    miss_standin_clear();
    EXPECT_TRUE(dispatch_runs(c.target, c.thumb).empty());
    EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 1u);
    std::vector<RuntimeTraceEntry> mismatches;
    for (const RuntimeTraceEntry& e : trace_events())
      if (e.kind == kTraceCodeMismatch) mismatches.push_back(e);
    ASSERT_EQ(mismatches.size(), 1u);
    EXPECT_EQ(mismatches[0].pc, c.target);
    EXPECT_EQ(mismatches[0].addr, c.base + c.offset);
    EXPECT_EQ(mismatches[0].value, *byte);
    EXPECT_EQ(mismatches[0].aux, original);
    *byte = original;
  }
}

TEST_F(DispatchTemplates, LiveRamCodeWithoutTemplateSkipsTheStaticRows) {
  // Without a view, or without templates, the IWRAM rows answer.
  EXPECT_EQ(dispatch_runs(0x03000100, false).size(), 1u);
  install_code_view(true);
  runtime_register_native_ram_templates(nullptr, 0, nullptr, 0);
  EXPECT_EQ(dispatch_runs(0x03000100, false).size(), 1u);
  // With templates registered, live code that none matches goes to the
  // overlay and miss stages.
  register_fixture_templates();
  ASSERT_TRUE(overlay_install_for_tests(0x03000200, true, host_fn(HostFn::Overlay)));
  const auto overlay_runs = dispatch_runs(0x03000200, true);
  ASSERT_EQ(overlay_runs.size(), 1u);
  EXPECT_EQ(overlay_runs[0].fn, HostFn::Overlay);
  EXPECT_TRUE(dispatch_runs(0x03000100, false).empty());
  const auto misses = calls_of(Kind::DispatchMiss);
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(misses[0].pc, 0x03000100u);
}

// Cartridge rows of a program with templates answer on their own only where
// no live code can decide: under the bus's own view outside the page
// mapper's window, or wherever there is no view. Under another view, or in
// the window of a bus that maps code there, live code that no template
// matches sends the dispatch on to the miss stage instead.
TEST_F(DispatchTemplates, CartridgeRowsWaitForLiveCodeWhereTheViewCanShowIt) {
  const DispatchEntry table[] = {
      {0x08000400, 0, 0, host_fn(HostFn::ProgramA)},
      {0x08004000, 0, 1, host_fn(HostFn::ProgramB)},
      {0x08100000, 0, 0, host_fn(HostFn::ProgramA)},
  };
  const RuntimeNativeProgram program{
      table, 3, kTemplates, kTemplateCount, kTemplateIndex, kTemplateIndexCount};
  runtime_select_native_program(&program);

  // A live ARM instruction that starts no template, in every place a view
  // can show: the foreign view's ROM window and the cartridge image.
  static const uint8_t kNop[4] = {0x00, 0x00, 0xA0, 0xE1};
  place(CodeMemory::kRomWindow, kNop, 4);
  std::vector<uint8_t> mapped((32u << 20) + 0x1000, 0);
  mapped[0xAC] = 'M';  // the game code letter of cartridges with a mapper
  std::vector<uint8_t> plain(0x8000, 0);
  for (std::vector<uint8_t>* image : {&mapped, &plain}) {
    std::memcpy(image->data() + 0x400, kNop, 4);
    std::memcpy(image->data() + 0x4000, kNop, 4);
  }
  auto mapped_console = std::make_unique<Console>();
  gba::GbaBus* mapped_bus = &mapped_console->bus();
  mapped_bus->set_rom(mapped.data(), mapped.size());
  ASSERT_TRUE(mapped_bus->matrix.enabled);
  auto plain_console = std::make_unique<Console>();
  gba::GbaBus* plain_bus = &plain_console->bus();
  plain_bus->set_rom(plain.data(), static_cast<uint32_t>(plain.size()));
  ASSERT_FALSE(plain_bus->matrix.enabled);

  enum class View { None, Foreign, MappedBus, PlainBus };
  struct Case {
    const char* what;
    View view;
    uint32_t target;
    std::optional<HostFn> runs;  // nullopt: a miss
    uint32_t resume_pc;
  };
  const Case cases[] = {
      {"no view: the row", View::None, 0x08100000, HostFn::ProgramA, 0},
      {"foreign view showing live code", View::Foreign, 0x08100000, std::nullopt, 0},
      {"foreign view showing nothing", View::Foreign, 0x08000400, HostFn::ProgramA, 0},
      {"mapping bus, inside its window", View::MappedBus, 0x08000400, std::nullopt, 0},
      {"mapping bus, past its window", View::MappedBus, 0x08004000, HostFn::ProgramB, 0x08004000},
      {"bus without a mapper, window page", View::PlainBus, 0x08000400, HostFn::ProgramA, 0},
      {"bus without a mapper, elsewhere", View::PlainBus, 0x08004000, HostFn::ProgramB, 0x08004000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korvane::runtime_unbind();
    g_runtime_ram_code_view = nullptr;
    if (c.view == View::Foreign) install_code_view(false);
    if (c.view == View::MappedBus) test::bind_keeping_globals(*mapped_console);
    if (c.view == View::PlainBus) test::bind_keeping_globals(*plain_console);
    // Twice: a first answer must not be remembered for the second.
    for (int round = 0; round < 2; ++round) {
      miss_standin_clear();
      g_runtime_resume_pc = 0xDEAD;
      const auto runs = dispatch_runs(c.target, false);
      if (c.runs) {
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].fn, *c.runs);
        EXPECT_EQ(runs[0].resume_pc, c.resume_pc);
      } else {
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 1u);
      }
    }
  }
  korvane::runtime_unbind();
  runtime_select_native_program(nullptr);
}

TEST_F(DispatchTemplates, SelectingAProgramReplacesTemplatesAndTheirCaches) {
  // Two programs whose template 0 are different masked ARM routines: a
  // masked-word record or cache slot kept across the switch would compare
  // against the wrong template.
  static const uint8_t kBytesA[8] = {0x10, 0x00, 0xA0, 0xE3, 0x1E, 0xFF, 0x2F, 0xE1};  // mov r0,#imm; bx lr
  static const uint8_t kBytesB[8] = {0x10, 0x10, 0xA0, 0xE3, 0x1E, 0xFF, 0x2F, 0xE1};  // mov r1,#imm; bx lr
  static const uint8_t kMasks[8] = {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const RuntimeNativeRamTemplate templates_a[] = {
      {kBytesA, 8, 0, host_fn(HostFn::ProgramA), nullptr, kMasks}};
  const RuntimeNativeRamTemplate templates_b[] = {
      {kBytesB, 8, 0, host_fn(HostFn::ProgramB), nullptr, kMasks}};
  const RuntimeNativeRamEntry index_a[] = {{uint64_t{0xE12FFF1E} << 1, 0, 4}};
  const RuntimeNativeRamEntry index_b[] = {{uint64_t{0xE12FFF1E} << 1, 0, 4}};
  const RuntimeNativeProgram program_a{nullptr, 0, templates_a, 1, index_a, 1};
  const RuntimeNativeProgram program_b{nullptr, 0, templates_b, 1, index_b, 1};

  install_code_view(true);
  place(0x02000000, kBytesA, 8);
  place(0x02000100, kBytesB, 8);
  runtime_select_native_program(&program_a);
  EXPECT_EQ(dispatch_runs(0x02000004, false).size(), 1u);
  EXPECT_TRUE(dispatch_runs(0x02000104, false).empty());
  runtime_select_native_program(&program_b);
  EXPECT_TRUE(dispatch_runs(0x02000004, false).empty());
  const auto runs = dispatch_runs(0x02000104, false);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].fn, HostFn::ProgramB);

  // Registering while another program is selected keeps that program.
  register_fixture_templates();
  EXPECT_EQ(dispatch_runs(0x02000104, false).size(), 1u);
  runtime_select_native_program(nullptr);
  place(0x02000200, kThumbTemplate);
  EXPECT_EQ(dispatch_runs(0x02000200, true).size(), 1u);
  EXPECT_TRUE(dispatch_runs(0x02000104, false).empty());
}

// ---- guards of template functions ----

TEST_F(DispatchTemplates, InstructionGuardsCompareLiveCode) {
  static const uint8_t kCode[4] = {0x10, 0x00, 0xA0, 0xE3};                // mov r0, #0x10
  EXPECT_FALSE(runtime_native_ram_instruction_matches(0x03000000, 0, 4));  // no view
  install_code_view(true);
  place(0x03000000, kCode, 4);
  g_view_calls = 0;
  EXPECT_FALSE(runtime_native_ram_instruction_matches(0x03000000, 0xA000, 3));
  EXPECT_FALSE(runtime_native_ram_instruction_matches_masked(0x03000000, 0, 1, 0));
  EXPECT_EQ(g_view_calls, 0u) << "a bad size must not read";

  EXPECT_TRUE(runtime_native_ram_instruction_matches(0x03000000, 0xE3A00010, 4));
  EXPECT_FALSE(runtime_native_ram_instruction_matches(0x03000000, 0xE3A00011, 4));
  EXPECT_TRUE(runtime_native_ram_instruction_matches(0x03000002, 0xE3A0, 2));
  EXPECT_TRUE(runtime_native_ram_instruction_matches_masked(0x03000000, 0xE3A00FFF, 4, 0xFFFFF000));
  EXPECT_FALSE(runtime_native_ram_instruction_matches_masked(0x03000000, 0xE3A01010, 4, 0xFFFFF000));
  EXPECT_FALSE(runtime_native_ram_instruction_matches(0x04000000, 0, 2));  // no bytes there
}

TEST_F(DispatchTemplates, ArmImmediateIsRotatedFromTheLiveInstruction) {
  install_code_view(true);
  struct Case {
    uint32_t instruction;
    uint32_t want;
  } const cases[] = {
      {0xE3A00010, 0x10},
      {0xE3A03C01, 0x100},
      {0xE3A004FF, 0xFF000000},
      {0xE3A0010F, 0xC0000003},
  };
  for (const Case& c : cases) {
    const uint8_t bytes[4] = {uint8_t(c.instruction), uint8_t(c.instruction >> 8),
                              uint8_t(c.instruction >> 16), uint8_t(c.instruction >> 24)};
    place(0x02000010, bytes, 4);
    EXPECT_EQ(runtime_native_arm_immediate(0x02000010), c.want) << std::hex << c.instruction;
  }
}

TEST_F(DispatchTemplates, ArmImmediateWithoutLiveCodeStopsTheProgram) {
  EXPECT_DEATH(runtime_native_arm_immediate(0x03000040),
               "runtime_arm: unimplemented op native immediate view at pc=0x03000040");
  install_code_view(true);
  EXPECT_DEATH(runtime_native_arm_immediate(0x05000000), "native immediate view at pc=0x05000000");
}

}  // namespace
}  // namespace korvane::test
