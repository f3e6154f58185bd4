# Guest programs for tests are built from our own sources with the Debian
# arm-none-eabi toolchain into flat images under build/fixtures/.

find_program(ARM_EABI_GCC arm-none-eabi-gcc REQUIRED)
find_program(ARM_EABI_OBJCOPY arm-none-eabi-objcopy REQUIRED)

set(KORVANE_FIXTURE_COMMON ${PROJECT_SOURCE_DIR}/tests/fixtures/common)

# korvane_guest_fixture(<name> SOURCES ... [LINKER_SCRIPT file] [NO_CRT]
#                       [HEADER file] [OUTPUT file] [CFLAGS ...])
# Produces build/fixtures/<name>.gba (or OUTPUT) and a target fixture_<name>.
# Cartridge programs get our header (or HEADER, a cartridge's own), start-up
# code and linker script unless NO_CRT is given; a BIOS-like image passes
# NO_CRT and its own script.
function(korvane_guest_fixture name)
  cmake_parse_arguments(ARG "NO_CRT" "LINKER_SCRIPT;OUTPUT;HEADER" "SOURCES;CFLAGS" ${ARGN})
  if(NOT ARG_LINKER_SCRIPT)
    set(ARG_LINKER_SCRIPT ${KORVANE_FIXTURE_COMMON}/cart.ld)
  endif()
  if(NOT ARG_OUTPUT)
    set(ARG_OUTPUT ${KORVANE_FIXTURES_DIR}/${name}.gba)
  endif()
  set(srcs)
  foreach(s ${ARG_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  if(NOT ARG_NO_CRT)
    # The header comes first in .header: it is what sits at 0x08000000.
    if(NOT ARG_HEADER)
      set(ARG_HEADER ${KORVANE_FIXTURE_COMMON}/cart_header.s)
    endif()
    get_filename_component(header ${ARG_HEADER} ABSOLUTE)
    list(PREPEND srcs ${header} ${KORVANE_FIXTURE_COMMON}/crt0.s)
  endif()
  set(elf ${KORVANE_FIXTURES_DIR}/${name}.elf)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT} ${elf}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVANE_FIXTURES_DIR}
    COMMAND ${ARM_EABI_GCC} -mcpu=arm7tdmi -marm -mthumb-interwork -O2 -g
            -ffreestanding -nostdlib -nostartfiles -fno-builtin
            -I${KORVANE_FIXTURE_COMMON} ${ARG_CFLAGS}
            -Wl,-T,${ARG_LINKER_SCRIPT} -Wl,--no-warn-rwx-segments
            -o ${elf} ${srcs} -lgcc
    COMMAND ${ARM_EABI_OBJCOPY} -O binary ${elf} ${ARG_OUTPUT}
    DEPENDS ${srcs} ${ARG_LINKER_SCRIPT} ${KORVANE_FIXTURE_COMMON}/crt0.s
            ${KORVANE_FIXTURE_COMMON}/cart.ld ${KORVANE_FIXTURE_COMMON}/cart_header.inc
    COMMENT "Guest fixture ${name}"
    VERBATIM)
  add_custom_target(fixture_${name} ALL DEPENDS ${ARG_OUTPUT})
endfunction()

# korvane_fixture_run_config(<name> ROM <image> OUTPUT <toml>
#                            DESCRIPTION <text> [SAVE_TYPE <type>]
#                            DEPENDS <target>...)
# Writes the run configuration of a cartridge fixture on the stand-in BIOS
# (paths beside it, both digests, and the save type when given) at build
# time; target fixture_<name>.
function(korvane_fixture_run_config name)
  cmake_parse_arguments(ARG "" "ROM;OUTPUT;DESCRIPTION;SAVE_TYPE" "DEPENDS" ${ARGN})
  set(bios ${KORVANE_FIXTURES_DIR}/bios.bin)
  set(script ${KORVANE_FIXTURE_COMMON}/write_run_toml.cmake)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DBIOS=${bios} -DROM=${ARG_ROM} -DOUTPUT=${ARG_OUTPUT}
            -DDESCRIPTION=${ARG_DESCRIPTION} -DSAVE_TYPE=${ARG_SAVE_TYPE} -P ${script}
    DEPENDS ${bios} ${ARG_ROM} ${script}
    COMMENT "Run configuration ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(fixture_${name} ALL DEPENDS ${ARG_OUTPUT})
  add_dependencies(fixture_${name} fixture_bios ${ARG_DEPENDS})
endfunction()
