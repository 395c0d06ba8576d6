# The corpus's compile step with a compiler that crashes at -O2: the source is compiled
# again at -O1 and one line says so; a plain error in a source stays an error, with no
# second compile.
#   cmake -DCOMPILE=<CorpusCompile.cmake> -DFAKE=<fake_compiler.cmake> -DWORK=<dir> -P compile_retry_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(compile "${CMAKE_COMMAND}" -DSAFE=-O1 -P "${COMPILE}" -- "${CMAKE_COMMAND}" -P "${FAKE}")

execute_process(COMMAND ${compile} -O2 -c "${WORK}/unit.cpp" -o "${WORK}/unit.o"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a crash at -O2 was not compiled again: ${output}${errors}")
endif()
file(READ "${WORK}/unit.o" object)
if(NOT object STREQUAL "object -O1\n")
  message(FATAL_ERROR "the object is not the -O1 compile's: ${object}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${output}${errors}")
if(NOT lines STREQUAL "[corpus] compile_retry/unit.cpp: the compiler failed on it at -O2; compiled again at -O1")
  message(FATAL_ERROR "the build's output is not the one line: ${output}${errors}")
endif()

execute_process(COMMAND ${compile} -O2 -DBROKEN -c "${WORK}/broken.cpp" -o "${WORK}/broken.o"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(result EQUAL 0 OR EXISTS "${WORK}/broken.o" OR "${output}${errors}" MATCHES "compiled again"
   OR NOT "${output}${errors}" MATCHES "expected declaration")
  message(FATAL_ERROR "an error in the source did not stay an error: ${result} ${output}${errors}")
endif()
