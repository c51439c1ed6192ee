# Tests of the session and the engine core.
vaultory_test(steward_engine_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test.cpp
  LIBS steward_agent testing_sandbox)

vaultory_test(steward_session_peer_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session_peer_test.cpp
  LIBS steward_agent testing_sandbox testing_backupserver testing_azurite
  TIMEOUT 600)

add_executable(progress_block_peek ${CMAKE_CURRENT_LIST_DIR}/tests/progress_block_peek.cpp)
target_link_libraries(progress_block_peek PRIVATE platform)
vaultory_test(steward_progress_block_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/progress_block_test.cpp
  LIBS steward_agent testing_sandbox)
add_dependencies(steward_progress_block_test progress_block_peek)

vaultory_test(steward_runlogs_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/runlogs_test.cpp
  LIBS steward_agent testing_sandbox)
vaultory_test(steward_session_unit_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session_unit_test.cpp
  LIBS steward_agent testing_sandbox)
