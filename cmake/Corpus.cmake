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
#     translator writes a few sources per 16 KiB unit (its fast form and its
#     context form, a long form in parts of a source each); the library
#     compiles them through SHARDS (default 8) shard sources, a number the build
#     knows before the executable exists. Each shard takes a contiguous run of
#     sources, the runs cut so that the largest shard is as small as it can be.
#
# Generated units are compiled at -O2, which keeps guest registers (the fast
# form's locals) in host registers across a unit's loops. The fast form has
# case labels only where code is entered from outside, so its switch stays
# small; the context form, which has a case for every other word, is marked
# cold and compiles for size. The translator writes a long fast or context
# form as several functions of at most 128 KiB of code each (g++'s time grows
# faster than a function's size: a unit of straight-line VFPU code as one
# function took over a minute), and each function after a form's first in a
# source of its own: a full unit of random VFPU code is about 40 s of g++ 12
# for its fast form and 20 s for its context form, at most 4 s a part. The fast
# form leaves out the code no entry of it reaches (the context form has it).
# SKELDA_CORPUS_OPTIMIZATION=-O1 trades speed for build time. g++ 12 (Debian 12)
# stops with an internal compiler error (in compute_live_loop_exits) on some
# units at -O2, a guest loop calling a function of another unit among them; with
# -fno-tree-vrp it compiles them, but into a loop that never ends, so the compile
# step compiles such a source again at -O1 instead (see below). g++ also peels
# loops completely where the trip count is a small constant (a guest loop over
# the 8 bits of a byte, a 4-element vector): about 12 % off the guest CPU
# benchmark, at no measurable cost in build time. Its induction-variable
# optimisation is off (-fno-ivopts): guest code comes with its induction
# variables already chosen by the guest's compiler, and the guest registers must
# stay for the exits, so the host's own variables only ran beside them (about
# 6 % fewer host instructions in the guest CPU benchmark, a few per cent more
# build time). The floating-point rules of translated code need
# -ffp-contract=off and no fast-math.
include_guard(GLOBAL)
set(SKELDA_CORPUS_OPTIMIZATION "-O2" CACHE STRING "Optimisation flag for generated corpus units")
# Every generated unit's options, the optimisation level first.
set(SKELDA_CORPUS_COMPILE_OPTIONS ${SKELDA_CORPUS_OPTIMIZATION}
  $<$<CXX_COMPILER_ID:GNU>:-fpeel-loops> $<$<CXX_COMPILER_ID:GNU>:-fno-ivopts> -ffp-contract=off -fno-fast-math
  CACHE INTERNAL "")
# A source the compiler fails on (an internal compiler error, a crash) is compiled
# again at -O1, and the build says so in one line ("[corpus] <folder>/<source>: the compiler
# failed on it at -O2; compiled again at -O1"): a player's executable always builds.
set(_skelda_corpus_launcher "${CMAKE_COMMAND}" -DSAFE=-O1 -P "${CMAKE_CURRENT_LIST_DIR}/CorpusCompile.cmake" --
  ${CMAKE_CXX_COMPILER_LAUNCHER} CACHE INTERNAL "")

# Generated units carry line tables at most, and only where the build asks for debug
# information at all (its last -g flag is not -g0): their locals are guest registers, and
# the compiler's variable tracking over a unit's long functions is a large part of its time.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _skelda_corpus_build_type)
string(REGEX MATCHALL "(^| )-g[^ ]*" _skelda_corpus_g_flags
  "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_skelda_corpus_build_type}}")
set(_skelda_corpus_debug "" CACHE INTERNAL "")
if(_skelda_corpus_g_flags)
  list(GET _skelda_corpus_g_flags -1 _skelda_corpus_last_g)
  string(STRIP "${_skelda_corpus_last_g}" _skelda_corpus_last_g)
  if(NOT _skelda_corpus_last_g STREQUAL "-g0")
    set(_skelda_corpus_debug $<IF:$<CXX_COMPILER_ID:GNU>,-g1,-gline-tables-only> CACHE INTERNAL "")
  endif()
endif()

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
  target_compile_options(${target} PRIVATE ${SKELDA_CORPUS_COMPILE_OPTIONS} ${_skelda_corpus_debug})
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${_skelda_corpus_launcher}")
endfunction()

# Host libraries of corpora, loaded by the program at run time (corpus
# libraries for other editions, overlay libraries). The file ending is the
# platform's own, chosen here only: ".so" here, ".dylib" on macOS. The program's
# loaders receive it as SKELDA_HOST_LIBRARY_SUFFIX.
set(SKELDA_HOST_LIBRARY_SUFFIX "${CMAKE_SHARED_LIBRARY_SUFFIX}" CACHE INTERNAL "")
#
#   skelda_corpus_library(<target> EXECUTABLE <path> [OUTPUT_NAME <corpus name>]
#                         [OUTPUT_DIRECTORY <dir>] [DEPENDS <targets...>]
#                         [NAMESPACE <name>] [LOAD_BASE <address>] [SHARDS <n>])
#     The corpus of another edition's executable as a loadable library
#     <corpus name><suffix> (the target's name by default) exporting
#     halvard_corpus_abi_version, halvard_corpus_executable and
#     halvard_corpus_register.
#
#   skelda_overlay_library(<target> DUMP <raw dump> LOAD_ADDRESS <address>
#                          [NAME <overlay name>] [OUTPUT_DIRECTORY <dir>]
#                          [DEPENDS <targets...>] [NAMESPACE <name>] [SHARDS <n>])
#     The translation of a raw overlay dump loaded at LOAD_ADDRESS as an overlay
#     library <target><suffix> exporting halvard_overlay_info and
#     halvard_register_overlay.
#
# Both link nothing: what generated code calls (the host API reaches it through
# the table; the VFPU support operations by name) comes from the program that
# loads them, which is linked with its symbols exported (ENABLE_EXPORTS).
function(_skelda_host_corpus_library target out shards)
  set(sources "${out}/corpus_registration.cpp" ${ARGN})
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE ${last})
    if(shard LESS 10)
      set(shard "0${shard}")
    endif()
    list(APPEND sources "${out}/corpus_shard_${shard}.cpp")
  endforeach()
  set(_skelda_library_sources ${sources} PARENT_SCOPE)
endfunction()

function(_skelda_module_target target out sources output_name output_directory)
  add_library(${target} MODULE ${sources})
  add_dependencies(${target} ${target}_sources)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}" "${out}")
  target_compile_options(${target} PRIVATE ${SKELDA_CORPUS_COMPILE_OPTIONS} ${_skelda_corpus_debug})
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${_skelda_corpus_launcher}")
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "${SKELDA_HOST_LIBRARY_SUFFIX}"
    OUTPUT_NAME "${output_name}" POSITION_INDEPENDENT_CODE ON)
  if(output_directory)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${output_directory}")
  endif()
endfunction()

function(skelda_corpus_library target)
  cmake_parse_arguments(ARG "" "EXECUTABLE;OUTPUT_NAME;OUTPUT_DIRECTORY;NAMESPACE;LOAD_BASE;SHARDS" "DEPENDS" ${ARGN})
  if(NOT ARG_EXECUTABLE)
    message(FATAL_ERROR "skelda_corpus_library(${target}) needs EXECUTABLE.")
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${target})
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
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  _skelda_host_corpus_library(${target} "${out}" ${ARG_SHARDS} "${out}/corpus_library.cpp")
  set(sources ${_skelda_library_sources})
  add_custom_command(
    OUTPUT "${out}/translated.stamp"
    BYPRODUCTS ${sources} "${out}/corpus.h"
    COMMAND translator --executable "${ARG_EXECUTABLE}" --out "${out}" --load-base ${ARG_LOAD_BASE}
            --namespace ${ARG_NAMESPACE} --shards ${ARG_SHARDS} --stamp "${out}/translated.stamp" --library corpus
    DEPENDS translator "${ARG_EXECUTABLE}" ${ARG_DEPENDS}
    COMMENT "Translating ${ARG_EXECUTABLE} into a corpus library"
    VERBATIM)
  add_custom_target(${target}_sources DEPENDS "${out}/translated.stamp")
  _skelda_module_target(${target} "${out}" "${sources}" "${ARG_OUTPUT_NAME}" "${ARG_OUTPUT_DIRECTORY}")
endfunction()

function(skelda_overlay_library target)
  cmake_parse_arguments(ARG "" "DUMP;LOAD_ADDRESS;NAME;OUTPUT_DIRECTORY;NAMESPACE;SHARDS" "DEPENDS" ${ARGN})
  if(NOT ARG_DUMP OR NOT ARG_LOAD_ADDRESS)
    message(FATAL_ERROR "skelda_overlay_library(${target}) needs DUMP and LOAD_ADDRESS.")
  endif()
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE overlay_${target})
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  set(name_option "")
  if(ARG_NAME)
    set(name_option --overlay-name "${ARG_NAME}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  _skelda_host_corpus_library(${target} "${out}" ${ARG_SHARDS} "${out}/overlay_library.cpp")
  set(sources ${_skelda_library_sources})
  add_custom_command(
    OUTPUT "${out}/translated.stamp"
    BYPRODUCTS ${sources} "${out}/corpus.h"
    COMMAND translator --overlay "${ARG_DUMP}" --load-address ${ARG_LOAD_ADDRESS} --out "${out}"
            --namespace ${ARG_NAMESPACE} --shards ${ARG_SHARDS} --stamp "${out}/translated.stamp" ${name_option}
    DEPENDS translator "${ARG_DUMP}" ${ARG_DEPENDS}
    COMMENT "Translating the overlay ${ARG_DUMP}"
    VERBATIM)
  add_custom_target(${target}_sources DEPENDS "${out}/translated.stamp")
  _skelda_module_target(${target} "${out}" "${sources}" "${target}" "${ARG_OUTPUT_DIRECTORY}")
endfunction()
