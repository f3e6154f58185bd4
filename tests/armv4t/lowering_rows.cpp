#include "lowering_rows.h"

#include <algorithm>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"

namespace lowering_test {
namespace {

// Rows sit in IWRAM and the cartridge, where the double's zeroed wait table
// and the interpreter's default bus time fetches and data alike. Thumb rows
// in the cartridge sit at an address with bit 1 set, so the word-aligned PC
// of PC-relative forms differs from the PC itself.
constexpr uint32_t kArmCart = 0x08000100;
constexpr uint32_t kArmIwram = 0x03000100;
constexpr uint32_t kThumbCart = 0x08000102;
constexpr uint32_t kThumbIwram = 0x03000200;
// RAM-native rows are emitted for a template at these IWRAM addresses and
// run on a copy in EWRAM (or further into the cartridge).
constexpr uint32_t kRamArm = 0x03000110;
constexpr uint32_t kRamThumb = 0x03000112;
constexpr uint32_t kRunArm = 0x02010110;
constexpr uint32_t kRunThumb = 0x02010112;

}  // namespace

const LoweringRow kLoweringRows[] = {
    // Operand 2: shifts by immediate with the encoding's meanings of 0.
    {"arm_movs_lsr_32", false, kArmCart, 0xE1B00021},
    {"arm_movs_asr_32", false, kArmIwram, 0xE1B00041},
    {"arm_movs_rrx", false, kArmCart, 0xE1B00061},
    {"arm_movs_lsl_0", false, kArmIwram, 0xE1B00001},
    {"arm_movs_lsl_31", false, kArmCart, 0xE1B00F81},
    {"arm_movs_ror_7", false, kArmIwram, 0xE1B003E1},
    {"arm_movs_rotated_immediate", false, kArmCart, 0xE3B002FF},
    {"arm_movs_unrotated_immediate", false, kArmIwram, 0xE3B000FF},
    // Shifts by register: counts 0, 1-31, 32, above 32 and 256 and up.
    {"arm_movs_lsl_by_register", false, kArmCart, 0xE1B00211},
    {"arm_movs_lsr_by_register", false, kArmIwram, 0xE1B00231},
    {"arm_movs_asr_by_register", false, kArmCart, 0xE1B00251},
    {"arm_movs_ror_by_register", false, kArmIwram, 0xE1B00271},
    // Every operation with flags.
    {"arm_adds", false, kArmCart, 0xE0943005},
    {"arm_adcs_ror", false, kArmIwram, 0xE0B432E5},
    {"arm_subs_asr_by_register", false, kArmCart, 0xE0543655},
    {"arm_sbcs_immediate", false, kArmIwram, 0xE2D43FFF},
    {"arm_rsbs_lsl", false, kArmCart, 0xE0743085},
    {"arm_rscs_lsr", false, kArmIwram, 0xE0F431A5},
    {"arm_ands_lsr_by_register", false, kArmCart, 0xE0143635},
    {"arm_eors", false, kArmIwram, 0xE0343005},
    {"arm_orrs_immediate", false, kArmCart, 0xE3943102},
    {"arm_bics_asr", false, kArmIwram, 0xE1D431C5},
    {"arm_mvns_ror_by_register", false, kArmCart, 0xE1F03574},
    {"arm_cmp_lsl", false, kArmIwram, 0xE1560107},
    {"arm_cmn", false, kArmCart, 0xE1760007},
    {"arm_tst_immediate", false, kArmIwram, 0xE3160C01},
    {"arm_teq_ror_by_register", false, kArmCart, 0xE1360877},
    // R15 as an operand: + 8, and + 12 with a register-specified shift.
    {"arm_add_pc_as_rn", false, kArmIwram, 0xE08F0001},
    {"arm_add_pc_as_rm", false, kArmCart, 0xE081000F},
    {"arm_add_pc_as_rn_with_register_shift", false, kArmIwram, 0xE08F0211},
    {"arm_add_pc_as_rm_with_register_shift", false, kArmCart, 0xE081021F},
    {"arm_mov_pc_as_shift_register", false, kArmIwram, 0xE1A00F11},
    {"arm_mov_from_pc", false, kArmCart, 0xE1A0000F},
    // R15 as the destination: computed jumps and exception returns.
    {"arm_mov_pc_lr", false, kArmCart, 0xE1A0F00E},
    {"arm_mov_pc_r2", false, kArmIwram, 0xE1A0F002},
    {"arm_add_pc_pc_r0", false, kArmCart, 0xE08FF000},
    {"arm_subs_pc_lr_4", false, kArmCart, 0xE25EF004},
    {"arm_subs_pc_lr_4_in_irq", false, kArmCart, 0xE25EF004, 0, kIrq},
    {"arm_subs_pc_lr_4_in_system", false, kArmIwram, 0xE25EF004, 0, kSys},
    {"arm_movs_pc_lr", false, kArmIwram, 0xE1B0F00E},
    // The old PSR-writing compares: the CPSR from the SPSR in a mode with
    // one, the flags alone in User and System.
    {"arm_cmp_with_pc_destination", false, kArmCart, 0xE150F001},
    {"arm_teq_with_pc_destination", false, kArmIwram, 0xE130F001},
    {"arm_cmp_with_pc_destination_in_irq", false, kArmCart, 0xE150F001, 0, kIrq},
    {"arm_tst_with_pc_destination_in_supervisor", false, kArmIwram, 0xE110F001, 0, kSvc},
    {"arm_cmn_with_pc_destination_in_user", false, kArmCart, 0xE170F001, 0, kUsr},
    {"arm_cmp_pc_pc_with_pc_destination_in_system", false, kArmCart, 0xE15FF00F, 0, kSys},
    {"arm_cmp_pc_pc_with_pc_destination_in_fiq", false, kArmIwram, 0xE15FF00F, 0, kFiq},
    // Status register transfers; the SPSR forms also in User and System.
    {"arm_mrs_cpsr", false, kArmCart, 0xE10F0000},
    {"arm_mrs_spsr", false, kArmIwram, 0xE14F0000},
    {"arm_msr_cpsr_fc_register", false, kArmCart, 0xE129F000},
    {"arm_msr_cpsr_f_immediate", false, kArmIwram, 0xE328F20F},
    {"arm_msr_spsr_all_register", false, kArmCart, 0xE16FF000},
    {"arm_msr_spsr_f_immediate", false, kArmIwram, 0xE368F205},
    // Without an SPSR (User, System): MRS of it reads the CPSR, MSR to it
    // changes nothing.
    {"arm_mrs_spsr_without_spsr", false, kArmCart, 0xE14F0000, 0, kUsr | kSys},
    {"arm_msr_spsr_without_spsr", false, kArmIwram, 0xE16FF000, 0, kUsr | kSys},
    // Immediates the game patches in its RAM copy, read live.
    {"ram_mov_live_immediate", false, kRamArm, 0xE3A00C3F, kRamNative | kLiveImmediate, kAllModes, kRunArm,
     0xE3A004FF},
    {"ram_add_live_immediate", false, kRamArm, 0xE282101C, kRamNative | kLiveImmediate, kAllModes, kRunArm,
     0xE2821E12},
    {"ram_and_live_immediate", false, kRamArm, 0xE20214FF, kRamNative | kLiveImmediate, kAllModes, kRunArm,
     0xE2021003},
    {"ram_cmp_live_immediate", false, kRamArm, 0xE3530040, kRamNative | kLiveImmediate, kAllModes, kRunArm,
     0xE3530102},

    // Thumb data processing.
    {"thumb_movs_immediate", true, kThumbIwram, 0x2001},
    {"thumb_adds_immediate3", true, kThumbCart, 0x1CC8},
    {"thumb_lsls_0", true, kThumbIwram, 0x0008},
    {"thumb_lsrs_32", true, kThumbCart, 0x0808},
    {"thumb_asrs_32", true, kThumbIwram, 0x1008},
    {"thumb_lsls_5", true, kThumbCart, 0x0148},
    {"thumb_lsls_by_register", true, kThumbIwram, 0x4088},
    {"thumb_rors_by_register", true, kThumbCart, 0x41C8},
    {"thumb_negs", true, kThumbIwram, 0x4248},
    {"thumb_adcs", true, kThumbCart, 0x4148},
    {"thumb_sbcs", true, kThumbIwram, 0x4188},
    {"thumb_tst", true, kThumbCart, 0x4208},
    {"thumb_bics", true, kThumbIwram, 0x4388},
    {"thumb_mvns", true, kThumbCart, 0x43C8},
    {"thumb_cmp_high_registers", true, kThumbCart, 0x45C8},
    {"thumb_cmp_pc_destination", true, kThumbIwram, 0x45C7},
    {"thumb_add_pc_high", true, kThumbCart, 0x4478},
    {"thumb_mov_pc_r2", true, kThumbIwram, 0x4697},
    {"thumb_add_pc_r0", true, kThumbCart, 0x4487},
    {"thumb_mov_r8_pc", true, kThumbIwram, 0x46F8},
    {"thumb_add_pc_immediate", true, kThumbCart, 0xA002},
    {"thumb_add_pc_immediate_aligned", true, kThumbIwram, 0xA002},
    {"thumb_add_sp_immediate", true, kThumbCart, 0xA904},
    {"thumb_sub_sp", true, kThumbIwram, 0xB082},
    {"thumb_adds_alu_site", true, kThumbIwram, 0x3005, kAluSite},
    {"ram_thumb_adds_alu_site", true, kRamThumb, 0x3005, kRamNative | kAluSite, kAllModes, kRunThumb},

    // Single transfers: misaligned addresses, write-back, offsets, R15.
    {"arm_ldr_misaligned", false, kArmCart, 0xE5910000},
    {"arm_ldr_misaligned_in_iwram", false, kArmIwram, 0xE5910000},
    {"arm_ldrh_misaligned", false, kArmIwram, 0xE1D100B0},
    {"arm_ldrsh_misaligned", false, kArmCart, 0xE1D100F0},
    {"arm_ldrsb_negative_offset", false, kArmIwram, 0xE15100D3},
    {"arm_ldrb_register_offset", false, kArmCart, 0xE7D10002},
    {"arm_ldr_writeback_into_base", false, kArmIwram, 0xE5B00004},
    {"arm_ldr_post_index_into_base", false, kArmCart, 0xE4900004},
    {"arm_str_post_index_of_base", false, kArmIwram, 0xE4800004},
    {"arm_str_scaled_negative_writeback", false, kArmCart, 0xE7210182},
    {"arm_ldr_offset_lsr_32", false, kArmIwram, 0xE7910022},
    {"arm_ldr_offset_asr_32", false, kArmCart, 0xE7910042},
    {"arm_ldr_offset_rrx", false, kArmIwram, 0xE7910062},
    {"arm_ldr_offset_ror_8_down", false, kArmCart, 0xE7110462},
    {"arm_strb_odd", false, kArmIwram, 0xE5C43001},
    {"arm_strh_odd", false, kArmCart, 0xE1C430B1},
    {"arm_strh_post_register_down", false, kArmIwram, 0xE00650B7},
    {"arm_ldrsh_writeback_down", false, kArmIwram, 0xE17210F6},
    {"arm_str_pc", false, kArmCart, 0xE581F000},
    // A write-back into the PC base jumps to the new base.
    {"arm_str_writeback_into_pc", false, kArmCart, 0xE5AF0004},
    {"arm_ldrh_writeback_into_pc", false, kArmIwram, 0xE1FF00B4},
    {"arm_ldr_pc_relative", false, kArmIwram, 0xE59F0004},
    {"arm_ldr_pc_relative_down", false, kArmCart, 0xE51F0004},
    {"arm_ldr_into_pc", false, kArmCart, 0xE590F000},
    {"arm_ldr_into_pc_in_iwram", false, kArmIwram, 0xE590F000},
    {"thumb_ldr_pc_relative", true, kThumbCart, 0x4801},
    {"thumb_ldr_pc_relative_aligned", true, kThumbIwram, 0x4801},
    {"thumb_ldr_register_offset", true, kThumbIwram, 0x5888},
    {"thumb_ldrsh_register_offset", true, kThumbCart, 0x5E88},
    {"thumb_ldrsb_register_offset", true, kThumbIwram, 0x5688},
    {"thumb_strh_immediate", true, kThumbCart, 0x80C8},
    {"thumb_ldrh_immediate", true, kThumbIwram, 0x88C8},
    {"thumb_ldrb_immediate", true, kThumbCart, 0x7948},
    {"thumb_str_immediate", true, kThumbIwram, 0x6048},
    {"thumb_ldr_sp_relative", true, kThumbCart, 0x9802},

    // Swaps.
    {"arm_swp_same_register", false, kArmCart, 0xE1010090},
    {"arm_swp", false, kArmIwram, 0xE1042093},
    {"arm_swpb", false, kArmCart, 0xE1442093},

    // Block transfers: the base in the list, R15, the User-bank and
    // exception-return forms, every direction, empty lists.
    {"arm_stmia_base_first", false, kArmCart, 0xE8A00003},
    {"arm_stmia_base_second", false, kArmIwram, 0xE8A10003},
    {"arm_ldmia_base_in_list", false, kArmCart, 0xE8B00003},
    {"arm_pop_r4_pc", false, kArmCart, 0xE8BD8010},
    {"arm_ldmfd_r2_r4_pc", false, kArmIwram, 0xE8B28010},
    {"arm_ldmfd_sp_r0_pc_user", false, kArmCart, 0xE8FD8001},
    {"arm_ldmfd_sp_r0_pc_user_in_irq", false, kArmIwram, 0xE8FD8001, 0, kIrq},
    {"arm_ldmfd_sp_r0_pc_user_in_system", false, kArmCart, 0xE8FD8001, 0, kSys},
    {"arm_stmdb_user_bank", false, kArmIwram, 0xE96D7F00},
    {"arm_ldmia_user_bank", false, kArmCart, 0xE8D07F00},
    {"arm_stmda_one_register", false, kArmIwram, 0xE8000002},
    {"arm_stmib_with_pc", false, kArmCart, 0xE9A08006},
    {"arm_ldmdb_writeback", false, kArmIwram, 0xE930000E},
    {"arm_ldmda_writeback", false, kArmCart, 0xE830000E},
    {"arm_ldmib_base_in_list", false, kArmIwram, 0xE9950221},
    {"arm_stmdb_base_in_middle", false, kArmCart, 0xE9250221},
    {"arm_stmia_every_register", false, kArmIwram, 0xE880FFFF},
    {"arm_ldmia_every_register_but_pc", false, kArmCart, 0xE8B17FFF},
    {"arm_ldmia_empty", false, kArmIwram, 0xE8B00000},
    {"arm_ldmib_empty", false, kArmCart, 0xE9B00000},
    {"arm_ldmda_empty", false, kArmIwram, 0xE8300000},
    {"arm_ldmdb_empty", false, kArmCart, 0xE9300000},
    {"arm_ldmia_empty_user", false, kArmIwram, 0xE8F00000},
    {"arm_stmia_empty", false, kArmCart, 0xE8A00000},
    {"arm_stmib_empty", false, kArmIwram, 0xE9A00000},
    {"arm_stmda_empty", false, kArmCart, 0xE8200000},
    {"arm_stmdb_empty", false, kArmIwram, 0xE9200000},
    {"thumb_push_lr", true, kThumbCart, 0xB501},
    {"thumb_pop_pc", true, kThumbIwram, 0xBD01},
    {"thumb_stmia_base_first", true, kThumbCart, 0xC003},
    {"thumb_ldmia_base_in_list", true, kThumbIwram, 0xC906},

    // Multiplies.
    {"arm_muls", false, kArmCart, 0xE0100291},
    {"arm_mlas", false, kArmIwram, 0xE0336594},
    {"arm_umull", false, kArmCart, 0xE0810392},
    {"arm_umulls", false, kArmIwram, 0xE0910392},
    {"arm_umulls_same_destination", false, kArmCart, 0xE0900291},
    {"arm_umlals", false, kArmIwram, 0xE0B54796},
    {"arm_smulls", false, kArmCart, 0xE0D10392},
    {"arm_smlals", false, kArmIwram, 0xE0F54796},
    {"arm_smull", false, kArmCart, 0xE0C98B9A},
    {"thumb_muls", true, kThumbCart, 0x4348},

    // Branches.
    {"arm_b_out_of_range", false, kArmCart, 0xEA00003E},
    {"arm_b_in_iwram", false, kArmIwram, 0xEA00003E},
    {"arm_beq", false, kArmCart, 0x0A00003E},
    {"arm_bl", false, kArmCart, 0xEB00003E},
    {"arm_bl_next_instruction", false, kArmIwram, 0xEBFFFFFF},
    {"arm_b_to_itself", false, kArmCart, 0xEAFFFFFE},
    {"arm_bl_named", false, kArmCart, 0xEB00003E, kNamedTarget},
    {"arm_b_named", false, kArmIwram, 0xEA00003E, kNamedTarget},
    {"arm_bl_jump_link", false, kArmCart, 0xEB00003E, kJumpLink},
    {"arm_b_backward_idle", false, kArmCart + 0x10, 0xEAFFFFFA, kInRange | kIdle},
    {"arm_bgt_forward_to_label", false, kArmIwram, 0xCA000002, kInRange},
    {"arm_bx_r0", false, kArmCart, 0xE12FFF10},
    {"arm_bx_lr", false, kArmIwram, 0xE12FFF1E},
    {"arm_bx_r3_marked_return", false, kArmCart, 0xE12FFF13, kBxReturn},
    {"arm_bx_pc", false, kArmIwram, 0xE12FFF1F},
    {"thumb_b", true, kThumbCart, 0xE01E},
    {"thumb_bne", true, kThumbIwram, 0xD11E},
    {"thumb_bl_high_half", true, kThumbCart, 0xF000},
    {"thumb_bl_high_half_backward", true, kThumbIwram, 0xF7FF},
    {"thumb_bl_low_half", true, kThumbCart, 0xFF7E},
    {"thumb_bx_r1", true, kThumbIwram, 0x4708},
    {"thumb_bx_lr", true, kThumbCart, 0x4770},
    {"thumb_bx_pc", true, kThumbCart, 0x4778},

    // RAM-native text: every address relative to the copy's base.
    {"ram_arm_b", false, kRamArm, 0xEA00003E, kRamNative, kAllModes, kRunArm},
    {"ram_arm_bl_named_target", false, kRamArm, 0xEB00003E, kRamNative | kNamedTarget, kAllModes, kRunArm},
    {"ram_arm_ldr_pc_relative", false, kRamArm, 0xE59F0004, kRamNative, kAllModes, kRunArm},
    {"ram_arm_str_pc", false, kRamArm, 0xE581F000, kRamNative, kAllModes, kRunArm},
    {"ram_arm_add_pc", false, kRamArm, 0xE08F0001, kRamNative, kAllModes, kRunArm},
    {"ram_arm_bx_lr", false, kRamArm, 0xE12FFF1E, kRamNative | kBxReturn, kAllModes, kRunArm},
    {"ram_arm_ldmfd_sp_r0_pc_user", false, kRamArm, 0xE8FD8001, kRamNative, kAllModes, kRunArm},
    {"ram_thumb_bl_high_half", true, kRamThumb, 0xF000, kRamNative, kAllModes, kRunThumb},
    {"ram_thumb_ldr_pc_relative", true, kRamThumb, 0x4801, kRamNative, kAllModes, kRunThumb},
    {"ram_thumb_add_pc_immediate", true, kRamThumb, 0xA002, kRamNative, kAllModes, kRunThumb},
    {"ram_cartridge_arm_ldr", false, 0x08000110, 0xE5910000, kRamNative, kAllModes, 0x08100110},

    // The frame: conditions, software interrupts, never, undefined.
    {"arm_addne", false, kArmCart, 0x10810002},
    {"arm_ldrgt", false, kArmIwram, 0xC5910000},
    {"arm_swieq", false, kArmCart, 0x0F123456},
    {"arm_swi", false, kArmIwram, 0xEF000006},
    {"thumb_swi", true, kThumbCart, 0xDF06},
    {"arm_never", false, kArmCart, 0xF0000000},
    {"arm_never_load", false, kArmIwram, 0xF5910000},
    {"arm_undefined", false, kArmCart, 0xE7F000F0},
    {"arm_coprocessor_undefined", false, kArmIwram, 0xEE000010},
    {"thumb_undefined", true, kThumbCart, 0xE800},
};

const unsigned kLoweringRowCount = sizeof(kLoweringRows) / sizeof(kLoweringRows[0]);

armv4t::Instr decode_row(const LoweringRow& row) {
  return row.thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(row.encoding), row.address)
                   : armv4t::ArmDecoder::decode(row.encoding, row.address);
}

std::unique_ptr<RowContext> make_row_context(const LoweringRow& row, const armv4t::Instr& in) {
  auto rc = std::make_unique<RowContext>();
  armv4t::CodegenCtx& ctx = rc->ctx;
  const uint32_t width = row.thumb ? 2 : 4;
  ctx.thumb = row.thumb;
  ctx.range_start = row.address;
  ctx.range_end = row.address + width;
  if (row.flags & kRamNative) ctx.base_expr = "(_ram_base + " + std::to_string(kRamRangeOffset) + "u)";
  ctx.live_immediate = (row.flags & kLiveImmediate) != 0;
  ctx.bx_is_return = (row.flags & kBxReturn) != 0;
  if (row.flags & kAluSite) {
    rc->alu_imm_sites.insert(row.address);
    // A site of the other memory class, which a RAM copy must not consult.
    rc->alu_imm_sites.insert(0x08000300);
    ctx.alu_imm_sites = &rc->alu_imm_sites;
  }
  if (row.flags & kNamedTarget) {
    rc->names[static_cast<uint64_t>(in.target) * 2 + (row.thumb ? 1 : 0)] = kNamedCallee;
    ctx.names = &rc->names;
  }
  if (row.flags & kJumpLink) {
    rc->jump_links[row.address] = in.target;
    ctx.jump_links = &rc->jump_links;
  }
  if (row.flags & kInRange) {
    ctx.range_start = std::min(in.target, row.address);
    ctx.range_end = std::max(in.target, row.address) + width;
    rc->labels.insert(in.target);
    ctx.labels = &rc->labels;
  }
  if (row.flags & kIdle) {
    rc->idle_backedges.insert(row.address);
    ctx.idle_backedges = &rc->idle_backedges;
  }
  return rc;
}

}  // namespace lowering_test
