# The session manager's client over XSMP (libSM, libICE): a library of its own, so that only the
# programs with windows link it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(XSMP REQUIRED IMPORTED_TARGET sm ice)
add_library(platform_xsmp STATIC ${CMAKE_CURRENT_LIST_DIR}/xsmp/Xsmp.cpp)
target_link_libraries(platform_xsmp PUBLIC platform PRIVATE PkgConfig::XSMP)
