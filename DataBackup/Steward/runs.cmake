# Tests of the schedule check, run start, server poll and run-log synchronisation (the sources
# are engine/*.cpp of steward_agent).
vaultory_test(steward_runs_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/runs/schedule_test.cpp
  LIBS steward_agent)

vaultory_test(steward_runs_peer_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/runs/runs_peer_test.cpp
  LIBS steward_agent testing_sandbox testing_backupserver testing_stub_records
  TIMEOUT 600)
add_dependencies(steward_runs_peer_test vaultory-stub-argv vaultory-stub-window)
target_compile_definitions(steward_runs_peer_test PRIVATE STUB_WINDOW_PROGRAM="$<TARGET_FILE:vaultory-stub-window>")
