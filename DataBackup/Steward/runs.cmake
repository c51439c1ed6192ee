# Tests of the schedule check, run start, server poll and run-log synchronisation (the sources
# are engine/*.cpp of steward_agent).
vaultory_test(steward_runs_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/runs/schedule_test.cpp
  LIBS steward_agent)

add_executable(runs_recording_stub ${CMAKE_CURRENT_LIST_DIR}/tests/runs/recording_stub_program.cpp)

vaultory_test(steward_runs_peer_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/runs/runs_peer_test.cpp
  LIBS steward_agent testing_sandbox testing_backupserver
  TIMEOUT 600)
add_dependencies(steward_runs_peer_test runs_recording_stub vaultory-stub-window)
target_compile_definitions(steward_runs_peer_test PRIVATE
  RUNS_STUB_PROGRAM="$<TARGET_FILE:runs_recording_stub>"
  STUB_WINDOW_PROGRAM="$<TARGET_FILE:vaultory-stub-window>")
