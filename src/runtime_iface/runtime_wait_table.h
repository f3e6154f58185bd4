/*
 * Wait cycles per 16-MiB page, as translated code reads them for its fetch
 * costs and as the machine core keeps them for data accesses. One entry
 * counts the cycles beyond the first (an access costs entry + 1). Indexed by
 * page, i.e. address >> 24.
 *
 * A plain record with no code: the runtime interface owns the global that
 * translated code reads, the machine core fills it, and both include this.
 */
#pragma once

#include <stdint.h>

typedef struct RuntimeWaitTable {
  uint8_t n16[16];           /* 8- or 16-bit, non-sequential */
  uint8_t s16[16];           /* 8- or 16-bit, sequential */
  uint8_t n32[16];           /* 32-bit, non-sequential */
  uint8_t s32[16];           /* 32-bit, sequential */
  uint32_t prefetch_enabled; /* WAITCNT bit 14 */
  uint32_t prefetch_head;    /* guest address up to which the GamePak prefetch buffer has fetched */
} RuntimeWaitTable;
