# vaultory_test(<name> LABEL unit|peer|gui|system SOURCES ... [LIBS ...] [TIMEOUT s])
# Builds one GoogleTest program and registers each of its tests with CTest under the label.
# system: every program installed and run as processes with the real peers (end to end), the
# console on the display too.
# Precompiled headers of the test framework and the standard library (and of the GUI toolkit for
# gui and system tests), shared by every test program whose flags match (the compiler falls back to
# the plain headers where they do not).
file(WRITE ${CMAKE_BINARY_DIR}/vaultory_test_pch_main.cpp "int main() { return 0; }\n")
foreach(kind plain wx)
  add_executable(vaultory_test_pch_${kind} EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/vaultory_test_pch_main.cpp)
  target_link_libraries(vaultory_test_pch_${kind} PRIVATE GTest::gtest_main GTest::gmock Threads::Threads fmt::fmt)
  target_compile_definitions(vaultory_test_pch_${kind} PRIVATE
    VAULTORY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VAULTORY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(vaultory_test_pch_${kind} PROPERTIES VAULTORY_TEST ON)
  target_precompile_headers(vaultory_test_pch_${kind} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h> <fmt/printf.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <optional> <set> <sstream> <string> <thread> <vector>)
endforeach()
target_link_libraries(vaultory_test_pch_wx PRIVATE platform_wx)
target_precompile_headers(vaultory_test_pch_wx PRIVATE <wx/wx.h>)

function(vaultory_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL MATCHES "^(unit|peer|gui|system)$")
    message(FATAL_ERROR "vaultory_test(${name}): LABEL unit, peer, gui or system is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES VAULTORY_TEST ON)
  if(T_LABEL MATCHES "gui|system")
    target_precompile_headers(${name} REUSE_FROM vaultory_test_pch_wx)
    # The reused header needs wx's include folders and flags also where the test itself has no wx.
    target_link_libraries(${name} PRIVATE platform_wx)
  else()
    target_precompile_headers(${name} REUSE_FROM vaultory_test_pch_plain)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads fmt::fmt)
  target_compile_definitions(${name} PRIVATE
    VAULTORY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VAULTORY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # GUI tests share one display, its pointer and its keyboard: they run one at a time, so that
  # simulated input and windows of one never meet another's.
  set(_lock "")
  if(T_LABEL STREQUAL "gui" OR T_LABEL STREQUAL "system")
    set(_lock RESOURCE_LOCK vaultory_display)
  endif()
  # tests_<label> builds every program of one label (e.g. for a sanitizer run of that label).
  if(NOT TARGET tests_${T_LABEL})
    add_custom_target(tests_${T_LABEL})
  endif()
  add_dependencies(tests_${T_LABEL} ${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${_lock}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
