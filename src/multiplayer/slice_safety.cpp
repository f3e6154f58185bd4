#include "multiplayer/slice_safety.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "armv4t/arm_decoder.h"
#include "armv4t/instr.h"
#include "armv4t/thumb_decoder.h"
#include "gba/memory/gba_bios.h"
#include "runtime/runtime_yield.h"

namespace korvane {

namespace {

using armv4t::Instr;
using armv4t::IrOp;

constexpr uint32_t kBiosEnd = 0x4000;
constexpr uint32_t kCpsrThumb = 1u << 5;

// The fetch of the instruction word from the memory arrays; false when the
// program counter lies where no instruction can safely come from.
bool fetch(const gba::GbaBus& bus, uint32_t pc, uint32_t size, uint32_t& out) {
  const uint8_t* bytes = nullptr;
  if (pc < kBiosEnd) {
    if (pc + size > kBiosEnd || bus.bios == nullptr || !bus.bios->loaded) return false;
    if ((pc & (size - 1)) != 0) return false;
    out = size == 2 ? bus.bios->read16(pc) : bus.bios->read32(pc);
    return true;
  }
  if ((pc & (size - 1)) != 0) return false;
  if (pc >= 0x02000000 && pc <= 0x02FFFFFF) {
    bytes = bus.ewram.data() + (pc & 0x3FFFF);
  } else if (pc >= 0x03000000 && pc <= 0x03FFFFFF) {
    bytes = bus.iwram.data() + (pc & 0x7FFF);
  } else if (pc >= 0x08000000 && pc <= 0x0DFFFFFF) {
    const uint64_t offset = pc & 0x1FFFFFF;
    if (bus.rom == nullptr || offset + size > bus.rom_size) return false;
    bytes = bus.rom + offset;
  } else {
    return false;
  }
  out = bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8);
  if (size == 4) out |= (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

// Work RAM, palette, VRAM and OAM belong to the running machine alone; the
// cartridge ROM past its first 256 bytes (where the GPIO registers sit) may
// be read. Everything else another machine or the link can see.
bool range_safe(uint32_t lo, uint32_t hi, bool load) {
  if (lo >= 0x02000000 && hi <= 0x03FFFFFF) return true;
  if (lo >= 0x05000000 && hi <= 0x07FFFFFF) return true;
  return load && lo >= 0x08000100 && hi <= 0x09FFFFFF;
}

bool single_safe(uint32_t address, bool load) { return range_safe(address & ~3u, address | 3u, load); }

// A block transfer is judged by a window of 64 bytes either side of its base,
// whatever its register count.
bool block_safe(uint32_t base, bool load) {
  if (base < 0x40 || base + 0x40 < base - 0x40) return false;
  return range_safe(base - 0x40, base + 0x40, load);
}

// The decoded forms, cached: every Thumb halfword for the process, ARM words
// in a map emptied once it grows past 16,384 entries.
constexpr size_t kArmCacheLimit = 16384;

const Instr& thumb_decoded(uint16_t h) {
  struct Table {
    std::unique_ptr<Instr[]> entries = std::make_unique<Instr[]>(65536);
    std::unique_ptr<bool[]> filled = std::make_unique<bool[]>(65536);
  };
  static Table table;
  if (!table.filled[h]) {
    table.entries[h] = armv4t::ThumbDecoder::decode(h, 0);
    table.filled[h] = true;
  }
  return table.entries[h];
}

const Instr& arm_decoded(uint32_t w) {
  static std::unordered_map<uint32_t, Instr> map;
  auto it = map.find(w);
  if (it != map.end()) return it->second;
  if (map.size() > kArmCacheLimit) map.clear();
  return map.emplace(w, armv4t::ArmDecoder::decode(w, 0)).first->second;
}

bool decoded_safe(const Instr& in, const ArmCpuState& cpu, uint32_t pc, bool thumb) {
  if (in.is_undefined) return false;
  const auto op = static_cast<uint16_t>(in.op);
  if (op > static_cast<uint16_t>(IrOp::MSR)) return false;
  if (op >= static_cast<uint16_t>(IrOp::AND) && op <= static_cast<uint16_t>(IrOp::MVN)) return true;
  switch (in.op) {
    case IrOp::B:
    case IrOp::BL:
    case IrOp::BX:
    case IrOp::BL_HI:
    case IrOp::BL_LO:
    case IrOp::MUL:
    case IrOp::MLA:
    case IrOp::UMULL:
    case IrOp::UMLAL:
    case IrOp::SMULL:
    case IrOp::SMLAL:
    case IrOp::MRS:
    case IrOp::MSR:
      return true;
    case IrOp::LDR:
    case IrOp::STR:
    case IrOp::LDRB:
    case IrOp::STRB:
    case IrOp::LDRH:
    case IrOp::STRH:
    case IrOp::LDRSB:
    case IrOp::LDRSH: {
      const uint32_t pc_read = thumb ? pc + 4 : pc + 8;
      const uint32_t base = in.mem_base == 15 ? (thumb ? (pc + 4) & ~3u : pc + 8) : cpu.R[in.mem_base];
      uint32_t offset = in.mem_offset_imm;
      if (in.mem_reg_offset) {
        if (in.mem_offset_shift != armv4t::kShiftLsl || in.mem_offset_amount > 4) return false;
        const uint32_t rm = in.mem_offset_rm == 15 ? pc_read : cpu.R[in.mem_offset_rm];
        offset = rm << in.mem_offset_amount;
      }
      uint32_t address = base;
      if (in.mem_pre_index) address = in.mem_up ? base + offset : base - offset;
      const bool load = in.op != IrOp::STR && in.op != IrOp::STRB && in.op != IrOp::STRH;
      return single_safe(address, load);
    }
    case IrOp::LDM:
    case IrOp::STM: {
      const uint32_t base = in.blk_base == 15 ? (thumb ? pc + 4 : pc + 8) : cpu.R[in.blk_base];
      return block_safe(base, in.op == IrOp::LDM);
    }
    default:
      return false;
  }
}

bool arm_safe(uint32_t w, const ArmCpuState& cpu, uint32_t pc) {
  if ((w >> 28) == 0xF) return decoded_safe(arm_decoded(w), cpu, pc, false);
  // Data processing with an immediate operand, MSR immediate, B and BL.
  if ((w & 0x06000000) == 0x02000000) return true;
  if ((w & 0x0E000000) == 0) {
    if ((w & 0x90) != 0x90) return true;
    // The multiplies; the halfword and signed transfers and the swaps go
    // the decoded way.
    if ((w & 0x60) == 0 && (w & 0x0FB00FF0) != 0x01000090) return true;
    return decoded_safe(arm_decoded(w), cpu, pc, false);
  }
  if ((w & 0x0E000000) == 0x04000000) {
    const uint32_t rn = (w >> 16) & 15;
    const uint32_t base = rn == 15 ? pc + 8 : cpu.R[rn];
    const uint32_t imm = w & 0xFFF;
    uint32_t address = base;
    if ((w & (1u << 24)) != 0) address = (w & (1u << 23)) != 0 ? base + imm : base - imm;
    return single_safe(address, (w & (1u << 20)) != 0);
  }
  return decoded_safe(arm_decoded(w), cpu, pc, false);
}

bool thumb_safe(uint32_t h, const ArmCpuState& cpu, uint32_t pc) {
  const bool load11 = (h & (1u << 11)) != 0;
  if (h < 0x4800) return true;
  if (h < 0x5000) {
    const uint32_t a = ((pc + 4) & ~3u) + (h & 0xFF) * 4;
    return range_safe(a, a + 3, true);
  }
  if (h < 0x6000) {
    const uint32_t a = cpu.R[(h >> 6) & 7] + cpu.R[(h >> 3) & 7];
    const bool load = (h & (1u << 9)) == 0 ? load11 : (h & 0x0C00) != 0;
    return single_safe(a, load);
  }
  if (h < 0xA000) {
    const uint32_t rb = cpu.R[(h >> 3) & 7];
    const uint32_t imm5 = (h >> 6) & 0x1F;
    uint32_t a = 0;
    if (h < 0x7000) {
      a = rb + imm5 * 4;
    } else if (h < 0x8000) {
      a = rb + imm5;
    } else if (h < 0x9000) {
      a = rb + imm5 * 2;
    } else {
      a = cpu.R[13] + (h & 0xFF) * 4;
    }
    return single_safe(a, load11);
  }
  if (h < 0xB000) return true;
  if (h < 0xC000) {
    if ((h & 0x0F00) == 0) return true;
    if ((h & 0x0600) == 0x0400) return block_safe(cpu.R[13], load11);
    return decoded_safe(thumb_decoded(static_cast<uint16_t>(h)), cpu, pc, true);
  }
  if (h < 0xD000) return block_safe(cpu.R[(h >> 8) & 7], load11);
  if (h < 0xE000) {
    if ((h & 0x0F00) < 0x0E00) return true;
    return decoded_safe(thumb_decoded(static_cast<uint16_t>(h)), cpu, pc, true);
  }
  if (h < 0xF000) {
    if (!load11) return true;
    return decoded_safe(thumb_decoded(static_cast<uint16_t>(h)), cpu, pc, true);
  }
  return true;
}

}  // namespace

bool multiplayer_slice_safe_full(const gba::GbaBus& bus, const ArmCpuState& cpu) {
  const uint32_t pc = cpu.R[15];
  const bool thumb = (cpu.cpsr & kCpsrThumb) != 0;
  uint32_t encoding = 0;
  if (!fetch(bus, pc, thumb ? 2 : 4, encoding)) return false;
  return thumb ? thumb_safe(encoding, cpu, pc) : arm_safe(encoding, cpu, pc);
}

void multiplayer_install_slice_safety() { runtime_set_slice_safe_test(&multiplayer_slice_safe_full); }

}  // namespace korvane
