#include "runtime/console.h"

#include <cstring>
#include <utility>

#include "base/memory_map.h"
#include "gba/audio/gba_audio.h"
#include "gba/cartridge/gba_save.h"
#include "gba/io/gba_io.h"
#include "gba/memory/gba_bus.h"
#include "gba/video/gba_ppu.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_dispatch.h"

namespace korvane {

Console::Console() : Console(std::make_unique<gba::GbaBus>()) {}

Console::Console(std::unique_ptr<gba::GbaBus> bus)
    : machine_(std::make_unique<gba::Machine>(std::move(bus))) {
  // The machine's interrupt, halt and DMA-stall changes make the runtime's
  // inline charge and yield check look again.
  machine_->io().attention_listener = &runtime_recheck_attention;
}

Console::~Console() {
  if (bound()) runtime_unbind();
}

bool Console::bound() const { return runtime_bound_console() == this; }

void Console::power_on() {
  ArmCpuState cpu{};
  cpu.cpsr = 0xD3;
  cpu.R[13] = 0x03007FE0;
  cpu.r13_bank[0] = 0x03007F00;
  cpu.r13_bank[2] = 0x03007FA0;
  cpu.r13_bank[3] = 0x03007FE0;
  cpu.R[15] = 0;
  execution_.arm.cpu = cpu;
  if (bound()) g_cpu = cpu;
}

void Console::set_program(const RuntimeNativeProgram* program) {
  execution_.program = program;
  if (bound()) runtime_select_native_program(program);
}

namespace {

constexpr size_t kRegisterFileBytes = 180;
static_assert(sizeof(ArmCpuState) == kRegisterFileBytes,
              "the CPU0 body copies the register file as one block");
constexpr uint32_t kMaxCallDepth = 1024;
constexpr uint32_t kMaxSwiContinuations = 64;
constexpr size_t kTimeBytes = 40;
// One frame of cycles: no pending charge or device horizon is ever longer.
constexpr uint64_t kMaxPendingCycles = 280896;
// The interpreter's fetched instruction words, appended to the CPU body:
// they cannot be derived from memory once a store has changed it.
constexpr size_t kPipelineBytes = 1 + 1 + 4 + 4 + 4 + 8;
constexpr uint32_t kModeMask = base::kCpsrModeMask;

// A body is accepted only when the unit read it whole and nothing is left.
bool read_clean(const base::SnapshotReader& r) { return r.ok && r.at_end(); }

// Whether code can run at `address`: the BIOS, the two work RAMs, video RAM
// or the cartridge space, with the mirrors the bus maps there.
bool code_address(uint32_t address) {
  if (base::in_bios(address)) return true;
  const uint32_t page = base::page_of(address);
  return page == base::kPageEwram || page == base::kPageIwram || page == base::kPageVram ||
         base::is_cartridge_page(page);
}

bool valid_mode(uint32_t mode) {
  switch (mode) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x17:
    case 0x1B:
    case 0x1F:
      return true;
    default:
      return false;
  }
}

// The values a run would act on: a state that passes the counts but holds a
// program counter, mode or continuation no run could have left would abort
// or run wild once loaded.
bool cpu_values_sound(const ArmCpuState& cpu, const std::vector<uint32_t>& entries,
                      const std::vector<RuntimeSwiContinuation>& ledger) {
  if (!valid_mode(cpu.cpsr & kModeMask)) return false;
  const uint32_t pc = cpu.R[15];
  const uint32_t alignment = base::cpsr_thumb(cpu.cpsr) ? 2 : 4;
  if (pc % alignment != 0 || !code_address(pc)) return false;
  for (uint32_t entry : entries)
    if (!code_address(entry & ~1u)) return false;
  for (RuntimeSwiContinuation c : ledger) {
    // The return address follows the SWI by one instruction, which tells
    // the state the SWI ran in.
    const auto ret = static_cast<uint32_t>(c);
    const auto at = static_cast<uint32_t>(c >> 32);
    const uint32_t size = ret - at;
    if ((size != 2 && size != 4) || at % size != 0 || !code_address(at) || !code_address(ret)) return false;
  }
  return true;
}

void save_cpu(const ConsoleStateView& v, base::SnapshotWriter& w) {
  const RuntimeArmContext& arm = v.execution.arm;
  w.bytes(&arm.cpu, kRegisterFileBytes);
  w.u32(static_cast<uint32_t>(arm.call_return.size()));
  for (uint32_t entry : arm.call_return) w.u32(entry);
  w.u32(static_cast<uint32_t>(arm.swi_ledger.size()));
  for (RuntimeSwiContinuation c : arm.swi_ledger) {
    w.u32(static_cast<uint32_t>(c));        // return address
    w.u32(static_cast<uint32_t>(c >> 32));  // SWI instruction
  }
  const InterpPipeline& p = v.execution.pipeline;
  w.boolean(p.valid);
  w.boolean(p.thumb);
  w.u32(p.address);
  w.u32(p.words[0]);
  w.u32(p.words[1]);
  w.u64(p.cycles);
}

std::string check_cpu(const ConsoleStateView&, base::SnapshotReader r) {
  bool bad_values = false;
  if (read_cpu_section(r, nullptr, &bad_values)) return {};
  return bad_values ? "snapshot: invalid CPU payload" : "snapshot: invalid CPU continuation";
}

void apply_cpu(ConsoleStateView& v, base::SnapshotReader& r) { read_cpu_section(r, &v.execution); }

template <typename Unit>
void save_unit(const Unit& unit, base::SnapshotWriter& w) {
  unit.serialize(w);
}

void save_bus(const ConsoleStateView& v, base::SnapshotWriter& w) { save_unit(v.bus, w); }
void save_io(const ConsoleStateView& v, base::SnapshotWriter& w) { save_unit(v.bus.io, w); }
void save_audio(const ConsoleStateView& v, base::SnapshotWriter& w) { save_unit(v.bus.audio, w); }
void save_save(const ConsoleStateView& v, base::SnapshotWriter& w) { save_unit(v.bus.save, w); }
void save_ppu(const ConsoleStateView& v, base::SnapshotWriter& w) { save_unit(v.ppu, w); }

// The unit bodies are decoded into scratch units set up like the live ones
// (same cartridge image, same save memory), so that a short or damaged body
// is refused before anything is applied.
std::string check_bus(const ConsoleStateView& v, base::SnapshotReader r) {
  auto scratch = std::make_unique<gba::GbaBus>();
  scratch->rom = v.bus.rom;
  scratch->rom_size = v.bus.rom_size;
  scratch->matrix.configure(v.bus.rom, v.bus.rom_size);
  scratch->rtc.configure(v.bus.rom, v.bus.rom_size);
  scratch->deserialize(r);
  return read_clean(r) ? std::string() : "snapshot: invalid bus payload";
}

std::string check_io(const ConsoleStateView&, base::SnapshotReader r) {
  auto scratch = std::make_unique<gba::GbaIo>();
  scratch->deserialize(r);
  return read_clean(r) ? std::string() : "snapshot: invalid I/O payload";
}

std::string check_audio(const ConsoleStateView&, base::SnapshotReader r) {
  gba::GbaAudio scratch(gba::GbaAudio::WithoutCapture{});
  scratch.deserialize(r);
  return read_clean(r) ? std::string() : "snapshot: invalid audio payload";
}

std::string check_save(const ConsoleStateView& v, base::SnapshotReader r) {
  auto scratch = std::make_unique<gba::GbaSave>(v.bus.save);
  scratch->deserialize(r);
  if (!read_clean(r)) return "snapshot: invalid save payload";
  // The save memory belongs to the cartridge, not to the state: another
  // backend or size would be flushed over the cartridge's battery file in a
  // shape later runs refuse.
  const gba::GbaSave& live = v.bus.save;
  if (scratch->sram_enabled != live.sram_enabled || scratch->flash_enabled != live.flash_enabled ||
      scratch->eeprom_enabled != live.eeprom_enabled ||
      (live.sram_enabled && scratch->sram_size != live.sram_size) ||
      (live.flash_enabled && scratch->flash_size != live.flash_size)) {
    return "snapshot: save memory type differs from this cartridge's";
  }
  return {};
}

// The video unit's own reader also drops the presentation hooks and sets
// the pillarbox state, so it cannot serve as a side-effect-free check. This
// applies its reading rules to the body without storing it: positions the
// counters can reach, then the whole console image.
std::string check_ppu(const ConsoleStateView&, base::SnapshotReader r) {
  const uint32_t line = r.u32();
  const uint32_t dot = r.u32();
  const uint32_t remainder = r.u32();
  const uint16_t vcount = r.u16();
  r.u64();  // frames
  r.boolean();
  const bool positions = line < gba::GbaPpu::kLinesPerFrame && dot < gba::GbaPpu::kDotsPerLine &&
                         remainder < gba::GbaPpu::kCyclesPerDot && vcount < gba::GbaPpu::kLinesPerFrame;
  if (!positions || r.remaining() < gba::GbaPpu::kConsoleImageBytes) return "snapshot: invalid video payload";
  r.cur += gba::GbaPpu::kConsoleImageBytes;
  return read_clean(r) ? std::string() : "snapshot: invalid video payload";
}

void apply_bus(ConsoleStateView& v, base::SnapshotReader& r) { v.bus.deserialize(r); }
void apply_io(ConsoleStateView& v, base::SnapshotReader& r) {
  v.bus.io.deserialize(r);
  v.bus.refresh_waitstates();
}
void apply_audio(ConsoleStateView& v, base::SnapshotReader& r) { v.bus.audio.deserialize(r); }
void apply_save(ConsoleStateView& v, base::SnapshotReader& r) { v.bus.save.deserialize(r); }
void apply_ppu(ConsoleStateView& v, base::SnapshotReader& r) { v.ppu.deserialize(r); }

// The clock, the V-blank counts, the pending cycles and the budget. The
// cycle discount is the game layer's setting and is not part of a state: a
// loaded state runs without one until the game sets it again.
void save_time(const ConsoleStateView& v, base::SnapshotWriter& w) {
  const RuntimeTimingContext& t = v.execution.timing;
  w.u64(t.cycles);
  w.u64(t.vblank_starts);
  w.u64(t.yielded_vblank_start);
  w.u64(t.pending_cycles);
  w.u64(static_cast<uint64_t>(t.event_budget));
}

RuntimeTimingContext read_time(base::SnapshotReader& r) {
  RuntimeTimingContext t;
  t.cycles = r.u64();
  t.vblank_starts = r.u64();
  t.yielded_vblank_start = r.u64();
  t.pending_cycles = r.u64();
  t.event_budget = static_cast<int64_t>(r.u64());
  return t;
}

std::string check_time(const ConsoleStateView&, base::SnapshotReader r) {
  if (r.remaining() != kTimeBytes) return "snapshot: invalid timing section size";
  const RuntimeTimingContext t = read_time(r);
  if (!timing_within_state_bounds(t.pending_cycles, t.event_budget))
    return "snapshot: invalid pending device timing";
  return {};
}

void apply_time(ConsoleStateView& v, base::SnapshotReader& r) { v.execution.timing = read_time(r); }

constexpr ConsoleStateSection kSections[] = {
    {kTagCpu, save_cpu, check_cpu, apply_cpu, false},
    {kTagBus, save_bus, check_bus, apply_bus, false},
    {kTagIo, save_io, check_io, apply_io, false},
    {kTagAudio, save_audio, check_audio, apply_audio, false},
    {kTagSave, save_save, check_save, apply_save, false},
    {kTagPpu, save_ppu, check_ppu, apply_ppu, false},
    {kTagTime, save_time, check_time, apply_time, true},
};

}  // namespace

std::span<const ConsoleStateSection> console_state_sections() { return kSections; }

bool timing_within_state_bounds(uint64_t pending_cycles, int64_t event_budget) {
  // A negative budget reads as a huge unsigned value and is refused too.
  return pending_cycles <= kMaxPendingCycles && static_cast<uint64_t>(event_budget) <= kMaxPendingCycles;
}

bool read_cpu_section(base::SnapshotReader& r, ConsoleExecution* execution, bool* bad_values) {
  if (r.remaining() < kRegisterFileBytes) return false;
  ArmCpuState cpu{};
  r.bytes(&cpu, kRegisterFileBytes);

  const uint32_t depth = r.u32();
  if (!r.ok || depth > kMaxCallDepth || r.remaining() / 4 < depth) return false;
  std::vector<uint32_t> entries(depth);
  for (uint32_t& e : entries) e = r.u32();

  const uint32_t count = r.u32();
  if (!r.ok || count > kMaxSwiContinuations || r.remaining() / 8 < count) return false;
  std::vector<RuntimeSwiContinuation> ledger(count);
  for (RuntimeSwiContinuation& c : ledger) {
    const uint64_t return_address = r.u32();
    const uint64_t swi_address = r.u32();
    c = swi_address << 32 | return_address;
  }
  // A body written before the pipeline words were kept ends here; the
  // interpreter then fetches them afresh.
  InterpPipeline pipeline;
  if (r.ok && r.remaining() == kPipelineBytes) {
    pipeline.valid = r.boolean();
    pipeline.thumb = r.boolean();
    pipeline.address = r.u32();
    pipeline.words[0] = r.u32();
    pipeline.words[1] = r.u32();
    pipeline.cycles = r.u64();
  }
  if (!r.ok || !r.at_end()) return false;
  if (!cpu_values_sound(cpu, entries, ledger)) {
    if (bad_values != nullptr) *bad_values = true;
    return false;
  }
  if (execution != nullptr) {
    std::memcpy(&execution->arm.cpu, &cpu, kRegisterFileBytes);
    execution->arm.call_return = std::move(entries);
    execution->arm.swi_ledger = std::move(ledger);
    execution->pipeline = pipeline;
  }
  return true;
}

}  // namespace korvane
