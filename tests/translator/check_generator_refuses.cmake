# Runs korvane_gen over an image that is no cartridge and checks that it
# fails with one line naming the image and why, and writes nothing.
# Variables: GEN, ROM, CONFIG, OUT.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${GEN} --rom ${ROM} --config ${CONFIG} --out ${OUT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "korvane_gen accepted ${ROM}")
endif()
if(NOT err MATCHES "^korvane_gen: [^\n]*${ROM}: not a cartridge image: [^\n]+\n$")
  message(FATAL_ERROR "unexpected message from korvane_gen:\n${err}")
endif()
if(EXISTS ${OUT})
  message(FATAL_ERROR "korvane_gen wrote ${OUT} for an image it refused")
endif()
