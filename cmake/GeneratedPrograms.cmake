# Translated programs: the offline generator korvane_gen runs over a guest
# image at build time and writes the program's sources into
# build/generated/<name>/, which are compiled into korvane_generated. Nothing
# generated is committed; the image and its generator configuration are the
# sources.
include_guard(GLOBAL)

set(KORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
find_program(ARM_EABI_NM arm-none-eabi-nm)

# The generator writes a fixed set of files, its function bodies in as many
# shards as its header says, so the build can name every output before the
# generator first runs.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/translator/generator.h _korvane_shard_line
     REGEX "kGeneratedShards = [0-9]+;")
string(REGEX MATCH "[0-9]+" KORVANE_GENERATED_SHARDS "${_korvane_shard_line}")
if(NOT KORVANE_GENERATED_SHARDS)
  message(FATAL_ERROR "cannot read kGeneratedShards from src/translator/generator.h")
endif()

# korvane_generate_program(<name> (ROM <cart> | BIOS <image>) CONFIG <toml>
#                          [NAMESPACE <ns>] [RAM_COPIES_FROM <elf>]
#                          [DEPENDS <target>...] [SOURCES_VAR <var>])
# Runs korvane_gen into build/generated/<name>/ (C++ namespace <ns>, by
# default <name>) whenever the image, the configuration or the generator
# changes, and adds the target generated_<name>. <var> receives the sources
# to compile; build/generated must be on their include path, beside src/.
# DEPENDS names the targets that build the image. A cartridge built with
# the common start-up code, which copies its .iwram and .ewram sections to
# RAM, names its ELF in RAM_COPIES_FROM: the build adds those copies to the
# configuration, since their addresses move with every change of the code.
function(korvane_generate_program name)
  cmake_parse_arguments(ARG "" "ROM;BIOS;CONFIG;NAMESPACE;RAM_COPIES_FROM;SOURCES_VAR" "DEPENDS" ${ARGN})
  if(ARG_ROM AND ARG_BIOS OR NOT (ARG_ROM OR ARG_BIOS) OR NOT ARG_CONFIG)
    message(FATAL_ERROR "korvane_generate_program(${name}) needs ROM or BIOS, and CONFIG")
  endif()
  if(ARG_ROM)
    set(kind --rom)
    set(image ${ARG_ROM})
  else()
    set(kind --bios)
    set(image ${ARG_BIOS})
  endif()
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE ${name})
  endif()
  set(dir ${KORVANE_GENERATED_DIR}/${name})
  set(config ${ARG_CONFIG})
  if(ARG_RAM_COPIES_FROM)
    set(config ${KORVANE_GENERATED_DIR}/${name}.toml)
    set(script ${PROJECT_SOURCE_DIR}/cmake/WriteCodeCopyConfig.cmake)
    add_custom_command(
      OUTPUT ${config}
      COMMAND ${CMAKE_COMMAND} -DNM=${ARM_EABI_NM} -DELF=${ARG_RAM_COPIES_FROM} -DCONFIG=${ARG_CONFIG}
              -DOUTPUT=${config} -P ${script}
      DEPENDS ${ARG_RAM_COPIES_FROM} ${ARG_CONFIG} ${script} ${ARG_DEPENDS}
      COMMENT "Generator configuration of ${name} with its RAM copies"
      VERBATIM)
  endif()
  set(sources ${dir}/dispatch_table.cpp ${dir}/ram_templates.cpp ${dir}/symbol_map.cpp)
  math(EXPR last "${KORVANE_GENERATED_SHARDS} - 1")
  foreach(i RANGE ${last})
    string(LENGTH "${i}" width)
    if(width EQUAL 1)
      set(i "0${i}")
    endif()
    list(APPEND sources ${dir}/translated_${i}.cpp)
  endforeach()
  # The generator leaves files whose text is unchanged alone; as byproducts
  # (restat) they then do not make their objects compile again.
  add_custom_command(
    OUTPUT ${dir}/generated.stamp
    BYPRODUCTS ${sources} ${dir}/translated.h
    COMMAND korvane_gen ${kind} ${image} --config ${config} --out ${dir} --namespace ${ARG_NAMESPACE}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/generated.stamp
    DEPENDS korvane_gen ${image} ${config} ${ARG_DEPENDS}
    COMMENT "Translating ${name}"
    VERBATIM)
  add_custom_target(generated_${name} ALL DEPENDS ${dir}/generated.stamp)
  if(ARG_DEPENDS)
    add_dependencies(generated_${name} ${ARG_DEPENDS})
  endif()
  if(ARG_SOURCES_VAR)
    set(${ARG_SOURCES_VAR} ${dir}/generated.stamp ${sources} PARENT_SCOPE)
  endif()
endfunction()

# korvane_linked_programs_source(<output> <name>...): writes the source that
# registers the named cartridge programs with the run's program list, each
# under its build name with the SHA-1 of its image.
function(korvane_linked_programs_source output)
  set(includes "")
  set(rows "")
  foreach(name ${ARGN})
    string(APPEND includes "#include \"${name}/translated.h\"\n")
    string(APPEND rows
      "    {\"${name}\", ${name}::kImageSha1, &${name}::kNativeProgram, ${name}::kGbaSymbolMap, "
      "${name}::kGbaSymbolMapLen},\n")
  endforeach()
  list(LENGTH ARGN count)
  file(CONFIGURE OUTPUT ${output} @ONLY CONTENT [=[
// Written by the build: the translated cartridge programs linked into this
// program, registered with the run's program list before main.
#include "app/native_programs.h"

@includes@
namespace {

const korvane::LinkedNativeProgram kLinkedPrograms[] = {
@rows@};

[[maybe_unused]] const bool kRegistered = (korvane::register_linked_native_programs(kLinkedPrograms, @count@u), true);

}  // namespace
]=])
endfunction()
