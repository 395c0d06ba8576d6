# Translated corpora: the build-time translator turns a PSP executable into
# generated C++ units, compiled into a static library. The generated sources
# live in the build tree only.
#
#   skelda_translated_corpus(<target> EXECUTABLE <path> [DEPENDS <targets...>]
#                            [NAMESPACE <name>] [LOAD_BASE <address>] [SHARDS <n>])
#     Runs the translator on the executable (ELF or relocatable PRX; a PRX is
#     translated after relocation at LOAD_BASE, 0x08804000 by default) into
#     ${CMAKE_CURRENT_BINARY_DIR}/<target>/ and makes the static library
#     <target> of it. NAMESPACE (default corvane, the linked corpus's) holds the
#     generated functions, so several corpora can share one program. The
#     translator writes one source per 16 KiB unit; the library compiles them
#     through SHARDS (default 8) shard sources of contiguous units, a number
#     the build knows before the executable exists. Consumers include
#     "<target>/corpus.h".
#
# Generated units are compiled at -O1: a full unit (4096 blocks in one switch)
# takes g++ 12 about 5 s there against 8.5 s at -O2, and the code is a run of
# context loads and stores either way. The floating-point rules of translated
# code need -ffp-contract=off and no fast-math.
include_guard(GLOBAL)
set(SKELDA_CORPUS_OPTIMIZE "-O1" CACHE STRING "Optimisation flag for generated corpus units")

function(skelda_translated_corpus target)
  cmake_parse_arguments(ARG "" "EXECUTABLE;NAMESPACE;LOAD_BASE;SHARDS" "DEPENDS" ${ARGN})
  if(NOT ARG_EXECUTABLE)
    message(FATAL_ERROR "skelda_translated_corpus(${target}) needs EXECUTABLE.")
  endif()
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE corvane)
  endif()
  if(NOT ARG_LOAD_BASE)
    set(ARG_LOAD_BASE 0x08804000)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 8)
  endif()
  if(NOT ARG_SHARDS MATCHES "^[1-9][0-9]*$" OR ARG_SHARDS GREATER 256)
    message(FATAL_ERROR "skelda_translated_corpus(${target}): SHARDS must be 1 to 256.")
  endif()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(sources "${out}/corpus_registration.cpp")
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    if(shard LESS 10)
      set(shard "0${shard}")
    endif()
    list(APPEND sources "${out}/corpus_shard_${shard}.cpp")
  endforeach()

  # The stamp is rewritten on every run; the sources only when their text
  # changes, so an unchanged executable recompiles nothing.
  add_custom_command(
    OUTPUT "${out}/translated.stamp"
    BYPRODUCTS ${sources} "${out}/corpus.h"
    COMMAND translator --executable "${ARG_EXECUTABLE}" --out "${out}" --load-base ${ARG_LOAD_BASE}
            --namespace ${ARG_NAMESPACE} --shards ${ARG_SHARDS} --stamp "${out}/translated.stamp"
    DEPENDS translator "${ARG_EXECUTABLE}" ${ARG_DEPENDS}
    COMMENT "Translating ${ARG_EXECUTABLE}"
    VERBATIM)
  add_custom_target(${target}_sources DEPENDS "${out}/translated.stamp")

  add_library(${target} STATIC ${sources})
  add_dependencies(${target} ${target}_sources)
  # Generated code needs the runtime's interface and corpus/generated_abi.h only.
  target_link_libraries(${target} PUBLIC corvane)
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  target_compile_options(${target} PRIVATE ${SKELDA_CORPUS_OPTIMIZE} -ffp-contract=off -fno-fast-math)
endfunction()
