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
function(korvane_tail_call_sources)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -O2 -foptimize-sibling-calls)
endfunction()
