// The guest loops the interpreter benchmarks run: one ARM loop and the same
// loop in Thumb (loads, stores, block transfers, a multiply, a shifted add,
// a branch), placed at kBase (ARM) and kThumbAt (Thumb) in IWRAM.
#pragma once

#include <cstdint>

namespace bench_loops {

constexpr uint32_t kBase = 0x03000000;

// Assembled with arm-none-eabi-as; both loops count r1 down from 0x10000
// and start over.
constexpr uint32_t kArmLoop[] = {
    0xE3A00000,  // mov r0, #0
    0xE3A01801,  // mov r1, #0x10000
    0xE3A02403,  // mov r2, #0x03000000
    0xE5923100,  // loop: ldr r3, [r2, #0x100]
    0xE0833000,  // add r3, r3, r0
    0xE5823100,  // str r3, [r2, #0x100]
    0xE08001A1,  // add r0, r0, r1, lsr #3
    0xE92D000F,  // push {r0-r3}
    0xE0030190,  // mul r3, r0, r1
    0xE8BD000F,  // pop {r0-r3}
    0xE2511001,  // subs r1, r1, #1
    0x1AFFFFF6,  // bne loop
    0xEAFFFFF2,  // b start
};
constexpr uint16_t kThumbLoop[] = {
    0x2000,  // movs r0, #0
    0x2101,  // movs r1, #1
    0x0409,  // lsls r1, r1, #16
    0x4A06,  // ldr r2, [pc, #24]
    0x6853,  // loop: ldr r3, [r2, #4]
    0x181B,  // adds r3, r3, r0
    0x6053,  // str r3, [r2, #4]
    0x08CC,  // lsrs r4, r1, #3
    0x1900,  // adds r0, r0, r4
    0xB40F,  // push {r0-r3}
    0x4343,  // muls r3, r0
    0xBC0F,  // pop {r0-r3}
    0x3901,  // subs r1, #1
    0xD1F5,  // bne loop
    0xE7F0,  // b start
    0x46C0,  // nop (pads the literal to a word)
    0x0100,  // .word 0x03000100
    0x0300,
};
constexpr uint32_t kThumbAt = kBase + 0x40;

}  // namespace bench_loops
