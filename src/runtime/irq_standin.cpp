// Stand-in for interrupt entry; see irq_standin.h.
#include "runtime/irq_standin.h"

#include "runtime/runtime_iface.h"
#include "runtime/runtime_irq.h"

namespace {

std::vector<korvane::IrqStandinCall>& calls() {
  // Built on first use, so calls made during static initialisation find a constructed list.
  static std::vector<korvane::IrqStandinCall> list;
  return list;
}

}  // namespace

extern "C" void runtime_irq(uint32_t return_address) {
  calls().push_back({return_address, g_runtime_irq_from_halt, g_runtime_cycles});
}

namespace korvane {

// This is the live list: a later interrupt or clear can invalidate iterators into it.
const std::vector<IrqStandinCall>& irq_standin_calls() { return calls(); }

void irq_standin_clear() { calls().clear(); }

}  // namespace korvane
