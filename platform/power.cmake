# platform/power talks to logind through libsystemd's sd-bus.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(platform PUBLIC PkgConfig::LIBSYSTEMD)
