# find_package(Zephane): the imported targets Zephane::zephane (the C
# interface, zephane.h) and Zephane::zpwin (the platform stand-in, for a
# host that makes its own textures: win/d3d/d3d11.h, C++20).
include("${CMAKE_CURRENT_LIST_DIR}/ZephaneTargets.cmake")
