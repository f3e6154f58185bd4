# Translated code and dispatch rely on tail calls: a translated function that
# leaves by dispatching ends in a call of the dispatcher, and the dispatcher
# ends in a call of the next translated function. Only an optimising build
# turns those calls into jumps, and without the jumps a chain of dispatches
# deepens the host stack until it overflows. C++ does not promise the jump,
# so the sources on that road are optimised in every configuration, Debug
# included.
include_guard(GLOBAL)

# korvane_tail_call_sources(<source>...): sources of the current directory
# that dispatch or are dispatched to.
#
# AddressSanitizer's stack instrumentation keeps every local whose address is
# taken alive in a guarded frame until the function returns, so a function
# with one (a translated run's segment record) can no longer end in a jump:
# in the sanitizer build a translated loop then deepens the host stack at
# every pass. Those sources keep the rest of the sanitizer's checks but not
# its stack frames.
function(korvane_tail_call_sources)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -O2 -foptimize-sibling-calls)
  if(KORVANE_SANITIZE)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS --param=asan-stack=0)
  endif()
endfunction()
