# Fuzz targets (libFuzzer, clang only). Each target's path is listed in
# fuzz_targets.txt so the test command can run every one for a bounded time.
add_custom_target(fuzz_targets)
file(WRITE "${CMAKE_BINARY_DIR}/fuzz_targets.txt" "")
function(skelda_fuzz_target target source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${target} ${source})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${target})
  file(APPEND "${CMAKE_BINARY_DIR}/fuzz_targets.txt" "${CMAKE_CURRENT_BINARY_DIR}/${target}\n")
endfunction()
