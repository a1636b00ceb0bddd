# The runtime's event and command types (target zp_runtime_types).
# Included from runtime/CMakeLists.txt: include(src/types.cmake)
include_guard(GLOBAL)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/types ${PROJECT_BINARY_DIR}/runtime/src/types)
