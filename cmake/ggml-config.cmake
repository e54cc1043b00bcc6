# Package for the pinned ggml archives installed beside a static orvel.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(OpenMP COMPONENTS C CXX)
include("${CMAKE_CURRENT_LIST_DIR}/ggmlTargets.cmake")
