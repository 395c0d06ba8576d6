# Dear ImGui from the setup script's unpacked sources: the core and the SDL3 platform
# backend, as one static library `imgui`. Whoever draws the interface adds its renderer
# backend to its own target. Included by every folder that needs it; defined once.
include_guard(GLOBAL)
find_package(SDL3 3.2 REQUIRED CONFIG)
set(SKELDA_IMGUI_DIR "${CMAKE_SOURCE_DIR}/third_party/imgui")
if(NOT EXISTS "${SKELDA_IMGUI_DIR}/imgui.h")
  message(FATAL_ERROR "Dear ImGui's sources are missing from ${SKELDA_IMGUI_DIR}; run tools/setup.sh.")
endif()
file(STRINGS "${SKELDA_IMGUI_DIR}/imgui.h" imgui_version_line REGEX "^#define IMGUI_VERSION_NUM ")
string(REGEX REPLACE "^#define IMGUI_VERSION_NUM +([0-9]+).*" "\\1" imgui_version_num "${imgui_version_line}")
if(imgui_version_num LESS 19200)
  message(FATAL_ERROR "Dear ImGui 1.92 or newer is needed; ${SKELDA_IMGUI_DIR} holds ${imgui_version_num}.")
endif()
add_library(imgui STATIC
  "${SKELDA_IMGUI_DIR}/imgui.cpp" "${SKELDA_IMGUI_DIR}/imgui_draw.cpp" "${SKELDA_IMGUI_DIR}/imgui_tables.cpp"
  "${SKELDA_IMGUI_DIR}/imgui_widgets.cpp" "${SKELDA_IMGUI_DIR}/imgui_demo.cpp"
  "${SKELDA_IMGUI_DIR}/backends/imgui_impl_sdl3.cpp")
target_include_directories(imgui SYSTEM PUBLIC "${SKELDA_IMGUI_DIR}" "${SKELDA_IMGUI_DIR}/backends")
target_compile_definitions(imgui PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
target_link_libraries(imgui PUBLIC SDL3::SDL3)
