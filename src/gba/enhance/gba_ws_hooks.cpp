#include "gba/enhance/gba_ws_hooks.h"

namespace gba {

// Constant-initialised, so a hook read before main (a test's static set-up)
// already sees its start value.
constinit WsHookState g_ws_hooks{};

void publish_read_only_wide_bg_providers(int (*provider)(int layer, int line, WsBgXSpan* span), int flag) {
  (void)provider;
  (void)flag;
}

void clear_read_only_wide_bg_providers() {}

void ws_reset_hooks_for_run(int affine_filter_enabled) {
  g_ws_hooks.run = WsRunHooks{};
  g_ws_hooks.run.affine_filter_enabled = affine_filter_enabled;
}

}  // namespace gba
