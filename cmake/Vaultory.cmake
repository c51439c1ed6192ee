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

# Test programs that start threads of the project's own (in the code they test, in the programs
# they start, or in the test itself): their tests also carry the label `tsan`, and tests_tsan
# builds them. scripts/sanitize tsan builds and runs them under ThreadSanitizer.
set(VAULTORY_TSAN_TESTS
  # the bus's reader thread, the loop's posting threads, the session manager's connection thread
  platform_bus_test platform_bus_wire_test platform_loop_test platform_session_test
  # the engine's workers and the progress block they share, the restore worker
  steward_engine_test steward_progress_block_test steward_end_of_run_test steward_runs_test
  steward_restore_test steward_run_peer_test steward_runs_peer_test
  steward_restore_peer_test
  # the deletions' workers, the snapshot pieces' workers and their shared cache
  qvazure_test steward_quota_test steward_session_unit_test steward_session_peer_test
  steward_snapshot_peer_test steward_host_unit_test
  # the agent as a process (signals, a full disk), the updater's signal thread and download worker
  steward_process_test uplift_download_test uplift_flow_test uplift_whole_update_test
  # threads of the tests themselves on the log, the databases and the server client
  common_file_log_test dbshim_test relaycall_unit_test syncwright_concurrency_test assistline_model_test)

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
  if(name IN_LIST VAULTORY_TSAN_TESTS)
    if(NOT TARGET tests_tsan)
      add_custom_target(tests_tsan)
    endif()
    add_dependencies(tests_tsan ${name})
    # The discovery script takes one value a property, so the second label is set by a file that
    # ctest reads after it, on the list of the program's tests that it left.
    set(_tsan_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tsan_label.cmake)
    file(WRITE ${_tsan_file}
      "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABEL};tsan\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_tsan_file})
  endif()
endfunction()
