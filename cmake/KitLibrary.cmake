# One static library per source folder. Sources are every .cpp of the folder
# (not of its sub-folders, which are libraries of their own).
function(skelda_folder_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    skelda_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test executable of the given sources; helper of skelda_test_binary.
function(skelda_test_executable target sanitize sources deps)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  skelda_warnings(${target})
  set(props ENVIRONMENT "SDL_AUDIO_DRIVER=dummy")
  if(sanitize)
    list(APPEND props LABELS sanitize)
    add_dependencies(sanitize_tests ${target})
  endif()
  # Tests that run only in their own process (tests/child_only_tests.cmake) get no entry here.
  set(filter "")
  if(DEFINED SKELDA_CHILD_ONLY_${target})
    set(filter TEST_FILTER "-${SKELDA_CHILD_ONLY_${target}}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${props})
endfunction()

# One test binary per library: every .cpp of tests/<folder>, linking the library and the
# floors below it. The sources named after WHOLE_SYSTEM install the whole system (every
# module, from the program's table): they build into <target>_whole_system, which also
# links the program's wiring (skelda_app_modules). The folder's helpers (its sources not
# ending in _test.cpp) go into both.
function(skelda_test_binary target)
  cmake_parse_arguments(ARG "SANITIZE" "" "DEPS;WHOLE_SYSTEM" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(system_sources "")
  foreach(name ${ARG_WHOLE_SYSTEM})
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${name}")
    list(APPEND system_sources "${CMAKE_CURRENT_SOURCE_DIR}/${name}")
  endforeach()
  skelda_test_executable(${target} "${ARG_SANITIZE}" "${sources}" "${ARG_DEPS}")
  if(system_sources)
    set(helpers ${sources})
    list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
    skelda_test_executable(${target}_whole_system "${ARG_SANITIZE}" "${system_sources};${helpers}"
      "${ARG_DEPS};skelda_app_modules")
  endif()
endfunction()
