// The slice-safety test as the runtime's yield check asks it: instructions
// poked into a machine's IWRAM, EWRAM and a small cartridge image, with the
// register file each case sets.
#include "multiplayer/slice_safety.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gba/machine.h"
#include "gba/memory/gba_bios.h"
#include "runtime/runtime_yield.h"

namespace korvane::test {
namespace {

// The low five bits of CPSR pick the mode and bit 5 (0x20) is the T flag, so the two values differ
// in instruction set alone and mode plays no part in the results.
constexpr uint32_t kArm = 0x1F;           // System mode, ARM state
constexpr uint32_t kThumb = 0x1F | 0x20;  // System mode, Thumb state
// Places for the instruction under test. Each is word-aligned, so it can hold ARM or Thumb code,
// and kRomPc lies inside the 0x400-byte cartridge image that SliceMachine loads.
constexpr uint32_t kIwramPc = 0x03000100;
constexpr uint32_t kEwramPc = 0x02000100;
constexpr uint32_t kRomPc = 0x08000300;

class SliceMachine {
 public:
  // put() later writes to rom_ and not to the machine, so the cartridge cases need the machine to
  // read this same buffer. rom_ must not be resized once load_cartridge has been given its
  // address.
  SliceMachine() : machine_(std::make_unique<gba::Machine>()), rom_(0x400, 0) {
    machine_->load_cartridge(rom_.data(), rom_.size());
    // Has to happen before a case runs, because safe() asks through runtime_slice_safe_full, the
    // entry the runtime itself uses.
    multiplayer_install_slice_safety();
  }

  // Writes the encoding at pc in whichever memory pc names.
  void put(uint32_t pc, uint32_t encoding, bool thumb) {
    // The top byte of pc picks the memory and the mask gives the offset in it: 0x03000100 becomes
    // byte 0x100 of IWRAM. A pc elsewhere leaves the pointer null, which fails the test before the
    // write.
    uint8_t* at = nullptr;
    if (pc >> 24 == 0x02) at = machine_->bus.ewram.data() + (pc & 0x3FFFF);
    if (pc >> 24 == 0x03) at = machine_->bus.iwram.data() + (pc & 0x7FFF);
    if (pc >> 24 == 0x08) at = rom_.data() + (pc & 0x1FFFFFF);
    ASSERT_NE(at, nullptr);
    // Low byte first, as the CPU reads it: 0xE3A00001 is stored as 01 00 A0 E3. A Thumb encoding
    // fills two bytes and leaves the next two as they were.
    for (uint32_t i = 0; i < (thumb ? 2u : 4u); ++i) at[i] = static_cast<uint8_t>(encoding >> (8 * i));
  }

  // Pokes the instruction, then asks about a copy of regs whose R15 and CPSR are replaced, so a
  // case need not give them. R15 is the instruction's own address, without the 8 or 4 bytes that
  // ARM or Thumb code sees added when it reads PC.
  bool safe(uint32_t pc, uint32_t encoding, bool thumb, const ArmCpuState& regs) {
    put(pc, encoding, thumb);
    ArmCpuState cpu = regs;
    cpu.R[15] = pc;
    cpu.cpsr = thumb ? kThumb : kArm;
    return runtime_slice_safe_full(machine_->bus, cpu);
  }

  gba::GbaBus& bus() { return machine_->bus; }

 private:
  std::unique_ptr<gba::Machine> machine_;
  std::vector<uint8_t> rom_;
};

// Registers left out are zero. The offset cases rely on it: with r2 unset, ldr r0, [r1, r2, lsl
// #2] addresses exactly r1.
ArmCpuState regs(std::initializer_list<std::pair<int, uint32_t>> values) {
  ArmCpuState cpu{};
  for (const auto& [r, v] : values) cpu.R[r] = v;
  return cpu;
}

struct Case {
  const char* what;
  uint32_t pc;
  bool thumb;
  uint32_t encoding;
  ArmCpuState regs;
  bool safe;
};

// The answer comes from the instruction's form and the registers it addresses with, before it
// runs. A refusal may therefore cover a harmless access: the lsl #5 and lsr offsets are refused
// although r2 is 0 and the address is in IWRAM, and swp is refused in plain RAM.
TEST(SliceSafety, InstructionsAreJudgedByWhatTheyCanReach) {
  SliceMachine m;
  // The literal rows need PC arithmetic: the ARM one reads 0x08000300 + 8 + 0x40 = 0x08000348, the
  // Thumb one 0x08000300 + 4 + 4 = 0x08000308, both above the 0x08000100 line the cartridge rows
  // draw. The ldmia at 0x02000010 reads upward and stays in EWRAM, yet is refused, since block
  // transfers are judged by a window that also reaches below the base. The push with SP 0x20 would
  // store from 0x18, in the BIOS area.
  const Case cases[] = {
      // ARM single transfers with an immediate offset.
      {"ldr r0, [r1] from DISPCNT", kIwramPc, false, 0xE5910000, regs({{1, 0x04000000}}), false},
      {"ldr r0, [r1] from KEYINPUT", kIwramPc, false, 0xE5910000, regs({{1, 0x04000130}}), false},
      {"ldr r0, [r1] from IME", kIwramPc, false, 0xE5910000, regs({{1, 0x04000208}}), false},
      {"ldr r0, [r1] from the last I/O word", kIwramPc, false, 0xE5910000, regs({{1, 0x040003FC}}), false},
      {"ldr r0, [r1] from IWRAM", kIwramPc, false, 0xE5910000, regs({{1, 0x03007FF0}}), true},
      {"ldr r0, [r1, #-4] into I/O", kIwramPc, false, 0xE5110004, regs({{1, 0x04000004}}), false},
      {"ldr r0, [r1], #0x100 reads the base", kIwramPc, false, 0xE4910100, regs({{1, 0x03000000}}), true},
      {"str r0, [r1] to VRAM", kEwramPc, false, 0xE5810000, regs({{1, 0x06000000}}), true},
      {"str r0, [r1] to ROM", kEwramPc, false, 0xE5810000, regs({{1, 0x08000200}}), false},
      {"ldr r0, [r1] from ROM past the GPIO", kRomPc, false, 0xE5910000, regs({{1, 0x08000100}}), true},
      {"ldr r0, [r1] from the GPIO registers", kRomPc, false, 0xE5910000, regs({{1, 0x080000C4}}), false},
      {"ldr r0, [r1] just below 0x08000100", kRomPc, false, 0xE5910000, regs({{1, 0x080000FC}}), false},
      {"ldr r0, [r1] from save memory", kRomPc, false, 0xE5910000, regs({{1, 0x0E000000}}), false},
      {"ldr r0, [r1] from the BIOS", kRomPc, false, 0xE5910000, regs({{1, 0x00000100}}), false},
      {"ldr r0, [pc, #0x40]: ROM literal", kRomPc, false, 0xE59F0040, regs({}), true},
      // Register offsets: LSL up to 4 only.
      {"ldr r0, [r1, r2, lsl #2] in IWRAM", kIwramPc, false, 0xE7910102, regs({{1, 0x03000000}}), true},
      {"ldr r0, [r1, r2, lsl #5] in IWRAM", kIwramPc, false, 0xE7910282, regs({{1, 0x03000000}}), false},
      {"ldr r0, [r1, r2, lsr #2] in IWRAM", kIwramPc, false, 0xE7910122, regs({{1, 0x03000000}}), false},
      // Data processing, branches, multiplies, status moves.
      {"mov r0, #1", kIwramPc, false, 0xE3A00001, regs({}), true},
      {"add r0, r1, r2, lsl r3", kIwramPc, false, 0xE0810312, regs({}), true},
      {"b .", kIwramPc, false, 0xEAFFFFFE, regs({}), true},
      {"bx lr", kIwramPc, false, 0xE12FFF1E, regs({}), true},
      {"mul r0, r1, r2", kIwramPc, false, 0xE0000291, regs({}), true},
      {"umull r0, r1, r2, r3", kIwramPc, false, 0xE0810392, regs({}), true},
      {"mrs r0, cpsr", kIwramPc, false, 0xE10F0000, regs({}), true},
      {"msr cpsr_c, r0", kIwramPc, false, 0xE121F000, regs({}), true},
      // Halfword transfers, swaps and block transfers go the decoded way.
      {"ldrh r0, [r1] from IWRAM", kIwramPc, false, 0xE1D100B0, regs({{1, 0x03000010}}), true},
      {"strh r0, [r1] to I/O", kIwramPc, false, 0xE1C100B0, regs({{1, 0x04000202}}), false},
      {"ldrsb r0, [r1, #2] from EWRAM", kIwramPc, false, 0xE1D100D2, regs({{1, 0x02000000}}), true},
      {"ldrh r0, [r1, r2] into I/O", kIwramPc, false, 0xE19100B2, regs({{1, 0x04000000}, {2, 4}}), false},
      {"swp r0, r1, [r2] in IWRAM", kIwramPc, false, 0xE1020091, regs({{2, 0x03000000}}), false},
      {"ldmia r1, {r0-r3} in IWRAM", kIwramPc, false, 0xE891000F, regs({{1, 0x03001000}}), true},
      {"stmdb sp!, {r4, lr} near the IWRAM top", kIwramPc, false, 0xE92D4010, regs({{13, 0x03007F00}}), true},
      {"stmia r1, {r0} to I/O", kIwramPc, false, 0xE8810001, regs({{1, 0x04000000}}), false},
      {"ldmia r1 with the window past EWRAM's start", kIwramPc, false, 0xE891000F, regs({{1, 0x02000010}}),
       false},
      {"swi 0x05", kIwramPc, false, 0xEF050000, regs({}), false},
      {"undefined", kIwramPc, false, 0xE7F000F0, regs({}), false},
      {"coprocessor transfer", kIwramPc, false, 0xED900000, regs({}), false},
      // Thumb.
      {"t ldr r0, [r1] from ROM", kRomPc, true, 0x6808, regs({{1, 0x08000200}}), true},
      {"t str r0, [r1] to ROM", kRomPc, true, 0x6008, regs({{1, 0x08000200}}), false},
      {"t ldr r0, [r1] below 0x08000100", kRomPc, true, 0x6808, regs({{1, 0x080000C4}}), false},
      {"t ldrb r0, [r1, #1] from I/O", kRomPc, true, 0x7848, regs({{1, 0x04000130}}), false},
      {"t ldrh r0, [r1, #2] from IWRAM", kRomPc, true, 0x8848, regs({{1, 0x03000000}}), true},
      {"t ldr r0, [r1, r2] from I/O", kRomPc, true, 0x5888, regs({{1, 0x04000000}, {2, 0x130}}), false},
      {"t strh r0, [r1, r2] to EWRAM", kRomPc, true, 0x5288, regs({{1, 0x02000000}, {2, 0x10}}), true},
      {"t ldsb r0, [r1, r2] from I/O", kRomPc, true, 0x5688, regs({{1, 0x04000000}}), false},
      {"t ldr r0, [pc, #4]: ROM literal", kRomPc, true, 0x4801, regs({}), true},
      {"t ldr r0, [sp, #4]", kRomPc, true, 0x9801, regs({{13, 0x03007F00}}), true},
      {"t str r0, [sp] with SP in I/O", kRomPc, true, 0x9000, regs({{13, 0x04000000}}), false},
      {"t push {r4, lr}", kRomPc, true, 0xB510, regs({{13, 0x03007F00}}), true},
      {"t push {r4, lr} with SP 0x20", kRomPc, true, 0xB510, regs({{13, 0x20}}), false},
      {"t pop {r4, pc}", kRomPc, true, 0xBD10, regs({{13, 0x03007F00}}), true},
      {"t add sp, #8", kRomPc, true, 0xB002, regs({}), true},
      {"t stmia r1!, {r0} to I/O", kRomPc, true, 0xC101, regs({{1, 0x04000000}}), false},
      {"t ldmia r1!, {r0} from IWRAM", kRomPc, true, 0xC901, regs({{1, 0x03000100}}), true},
      {"t beq", kRomPc, true, 0xD0FE, regs({}), true},
      {"t swi 0x05", kRomPc, true, 0xDF05, regs({}), false},
      {"t b", kRomPc, true, 0xE7FE, regs({}), true},
      {"t undefined 0xE800", kRomPc, true, 0xE800, regs({}), false},
      {"t bl high half", kRomPc, true, 0xF000, regs({}), true},
      {"t mov r0, #1", kRomPc, true, 0x2001, regs({}), true},
      {"t bx lr", kRomPc, true, 0x4770, regs({}), true},
  };
  // The rows share one machine and overwrite the same few addresses, so an answer must follow the
  // bytes now at pc and not what was judged there before.
  for (const Case& c : cases) EXPECT_EQ(m.safe(c.pc, c.encoding, c.thumb, c.regs), c.safe) << c.what;
}

TEST(SliceSafety, ProgramCountersWithoutASafeFetchAreUnsafe) {
  SliceMachine m;
  ArmCpuState cpu{};
  // mov r0, #1 at 0x100 of a BIOS image; without the image, nothing runs
  // in a slice there.
  cpu.cpsr = kArm;
  cpu.R[15] = 0x100;
  EXPECT_FALSE(runtime_slice_safe_full(m.bus(), cpu));
  gba::GbaBios bios;
  // The pointer and this flag are both needed: further down the same image is refused once the
  // flag is cleared.
  bios.loaded = true;
  bios.image[0x100] = 0x01;
  bios.image[0x101] = 0x00;
  bios.image[0x102] = 0xA0;
  bios.image[0x103] = 0xE3;
  m.bus().bios = &bios;
  EXPECT_TRUE(runtime_slice_safe_full(m.bus(), cpu));
  // 0x3FFE + 4 = 0x4002, while the BIOS ends at 0x4000.
  cpu.R[15] = 0x3FFC + 2;  // a word that would pass the BIOS end
  EXPECT_FALSE(runtime_slice_safe_full(m.bus(), cpu));
  bios.loaded = false;
  cpu.R[15] = 0x100;
  EXPECT_FALSE(runtime_slice_safe_full(m.bus(), cpu));
  // bios is destroyed before m, so the bus must not keep its address. The list below also runs
  // without a BIOS image.
  m.bus().bios = nullptr;

  // Unaligned, unmapped for code, and past the cartridge image.
  m.put(kIwramPc, 0xE3A00001, false);
  // ARM code needs a multiple of 4 and Thumb code a multiple of 2, which rules out the first two.
  // 0x08000400 is the first address after the 0x400-byte image.
  const struct {
    uint32_t pc;
    uint32_t cpsr;
  } bad[] = {{kIwramPc + 2, kArm}, {kIwramPc + 1, kThumb}, {0x04000000, kArm}, {0x06000000, kThumb},
             {0x05000000, kArm},   {0x08000400, kThumb},   {0x0E000000, kArm}, {0x00004000, kArm}};
  for (const auto& b : bad) {
    cpu.R[15] = b.pc;
    cpu.cpsr = b.cpsr;
    EXPECT_FALSE(runtime_slice_safe_full(m.bus(), cpu)) << std::hex << b.pc;
  }
  // The control: the same mov at the aligned address passes, so the refusals above come from the
  // pc and not from the word.
  cpu.R[15] = kIwramPc;
  cpu.cpsr = kArm;
  EXPECT_TRUE(runtime_slice_safe_full(m.bus(), cpu));
}

TEST(SliceSafety, AnswersHoldAfterTheArmDecodeCacheIsEmptied) {
  SliceMachine m;
  // Halfword loads take the decoded path; each (rn, rd, offset) is a
  // distinct word.
  const auto ldrh = [](uint32_t rn, uint32_t rd, uint32_t imm) {
    // The 8-bit offset is split, high nibble in bits 8 to 11 and low nibble in bits 0 to 3.
    // ldrh(1, 0, 4) gives 0xE1D100B4.
    return 0xE1D000B0u | (rn << 16) | (rd << 12) | ((imm >> 4) << 8) | (imm & 15);
  };
  const ArmCpuState io = regs({{1, 0x04000000}});
  const ArmCpuState ram = regs({{1, 0x03000000}});
  // The first two probes are the same word with different registers and opposite answers, so a
  // cached decode may be reused but a cached answer may not.
  const struct {
    uint32_t word;
    const ArmCpuState* regs;
    bool safe;
  } probes[] = {{ldrh(1, 0, 4), &io, false},
                {ldrh(1, 0, 4), &ram, true},
                {0xE1020091, &ram, false},
                {0xE1C100B0, &ram, true}};
  for (const auto& p : probes) EXPECT_EQ(m.safe(kIwramPc, p.word, false, *p.regs), p.safe);
  // The body runs for decoded 0 to 16385, which is 16386 distinct words: 4 * 16 * 256 = 16384 for
  // rn 0 to 3, then two more with rn 4. The answers are ignored here, as the calls are made to
  // fill the cache.
  uint32_t decoded = 0;
  for (uint32_t rn = 0; rn < 16 && decoded <= 16385; ++rn)
    for (uint32_t rd = 0; rd < 16 && decoded <= 16385; ++rd)
      for (uint32_t imm = 0; imm < 256 && decoded <= 16385; ++imm, ++decoded)
        m.safe(kIwramPc, ldrh(rn, rd, imm), false, ram);
  EXPECT_GT(decoded, 16385u);
  for (const auto& p : probes)
    EXPECT_EQ(m.safe(kIwramPc, p.word, false, *p.regs), p.safe) << std::hex << p.word;
}

}  // namespace
}  // namespace korvane::test
