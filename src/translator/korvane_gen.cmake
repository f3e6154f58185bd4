# korvane_generate_program(<name> ROM <cart> | BIOS <image>
#                          CONFIG <toml> [NAMESPACE <ns>] [DEPENDS <targets>...]
#                          [SOURCES_VAR <var>])
# Runs korvane_gen into build/generated/<name>/ whenever the image, the
# configuration or the generator changes, and adds the target
# generated_<name>. The generator writes a fixed set of files, so their
# names are known here: <var> receives the sources to compile (the
# generated directory must be on the include path, beside src/).
# The namespace defaults to <name>. The shard count must match
# kGeneratedShards in translator/generator.h.
include_guard(GLOBAL)

set(KORVANE_GENERATED_SHARDS 8)

function(korvane_generate_program name)
  cmake_parse_arguments(ARG "" "ROM;BIOS;CONFIG;NAMESPACE;SOURCES_VAR" "DEPENDS" ${ARGN})
  if(ARG_ROM)
    set(image ${ARG_ROM})
    set(kind --rom)
  else()
    set(image ${ARG_BIOS})
    set(kind --bios)
  endif()
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE ${name})
  endif()
  set(dir ${CMAKE_BINARY_DIR}/generated/${name})
  set(sources ${dir}/dispatch_table.cpp ${dir}/ram_templates.cpp ${dir}/symbol_map.cpp)
  math(EXPR last "${KORVANE_GENERATED_SHARDS} - 1")
  foreach(i RANGE 0 ${last})
    string(LENGTH "${i}" digits)
    if(digits EQUAL 1)
      set(i "0${i}")
    endif()
    list(APPEND sources ${dir}/translated_${i}.cpp)
  endforeach()
  # Unchanged files keep their time stamps; the stamp tells the build the
  # generator ran, and only sources that changed recompile.
  add_custom_command(
    OUTPUT ${dir}/generated.stamp
    BYPRODUCTS ${sources} ${dir}/translated.h
    COMMAND $<TARGET_FILE:korvane_gen> ${kind} ${image} --config ${ARG_CONFIG} --out ${dir}
            --namespace ${ARG_NAMESPACE}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/generated.stamp
    DEPENDS korvane_gen ${image} ${ARG_CONFIG} ${ARG_DEPENDS}
    COMMENT "Generating the translated program ${name}"
    VERBATIM)
  add_custom_target(generated_${name} ALL DEPENDS ${dir}/generated.stamp)
  if(ARG_DEPENDS)
    add_dependencies(generated_${name} ${ARG_DEPENDS})
  endif()
  if(ARG_SOURCES_VAR)
    set(${ARG_SOURCES_VAR} ${sources} PARENT_SCOPE)
  endif()
endfunction()
