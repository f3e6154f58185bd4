# A player's own cartridge, translated at build time. The project holds no
# cartridge image, so the game's translated program can only be made on the
# player's machine from their own dump:
#   cmake -S . -B build -DKORVANE_CARTRIDGE=/path/to/cart.gba
# runs korvane_gen over the image into build/generated/cartridge/ and links
# the program into the run under the name "cartridge", where start-up picks
# it by the image's SHA-1 like any other translated program. The image is
# only read; the configuration the build writes for it and the generated
# code stay in the build folder.
include_guard(GLOBAL)

set(KORVANE_CARTRIDGE "" CACHE FILEPATH
  "A cartridge image to translate into the program at build time (empty: none)")
set(KORVANE_CARTRIDGE_CONFIG "" CACHE FILEPATH
  "Generator configuration of KORVANE_CARTRIDGE (empty: the game's for the game's cartridge, else entry 0x08000000 in ARM state)")

# The header game codes (cartridge offset 0xAC, four characters each) of the
# game's releases. A cartridge with one of them is translated with the
# game's configuration unless KORVANE_CARTRIDGE_CONFIG names another. The
# repository holds no cartridge to take them from, so the list starts empty
# and the game's configuration is chosen by naming it.
set(KORVANE_GAME_CODES "")
set(KORVANE_GAME_GEN_CONFIG ${PROJECT_SOURCE_DIR}/game/vornkessa.gen.toml)

# korvane_cartridge_program(<sources_var>): with KORVANE_CARTRIDGE set, adds
# the generated program "cartridge" and sets <sources_var> to its sources;
# otherwise sets it empty. Stops the configure step for an image or a
# configuration that cannot be read; whether the image is a cartridge at all
# the generator judges when it runs, with its own message.
function(korvane_cartridge_program sources_var)
  set(${sources_var} "" PARENT_SCOPE)
  if(KORVANE_CARTRIDGE STREQUAL "")
    return()
  endif()
  get_filename_component(image "${KORVANE_CARTRIDGE}" ABSOLUTE)
  if(NOT EXISTS "${image}" OR IS_DIRECTORY "${image}")
    message(FATAL_ERROR "KORVANE_CARTRIDGE: ${image}: no such file")
  endif()

  if(NOT KORVANE_CARTRIDGE_CONFIG STREQUAL "")
    get_filename_component(config "${KORVANE_CARTRIDGE_CONFIG}" ABSOLUTE)
    if(NOT EXISTS "${config}" OR IS_DIRECTORY "${config}")
      message(FATAL_ERROR "KORVANE_CARTRIDGE_CONFIG: ${config}: no such file")
    endif()
  else()
    # The game code decides the default, so a new image at the same path
    # must configure again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${image}")
    file(READ "${image}" head OFFSET 172 LIMIT 4 HEX)
    set(is_game FALSE)
    foreach(code ${KORVANE_GAME_CODES})
      string(HEX "${code}" code_hex)
      if(head STREQUAL code_hex)
        set(is_game TRUE)
      endif()
    endforeach()
    if(is_game)
      set(config ${KORVANE_GAME_GEN_CONFIG})
    else()
      set(config ${KORVANE_GENERATED_DIR}/cartridge.gen.toml)
      # Rewritten only when its text changes, so it never makes the
      # generator run again for nothing.
      file(CONFIGURE OUTPUT ${config} CONTENT [=[
# Written by the build for the cartridge given in KORVANE_CARTRIDGE: its
# entry alone. Name a fuller configuration in KORVANE_CARTRIDGE_CONFIG.
entry = 0x08000000
entry_mode = "arm"
]=])
    endif()
  endif()
  message(STATUS "Cartridge ${image}, generator configuration ${config}")
  korvane_generate_program(cartridge ROM "${image}" CONFIG "${config}" SOURCES_VAR sources)
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()
