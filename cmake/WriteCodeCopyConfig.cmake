# Writes OUTPUT: the generator configuration CONFIG with a [[code_copy]] for
# each RAM section that the common start-up code copies out of the
# cartridge (.iwram, .ewram), at the addresses the linker gave them in ELF.
# A cartridge's RAM code moves whenever its code changes, so the addresses
# are taken from the build rather than written by hand.
#   cmake -DNM=<nm> -DELF=<cart.elf> -DCONFIG=<toml> -DOUTPUT=<toml> -P WriteCodeCopyConfig.cmake
foreach(var NM ELF CONFIG OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "WriteCodeCopyConfig.cmake needs -D${var}=...")
  endif()
endforeach()
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${ELF} failed (${rc})")
endif()

function(symbol_value name out)
  if(symbols MATCHES "([0-9a-fA-F]+) [^ ] ${name}\n")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${ELF} has no symbol ${name}")
  endif()
endfunction()

file(READ ${CONFIG} text)
string(APPEND text "\n# Added by the build from ${ELF}: the RAM sections the start-up code copies.\n")
foreach(section iwram ewram)
  symbol_value(__${section}_start start)
  symbol_value(__${section}_end end)
  symbol_value(__${section}_lma lma)
  math(EXPR size "0x${end} - 0x${start}" OUTPUT_FORMAT HEXADECIMAL)
  if(size EQUAL 0)
    continue()
  endif()
  string(APPEND text "\n[[code_copy]]\ndest = 0x${start}\nsource = 0x${lma}\nsize = ${size}\nnote = \".${section}\"\n")
endforeach()

# Left alone when unchanged, so the generator does not run again for nothing.
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT}.tmp "${text}")
  file(RENAME ${OUTPUT}.tmp ${OUTPUT})
endif()
