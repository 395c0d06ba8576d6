# Project-wide warning set, applied per target so third-party sources stay quiet.
function(skelda_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
