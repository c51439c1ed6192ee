# vaultory_test(<name> LABEL unit|peer|gui|system SOURCES ... [LIBS ...] [TIMEOUT s])
# Builds one GoogleTest program and registers each of its tests with CTest under the label.
# system: every program installed and run as processes with the real peers (end to end), the
# console on the display too.
# Precompiled headers of the test framework and the standard library (and of the GUI toolkit for
# tests that link it), shared by every test program whose flags match (the compiler falls back to
# the plain headers where they do not). vaultory_test_pch() chooses one per test once all targets
# are known.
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

# True in <out> when <target> links platform_wx, directly or through its libraries.
function(_vaultory_links_wx target out)
  set(seen "")
  set(todo ${target})
  set(found FALSE)
  while(todo AND NOT found)
    list(POP_FRONT todo t)
    if(t STREQUAL "platform_wx")
      set(found TRUE)
    elseif(TARGET ${t} AND NOT t IN_LIST seen)
      list(APPEND seen ${t})
      get_target_property(type ${t} TYPE)
      set(libs "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${t} LINK_LIBRARIES)
        if(direct)
          list(APPEND libs ${direct})
        endif()
      endif()
      get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
      if(iface)
        list(APPEND libs ${iface})
      endif()
      list(APPEND todo ${libs})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vaultory_test_pch)
  get_property(tests GLOBAL PROPERTY VAULTORY_TESTS)
  foreach(t IN LISTS tests)
    _vaultory_links_wx(${t} wx)
    if(wx)
      target_precompile_headers(${t} REUSE_FROM vaultory_test_pch_wx)
    else()
      target_precompile_headers(${t} REUSE_FROM vaultory_test_pch_plain)
    endif()
  endforeach()
endfunction()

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
  set_property(GLOBAL APPEND PROPERTY VAULTORY_TESTS ${name})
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
