vaultory_test(platform_netid_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netid_test.cpp
  LIBS platform)
