/*
 * The guest register file that translated code reads and writes directly.
 *
 * The current mode's registers always live in R; the bank arrays hold only
 * the registers of modes that are not current. Bank slots: 0 User/System,
 * 1 FIQ, 2 IRQ, 3 Supervisor, 4 Abort, 5 Undefined. The current mode's SPSR
 * stays in its slot of spsr_bank and is never copied out, while its slot in
 * r13_bank/r14_bank is stale until the mode is left.
 *
 * The layout has no gaps and is copied as one block by the save-state
 * writer, so this header is plain C and must stay that way.
 */
#pragma once

#include <stdint.h>

typedef struct ArmCpuState {
  uint32_t R[16];         /* R0..R15 of the current mode; R15 is the guest pc. */
  uint32_t cpsr;          /* N31 Z30 C29 V28 ... I7 F6 T5 mode4..0 */
  uint32_t r13_bank[6];   /* saved R13 per bank slot */
  uint32_t r14_bank[6];   /* saved R14 per bank slot */
  uint32_t spsr_bank[6];  /* SPSR per bank slot */
  uint32_t r8_r12_usr[5]; /* R8..R12 of every non-FIQ mode while FIQ is current */
  uint32_t r8_r12_fiq[5]; /* R8..R12 of FIQ while FIQ is not current */
} ArmCpuState;

#ifdef __cplusplus
static_assert(sizeof(ArmCpuState) == 180, "ArmCpuState is copied as one gap-free block");
#endif
