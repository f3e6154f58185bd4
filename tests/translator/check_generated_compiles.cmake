# Runs korvane_gen over a cartridge and checks that every generated source
# passes the compiler's syntax check against the runtime headers.
# Variables: GEN, CXX, ROM, CONFIG, OUT, SRC.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${GEN} --rom ${ROM} --config ${CONFIG} --out ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "korvane_gen failed (${rc})")
endif()
file(GLOB sources ${OUT}/*.cpp)
if(NOT sources)
  message(FATAL_ERROR "korvane_gen wrote no sources into ${OUT}")
endif()
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I ${SRC} -I ${SRC}/runtime -I ${OUT} ${sources}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "generated sources do not compile (${rc})")
endif()
