#include "armv4t/codegen_ctx.h"

#include <cstdio>

#include "base/memory_map.h"

namespace armv4t {
namespace {

// The wait table has one entry per 16-MiB region; EWRAM (2) and the
// cartridge regions (8 to 14) are the ones whose waits the game configures.
bool region_has_table_waits(uint32_t region) {
  return region == korvane::base::kPageEwram || korvane::base::is_cartridge_page(region) ||
         region == korvane::base::kPageSaveFirst;
}

// True for "<decimal digits>u", the form of a folded constant.
bool is_decimal_constant(const std::string& text) {
  if (text.size() < 2 || text.back() != 'u') return false;
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

std::string table_entry(char kind, bool thumb, const std::string& index) {
  std::string text = "(uint32_t)g_runtime_waits.";
  text += kind;
  text += thumb ? "16[" : "32[";
  text += index;
  text += ']';
  return text;
}

}  // namespace

std::string uniq_suffix(const Instr& in) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "_%08X", in.address);
  return buf;
}

std::string fmt_hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08Xu", value);
  return buf;
}

std::string cyc_var_for(const Instr& in) { return "_cyc" + uniq_suffix(in); }

std::string pc_expr(uint32_t address, const CodegenCtx& ctx) {
  if (!ctx.ram_native()) return fmt_hex32(address);
  return "(" + ctx.base_expr + " + " + fmt_hex32(address - ctx.range_start) + ")";
}

std::string fetch_wait_expr(uint32_t address, bool thumb, bool sequential) {
  if (address > 0x0FFFFFFFu) return "0u";
  const uint32_t region = address >> 24;
  if (region_has_table_waits(region))
    return table_entry(sequential ? 's' : 'n', thumb, std::to_string(region));
  // Video memory is 16 bits wide, so a 32-bit fetch there waits once.
  if (!thumb && (region == 0x05 || region == 0x06)) return "1u";
  return "0u";
}

std::string cost_with_fetch(uint32_t base, uint32_t address, bool thumb, bool sequential,
                            const CodegenCtx& ctx) {
  // RAM-native code takes the region from its run-time base, since the same
  // text runs on copies in EWRAM and IWRAM alike.
  const std::string fetch =
      ctx.ram_native() ? table_entry(sequential ? 's' : 'n', thumb, "(" + ctx.base_expr + " >> 24) & 15u")
                       : fetch_wait_expr(address, thumb, sequential);
  if (fetch == "0u") return std::to_string(base) + "u";
  if (is_decimal_constant(fetch)) {
    const unsigned long wait = std::stoul(fetch.substr(0, fetch.size() - 1));
    return std::to_string(base + wait) + "u";
  }
  return std::to_string(base) + "u + " + fetch;
}

std::string prefetch_adjust_stmt(const Instr& in, const std::string& cycles, const std::string& address,
                                 const char* indent, const CodegenCtx& ctx) {
  if (!korvane::base::in_cartridge(in.address)) return {};
  std::string text = indent ? indent : "";
  // A run's fast copy takes the correction inline; the call stays for the
  // per-instruction form, which overlays share.
  text += cyc_var_for(in) +
          (ctx.segment_fast ? " += runtime_prefetch_adjust_inline(" : " += runtime_prefetch_adjust(") +
          cycles + ", " + address + ", " + pc_expr(in.address, ctx) + ", " + (in.thumb ? "1u" : "0u") +
          ");\n";
  return text;
}

std::string dynamic_refill_stmt(uint32_t address, const std::string& target, const std::string& thumb,
                                const std::string& indent) {
  char cyc[16];
  std::snprintf(cyc, sizeof(cyc), "_cyc_%08X", address);
  return indent + cyc + " += runtime_refill_cycles(" + target + ", " + thumb + ");\n";
}

std::string direct_refill_expr(uint32_t target, bool thumb, const CodegenCtx& ctx) {
  if (ctx.ram_native())
    return "runtime_refill_cycles(" + pc_expr(target, ctx) + ", " + (thumb ? "1u)" : "0u)");
  if (target > 0x0FFFFFFFu) return {};
  const uint32_t region = target >> 24;
  if (region_has_table_waits(region))
    return fetch_wait_expr(target, thumb, false) + " + " + fetch_wait_expr(target, thumb, true);
  if (!thumb && (region == 0x05 || region == 0x06)) return "2u";
  return {};
}

}  // namespace armv4t
