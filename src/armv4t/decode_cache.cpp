#include "armv4t/decode_cache.h"

#include "armv4t/arm_decoder.h"
#include "armv4t/interpreter_forms.h"
#include "armv4t/thumb_decoder.h"

namespace armv4t {

DecodeCache::DecodeCache() : entries_(new Entry[kEntries]()) { clear(); }

void DecodeCache::clear() {
  // Slot i serves the addresses whose bits 12-1 are i; the neighbouring
  // slot's number in those bits can never be looked up here.
  for (uint32_t i = 0; i < kEntries; ++i) entries_[i].instr.address = (i ^ 1u) << 1;
}

const DecodeCache::Entry& DecodeCache::fill(Entry& e, uint32_t address, bool thumb, uint32_t word) {
  e.instr =
      thumb ? ThumbDecoder::decode(static_cast<uint16_t>(word), address) : ArmDecoder::decode(word, address);
  e.form = interpreter_form(e.instr);
  return e;
}

}  // namespace armv4t
