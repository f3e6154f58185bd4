// The decoded-instruction cache of the reference interpreter.
#include "armv4t/decode_cache.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"

namespace {

using armv4t::DecodeCache;
using armv4t::IrOp;

constexpr uint32_t kMovR0R1 = 0xE1A00001;    // mov r0, r1
constexpr uint32_t kAddR0R0_1 = 0xE2800001;  // add r0, r0, #1
constexpr uint16_t kThumbMovs = 0x2005;      // movs r0, #5

TEST(DecodeCache, GivesWhatTheDecoderGivesForArmAndThumb) {
  DecodeCache cache;
  const armv4t::Instr& arm = cache.get(0x08000100, false, kMovR0R1);
  EXPECT_EQ(arm.op, IrOp::MOV);
  EXPECT_EQ(arm.address, 0x08000100u);
  EXPECT_FALSE(arm.thumb);
  const armv4t::Instr want = armv4t::ThumbDecoder::decode(kThumbMovs, 0x08000200);
  const armv4t::Instr& thumb = cache.get(0x08000200, true, kThumbMovs);
  EXPECT_EQ(thumb.op, want.op);
  EXPECT_EQ(thumb.op2.imm, 5u);
  EXPECT_TRUE(thumb.thumb);
}

// Code that changes under the cache (a store, a DMA transfer, a state load)
// is decoded again at its next fetch: an entry serves only the word, the
// address and the instruction set it was decoded from.
TEST(DecodeCache, AnEntryServesOnlyItsWordAddressAndInstructionSet) {
  DecodeCache cache;
  EXPECT_EQ(cache.get(0x03000000, false, kMovR0R1).op, IrOp::MOV);
  EXPECT_EQ(cache.get(0x03000000, false, kAddR0R0_1).op, IrOp::ADD);  // the word changed
  EXPECT_EQ(cache.get(0x03000000, false, kMovR0R1).op, IrOp::MOV);
  // The same slot, another address: entries collide every 8 KiB.
  const uint32_t alias = 0x03000000 + 2 * DecodeCache::kEntries;
  EXPECT_EQ(cache.get(alias, false, kAddR0R0_1).address, alias);
  EXPECT_EQ(cache.get(0x03000000, false, kAddR0R0_1).address, 0x03000000u);
  // The same address and bits read as Thumb.
  const armv4t::Instr& thumb = cache.get(0x03000000, true, kThumbMovs);
  EXPECT_TRUE(thumb.thumb);
  EXPECT_EQ(thumb.op, armv4t::ThumbDecoder::decode(kThumbMovs, 0x03000000).op);
  cache.clear();
  EXPECT_EQ(cache.get(0x03000000, false, kMovR0R1).op, IrOp::MOV);
}

}  // namespace
