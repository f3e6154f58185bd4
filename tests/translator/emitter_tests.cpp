// The function emitter over hand-assembled images: the body of a whole small
// function as text, the analysis decisions as they show in the text, the
// link-register scan, and a compile of emitted bodies behind the program's
// translated-code header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "finder_test_support.h"
#include "translator/function_emitter.h"

namespace korvane::test {
namespace {

using Names = std::unordered_map<uint64_t, std::string>;

// ARM encodings used below.
constexpr uint32_t kMovR0One = 0xE3A00001;    // mov r0, #1
constexpr uint32_t kAddR0One = 0xE2800001;    // add r0, r0, #1
constexpr uint32_t kSubsR0One = 0xE2500001;   // subs r0, r0, #1
constexpr uint32_t kMovsR0Lsr1 = 0xE1B000A0;  // movs r0, r0, lsr #1
constexpr uint32_t kCmpR0Zero = 0xE3500000;   // cmp r0, #0
constexpr uint32_t kCmpR1Zero = 0xE3510000;   // cmp r1, #0
constexpr uint32_t kLdrR1R2 = 0xE5921000;     // ldr r1, [r2]
constexpr uint32_t kStrR1R2 = 0xE5821000;     // str r1, [r2]
constexpr uint32_t kLdrR3R0 = 0xE5903000;     // ldr r3, [r0]
constexpr uint32_t kMovR3Lr = 0xE1A0300E;     // mov r3, lr
constexpr uint32_t kBxLr = 0xE12FFF1E;        // bx lr
constexpr uint32_t kBxR0 = 0xE12FFF10;        // bx r0
constexpr uint32_t kBxR3 = 0xE12FFF13;        // bx r3
constexpr uint32_t kPopR0R4 = 0xE8BD0011;     // ldmfd sp!, {r0, r4}
constexpr uint32_t kPushLr = 0xE92D4000;      // stmfd sp!, {lr}
constexpr uint32_t kMovLrR0 = 0xE1A0E000;     // mov lr, r0
constexpr uint32_t kCondEq = 0x0;
constexpr uint32_t kCondNe = 0x1;

Function make_function(uint32_t entry, uint32_t end, CpuMode mode = kArm) {
  Function fn;
  fn.entry = entry;
  fn.end = end;
  fn.mode = mode;
  return fn;
}

std::string emit(const Function& fn, const Image& image, const Names& names = {},
                 const std::unordered_set<uint64_t>* hooks = nullptr, bool ram_native = false,
                 uint32_t base = kRom) {
  return emit_function_body_str(fn, image.bytes().data(), image.bytes().size(), base, names, nullptr, hooks,
                                ram_native, false);
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size()))
    ++n;
  return n;
}

// The lines that carry the structure of a body: labels, instruction blocks,
// instruction comments, jumps inside the function, the resume switch and
// the fall-through (a condition's closing brace shows as well). The lowered
// statements themselves are the lowering's business and tested there.
std::string skeleton(const std::string& body) {
  std::istringstream in(body);
  std::string line, out;
  while (std::getline(in, line)) {
    const bool keep = line.rfind("L_", 0) == 0 || line == "    {" || line == "    }" ||
                      line.rfind("    /* ", 0) == 0 || has(line, "goto ") || has(line, "case ") ||
                      has(line, "runtime_idle_backedge") || has(line, "KORVANE_TAIL_DISPATCH(0x");
    if (keep) out += line + "\n";
  }
  return out;
}

TEST(Emitter, ThumbMovsBxLrWithAResumePointGivesTheWholeBody) {
  Image image;
  image.thumb(0x100, {0x2001, 0x4770});  // movs r0, #1; bx lr
  Function fn = make_function(0x08000100, 0x08000104, kThumb);
  fn.resume_points = {0x08000102};
  const std::string body = emit(fn, image);
  EXPECT_EQ(body, R"(    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000102u: goto L_08000102;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000100u);
    /* 08000100  08000100 T movs r0,#0x1 */
    {
    g_cpu.R[15] = 0x08000100u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s16[8];
    uint32_t _r_08000100;
    _r_08000100 = 0x00000001u;
    arm_set_nz_inline(_r_08000100);
    g_cpu.R[0] = _r_08000100;
    g_cpu.R[15] = 0x08000102u;
    runtime_charge(_cyc_08000100);
    }
L_08000102:
    /* 08000102  08000102 T bx r14 */
    {
    g_cpu.R[15] = 0x08000102u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000102 = 3u + (uint32_t)g_runtime_waits.s16[8];
    uint32_t _bxt_08000102 = g_cpu.R[14];
    g_cpu.R[15] = _bxt_08000102 & ~1u;
    if (_bxt_08000102 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_08000102 += runtime_refill_cycles(_bxt_08000102 & ~1u, _bxt_08000102 & 1u);
    runtime_charge(_cyc_08000102);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    KORVANE_TAIL_DISPATCH_WITH_EXCHANGE(_bxt_08000102);
    g_cpu.R[15] = 0x08000104u;
    runtime_charge(_cyc_08000102);
    }
    /* fall-through to 0x08000104 */
    g_cpu.R[15] = 0x08000104u;
    KORVANE_TAIL_DISPATCH(0x08000104u);
)");
}

// A conditional forward branch into a wait loop further down: the loop's
// backward branch makes the label the forward branch jumps to, so the
// forward goto passes the locals of the instructions in between. Each
// instruction has its own block whether or not there are resume points.
// The loop's load and compare form a run: its fast copy follows the label,
// so both branches meet the run's test.
Image forward_into_wait_loop() {
  Image image;
  image.arm(0, {kCmpR0Zero, arm_branch(kRom + 4, kRom + 0x10, false, kCondEq), kAddR0One, kBxLr, kLdrR1R2,
                kCmpR1Zero, arm_branch(kRom + 0x18, kRom + 0x10, false, kCondEq), kBxLr});
  return image;
}

TEST(Emitter, ForwardBranchIntoALaterWaitLoopJumpsOverBracedInstructions) {
  const std::string body = emit(make_function(kRom, kRom + 0x20), forward_into_wait_loop());
  EXPECT_EQ(skeleton(body), R"(    /* 08000000-08000008 charged once */
    {
    /* 08000000  08000000 A cmps r0,#0x0 */
    {
    }
    /* 08000004  08000004 A beq 0x08000010 */
    {
        goto L_08000010;
    }
    }
    goto R_08000000;
    }
    /* 08000000  08000000 A cmps r0,#0x0 */
    {
    }
    /* 08000004  08000004 A beq 0x08000010 */
    {
        goto L_08000010;
    }
    }
    }
    /* 08000008  08000008 A add r0,r0,#0x1 */
    {
    }
    /* 0800000C  0800000c A bx r14 */
    {
    }
L_08000010:
    /* 08000010-0800001C charged once */
    {
    /* 08000010  08000010 A ldr r1,[r2] */
    {
            goto S_08000014;
    }
    }
    /* 08000014  08000014 A cmps r1,#0x0 */
    {
    }
    /* 08000018  08000018 A beq 0x08000010 */
    {
        runtime_idle_backedge_inline(0x08000010u);
        goto L_08000010;
    }
    }
    goto R_08000010;
    }
    /* 08000010  08000010 A ldr r1,[r2] */
    {
    }
    /* 08000014  08000014 A cmps r1,#0x0 */
    {
    }
    /* 08000018  08000018 A beq 0x08000010 */
    {
        runtime_idle_backedge_inline(0x08000010u);
        goto L_08000010;
    }
    }
    }
    /* 0800001C  0800001c A bx r14 */
    {
    }
    /* fall-through to 0x08000020 */
    KORVANE_TAIL_DISPATCH(0x08000020u);
)");
  EXPECT_FALSE(has(body, "g_runtime_resume_pc")) << "no resume points, no resume switch";
}

TEST(Emitter, OnlyBackwardTargetsAndResumePointsGetLabels) {
  // 0: b 0xC (forward, plain)   4: add   8: b 4 (backward)   C: bx lr
  Image image;
  image.arm(0, {arm_branch(kRom, kRom + 0xC), kAddR0One, arm_branch(kRom + 8, kRom + 4), kBxLr});
  Function fn = make_function(kRom, kRom + 0x10);
  std::string body = emit(fn, image);
  EXPECT_TRUE(has(body, "L_08000004:\n"));
  EXPECT_FALSE(has(body, "L_0800000C:"));
  EXPECT_FALSE(has(body, "goto L_0800000C"))
      << "a forward branch to an unlabelled address leaves through dispatch";
  EXPECT_TRUE(has(body, "KORVANE_TAIL_DISPATCH(0x0800000Cu)"));

  fn.resume_points = {kRom + 4, kRom + 0xC};
  body = emit(fn, image);
  EXPECT_EQ(count(body, "L_0800000C:\n"), 1u);
  EXPECT_TRUE(has(body, "case 0x0800000Cu: goto L_0800000C;"));
  EXPECT_EQ(count(body, "goto L_0800000C;"), 2u) << "the resume point makes the forward branch a goto";
}

TEST(Emitter, IdleBackedgeOnlyForLoopsWithoutStoresOrCalls) {
  struct Case {
    const char* name;
    uint32_t body_instr;
    bool idle;
  } cases[] = {
      {"load, compare, branch", kLdrR1R2, true},
      {"store in the body", kStrR1R2, false},
      {"call in the body", arm_branch(kRom + 0x4, kRom + 0x100, true), false},
  };
  for (const Case& c : cases) {
    // 0: ldr r1,[r2]   4: <body>   8: cmp r1,#0   C: bne 0   10: bx lr
    Image image;
    image.arm(0, {kLdrR1R2, c.body_instr, kCmpR1Zero, arm_branch(kRom + 0xC, kRom, false, kCondNe), kBxLr});
    image.arm(0x100, {kPushLr});
    const std::string body = emit(make_function(kRom, kRom + 0x14), image);
    EXPECT_EQ(has(body, "runtime_idle_backedge_inline(0x08000000u);"), c.idle) << c.name;
    EXPECT_TRUE(has(body, "goto L_08000000;")) << c.name;
  }
}

TEST(Emitter, CallsBecomeJumpsOnlyWhenTheCalleeNeverReadsLr) {
  struct Case {
    const char* name;
    std::vector<uint32_t> callee;  // at 0x08000100
    bool jump;
  } cases[] = {
      {"callee pushes LR", {kPushLr, kBxLr}, false},
      {"callee calls before reading LR",
       {kMovR0One, arm_branch(kRom + 0x104, kRom + 0x200, true), kBxLr},
       true},
      {"callee overwrites LR", {kMovLrR0, kBxLr}, true},
      {"callee returns through LR", {kAddR0One, kBxLr}, false},
  };
  for (const Case& c : cases) {
    Image image;
    image.arm(0, {arm_branch(kRom, kRom + 0x100, true), kBxLr});
    for (size_t i = 0; i < c.callee.size(); ++i)
      image.arm(0x100 + 4 * static_cast<uint32_t>(i), {c.callee[i]});
    image.arm(0x200, {kBxLr});
    const std::string body = emit(make_function(kRom, kRom + 8), image);
    EXPECT_EQ(!has(body, "runtime_call_push_return(0x08000004u)"), c.jump) << c.name << "\n" << body;
    EXPECT_EQ(link_register_dead_at(image.bytes().data(), image.bytes().size(), kRom, kRom + 0x100, false),
              c.jump)
        << c.name;
  }
}

TEST(Emitter, ThumbCallPairBecomesAJumpToACalleeThatCallsFirst) {
  Image image;
  const auto bl = thumb_bl(kRom, kRom + 0x100);
  image.thumb(0, {bl[0], bl[1], 0x4770});
  const auto inner = thumb_bl(kRom + 0x100, kRom + 0x200);
  image.thumb(0x100, {inner[0], inner[1], 0x4770});
  image.thumb(0x200, {0x4770});
  const std::string body = emit(make_function(kRom, kRom + 6, kThumb), image);
  // The jump sets LR to the return address with the Thumb bit and leaves
  // for the callee without mirroring a return.
  EXPECT_TRUE(has(body, "g_cpu.R[14] = 0x08000005u;")) << body;
  EXPECT_FALSE(has(body, "runtime_call_push_return(0x08000004u)")) << body;
  EXPECT_TRUE(has(body, "KORVANE_TAIL_DISPATCH(0x08000100u)")) << body;
}

TEST(Emitter, CallToTheNextInstructionIsNeverAJump) {
  // bl 4 reads the PC into LR; the code after it overwrites LR at once.
  Image image;
  image.arm(0, {arm_branch(kRom, kRom + 4, true), kMovLrR0, kBxLr});
  const std::string body = emit(make_function(kRom, kRom + 0xC), image);
  EXPECT_TRUE(has(body, "g_cpu.R[14] = 0x08000004u;"));
  EXPECT_FALSE(has(body, "KORVANE_TAIL_DISPATCH(0x08000004u)")) << body;
}

TEST(Emitter, LinkRegisterScanProvesOnlyWhatItCanSee) {
  Image image;
  image.arm(0, {kAddR0One, arm_branch(kRom + 4, kRom)});  // endless loop, LR untouched
  image.arm(0x10, {kMovR3Lr});
  const uint8_t* data = image.bytes().data();
  const uint64_t size = image.bytes().size();
  EXPECT_TRUE(link_register_dead_at(data, size, kRom, kRom, false)) << "a visited address counts as proven";
  EXPECT_FALSE(link_register_dead_at(data, size, kRom, kRom + 0x10, false)) << "reads LR";
  EXPECT_FALSE(link_register_dead_at(data, size, kRom, kRom + 0x1000, false)) << "outside the image";
  EXPECT_FALSE(link_register_dead_at(data, size, 0x03000000, 0x03000000, false)) << "IWRAM is never scanned";
  EXPECT_FALSE(link_register_dead_at(nullptr, size, kRom, kRom, false));
}

TEST(Emitter, BxIsAReturnAfterAPopOrThroughACopyOfLr) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
    uint32_t bx_at;
    bool is_return;
  } cases[] = {
      {"pop of r4 and r0, bx r0", {kPopR0R4, kBxR0}, kRom + 4, true},
      {"mov r3, lr ... bx r3", {kMovR3Lr, kAddR0One, kBxR3}, kRom + 8, true},
      {"load of r3, bx r3", {kLdrR3R0, kBxR3}, kRom + 4, false},
  };
  for (const Case& c : cases) {
    Image image;
    for (size_t i = 0; i < c.code.size(); ++i) image.arm(4 * static_cast<uint32_t>(i), {c.code[i]});
    const uint32_t end = kRom + 4 * static_cast<uint32_t>(c.code.size());
    const std::string body = emit(make_function(kRom, end), image);
    EXPECT_EQ(
        has(body,
            "if (runtime_call_should_return(g_cpu.R[15])) return;\n    KORVANE_TAIL_DISPATCH_WITH_EXCHANGE"),
        c.is_return)
        << c.name << "\n"
        << body;
  }
}

TEST(Emitter, RamNativeEntrySwitchListsHooksOfTheSameModeInRam) {
  Image image;
  image.thumb(0, {0x2001, 0x4770});
  const uint32_t base = 0x03000000;
  Function fn = make_function(base, base + 4, kThumb);
  const std::unordered_set<uint64_t> hooks = {
      function_key(0x03000000, kThumb), function_key(0x02000040, kThumb), function_key(0x03000010, kArm),
      function_key(0x08000000, kThumb)};
  const std::string body = emit(fn, image, {}, &hooks, true, base);
  EXPECT_TRUE(has(body, "    const uint32_t _ram_base = g_runtime_native_ram_base;\n"));
  EXPECT_TRUE(has(body,
                  "    switch (_native_entry) {\n    case 0x02000040u:\n    case 0x03000000u:\n        if "
                  "(gba_mod_function_entry(_native_entry, 1u, &g_cpu)) {"))
      << body;
  EXPECT_FALSE(has(body, "case 0x03000010u")) << "a hook of the other mode";
  EXPECT_FALSE(has(body, "case 0x08000000u")) << "a cartridge hook for RAM code";
  EXPECT_TRUE(
      has(body, "    if (!runtime_native_ram_instruction_matches(_ram_base + 2u, 0x00004770u, 2u)) {"));
  EXPECT_TRUE(has(body, "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(_ram_base);\n"));
  EXPECT_TRUE(has(body, "    g_cpu.R[15] = _ram_base + 4u;\n    KORVANE_TAIL_DISPATCH(_ram_base + 4u);\n"));
}

TEST(Emitter, RamNativeImmediateShapesAreGuardedWithoutTheirImmediate) {
  // mov r0, #0x3F00 takes its immediate live; add r0, r0, r1 is guarded whole.
  Image image;
  image.arm(0, {0xE3A00C3F, 0xE0800001, kBxLr});
  const uint32_t base = 0x03000000;
  const std::string body = emit(make_function(base, base + 0xC), image, {}, nullptr, true, base);
  EXPECT_TRUE(has(body,
                  "    if (!runtime_native_ram_instruction_matches_masked(_ram_base + 0u, 0xE3A00C3Fu, 4u, "
                  "0xFFFFF000u)) {\n        g_cpu.R[15] = _ram_base + 0u;\n        "
                  "KORVANE_TAIL_DISPATCH(_ram_base + 0u);\n    }\n"))
      << body;
  EXPECT_TRUE(has(body, "runtime_native_arm_immediate("));
  EXPECT_TRUE(
      has(body, "    if (!runtime_native_ram_instruction_matches(_ram_base + 4u, 0xE0800001u, 4u)) {"));
  EXPECT_FALSE(has(body, "switch (_native_entry)")) << "no hook set, no entry switch";
}

TEST(Emitter, NativeRegionsCoverRunsOfFourToEightPlainInstructions) {
  // Nine plain instructions (one a load), then a BX: a region of eight, and
  // a run of one that is dropped.
  Image image;
  image.arm(0, {kMovR0One, kAddR0One, kAddR0One, kAddR0One, kLdrR1R2, kAddR0One, kAddR0One, kAddR0One,
                kAddR0One, kBxLr});
  const std::string body =
      emit_function_body_str(make_function(kRom, kRom + 0x28), image.bytes().data(), image.bytes().size(),
                             kRom, {}, nullptr, nullptr, false, true);
  EXPECT_EQ(count(body, "runtime_native_region_begin("), 1u) << body;
  EXPECT_TRUE(has(body, "runtime_native_region_begin(&_region,8u,0x08000000u,0u)"));
  EXPECT_TRUE(has(body, "_region.commit(); goto NR_END_8000000;"));
  EXPECT_TRUE(has(body, "NR_REF_8000010:\n#endif\n    /* 08000010"));
  // The region ends behind its eighth instruction.
  EXPECT_GT(body.find("NR_END_8000000:;"), body.find("    /* 0800001C"));
  EXPECT_LT(body.find("NR_END_8000000:;"), body.find("    /* 08000020"));
}

TEST(Emitter, HookedFunctionAsksThePluginsFirst) {
  Image image;
  image.arm(0, {kBxLr});
  const std::unordered_set<uint64_t> hooks = {function_key(kRom, kArm)};
  const std::string body = emit(make_function(kRom, kRom + 4), image, {}, &hooks);
  EXPECT_EQ(body.find("    if (gba_mod_function_entry(0x08000000u, 0u, &g_cpu)) return;\n"
                      "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000000u);\n"),
            0u)
      << body;
}

TEST(Emitter, BlocksMergeWhenTheyTouchAndFallThroughEachOnTheirOwn) {
  Image image;
  image.arm(0, {kMovR0One, kAddR0One, kAddR0One, kAddR0One, kAddR0One, kAddR0One, kBxLr});
  Function fn = make_function(kRom, kRom + 8);
  fn.blocks = {{kRom + 8, kRom + 0xC}, {kRom + 4, kRom + 0xC}};  // touching and overlapping
  std::string body = emit(fn, image);
  EXPECT_EQ(count(body, "/* fall-through to"), 1u);
  EXPECT_TRUE(has(body, "/* fall-through to 0x0800000C */"));

  fn.blocks = {{kRom + 0x14, kRom + 0x1C}};  // a gap
  body = emit(fn, image);
  EXPECT_EQ(count(body, "/* fall-through to"), 2u);
  EXPECT_LT(body.find("fall-through to 0x08000008"), body.find("/* 08000014"));
}

TEST(Emitter, RangeCutShortByTheImageStillFallsThroughToItsEnd) {
  Image image;
  image.arm(0, {kMovR0One});
  const std::string body = emit(make_function(kRom, kRom + 0x10), image);
  EXPECT_EQ(count(body, "    /* 080"), 1u);
  EXPECT_TRUE(has(body, "    /* fall-through to 0x08000010 */\n    g_cpu.R[15] = 0x08000010u;\n"));
}

TEST(Emitter, FallThroughIntoANamedFunctionEntersItUnlessDispatchMustLook) {
  struct Case {
    const char* what;
    CpuMode mode;
    Names names;
    bool ram_native;
    const char* leave;
  } cases[] = {
      {"ARM, next function named",
       kArm,
       {{function_key(kRom + 8, kArm), "afunc_08000008"}},
       false,
       "KORVANE_TAIL_KNOWN(afunc_08000008, 0x08000008u, 0u);"},
      {"Thumb, next function named",
       kThumb,
       {{function_key(kRom + 4, kThumb), "tfunc_08000004"}},
       false,
       "KORVANE_TAIL_KNOWN(tfunc_08000004, 0x08000004u, 1u);"},
      {"only the other instruction set named",
       kThumb,
       {{function_key(kRom + 4, kArm), "afunc_08000004"}},
       false,
       "KORVANE_TAIL_DISPATCH(0x08000004u);"},
      {"no names", kArm, {}, false, "KORVANE_TAIL_DISPATCH(0x08000008u);"},
      {"RAM copy",
       kArm,
       {{function_key(kRom + 8, kArm), "afunc_08000008"}},
       true,
       "KORVANE_TAIL_DISPATCH(_ram_base + 8u);"},
  };
  for (const Case& c : cases) {
    Image image;
    if (c.mode == kArm)
      image.arm(0, {kMovR0One, kAddR0One});
    else
      image.thumb(0, {0x2001 /* movs r0,#1 */, 0x3001 /* adds r0,#1 */});
    const uint32_t end = kRom + (c.mode == kArm ? 8 : 4);
    const std::string body = emit(make_function(kRom, end, c.mode), image, c.names, nullptr, c.ram_native);
    EXPECT_TRUE(has(body, c.leave)) << c.what << "\n" << body;
    // Only the fall-through names the next function.
    EXPECT_EQ(count(body, "KORVANE_TAIL_KNOWN("), has(c.leave, "KNOWN") ? 1u : 0u) << c.what << "\n" << body;
  }
}

TEST(Emitter, AppendfFormatsShortAndLongTexts) {
  std::string out = "x";
  appendf(out, "%s-%08X", "a", 0xABCu);
  EXPECT_EQ(out, "xa-00000ABC");
  const std::string long_text(2000, 'q');
  appendf(out, "[%s]", long_text.c_str());
  EXPECT_EQ(out, "xa-00000ABC[" + long_text + "]");
}

// A loop over straight-line code: 0 ldr r1,[r2]  4 add r0,r0,#1  8 str r1,[r2]
// C cmp r0,#0  10 bne 0  14 mov r0,#1  18 bx lr.
Image loop_over_a_run() {
  Image image;
  image.arm(0, {kLdrR1R2, kAddR0One, kStrR1R2, kCmpR0Zero, arm_branch(kRom + 0x10, kRom, false, kCondNe),
                kMovR0One, kBxLr});
  return image;
}

// Every instruction a resume point, as the generator makes them.
Function resumable(uint32_t entry, uint32_t end) {
  Function fn = make_function(entry, end);
  for (uint32_t a = entry + 4; a < end; a += 4) fn.resume_points.push_back(a);
  return fn;
}

// The text between `from` and the first `to` after it.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t start = text.find(from);
  if (start == std::string::npos) return {};
  const size_t end = text.find(to, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(EmitterRuns, StraightLineCodeGetsAFastCopyChargedOnceBeforeItsPerInstructionCopy) {
  const std::string body = emit(resumable(kRom, kRom + 0x1C), loop_over_a_run());
  // One run: the four instructions from the loop head and the branch that
  // closes it. The lone MOV and the BX keep the per-instruction form only.
  // A run with accesses tests for the hooks as well.
  // The run's test, the tests after the load and the store, and the one
  // with which the per-instruction copy goes back to the fast copy for the
  // stretch after the load.
  EXPECT_EQ(count(body, "runtime_segment_fast_mem("), 4u) << body;
  EXPECT_EQ(count(body, "runtime_segment_fast("), 0u) << body;
  EXPECT_TRUE(has(body,
                  "L_08000000:\n    /* 08000000-08000014 charged once */\n    {\n    RuntimeSegment _seg;\n"
                  "    RuntimeAccessGroup _grp_08000000;\n    uint32_t _lr0;\n"))
      << body;
  const std::string fast = between(body, "charged once", "goto R_08000000;");
  ASSERT_FALSE(fast.empty());
  EXPECT_FALSE(has(fast, "runtime_yield_check")) << fast;
  EXPECT_FALSE(has(fast, "g_runtime_insn_trace")) << fast;
  // R15 is stored only where the copy hands over (after the load and the
  // store) and where the branch leaves or falls through, not per
  // instruction.
  EXPECT_EQ(count(fast, "g_cpu.R[15] = "), 4u) << fast;
  EXPECT_TRUE(has(
      fast,
      "mem_read_u32_seg(((_ea_08000000) & (((_ea_08000000) >> 25) != 7u ? ~3u : ~0u)), 0x08000000u, &_seg)"))
      << fast;
  EXPECT_TRUE(has(fast,
                  "mem_write_u32_seg(((_ea_08000008) & (((_ea_08000008) >> 25) != 7u ? ~3u : ~0u)), "
                  "_lr1, 0x08000008u, &_seg)"))
      << fast;
  // A failed test after the load continues in the per-instruction copy at
  // the ADD. The branch closes a loop over the whole run, which the fast
  // copy goes round itself (see ALoopInsideOneRun... below); it leaves with
  // the run charged to the run's test, or falls through to the MOV.
  EXPECT_TRUE(has(fast, "goto S_08000004;")) << fast;
  EXPECT_TRUE(has(fast, "goto S_0800000C;")) << fast;
  // The test after an access reads the wait table's entries of its bound
  // before the access, where the instruction's own costs read them; the
  // test again after a call out of the inline paths reads the table anew.
  EXPECT_LT(fast.find("const uint32_t _bnd_08000000 = "), fast.find("mem_read_u32_seg(")) << fast;
  // The load and the store go through one base register: the test after
  // them looks at their cycles only where their look at it did not hold.
  EXPECT_TRUE(has(fast, "(_grp_08000000.ok == 0u && (_seg.synced != 0u || _cyc_08000000 > _bnd_08000000))"))
      << fast;
  EXPECT_TRUE(has(fast, "if (!runtime_segment_fast_mem(_seg.cycles + ")) << fast;
  EXPECT_FALSE(has(fast, "runtime_segment_fast_mem(_seg.cycles + _")) << fast;
  EXPECT_TRUE(has(fast,
                  "        g_cpu.R[15] = 0x08000000u;\n"
                  "        runtime_segment_leave(&_seg);\n"
                  "        runtime_segment_settle(_seg.cycles);\n"
                  "        goto L_08000000;\n"))
      << fast;
  EXPECT_TRUE(has(fast, "g_cpu.R[15] = 0x08000014u;")) << fast;
  EXPECT_FALSE(has(fast, "RUNTIME_TRACE_BRANCH")) << fast;
  EXPECT_EQ(count(fast, "runtime_segment_settle(_seg.cycles"), 4u) << fast;
  // What the accesses left waits for each of those four places.
  EXPECT_EQ(count(fast, "runtime_segment_leave(&_seg);"), 4u) << fast;

  // The per-instruction copy is the whole function as before: every
  // instruction checks, and the resume points land on it.
  EXPECT_EQ(count(body, "if (runtime_yield_check()) return;"), 7u);
  EXPECT_LT(body.find("goto R_08000000;"), body.find("S_08000004:\nL_08000004:\n"));
  EXPECT_LT(body.find("S_0800000C:\nL_0800000C:\n"), body.find("R_08000000:;\n"));
  EXPECT_LT(body.find("S_0800000C:\nL_0800000C:\n"), body.find("L_08000010:\n"));
  EXPECT_LT(body.find("L_08000010:\n"), body.find("R_08000000:;\n"));
  EXPECT_EQ(count(body, "goto L_08000000;"), 2u) << "both copies of the loop's branch meet the run's test";
}

// The line of the text that starts with `head`, or empty.
std::string line_of(const std::string& text, const std::string& head) {
  const size_t start = text.find(head);
  if (start == std::string::npos) return {};
  return text.substr(start, text.find('\n', start) - start);
}

TEST(EmitterRuns, AnAccessThroughAPointerTheCodeBeforeExplainsIsBoundByThatPage) {
  // 0 <setup>  4 str r0,[r1]  8 bx lr  C .word <literal>: the store's bound
  // assumes the page the setup points r1 into, and otherwise the plain
  // guess of kSegmentAccessCycles.
  struct Case {
    const char* what;
    uint32_t setup;
    uint32_t literal;
    const char* entry;  // the table entry the bound names, or null for none
  };
  const Case cases[] = {
      {"a literal of the chip's work RAM", 0xE59F1004 /* ldr r1, [pc, #4] */, 0x03006000,
       "(uint32_t)g_runtime_waits.n32[3]"},
      {"a literal of the board's work RAM", 0xE59F1004, 0x02030000, "(uint32_t)g_runtime_waits.n32[2]"},
      {"a literal above the bus", 0xE59F1004, 0x10000000, nullptr},
      {"a copy of the stack pointer", 0xE1A0100D /* mov r1, sp */, 0, "(uint32_t)g_runtime_waits.n32[3]"},
      {"a register the code does not explain", 0xE1A01002 /* mov r1, r2 */, 0, nullptr},
  };
  for (const Case& c : cases) {
    Image image;
    image.arm(0, {c.setup, 0xE5810000 /* str r0, [r1] */, kBxLr, c.literal});
    const std::string body = emit(make_function(kRom, kRom + 0xC), image);
    const std::string bound = line_of(body, "const uint32_t _bnd_08000004 = ");
    ASSERT_FALSE(bound.empty()) << c.what << "\n" << body;
    if (c.entry != nullptr) {
      EXPECT_TRUE(has(bound, c.entry)) << c.what << ": " << bound;
      EXPECT_TRUE(has(bound, "= 2u + ")) << c.what << ": " << bound;
    } else {
      EXPECT_FALSE(has(bound, "g_runtime_waits.n32[3]") || has(bound, "g_runtime_waits.n32[2]"))
          << c.what << ": " << bound;
    }
    // The plain guess, or the one cycle an access above the bus costs.
    if (c.entry == nullptr) {
      EXPECT_TRUE(has(bound, c.literal == 0x10000000 ? "= 2u + " : "= 7u + ")) << c.what << ": " << bound;
    }
  }
}

// Loads and stores through one base register that nothing between them
// moves share one look at their span; a write of the base ends the group,
// and a group of one is no group.
TEST(EmitterRuns, AccessesThroughAnUnmovedBaseShareOneLookAtTheirSpan) {
  struct Case {
    const char* what;
    std::vector<uint32_t> code;  // from 0x08000000, then bx lr
    const char* look;            // the look's text, or null for no group
    size_t members;
  };
  const Case cases[] = {
      {"word, halfword and byte through r2, the span below and above",
       {0xE5121004 /* ldr r1,[r2,#-4] */, kAddR0One, 0xE1C230B6 /* strh r3,[r2,#6] */,
        0xE5D24009 /* ldrb r4,[r2,#9] */},
       "mem_group_seg(&_grp_08000000, _ea_08000000 + 0u, _ea_08000000 + 14u, 3u, -1, 6u);",
       3},
      {"the same register offset twice",
       {0xE7821103 /* str r1,[r2,r3,lsl #2] */, 0xE7924103 /* ldr r4,[r2,r3,lsl #2] */},
       "mem_group_seg(&_grp_08000000, _ea_08000000 + 0u, _ea_08000000 + 4u, 3u, -1, 6u);",
       2},
      {"a base moved between", {kLdrR1R2, 0xE2822004 /* add r2,r2,#4 */, kStrR1R2}, nullptr, 0},
      {"a write-back moves the base", {0xE5B21004 /* ldr r1,[r2,#4]! */, kStrR1R2}, nullptr, 0},
      {"an offset register moved between",
       {0xE7821103, 0xE2833001 /* add r3,r3,#1 */, 0xE7924103},
       nullptr,
       0},
  };
  for (const Case& c : cases) {
    Image image;
    std::vector<uint32_t> code = c.code;
    code.push_back(kBxLr);
    for (size_t i = 0; i < code.size(); ++i) image.arm(4 * static_cast<uint32_t>(i), {code[i]});
    const std::string body = emit(make_function(kRom, kRom + 4 * static_cast<uint32_t>(code.size())), image);
    const std::string fast = between(body, "charged once", "goto R_08000000;");
    ASSERT_FALSE(fast.empty()) << c.what << "\n" << body;
    if (c.look == nullptr) {
      EXPECT_FALSE(has(body, "_grp_")) << c.what << "\n" << fast;
      continue;
    }
    EXPECT_EQ(count(fast, "mem_group_seg("), 1u) << c.what << "\n" << fast;
    EXPECT_TRUE(has(fast, c.look)) << c.what << "\n" << fast;
    // Every member takes the plain access while the look holds, else its
    // helper; only then does the test after it look for a sync or at its
    // cycles, and a call clears the look.
    EXPECT_EQ(count(fast, "if (_grp_08000000.ok != 0u) {"), c.members) << c.what << "\n" << fast;
    EXPECT_EQ(count(fast, "(_grp_08000000.ok == 0u && (_seg.synced != 0u || _cyc_"), c.members)
        << c.what << "\n"
        << fast;
    // Cleared where the copy is entered and in each hand-over that may go
    // on in the copy: here after every member but the last.
    EXPECT_EQ(count(fast, "_grp_08000000.ok = 0u;"), c.members) << c.what << "\n" << fast;
    // The per-instruction copy knows no group.
    EXPECT_FALSE(has(body.substr(body.find("goto R_08000000;")), "_grp_08000000.ok != 0u")) << c.what;
  }
}

// A run that closes a loop back to its own start goes round inside its fast
// copy: the guest registers, the CPSR and the wait-table entries it reads
// live in locals, the back edge tests only what the budget leaves, and the
// locals go back to g_cpu before every call out of the inline paths, every
// hand-over and where the loop ends.
TEST(EmitterRuns, ALoopInsideOneRunGoesRoundInItsFastCopyOnLocals) {
  const std::string body = emit(resumable(kRom, kRom + 0x1C), loop_over_a_run());
  const std::string fast = between(body, "charged once", "goto R_08000000;");
  ASSERT_FALSE(fast.empty()) << body;
  const std::string loop = between(fast, "P_08000000:\n", "/* 08000010  ");
  ASSERT_FALSE(loop.empty()) << fast;
  // Entered once: the registers the loop names, the CPSR, the entries and
  // the prefetch state loaded after the run's test.
  for (const char* load : {"_lr0 = g_cpu.R[0];", "_lr1 = g_cpu.R[1];", "_lr2 = g_cpu.R[2];",
                           "_lf = g_cpu.cpsr;", "_lw_s32_8 = (uint32_t)g_runtime_waits.s32[8];",
                           "runtime_prefetch_local_load(&_lpf, 8u);", "_lroom = runtime_segment_left();"})
    EXPECT_LT(fast.find(load), fast.find("P_08000000:")) << load << "\n" << fast;
  // The body works on the locals.
  // The compare, the loop's only flag setter, leaves its operands for the
  // flags to be formed where they leave the locals.
  for (const char* piece :
       {"uint32_t _base_08000000 = _lr2;", "_lr1 = _v_08000000;", "_lr0 = _r_08000004;",
        "_lfa = _rn_0800000C; _lfr = _r_0800000C; _lfp = 1u;",
        "uint32_t _cyc_08000004 = 1u + (uint32_t)_lw_s32_8;", "runtime_prefetch_adjust_at(&_lpf, "})
    EXPECT_TRUE(has(loop, piece)) << piece << "\n" << loop;
  EXPECT_FALSE(has(loop, "arm_set_nzcv_sub_at(")) << loop;
  EXPECT_LT(fast.find("_lfp = 0u;"), fast.find("P_08000000:")) << fast;
  EXPECT_FALSE(has(loop, "= g_cpu.R[0] + ")) << loop;
  // An access calls out only where its inline half does not serve it: the
  // locals the loop may change go back there, right in front of the call.
  const std::string cpsr = "g_cpu.cpsr = arm_lazy_flags_sub(_lf, _lfp, _lfa, 0x00000000u, _lfr)";
  const std::string flush =
      "((g_cpu.R[0] = _lr0, g_cpu.R[1] = _lr1, " + cpsr + ", runtime_prefetch_local_store(&_lpf)), ";
  EXPECT_TRUE(has(loop,
                  "(KORVANE_LIKELY(mem_read_u32_try(((_ea_08000000) & (((_ea_08000000) >> 25) != 7u ? ~3u : "
                  "~0u)), 0x08000000u, &_seg, &_lt)) ? _lt : " +
                      flush + "mem_read_u32_seg("))
      << loop;
  EXPECT_TRUE(has(loop, "0x08000008u, &_seg)) ? (void)0 : " + flush + "mem_write_u32_seg(")) << loop;
  // The two accesses' calls and the store's trace, which records only
  // after a call.
  EXPECT_EQ(count(loop, "_u32_seg("), 2u) << loop;
  EXPECT_EQ(count(loop, flush), 3u) << loop;
  EXPECT_FALSE(has(loop, "g_cpu.R[2] = ")) << "R2 is only read\n" << loop;
  // The span the load and the store share does not move: it is looked at
  // only while the look does not hold.
  EXPECT_TRUE(has(loop, "if (_grp_08000000.ok == 0u) mem_group_seg(&_grp_08000000, ")) << loop;
  // After a call the test stores the changed locals, and where the copy
  // goes on, loads everything again.
  EXPECT_LT(
      loop.find("        g_cpu.R[1] = _lr1;\n        " + cpsr +
                ";\n        runtime_prefetch_local_store(&_lpf);\n        runtime_segment_leave(&_seg);\n"
                "        if (!runtime_segment_fast_mem("),
      loop.find("_seg.synced = 0u;\n"))
      << loop;
  EXPECT_LT(loop.find("_seg.synced = 0u;\n"), loop.find("_lr2 = g_cpu.R[2];\n")) << loop;
  // The back edge: round again while nothing called out and the budget
  // covers the first stretch, with nothing stored; else, and at the loop's
  // end, the changed locals go back before R15 and the charge.
  const std::string edge = between(fast, "/* 08000010  ", "goto R_08000000;");
  EXPECT_TRUE(has(edge, "if (arm_lazy_cond_sub(_lf, _lfp, _lfa, 0x00000000u, _lfr, 0x1u)) {")) << edge;
  EXPECT_TRUE(has(edge,
                  "        _seg.cycles += _cyc_08000010;\n"
                  "        if (KORVANE_LIKELY(_seg.synced == 0u && (int64_t)_seg.cycles + (int64_t)_lhead < "
                  "_lroom)) goto P_08000000;\n"
                  "        g_cpu.R[0] = _lr0;\n"
                  "        g_cpu.R[1] = _lr1;\n"
                  "        " +
                      cpsr +
                      ";\n"
                      "        runtime_prefetch_local_store(&_lpf);\n"
                      "        g_cpu.R[15] = 0x08000000u;\n"))
      << edge;
  EXPECT_TRUE(has(edge, "    g_cpu.R[0] = _lr0;\n    g_cpu.R[1] = _lr1;\n    " + cpsr +
                            ";\n"
                            "    runtime_prefetch_local_store(&_lpf);\n    runtime_segment_leave(&_seg);\n"
                            "    runtime_segment_settle(_seg.cycles + _cyc_08000010);\n"
                            "    g_cpu.R[15] = 0x08000014u;\n"))
      << edge;
  EXPECT_EQ(count(body, "goto P_08000000;"), 1u);
  // The per-instruction copy reads no locals; where it goes back to the
  // fast copy for a later stretch it loads them.
  const std::string slow = body.substr(body.find("goto R_08000000;"));
  EXPECT_FALSE(has(slow, "= _lr")) << slow;
  EXPECT_LT(slow.find("    _lr0 = g_cpu.R[0];\n"), slow.find("    goto F_08000004;\n")) << slow;
}

TEST(EmitterRuns, OnlyARunThatClosesALoopWithoutAnIdleHookGoesRoundOrGrowsPastTwelve) {
  struct Case {
    const char* what;
    std::vector<uint32_t> code;  // from 0x08000000, then bx lr
    const char* run;             // the run's comment
    bool loop;
  };
  // A store keeps the loops from being idle ones.
  std::vector<uint32_t> adds(15, kAddR0One);
  adds[7] = kStrR1R2;
  std::vector<uint32_t> long_loop = adds;
  long_loop.push_back(kCmpR0Zero);
  long_loop.push_back(arm_branch(kRom + 0x40, kRom, false, kCondNe));
  std::vector<uint32_t> long_line = adds;
  long_line.push_back(kCmpR0Zero);
  long_line.push_back(arm_branch(kRom + 0x40, kRom + 0x48, false, kCondNe));
  const Case cases[] = {
      {"seventeen instructions closing a loop", long_loop, "/* 08000000-08000044 charged once */", true},
      {"seventeen instructions branching forward", long_line, "/* 08000000-08000030 charged once */", false},
      {"a spin on a load, whose back edge is idle",
       {kLdrR1R2, kCmpR1Zero, arm_branch(kRom + 8, kRom, false, kCondEq)},
       "/* 08000000-0800000C charged once */",
       false},
      {"a branch back to the middle of the run's straight line",
       {kMovR0One, kAddR0One, kStrR1R2, kCmpR0Zero, arm_branch(kRom + 0x10, kRom + 4, false, kCondNe)},
       "/* 08000004-08000014 charged once */",
       true},
      // Without a store, only a loop that can never come round the same
      // loses its idle hook.
      {"a quiet wait on a register, whose back edge is idle",
       {kCmpR0Zero, arm_branch(kRom + 4, kRom, false, kCondEq)},
       "/* 08000000-08000008 charged once */",
       false},
      {"a counter that moves every round",
       {kSubsR0One, arm_branch(kRom + 4, kRom, false, kCondNe)},
       "/* 08000000-08000008 charged once */",
       true},
      {"a counter that something else in the loop also writes",
       {kAddR0One, kMovR0One, kCmpR0Zero, arm_branch(kRom + 0xC, kRom, false, kCondNe)},
       "/* 08000000-08000010 charged once */",
       false},
      {"a shift in place whose flags take the back edge on NE",
       {kMovsR0Lsr1, arm_branch(kRom + 4, kRom, false, kCondNe)},
       "/* 08000000-08000008 charged once */",
       true},
      {"the same shift taking it on EQ, where 0 comes round as 0",
       {kMovsR0Lsr1, arm_branch(kRom + 4, kRom, false, kCondEq)},
       "/* 08000000-08000008 charged once */",
       false},
      {"the same shift with a compare after it",
       {kMovsR0Lsr1, kCmpR1Zero, arm_branch(kRom + 8, kRom, false, kCondNe)},
       "/* 08000000-0800000C charged once */",
       false},
      // A conditional branch out of the middle of a loop leaves its run
      // there only when the run would not close the loop.
      {"a loop left by a branch in its middle",
       {kCmpR0Zero, arm_branch(kRom + 4, kRom + 0x1C, false, kCondEq), kStrR1R2, kAddR0One,
        arm_branch(kRom + 0x10, kRom)},
       "/* 08000000-08000014 charged once */",
       true},
      {"a branch out of straight-line code",
       {kCmpR0Zero, arm_branch(kRom + 4, kRom + 0x1C, false, kCondEq), kStrR1R2, kAddR0One, kMovR0One},
       "/* 08000000-08000008 charged once */",
       false},
  };
  for (const Case& c : cases) {
    Image image;
    std::vector<uint32_t> code = c.code;
    code.push_back(kBxLr);
    code.push_back(kBxLr);
    code.push_back(kBxLr);
    for (size_t i = 0; i < code.size(); ++i) image.arm(4 * static_cast<uint32_t>(i), {code[i]});
    const std::string body = emit(make_function(kRom, kRom + 4 * static_cast<uint32_t>(code.size())), image);
    EXPECT_TRUE(has(body, c.run)) << c.what << "\n" << body;
    EXPECT_EQ(has(body, "goto P_"), c.loop) << c.what << "\n" << body;
    EXPECT_EQ(has(body, "_lr0"), c.loop) << c.what << "\n" << body;
  }
}

TEST(EmitterRuns, ASideExitOfALoopStoresTheLocalsWhereItLeavesAndGoesOnWhereItDoesNot) {
  // 0 cmp r0, #0  4 beq 1C  8 str r1, [r2]  C add r0, r0, #1  10 b 0
  Image image;
  image.arm(0, {kCmpR0Zero, arm_branch(kRom + 4, kRom + 0x1C, false, kCondEq), kStrR1R2, kAddR0One,
                arm_branch(kRom + 0x10, kRom), kBxLr, kBxLr, kBxLr});
  const std::string body = emit(make_function(kRom, kRom + 0x20), image);
  const std::string exit = between(body, "P_08000000:", "/* 08000008  ");
  ASSERT_FALSE(exit.empty()) << body;
  // The compare's flags are formed where they leave.
  EXPECT_TRUE(has(exit, "if (arm_lazy_cond_sub(_lf, _lfp, _lfa, 0x00000000u, _lfr, 0x0u)) {")) << exit;
  EXPECT_TRUE(has(exit,
                  "        g_cpu.R[0] = _lr0;\n"
                  "        g_cpu.cpsr = arm_lazy_flags_sub(_lf, _lfp, _lfa, 0x00000000u, _lfr);\n"
                  "        runtime_prefetch_local_store(&_lpf);\n        g_cpu.R[15] = 0x0800001Cu;\n"))
      << exit;
  EXPECT_TRUE(has(exit, "    }\n    _seg.cycles += _cyc_08000004;\n")) << exit;
  EXPECT_FALSE(has(exit, "g_cpu.R[15] = 0x08000008u;")) << exit;
}

TEST(EmitterRuns, ALoopsSingleAccessesKeepTheWindowOfTheirLastLook) {
  // 0 ldrb r1, [r2], #1  4 str r1, [r3], #4  8 subs r0, r0, #1  C bne 0
  Image image;
  image.arm(0, {0xE4D21001u, 0xE4831004u, kSubsR0One, arm_branch(kRom + 0xC, kRom, false, kCondNe), kBxLr});
  const std::string body = emit(make_function(kRom, kRom + 0x14), image);
  const std::string fast = between(body, "charged once", "goto R_08000000;");
  ASSERT_FALSE(fast.empty()) << body;
  for (const char* w : {"_win_08000000", "_win_08000004"}) {
    EXPECT_TRUE(has(body, std::string("RuntimeAccessWindow ") + w + ";")) << w;
    // Empty where the copy is entered and wherever it goes on after a call.
    EXPECT_LT(fast.find(std::string(w) + ".len = 0u;"), fast.find("P_08000000:")) << w << "\n" << fast;
    EXPECT_LT(fast.find("_seg.synced = 0u;\n"), fast.rfind(std::string(w) + ".len = 0u;")) << w << "\n"
                                                                                           << fast;
  }
  // Where the window holds the address, its cost and bytes stand for the
  // look-ups; the word store's holds only aligned addresses.
  for (const char* piece :
       {"const bool _wh_08000000 = _wo_08000000 < _win_08000000.len;\n",
        "(KORVANE_LIKELY(_wh_08000000) ? _win_08000000.cycles : mem_access_cycles_seg(_ea_08000000, 1u, 0u))",
        "(KORVANE_LIKELY(_wh_08000000) ? mem_window_load(&_win_08000000, _wo_08000000, 1u, 0x08000000u, "
        "&_seg) : "
        "(KORVANE_LIKELY(mem_read_fill(&_win_08000000, _ea_08000000, 1u, 0x08000000u, &_seg, &_lt)) ? _lt : ",
        "_wo_08000004 < _win_08000004.len && ((", ") & 3u) == 0u;\n", "mem_window_store(&_win_08000004, ",
        "mem_write_fill(&_win_08000004, "})
    EXPECT_TRUE(has(fast, piece)) << piece << "\n" << fast;
  // The look-ups stay behind the windows, the calls behind the look-ups.
  EXPECT_EQ(count(fast, "mem_read_u8_seg("), 1u) << fast;
  EXPECT_EQ(count(fast, "mem_write_u32_seg("), 1u) << fast;
  EXPECT_FALSE(has(fast, "mem_read_u8_try(")) << fast;
}

TEST(EmitterRuns, ALoopsConditionalArithmeticSelectsAndItsLastSetterLeavesItsOperands) {
  // 0 cmp r0, r1  4 subcs r0, r0, r1  8 strcc r1, [r2]  C movs r3, r3, lsr #1  10 bne 0: a
  // division's round, with a store the condition decides.
  Image image;
  image.arm(0, {0xE1500001u, 0x20400001u, 0x35821000u, 0xE1B030A3u,
                arm_branch(kRom + 0x10, kRom, false, kCondNe), kBxLr});
  const std::string body = emit(make_function(kRom, kRom + 0x18), image);
  const std::string loop = between(body, "P_08000000:", "goto R_08000000;");
  ASSERT_FALSE(loop.empty()) << body;
  // The compare writes the flags itself, and the flags of the shift, the
  // round's last setter, are formed only where they leave.
  for (const char* piece :
       {"_r_08000000); _lfp = 0u;", "const bool _sel_08000004 = arm_cond_passes_at(&_lf, 0x2u);",
        "_lr0 = _sel_08000004 ? (_r_08000004) : _lr0;", "if (arm_cond_passes_at(&_lf, 0x3u)) {",
        "_lfr = _r_0800000C; _lfc = _co_0800000C; _lfp = 1u;",
        "if (arm_lazy_cond_logic(_lf, _lfp, _lfr, _lfc, 0x1u)) {",
        "g_cpu.cpsr = arm_lazy_flags_logic(_lf, _lfp, _lfr, _lfc);"})
    EXPECT_TRUE(has(loop, piece)) << piece << "\n" << loop;
  EXPECT_FALSE(has(loop, "if (arm_cond_passes_at(&_lf, 0x2u))")) << loop;
}

TEST(EmitterRuns, ABranchTargetStartsANewRun) {
  // 0 mov  4 add  8 add  C add  10 bne 8  14 bx lr: the target 8 splits the
  // straight line into the runs 0-8 and 8-10.
  Image image;
  image.arm(0, {kMovR0One, kAddR0One, kAddR0One, kAddR0One, arm_branch(kRom + 0x10, kRom + 8, false, kCondNe),
                kBxLr});
  const std::string body = emit(resumable(kRom, kRom + 0x18), image);
  EXPECT_TRUE(has(body, "/* 08000000-08000008 charged once */")) << body;
  EXPECT_TRUE(has(body, "L_08000008:\n    /* 08000008-08000014 charged once */")) << body;
  // Without a load or store nothing is tested again inside a run.
  EXPECT_EQ(count(body, "runtime_segment_fast("), 2u);
  EXPECT_FALSE(has(body, "goto S_"));
}

TEST(EmitterRuns, OverlaysAndNativeRegionsKeepThePerInstructionFormOnly) {
  const Image image = loop_over_a_run();
  const Function fn = resumable(kRom, kRom + 0x1C);
  const auto emit_with = [&](bool regions, bool runs) {
    return emit_function_body_str(fn, image.bytes().data(), image.bytes().size(), kRom, {}, nullptr, nullptr,
                                  false, regions, runs);
  };
  EXPECT_FALSE(has(emit_with(false, false), "runtime_segment_fast"));
  Image plain;
  plain.arm(0, {kMovR0One, kAddR0One, kAddR0One, kAddR0One, kLdrR1R2, kBxLr});
  const std::string with_region =
      emit_function_body_str(make_function(kRom, kRom + 0x18), plain.bytes().data(), plain.bytes().size(),
                             kRom, {}, nullptr, nullptr, false, true, true);
  EXPECT_TRUE(has(with_region, "runtime_native_region_begin("));
  EXPECT_FALSE(has(with_region, "runtime_segment_fast"));
}

TEST(EmitterRuns, ARunInTheBiosNamesItsLastInstructionForTheLatch) {
  // 100 mov  104 add  108 add  10C bx lr: the run of the first three is
  // left after 108, which names itself there; the per-instruction copy
  // names each instruction.
  Image bios;
  bios.arm(0, {kMovR0One, kAddR0One, kAddR0One, kBxLr});
  const std::string in_bios =
      emit_function_body_str(make_function(0x100, 0x110), bios.bytes().data(), bios.bytes().size(), 0x100, {},
                             nullptr, nullptr, false, false, true);
  EXPECT_TRUE(has(in_bios, "/* 00000100-0000010C charged once */")) << in_bios;
  EXPECT_FALSE(has(in_bios, "runtime_should_yield()")) << in_bios;
  const size_t per_instruction = in_bios.find("goto R_00000100;");
  ASSERT_NE(per_instruction, std::string::npos) << in_bios;
  const std::string fast = in_bios.substr(0, per_instruction);
  EXPECT_EQ(count(fast, "runtime_bios_fetch("), 1u) << fast;
  EXPECT_TRUE(has(fast, "runtime_bios_fetch(0x80000210u);")) << fast;
  EXPECT_EQ(count(in_bios, "runtime_bios_fetch("), 5u) << in_bios;
}

// Emitted bodies, wrapped into functions after the program's translated-code
// header, compile with the project's compiler. The shapes: the forward jump
// into a later wait loop without resume points, a function with resume
// points and a named call, a hooked function, and a RAM-native template.
TEST(EmitterRuns, AThumbCallPairInTheFastCopyNamesItsCallee) {
  // 0 movs r0,#1  2-4 bl 0x08000100  6 bx lr; the callee returns through LR.
  Image image;
  const auto bl = thumb_bl(kRom + 2, kRom + 0x100);
  image.thumb(0, {0x2001, bl[0], bl[1], 0x4770});
  image.thumb(0x100, {0x4770});
  Function fn = make_function(kRom, kRom + 8, kThumb);
  fn.resume_points = {kRom + 2, kRom + 4, kRom + 6};
  const Names names = {{function_key(kRom + 0x100, kThumb), "tfunc_08000100"}};
  const std::string body = emit(fn, image, names);
  const std::string fast = between(body, "charged once", "goto R_08000000;");
  ASSERT_FALSE(fast.empty()) << body;
  EXPECT_TRUE(has(fast,
                  "    runtime_call_push_return(0x08000006u);\n"
                  "    _cyc_08000004 += runtime_refill_cycles(0x08000100u, 1u);\n"))
      << fast;
  EXPECT_TRUE(
      has(fast,
          "    KORVANE_CALL_KNOWN(tfunc_08000100, 0x08000100u, 1u);\n"
          "    if (g_cpu.R[15] != 0x08000006u) { runtime_call_cancel_return(0x08000006u); return; }\n"))
      << fast;
  // The per-instruction copy may be resumed at the second half, so its
  // target is LR's and it dispatches.
  EXPECT_EQ(count(body, "KORVANE_CALL_KNOWN("), 1u) << body;
  EXPECT_TRUE(has(body, "runtime_dispatch(_blt_08000004);")) << body;
  // Without the name the fast copy dispatches too.
  const std::string unnamed = emit(fn, image);
  EXPECT_FALSE(has(unnamed, "KORVANE_CALL_KNOWN(")) << unnamed;
  EXPECT_TRUE(has(unnamed, "runtime_dispatch(0x08000100u);")) << unnamed;
}

TEST(Emitter, EmittedBodiesCompileAfterTheTranslatedCodeHeader) {
  std::string source = "#include \"translated_runtime_arm.h\"\n\n";
  source += "void afunc_08000100(void);\n";
  const auto wrap = [&](const char* name, const std::string& body) {
    source += std::string("void ") + name + "(void) {\n" + body + "}\n\n";
  };

  wrap("afunc_08000000", emit(make_function(kRom, kRom + 0x20), forward_into_wait_loop()));

  Image calls;
  calls.arm(0,
            {kMovR0One, arm_branch(kRom + 4, kRom + 0x100, true), arm_branch(kRom + 8, kRom + 0x100), kBxLr});
  calls.arm(0x100, {kPushLr, kBxLr});
  Function with_resume = make_function(kRom, kRom + 0x10);
  with_resume.resume_points = {kRom + 4, kRom + 8, kRom + 0xC};
  const Names names = {{function_key(kRom + 0x100, kArm), "afunc_08000100"}};
  const std::unordered_set<uint64_t> hooks = {function_key(kRom, kArm)};
  wrap("afunc_08000000_resume", emit(with_resume, calls, names, &hooks));

  Image thumb;
  thumb.thumb(0, {0x2001, thumb_branch(0x03000002, 0x03000000, 1), 0x4770});
  Function ram = make_function(0x03000000, 0x03000006, kThumb);
  ram.resume_points = {0x03000002, 0x03000004};
  const std::unordered_set<uint64_t> ram_hooks = {function_key(0x03000000, kThumb)};
  wrap("tram_03000000", emit(ram, thumb, {}, &ram_hooks, true, 0x03000000));

  Image known;
  const auto bl = thumb_bl(kRom + 2, kRom + 0x100);
  known.thumb(0, {0x2001, bl[0], bl[1]});
  known.thumb(0x100, {0x4770});
  Function falls = make_function(kRom, kRom + 6, kThumb);
  falls.resume_points = {kRom + 2, kRom + 4};
  const Names thumb_names = {{function_key(kRom + 0x100, kThumb), "tfunc_08000100"},
                             {function_key(kRom + 6, kThumb), "tfunc_08000006"}};
  source += "void tfunc_08000100(void);\nvoid tfunc_08000006(void);\n";
  wrap("tfunc_08000000_known", emit(falls, known, thumb_names));

  Image runs = loop_over_a_run();
  runs.arm(0x1C, {kPopR0R4, kLdrR3R0, kMovR3Lr, kPushLr, 0xE0010392 /* mul r1,r2,r3 */, kBxR3});
  wrap("afunc_08000000_runs", emit(resumable(kRom, kRom + 0x34), runs));

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvane_emitter_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "emitted.cpp";
  {
    std::ofstream out(file);
    out << source;
  }
  const std::string src = std::string(KORVANE_SOURCE_DIR) + "/src";
  const std::string log = (dir / "compile.log").string();
  const std::string command = std::string(KORVANE_CXX) + " -std=c++20 -fsyntax-only -I " + src + " -I " +
                              src + "/runtime " + file.string() + " > " + log + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream messages(log);
  const std::string text((std::istreambuf_iterator<char>(messages)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << command << "\n" << text << "\n" << source;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::test
