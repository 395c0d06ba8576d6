# Guest programs: our own small PSP-style programs, built from source with
# Debian's mipsel cross compiler and the kit in tests/guest/kit.
#
#   skelda_guest_program(<name> SOURCES <files...> [PRX]
#                        [IMPORTS <Module:function[:0xNID]>...]
#                        [MODULE_NAME <text>])
#     C (.c) and assembler (.S with the C preprocessor, .s without) sources,
#     linked at 0x08804000 with the kit's start-up code, module information and
#     the import stubs of IMPORTS (LoadExecForUser:sceKernelExitGame is always
#     added: the start-up code ends the game with it). Each NID is the PSP's:
#     the first four bytes of the SHA-1 of the function name, little-endian,
#     unless given explicitly. Makes target guest_<name> (part of ALL) and
#     writes ${CMAKE_CURRENT_BINARY_DIR}/<name>.elf and, with PRX,
#     <name>.prx. The target's properties GUEST_ELF and GUEST_PRX hold the paths.
#
#   skelda_guest_disc(<name> [VOLUME <id>] [FOLDER <dir>]
#                     [FILES <path/in/disc=source file>...] [DEPENDS <targets...>])
#     A plain ISO 9660 image (2048-byte sectors, no Rock Ridge, level 2)
#     of FOLDER's contents plus FILES, as ${CMAKE_CURRENT_BINARY_DIR}/<name>.iso;
#     target guest_disc_<name>. Use upper-case 8.3-friendly names.
#
#   skelda_psp_nid(<out-var> <function name>) gives the NID as "0x" + 8 hex digits.

find_program(SKELDA_GUEST_CC mipsel-linux-gnu-gcc REQUIRED)
find_program(SKELDA_GUEST_READELF mipsel-linux-gnu-readelf)
find_program(SKELDA_XORRISO xorriso)

set(SKELDA_GUEST_KIT_DIR "${CMAKE_SOURCE_DIR}/tests/guest/kit" CACHE INTERNAL "")

# Measured flags: mips2 because mips32 would emit SPECIAL2 words the Allegrex
# lacks; no PIE/abicalls; no teq on division; no ll/sc from the compiler;
# single-precision floats only (doubles would call soft-float helpers).
set(SKELDA_GUEST_FLAGS
  -march=mips2 -mabi=32 -EL -mhard-float -msingle-float -mfp32
  -mno-abicalls -fno-pic -G0 -mno-check-zero-division -mno-llsc
  -ffreestanding -fno-builtin -fno-math-errno -nostdlib -nostartfiles
  -O2 -fno-asynchronous-unwind-tables -fno-tree-loop-distribute-patterns
  -Wall -Wdouble-promotion -fsingle-precision-constant
  -Wa,--no-warn -Wa,-mno-fix-loongson3-llsc
  "-I${SKELDA_GUEST_KIT_DIR}" "-Wa,-I${SKELDA_GUEST_KIT_DIR}")
set(SKELDA_GUEST_LINK_FLAGS
  -no-pie "-Wl,-T,${SKELDA_GUEST_KIT_DIR}/guest.ld" -Wl,--build-id=none
  -Wl,-z,max-page-size=16 -Wl,-z,common-page-size=16 -Wl,-z,norelro
  -Wl,--no-warn-rwx-segments -Wl,-q)

function(skelda_psp_nid out name)
  string(SHA1 digest "${name}")
  string(TOUPPER "${digest}" digest)
  set(nid "0x")
  foreach(byte 3 2 1 0)
    math(EXPR at "${byte} * 2")
    string(SUBSTRING "${digest}" ${at} 2 pair)
    string(APPEND nid "${pair}")
  endforeach()
  set(${out} "${nid}" PARENT_SCOPE)
endfunction()

# One object per source. The dependency file tracks #include'd headers; the
# kit's own files are listed too, since gas's .include is not tracked.
file(GLOB SKELDA_GUEST_KIT_FILES CONFIGURE_DEPENDS "${SKELDA_GUEST_KIT_DIR}/*.inc" "${SKELDA_GUEST_KIT_DIR}/*.h")
function(_skelda_guest_compile out_var object_dir index source)
  get_filename_component(source "${source}" ABSOLUTE)
  get_filename_component(base "${source}" NAME)
  set(object "${object_dir}/${index}_${base}.o")
  set(depfile_args "")
  set(depfile "")
  if(NOT base MATCHES "\\.s$")
    set(depfile_args -MD -MF "${object}.d")
    set(depfile DEPFILE "${object}.d")
  endif()
  add_custom_command(
    OUTPUT "${object}"
    COMMAND "${SKELDA_GUEST_CC}" ${SKELDA_GUEST_FLAGS} ${depfile_args} -c "${source}" -o "${object}"
    DEPENDS "${source}" ${SKELDA_GUEST_KIT_FILES}
    ${depfile}
    COMMENT "Guest compile ${base}"
    VERBATIM)
  set(${out_var} "${object}" PARENT_SCOPE)
endfunction()

function(skelda_guest_program name)
  cmake_parse_arguments(ARG "PRX" "MODULE_NAME" "SOURCES;IMPORTS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "skelda_guest_program(${name}) needs SOURCES.")
  endif()
  if(NOT ARG_MODULE_NAME)
    set(ARG_MODULE_NAME "${name}")
  endif()
  string(LENGTH "${ARG_MODULE_NAME}" name_length)
  if(name_length GREATER 27 OR NOT ARG_MODULE_NAME MATCHES "^[A-Za-z0-9_ .-]+$")
    message(FATAL_ERROR "skelda_guest_program(${name}): MODULE_NAME must be 1 to 27 plain characters.")
  endif()

  # Modules in order of first mention, each with its functions.
  set(imports ${ARG_IMPORTS})
  if(NOT "LoadExecForUser:sceKernelExitGame" IN_LIST imports)
    list(APPEND imports "LoadExecForUser:sceKernelExitGame")
  endif()
  set(modules "")
  set(seen "")
  foreach(item IN LISTS imports)
    if(NOT item MATCHES "^([A-Za-z_][A-Za-z0-9_]*):([A-Za-z_][A-Za-z0-9_]*)(:(0x[0-9A-Fa-f]+))?$")
      message(FATAL_ERROR "skelda_guest_program(${name}): import \"${item}\" is not Module:function or Module:function:0xNID.")
    endif()
    set(module "${CMAKE_MATCH_1}")
    set(function "${CMAKE_MATCH_2}")
    set(nid "${CMAKE_MATCH_4}")
    if(function IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${function}")
    if(nid STREQUAL "")
      skelda_psp_nid(nid "${function}")
    else()
      string(LENGTH "${nid}" nid_length)
      if(NOT nid_length EQUAL 10)
        message(FATAL_ERROR "skelda_guest_program(${name}): NID of \"${item}\" must be 0x and 8 hex digits.")
      endif()
    endif()
    if(NOT module IN_LIST modules)
      list(APPEND modules "${module}")
      set(functions_${module} "")
    endif()
    string(APPEND functions_${module} "IMPORT_FUNC ${module}, ${function}, ${nid}\n")
  endforeach()

  set(module_text "#include \"psp_module.inc\"\n\nPSP_MODULE_INFO \"${ARG_MODULE_NAME}\", 0, 1, 1\n")
  foreach(module IN LISTS modules)
    string(APPEND module_text "\nIMPORT_START ${module}\n${functions_${module}}IMPORT_END ${module}\n")
  endforeach()
  set(binary_dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(object_dir "${binary_dir}/${name}.objects")
  file(MAKE_DIRECTORY "${object_dir}")
  set(module_source "${binary_dir}/${name}_module.S")
  # Rewritten only when the text changes, so reconfiguring rebuilds nothing.
  file(CONFIGURE OUTPUT "${module_source}" CONTENT "${module_text}" @ONLY)

  set(objects "")
  set(index 0)
  foreach(source "${SKELDA_GUEST_KIT_DIR}/crt0.S" "${SKELDA_GUEST_KIT_DIR}/guest_libc.c" "${module_source}" ${ARG_SOURCES})
    _skelda_guest_compile(object "${object_dir}" ${index} "${source}")
    list(APPEND objects "${object}")
    math(EXPR index "${index} + 1")
  endforeach()

  set(elf "${binary_dir}/${name}.elf")
  add_custom_command(
    OUTPUT "${elf}"
    COMMAND "${SKELDA_GUEST_CC}" ${SKELDA_GUEST_FLAGS} ${SKELDA_GUEST_LINK_FLAGS} ${objects} -o "${elf}"
    DEPENDS ${objects} "${SKELDA_GUEST_KIT_DIR}/guest.ld"
    COMMENT "Guest link ${name}.elf"
    VERBATIM)
  set(outputs "${elf}")
  set(prx "")
  if(ARG_PRX)
    set(prx "${binary_dir}/${name}.prx")
    add_custom_command(
      OUTPUT "${prx}"
      COMMAND mkprx "${elf}" "${prx}"
      DEPENDS "${elf}" mkprx
      COMMENT "Guest module ${name}.prx"
      VERBATIM)
    list(APPEND outputs "${prx}")
  endif()
  add_custom_target(guest_${name} ALL DEPENDS ${outputs})
  set_target_properties(guest_${name} PROPERTIES GUEST_ELF "${elf}" GUEST_PRX "${prx}")
endfunction()

function(skelda_guest_disc name)
  cmake_parse_arguments(ARG "" "VOLUME;FOLDER" "FILES;DEPENDS" ${ARGN})
  if(NOT SKELDA_XORRISO)
    message(FATAL_ERROR "skelda_guest_disc(${name}) needs xorriso (tools/setup.sh installs it).")
  endif()
  if(NOT ARG_VOLUME)
    string(TOUPPER "${name}" ARG_VOLUME)
  endif()
  if(NOT ARG_VOLUME MATCHES "^[A-Z0-9_]+$")
    message(FATAL_ERROR "skelda_guest_disc(${name}): VOLUME must be upper-case letters, digits and _.")
  endif()
  set(stage "${CMAKE_CURRENT_BINARY_DIR}/${name}.disc")
  set(iso "${CMAKE_CURRENT_BINARY_DIR}/${name}.iso")
  set(commands COMMAND "${CMAKE_COMMAND}" -E rm -rf "${stage}"
               COMMAND "${CMAKE_COMMAND}" -E make_directory "${stage}")
  set(inputs "")
  if(ARG_FOLDER)
    get_filename_component(folder "${ARG_FOLDER}" ABSOLUTE)
    file(GLOB_RECURSE folder_files CONFIGURE_DEPENDS "${folder}/*")
    list(APPEND inputs ${folder_files})
    list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E copy_directory "${folder}" "${stage}")
  endif()
  foreach(item IN LISTS ARG_FILES)
    if(NOT item MATCHES "^([^=]+)=(.+)$")
      message(FATAL_ERROR "skelda_guest_disc(${name}): FILES entry \"${item}\" is not path/in/disc=source.")
    endif()
    set(destination "${CMAKE_MATCH_1}")
    set(source "${CMAKE_MATCH_2}")
    if(destination MATCHES "(^/)|(\\.\\.)")
      message(FATAL_ERROR "skelda_guest_disc(${name}): \"${destination}\" must be a relative path inside the disc.")
    endif()
    get_filename_component(destination_dir "${stage}/${destination}" DIRECTORY)
    list(APPEND inputs "${source}")
    list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E make_directory "${destination_dir}"
                         COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${stage}/${destination}")
  endforeach()
  add_custom_command(
    OUTPUT "${iso}"
    ${commands}
    COMMAND "${SKELDA_XORRISO}" -as mkisofs -quiet --norock -iso-level 2 -V "${ARG_VOLUME}" -sysid "PSP GAME"
            -o "${iso}.part" "${stage}"
    COMMAND "${CMAKE_COMMAND}" -E rename "${iso}.part" "${iso}"
    DEPENDS ${inputs} ${ARG_DEPENDS}
    COMMENT "Guest disc ${name}.iso"
    VERBATIM)
  add_custom_target(guest_disc_${name} ALL DEPENDS "${iso}")
  set_target_properties(guest_disc_${name} PROPERTIES GUEST_DISC "${iso}")
endfunction()
