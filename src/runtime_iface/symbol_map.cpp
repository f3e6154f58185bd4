#include "runtime_iface/symbol_map.h"

#include <algorithm>

#include "base/memory_map.h"

namespace {

struct CodeList {
  const GbaSymbol* rows = nullptr;
  uint32_t count = 0;
};

CodeList g_cart;
CodeList g_bios;
const GbaDataSymbol* g_data_rows = nullptr;
uint32_t g_data_count = 0;

// The last row whose address is at or below `key`, or null.
template <typename Row>
const Row* last_at_or_below(const Row* rows, uint32_t count, uint32_t key) {
  if (!rows || count == 0) return nullptr;
  const Row* end = rows + count;
  const Row* above =
      std::upper_bound(rows, end, key, [](uint32_t k, const Row& row) { return k < row.address; });
  return above == rows ? nullptr : above - 1;
}

}  // namespace

extern "C" {

void gba_symbol_register_cart(const GbaSymbol* rows, uint32_t count) { g_cart = {rows, count}; }

void gba_symbol_register_bios(const GbaSymbol* rows, uint32_t count) { g_bios = {rows, count}; }

void gba_data_symbol_register_cart(const GbaDataSymbol* rows, uint32_t count) {
  g_data_rows = rows;
  g_data_count = count;
}

const char* gba_symbol_lookup(uint32_t pc, uint32_t* offset_out) {
  if (offset_out) *offset_out = 0;
  if (korvane::base::in_bios(pc)) {
    if (const GbaSymbol* row = last_at_or_below(g_bios.rows, g_bios.count, pc)) {
      if (offset_out) *offset_out = pc - row->address;
      if (row->name) return row->name;
    }
  }
  const GbaSymbol* row = last_at_or_below(g_cart.rows, g_cart.count, pc);
  if (!row) return nullptr;
  if (offset_out) *offset_out = pc - row->address;
  return row->name;
}

const char* gba_data_symbol_lookup(uint32_t address, uint32_t* offset_out) {
  if (offset_out) *offset_out = 0;
  const GbaDataSymbol* row = last_at_or_below(g_data_rows, g_data_count, address);
  if (!row) return nullptr;
  const uint32_t offset = address - row->address;
  const uint32_t size = row->size ? row->size : 32;
  if (offset >= size) return nullptr;
  if (offset_out) *offset_out = offset;
  return row->name;
}

}  // extern "C"
