vaultory_test(platform_session_test LABEL peer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_test.cpp
  LIBS platform_xsmp testing_sessionmanager)
