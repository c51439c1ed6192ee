# Tests of the session and the engine core.
vaultory_test(steward_engine_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_test.cpp
  LIBS steward_agent testing_sandbox)
