# Tests of the session and the engine core.
vaultory_test(steward_engine_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test.cpp
  LIBS steward_agent testing_sandbox)

vaultory_test(steward_session_peer_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session_peer_test.cpp
  LIBS steward_agent testing_sandbox testing_backupserver testing_azurite
  TIMEOUT 600)
